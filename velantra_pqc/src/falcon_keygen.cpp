// Key generation: draw f and g from the discrete Gaussian, keep them only if they make a short
// basis and an invertible f, solve the NTRU equation for F and G, and encode the keys.

#include <algorithm>
#include <array>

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

// Every candidate draws 8 bytes per coefficient of f and g from four SHAKE256 streams
// (seed || i for stream i) squeezed side by side: f takes streams 0 and 1, g streams 2 and 3,
// each stream supplying n/2 coefficients in whole blocks.
constexpr std::size_t kBytesPerCoefficient = 8;
constexpr std::size_t stream_blocks(unsigned logn) {
  const std::size_t bytes = (std::size_t{1} << (logn - 1)) * kBytesPerCoefficient;
  return (bytes + keccak::Shake256X4::kRate - 1) / keccak::Shake256X4::kRate;
}
constexpr std::size_t kStreamBytes = stream_blocks(10) * keccak::Shake256X4::kRate;

struct Candidate {
  std::array<std::int8_t, 1024> f{}, g{}, big_f{}, big_g{};
  std::array<std::uint16_t, 1024> h{};
  std::array<double, 1024> ft{}, gt{};
  std::array<std::array<std::uint8_t, kStreamBytes>, 4> random{};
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

void absorb_seed(keccak::Shake256X4& xof, Seed seed) {
  std::array<std::array<std::uint8_t, kSeedBytes + 1>, 4> in{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::copy(seed.begin(), seed.end(), in[i].begin());
    in[i][kSeedBytes] = static_cast<std::uint8_t>(i);
  }
  xof.absorb_once({in[0], in[1], in[2], in[3]});
  secure_wipe_object(in);
}

// sample_small turns n/2 eight-byte values into coefficients with deviation
// 1.17 sqrt(q / 2n): the top 63 bits of each are compared against the reverse cumulative
// table for |z| (in constant time) and the lowest bit chooses the sign.
void sample_small(unsigned logn, const std::uint8_t* bytes, std::int8_t* out) {
  const std::size_t half = std::size_t{1} << (logn - 1);
  const std::span<const std::uint64_t> table = logn == 9 ? std::span<const std::uint64_t>(kKeyGaussRcdt9)
                                                         : std::span<const std::uint64_t>(kKeyGaussRcdt10);
  for (std::size_t i = 0; i < half; ++i) {
    std::uint64_t w = 0;
    for (std::size_t j = 0; j < kBytesPerCoefficient; ++j) w = (w << 8) | bytes[kBytesPerCoefficient * i + j];
    const std::uint64_t u = w >> 1;
    std::int32_t mag = 0;
    for (const std::uint64_t t : table) mag += static_cast<std::int32_t>((u - t) >> 63);
    const auto neg = static_cast<std::int32_t>(w & 1);
    out[i] = static_cast<std::int8_t>((mag ^ -neg) + neg);
  }
}

void sample_candidate(keccak::Shake256X4& xof, unsigned logn, Candidate& c) {
  const std::size_t len = stream_blocks(logn) * keccak::Shake256X4::kRate;
  xof.squeeze_blocks({std::span(c.random[0]).first(len), std::span(c.random[1]).first(len),
                      std::span(c.random[2]).first(len), std::span(c.random[3]).first(len)});
  const std::size_t half = std::size_t{1} << (logn - 1);
  sample_small(logn, c.random[0].data(), c.f.data());
  sample_small(logn, c.random[1].data(), c.f.data() + half);
  sample_small(logn, c.random[2].data(), c.g.data());
  sample_small(logn, c.random[3].data(), c.g.data() + half);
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
  keccak::Shake256X4 xof;
  absorb_seed(xof, seed);
  Candidate c;
  for (int candidate = 0; candidate < kMaxCandidates; ++candidate) {
    sample_candidate(xof, logn, c);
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
