// Key generation: draw f and g from the discrete Gaussian, keep them only if they make a short
// basis and an invertible f, solve the NTRU equation for F and G, and encode the keys.

#include <array>
#include <cstring>

#include "falcon.hpp"
#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "falcon_ntru.hpp"
#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::falcon {
namespace {

#include "falcon_tables.inc"

// Candidates are rejected when the basis is longer than 1.17 sqrt(q), in either the (g, -f)
// direction or the orthogonalised one; squared, that is 1.17^2 q.
constexpr double kMaxBasisNormSq = 1.17 * 1.17 * 12289.0;

// A key takes about 15 candidates at logn 9 and 25 at logn 10 (most fail the basis-norm
// check); running out of this many means something is broken, not unlucky.
constexpr int kMaxCandidates = 10000;

struct Candidate {
  std::array<std::int8_t, 1024> f{}, g{}, big_f{}, big_g{};
  std::array<std::uint16_t, 1024> h{};
  std::array<double, 1024> ft{}, gt{};
  std::array<std::uint8_t, 8 * 1024> random{};
  ~Candidate() {
    secure_wipe_object(f);
    secure_wipe_object(g);
    secure_wipe_object(big_f);
    secure_wipe_object(big_g);
    secure_wipe_object(ft);
    secure_wipe_object(gt);
    secure_wipe_object(random);
  }
};

// sample_small draws n coefficients with deviation 1.17 sqrt(q / 2n): each takes 64 bits, the
// top 63 compared against the reverse cumulative table for |z| (in constant time) and the
// lowest one choosing the sign.
void sample_small(keccak::Shake256& xof, unsigned logn, std::span<std::uint8_t> random, std::int8_t* out) {
  const std::size_t n = std::size_t{1} << logn;
  const std::span<const std::uint64_t> table = logn == 9 ? std::span<const std::uint64_t>(kKeyGaussRcdt9)
                                                         : std::span<const std::uint64_t>(kKeyGaussRcdt10);
  const std::span<std::uint8_t> bytes = random.first(8 * n);
  xof.squeeze(bytes);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < 8; ++j) w = (w << 8) | bytes[8 * i + j];
    const std::uint64_t u = w >> 1;
    std::int32_t mag = 0;
    for (const std::uint64_t t : table) mag += static_cast<std::int32_t>((u - t) >> 63);
    const auto neg = static_cast<std::int32_t>(w & 1);
    out[i] = static_cast<std::int8_t>((mag ^ -neg) + neg);
  }
}

bool fits_bits(const std::int8_t* v, std::size_t n, unsigned bits) {
  const int limit = (1 << (bits - 1)) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] < -limit || v[i] > limit) return false;
  }
  return true;
}

// short_basis checks ||(g, -f)|| and ||(q f* / (f f* + g g*), q g* / (f f* + g g*))|| against
// 1.17 sqrt(q). The second norm, in FFT representation, is q^2 / n times the sum over all n roots
// of 1 / (|f|^2 + |g|^2); the stored half of the roots stands for its conjugates.
bool short_basis(Candidate& c, unsigned logn) {
  const std::size_t n = std::size_t{1} << logn;
  std::int64_t direct = 0;
  for (std::size_t i = 0; i < n; ++i) direct += c.f[i] * c.f[i] + c.g[i] * c.g[i];
  if (static_cast<double>(direct) > kMaxBasisNormSq) return false;

  for (std::size_t i = 0; i < n; ++i) {
    c.ft[i] = c.f[i];
    c.gt[i] = c.g[i];
  }
  fft(c.ft.data(), logn);
  fft(c.gt.data(), logn);
  poly_mul_self_adj(c.ft.data(), logn);
  poly_mul_self_adj(c.gt.data(), logn);
  double sum = 0.0;
  for (std::size_t j = 0; j < n / 2; ++j) sum += 1.0 / (c.ft[j] + c.gt[j]);
  const double q = static_cast<double>(kQ);
  const double orthogonal = sum * (2.0 * q * q / static_cast<double>(n));
  return orthogonal <= kMaxBasisNormSq;
}

int parity(const std::int8_t* v, std::size_t n) {
  int s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s & 1;
}

}  // namespace

Result<KeyPair> keygen(unsigned logn, Seed seed) {
  const Params* p = params_for(logn);
  if (p == nullptr) return std::unexpected(PqcError::key_gen("unsupported Falcon degree"));
  const std::size_t n = p->n;
  keccak::Shake256 xof;
  xof.absorb(seed);
  Candidate c;
  for (int candidate = 0; candidate < kMaxCandidates; ++candidate) {
    sample_small(xof, logn, c.random, c.f.data());
    sample_small(xof, logn, c.random, c.g.data());
    if (!fits_bits(c.f.data(), n, p->fg_bits) || !fits_bits(c.g.data(), n, p->fg_bits)) continue;
    // Res(f, x^n + 1) has the parity of f(1); if both resultants are even the NTRU equation has
    // no solution, which is cheaper to see here than at the bottom of the solver.
    if (parity(c.f.data(), n) == 0 && parity(c.g.data(), n) == 0) continue;
    if (!short_basis(c, logn)) continue;
    if (!compute_public_key(logn, c.f.data(), c.g.data(), c.h)) continue;
    if (!solve_ntru(logn, c.f.data(), c.g.data(), c.big_f.data(), c.big_g.data())) continue;

    KeyPair out;
    out.public_key = encode_public_key(logn, std::span<const std::uint16_t>(c.h.data(), n));
    out.private_key = encode_private_key(logn, c.f.data(), c.g.data(), c.big_f.data());
    return out;
  }
  return std::unexpected(PqcError::key_gen("no usable Falcon key found"));
}

}  // namespace velantra_pqc::falcon
