#include "mlkem_ntt.hpp"

#include <cassert>

namespace velantra_pqc::mlkem {
namespace {

constexpr unsigned bit_reverse7(unsigned i) noexcept {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr std::int32_t pow_mod_q(std::int32_t base, unsigned exponent) noexcept {
  std::int32_t r = 1;
  for (unsigned i = 0; i < exponent; ++i) r = r * base % kQ;
  return r;
}

// centered_montgomery returns x·2^16 mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t centered_montgomery(std::int32_t x) noexcept {
  std::int32_t r = (x * 65536) % kQ;
  if (r > kQ / 2) r -= kQ;
  return static_cast<std::int16_t>(r);
}

// 17 is the primitive 256th root of unity modulo q that defines the transform.
constexpr std::int32_t kZeta = 17;

// kZetas[i] = 17^bitrev7(i), the twiddle factors in the order the butterflies consume them,
// in Montgomery form so that fqmul by them multiplies by the plain root.
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = centered_montgomery(pow_mod_q(kZeta, bit_reverse7(i)));
  return z;
}();

// kGammas[i] = 17^(2·bitrev7(i)+1): pair i of the NTT domain is a residue modulo X^2 - kGammas[i].
constexpr std::array<std::int16_t, 128> kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = centered_montgomery(pow_mod_q(kZeta, 2 * bit_reverse7(i) + 1));
  return g;
}();

// 2^32 / 128 mod q: the inverse transform's scaling by 1/128, plus the 2^16 that cancels
// multiply_accumulate's factor, plus the 2^16 that fqmul removes.
constexpr std::int16_t kInverseScale =
    static_cast<std::int16_t>(pow_mod_q(65536 % kQ, 2) * pow_mod_q(128, kQ - 2) % kQ);
// 2^32 mod q, for to_montgomery.
constexpr std::int16_t kMontgomerySquared = static_cast<std::int16_t>(pow_mod_q(65536 % kQ, 2));

static_assert(pow_mod_q(kZeta, 128) == kQ - 1, "17 must be a primitive 256th root of unity");
static_assert(kMontgomerySquared == 1353 && kInverseScale == 1441);

}  // namespace

void ntt(Poly& p) noexcept {
  std::int16_t* a = p.coeffs.data();
  std::size_t k = 1;
  // Cooley-Tukey butterflies. Each layer adds less than q to the largest magnitude (fqmul
  // returns less than q), so after seven layers |c| < 8q fits int16 without reductions.
  for (std::size_t len = 128; len >= 2; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(a[j + len], zeta);
        a[j + len] = static_cast<std::int16_t>(a[j] - t);
        a[j] = static_cast<std::int16_t>(a[j] + t);
      }
    }
  }
  reduce(p);
}

void inverse_ntt(Poly& p) noexcept {
  std::int16_t* a = p.coeffs.data();
  std::size_t k = 127;
  // Gentleman-Sande butterflies. The sums double in magnitude at each layer, so they are
  // brought back below q every third layer: from |c| < q, three layers give < 8q.
  unsigned layer = 0;
  for (std::size_t len = 2; len <= 128; len <<= 1, ++layer) {
    const bool reduce_sums = layer % 3 == 2;
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int16_t t = a[j];
        const auto sum = static_cast<std::int16_t>(t + a[j + len]);
        a[j] = reduce_sums ? barrett_reduce(sum) : sum;
        a[j + len] = fqmul(static_cast<std::int16_t>(a[j + len] - t), zeta);
      }
    }
  }
  for (std::int16_t& c : p.coeffs) c = fqmul(c, kInverseScale);
}

void make_mul_cache(MulCache& cache, const Poly& b) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) cache.coeffs[i] = fqmul(b.coeffs[2 * i + 1], kGammas[i]);
}

void multiply_accumulate(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                         std::span<const MulCache> b_cache) noexcept {
  assert(a.size() == b.size() && b.size() == b_cache.size() && b.size() <= 4);
  // Per pair: (a0 + a1·X)(b0 + b1·X) mod X^2 - γ = (a0·b0 + a1·b1·γ) + (a0·b1 + a1·b0)·X.
  // The products are summed as int32 and reduced once: with |a| < q, |b| <= q/2 and
  // |b1·γ| < q, four terms stay below 6q^2 < q·2^15, the bound of montgomery_reduce.
  for (std::size_t i = 0; i < kN / 2; ++i) {
    std::int32_t even = 0;
    std::int32_t odd = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const std::int32_t a0 = a[j]->coeffs[2 * i];
      const std::int32_t a1 = a[j]->coeffs[2 * i + 1];
      even += a0 * b[j].coeffs[2 * i] + a1 * b_cache[j].coeffs[i];
      odd += a0 * b[j].coeffs[2 * i + 1] + a1 * b[j].coeffs[2 * i];
    }
    out.coeffs[2 * i] = montgomery_reduce(even);
    out.coeffs[2 * i + 1] = montgomery_reduce(odd);
  }
}

void to_montgomery(Poly& p) noexcept {
  for (std::int16_t& c : p.coeffs) c = fqmul(c, kMontgomerySquared);
}

void add(Poly& p, const Poly& q) noexcept {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>(p.coeffs[i] + q.coeffs[i]);
}

void subtract_from(Poly& p, const Poly& q) noexcept {
  for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>(q.coeffs[i] - p.coeffs[i]);
}

void reduce(Poly& p) noexcept {
  for (std::int16_t& c : p.coeffs) c = barrett_reduce(c);
}

}  // namespace velantra_pqc::mlkem
