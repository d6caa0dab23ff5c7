#pragma once

// The discrete Gaussian sampler over the integers used by fast Fourier sampling, and the
// generator that feeds it.
//
// sampler_z(mu, sigma') draws z from D_{Z, mu, sigma'} for sigma' between sigma_min and
// sigma_max = 1.8205: a base sample from the half-Gaussian of deviation sigma_max (a 72-bit
// reverse cumulative table), a random sign, then a Bernoulli trial with probability
// (sigma_min / sigma') exp(-x) evaluated in 64-bit fixed point.
//
// The centres and deviations come from the private key and the draws are secret until the
// signature is out, so nothing here branches on them or indexes memory with them: every
// attempt reads exactly 18 bytes (9 for the base sample, 1 for the sign, 8 for the trial) and
// runs the same instructions. Only the verdict of each attempt is public; its odds do not
// depend on the key, and a rejected z is thrown away.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include "velantra_pqc/ct_check.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "velantra_pqc/keccak.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::falcon {

inline constexpr double kSigmaMax = 1.8205;

namespace sampler_detail {

__extension__ using U128 = unsigned __int128;

// Reverse cumulative distribution of the base half-Gaussian, scaled by 2^72: entry i is
// 2^72 Pr(z0 > i), split into its top 24 bits and low 48 bits.
struct Rcdt {
  std::uint32_t hi;
  std::uint64_t lo;
};
inline constexpr std::array<Rcdt, 18> kRcdt = {{
    {0xa3f7f4u, 0x2ed3ac391802u},
    {0x54d32bu, 0x181f3f7ddb82u},
    {0x227dcdu, 0xd0934829c1ffu},
    {0x0ad175u, 0x4377c7994ae4u},
    {0x029584u, 0x6caef33f1f6fu},
    {0x00774au, 0xc754ed74bd5fu},
    {0x001024u, 0xdd542b776ae4u},
    {0x0001a1u, 0xffdc65ad63dau},
    {0x00001fu, 0x80d88a7b6428u},
    {0x000001u, 0xc3fdb2040c69u},
    {0x000000u, 0x12cf24d031fbu},
    {0x000000u, 0x00949f8b091fu},
    {0x000000u, 0x0003665da998u},
    {0x000000u, 0x00000ebf6ebbu},
    {0x000000u, 0x0000002f5d7eu},
    {0x000000u, 0x000000007098u},
    {0x000000u, 0x0000000000c6u},
    {0x000000u, 0x000000000001u},
}};

// Coefficients of the polynomial approximation of exp(-x) on [0, ln 2], scaled by 2^63,
// highest degree first.
inline constexpr std::array<std::uint64_t, 13> kExpPoly = {
    0x00000004741183A3u, 0x00000036548CFC06u, 0x0000024FDCBF140Au, 0x0000171D939DE045u, 0x0000D00CF58F6F84u,
    0x000680681CF796E3u, 0x002D82D8305B0FEAu, 0x011111110E066FD0u, 0x0555555555070F00u, 0x155555555581FF00u,
    0x400000000002B400u, 0x7FFFFFFFFFFF4800u, 0x8000000000000000u,
};

inline constexpr double kLn2 = 0.69314718055994530942;
inline constexpr double kInvLn2 = 1.4426950408889634074;
inline constexpr double kTwo63 = 9223372036854775808.0;
inline constexpr double kInvTwoSigmaMaxSq = 1.0 / (2.0 * kSigmaMax * kSigmaMax);

// approx_exp returns about 2^63 ccs exp(-x) for x in [0, ln 2] and ccs in [0, 1].
[[gnu::always_inline]] inline std::uint64_t approx_exp(double x, double ccs) noexcept {
  // x < ln 2 and ccs <= 1, so both products fit an unsigned 64-bit integer. Both go through a
  // signed conversion, a single instruction, where an unsigned one may branch on the value;
  // ccs 2^63 (ccs lies in [0.7, 1], so 2^63 - ccs 2^63 is exact) is taken as an offset from
  // 2^63.
  std::uint64_t z = static_cast<std::uint64_t>(static_cast<std::int64_t>(x * kTwo63));
  // z < 2^63 ln 2, so 2z still fits, and (z y) >> 63 is the high word of 2z y: each step takes
  // one multiply, without a double-word shift. The polynomial alternates in sign; its even and
  // odd halves, E(z^2) - z O(z^2), are evaluated side by side, which nearly halves the chain of
  // dependent multiplies (every partial sum stays below 2^64). The result is that of plain
  // Horner evaluation within 2 units of 2^-63.
  const auto mulhi = [](std::uint64_t a, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<U128>(a) * b) >> 64);
  };
  const std::uint64_t z2 = 2 * z;
  const std::uint64_t w2 = 2 * mulhi(z2, z);  // 2 z^2 / 2^63
  std::uint64_t even = kExpPoly[0];
  std::uint64_t odd = kExpPoly[1];
  for (std::size_t u = 2; u + 1 < kExpPoly.size(); u += 2) {
    even = kExpPoly[u] + mulhi(w2, even);
    odd = kExpPoly[u + 1] + mulhi(w2, odd);
  }
  even = kExpPoly[kExpPoly.size() - 1] + mulhi(w2, even);
  const std::uint64_t y = even - mulhi(z2, odd);
  z = (std::uint64_t{1} << 63) - static_cast<std::uint64_t>(static_cast<std::int64_t>(kTwo63 - ccs * kTwo63));
  return static_cast<std::uint64_t>((static_cast<U128>(z) * y) >> 63);
}

// Comparisons of doubles turn into branches at the compiler's discretion, so the sampler
// compares and selects with SSE2 instructions (minimum, maximum, and masks from comparisons),
// part of every x86-64 processor, and elsewhere through sign bits and integer masks.

// max_zero returns x, or +0 where x is negative or -0.
[[gnu::always_inline]] inline double max_zero(double x) noexcept {
#if defined(__x86_64__)
  return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(x), _mm_setzero_pd()));
#else
  const std::uint64_t negative = std::uint64_t{0} - (std::bit_cast<std::uint64_t>(x) >> 63);
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) & ~negative);
#endif
}

// min_with returns the smaller of x and the positive c.
[[gnu::always_inline]] inline double min_with(double x, double c) noexcept {
#if defined(__x86_64__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(x), _mm_set_sd(c)));
#else
  const std::uint64_t above = std::uint64_t{0} - (std::bit_cast<std::uint64_t>(c - x) >> 63);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(c) & above) |
                               (std::bit_cast<std::uint64_t>(x) & ~above));
#endif
}

// floor_small returns floor(x) for |x| < 2^51: x rounded to the nearest integer by adding and
// subtracting 1.5 2^52 (exact at that size), less one where that rounded up.
[[gnu::always_inline]] inline double floor_small(double x) noexcept {
  constexpr double kRound = 0x1.8p52;
  const double t = (x + kRound) - kRound;
#if defined(__x86_64__)
  const __m128d up = _mm_cmplt_sd(_mm_set_sd(x), _mm_set_sd(t));
  return t - _mm_cvtsd_f64(_mm_and_pd(up, _mm_set_sd(1.0)));
#else
  // x - t is exact; adding +0 turns a -0 into +0, so the sign bit is set exactly when x < t.
  const std::uint64_t up = std::bit_cast<std::uint64_t>((x - t) + 0.0) >> 63;
  return t - static_cast<double>(static_cast<std::int64_t>(up));
#endif
}

}  // namespace sampler_detail

// An attempt's bytes, read at once: the base sample, the sign, the Bernoulli trial.
inline constexpr std::size_t kBaseBytes = 9;
inline constexpr std::size_t kTrialBytes = 8;
inline constexpr std::size_t kAttemptBytes = kBaseBytes + 1 + kTrialBytes;

// base_sampler draws z0 >= 0 from the half-Gaussian of deviation sigma_max: a 72-bit uniform
// value (the 9 bytes at b, big-endian) is compared against every table entry, in constant time.
[[gnu::always_inline]] inline int base_sampler(const std::uint8_t* b) noexcept {
  const std::uint32_t hi = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
  std::uint64_t lo = 0;
  for (std::size_t i = 3; i < 9; ++i) lo = (lo << 8) | b[i];
  int z0 = 0;
  for (const auto& r : sampler_detail::kRcdt) {
    // Borrow of lo - r.lo (both below 2^48), then of hi - r.hi - borrow: 1 iff u < r.
    const std::uint32_t borrow = static_cast<std::uint32_t>((lo - r.lo) >> 63);
    z0 += static_cast<int>((hi - r.hi - borrow) >> 31);
  }
  return z0;
}

// ber_exp returns true with probability about ccs exp(-x), for x >= 0 and ccs in [0, 1]: a
// uniform 64-bit value (the 8 bytes at b, big-endian) is compared with 2^64 ccs exp(-x). The
// outcome equals that of comparing byte by byte and stopping at the first difference, without
// the reads that would tell how far the comparison went.
[[gnu::always_inline]] inline bool ber_exp(const std::uint8_t* b, double x, double ccs) noexcept {
  // x = s ln 2 + r with r in [0, ln 2); exp(-x) = 2^-s exp(-r). x is at most a few hundred,
  // so truncation is floor here.
  const auto si = static_cast<std::int64_t>(x * sampler_detail::kInvLn2);
  const double sf = static_cast<double>(si);
  // Rounding may push r a hair outside [0, ln 2): it is clamped to [0, the double below ln 2].
  constexpr double kBelowLn2 = 0x1.62e42fefa39eep-1;
  const double r =
      sampler_detail::min_with(sampler_detail::max_zero(x - sf * sampler_detail::kLn2), kBelowLn2);
  const auto s = static_cast<unsigned>(si ^ ((si ^ 63) & -static_cast<std::int64_t>(si > 63)));
  const std::uint64_t z = (2 * sampler_detail::approx_exp(r, ccs) - 1) >> s;
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < kTrialBytes; ++i) u = (u << 8) | b[i];
  // The borrow of u - z: 1 iff u < z.
  return static_cast<bool>(static_cast<std::uint64_t>((static_cast<sampler_detail::U128>(u) - z) >> 64) & 1);
}

// The sampler's functions are always inlined, so a caller compiled for a wider instruction set
// (signing's leaf sampler has an AVX2 copy) gets them compiled the same way.

// SamplerTarget holds what the attempts for one centre share: floor(mu), the fractional part
// r, and the factors of the Bernoulli trial.
struct SamplerTarget {
  SamplerTarget(double mu, double isigma, double sigma_min) noexcept
      : floor_mu(sampler_detail::floor_small(mu)),
        r(mu - floor_mu),
        ccs(sigma_min * isigma),
        dss(0.5 * isigma * isigma) {}
  double floor_mu, r, ccs, dss;
};

// SamplerAttempt is one candidate and its secret verdict.
struct SamplerAttempt {
  std::int64_t z;
  bool accepted;
};

// sampler_attempt draws one candidate for t (18 bytes) and its verdict.
template <class Source>
[[gnu::always_inline]] inline SamplerAttempt sampler_attempt(Source& src, const SamplerTarget& t) noexcept {
  std::array<std::uint8_t, kAttemptBytes> bytes;
  src.read(bytes.data(), bytes.size());
  const int z0 = base_sampler(bytes.data());
  const int b = bytes[kBaseBytes] & 1;
  const int z = b + (2 * b - 1) * z0;
  const double d = static_cast<double>(z) - t.r;
  const double x = sampler_detail::max_zero(d * d * t.dss -
                                            static_cast<double>(z0 * z0) * sampler_detail::kInvTwoSigmaMaxSq);
  return {static_cast<std::int64_t>(z) + static_cast<std::int64_t>(t.floor_mu),
          ber_exp(bytes.data() + kBaseBytes + 1, x, t.ccs)};
}

// The verdict of an attempt is public by design: the acceptance rate does not depend on the
// key (the sampler is built for that), and a rejected z is thrown away.

// sampler_z draws from D_{Z, mu, sigma'} where isigma = 1 / sigma' and sigma' lies in
// [sigma_min, sigma_max]; |mu| must be below 2^51.
template <class Source>
[[gnu::always_inline]] inline std::int64_t sampler_z(Source& src, double mu, double isigma,
                                                     double sigma_min) noexcept {
  const SamplerTarget t(mu, isigma, sigma_min);
  for (;;) {
    const SamplerAttempt a = sampler_attempt(src, t);
    if (ct::public_value(a.accepted)) return a.z;
  }
}

// sampler_z_pair draws z0 and z1 for two centres of one deviation, as sampler_z would for each,
// with their attempts side by side: each round draws an attempt for mu0, then one for mu1, until
// one is accepted, and the other goes on alone. The two computations are independent, so the
// processor overlaps them instead of waiting for each verdict in turn.
template <class Source>
[[gnu::always_inline]] inline void sampler_z_pair(Source& src, double mu0, double mu1, double isigma,
                                                  double sigma_min, std::int64_t& z0,
                                                  std::int64_t& z1) noexcept {
  const SamplerTarget t0(mu0, isigma, sigma_min);
  const SamplerTarget t1(mu1, isigma, sigma_min);
  for (;;) {
    const SamplerAttempt a0 = sampler_attempt(src, t0);
    const SamplerAttempt a1 = sampler_attempt(src, t1);
    const bool ok0 = ct::public_value(a0.accepted);
    const bool ok1 = ct::public_value(a1.accepted);
    if (ok0) z0 = a0.z;
    if (ok1) z1 = a1.z;
    if (ok0 && ok1) return;
    if (ok0 || ok1) {
      const SamplerTarget& rest = ok0 ? t1 : t0;
      std::int64_t& out = ok0 ? z1 : z0;
      for (;;) {
        const SamplerAttempt a = sampler_attempt(src, rest);
        if (ct::public_value(a.accepted)) {
          out = a.z;
          return;
        }
      }
    }
  }
}

// SamplerPrng is the signer's generator: four SHAKE256 streams over the 48-byte seed (seed || i
// for stream i) squeezed side by side, read as one byte stream (two blocks of stream 0, then of
// 1, 2 and 3, and again). Its state is wiped on destruction.
class SamplerPrng {
 public:
  explicit SamplerPrng(std::span<const std::uint8_t, 48> seed) noexcept {
    std::array<std::array<std::uint8_t, 49>, 4> in{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::copy(seed.begin(), seed.end(), in[i].begin());
      in[i][48] = static_cast<std::uint8_t>(i);
    }
    xof_.absorb_once({in[0], in[1], in[2], in[3]});
    secure_wipe_object(in);
    refill();
  }
  SamplerPrng(const SamplerPrng&) = delete;
  SamplerPrng& operator=(const SamplerPrng&) = delete;
  ~SamplerPrng() { secure_wipe(buf_); }

  std::uint8_t u8() noexcept {
    if (pos_ == buf_.size()) refill();
    return buf_[pos_++];
  }
  void read(std::uint8_t* out, std::size_t len) noexcept {
    if (buf_.size() - pos_ >= len) {
      for (std::size_t i = 0; i < len; ++i) out[i] = buf_[pos_ + i];
      pos_ += len;
      return;
    }
    for (std::size_t i = 0; i < len; ++i) out[i] = u8();
  }

 private:
  static constexpr std::size_t kStreamBytes = 2 * keccak::Shake256X4::kRate;

  void refill() noexcept {
    const std::span<std::uint8_t> all(buf_);
    xof_.squeeze_blocks({all.subspan(0, kStreamBytes), all.subspan(kStreamBytes, kStreamBytes),
                         all.subspan(2 * kStreamBytes, kStreamBytes),
                         all.subspan(3 * kStreamBytes, kStreamBytes)});
    pos_ = 0;
  }

  keccak::Shake256X4 xof_;
  std::array<std::uint8_t, 4 * kStreamBytes> buf_{};
  std::size_t pos_ = 0;
};

}  // namespace velantra_pqc::falcon
