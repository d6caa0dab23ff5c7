#include "mlkem.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>

#include "keccak_backends.hpp"
#include "mlkem_kpke.hpp"
#include "mlkem_poly.hpp"
#include "velantra_pqc/keccak.hpp"
#include "wiped.hpp"

namespace velantra_pqc::mlkem {
namespace {

template <KemLevel L>
constexpr std::size_t kPublicKeyBytes = kem_params(L).public_key_bytes;
template <KemLevel L>
constexpr std::size_t kCiphertextBytes = kem_params(L).ciphertext_bytes;

// with_level calls f.template operator()<L>() for the runtime level, so each level runs code
// with its sizes fixed at compile time.
template <class F>
decltype(auto) with_level(KemLevel level, F&& f) {
  switch (level) {
    case KemLevel::MlKem512: return f.template operator()<KemLevel::MlKem512>();
    case KemLevel::MlKem768: return f.template operator()<KemLevel::MlKem768>();
    case KemLevel::MlKem1024: return f.template operator()<KemLevel::MlKem1024>();
  }
  std::abort();  // an enumerator outside the three levels is a caller's broken invariant
}

// hide returns x unchanged but keeps the optimiser from knowing that it is 0 or 1, so a mask
// built from it is not turned back into a branch.
inline std::uint8_t hide(std::uint8_t x) noexcept {
  __asm__("" : "+r"(x));
  return x;
}

// g_of returns G(a ‖ b) = SHA3-512(a ‖ b): the shared secret K and the encryption coins r.
void g_of(std::span<std::uint8_t, 64> out, ByteView a, ByteView b) noexcept {
  keccak::Sha3_512 g;
  g.absorb(a);
  g.absorb(b);
  g.squeeze(out);
}

template <KemLevel L>
Bytes generate_key_at(KeySeed seed) {
  ExpandedPublicKey<L> pub;
  Wiped<SecretVector<L>> s_hat;
  kpke_generate<L>(pub, s_hat, seed.first<kSymBytes>());
  Bytes ek(kPublicKeyBytes<L>);
  kpke_encode_public<L>(ek, pub);
  return ek;
}

template <KemLevel L>
Encapsulation encapsulate_at(ByteView ek, std::span<const std::uint8_t, kMessageBytes> m) {
  ExpandedPublicKey<L> pub;
  std::array<std::uint8_t, kSymBytes> h;
  kpke_decode_public<L>(pub, ek, h);

  // (K, r) = G(m ‖ H(ek))
  Wiped<std::array<std::uint8_t, 64>> k_r;
  g_of(k_r, m, h);

  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes<L>);
  kpke_encrypt<L>(out.ciphertext, pub, m, std::span(k_r).template last<kSymBytes>());
  std::copy_n(k_r.begin(), kKemSharedSecretBytes, out.shared_secret.data());
  return out;
}

template <KemLevel L>
SecretArray<kKemSharedSecretBytes> decapsulate_at(KeySeed seed, ByteView ct) {
  // Implicit rejection: the secret for a ciphertext that does not re-encrypt is
  // K̄ = SHAKE256(z ‖ ct), so a forger learns nothing from the answer. It is always computed.
  assert(ct.size() == kCiphertextBytes<L>);
  Wiped<std::array<std::uint8_t, kSymBytes + kCiphertextBytes<L>>> z_ct;
  const Seed z = seed.last<kSymBytes>();
  std::copy(z.begin(), z.end(), z_ct.begin());
  std::copy(ct.begin(), ct.end(), z_ct.begin() + kSymBytes);
  SecretArray<kKemSharedSecretBytes> out;
  DigestLane rejection{out.span()};
  const keccak::LaneJob rejection_job{z_ct, keccak::Shake256::kRate, 0x1F, DigestLane::take, &rejection};

  // The secret key is only the seed, so the key pair is generated again, with H(ek) and K̄ in
  // the sampling's lanes. The matrix sampled here is reused by the re-encryption below.
  ExpandedPublicKey<L> pub;
  Wiped<SecretVector<L>> s_hat;
  std::array<std::uint8_t, kPublicKeyBytes<L>> ek;
  std::array<std::uint8_t, kSymBytes> h;
  kpke_generate_and_hash<L>(pub, s_hat, seed.first<kSymBytes>(), ek, h, rejection_job);

  Wiped<std::array<std::uint8_t, kSymBytes>> m;
  kpke_decrypt<L>(m, s_hat, ct);

  // (K', r') = G(m' ‖ H(ek)), then re-encrypt m' and compare with ct.
  Wiped<std::array<std::uint8_t, 64>> k_r;
  g_of(k_r, m, h);
  Wiped<std::array<std::uint8_t, kCiphertextBytes<L>>> reencrypted;
  kpke_encrypt<L>(reencrypted, pub, m, std::span(k_r).template last<kSymBytes>());

  // K' or K̄ is chosen with a mask, so neither time nor memory access tells which one was
  // returned.
  const std::uint8_t accept = static_cast<std::uint8_t>(-hide(ct_equal(ct, reencrypted) ? 1 : 0));
  for (std::size_t i = 0; i < kKemSharedSecretBytes; ++i) {
    out[i] = static_cast<std::uint8_t>((k_r[i] & accept) | (out[i] & ~accept));
  }
  return out;
}

}  // namespace

Bytes generate_key(KemLevel level, KeySeed seed) {
  return with_level(level, [&]<KemLevel L>() { return generate_key_at<L>(seed); });
}

bool check_encapsulation_key(KemLevel level, ByteView ek) noexcept {
  return with_level(level, [&]<KemLevel L>() { return kpke_check_public<L>(ek); });
}

Encapsulation encapsulate(KemLevel level, ByteView ek, std::span<const std::uint8_t, kMessageBytes> m) {
  return with_level(level, [&]<KemLevel L>() { return encapsulate_at<L>(ek, m); });
}

SecretArray<kKemSharedSecretBytes> decapsulate(KemLevel level, KeySeed seed, ByteView ct) {
  return with_level(level, [&]<KemLevel L>() { return decapsulate_at<L>(seed, ct); });
}

}  // namespace velantra_pqc::mlkem
