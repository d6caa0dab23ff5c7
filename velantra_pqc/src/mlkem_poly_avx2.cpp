// AVX2 versions of ML-KEM's byte-level steps: matrix rejection sampling, width-2 noise, the
// 12-bit key encoding and ciphertext compression. Each gives the portable result bit for bit:
// the rounding divisions are exact (checked for every residue at compile time), and candidates
// are accepted in stream order.
// Only the rejection sampler, whose input is the public matrix seed's stream, lets values steer
// its work (a table lookup by the acceptance mask); everything else runs in time independent
// of the data.
//
// Every vector function carries the avx2 target attribute and is only called after the CPU has
// been found to support it; the rest of the library stays generic x86-64.

#include "mlkem_poly_avx2.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <cassert>
#include <cstring>

#define VELANTRA_AVX2 [[gnu::target("avx2,popcnt"), gnu::always_inline]] inline

namespace velantra_pqc::mlkem::avx2 {
namespace {

// kCompact[m] moves the 16-bit lanes of an 8-lane vector whose bits are set in m to the front,
// in order (pshufb control bytes); kCount[m] is how many there are.
constexpr std::array<std::array<std::uint8_t, 16>, 256> kCompact = [] {
  std::array<std::array<std::uint8_t, 16>, 256> t{};
  for (std::size_t m = 0; m < 256; ++m) {
    std::size_t at = 0;
    for (std::uint8_t lane = 0; lane < 8; ++lane) {
      if ((m >> lane) & 1) {
        t[m][at++] = static_cast<std::uint8_t>(2 * lane);
        t[m][at++] = static_cast<std::uint8_t>(2 * lane + 1);
      }
    }
    while (at < 16) t[m][at++] = 0x80;
  }
  return t;
}();

VELANTRA_AVX2 __m256i load(const std::int16_t* p) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

VELANTRA_AVX2 void store(std::int16_t* p, __m256i v) noexcept {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// canonical: the representative in [0, q) per lane, as mlkem::canonical (Barrett reduction to
// the centred range, then q added to the negative lanes).
VELANTRA_AVX2 __m256i canonical(__m256i a) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const __m256i v = _mm256_set1_epi16(((1 << 26) + kQ / 2) / kQ);
  const __m256i round = _mm256_set1_epi16(1 << 9);
  const __m256i t = _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(a, v), round), 10);
  const __m256i r = _mm256_sub_epi16(a, _mm256_mullo_epi16(t, q));
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), q));
}

// CompressStep is how compress16 divides by q without a divide: the high half of x·m, rounded
// off by shift more bits. For widths up to 5 that is the rounded quotient itself; for 10 and 11
// it is the quotient or one less, and the remainder (in [0, 2q), so exact in 16-bit lanes) tells
// which.
struct CompressStep {
  std::uint16_t m;
  unsigned shift;
  bool corrects;
};

template <unsigned D>
constexpr CompressStep kCompressStep = D == 1    ? CompressStep{315, 3, false}
                                       : D == 4  ? CompressStep{1260, 2, false}
                                       : D == 5  ? CompressStep{2520, 2, false}
                                       : D == 10 ? CompressStep{20159, 0, true}
                                                 : CompressStep{40317, 0, true};

// compress_lane is compress16's arithmetic on one lane, to prove it exact below.
template <unsigned D>
constexpr std::uint32_t compress_lane(std::uint32_t x) noexcept {
  constexpr CompressStep s = kCompressStep<D>;
  std::uint32_t t = (x * s.m) >> 16;
  if (s.shift > 0) t = (t + (1u << (s.shift - 1))) >> s.shift;
  if (s.corrects) {
    const auto rem = static_cast<std::int16_t>(static_cast<std::uint16_t>((x << D) + kQ / 2 - t * kQ));
    t += rem >= kQ ? 1 : 0;
  }
  return t & ((1u << D) - 1);
}

template <unsigned D>
constexpr bool compress_lane_is_exact() noexcept {
  for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
    if (compress_lane<D>(x) != (((x << D) + kQ / 2) / kQ & ((1u << D) - 1))) return false;
  }
  return true;
}
static_assert(compress_lane_is_exact<1>() && compress_lane_is_exact<4>() && compress_lane_is_exact<5>());
static_assert(compress_lane_is_exact<10>() && compress_lane_is_exact<11>());

// compress16: round(2^D/q · x) mod 2^D for sixteen lanes x in [0, q), as compress_lane.
template <unsigned D>
VELANTRA_AVX2 __m256i compress16(__m256i x) noexcept {
  constexpr CompressStep s = kCompressStep<D>;
  __m256i t = _mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<std::int16_t>(s.m)));
  if constexpr (s.shift > 0) {
    t = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << (s.shift - 1))), s.shift);
  }
  if constexpr (s.corrects) {
    const __m256i n = _mm256_add_epi16(_mm256_slli_epi16(x, D), _mm256_set1_epi16(kQ / 2));
    const __m256i rem = _mm256_sub_epi16(n, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ)));
    t = _mm256_sub_epi16(t, _mm256_cmpgt_epi16(rem, _mm256_set1_epi16(kQ - 1)));
  }
  return _mm256_and_si256(t, _mm256_set1_epi16((1 << D) - 1));
}

// kPackBytes<D, Part> are the byte shuffles of pack16's last step: Part 0 takes the first
// 64-bit word's bytes to the front of its 128-bit half, part 1 the second word's bytes to
// where the first one's bits end.
template <unsigned D, unsigned Part>
constexpr std::array<std::int8_t, 32> kPackBytes = [] {
  constexpr unsigned kBits = 4 * D;
  std::array<std::int8_t, 32> t{};
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned i = 0; i < 16; ++i) {
      std::int8_t from = -1;
      if (Part == 0 && i < (kBits + 7) / 8) from = static_cast<std::int8_t>(i);
      const unsigned at = kBits / 8;
      if (Part == 1 && i >= at && i < at + (kBits % 8 + kBits + 7) / 8)
        from = static_cast<std::int8_t>(8 + i - at);
      t[16 * half + i] = from;
    }
  }
  return t;
}();

// pack16 packs the D-bit values of the sixteen lanes of v, least significant bit first, eight
// to D bytes at the start of each 128-bit half: pairs join into 32-bit words, pairs of words
// into 64-bit words, and the two 64-bit words of a half are laid end to end by byte shuffles
// (the second shifted first by the bits that stick out of a whole byte).
template <unsigned D>
VELANTRA_AVX2 __m256i pack16(__m256i v) noexcept {
  constexpr int kGap = 32 - 2 * static_cast<int>(D);
  constexpr int kOdd = (4 * D) % 8;
  const __m256i pairs = _mm256_madd_epi16(v, _mm256_set1_epi32(1 | (1 << (16 + D))));
  const __m256i quads = _mm256_srli_epi64(
      _mm256_sllv_epi32(pairs, _mm256_setr_epi32(kGap, 0, kGap, 0, kGap, 0, kGap, 0)), kGap);
  alignas(32) static constexpr std::array<std::int8_t, 32> kFirst = kPackBytes<D, 0>;
  alignas(32) static constexpr std::array<std::int8_t, 32> kSecond = kPackBytes<D, 1>;
  const __m256i first = _mm256_load_si256(reinterpret_cast<const __m256i*>(kFirst.data()));
  const __m256i second = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSecond.data()));
  const __m256i aligned = kOdd == 0 ? quads : _mm256_sllv_epi64(quads, _mm256_setr_epi64x(0, kOdd, 0, kOdd));
  return _mm256_or_si256(_mm256_shuffle_epi8(aligned, first), _mm256_shuffle_epi8(aligned, second));
}

template <unsigned D>
[[gnu::target("avx2")]] void compress_encode_d(std::span<std::uint8_t> out, const Poly& p) noexcept {
  assert(out.size() == 32 * D);
  if constexpr (D == 1) {
    // The message: 32 bits at a time as the byte masks of two vectors, written straight out, so
    // no copy of it is left behind.
    for (std::size_t at = 0; at < kN; at += 32) {
      const __m256i lo = compress16<1>(canonical(load(p.coeffs.data() + at)));
      const __m256i hi = compress16<1>(canonical(load(p.coeffs.data() + at + 16)));
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
      const auto bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
      std::memcpy(out.data() + at / 8, &bits, 4);
    }
  } else {
    // Each half's D bytes are stored with a sixteen-byte write, the next one overwriting what
    // lies past them; the padding takes the last one's overhang.
    std::array<std::uint8_t, 32 * D + 16> bytes;
    for (std::size_t at = 0; at < kN; at += 16) {
      const __m256i packed = pack16<D>(compress16<D>(canonical(load(p.coeffs.data() + at))));
      std::uint8_t* to = bytes.data() + at / 8 * D;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + D), _mm256_extracti128_si256(packed, 1));
    }
    std::memcpy(out.data(), bytes.data(), 32 * D);
  }
}

// decode_decompress_d reads eight D-bit values (D bytes) at a time into 32-bit lanes: lane i
// takes the four bytes from bit D·i on, shifted right by the rest of D·i / 8, then
// round(q/2^D · y) = (y·q + 2^(D-1)) >> D. The input is copied behind padding first, so the
// sixteen-byte loads never read past it.
template <unsigned D>
[[gnu::target("avx2")]] void decode_decompress_d(Poly& p, std::span<const std::uint8_t> in) noexcept {
  assert(in.size() == 32 * D);
  std::array<std::uint8_t, 32 * D + 16> padded{};
  std::memcpy(padded.data(), in.data(), 32 * D);
  alignas(32) static constexpr std::array<std::int8_t, 32> kBytes = [] {
    std::array<std::int8_t, 32> t{};
    for (unsigned i = 0; i < 8; ++i) {
      for (unsigned b = 0; b < 4; ++b) t[4 * i + b] = static_cast<std::int8_t>((D * i) / 8 + b);
    }
    return t;
  }();
  // Both 128-bit halves hold the same sixteen bytes, so both index them from 0.
  const __m256i bytes_of = _mm256_load_si256(reinterpret_cast<const __m256i*>(kBytes.data()));
  const __m256i shifts = _mm256_setr_epi32(0, D % 8, (2 * D) % 8, (3 * D) % 8, (4 * D) % 8, (5 * D) % 8,
                                           (6 * D) % 8, (7 * D) % 8);
  const __m256i mask = _mm256_set1_epi32((1 << D) - 1);
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i half = _mm256_set1_epi32(1 << (D - 1));
  for (std::size_t g = 0; g < kN / 8; g += 2) {
    __m256i out[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(padded.data() + D * (g + h)));
      const __m256i words = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), bytes_of);
      const __m256i y = _mm256_and_si256(_mm256_srlv_epi32(words, shifts), mask);
      out[h] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(y, q), half), D);
    }
    store(p.coeffs.data() + 8 * g, _mm256_permute4x64_epi64(_mm256_packus_epi32(out[0], out[1]), 0xD8));
  }
}

// The portable rule for what is left of a block once fewer than sixteen coefficients remain.
std::size_t accept_tail(Poly& p, std::size_t filled, const std::uint8_t* buf, std::size_t size) noexcept {
  for (std::size_t pos = 0; pos + 3 <= size && filled < kN; pos += 3) {
    const auto d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const auto d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.coeffs[filled++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && filled < kN) p.coeffs[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

// kSpread12 places twelve bytes per 128-bit half (offset 0 of the low half, offset 4 of the
// high) so that 16-bit lane i holds 12-bit value i in its low bits (even i) or high bits (odd i):
// bytes (3g, 3g+1) for value 2g and (3g+1, 3g+2) for value 2g+1.
VELANTRA_AVX2 __m256i kSpread12() noexcept {
  return _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                          4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
}

// unpack12 reads the sixteen 12-bit values (sampling candidates or encoded coefficients) in
// the 24 bytes at `in`, one per 16-bit lane. Each 128-bit half takes twelve bytes: the first from offset 0 of
// a load at `in`, the second from offset 4 of a load at in + 8, so nothing past in + 24 is read.
VELANTRA_AVX2 __m256i unpack12(const std::uint8_t* in) noexcept {
  const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  const __m256i bytes = _mm256_shuffle_epi8(_mm256_set_m128i(second, first), kSpread12());
  return _mm256_blend_epi16(_mm256_and_si256(bytes, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(bytes, 4),
                            0xAA);
}

}  // namespace

[[gnu::target("avx2,popcnt")]] std::size_t accept_candidates(Poly& p, std::size_t filled,
                                                             std::span<const std::uint8_t> buf) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const std::uint8_t* in = buf.data();
  std::size_t pos = 0;
  // Sixteen candidates at a time while all sixteen would fit: each half is stored whole (eight
  // lanes) at the fill point, and the lanes past the accepted ones are overwritten later.
  for (; pos + 24 <= buf.size() && filled <= kN - 16; pos += 24) {
    const __m256i c = unpack12(in + pos);
    const __m256i below = _mm256_cmpgt_epi16(q, c);
    const auto mask =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(below, _mm256_setzero_si256())));
    const std::uint32_t m0 = mask & 0xFF;
    const std::uint32_t m1 = (mask >> 16) & 0xFF;
    const __m128i c0 = _mm_shuffle_epi8(
        _mm256_castsi256_si128(c), _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact[m0].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.coeffs.data() + filled), c0);
    filled += static_cast<std::size_t>(__builtin_popcount(m0));
    const __m128i c1 =
        _mm_shuffle_epi8(_mm256_extracti128_si256(c, 1),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact[m1].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.coeffs.data() + filled), c1);
    filled += static_cast<std::size_t>(__builtin_popcount(m1));
  }
  return accept_tail(p, filled, in + pos, buf.size() - pos);
}

[[gnu::target("avx2")]] void cbd2(Poly& p, std::span<const std::uint8_t, 128> buf) noexcept {
  // Per byte: bit sums of the four 2-bit fields (a0, b0, a1, b1), then 3 + a - b in each nibble
  // (1 to 5, so no borrow crosses a nibble), then the nibbles less 3 as signed bytes.
  const __m128i m55 = _mm_set1_epi8(0x55);
  const __m128i m33 = _mm_set1_epi8(0x33);
  const __m128i m0f = _mm_set1_epi8(0x0F);
  const __m128i three = _mm_set1_epi8(3);
  for (std::size_t k = 0; k < 8; ++k) {
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf.data() + 16 * k));
    const __m128i d = _mm_add_epi8(_mm_and_si128(t, m55), _mm_and_si128(_mm_srli_epi16(t, 1), m55));
    const __m128i a = _mm_and_si128(d, m33);
    const __m128i b = _mm_and_si128(_mm_srli_epi16(d, 2), m33);
    const __m128i e = _mm_sub_epi8(_mm_add_epi8(a, m33), b);
    const __m128i lo = _mm_sub_epi8(_mm_and_si128(e, m0f), three);
    const __m128i hi = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(e, 4), m0f), three);
    store(p.coeffs.data() + 32 * k, _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(lo, hi)));
    store(p.coeffs.data() + 32 * k + 16, _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(lo, hi)));
  }
}

[[gnu::target("avx2")]] void encode12(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept {
  // Each pair (a, b) becomes a + 4096·b in a 32-bit word, whose low three bytes are packed
  // together, twelve per 128-bit half, then the halves are joined into 24 bytes.
  const __m256i weights = _mm256_set1_epi32(1 | (4096 << 16));
  const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::array<std::uint8_t, kPolyBytes + 8> bytes;
  for (std::size_t at = 0; at < kN; at += 16) {
    const __m256i pairs = _mm256_madd_epi16(canonical(load(p.coeffs.data() + at)), weights);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(pairs, squeeze), join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes.data() + at / 2 * 3), packed);
  }
  std::memcpy(out.data(), bytes.data(), kPolyBytes);
}

[[gnu::target("avx2")]] void decode12(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept {
  // Twenty-four bytes give sixteen coefficients.
  for (std::size_t at = 0; at < kN; at += 16) store(p.coeffs.data() + at, unpack12(in.data() + at / 2 * 3));
}

[[gnu::target("avx2")]] void from_message(Poly& p, Seed message) noexcept {
  // Lane i of a vector tests bit i of two message bytes: all ones where set, then masked to
  // round(q/2). No branch or index depends on the message.
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384,
                                        static_cast<std::int16_t>(0x8000));
  const __m256i half_q = _mm256_set1_epi16((kQ + 1) / 2);
  for (std::size_t at = 0; at < kN; at += 16) {
    const auto two = static_cast<std::int16_t>(message[at / 8] | (message[at / 8 + 1] << 8));
    const __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(two), bit), bit);
    store(p.coeffs.data() + at, _mm256_and_si256(set, half_q));
  }
}

void compress_encode(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept {
  switch (d) {
    case 1: return compress_encode_d<1>(out, p);
    case 4: return compress_encode_d<4>(out, p);
    case 5: return compress_encode_d<5>(out, p);
    case 10: return compress_encode_d<10>(out, p);
    case 11: return compress_encode_d<11>(out, p);
    default: assert(false && "unsupported compression width");
  }
}

void decode_decompress(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept {
  switch (d) {
    case 4: return decode_decompress_d<4>(p, in);
    case 5: return decode_decompress_d<5>(p, in);
    case 10: return decode_decompress_d<10>(p, in);
    case 11: return decode_decompress_d<11>(p, in);
    default: assert(false && "unsupported compression width");
  }
}

// With AVX-512 (BW, VL and VBMI2) the comparison gives a mask register and one compress
// instruction packs the accepted candidates of all sixteen lanes, in place of the table
// lookups and shuffles per half.
[[gnu::target("avx2,avx512f,avx512vl,avx512bw,avx512vbmi2,popcnt")]] std::size_t accept_candidates_avx512(
    Poly& p, std::size_t filled, std::span<const std::uint8_t> buf) noexcept {
  const __m256i q = _mm256_set1_epi16(kQ);
  const std::uint8_t* in = buf.data();
  std::size_t pos = 0;
  for (; pos + 24 <= buf.size() && filled <= kN - 16; pos += 24) {
    const __m256i c = unpack12(in + pos);
    const __mmask16 below = _mm256_cmplt_epu16_mask(c, q);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.coeffs.data() + filled),
                        _mm256_maskz_compress_epi16(below, c));
    filled += static_cast<std::size_t>(__builtin_popcount(below));
  }
  return accept_tail(p, filled, in + pos, buf.size() - pos);
}

}  // namespace velantra_pqc::mlkem::avx2

#endif
