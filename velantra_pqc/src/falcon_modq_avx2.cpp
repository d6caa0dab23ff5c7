// AVX2 versions of the mod-q transforms used by verification and key generation: the layers
// whose butterflies span eight or more residues run eight at a time; the three layers of
// shorter butterflies run on sixteen residues at a time, rearranged in registers so that each
// vector holds eight butterfly inputs of one side. Every step keeps residues canonical (in
// [0, q)), so each result equals the portable one exactly. Nothing branches on the values.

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

// The short layers work on sixteen residues v0, v1 at a time; lo and hi hold the two sides of
// their eight butterflies. The twiddles come from the table with one load and one permute.
//
// Butterflies of length 4 (two blocks of the tree): the 128-bit halves.
VELANTRA_AVX2 void split4(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
  lo = _mm256_permute2x128_si256(v0, v1, 0x20);
  hi = _mm256_permute2x128_si256(v0, v1, 0x31);
}
VELANTRA_AVX2 void join4(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
  v0 = _mm256_permute2x128_si256(lo, hi, 0x20);
  v1 = _mm256_permute2x128_si256(lo, hi, 0x31);
}
VELANTRA_AVX2 __m256i twiddles4(const std::uint32_t* z) noexcept {
  const __m256i two = _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(z)));
  return _mm256_permutevar8x32_epi32(two, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// Butterflies of length 2 (four blocks): the 64-bit pairs; each 128-bit lane then holds blocks
// k and k + 2.
VELANTRA_AVX2 void split2(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
  lo = _mm256_unpacklo_epi64(v0, v1);
  hi = _mm256_unpackhi_epi64(v0, v1);
}
VELANTRA_AVX2 void join2(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
  v0 = _mm256_unpacklo_epi64(lo, hi);
  v1 = _mm256_unpackhi_epi64(lo, hi);
}
VELANTRA_AVX2 __m256i twiddles2(const std::uint32_t* z) noexcept {
  const __m256i four = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(z)));
  return _mm256_permutevar8x32_epi32(four, _mm256_setr_epi32(0, 0, 2, 2, 1, 1, 3, 3));
}

// Butterflies of length 1 (eight blocks): even and odd residues; each 128-bit lane then holds
// blocks k, k + 1, k + 4 and k + 5.
VELANTRA_AVX2 void split1(__m256i v0, __m256i v1, __m256i& lo, __m256i& hi) noexcept {
  const __m256 a = _mm256_castsi256_ps(v0);
  const __m256 b = _mm256_castsi256_ps(v1);
  lo = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88));
  hi = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD));
}
VELANTRA_AVX2 void join1(__m256i lo, __m256i hi, __m256i& v0, __m256i& v1) noexcept {
  v0 = _mm256_unpacklo_epi32(lo, hi);
  v1 = _mm256_unpackhi_epi32(lo, hi);
}
VELANTRA_AVX2 __m256i twiddles1(const std::uint32_t* z) noexcept {
  return _mm256_permutevar8x32_epi32(load(z), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
}

// Forward butterfly (lo + s hi, lo - s hi) and inverse butterfly (lo + hi, (lo - hi) s).
VELANTRA_AVX2 void forward(__m256i& lo, __m256i& hi, __m256i s) noexcept {
  const __m256i t = mul(hi, s);
  hi = sub(lo, t);
  lo = add(lo, t);
}
VELANTRA_AVX2 void inverse(__m256i& lo, __m256i& hi, __m256i s) noexcept {
  const __m256i d = sub(lo, hi);
  lo = add(lo, hi);
  hi = mul(d, s);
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
  if (n >= 16) {
    // The last three layers, sixteen residues (two, four, eight blocks) at a time.
    const std::uint32_t* z4 = zetas.data() + n / 8;
    const std::uint32_t* z2 = zetas.data() + n / 4;
    const std::uint32_t* z1 = zetas.data() + n / 2;
    for (std::size_t c = 0; c < n / 16; ++c) {
      __m256i v0 = load(a + 16 * c);
      __m256i v1 = load(a + 16 * c + 8);
      __m256i lo, hi;
      split4(v0, v1, lo, hi);
      forward(lo, hi, twiddles4(z4 + 2 * c));
      join4(lo, hi, v0, v1);
      split2(v0, v1, lo, hi);
      forward(lo, hi, twiddles2(z2 + 4 * c));
      join2(lo, hi, v0, v1);
      split1(v0, v1, lo, hi);
      forward(lo, hi, twiddles1(z1 + 8 * c));
      join1(lo, hi, v0, v1);
      store(a + 16 * c, v0);
      store(a + 16 * c + 8, v1);
    }
    return;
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
  if (n >= 16) {
    // The first three layers, sixteen residues (eight, four, two blocks) at a time.
    const std::uint32_t* z1 = zetas.data() + n / 2;
    const std::uint32_t* z2 = zetas.data() + n / 4;
    const std::uint32_t* z4 = zetas.data() + n / 8;
    for (std::size_t c = 0; c < n / 16; ++c) {
      __m256i v0 = load(a + 16 * c);
      __m256i v1 = load(a + 16 * c + 8);
      __m256i lo, hi;
      split1(v0, v1, lo, hi);
      inverse(lo, hi, twiddles1(z1 + 8 * c));
      join1(lo, hi, v0, v1);
      split2(v0, v1, lo, hi);
      inverse(lo, hi, twiddles2(z2 + 4 * c));
      join2(lo, hi, v0, v1);
      split4(v0, v1, lo, hi);
      inverse(lo, hi, twiddles4(z4 + 2 * c));
      join4(lo, hi, v0, v1);
      store(a + 16 * c, v0);
      store(a + 16 * c + 8, v1);
    }
    len = 8;
    m = n >> 4;
  }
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

[[gnu::target("avx2")]] void mul_modq(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) store(a + i, mul(load(a + i), load(b + i)));
  for (; i < n; ++i) a[i] = a[i] * b[i] % kQ;
}

}  // namespace velantra_pqc::falcon::avx2

#endif
