// AVX2 versions of the mod-q transforms used by verification and key generation: the layers
// whose butterflies span eight or more residues run eight at a time, the last three layers as
// in the portable code. Every step keeps residues canonical (in [0, q)), so each result equals
// the portable one exactly. Nothing branches on the values.

#include "falcon_modq_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>

#define VELANTRA_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

namespace velantra_pqc::falcon::avx2 {
namespace {

constexpr std::uint32_t kQ = 12289;

// add and sub: canonical sums and differences; the unsigned minimum picks x - q exactly when
// x >= q (otherwise x - q wraps around above x).
VELANTRA_AVX2 __m256i add(__m256i a, __m256i b) noexcept {
  const __m256i s = _mm256_add_epi32(a, b);
  return _mm256_min_epu32(s, _mm256_sub_epi32(s, _mm256_set1_epi32(kQ)));
}

VELANTRA_AVX2 __m256i sub(__m256i a, __m256i b) noexcept {
  const __m256i d = _mm256_add_epi32(_mm256_sub_epi32(a, b), _mm256_set1_epi32(kQ));
  return _mm256_min_epu32(d, _mm256_sub_epi32(d, _mm256_set1_epi32(kQ)));
}

// mul: a·b mod q for canonical a and b. The product is below 2^28; its quotient by q is
// estimated with floor(2^40 / q) in 64-bit products, at most one too small, and corrected.
VELANTRA_AVX2 __m256i mul(__m256i a, __m256i b) noexcept {
  const __m256i m = _mm256_set1_epi64x((std::uint64_t{1} << 40) / kQ);
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i p = _mm256_mullo_epi32(a, b);
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(p, m), 40);
  const __m256i odd =
      _mm256_slli_epi64(_mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(p, 32), m), 40), 32);
  const __m256i r = _mm256_sub_epi32(p, _mm256_mullo_epi32(_mm256_blend_epi32(even, odd, 0xAA), q));
  return _mm256_min_epu32(r, _mm256_sub_epi32(r, q));
}

VELANTRA_AVX2 __m256i load(const std::uint32_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELANTRA_AVX2 void store(std::uint32_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

std::uint32_t add_q(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t s = a + b;
  return s >= kQ ? s - kQ : s;
}

std::uint32_t sub_q(std::uint32_t a, std::uint32_t b) noexcept {
  return a >= b ? a - b : a + kQ - b;
}

}  // namespace

[[gnu::target("avx2")]] void ntt_modq(std::uint32_t* a, unsigned logn) noexcept {
  const auto& zetas = modq_forward_zetas();
  const std::size_t n = std::size_t{1} << logn;
  std::size_t len = n >> 1;
  std::size_t m = 1;
  for (; len >= 8; len >>= 1, m <<= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const __m256i s = _mm256_set1_epi32(static_cast<int>(zetas[m + b]));
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; j += 8) {
        const __m256i x = load(a + j);
        const __m256i t = mul(load(a + j + len), s);
        store(a + j + len, sub(x, t));
        store(a + j, add(x, t));
      }
    }
  }
  for (; len >= 1; len >>= 1, m <<= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const std::uint32_t s = zetas[m + b];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = a[j + len] * s % kQ;
        a[j + len] = sub_q(a[j], t);
        a[j] = add_q(a[j], t);
      }
    }
  }
}

[[gnu::target("avx2")]] void intt_modq(std::uint32_t* a, unsigned logn) noexcept {
  const auto& zetas = modq_inverse_zetas();
  const std::size_t n = std::size_t{1} << logn;
  std::size_t len = 1;
  std::size_t m = n >> 1;
  for (; len < n && len < 8; len <<= 1, m >>= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const std::uint32_t s = zetas[m + b];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t x = a[j], y = a[j + len];
        a[j] = add_q(x, y);
        a[j + len] = sub_q(x, y) * s % kQ;
      }
    }
  }
  for (; len < n; len <<= 1, m >>= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const __m256i s = _mm256_set1_epi32(static_cast<int>(zetas[m + b]));
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; j += 8) {
        const __m256i x = load(a + j);
        const __m256i y = load(a + j + len);
        store(a + j, add(x, y));
        store(a + j + len, mul(sub(x, y), s));
      }
    }
  }
  // 1/n mod q, as the portable code computes it.
  std::uint32_t n_inv = 1;
  for (std::size_t i = 0; i < logn; ++i) n_inv = n_inv * ((kQ + 1) / 2) % kQ;
  if (n < 8) {
    for (std::size_t j = 0; j < n; ++j) a[j] = a[j] * n_inv % kQ;
    return;
  }
  const __m256i scale = _mm256_set1_epi32(static_cast<int>(n_inv));
  for (std::size_t j = 0; j < n; j += 8) store(a + j, mul(load(a + j), scale));
}

}  // namespace velantra_pqc::falcon::avx2

#endif
