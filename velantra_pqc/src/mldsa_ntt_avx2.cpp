// AVX2 and AVX-512 versions of ML-DSA's transforms and pointwise product, eight or sixteen
// coefficients at a time. They perform the portable arithmetic exactly: the same butterflies and
// the same Montgomery reduction of the same 64-bit products, so the results are equal bit for
// bit. The innermost layers work on transposed blocks (8x8 or 16x16), where each lane is one
// block. Nothing branches on or indexes by coefficient values.

#include "mldsa_ntt.hpp"
#include "velantra_pqc/ct_check.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>

#define VELANTRA_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

namespace velantra_pqc::mldsa::avx2 {
namespace {

using ntt_constants::kInvNttFactor;
using ntt_constants::kQ;
using ntt_constants::kQInv;
using ntt_constants::kZetas;

constexpr std::int32_t times_qinv(std::int32_t z) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(z) * kQInv);
}

// A multiplier per lane and its product with q^-1 mod 2^32.
struct alignas(32) Twiddles {
  std::array<std::int32_t, 8> z;
  std::array<std::int32_t, 8> zq;
};

// Per 64-coefficient group g (lane l is block b = 8g + l), the twiddles of the three innermost
// layers: forward len 4 (one), len 2 (two: first and second half of the block), len 1 (four
// pairs); the inverse ones likewise.
struct InnerTwiddles {
  Twiddles len4;
  std::array<Twiddles, 2> len2;
  std::array<Twiddles, 4> len1;
};

template <class ZetaOf>
constexpr Twiddles lanes(ZetaOf zeta_of) noexcept {
  Twiddles t{};
  for (std::size_t l = 0; l < 8; ++l) {
    t.z[l] = zeta_of(l);
    t.zq[l] = times_qinv(t.z[l]);
  }
  return t;
}

constexpr std::array<InnerTwiddles, 4> make_inner(bool inverse) noexcept {
  std::array<InnerTwiddles, 4> t{};
  // Layer len, block s: forward kZetas[128/len + s], inverse -kZetas[256/len - 1 - s].
  const auto zeta = [inverse](std::size_t len, std::size_t s) {
    return inverse ? -kZetas[256 / len - 1 - s] : kZetas[128 / len + s];
  };
  for (std::size_t g = 0; g < 4; ++g) {
    t[g].len4 = lanes([&](std::size_t l) { return zeta(4, 8 * g + l); });
    for (std::size_t h = 0; h < 2; ++h)
      t[g].len2[h] = lanes([&](std::size_t l) { return zeta(2, 2 * (8 * g + l) + h); });
    for (std::size_t p = 0; p < 4; ++p)
      t[g].len1[p] = lanes([&](std::size_t l) { return zeta(1, 4 * (8 * g + l) + p); });
  }
  return t;
}

constexpr std::array<InnerTwiddles, 4> kForwardInner = make_inner(false);
constexpr std::array<InnerTwiddles, 4> kInverseInner = make_inner(true);

VELANTRA_AVX2 __m256i load(const std::int32_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELANTRA_AVX2 void store(std::int32_t* p, __m256i v) noexcept {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// mont: x·z·2^-32 mod q per lane, as mont_reduce(z·x): t = low32(x·z)·q^-1 = x·(z·q^-1) mod 2^32,
// and the result is the high half of x·z - t·q, whose low half is zero.
VELANTRA_AVX2 __m256i mont(__m256i x, __m256i z, __m256i zq) noexcept {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i t = _mm256_mullo_epi32(x, zq);
  const __m256i even = _mm256_sub_epi64(_mm256_mul_epi32(x, z), _mm256_mul_epi32(t, q));
  const __m256i odd = _mm256_sub_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(z, 32)),
                                       _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

VELANTRA_AVX2 __m256i mont(__m256i x, const Twiddles& t) noexcept {
  return mont(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.z.data())),
              _mm256_load_si256(reinterpret_cast<const __m256i*>(t.zq.data())));
}

VELANTRA_AVX2 void ct(__m256i& a, __m256i& b, const Twiddles& t) noexcept {
  const __m256i m = mont(b, t);
  b = _mm256_sub_epi32(a, m);
  a = _mm256_add_epi32(a, m);
}

VELANTRA_AVX2 void gs(__m256i& a, __m256i& b, const Twiddles& t) noexcept {
  const __m256i x = a;
  a = _mm256_add_epi32(x, b);
  b = mont(_mm256_sub_epi32(x, b), t);
}

// transpose8 transposes the 8x8 matrix of int32 whose rows are v[0..7]; it is its own inverse.
VELANTRA_AVX2 void transpose8(__m256i* v) noexcept {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// kCompact[m] lists the 32-bit lanes set in m first, in order (vpermd indices).
constexpr std::array<std::array<std::int32_t, 8>, 256> kCompact = [] {
  std::array<std::array<std::int32_t, 8>, 256> t{};
  for (std::size_t m = 0; m < 256; ++m) {
    std::size_t at = 0;
    for (std::int32_t lane = 0; lane < 8; ++lane) {
      if ((m >> lane) & 1) t[m][at++] = lane;
    }
    while (at < 8) t[m][at++] = 0;
  }
  return t;
}();

std::size_t accept_uniform_tail(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                std::size_t size) noexcept {
  for (std::size_t pos = 0; pos + 3 <= size && count < 256; pos += 3) {
    const std::uint32_t v = buf[pos] | (std::uint32_t{buf[pos + 1]} << 8) |
                            (static_cast<std::uint32_t>(buf[pos + 2] & 0x7F) << 16);
    if (v < static_cast<std::uint32_t>(kQ)) out[count++] = static_cast<std::int32_t>(v);
  }
  return count;
}

VELANTRA_AVX2 Twiddles broadcast(std::int32_t z) noexcept {
  Twiddles t;
  t.z.fill(z);
  t.zq.fill(times_qinv(z));
  return t;
}

// forward_layer runs the forward layer of half-block length len (8 or more) eight
// coefficients at a time.
VELANTRA_AVX2 void forward_layer(std::int32_t* a, std::size_t len) noexcept {
  for (std::size_t s = 0; s < 128 / len; ++s) {
    const Twiddles t = broadcast(kZetas[128 / len + s]);
    for (std::size_t j = 2 * s * len; j < 2 * s * len + len; j += 8) {
      __m256i x = load(a + j);
      __m256i y = load(a + j + len);
      ct(x, y, t);
      store(a + j, x);
      store(a + j + len, y);
    }
  }
}

// forward_inner runs the three innermost forward layers on transposed blocks, then reduce32.
VELANTRA_AVX2 void forward_inner(std::int32_t* a) noexcept {
  // reduce32: subtract round(c / 2^23)·q.
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i half = _mm256_set1_epi32(1 << 22);
  for (std::size_t g = 0; g < 4; ++g) {
    __m256i v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = load(a + 64 * g + 8 * k);
    transpose8(v);
    const InnerTwiddles& t = kForwardInner[g];
    for (std::size_t k = 0; k < 4; ++k) ct(v[k], v[k + 4], t.len4);
    ct(v[0], v[2], t.len2[0]);
    ct(v[1], v[3], t.len2[0]);
    ct(v[4], v[6], t.len2[1]);
    ct(v[5], v[7], t.len2[1]);
    for (std::size_t p = 0; p < 4; ++p) ct(v[2 * p], v[2 * p + 1], t.len1[p]);
    transpose8(v);
    for (std::size_t k = 0; k < 8; ++k) {
      const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(v[k], half), 23);
      store(a + 64 * g + 8 * k, _mm256_sub_epi32(v[k], _mm256_mullo_epi32(r, q)));
    }
  }
}

// inverse_inner runs the three innermost inverse layers on transposed blocks.
VELANTRA_AVX2 void inverse_inner(std::int32_t* a) noexcept {
  for (std::size_t g = 0; g < 4; ++g) {
    __m256i v[8];
    for (std::size_t k = 0; k < 8; ++k) v[k] = load(a + 64 * g + 8 * k);
    transpose8(v);
    const InnerTwiddles& t = kInverseInner[g];
    for (std::size_t p = 0; p < 4; ++p) gs(v[2 * p], v[2 * p + 1], t.len1[p]);
    gs(v[0], v[2], t.len2[0]);
    gs(v[1], v[3], t.len2[0]);
    gs(v[4], v[6], t.len2[1]);
    gs(v[5], v[7], t.len2[1]);
    for (std::size_t k = 0; k < 4; ++k) gs(v[k], v[k + 4], t.len4);
    transpose8(v);
    for (std::size_t k = 0; k < 8; ++k) store(a + 64 * g + 8 * k, v[k]);
  }
}

// inverse_layer runs the inverse layer of half-block length len (8 or more).
VELANTRA_AVX2 void inverse_layer(std::int32_t* a, std::size_t len) noexcept {
  for (std::size_t s = 0; s < 128 / len; ++s) {
    const Twiddles t = broadcast(-kZetas[256 / len - 1 - s]);
    for (std::size_t j = 2 * s * len; j < 2 * s * len + len; j += 8) {
      __m256i x = load(a + j);
      __m256i y = load(a + j + len);
      gs(x, y, t);
      store(a + j, x);
      store(a + j + len, y);
    }
  }
}

// The AVX-512 versions: sixteen coefficients per step, the same Montgomery reduction per lane.
// GCC 12's 512-bit intrinsics pass a deliberately
// undefined vector as the unused merge operand, which its flow analysis reports in every
// function they are inlined into, so those reports are off down to the last such function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VELANTRA_AVX512 [[gnu::target("avx2,avx512f"), gnu::always_inline]] inline

VELANTRA_AVX512 __m512i load16(const std::int32_t* p) noexcept {
  return _mm512_loadu_si512(p);
}

VELANTRA_AVX512 void store16(std::int32_t* p, __m512i v) noexcept {
  _mm512_storeu_si512(p, v);
}

VELANTRA_AVX512 __m512i mont16(__m512i x, __m512i z, __m512i zq) noexcept {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i t = _mm512_mullo_epi32(x, zq);
  const __m512i even = _mm512_sub_epi64(_mm512_mul_epi32(x, z), _mm512_mul_epi32(t, q));
  const __m512i odd = _mm512_sub_epi64(_mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(z, 32)),
                                       _mm512_mul_epi32(_mm512_srli_epi64(t, 32), q));
  return _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(even, 32), odd);
}

// The whole polynomial fits in sixteen 512-bit registers, row k holding coefficients 16k to
// 16k + 15, so the 512-bit transforms load once and store once. The four outer layers pair
// whole rows; for the four inner ones the 16x16 matrix is transposed, so lane l of row c holds
// coefficient 16l + c, and they pair rows again with a twiddle per lane.
struct alignas(64) Twiddles16 {
  std::array<std::int32_t, 16> z;
  std::array<std::int32_t, 16> zq;
};

// Inner twiddles for half-block lengths 8, 4, 2, 1, in that order: 1 + 2 + 4 + 8 vectors. For
// length len, vector h serves rows c with c / (2 len) == h, and its lane l the block
// (16 / (2 len)) l + h of that layer.
constexpr std::array<Twiddles16, 15> make_inner16(bool inverse) noexcept {
  std::array<Twiddles16, 15> t{};
  std::size_t at = 0;
  for (std::size_t len = 8; len >= 1; len >>= 1) {
    const std::size_t per_row = 16 / (2 * len);  // blocks of this layer in one 16-block
    for (std::size_t h = 0; h < per_row; ++h, ++at) {
      for (std::size_t l = 0; l < 16; ++l) {
        const std::size_t s = per_row * l + h;
        const std::int32_t z = inverse ? -kZetas[256 / len - 1 - s] : kZetas[128 / len + s];
        t[at].z[l] = z;
        t[at].zq[l] = times_qinv(z);
      }
    }
  }
  return t;
}

constexpr std::array<Twiddles16, 15> kForwardInner16 = make_inner16(false);
constexpr std::array<Twiddles16, 15> kInverseInner16 = make_inner16(true);

// Offset of the first vector of each inner layer in the tables above.
constexpr std::size_t inner16_base(std::size_t len) noexcept {
  return len == 8 ? 0 : len == 4 ? 1 : len == 2 ? 3 : 7;
}

// transpose16 transposes the 16x16 matrix of rows r; it is its own inverse. Step d swaps, for
// each pair of rows k and k + d (k without bit d), the lanes with bit d set in row k with the
// lanes without it in row k + d: after the four steps, row and lane indices have traded places.
struct alignas(64) Lanes16 {
  std::array<std::int32_t, 16> index;
};

// For each step d (1, 2, 4, 8): which lanes of rows k and k + d make the new row k, and which
// the new row k + d (indices 16 and up name the second operand).
constexpr std::array<std::array<Lanes16, 2>, 4> kTransposeSteps = [] {
  std::array<std::array<Lanes16, 2>, 4> steps{};
  for (int step = 0; step < 4; ++step) {
    const int d = 1 << step;
    for (int l = 0; l < 16; ++l) {
      steps[step][0].index[l] = (l & d) != 0 ? 16 + (l - d) : l;
      steps[step][1].index[l] = (l & d) != 0 ? 16 + l : l + d;
    }
  }
  return steps;
}();

VELANTRA_AVX512 void transpose16(__m512i* r) noexcept {
#pragma GCC unroll 4
  for (int step = 0; step < 4; ++step) {
    const int d = 1 << step;
    const __m512i lo = _mm512_load_si512(kTransposeSteps[step][0].index.data());
    const __m512i hi = _mm512_load_si512(kTransposeSteps[step][1].index.data());
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if ((k & d) != 0) continue;
      const __m512i a = r[k];
      const __m512i b = r[k + d];
      r[k] = _mm512_permutex2var_epi32(a, lo, b);
      r[k + d] = _mm512_permutex2var_epi32(a, hi, b);
    }
  }
}

VELANTRA_AVX512 void ct16(__m512i& a, __m512i& b, __m512i z, __m512i zq) noexcept {
  const __m512i m = mont16(b, z, zq);
  b = _mm512_sub_epi32(a, m);
  a = _mm512_add_epi32(a, m);
}

VELANTRA_AVX512 void gs16(__m512i& a, __m512i& b, __m512i z, __m512i zq) noexcept {
  const __m512i x = a;
  a = _mm512_add_epi32(x, b);
  b = mont16(_mm512_sub_epi32(x, b), z, zq);
}

}  // namespace

[[gnu::target("avx2")]] void ntt_reduced(std::int32_t* a) noexcept {
  for (std::size_t len = 128; len >= 8; len >>= 1) forward_layer(a, len);
  forward_inner(a);
}

[[gnu::target("avx2")]] void invntt(std::int32_t* a) noexcept {
  inverse_inner(a);
  for (std::size_t len = 8; len < 256; len <<= 1) inverse_layer(a, len);
  const Twiddles scale = broadcast(kInvNttFactor);
  for (std::size_t j = 0; j < 256; j += 8) store(a + j, mont(load(a + j), scale));
}

[[gnu::target("avx2,avx512f")]] void ntt_reduced_avx512(std::int32_t* a) noexcept {
  __m512i r[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) r[k] = load16(a + 16 * k);
#pragma GCC unroll 4
  for (int len = 128; len >= 16; len >>= 1) {
    const int d = len / 16;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if ((k & d) != 0) continue;
      const std::int32_t zeta = kZetas[static_cast<std::size_t>(128 / len + k / (2 * d))];
      ct16(r[k], r[k + d], _mm512_set1_epi32(zeta), _mm512_set1_epi32(times_qinv(zeta)));
    }
  }
  transpose16(r);
#pragma GCC unroll 4
  for (int len = 8; len >= 1; len >>= 1) {
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      if ((c & len) != 0) continue;
      const Twiddles16& t = kForwardInner16[inner16_base(static_cast<std::size_t>(len)) +
                                            static_cast<std::size_t>(c / (2 * len))];
      ct16(r[c], r[c + len], _mm512_load_si512(t.z.data()), _mm512_load_si512(t.zq.data()));
    }
  }
  transpose16(r);
  // reduce32: subtract round(c / 2^23)·q.
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i half = _mm512_set1_epi32(1 << 22);
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    const __m512i t = _mm512_srai_epi32(_mm512_add_epi32(r[k], half), 23);
    store16(a + 16 * k, _mm512_sub_epi32(r[k], _mm512_mullo_epi32(t, q)));
  }
}

[[gnu::target("avx2,avx512f")]] void invntt_avx512(std::int32_t* a) noexcept {
  __m512i r[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) r[k] = load16(a + 16 * k);
  transpose16(r);
#pragma GCC unroll 4
  for (int len = 1; len <= 8; len <<= 1) {
#pragma GCC unroll 16
    for (int c = 0; c < 16; ++c) {
      if ((c & len) != 0) continue;
      const Twiddles16& t = kInverseInner16[inner16_base(static_cast<std::size_t>(len)) +
                                            static_cast<std::size_t>(c / (2 * len))];
      gs16(r[c], r[c + len], _mm512_load_si512(t.z.data()), _mm512_load_si512(t.zq.data()));
    }
  }
  transpose16(r);
#pragma GCC unroll 4
  for (int len = 16; len <= 128; len <<= 1) {
    const int d = len / 16;
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      if ((k & d) != 0) continue;
      const std::int32_t zeta = -kZetas[static_cast<std::size_t>(256 / len - 1 - k / (2 * d))];
      gs16(r[k], r[k + d], _mm512_set1_epi32(zeta), _mm512_set1_epi32(times_qinv(zeta)));
    }
  }
  const __m512i z = _mm512_set1_epi32(kInvNttFactor);
  const __m512i zq = _mm512_set1_epi32(times_qinv(kInvNttFactor));
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) store16(a + 16 * k, mont16(r[k], z, zq));
}

[[gnu::target("avx2,avx512f")]] void pointwise_avx512(std::int32_t* out, const std::int32_t* a,
                                                      const std::int32_t* b) noexcept {
  const __m512i qinv = _mm512_set1_epi32(static_cast<std::int32_t>(kQInv));
  for (std::size_t j = 0; j < 256; j += 16) {
    const __m512i z = load16(b + j);
    store16(out + j, mont16(load16(a + j), z, _mm512_mullo_epi32(z, qinv)));
  }
}

[[gnu::target("avx2,avx512f")]] void multiply_rows_avx512(std::int32_t* out, const std::int32_t* const* a,
                                                          const std::int32_t* const* b,
                                                          std::size_t terms) noexcept {
  const __m512i q = _mm512_set1_epi32(kQ);
  const __m512i qinv = _mm512_set1_epi32(static_cast<std::int32_t>(kQInv));
  for (std::size_t j = 0; j < 256; j += 16) {
    __m512i even = _mm512_setzero_si512();
    __m512i odd = _mm512_setzero_si512();
    for (std::size_t t = 0; t < terms; ++t) {
      const __m512i x = load16(a[t] + j);
      const __m512i y = load16(b[t] + j);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(x, y));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(y, 32)));
    }
    const __m512i r_even = _mm512_sub_epi64(even, _mm512_mul_epi32(_mm512_mullo_epi32(even, qinv), q));
    const __m512i r_odd = _mm512_sub_epi64(odd, _mm512_mul_epi32(_mm512_mullo_epi32(odd, qinv), q));
    store16(out + j, _mm512_mask_blend_epi32(0xAAAA, _mm512_srli_epi64(r_even, 32), r_odd));
  }
}

[[gnu::target("avx2,avx512f,avx512vl,avx512bw,popcnt")]] std::size_t accept_bounded_avx512(
    std::int32_t* out, std::size_t count, const std::uint8_t* buf, std::size_t size, int eta) noexcept {
  // Sixteen nibbles from eight bytes: each byte is doubled, widened to two lanes, and the odd
  // lane shifted down by four. The accepted values are packed to the front of one register
  // (compress in a register, then a plain store), so a step needs sixteen free slots.
  const __m512i shifts = _mm512_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4);
  const __m512i low4 = _mm512_set1_epi32(0x0F);
  const __m512i bound = _mm512_set1_epi32(eta == 2 ? 15 : 9);
  const __m512i eta_v = _mm512_set1_epi32(eta);
  std::size_t pos = 0;
  for (; pos + 8 <= size && count + 16 <= 256; pos += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(buf + pos));
    const __m512i doubled = _mm512_cvtepu8_epi32(_mm_unpacklo_epi8(bytes, bytes));
    const __m512i z = _mm512_and_si512(_mm512_srlv_epi32(doubled, shifts), low4);
    __m512i reduced = z;
    if (eta == 2) {
      // z mod 5 for z < 15: floor(z / 5) is (z * 13) >> 6 on that range.
      const __m512i quotient = _mm512_srli_epi32(_mm512_mullo_epi32(z, _mm512_set1_epi32(13)), 6);
      reduced = _mm512_sub_epi32(z, _mm512_mullo_epi32(quotient, _mm512_set1_epi32(5)));
    }
    const __m512i value = _mm512_sub_epi32(eta_v, reduced);
    const auto accept = ct::public_value(static_cast<unsigned>(_mm512_cmplt_epi32_mask(z, bound)));
    _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi32(static_cast<__mmask16>(accept), value));
    count += static_cast<std::size_t>(__builtin_popcount(accept));
  }
  return accept_bounded_portable(out, count, buf + pos, size - pos, eta);
}
#pragma GCC diagnostic pop

[[gnu::target("avx2")]] void pointwise(std::int32_t* out, const std::int32_t* a,
                                       const std::int32_t* b) noexcept {
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInv));
  for (std::size_t j = 0; j < 256; j += 8) {
    const __m256i z = load(b + j);
    store(out + j, mont(load(a + j), z, _mm256_mullo_epi32(z, qinv)));
  }
}

[[gnu::target("avx2")]] void multiply_rows(std::int32_t* out, const std::int32_t* const* a,
                                           const std::int32_t* const* b, std::size_t terms) noexcept {
  // Even lanes accumulate in one vector of 64-bit sums, odd lanes in another; each sum is then
  // reduced as mont_reduce does, from its low 32 bits.
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<std::int32_t>(kQInv));
  for (std::size_t j = 0; j < 256; j += 8) {
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (std::size_t t = 0; t < terms; ++t) {
      const __m256i x = load(a[t] + j);
      const __m256i y = load(b[t] + j);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    const __m256i t_even = _mm256_mullo_epi32(even, qinv);
    const __m256i t_odd = _mm256_mullo_epi32(odd, qinv);
    const __m256i r_even = _mm256_sub_epi64(even, _mm256_mul_epi32(t_even, q));
    const __m256i r_odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(t_odd, q));
    store(out + j, _mm256_blend_epi32(_mm256_srli_epi64(r_even, 32), r_odd, 0xAA));
  }
}

[[gnu::target("avx2,popcnt")]] std::size_t accept_uniform(std::int32_t* out, std::size_t count,
                                                          const std::uint8_t* buf,
                                                          std::size_t size) noexcept {
  // Eight candidates from 24 bytes: the low 128-bit half from offset 0 of a load at pos, the
  // high half from offset 4 of a load at pos + 8, so nothing is read past pos + 24.
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i low23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  std::size_t pos = 0;
  for (; pos + 24 <= size && count <= 256 - 8; pos += 24) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + pos + 8));
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set_m128i(second, first), spread), low23);
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, v))));
    const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCompact[mask].data()));
    store(out + count, _mm256_permutevar8x32_epi32(v, order));
    count += static_cast<std::size_t>(__builtin_popcount(mask));
  }
  return accept_uniform_tail(out, count, buf + pos, size - pos);
}

[[gnu::target("avx2")]] void unpack_mask(std::int32_t* out, const std::uint8_t* buf, int bits) noexcept {
  // Eight values from 2.5 or 2.25 words: each 128-bit half is loaded where its first value
  // starts, so one byte shuffle and one shift per lane serve both halves.
  const bool wide = bits == 20;
  const __m256i spread = wide ? _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 5, 6, 7, 8, 7, 8, 9, 10,  //
                                                 0, 1, 2, 3, 2, 3, 4, 5, 5, 6, 7, 8, 7, 8, 9, 10)
                              : _mm256_setr_epi8(0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9,  //
                                                 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9);
  const __m256i shifts =
      wide ? _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4) : _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i mask = _mm256_set1_epi32((1 << bits) - 1);
  const __m256i gamma1 = _mm256_set1_epi32(1 << (bits - 1));
  const std::size_t group = wide ? 20 : 18;  // bytes per eight values
  const std::size_t half = group / 2;
  for (std::size_t g = 0; g < 32; ++g) {
    const std::uint8_t* p = buf + g * group;
    const __m256i raw = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + half)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(raw, spread), shifts), mask);
    store(out + 8 * g, _mm256_sub_epi32(gamma1, v));
  }
}

}  // namespace velantra_pqc::mldsa::avx2

#endif
