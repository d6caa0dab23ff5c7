// AVX2 versions of the NTT, its inverse and the pointwise products. They perform exactly the
// arithmetic of the portable versions (the same butterflies, the same Montgomery and Barrett
// reductions at the same places), sixteen coefficients at a time, so their results are equal
// bit for bit; only the order of the work differs. Nothing here branches on or indexes by
// coefficient values.
//
// Every function carries the avx2 target attribute and is only called after the CPU has been
// found to support it; the rest of the library stays generic x86-64.

#include "mlkem_ntt_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cassert>
#include <cstring>
#include <utility>

#include "mlkem_zetas.hpp"

#define VELANTRA_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

namespace velantra_pqc::mlkem::avx2 {
namespace {

using zetas::kInverseScale;
using zetas::kZetas;
using zetas::times_qinv;

// A multiplier for fqmul: the constant and its product with q^-1, each in all 16 lanes or one
// per lane.
struct alignas(32) Twiddles {
  std::array<std::int16_t, 16> z;
  std::array<std::int16_t, 16> zq;
};

constexpr Twiddles broadcast(std::int16_t z) noexcept {
  Twiddles t{};
  for (std::size_t i = 0; i < 16; ++i) {
    t.z[i] = z;
    t.zq[i] = times_qinv(z);
  }
  return t;
}

// The layers whose butterflies stay inside one 16-coefficient vector work on two vectors at a
// time after a shuffle; the twiddle of each lane depends on which block the lane came from.
// zeta_of(block) gives the layer's twiddle for a block (forward or inverse order).
// Half-block length 8: lanes 0-7 hold block 2p, lanes 8-15 block 2p+1.
template <class ZetaOf>
constexpr std::array<Twiddles, 8> len8_twiddles(ZetaOf zeta_of) noexcept {
  std::array<Twiddles, 8> t{};
  for (std::size_t p = 0; p < 8; ++p) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      const std::int16_t z = zeta_of(2 * p + lane / 8);
      t[p].z[lane] = z;
      t[p].zq[lane] = times_qinv(z);
    }
  }
  return t;
}

// Half-block length 4 (blocks of 8): after unpacking the 64-bit halves of vectors 2p and 2p+1,
// 128-bit lane h holds, in its two quarters, block 4p+h and block 4p+2+h.
template <class ZetaOf>
constexpr std::array<Twiddles, 8> len4_twiddles(ZetaOf zeta_of) noexcept {
  std::array<Twiddles, 8> t{};
  for (std::size_t p = 0; p < 8; ++p) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      const std::size_t h = lane / 8;
      const std::size_t quarter = (lane % 8) / 4;
      const std::int16_t z = zeta_of(4 * p + h + 2 * quarter);
      t[p].z[lane] = z;
      t[p].zq[lane] = times_qinv(z);
    }
  }
  return t;
}

// Half-block length 2 (blocks of 4): after regrouping the 32-bit words of vectors 2p and 2p+1
// and unpacking, 128-bit lane h holds, in its four 32-bit words, blocks 8p+2h, 8p+2h+1 (from the
// first vector) and 8p+4+2h, 8p+4+2h+1 (from the second).
template <class ZetaOf>
constexpr std::array<Twiddles, 8> len2_twiddles(ZetaOf zeta_of) noexcept {
  std::array<Twiddles, 8> t{};
  for (std::size_t p = 0; p < 8; ++p) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      const std::size_t h = lane / 8;
      const std::size_t word = (lane % 8) / 2;
      const std::size_t block = 8 * p + 2 * h + (word % 2) + 4 * (word / 2);
      const std::int16_t z = zeta_of(block);
      t[p].z[lane] = z;
      t[p].zq[lane] = times_qinv(z);
    }
  }
  return t;
}

// Forward transform: the layer with half-block length len uses kZetas[128/len + block].
constexpr auto forward(std::size_t len) noexcept {
  return [len](std::size_t block) { return kZetas[128 / len + block]; };
}
// Inverse transform: kZetas[256/len - 1 - block].
constexpr auto inverse(std::size_t len) noexcept {
  return [len](std::size_t block) { return kZetas[256 / len - 1 - block]; };
}

constexpr std::array<Twiddles, 8> kForward8 = len8_twiddles(forward(8));
constexpr std::array<Twiddles, 8> kForward4 = len4_twiddles(forward(4));
constexpr std::array<Twiddles, 8> kForward2 = len2_twiddles(forward(2));
constexpr std::array<Twiddles, 8> kInverse8 = len8_twiddles(inverse(8));
constexpr std::array<Twiddles, 8> kInverse4 = len4_twiddles(inverse(4));
constexpr std::array<Twiddles, 8> kInverse2 = len2_twiddles(inverse(2));
constexpr Twiddles kScale = broadcast(kInverseScale);
constexpr Twiddles kMontgomery = broadcast(zetas::kMontgomerySquared);

// kGammaLanes[v] multiplies vector v of a polynomial for its MulCache: each odd lane 2i+1 by
// pair i's γ (the even lanes are kept as they are).
constexpr std::array<Twiddles, 16> kGammaLanes = [] {
  std::array<Twiddles, 16> t{};
  for (std::size_t v = 0; v < 16; ++v) {
    for (std::size_t lane = 0; lane < 16; ++lane) {
      const std::int16_t z = zetas::kGammas[(16 * v + lane) / 2];
      t[v].z[lane] = z;
      t[v].zq[lane] = times_qinv(z);
    }
  }
  return t;
}();

VELANTRA_AVX2 __m256i load(const std::int16_t* p) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

VELANTRA_AVX2 void store(std::int16_t* p, __m256i v) noexcept {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// fqmul: a·z·2^-16 mod q per lane, as the high products a·z and (a·z·q^-1 mod 2^16)·q, whose
// difference equals montgomery_reduce(a·z).
VELANTRA_AVX2 __m256i fqmul(__m256i a, __m256i z, __m256i zq) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i hi = _mm256_mulhi_epi16(a, z);
  const __m256i t = _mm256_mullo_epi16(a, zq);
  return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, q));
}

VELANTRA_AVX2 __m256i fqmul(__m256i a, const Twiddles& t) noexcept {
  return fqmul(a, load(t.z.data()), load(t.zq.data()));
}

// barrett: the same value as barrett_reduce. (a·v) >> 26 rounded equals ((a·v) >> 16) + 2^9
// shifted right by 10, since dropping the low 16 bits first cannot cross a multiple of 2^26.
VELANTRA_AVX2 __m256i barrett(__m256i a) noexcept {
  const __m256i v = _mm256_set1_epi16(((1 << 26) + kQ / 2) / kQ);
  const __m256i round = _mm256_set1_epi16(1 << 9);
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a, v), round), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
}

// Cooley-Tukey butterfly: (a, b) -> (a + b·ζ, a - b·ζ).
VELANTRA_AVX2 void ct(__m256i& a, __m256i& b, __m256i z, __m256i zq) noexcept {
  const __m256i t = fqmul(b, z, zq);
  b = _mm256_sub_epi16(a, t);
  a = _mm256_add_epi16(a, t);
}

VELANTRA_AVX2 void ct(__m256i& a, __m256i& b, const Twiddles& t) noexcept {
  ct(a, b, load(t.z.data()), load(t.zq.data()));
}

// Gentleman-Sande butterfly: (a, b) -> (a + b, (b - a)·ζ), the sum optionally reduced.
template <bool ReduceSum>
VELANTRA_AVX2 void gs(__m256i& a, __m256i& b, __m256i z, __m256i zq) noexcept {
  const __m256i t = a;
  const __m256i sum = _mm256_add_epi16(t, b);
  a = ReduceSum ? barrett(sum) : sum;
  b = fqmul(_mm256_sub_epi16(b, t), z, zq);
}

template <bool ReduceSum>
VELANTRA_AVX2 void gs(__m256i& a, __m256i& b, const Twiddles& t) noexcept {
  gs<ReduceSum>(a, b, load(t.z.data()), load(t.zq.data()));
}

// montgomery32 is montgomery_reduce on each 32-bit word: t = low16(x)·q^-1 mod 2^16 (signed),
// then (x - t·q) >> 16, with t·q from vpmaddwd of (t, ·) and (q, 0). The result is in the low
// 16 bits, sign-extended.
VELANTRA_AVX2 __m256i montgomery32(__m256i x) noexcept {
  const __m256i qinv = _mm256_set1_epi16(static_cast<std::int16_t>(kQInv));
  const __m256i q_low = _mm256_set1_epi32(kQ);  // q in the low 16 bits of each 32-bit word
  const __m256i t = _mm256_mullo_epi16(x, qinv);
  const __m256i tq = _mm256_madd_epi16(t, q_low);
  return _mm256_srai_epi32(_mm256_sub_epi32(x, tq), 16);
}

// Regroupings for the layers inside a vector. Each is its own inverse pairing:
// halves8 turns (x, y) into (x.lo ‖ y.lo, x.hi ‖ y.hi) and back.
VELANTRA_AVX2 void halves8(__m256i& x, __m256i& y) noexcept {
  const __m256i lo = _mm256_permute2x128_si256(x, y, 0x20);
  const __m256i hi = _mm256_permute2x128_si256(x, y, 0x31);
  x = lo;
  y = hi;
}

// quarters4 puts the first four coefficients of every 8-block of x and y in the first
// result, the last four in the second; applying it again restores x and y.
VELANTRA_AVX2 void quarters4(__m256i& x, __m256i& y) noexcept {
  const __m256i lo = _mm256_unpacklo_epi64(x, y);
  const __m256i hi = _mm256_unpackhi_epi64(x, y);
  x = lo;
  y = hi;
}

// pairs2 puts the first two coefficients of every 4-block of x and y in the first result, the
// last two in the second; unpairs2 undoes it.
VELANTRA_AVX2 void pairs2(__m256i& x, __m256i& y) noexcept {
  const __m256i xs = _mm256_shuffle_epi32(x, 0xD8);  // 32-bit words 0, 2, 1, 3 per 128-bit lane
  const __m256i ys = _mm256_shuffle_epi32(y, 0xD8);
  x = _mm256_unpacklo_epi64(xs, ys);
  y = _mm256_unpackhi_epi64(xs, ys);
}

VELANTRA_AVX2 void unpairs2(__m256i& x, __m256i& y) noexcept {
  const __m256i xs = _mm256_unpacklo_epi64(x, y);
  const __m256i ys = _mm256_unpackhi_epi64(x, y);
  x = _mm256_shuffle_epi32(xs, 0xD8);
  y = _mm256_shuffle_epi32(ys, 0xD8);
}

VELANTRA_AVX2 void ntt_body(Poly& p) noexcept {
  // The loops have fixed trip counts and are unrolled whole, so the sixteen vectors stay in
  // registers and every twiddle is a constant.
  __m256i v[16];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) v[i] = load(p.coeffs.data() + 16 * i);

    // Half-block lengths 128 to 16: butterflies between whole vectors, eight per layer. Layer l
    // has 2^l blocks of 2·len vectors, with twiddles kZetas[2^l] onwards.
#pragma GCC unroll 4
  for (std::size_t layer = 0; layer < 4; ++layer) {
    const std::size_t len = std::size_t{8} >> layer;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < 8; ++b) {
      const std::size_t block = b / len;
      const std::size_t i = 2 * len * block + b % len;
      const std::int16_t zeta = kZetas[(std::size_t{1} << layer) + block];
      ct(v[i], v[i + len], _mm256_set1_epi16(zeta), _mm256_set1_epi16(times_qinv(zeta)));
    }
  }
  // Half-block lengths 8, 4 and 2: inside vectors, two at a time.
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 8; ++pair) {
    __m256i& x = v[2 * pair];
    __m256i& y = v[2 * pair + 1];
    halves8(x, y);
    ct(x, y, kForward8[pair]);
    halves8(x, y);
    quarters4(x, y);
    ct(x, y, kForward4[pair]);
    quarters4(x, y);
    pairs2(x, y);
    ct(x, y, kForward2[pair]);
    unpairs2(x, y);
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) store(p.coeffs.data() + 16 * i, barrett(v[i]));
}

VELANTRA_AVX2 void inverse_ntt_body(Poly& p) noexcept {
  // Unrolled whole, as ntt.
  __m256i v[16];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) v[i] = load(p.coeffs.data() + 16 * i);

    // The sums are reduced at half-block lengths 8 and 64, as in the portable version.
#pragma GCC unroll 8
  for (std::size_t pair = 0; pair < 8; ++pair) {
    __m256i& x = v[2 * pair];
    __m256i& y = v[2 * pair + 1];
    pairs2(x, y);
    gs<false>(x, y, kInverse2[pair]);
    unpairs2(x, y);
    quarters4(x, y);
    gs<false>(x, y, kInverse4[pair]);
    quarters4(x, y);
    halves8(x, y);
    gs<true>(x, y, kInverse8[pair]);
    halves8(x, y);
  }
  // Half-block lengths 16 to 128: layer l has 8 / 2^l blocks, whose twiddles run down from
  // kZetas[16 / 2^l - 1].
#pragma GCC unroll 4
  for (std::size_t layer = 0; layer < 4; ++layer) {
    const std::size_t len = std::size_t{1} << layer;
#pragma GCC unroll 8
    for (std::size_t b = 0; b < 8; ++b) {
      const std::size_t block = b / len;
      const std::size_t i = 2 * len * block + b % len;
      const std::int16_t zeta = kZetas[(std::size_t{16} >> layer) - 1 - block];
      const __m256i z = _mm256_set1_epi16(zeta);
      const __m256i zq = _mm256_set1_epi16(times_qinv(zeta));
      if (len == 4) {
        gs<true>(v[i], v[i + len], z, zq);
      } else {
        gs<false>(v[i], v[i + len], z, zq);
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) store(p.coeffs.data() + 16 * i, fqmul(v[i], kScale));
}

}  // namespace

[[gnu::target("avx2")]] void ntt(Poly& p) noexcept {
  ntt_body(p);
}

[[gnu::target("avx2")]] void inverse_ntt(Poly& p) noexcept {
  inverse_ntt_body(p);
}

// The same code given AVX-512VL's 32 vector registers: all sixteen coefficient vectors and the
// twiddles stay in registers.
[[gnu::target("avx2,avx512f,avx512vl")]] void ntt_avx512(Poly& p) noexcept {
  ntt_body(p);
}

[[gnu::target("avx2,avx512f,avx512vl")]] void inverse_ntt_avx512(Poly& p) noexcept {
  inverse_ntt_body(p);
}

namespace {

// The transforms again in 512-bit vectors, 32 coefficients each, for a CPU with AVX-512BW: the
// same butterflies and reductions as above, eight vectors instead of sixteen. The layers with
// half-block lengths 128 to 32 pair whole vectors; the four below work on two vectors at a
// time, regrouped so that each butterfly's two coefficients sit in the same lane of the two.
// The regroupings are worked out here from where every coefficient is (Arrangement), so the
// shuffles and the lane twiddles cannot disagree.
using V512 = std::int16_t __attribute__((vector_size(64)));

// An arrangement of the 64 coefficients of two vectors: x[k] and y[k] are the coefficients
// (0 to 63, counted in the pair) in lane k of each.
struct Arrangement {
  std::array<int, 32> x;
  std::array<int, 32> y;
};

constexpr Arrangement natural() noexcept {
  Arrangement a{};
  for (int k = 0; k < 32; ++k) {
    a.x[static_cast<std::size_t>(k)] = k;
    a.y[static_cast<std::size_t>(k)] = 32 + k;
  }
  return a;
}

// butterflies(len) puts each coefficient c with c mod 2·len < len in x, in order, and c + len in
// the same lane of y.
constexpr Arrangement butterflies(int len) noexcept {
  Arrangement a{};
  std::size_t k = 0;
  for (int c = 0; c < 64; ++c) {
    if (c % (2 * len) < len) {
      a.x[k] = c;
      a.y[k] = c + len;
      ++k;
    }
  }
  return a;
}

// Shuffle indices that take vectors in arrangement from to arrangement to: first the new x,
// then the new y, as positions in the concatenation (x, y) of the old ones.
struct Regroup {
  std::array<int, 32> x;
  std::array<int, 32> y;
};

constexpr int position(const Arrangement& a, int c) noexcept {
  for (int k = 0; k < 32; ++k) {
    if (a.x[static_cast<std::size_t>(k)] == c) return k;
    if (a.y[static_cast<std::size_t>(k)] == c) return 32 + k;
  }
  return -1;
}

constexpr Regroup regroup(const Arrangement& from, const Arrangement& to) noexcept {
  Regroup r{};
  for (std::size_t k = 0; k < 32; ++k) {
    r.x[k] = position(from, to.x[k]);
    r.y[k] = position(from, to.y[k]);
  }
  return r;
}

struct alignas(64) Twiddles512 {
  std::array<std::int16_t, 32> z;
  std::array<std::int16_t, 32> zq;
};

// lane_twiddles gives, for each of the four vector pairs, the twiddle of every lane at half-block
// length len: that of the block holding the lane's x coefficient.
template <class ZetaOf>
constexpr std::array<Twiddles512, 4> lane_twiddles(int len, ZetaOf zeta_of) noexcept {
  const Arrangement a = butterflies(len);
  std::array<Twiddles512, 4> t{};
  for (std::size_t p = 0; p < 4; ++p) {
    for (std::size_t k = 0; k < 32; ++k) {
      const auto block = static_cast<std::size_t>((64 * static_cast<int>(p) + a.x[k]) / (2 * len));
      const std::int16_t z = zeta_of(block);
      t[p].z[k] = z;
      t[p].zq[k] = times_qinv(z);
    }
  }
  return t;
}

constexpr Regroup kTo16 = regroup(natural(), butterflies(16));
constexpr Regroup k16To8 = regroup(butterflies(16), butterflies(8));
constexpr Regroup k8To4 = regroup(butterflies(8), butterflies(4));
constexpr Regroup k4To2 = regroup(butterflies(4), butterflies(2));
constexpr Regroup k2ToNatural = regroup(butterflies(2), natural());
constexpr Regroup kTo2 = regroup(natural(), butterflies(2));
constexpr Regroup k2To4 = regroup(butterflies(2), butterflies(4));
constexpr Regroup k4To8 = regroup(butterflies(4), butterflies(8));
constexpr Regroup k8To16 = regroup(butterflies(8), butterflies(16));
constexpr Regroup k16ToNatural = regroup(butterflies(16), natural());

constexpr std::array<Twiddles512, 4> kForward16x = lane_twiddles(16, forward(16));
constexpr std::array<Twiddles512, 4> kForward8x = lane_twiddles(8, forward(8));
constexpr std::array<Twiddles512, 4> kForward4x = lane_twiddles(4, forward(4));
constexpr std::array<Twiddles512, 4> kForward2x = lane_twiddles(2, forward(2));
constexpr std::array<Twiddles512, 4> kInverse16x = lane_twiddles(16, inverse(16));
constexpr std::array<Twiddles512, 4> kInverse8x = lane_twiddles(8, inverse(8));
constexpr std::array<Twiddles512, 4> kInverse4x = lane_twiddles(4, inverse(4));
constexpr std::array<Twiddles512, 4> kInverse2x = lane_twiddles(2, inverse(2));

#define VELANTRA_AVX512BW [[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline

template <const Regroup& R, std::size_t... I>
VELANTRA_AVX512BW void apply(V512& x, V512& y, std::index_sequence<I...>) noexcept {
  const V512 nx = __builtin_shufflevector(x, y, R.x[I]...);
  const V512 ny = __builtin_shufflevector(x, y, R.y[I]...);
  x = nx;
  y = ny;
}

template <const Regroup& R>
VELANTRA_AVX512BW void apply(V512& x, V512& y) noexcept {
  apply<R>(x, y, std::make_index_sequence<32>{});
}

VELANTRA_AVX512BW V512 splat(std::int16_t c) noexcept {
  return V512{} + c;
}

VELANTRA_AVX512BW V512 load512(const std::int16_t* p) noexcept {
  V512 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

VELANTRA_AVX512BW void store512(std::int16_t* p, V512 v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

VELANTRA_AVX512BW V512 mulhi(V512 a, V512 b) noexcept {
  return V512(_mm512_mulhi_epi16(__m512i(a), __m512i(b)));
}

// The low half of the product, sums and differences wrap modulo 2^16 as the instructions do
// (written as instructions, not as int16 arithmetic, whose overflow the language leaves
// undefined; the reductions' low products wrap by design).
VELANTRA_AVX512BW V512 mullo(V512 a, V512 b) noexcept {
  return V512(_mm512_mullo_epi16(__m512i(a), __m512i(b)));
}

VELANTRA_AVX512BW V512 add16(V512 a, V512 b) noexcept {
  return V512(_mm512_add_epi16(__m512i(a), __m512i(b)));
}

VELANTRA_AVX512BW V512 sub16(V512 a, V512 b) noexcept {
  return V512(_mm512_sub_epi16(__m512i(a), __m512i(b)));
}

// fqmul as the 256-bit one: the high product a·z less the high product (a·zq mod 2^16)·q.
VELANTRA_AVX512BW V512 fqmul512(V512 a, V512 z, V512 zq) noexcept {
  return sub16(mulhi(a, z), mulhi(mullo(a, zq), splat(kQ)));
}

VELANTRA_AVX512BW V512 barrett512(V512 a) noexcept {
  const V512 t = add16(mulhi(a, splat(((1 << 26) + kQ / 2) / kQ)), splat(1 << 9)) >> 10;
  return sub16(a, mullo(t, splat(kQ)));
}

VELANTRA_AVX512BW void ct512(V512& a, V512& b, V512 z, V512 zq) noexcept {
  const V512 t = fqmul512(b, z, zq);
  b = sub16(a, t);
  a = add16(a, t);
}

VELANTRA_AVX512BW void ct512(V512& a, V512& b, const Twiddles512& t) noexcept {
  ct512(a, b, load512(t.z.data()), load512(t.zq.data()));
}

template <bool ReduceSum>
VELANTRA_AVX512BW void gs512(V512& a, V512& b, V512 z, V512 zq) noexcept {
  const V512 t = a;
  const V512 sum = add16(t, b);
  a = ReduceSum ? barrett512(sum) : sum;
  b = fqmul512(sub16(b, t), z, zq);
}

template <bool ReduceSum>
VELANTRA_AVX512BW void gs512(V512& a, V512& b, const Twiddles512& t) noexcept {
  gs512<ReduceSum>(a, b, load512(t.z.data()), load512(t.zq.data()));
}

// montgomery32 in 512-bit vectors.
// The 32-bit shifts and rotations are written as vector expressions: GCC 12's intrinsics for
// them trip its own uninitialised-value warning.
using V512x32 = std::int32_t __attribute__((vector_size(64)));
using V512u32 = std::uint32_t __attribute__((vector_size(64)));

VELANTRA_AVX512BW __m512i montgomery32_512(__m512i x) noexcept {
  const __m512i qinv = _mm512_set1_epi16(static_cast<std::int16_t>(kQInv));
  const __m512i q_low = _mm512_set1_epi32(kQ);
  const __m512i tq = _mm512_madd_epi16(_mm512_mullo_epi16(x, qinv), q_low);
  return __m512i((V512x32(x) - V512x32(tq)) >> 16);
}

}  // namespace

[[gnu::target("avx512f,avx512bw")]] void ntt_avx512bw(Poly& p) noexcept {
  V512 v[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) v[i] = load512(p.coeffs.data() + 32 * i);
    // Half-block lengths 128, 64 and 32: whole vectors, four butterflies per layer.
#pragma GCC unroll 3
  for (std::size_t layer = 0; layer < 3; ++layer) {
    const std::size_t len = std::size_t{4} >> layer;
#pragma GCC unroll 4
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t block = b / len;
      const std::size_t i = 2 * len * block + b % len;
      const std::int16_t zeta = kZetas[(std::size_t{1} << layer) + block];
      ct512(v[i], v[i + len], splat(zeta), splat(times_qinv(zeta)));
    }
  }
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < 4; ++pair) {
    V512& x = v[2 * pair];
    V512& y = v[2 * pair + 1];
    apply<kTo16>(x, y);
    ct512(x, y, kForward16x[pair]);
    apply<k16To8>(x, y);
    ct512(x, y, kForward8x[pair]);
    apply<k8To4>(x, y);
    ct512(x, y, kForward4x[pair]);
    apply<k4To2>(x, y);
    ct512(x, y, kForward2x[pair]);
    apply<k2ToNatural>(x, y);
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) store512(p.coeffs.data() + 32 * i, barrett512(v[i]));
}

[[gnu::target("avx512f,avx512bw")]] void inverse_ntt_avx512bw(Poly& p) noexcept {
  V512 v[8];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i) v[i] = load512(p.coeffs.data() + 32 * i);
    // The sums are reduced at half-block lengths 8 and 64, as in the portable version.
#pragma GCC unroll 4
  for (std::size_t pair = 0; pair < 4; ++pair) {
    V512& x = v[2 * pair];
    V512& y = v[2 * pair + 1];
    apply<kTo2>(x, y);
    gs512<false>(x, y, kInverse2x[pair]);
    apply<k2To4>(x, y);
    gs512<false>(x, y, kInverse4x[pair]);
    apply<k4To8>(x, y);
    gs512<true>(x, y, kInverse8x[pair]);
    apply<k8To16>(x, y);
    gs512<false>(x, y, kInverse16x[pair]);
    apply<k16ToNatural>(x, y);
  }
  // Half-block lengths 32 to 128: layer l has 4 / 2^l blocks, whose twiddles run down from
  // kZetas[8 / 2^l - 1].
#pragma GCC unroll 3
  for (std::size_t layer = 0; layer < 3; ++layer) {
    const std::size_t len = std::size_t{1} << layer;
#pragma GCC unroll 4
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t block = b / len;
      const std::size_t i = 2 * len * block + b % len;
      const std::int16_t zeta = kZetas[(std::size_t{8} >> layer) - 1 - block];
      if (len == 2) {
        gs512<true>(v[i], v[i + len], splat(zeta), splat(times_qinv(zeta)));
      } else {
        gs512<false>(v[i], v[i + len], splat(zeta), splat(times_qinv(zeta)));
      }
    }
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < 8; ++i)
    store512(p.coeffs.data() + 32 * i,
             fqmul512(v[i], splat(kInverseScale), splat(times_qinv(kInverseScale))));
}

// multiply_accumulate in 512-bit vectors: the same products and reductions as the 256-bit one.
[[gnu::target("avx512f,avx512bw")]] void multiply_accumulate_avx512bw(
    Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
    std::span<const MulCache> b_cache) noexcept {
  assert(a.size() == b.size() && b.size() == b_cache.size() && b.size() <= 4);
  for (std::size_t at = 0; at < kN; at += 32) {
    __m512i even = _mm512_setzero_si512();
    __m512i odd = _mm512_setzero_si512();
    for (std::size_t j = 0; j < b.size(); ++j) {
      const __m512i x = _mm512_loadu_si512(a[j]->coeffs.data() + at);
      const __m512i y = _mm512_loadu_si512(b[j].coeffs.data() + at);
      const __m512i c = _mm512_loadu_si512(b_cache[j].coeffs.data() + at);
      // (b1, b0) in every 32-bit word: a rotation by 16 bits.
      const __m512i swapped = __m512i((V512u32(y) << 16) | (V512u32(y) >> 16));
      even = __m512i(V512x32(even) + V512x32(_mm512_madd_epi16(x, c)));
      odd = __m512i(V512x32(odd) + V512x32(_mm512_madd_epi16(x, swapped)));
    }
    const __m512i r_even = montgomery32_512(even);
    const __m512i r_odd = montgomery32_512(odd);
    _mm512_storeu_si512(out.coeffs.data() + at,
                        _mm512_mask_blend_epi16(0xAAAAAAAAu, r_even, __m512i(V512u32(r_odd) << 16)));
  }
}

[[gnu::target("avx2")]] void multiply_accumulate(Poly& out, std::span<const Poly* const> a,
                                                 std::span<const Poly> b,
                                                 std::span<const MulCache> b_cache) noexcept {
  assert(a.size() == b.size() && b.size() == b_cache.size() && b.size() <= 4);
  // swap exchanges the two 16-bit halves of every 32-bit word.
  const __m256i swap = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  for (std::size_t at = 0; at < kN; at += 16) {
    // Each 32-bit word holds one pair: vpmaddwd on (a0, a1)·(b0, b1·γ) gives the even output
    // and on (a0, a1)·(b1, b0) the odd one, summed over the vector as int32.
    __m256i even = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (std::size_t j = 0; j < b.size(); ++j) {
      const __m256i x = load(a[j]->coeffs.data() + at);
      const __m256i y = load(b[j].coeffs.data() + at);
      const __m256i c = load(b_cache[j].coeffs.data() + at);
      const __m256i swapped = _mm256_shuffle_epi8(y, swap);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, c));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, swapped));
    }
    const __m256i r_even = montgomery32(even);
    const __m256i r_odd = montgomery32(odd);
    store(out.coeffs.data() + at, _mm256_blend_epi16(r_even, _mm256_slli_epi32(r_odd, 16), 0xAA));
  }
}

[[gnu::target("avx2")]] void make_mul_cache(MulCache& cache, const Poly& b) noexcept {
  for (std::size_t v = 0; v < 16; ++v) {
    const __m256i x = load(b.coeffs.data() + 16 * v);
    store(cache.coeffs.data() + 16 * v, _mm256_blend_epi16(x, fqmul(x, kGammaLanes[v]), 0xAA));
  }
}

[[gnu::target("avx2")]] void to_montgomery(Poly& p) noexcept {
  for (std::size_t v = 0; v < 16; ++v)
    store(p.coeffs.data() + 16 * v, fqmul(load(p.coeffs.data() + 16 * v), kMontgomery));
}

[[gnu::target("avx2")]] void reduce(Poly& p) noexcept {
  for (std::size_t v = 0; v < 16; ++v)
    store(p.coeffs.data() + 16 * v, barrett(load(p.coeffs.data() + 16 * v)));
}

}  // namespace velantra_pqc::mlkem::avx2

#endif
