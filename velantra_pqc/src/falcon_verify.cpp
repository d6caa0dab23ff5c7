// Arithmetic modulo q around the keys and verification: hash to point, the public key h = g/f,
// the recomputation of G, and the verification equation s1 = c - s2 h mod q.

#include <array>

#include "falcon.hpp"
#include "falcon_internal.hpp"
#include "falcon_modq.hpp"
#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::falcon {
namespace {

// ScratchModq is a residue buffer that holds secret-derived values; it is wiped when it dies.
struct ScratchModq {
  std::array<std::uint32_t, 1024> v{};
  ~ScratchModq() { secure_wipe_object(v); }
};

void load_small(std::uint32_t* out, const std::int8_t* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = to_modq(in[i]);
}

// invert_all replaces every residue by its inverse with one exponentiation in total
// (prefix products, then back-substitution); false if any residue is zero. The residues may be
// secret (the private key's f): a zero is noted in a flag, and only the verdict is public.
bool invert_all(std::uint32_t* a, std::size_t n, std::uint32_t* prefix) {
  std::uint32_t acc = 1;
  std::uint32_t zero = 0;
  for (std::size_t i = 0; i < n; ++i) {
    zero |= (a[i] - 1) >> 31;
    prefix[i] = acc;
    acc = mq_mul(acc, a[i]);
  }
  std::uint32_t inv = mq_inv(acc);  // 1 / (a_0 ... a_(n-1))
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t ai = a[i];
    a[i] = mq_mul(inv, prefix[i]);
    inv = mq_mul(inv, ai);
  }
  return ct::public_value(zero) == 0;
}

}  // namespace

void hash_to_point(unsigned logn, std::span<const std::uint8_t> nonce, ByteView message,
                   std::uint16_t* c) noexcept {
  // 16-bit big-endian samples below 5q = 61445 are reduced modulo q; the others are skipped,
  // so every residue is equally likely.
  constexpr std::uint32_t kLimit = 5 * kQ;
  static constexpr std::array<std::uint8_t, 2> kRepresentativePrefix = {0x00, 0x00};
  keccak::Shake256 xof;
  xof.absorb(nonce);
  xof.absorb(kRepresentativePrefix);
  xof.absorb(message);
  const std::size_t n = std::size_t{1} << logn;
  std::array<std::uint8_t, keccak::Shake256::kRate> block;
  std::size_t i = 0;
  while (i < n) {
    xof.squeeze_blocks(block);
    for (std::size_t j = 0; j + 1 < block.size() && i < n; j += 2) {
      const std::uint32_t t = (std::uint32_t{block[j]} << 8) | block[j + 1];
      if (t < kLimit) c[i++] = static_cast<std::uint16_t>(t % kQ);
    }
  }
}

bool compute_public_key(unsigned logn, const std::int8_t* f, const std::int8_t* g,
                        std::span<std::uint16_t> h) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  ScratchModq ft, gt, prefix;
  load_small(ft.v.data(), f, n);
  load_small(gt.v.data(), g, n);
  ntt_modq(ft.v.data(), logn);
  ntt_modq(gt.v.data(), logn);
  if (!invert_all(ft.v.data(), n, prefix.v.data())) return false;
  mul_modq(gt.v.data(), ft.v.data(), n);
  intt_modq(gt.v.data(), logn);
  for (std::size_t i = 0; i < n; ++i) h[i] = static_cast<std::uint16_t>(gt.v[i]);
  return true;
}

bool complete_private_key(PrivateKey& key) noexcept {
  // f G - g F = q gives G = g F / f modulo q; the true G is small, so its centred residues are
  // its coefficients.
  const unsigned logn = key.logn;
  const std::size_t n = std::size_t{1} << logn;
  ScratchModq ft, gt, bft, prefix;
  load_small(ft.v.data(), key.f.data(), n);
  load_small(gt.v.data(), key.g.data(), n);
  load_small(bft.v.data(), key.big_f.data(), n);
  ntt_modq(ft.v.data(), logn);
  ntt_modq(gt.v.data(), logn);
  ntt_modq(bft.v.data(), logn);
  // A non-invertible f leaves zeros behind and G out of range; the work goes on regardless, so
  // the time does not tell which check refused a key.
  const bool invertible = invert_all(ft.v.data(), n, prefix.v.data());
  mul_modq(gt.v.data(), bft.v.data(), n);
  mul_modq(gt.v.data(), ft.v.data(), n);
  intt_modq(gt.v.data(), logn);
  // G is secret: an out-of-range coefficient is noted in a flag, the verdict made public once.
  std::uint32_t out_of_range = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t v = centered(gt.v[i]);
    out_of_range |= static_cast<std::uint32_t>(127 - (v < 0 ? -v : v)) >> 31;
    key.big_g[i] = static_cast<std::int8_t>(v);
  }
  return ct::public_value(out_of_range) == 0 && invertible;
}

bool verify(unsigned logn, ByteView public_key, ByteView message, ByteView signature) noexcept {
  const Params* p = params_for(logn);
  if (p == nullptr) return false;
  std::array<std::uint16_t, 1024> h;
  DecodedSignature sig;
  if (!decode_public_key(logn, public_key, h) || !decode_signature(logn, signature, sig)) {
    return false;
  }
  std::array<std::uint16_t, 1024> c;
  hash_to_point(logn, sig.nonce, message, c.data());

  const std::size_t n = p->n;
  std::array<std::uint32_t, 1024> a, ht;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = to_modq(sig.s2[i]);
    ht[i] = h[i];
  }
  ntt_modq(a.data(), logn);
  ntt_modq(ht.data(), logn);
  mul_modq(a.data(), ht.data(), n);
  intt_modq(a.data(), logn);

  std::uint64_t norm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t s1 = centered((c[i] + kQ - a[i]) % kQ);
    const std::int64_t s2 = sig.s2[i];
    norm += static_cast<std::uint64_t>(s1 * s1 + s2 * s2);
  }
  return norm <= p->bound_sq;
}

Result<Bytes> public_key_from_private(unsigned logn, ByteView private_key) {
  PrivateKey key;
  if (!decode_private_key(logn, private_key, key)) {
    return std::unexpected(PqcError::key_gen("invalid private key"));
  }
  std::array<std::uint16_t, 1024> h;
  if (!compute_public_key(logn, key.f.data(), key.g.data(), h)) {
    return std::unexpected(PqcError::key_gen("invalid private key"));
  }
  return encode_public_key(logn, std::span<const std::uint16_t>(h.data(), std::size_t{1} << logn));
}

}  // namespace velantra_pqc::falcon
