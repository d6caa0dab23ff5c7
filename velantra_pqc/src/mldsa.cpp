#include "mldsa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "cpu.hpp"
#include "keccak_backends.hpp"
#include "mldsa_ntt.hpp"
#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/keccak.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::mldsa {
namespace {

constexpr int kN = 256;
constexpr std::int32_t kQ = 8380417;
constexpr int kD = 13;                // bits dropped from t
constexpr std::int32_t kZeta = 1753;  // primitive 512th root of unity mod q

using Poly = std::array<std::int32_t, kN>;

// ---------------------------------------------------------------------------------------------
// Arithmetic modulo q. Products go through Montgomery reduction with R = 2^32; the constants
// below are derived at compile time so that every table states where it comes from.

constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp, std::uint64_t mod) {
  std::uint64_t result = 1;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) result = result * base % mod;
    base = base * base % mod;
    exp >>= 1;
  }
  return result;
}

// q^-1 mod 2^32 by Newton iteration (each step doubles the correct low bits).
constexpr std::uint32_t inverse_mod_2_32(std::uint32_t a) {
  std::uint32_t x = a;  // correct to 3 bits for odd a
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

constexpr std::uint32_t kQInv = inverse_mod_2_32(kQ);
static_assert(kQInv * static_cast<std::uint32_t>(kQ) == 1);

constexpr std::uint64_t kRModQ = (std::uint64_t{1} << 32) % kQ;

// mont_reduce returns a * 2^-32 mod q in (-q, q) for |a| < 2^31 * q.
inline std::int32_t mont_reduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// reduce32 returns a representative of a mod q with |r| <= 6283008, for |a| < 2^31 - 2^22:
// 2^23 is q + 2^13 - 1, so subtracting round(a / 2^23) * q leaves at most 2^22 + 2^21.
constexpr std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// caddq adds q to a negative value without branching.
constexpr std::int32_t caddq(std::int32_t a) noexcept {
  return a + ((a >> 31) & kQ);
}

// freeze gives the representative in [0, q).
constexpr std::int32_t freeze(std::int32_t a) noexcept {
  return caddq(reduce32(a));
}

// center maps [0, q) onto (-(q-1)/2, (q-1)/2] without branching.
constexpr std::int32_t center(std::int32_t a) noexcept {
  return a - (((kQ - 1) / 2 - a) >> 31 & kQ);
}

constexpr unsigned bit_reverse8(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1u) << (7 - i);
  return r;
}

// Twiddle factors zeta^brv(i), in Montgomery form and centred.
constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  for (unsigned i = 0; i < kN; ++i) {
    const std::uint64_t v = pow_mod(kZeta, bit_reverse8(i), kQ) * kRModQ % kQ;
    z[i] = static_cast<std::int32_t>(v > (kQ - 1) / 2 ? static_cast<std::int64_t>(v) - kQ : v);
  }
  return z;
}
constexpr std::array<std::int32_t, kN> kZetas = make_zetas();

// The inverse transform ends with a multiplication by R^2 / 256 under Montgomery reduction:
// it removes the factor 256 of the transform and the R^-1 left by the pointwise product.
constexpr std::int32_t kInvNttFactor =
    static_cast<std::int32_t>(kRModQ * kRModQ % kQ * pow_mod(256, kQ - 2, kQ) % kQ);

// ntt transforms in place. Inputs must be below 2^31 - 8q in magnitude; outputs grow by at
// most 8q.
void ntt_portable(std::int32_t* a) noexcept {
  std::size_t m = 0;
  for (std::size_t len = 128; len >= 1; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = kZetas[++m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = mont_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// invntt undoes ntt and removes the Montgomery factor of one pointwise product. Inputs must lie
// in (-q, q): the sums double per layer and 256q is still below 2^31.
void invntt_portable(std::int32_t* a) noexcept {
  std::size_t m = kN;
  for (std::size_t len = 1; len < kN; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int64_t zeta = -kZetas[--m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = mont_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (std::size_t j = 0; j < kN; ++j) a[j] = mont_reduce(static_cast<std::int64_t>(kInvNttFactor) * a[j]);
}

// ntt_reduced is ntt followed by reduce32, so products of two transformed values stay far
// below the Montgomery bound even when summed over a whole row of the matrix.
void ntt_reduced_portable(std::int32_t* a) noexcept {
  ntt_portable(a);
  for (std::size_t j = 0; j < kN; ++j) a[j] = reduce32(a[j]);
}

void pointwise_portable(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept {
  for (std::size_t i = 0; i < kN; ++i) out[i] = mont_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
}

void multiply_rows_portable(std::int32_t* out, const std::int32_t* const* a, const std::int32_t* const* b,
                            std::size_t terms) noexcept {
  for (std::size_t i = 0; i < kN; ++i) {
    std::int64_t acc = 0;
    for (std::size_t t = 0; t < terms; ++t) acc += static_cast<std::int64_t>(a[t][i]) * b[t][i];
    out[i] = mont_reduce(acc);
  }
}

std::size_t accept_uniform_portable(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                    std::size_t size) noexcept {
  for (std::size_t pos = 0; pos + 3 <= size && count < kN; pos += 3) {
    const std::uint32_t v = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) |
                            (static_cast<std::uint32_t>(buf[pos + 2] & 0x7F) << 16);
    if (v < static_cast<std::uint32_t>(kQ)) out[count++] = static_cast<std::int32_t>(v);
  }
  return count;
}

static_assert(ntt_constants::kZetas == kZetas && ntt_constants::kInvNttFactor == kInvNttFactor &&
                  ntt_constants::kQInv == kQInv,
              "the vector code must use the portable constants");

void unpack_mask_portable(std::int32_t* out, const std::uint8_t* buf, int bits) noexcept;

std::vector<NttBackend> usable_backends() {
  std::vector<NttBackend> usable;
#if defined(__x86_64__)
  if (cpu::has_avx2() && cpu::has_avx512vl())
    usable.push_back({"avx512", avx2::ntt_reduced_avx512, avx2::invntt_avx512, avx2::pointwise_avx512,
                      avx2::multiply_rows_avx512, avx2::accept_uniform, avx2::unpack_mask,
                      avx2::accept_bounded_avx512});
  if (cpu::has_avx2())
    usable.push_back({"avx2", avx2::ntt_reduced, avx2::invntt, avx2::pointwise, avx2::multiply_rows,
                      avx2::accept_uniform, avx2::unpack_mask, accept_bounded_portable});
#endif
  usable.push_back({"portable", ntt_reduced_portable, invntt_portable, pointwise_portable,
                    multiply_rows_portable, accept_uniform_portable, unpack_mask_portable,
                    accept_bounded_portable});
  return usable;
}

const NttBackend& best_ntt() noexcept {
  static const NttBackend chosen = usable_backends().front();
  return chosen;
}

void invntt(Poly& a) noexcept {
  best_ntt().invntt(a.data());
}

void ntt_reduced(Poly& a) noexcept {
  best_ntt().ntt_reduced(a.data());
}

void pointwise(Poly& out, const Poly& a, const Poly& b) noexcept {
  best_ntt().pointwise(out.data(), a.data(), b.data());
}

// multiply_rows sets out to the reduced sum of a[t]·b[t] over the terms (at most 8).
void multiply_rows(Poly& out, std::span<const Poly* const> a, std::span<const Poly* const> b) noexcept {
  std::array<const std::int32_t*, 8> pa;
  std::array<const std::int32_t*, 8> pb;
  for (std::size_t t = 0; t < a.size(); ++t) {
    pa[t] = a[t]->data();
    pb[t] = b[t]->data();
  }
  best_ntt().multiply_rows(out.data(), pa.data(), pb.data(), a.size());
}

// Power2Round and Decompose, on representatives in [0, q).
struct Split {
  std::int32_t high;
  std::int32_t low;
};

constexpr Split power2round(std::int32_t r) noexcept {
  const std::int32_t high = (r + (1 << (kD - 1)) - 1) >> kD;
  return {high, r - (high << kD)};
}

// Decompose splits r into r1 * 2*gamma2 + r0 with r0 in (-gamma2, gamma2], folding the top
// bucket (r1 * 2*gamma2 = q - 1) to r1 = 0, r0 - 1. It runs in constant time and in 32-bit
// arithmetic only, so the coefficient loops run eight or sixteen lanes a step: 2*gamma2 is a
// multiple of 128, so dropping the low seven bits of r + 127 keeps the rounded quotient, and a
// multiply-and-shift rounds what is left to the nearest bucket. exact_split below states the
// definition, and the checks after the struct hold the two together at every bucket edge.
template <std::int32_t Gamma2>
struct Decomposer {
  static constexpr std::int32_t kDivisor = 2 * Gamma2;
  static constexpr std::int32_t kTop = (kQ - 1) / kDivisor;
  static_assert(Gamma2 == (kQ - 1) / 32 || Gamma2 == (kQ - 1) / 88);
  static constexpr std::int32_t kMultiplier = Gamma2 == (kQ - 1) / 32 ? 1025 : 11275;
  static constexpr int kShift = Gamma2 == (kQ - 1) / 32 ? 22 : 24;

  static constexpr Split split(std::int32_t r) noexcept {
    std::int32_t high = (((r + 127) >> 7) * kMultiplier + (1 << (kShift - 1))) >> kShift;
    high &= ~(((high ^ kTop) - 1) >> 31);  // the top bucket folds to 0
    std::int32_t low = r - high * kDivisor;
    low -= (((kQ - 1) / 2 - low) >> 31) & kQ;  // only a folded r lands above (q - 1) / 2
    return {high, low};
  }

  // exact_split is the definition, with a division: for the checks only.
  static constexpr Split exact_split(std::int32_t r) noexcept {
    std::int32_t high = (r + Gamma2 - 1) / kDivisor;
    std::int32_t low = r - high * kDivisor;
    if (high == kTop) {
      high = 0;
      low -= 1;
    }
    return {high, low};
  }

  static constexpr bool agrees_at_bucket_edges() noexcept {
    for (std::int32_t bucket = 0; bucket <= kTop; ++bucket) {
      for (const std::int32_t offset :
           {-Gamma2 - 1, -Gamma2, -Gamma2 + 1, -1, 0, 1, Gamma2 - 1, Gamma2, Gamma2 + 1}) {
        const std::int32_t r = bucket * kDivisor + offset;
        if (r < 0 || r >= kQ) continue;
        const Split fast = split(r);
        const Split exact = exact_split(r);
        if (fast.high != exact.high || fast.low != exact.low) return false;
      }
    }
    return split(kQ - 1).high == 0 && split(kQ - 1).low == -1;
  }

  // use_hint moves the high part of r one step (modulo kTop) towards its low part where hint
  // is 1, and keeps it where hint is 0. Written without branches so that verification's loop
  // over the coefficients runs several at a time.
  static constexpr std::int32_t use_hint(std::int32_t hint, std::int32_t r) noexcept {
    constexpr std::int32_t m = kTop;
    const Split s = split(r);
    const std::int32_t hinted = -hint;       // all ones where hint is 1
    const std::int32_t up = (-s.low) >> 31;  // all ones where low > 0
    const std::int32_t step = hinted & ((up & 1) | (~up & (m - 1)));
    const std::int32_t v = s.high + step;  // below 2m - 1
    return v - (m & ~((v - m) >> 31));
  }
};
static_assert(Decomposer<(kQ - 1) / 32>::agrees_at_bucket_edges());
static_assert(Decomposer<(kQ - 1) / 88>::agrees_at_bucket_edges());

// ---------------------------------------------------------------------------------------------
// Parameter sets.

struct Params44 {
  static constexpr int k = 4, l = 4, eta = 2, tau = 39, beta = 78, gamma1_bits = 17, omega = 80, ctilde = 32;
  static constexpr std::int32_t gamma2 = (kQ - 1) / 88;
};
struct Params65 {
  static constexpr int k = 6, l = 5, eta = 4, tau = 49, beta = 196, gamma1_bits = 19, omega = 55, ctilde = 48;
  static constexpr std::int32_t gamma2 = (kQ - 1) / 32;
};
struct Params87 {
  static constexpr int k = 8, l = 7, eta = 2, tau = 60, beta = 120, gamma1_bits = 19, omega = 75, ctilde = 64;
  static constexpr std::int32_t gamma2 = (kQ - 1) / 32;
};

template <class P>
struct Layout {
  static constexpr std::int32_t gamma1 = std::int32_t{1} << P::gamma1_bits;
  static constexpr int z_bits = P::gamma1_bits + 1;
  static constexpr int w1_bits = P::gamma2 == (kQ - 1) / 88 ? 6 : 4;
  static constexpr std::size_t z_poly_bytes = kN * z_bits / 8;
  static constexpr std::size_t w1_poly_bytes = kN * w1_bits / 8;
  static constexpr std::size_t t1_poly_bytes = kN * 10 / 8;
  static constexpr std::size_t public_key = 32 + P::k * t1_poly_bytes;
  static constexpr std::size_t signature = P::ctilde + P::l * z_poly_bytes + P::omega + P::k;
};
static_assert(Layout<Params44>::public_key == sizes(ParameterSet::MlDsa44).public_key);
static_assert(Layout<Params65>::public_key == sizes(ParameterSet::MlDsa65).public_key);
static_assert(Layout<Params87>::public_key == sizes(ParameterSet::MlDsa87).public_key);
static_assert(Layout<Params44>::signature == sizes(ParameterSet::MlDsa44).signature);
static_assert(Layout<Params65>::signature == sizes(ParameterSet::MlDsa65).signature);
static_assert(Layout<Params87>::signature == sizes(ParameterSet::MlDsa87).signature);

// ---------------------------------------------------------------------------------------------
// Bit packing: 256 values of Bits bits each, least significant bit first.

template <int Bits, class Value>
[[gnu::always_inline]] inline void pack_poly(std::uint8_t* out, Value value_of) noexcept {
  // Groups of values that fill whole bytes (two of 4 bits in one byte, four of 6 bits in three,
  // four of 10 bits in five, two of 20 bits in five, four of 18 bits in nine) are gathered into
  // at most two words at offsets known at compile time, so no carry runs from one group to the
  // next and the loop vectorises.
  constexpr int kGroup = 8 / std::gcd(Bits, 8);
  constexpr int kGroupBytes = Bits * kGroup / 8;
  static_assert(kGroupBytes <= 16);
  for (int g = 0; g < kN / kGroup; ++g) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    const auto put = [&]<int K>() {
      const auto v = static_cast<std::uint64_t>(value_of(g * kGroup + K));
      constexpr int kAt = K * Bits;
      if constexpr (kAt < 64) lo |= v << kAt;
      if constexpr (kAt < 64 && kAt + Bits > 64) hi |= v >> (64 - kAt);
      if constexpr (kAt >= 64) hi |= v << (kAt - 64);
    };
    [&]<int... K>(std::integer_sequence<int, K...>) {
      (put.template operator()<K>(), ...);
    }
    (std::make_integer_sequence<int, kGroup>{});
    std::uint8_t* p = out + g * kGroupBytes;
    for (int b = 0; b < kGroupBytes && b < 8; ++b) p[b] = static_cast<std::uint8_t>(lo >> (8 * b));
    for (int b = 8; b < kGroupBytes; ++b) p[b] = static_cast<std::uint8_t>(hi >> (8 * (b - 8)));
  }
}

template <int Bits, class Store>
void unpack_poly(const std::uint8_t* in, Store store) noexcept {
  // Each value is cut from the 32-bit little-endian word that holds it; the last words start
  // early enough to stay inside the packed bytes. No byte-by-byte carry, so the loop runs
  // without a dependency from one value to the next.
  static_assert(Bits <= 25, "a value and its bit offset must fit in one 32-bit word");
  constexpr std::size_t kBytes = kN * Bits / 8;
  constexpr std::uint32_t kMask = (std::uint32_t{1} << Bits) - 1;
  for (int i = 0; i < kN; ++i) {
    const std::size_t bit = static_cast<std::size_t>(i) * Bits;
    const std::size_t start = std::min(bit / 8, kBytes - 4);
    const std::uint8_t* p = in + start;
    const std::uint32_t word =
        p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    store(i, (word >> (bit - 8 * start)) & kMask);
  }
}

void unpack_mask_portable(std::int32_t* out, const std::uint8_t* buf, int bits) noexcept {
  const auto store = [&](int i, std::uint32_t v) {
    out[i] = (std::int32_t{1} << (bits - 1)) - static_cast<std::int32_t>(v);
  };
  if (bits == 20) {
    unpack_poly<20>(buf, store);
  } else {
    unpack_poly<18>(buf, store);
  }
}

// ---------------------------------------------------------------------------------------------
// Sampling.

// The samplers draw several independent streams from inputs of equal length, so they run four
// sponges side by side (one four-way permutation costs about one single permutation), or eight
// where an eight-way permutation costs as little. In four-way batches, lanes past the last real
// stream repeat it and their output is discarded.

// parse_uniform appends the coefficients below q that buf yields (three bytes, 23 bits each)
// to a polynomial of count coefficients; rejection depends on public data only.
void parse_uniform(Poly& out, int& count, std::span<const std::uint8_t> buf) noexcept {
  count = static_cast<int>(
      best_ntt().accept_uniform(out.data(), static_cast<std::size_t>(count), buf.data(), buf.size()));
}

// Bounded sampling keeps the coefficients in a buffer with one spare slot: every nibble is
// written without a branch on its value and only the count of accepted nibbles, which the
// sampler cannot hide, steers the loop.
using BoundedCoeffs = std::array<std::int32_t, kN + 1>;

// bounded_nibble maps a nibble to its coefficient and whether it is accepted (1) or not (0).
struct Nibble {
  std::int32_t value;
  std::int32_t accept;
};

template <int Eta>
constexpr Nibble bounded_nibble(std::int32_t z) noexcept {
  if constexpr (Eta == 2) {
    // z mod 5 for z < 15: floor(z / 5) is (z * 13) >> 6 on that range.
    return {2 - (z - 5 * ((z * 13) >> 6)), (z - 15) >> 31 & 1};
  } else {
    return {4 - z, (z - 9) >> 31 & 1};
  }
}

template <int Eta>
std::size_t accept_bounded_eta(std::int32_t* coeffs, std::size_t count, const std::uint8_t* buf,
                               std::size_t size) noexcept {
  // Whether a nibble is rejected says nothing about the accepted ones, so the count may steer
  // the loop. While two more coefficients fit, a whole byte goes in without a check between its
  // nibbles.
  std::size_t i = 0;
  for (; i < size && count <= kN - 2; ++i) {
    const Nibble low = bounded_nibble<Eta>(buf[i] & 0x0F);
    const Nibble high = bounded_nibble<Eta>(buf[i] >> 4);
    coeffs[count] = low.value;
    count += static_cast<std::size_t>(ct::public_value(low.accept));
    coeffs[count] = high.value;
    count += static_cast<std::size_t>(ct::public_value(high.accept));
  }
  for (; i < size && count < kN; ++i) {
    for (int half = 0; half < 2 && count < kN; ++half) {
      const Nibble nibble = bounded_nibble<Eta>((buf[i] >> (4 * half)) & 0x0F);
      coeffs[count] = nibble.value;
      count += static_cast<std::size_t>(ct::public_value(nibble.accept));
    }
  }
  return count;
}

}  // namespace

std::size_t accept_bounded_portable(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                    std::size_t size, int eta) noexcept {
  return eta == 2 ? accept_bounded_eta<2>(out, count, buf, size)
                  : accept_bounded_eta<4>(out, count, buf, size);
}

namespace {

template <int Eta>
void parse_bounded(BoundedCoeffs& coeffs, int& count, std::span<const std::uint8_t> buf) noexcept {
  count = static_cast<int>(
      best_ntt().accept_bounded(coeffs.data(), static_cast<std::size_t>(count), buf.data(), buf.size(), Eta));
}

// run_x4 draws `streams` independent Xof streams, four at a time. input(i, bytes) writes the
// InLen input bytes of stream i; parse(i, output, done) consumes output of stream i and sets
// done once that stream needs no more. Each stream first gets FirstBlocks blocks, then one
// block at a time while any stream of the four is still short.
template <class Xof, std::size_t InLen, std::size_t FirstBlocks, class Input, class Parse>
void run_x4(int streams, Input input, Parse parse) noexcept {
  constexpr std::size_t kRate = Xof::kRate;
  std::array<std::array<std::uint8_t, InLen>, 4> in;
  std::array<std::array<std::uint8_t, FirstBlocks * kRate>, 4> buf;
  for (int base = 0; base < streams; base += 4) {
    std::array<int, 4> stream;
    for (int k = 0; k < 4; ++k) {
      stream[k] = std::min(base + k, streams - 1);
      input(stream[k], std::span<std::uint8_t, InLen>(in[k]));
    }
    // Which streams still want output is public (lengths, never contents), so the lanes of
    // finished streams drop out.
    const auto open_lanes = [](const std::array<bool, 4>& done) {
      unsigned mask = 0;
      for (int k = 0; k < 4; ++k) mask |= done[k] ? 0u : 1u << k;
      return mask;
    };
    std::array<bool, 4> done{};
    for (int k = 0; k < 4; ++k) done[k] = base + k >= streams;
    Xof xof;
    xof.absorb_once({in[0], in[1], in[2], in[3]}, open_lanes(done));
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]});
    for (int k = 0; k < 4; ++k)
      if (!done[k]) parse(stream[k], std::span<const std::uint8_t>(buf[k]), done[k]);
    while (!(done[0] && done[1] && done[2] && done[3])) {
      const std::array<std::span<std::uint8_t>, 4> block = {
          std::span(buf[0]).first(kRate), std::span(buf[1]).first(kRate), std::span(buf[2]).first(kRate),
          std::span(buf[3]).first(kRate)};
      xof.squeeze_blocks(block, open_lanes(done));
      for (int k = 0; k < 4; ++k)
        if (!done[k]) parse(stream[k], std::span<const std::uint8_t>(block[k]), done[k]);
    }
  }
  secure_wipe_object(in);
  secure_wipe_object(buf);
}

// x8_batch runs up to eight SHAKE sponges of rate Rate side by side in one eight-way state,
// where the CPU permutes eight states for the price of four. input(n) is the whole input of
// sponge n; take(n, block) receives each of its squeezed blocks and returns true once it needs
// no more. The work depends only on the input lengths and on what take returns.
template <std::size_t Rate, class Input, class Take>
void x8_batch(int count, Input input, Take take) noexcept {
  static_assert(Rate % 8 == 0 && Rate < 200);
  constexpr std::size_t kWords = Rate / 8;
  keccak::StateX8 state{};
  std::array<std::size_t, 8> absorbed{};
  std::array<bool, 8> squeezing{};
  std::array<bool, 8> done{};
  for (int n = count; n < 8; ++n) done[n] = true;
  const auto xor_byte = [&](int n, std::size_t at, std::uint8_t b) {
    state.lanes[8 * (at / 8) + static_cast<std::size_t>(n)] ^= static_cast<std::uint64_t>(b)
                                                               << (8 * (at % 8));
  };
  std::array<std::uint8_t, Rate> block;
  for (;;) {
    bool any = false;
    for (int n = 0; n < 8; ++n) {
      if (done[n]) continue;
      any = true;
      if (squeezing[n]) continue;
      const std::span<const std::uint8_t> in = input(n);
      const std::size_t left = in.size() - absorbed[n];
      const std::size_t take_now = std::min(left, Rate);
      const std::uint8_t* p = in.data() + absorbed[n];
      std::size_t i = 0;
      for (; i + 8 <= take_now; i += 8) {
        std::uint64_t word = 0;
        for (int b = 0; b < 8; ++b)
          word |= static_cast<std::uint64_t>(p[i + static_cast<std::size_t>(b)]) << (8 * b);
        state.lanes[8 * (i / 8) + static_cast<std::size_t>(n)] ^= word;
      }
      for (; i < take_now; ++i) xor_byte(n, i, p[i]);
      absorbed[n] += take_now;
      if (left < Rate) {  // the padded last block: from this permutation on, blocks come out
        xor_byte(n, left, 0x1F);
        xor_byte(n, Rate - 1, 0x80);
        squeezing[n] = true;
      }
    }
    if (!any) break;
    keccak::permute_x8(state);
    for (int n = 0; n < 8; ++n) {
      if (done[n] || !squeezing[n]) continue;
      for (std::size_t w = 0; w < kWords; ++w) {
        const std::uint64_t word = state.lanes[8 * w + static_cast<std::size_t>(n)];
        for (int b = 0; b < 8; ++b)
          block[8 * w + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(word >> (8 * b));
      }
      done[n] = take(n, std::span<const std::uint8_t>(block));
    }
  }
  secure_wipe_object(state);
  secure_wipe_object(block);
}

// run_x8 is run_x4 in batches of eight, for inputs shorter than one block.
template <std::size_t Rate, std::size_t InLen, class Input, class Parse>
void run_x8(int streams, Input input, Parse parse) noexcept {
  static_assert(InLen < Rate);
  std::array<std::array<std::uint8_t, InLen>, 8> in;
  for (int base = 0; base < streams; base += 8) {
    const int count = std::min(8, streams - base);
    for (int n = 0; n < count; ++n) input(base + n, std::span<std::uint8_t, InLen>(in[n]));
    x8_batch<Rate>(
        count, [&](int n) { return std::span<const std::uint8_t>(in[n]); },
        [&](int n, std::span<const std::uint8_t> block) {
          bool finished = false;
          parse(base + n, block, finished);
          return finished;
        });
  }
  secure_wipe_object(in);
}

// sample_in_ball derives the challenge polynomial with tau coefficients of +-1. The positions
// come from the hash of a candidate commitment that stays secret when the attempt is rejected,
// so the swap is done with masks over the whole prefix instead of an indexed store. The
// coefficients are built as bytes (-1 is 0xFF), so a vector step of the masked swap covers
// sixteen or thirty-two positions.
template <int Tau>
[[gnu::always_inline]] inline void sample_in_ball(Poly& c, std::span<const std::uint8_t> seed) noexcept {
  static constexpr std::array<std::uint8_t, kN> kPosition = [] {
    std::array<std::uint8_t, kN> at{};
    for (int m = 0; m < kN; ++m) at[m] = static_cast<std::uint8_t>(m);
    return at;
  }();
  // all_ones_if_zero is 0xFF for d == 0 and 0 otherwise: d | -d has its top bit set exactly when
  // d is not zero.
  const auto all_ones_if_zero = [](std::uint8_t d) noexcept {
    const auto spread = static_cast<std::uint8_t>(d | static_cast<std::uint8_t>(-d));
    return static_cast<std::uint8_t>((spread >> 7) - 1);
  };
  keccak::Shake256 xof;
  xof.absorb(seed);
  std::array<std::uint8_t, keccak::Shake256::kRate> buf;
  xof.squeeze_blocks(buf);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  std::array<std::uint8_t, kN> bytes{};
  for (int i = kN - Tau; i < kN; ++i) {
    std::int32_t j;
    do {
      if (pos == buf.size()) {
        xof.squeeze_blocks(buf);
        pos = 0;
      }
      j = buf[pos++];
      // A rejected byte is independent of the accepted position; only the masked swap below
      // touches j.
    } while (ct::public_value(j > i));
    const auto j8 = static_cast<std::uint8_t>(j);
    const auto sign = static_cast<std::uint8_t>(1 - 2 * static_cast<std::int32_t>(signs & 1));
    signs >>= 1;
    std::uint8_t cj = 0;
    // Positions past i never match j (j <= i), so the sweep may cover all of c: a fixed length
    // the compiler turns into a few full-width vector steps.
    for (int m = 0; m < kN; ++m) {
      const std::uint8_t hit = all_ones_if_zero(static_cast<std::uint8_t>(kPosition[m] ^ j8));
      cj = static_cast<std::uint8_t>(cj | (bytes[m] & hit));
      bytes[m] = static_cast<std::uint8_t>((bytes[m] & ~hit) | (sign & hit));
    }
    // c_i takes the old c_j; when j == i the new sign wins, as in the sequential definition.
    const std::uint8_t same = all_ones_if_zero(static_cast<std::uint8_t>(static_cast<std::uint8_t>(i) ^ j8));
    bytes[i] = static_cast<std::uint8_t>((cj & ~same) | (bytes[i] & same));
  }
  for (int m = 0; m < kN; ++m) c[m] = static_cast<std::int8_t>(bytes[m]);
  secure_wipe_object(buf);
  secure_wipe_object(bytes);
}

// MaskDraw holds the streams of one masking vector y, drawn as lane jobs so they can share
// multi-way permutations with other hashing (the challenge of the attempt before).
template <class P>
struct MaskDraw {
  static constexpr std::size_t kRate = keccak::Shake256::kRate;
  static constexpr std::size_t kBlocks = (Layout<P>::z_poly_bytes + kRate - 1) / kRate;
  static_assert(kBlocks * kRate >= Layout<P>::z_poly_bytes + kMaskSlack);
  struct Stream {
    Poly* out;
    std::size_t blocks;
    std::array<std::uint8_t, 66> input;
    std::array<std::uint8_t, kBlocks * kRate> output;
  };
  std::array<Stream, P::l> streams;

  static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
    using L = Layout<P>;
    Stream& s = *static_cast<Stream*>(context);
    std::copy(block.begin(), block.end(), s.output.begin() + static_cast<std::ptrdiff_t>(s.blocks * kRate));
    if (++s.blocks < kBlocks) return false;
    best_ntt().unpack_mask(s.out->data(), s.output.data(), L::z_bits);
    return true;
  }

  // jobs sets up the streams of the mask for counter kappa, written into y, and fills jobs
  // with one lane job per stream.
  void jobs(std::span<keccak::LaneJob, P::l> jobs, std::array<Poly, P::l>& y,
            std::span<const std::uint8_t, 64> rho_pp, std::uint16_t kappa) noexcept {
    for (int r = 0; r < P::l; ++r) {
      Stream& s = streams[r];
      s.out = &y[r];
      s.blocks = 0;
      const auto n = static_cast<std::uint16_t>(kappa + r);
      std::copy(rho_pp.begin(), rho_pp.end(), s.input.begin());
      s.input[64] = static_cast<std::uint8_t>(n);
      s.input[65] = static_cast<std::uint8_t>(n >> 8);
      jobs[r] = keccak::LaneJob{s.input, kRate, 0x1F, take, &s};
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Key expansion shared by key generation and signing.

template <class P>
struct ExpandedKey {
  std::array<std::uint8_t, 32> rho;
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 64> tr;
  std::array<std::array<Poly, P::l>, P::k> a_hat;
  std::array<Poly, P::l> s1_hat;
  std::array<Poly, P::k> s2_hat;
  std::array<Poly, P::k> t0_hat;
  std::array<std::uint8_t, Layout<P>::public_key> public_key;
};

// Wiped holds working state on the heap (the matrix alone is up to 56 KiB) and wipes it on
// every exit path.
template <class T>
struct Wiped {
  T value;
  ~Wiped() { secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof(T))); }
};

template <class T>
std::unique_ptr<Wiped<T>> make_wiped() {
  // Left uninitialised: every user writes each part before reading it, and zeroing some
  // hundred kilobytes per signature first would cost as much as the wipe at the end.
  return std::unique_ptr<Wiped<T>>(new Wiped<T>);
}

template <class P>
void expand_a(std::array<std::array<Poly, P::l>, P::k>& a_hat,
              std::span<const std::uint8_t, 32> rho) noexcept {
  // Four-way batches start with five blocks: 280 candidates, enough for the 256 coefficients
  // almost always. Eight-way batches take one block at a time.
  std::array<int, P::k * P::l> counts{};
  const auto input = [&](int e, std::span<std::uint8_t, 34> in) {
    std::copy(rho.begin(), rho.end(), in.begin());
    in[32] = static_cast<std::uint8_t>(e % P::l);  // column, then row
    in[33] = static_cast<std::uint8_t>(e / P::l);
  };
  const auto parse = [&](int e, std::span<const std::uint8_t> buf, bool& done) {
    parse_uniform(a_hat[e / P::l][e % P::l], counts[e], buf);
    done = counts[e] == kN;
  };
  if (keccak::x8_is_wide()) return run_x8<keccak::Shake128::kRate, 34>(P::k * P::l, input, parse);
  run_x4<keccak::Shake128X4, 34, 5>(P::k * P::l, input, parse);
}

// expand_s samples the secret vectors s1 (l polynomials) and s2 (k polynomials).
template <class P>
void expand_s(std::array<Poly, P::l>& s1, std::array<Poly, P::k>& s2,
              std::span<const std::uint8_t, 64> rho_prime) noexcept {
  struct Sampled {
    std::array<BoundedCoeffs, P::l + P::k> coeffs;
    std::array<int, P::l + P::k> counts;
  };
  Sampled sampled{};
  const auto input = [&](int r, std::span<std::uint8_t, 66> in) {
    std::copy(rho_prime.begin(), rho_prime.end(), in.begin());
    in[64] = static_cast<std::uint8_t>(r);
    in[65] = static_cast<std::uint8_t>(r >> 8);
  };
  const auto parse = [&](int r, std::span<const std::uint8_t> buf, bool& done) {
    parse_bounded<P::eta>(sampled.coeffs[r], sampled.counts[r], buf);
    done = sampled.counts[r] == kN;
  };
  if (keccak::x8_is_wide()) {
    run_x8<keccak::Shake256::kRate, 66>(P::l + P::k, input, parse);
  } else {
    run_x4<keccak::Shake256X4, 66, 2>(P::l + P::k, input, parse);
  }
  for (int r = 0; r < P::l; ++r) std::copy_n(sampled.coeffs[r].begin(), kN, s1[r].begin());
  for (int r = 0; r < P::k; ++r) std::copy_n(sampled.coeffs[P::l + r].begin(), kN, s2[r].begin());
  secure_wipe_object(sampled);
}

// matrix_times computes NTT^-1(A * v) for a transformed vector v with coefficients below q in
// magnitude; each row is summed in 64 bits and reduced once.
template <class P>
void matrix_times(std::array<Poly, P::k>& out, const std::array<std::array<Poly, P::l>, P::k>& a_hat,
                  const std::array<Poly, P::l>& v_hat) noexcept {
  std::array<const Poly*, P::l> v;
  for (int s = 0; s < P::l; ++s) v[s] = &v_hat[s];
  for (int r = 0; r < P::k; ++r) {
    std::array<const Poly*, P::l> row;
    for (int s = 0; s < P::l; ++s) row[s] = &a_hat[r][s];
    multiply_rows(out[r], row, v);
    invntt(out[r]);
  }
}

// expand_key_body is compiled three times, like a signing attempt, so its per-coefficient loops
// (rounding of t, packing of t1) run several coefficients a step where the CPU allows.
template <class P>
[[gnu::always_inline]] inline void expand_key_body(ExpandedKey<P>& ek,
                                                   std::span<const std::uint8_t, kSeedSize> xi) noexcept {
  struct Temp {
    std::array<std::uint8_t, 128> seeds;
    std::array<Poly, P::l> s1;
    std::array<Poly, P::k> s2;
    std::array<Poly, P::k> t;
  };
  auto temp = make_wiped<Temp>();
  auto& tm = temp->value;
  {
    keccak::Shake256 h;
    h.absorb(xi);
    const std::uint8_t dims[2] = {static_cast<std::uint8_t>(P::k), static_cast<std::uint8_t>(P::l)};
    h.absorb(dims);
    h.squeeze(tm.seeds);
  }
  std::copy_n(tm.seeds.begin(), 32, ek.rho.begin());
  // rho is part of the public key, and so is the matrix sampled from it by rejection.
  ct::declassify(std::span(ek.rho));
  std::copy_n(tm.seeds.begin() + 96, 32, ek.key.begin());
  const std::span<const std::uint8_t, 64> rho_prime(tm.seeds.data() + 32, 64);

  expand_a<P>(ek.a_hat, ek.rho);
  expand_s<P>(tm.s1, tm.s2, rho_prime);

  for (int r = 0; r < P::l; ++r) {
    ek.s1_hat[r] = tm.s1[r];
    ntt_reduced(ek.s1_hat[r]);
  }
  for (int r = 0; r < P::k; ++r) {
    ek.s2_hat[r] = tm.s2[r];
    ntt_reduced(ek.s2_hat[r]);
  }
  matrix_times<P>(tm.t, ek.a_hat, ek.s1_hat);

  using L = Layout<P>;
  std::copy(ek.rho.begin(), ek.rho.end(), ek.public_key.begin());
  for (int r = 0; r < P::k; ++r) {
    Poly& t = tm.t[r];
    Poly& t0 = ek.t0_hat[r];
    Poly t1;
    for (int i = 0; i < kN; ++i) {
      const Split s = power2round(freeze(t[i] + tm.s2[r][i]));
      t1[i] = s.high;
      t0[i] = s.low;
    }
    pack_poly<10>(ek.public_key.data() + 32 + r * L::t1_poly_bytes, [&](int i) { return t1[i]; });
    ntt_reduced(t0);
  }
  keccak::Shake256 h;
  h.absorb(ek.public_key);
  h.squeeze(ek.tr);
}

template <class P>
void expand_key_portable(ExpandedKey<P>& ek, std::span<const std::uint8_t, kSeedSize> xi) noexcept {
  expand_key_body<P>(ek, xi);
}

#if defined(__x86_64__)
template <class P>
[[gnu::target("avx2")]] void expand_key_avx2(ExpandedKey<P>& ek,
                                             std::span<const std::uint8_t, kSeedSize> xi) noexcept {
  expand_key_body<P>(ek, xi);
}

template <class P>
[[gnu::target("avx2,avx512f,avx512vl,avx512bw,prefer-vector-width=512")]] void expand_key_avx512(
    ExpandedKey<P>& ek, std::span<const std::uint8_t, kSeedSize> xi) noexcept {
  expand_key_body<P>(ek, xi);
}
#endif

template <class P>
void expand_key(ExpandedKey<P>& ek, std::span<const std::uint8_t, kSeedSize> xi) noexcept {
#if defined(__x86_64__)
  if (cpu::has_avx2() && cpu::has_avx512vbmi2()) return expand_key_avx512<P>(ek, xi);
  if (cpu::has_avx2()) return expand_key_avx2<P>(ek, xi);
#endif
  expand_key_portable<P>(ek, xi);
}

// infinity_norm_at_least reports whether any coefficient (centred) reaches bound, scanning every
// coefficient so the time does not depend on where a large one sits.
template <std::size_t Count>
[[gnu::always_inline]] inline bool infinity_norm_at_least(const std::array<Poly, Count>& v,
                                                          std::int32_t bound) noexcept {
  std::int32_t over = 0;
  for (const Poly& p : v) {
    for (const std::int32_t x : p) {
      const std::int32_t sign = x >> 31;
      const std::int32_t magnitude = (x ^ sign) - sign;
      over |= (bound - 1 - magnitude);
    }
  }
  return over < 0;
}

template <class P>
void keygen_impl(std::span<const std::uint8_t, kSeedSize> xi, std::span<std::uint8_t> public_key) {
  auto ek = make_wiped<ExpandedKey<P>>();
  expand_key<P>(ek->value, xi);
  std::copy(ek->value.public_key.begin(), ek->value.public_key.end(), public_key.begin());
}

// SignWork holds everything one signature computes, on the heap and wiped on every exit.
template <class P>
struct SignWork {
  ExpandedKey<P> ek;
  // mu, then the encoded commitment w1: the input of the challenge hash.
  std::array<std::uint8_t, 64 + P::k * Layout<P>::w1_poly_bytes> mu_w1;
  std::array<std::uint8_t, 64> rho_pp;
  std::array<Poly, P::l> y;
  std::array<Poly, P::l> y_next;  // the mask of the next attempt
  MaskDraw<P> mask;
  std::array<Poly, P::l> y_hat;
  std::array<Poly, P::l> z;
  std::array<Poly, P::k> w;   // then w - c*s2 in [0, q)
  std::array<Poly, P::k> w1;  // HighBits(w)
  std::array<Poly, P::k> r0;  // LowBits(w - c*s2)
  std::array<Poly, P::k> ct0;
  std::array<Poly, P::k> hint;
  std::array<std::uint8_t, P::ctilde> ctilde;
  Poly c;
  Poly tmp;
};

// The steps of one signing attempt. They are always inlined into attempt_portable,
// attempt_avx2 and attempt_avx512 below, so the per-coefficient loops (decomposition, norms,
// hints, the challenge's masked swaps) are compiled three times: plainly, with AVX2 and with
// AVX-512, where the compiler runs them eight or sixteen coefficients at a time. The steps use
// integer arithmetic only, so every copy gives the same bits; the transforms and products they
// call choose their own vector code.

// commit computes w = A*NTT(y) for the mask y of this attempt, its high parts w1 and their
// encoding after mu.
template <class P>
[[gnu::always_inline]] inline void commit(SignWork<P>& wk) noexcept {
  using L = Layout<P>;
  using D = Decomposer<P::gamma2>;
  for (int s = 0; s < P::l; ++s) {
    wk.y_hat[s] = wk.y[s];
    ntt_reduced(wk.y_hat[s]);
  }
  matrix_times<P>(wk.w, wk.ek.a_hat, wk.y_hat);
  for (int r = 0; r < P::k; ++r) {
    for (int i = 0; i < kN; ++i) {
      wk.w[r][i] = freeze(wk.w[r][i]);
      wk.w1[r][i] = D::split(wk.w[r][i]).high;
    }
    pack_poly<L::w1_bits>(wk.mu_w1.data() + 64 + r * L::w1_poly_bytes, [&](int i) { return wk.w1[r][i]; });
  }
}

// run_jobs runs SHAKE256 lane jobs (at most eight, input known in full) in one eight-way batch
// where that is one permutation, else four at a time.
inline void run_jobs(std::span<const keccak::LaneJob> jobs) noexcept {
  if (!keccak::x8_is_wide()) return keccak::run_lane_jobs(jobs);
  assert(jobs.size() <= 8);
  x8_batch<keccak::Shake256::kRate>(
      static_cast<int>(jobs.size()), [&](int n) { return jobs[static_cast<std::size_t>(n)].input; },
      [&](int n, std::span<const std::uint8_t> block) {
        const keccak::LaneJob& job = jobs[static_cast<std::size_t>(n)];
        return job.take(job.context, block);
      });
}

template <class P>
bool take_ctilde(void* context, std::span<const std::uint8_t> block) noexcept {
  auto& ctilde = *static_cast<std::array<std::uint8_t, P::ctilde>*>(context);
  std::copy_n(block.begin(), P::ctilde, ctilde.begin());
  return true;
}

// challenge hashes mu and the commitment into c~ and derives the challenge polynomial c (in the
// transform domain). The hash is one long sponge in one lane; the mask of the next attempt
// (counter next_kappa) is drawn into y_next in the other lanes meanwhile, so an attempt costs
// about the permutations of its challenge hash or its mask, whichever is longer. The last
// attempt draws one mask for nothing.
template <class P>
[[gnu::always_inline]] inline void challenge(SignWork<P>& wk, std::uint16_t next_kappa) noexcept {
  std::array<keccak::LaneJob, 1 + P::l> jobs;
  jobs[0] = keccak::LaneJob{wk.mu_w1, keccak::Shake256::kRate, 0x1F, take_ctilde<P>, &wk.ctilde};
  wk.mask.jobs(std::span(jobs).template subspan<1, P::l>(), wk.y_next, wk.rho_pp, next_kappa);
  run_jobs(jobs);
  sample_in_ball<P::tau>(wk.c, wk.ctilde);
  ntt_reduced(wk.c);
}

// respond computes z = y + c*s1, then w - c*s2 in place of w and its low parts r0.
template <class P>
[[gnu::always_inline]] inline void respond(SignWork<P>& wk) noexcept {
  using D = Decomposer<P::gamma2>;
  for (int s = 0; s < P::l; ++s) {
    pointwise(wk.tmp, wk.c, wk.ek.s1_hat[s]);
    invntt(wk.tmp);
    for (int i = 0; i < kN; ++i) wk.z[s][i] = wk.y[s][i] + center(freeze(wk.tmp[i]));
  }
  for (int r = 0; r < P::k; ++r) {
    pointwise(wk.tmp, wk.c, wk.ek.s2_hat[r]);
    invntt(wk.tmp);
    for (int i = 0; i < kN; ++i) {
      wk.w[r][i] = freeze(wk.w[r][i] - wk.tmp[i]);
      wk.r0[r][i] = D::split(wk.w[r][i]).low;
    }
  }
}

// make_hints computes c*t0 and the hint bits: where adding c*t0 moves the high part of
// w - c*s2. It returns the number of hints.
template <class P>
[[gnu::always_inline]] inline std::int32_t make_hints(SignWork<P>& wk) noexcept {
  using D = Decomposer<P::gamma2>;
  for (int r = 0; r < P::k; ++r) {
    pointwise(wk.ct0[r], wk.c, wk.ek.t0_hat[r]);
    invntt(wk.ct0[r]);
    for (auto& x : wk.ct0[r]) x = center(freeze(x));
  }
  std::int32_t hint_count = 0;
  for (int r = 0; r < P::k; ++r) {
    for (int i = 0; i < kN; ++i) {
      const std::int32_t before = D::split(wk.w[r][i]).high;
      const std::int32_t after = D::split(freeze(wk.w[r][i] + wk.ct0[r][i])).high;
      const std::int32_t differs = ((before ^ after) | -(before ^ after)) >> 31 & 1;
      wk.hint[r][i] = differs;
      hint_count += differs;
    }
  }
  return hint_count;
}

// attempt runs one signing attempt and tells whether it gave a signature. Whether an attempt is
// rejected is public by design (the number of attempts is); which bound failed is not, so each
// group of bounds is evaluated whole before its one branch.
template <class P>
[[gnu::always_inline]] inline bool attempt(SignWork<P>& wk, std::uint16_t kappa) noexcept {
  using L = Layout<P>;
  commit<P>(wk);
  challenge<P>(wk, static_cast<std::uint16_t>(kappa + P::l));
  respond<P>(wk);
  const bool z_large = infinity_norm_at_least(wk.z, L::gamma1 - P::beta);
  const bool r0_large = infinity_norm_at_least(wk.r0, P::gamma2 - P::beta);
  if (ct::public_value(z_large | r0_large)) return false;
  const std::int32_t hint_count = make_hints<P>(wk);
  const bool ct0_large = infinity_norm_at_least(wk.ct0, P::gamma2);
  return !ct::public_value(ct0_large | (hint_count > P::omega));
}

template <class P>
bool attempt_portable(SignWork<P>& wk, std::uint16_t kappa) noexcept {
  return attempt<P>(wk, kappa);
}

#if defined(__x86_64__)
template <class P>
[[gnu::target("avx2")]] bool attempt_avx2(SignWork<P>& wk, std::uint16_t kappa) noexcept {
  return attempt<P>(wk, kappa);
}

template <class P>
[[gnu::target("avx2,avx512f,avx512vl,avx512bw,prefer-vector-width=512")]] bool attempt_avx512(
    SignWork<P>& wk, std::uint16_t kappa) noexcept {
  return attempt<P>(wk, kappa);
}
#endif

template <class P>
void sign_impl(std::span<const std::uint8_t, kSeedSize> xi, std::span<const std::uint8_t> message,
               std::span<std::uint8_t> signature) {
  using L = Layout<P>;
  auto work = make_wiped<SignWork<P>>();
  SignWork<P>& wk = work->value;
  expand_key<P>(wk.ek, xi);

  const std::uint8_t representative_prefix[2] = {0x00, 0x00};  // pure signing, empty context
  {
    keccak::Shake256 h;
    h.absorb(wk.ek.tr);
    h.absorb(representative_prefix);
    h.absorb(message);
    h.squeeze(std::span(wk.mu_w1).first(64));
  }
  {
    const std::array<std::uint8_t, 32> rnd{};  // deterministic variant
    keccak::Shake256 h;
    h.absorb(wk.ek.key);
    h.absorb(rnd);
    h.absorb(std::span(wk.mu_w1).first(64));
    h.squeeze(wk.rho_pp);
  }
  {
    std::array<keccak::LaneJob, P::l> jobs;
    wk.mask.jobs(jobs, wk.y, wk.rho_pp, 0);
    run_jobs(std::span<const keccak::LaneJob>(jobs));
  }

  bool (*const try_once)(SignWork<P>&, std::uint16_t) noexcept =
#if defined(__x86_64__)
      cpu::has_avx2() && cpu::has_avx512vbmi2() ? attempt_avx512<P>
      : cpu::has_avx2()                         ? attempt_avx2<P>
                                                :
#endif
                        attempt_portable<P>;
  // Each attempt takes the next l mask counters.
  std::uint16_t kappa = 0;
  while (!try_once(wk, kappa)) {
    kappa = static_cast<std::uint16_t>(kappa + P::l);
    wk.y = wk.y_next;
  }
  ct::declassify(&wk.ctilde, sizeof wk.ctilde);
  ct::declassify(&wk.z, sizeof wk.z);
  ct::declassify(&wk.hint, sizeof wk.hint);

  // The accepted signature is public from here on.
  std::uint8_t* out = signature.data();
  std::copy(wk.ctilde.begin(), wk.ctilde.end(), out);
  out += P::ctilde;
  for (int s = 0; s < P::l; ++s) {
    pack_poly<L::z_bits>(out, [&](int i) { return static_cast<std::uint32_t>(L::gamma1 - wk.z[s][i]); });
    out += L::z_poly_bytes;
  }
  std::uint8_t* hints = out;
  std::fill_n(hints, P::omega + P::k, 0);
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    for (int i = 0; i < kN; ++i) {
      if (wk.hint[r][i] != 0) hints[index++] = static_cast<std::uint8_t>(i);
    }
    hints[P::omega + r] = static_cast<std::uint8_t>(index);
  }
}

// Decoded signature parts for verification.
template <class P>
struct DecodedSignature {
  std::array<std::uint8_t, P::ctilde> ctilde;
  std::array<Poly, P::l> z;
  std::array<Poly, P::k> hint;
};

// decode_hints reads the hint vector; a hint encoding is valid only when the per-row end
// positions never go back or past omega, the indices within a row strictly increase and every
// unused slot is zero. That keeps each signature a single encoding.
template <class P>
bool decode_hints(std::array<Poly, P::k>& hint, const std::uint8_t* in) noexcept {
  for (auto& p : hint) p.fill(0);
  int index = 0;
  for (int r = 0; r < P::k; ++r) {
    const int end = in[P::omega + r];
    if (end < index || end > P::omega) return false;
    const int first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      hint[r][in[index]] = 1;
    }
  }
  for (; index < P::omega; ++index)
    if (in[index] != 0) return false;
  return true;
}

template <class P>
bool decode_signature(DecodedSignature<P>& out, std::span<const std::uint8_t> signature) noexcept {
  using L = Layout<P>;
  const std::uint8_t* in = signature.data();
  std::copy_n(in, P::ctilde, out.ctilde.begin());
  in += P::ctilde;
  for (int s = 0; s < P::l; ++s) {
    unpack_poly<L::z_bits>(
        in, [&](int i, std::uint32_t v) { out.z[s][i] = L::gamma1 - static_cast<std::int32_t>(v); });
    in += L::z_poly_bytes;
  }
  return decode_hints<P>(out.hint, in);
}

template <class P>
bool signature_decodes_impl(std::span<const std::uint8_t> signature) {
  using L = Layout<P>;
  std::array<Poly, P::k> hint;
  return decode_hints<P>(hint, signature.data() + P::ctilde + P::l * L::z_poly_bytes);
}

// verify_body is compiled three times, like a signing attempt: plainly, for AVX2 and for
// AVX-512, so decoding, the norm check and the hint use run several coefficients per step where
// the CPU allows.
template <class P>
[[gnu::always_inline]] inline bool verify_body(std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t> message,
                                               std::span<const std::uint8_t> signature) {
  using L = Layout<P>;
  using D = Decomposer<P::gamma2>;
  struct Work {
    DecodedSignature<P> sig;
    std::array<std::array<Poly, P::l>, P::k> a_hat;
    std::array<Poly, P::k> t1_hat;
    std::array<Poly, P::k> w;
    std::array<std::uint8_t, P::k * L::w1_poly_bytes> w1_encoded;
    std::array<std::uint8_t, 64> tr;
    std::array<std::uint8_t, 64> mu;
    std::array<std::uint8_t, P::ctilde> ctilde;
    Poly c;
  };
  auto work = std::make_unique<Work>();
  Work& wk = *work;
  if (!decode_signature<P>(wk.sig, signature)) return false;
  if (infinity_norm_at_least(wk.sig.z, L::gamma1 - P::beta)) return false;

  std::array<std::uint8_t, 32> rho;
  std::copy_n(public_key.begin(), 32, rho.begin());
  for (int r = 0; r < P::k; ++r) {
    unpack_poly<10>(public_key.data() + 32 + r * L::t1_poly_bytes,
                    [&](int i, std::uint32_t v) { wk.t1_hat[r][i] = static_cast<std::int32_t>(v) << kD; });
    ntt_reduced(wk.t1_hat[r]);
  }
  expand_a<P>(wk.a_hat, rho);
  {
    keccak::Shake256 h;
    h.absorb(public_key);
    h.squeeze(wk.tr);
  }
  {
    const std::uint8_t representative_prefix[2] = {0x00, 0x00};
    keccak::Shake256 h;
    h.absorb(wk.tr);
    h.absorb(representative_prefix);
    h.absorb(message);
    h.squeeze(wk.mu);
  }
  sample_in_ball<P::tau>(wk.c, wk.sig.ctilde);
  ntt_reduced(wk.c);
  for (int s = 0; s < P::l; ++s) ntt_reduced(wk.sig.z[s]);

  // w = A·z - c·t1, one reduced sum per coefficient with -c as one more term of each row.
  Poly minus_c;
  for (int i = 0; i < kN; ++i) minus_c[i] = -wk.c[i];
  for (int r = 0; r < P::k; ++r) {
    std::array<const Poly*, P::l + 1> row;
    std::array<const Poly*, P::l + 1> column;
    for (int s = 0; s < P::l; ++s) {
      row[s] = &wk.a_hat[r][s];
      column[s] = &wk.sig.z[s];
    }
    row[P::l] = &minus_c;
    column[P::l] = &wk.t1_hat[r];
    multiply_rows(wk.w[r], row, column);
    invntt(wk.w[r]);
    for (int i = 0; i < kN; ++i) wk.w[r][i] = D::use_hint(wk.sig.hint[r][i], freeze(wk.w[r][i]));
    pack_poly<L::w1_bits>(wk.w1_encoded.data() + r * L::w1_poly_bytes, [&](int i) { return wk.w[r][i]; });
  }
  keccak::Shake256 h;
  h.absorb(wk.mu);
  h.absorb(wk.w1_encoded);
  h.squeeze(wk.ctilde);
  return ct_equal(wk.ctilde, wk.sig.ctilde);
}

template <class P>
bool verify_portable(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
  return verify_body<P>(public_key, message, signature);
}

#if defined(__x86_64__)
template <class P>
[[gnu::target("avx2")]] bool verify_avx2(std::span<const std::uint8_t> public_key,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t> signature) {
  return verify_body<P>(public_key, message, signature);
}

template <class P>
[[gnu::target("avx2,avx512f,avx512vl,avx512bw,prefer-vector-width=512")]] bool verify_avx512(
    std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t> signature) {
  return verify_body<P>(public_key, message, signature);
}
#endif

template <class P>
bool verify_impl(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
#if defined(__x86_64__)
  if (cpu::has_avx2() && cpu::has_avx512vbmi2()) return verify_avx512<P>(public_key, message, signature);
  if (cpu::has_avx2()) return verify_avx2<P>(public_key, message, signature);
#endif
  return verify_portable<P>(public_key, message, signature);
}

}  // namespace

void keygen(ParameterSet set, std::span<const std::uint8_t, kSeedSize> xi,
            std::span<std::uint8_t> public_key) {
  assert(public_key.size() == sizes(set).public_key);
  switch (set) {
    case ParameterSet::MlDsa44: return keygen_impl<Params44>(xi, public_key);
    case ParameterSet::MlDsa65: return keygen_impl<Params65>(xi, public_key);
    case ParameterSet::MlDsa87: return keygen_impl<Params87>(xi, public_key);
  }
}

void sign(ParameterSet set, std::span<const std::uint8_t, kSeedSize> xi,
          std::span<const std::uint8_t> message, std::span<std::uint8_t> signature) {
  assert(signature.size() == sizes(set).signature);
  switch (set) {
    case ParameterSet::MlDsa44: return sign_impl<Params44>(xi, message, signature);
    case ParameterSet::MlDsa65: return sign_impl<Params65>(xi, message, signature);
    case ParameterSet::MlDsa87: return sign_impl<Params87>(xi, message, signature);
  }
}

bool signature_decodes(ParameterSet set, std::span<const std::uint8_t> signature) {
  assert(signature.size() == sizes(set).signature);
  switch (set) {
    case ParameterSet::MlDsa44: return signature_decodes_impl<Params44>(signature);
    case ParameterSet::MlDsa65: return signature_decodes_impl<Params65>(signature);
    case ParameterSet::MlDsa87: return signature_decodes_impl<Params87>(signature);
  }
  return false;
}

bool verify(ParameterSet set, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
  assert(public_key.size() == sizes(set).public_key && signature.size() == sizes(set).signature);
  switch (set) {
    case ParameterSet::MlDsa44: return verify_impl<Params44>(public_key, message, signature);
    case ParameterSet::MlDsa65: return verify_impl<Params65>(public_key, message, signature);
    case ParameterSet::MlDsa87: return verify_impl<Params87>(public_key, message, signature);
  }
  return false;
}

std::vector<NttBackend> ntt_backends() {
  return usable_backends();
}

}  // namespace velantra_pqc::mldsa
