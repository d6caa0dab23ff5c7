#include "velantra_pqc/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "cpu.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include "keccak_backends.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::keccak {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Lanes are addressed as bytes in little-endian order; on little-endian hosts that is the
// in-memory layout, which lets absorb and squeeze copy whole runs of bytes.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

inline void xor_bytes(State& s, std::size_t offset, const std::uint8_t* in, std::size_t len) noexcept {
  if constexpr (kLittleEndian) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(s.data());
    std::size_t i = 0;
    // Whole aligned lanes first: one 64-bit XOR per lane.
    for (; (offset + i) % 8 != 0 && i < len; ++i) bytes[offset + i] ^= in[i];
    for (; i + 8 <= len; i += 8) {
      std::uint64_t lane;
      std::memcpy(&lane, in + i, 8);
      s[(offset + i) / 8] ^= lane;
    }
    for (; i < len; ++i) bytes[offset + i] ^= in[i];
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t at = offset + i;
      s[at / 8] ^= static_cast<std::uint64_t>(in[i]) << (8 * (at % 8));
    }
  }
}

inline void extract_bytes(const State& s, std::size_t offset, std::uint8_t* out, std::size_t len) noexcept {
  if constexpr (kLittleEndian) {
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(s.data()) + offset, len);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t at = offset + i;
      out[i] = static_cast<std::uint8_t>(s[at / 8] >> (8 * (at % 8)));
    }
  }
}

// ROTL rotates each 64-bit lane left by n (1 to 63). Written with shifts so the same code
// serves one lane (a rol instruction) and a vector of four lanes (vprolq where AVX-512VL has
// it). A macro rather than a function: a function returning a vector by value would cross the
// generic ABI, which has no AVX registers.
#define VELANTRA_KECCAK_ROTL(v, n) (((v) << (n)) | ((v) >> (64 - (n))))

// keccak_f applies the 24 rounds to the 25 lanes at s. Lane is one 64-bit word, or a vector of
// words holding the same lane of several independent states. Lanes live in locals named
// a<x><y> (state index x + 5y) so the compiler keeps them in registers across the written-out
// round.
//
// Unroll rounds are written out per loop pass: with enough registers for the whole state, two
// rounds let the compiler rename the lanes instead of copying them back at the end of a round.
// PlainOps spells theta's five-way parity and chi's step with plain operators; a vector
// backend may pass its own with fused instructions. Results go out through a reference, which
// keeps vectors off the generic calling convention.
struct PlainOps {
  template <class Lane>
  [[gnu::always_inline]] static void xor5(Lane& out, const Lane& a, const Lane& b, const Lane& c,
                                          const Lane& d, const Lane& e) noexcept {
    out = a ^ b ^ c ^ d ^ e;
  }
  template <class Lane>
  [[gnu::always_inline]] static void chi(Lane& out, const Lane& a, const Lane& b, const Lane& c) noexcept {
    out = a ^ (~b & c);
  }
};

// PlainStore writes the permuted lanes back as they are; a vector backend may pass one that
// writes only some of the states.
struct PlainStore {
  template <class Lane>
  [[gnu::always_inline]] void operator()(Lane* s, std::size_t i, const Lane& v) const noexcept {
    s[i] = v;
  }
};

template <class Lane, unsigned Unroll = 1, class Ops = PlainOps, class Store = PlainStore>
[[gnu::always_inline]] inline void keccak_f(Lane* s, const Store& store = {}) noexcept {
  Lane a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  Lane a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  Lane a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  Lane a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  Lane a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  static_assert(24 % Unroll == 0);
  for (std::size_t base = 0; base < 24; base += Unroll) {
#pragma GCC unroll 8
    for (std::size_t round = base; round < base + Unroll; ++round) {
      Lane c0;
      Ops::xor5(c0, a00, a01, a02, a03, a04);
      Lane c1;
      Ops::xor5(c1, a10, a11, a12, a13, a14);
      Lane c2;
      Ops::xor5(c2, a20, a21, a22, a23, a24);
      Lane c3;
      Ops::xor5(c3, a30, a31, a32, a33, a34);
      Lane c4;
      Ops::xor5(c4, a40, a41, a42, a43, a44);
      const Lane d0 = c4 ^ VELANTRA_KECCAK_ROTL(c1, 1);
      const Lane d1 = c0 ^ VELANTRA_KECCAK_ROTL(c2, 1);
      const Lane d2 = c1 ^ VELANTRA_KECCAK_ROTL(c3, 1);
      const Lane d3 = c2 ^ VELANTRA_KECCAK_ROTL(c4, 1);
      const Lane d4 = c3 ^ VELANTRA_KECCAK_ROTL(c0, 1);
      const Lane b00 = a00 ^ d0;
      const Lane b10 = VELANTRA_KECCAK_ROTL(a11 ^ d1, 44);
      const Lane b20 = VELANTRA_KECCAK_ROTL(a22 ^ d2, 43);
      const Lane b30 = VELANTRA_KECCAK_ROTL(a33 ^ d3, 21);
      const Lane b40 = VELANTRA_KECCAK_ROTL(a44 ^ d4, 14);
      const Lane b01 = VELANTRA_KECCAK_ROTL(a30 ^ d3, 28);
      const Lane b11 = VELANTRA_KECCAK_ROTL(a41 ^ d4, 20);
      const Lane b21 = VELANTRA_KECCAK_ROTL(a02 ^ d0, 3);
      const Lane b31 = VELANTRA_KECCAK_ROTL(a13 ^ d1, 45);
      const Lane b41 = VELANTRA_KECCAK_ROTL(a24 ^ d2, 61);
      const Lane b02 = VELANTRA_KECCAK_ROTL(a10 ^ d1, 1);
      const Lane b12 = VELANTRA_KECCAK_ROTL(a21 ^ d2, 6);
      const Lane b22 = VELANTRA_KECCAK_ROTL(a32 ^ d3, 25);
      const Lane b32 = VELANTRA_KECCAK_ROTL(a43 ^ d4, 8);
      const Lane b42 = VELANTRA_KECCAK_ROTL(a04 ^ d0, 18);
      const Lane b03 = VELANTRA_KECCAK_ROTL(a40 ^ d4, 27);
      const Lane b13 = VELANTRA_KECCAK_ROTL(a01 ^ d0, 36);
      const Lane b23 = VELANTRA_KECCAK_ROTL(a12 ^ d1, 10);
      const Lane b33 = VELANTRA_KECCAK_ROTL(a23 ^ d2, 15);
      const Lane b43 = VELANTRA_KECCAK_ROTL(a34 ^ d3, 56);
      const Lane b04 = VELANTRA_KECCAK_ROTL(a20 ^ d2, 62);
      const Lane b14 = VELANTRA_KECCAK_ROTL(a31 ^ d3, 55);
      const Lane b24 = VELANTRA_KECCAK_ROTL(a42 ^ d4, 39);
      const Lane b34 = VELANTRA_KECCAK_ROTL(a03 ^ d0, 41);
      const Lane b44 = VELANTRA_KECCAK_ROTL(a14 ^ d1, 2);
      Ops::chi(a00, b00, b10, b20);
      Ops::chi(a10, b10, b20, b30);
      Ops::chi(a20, b20, b30, b40);
      Ops::chi(a30, b30, b40, b00);
      Ops::chi(a40, b40, b00, b10);
      Ops::chi(a01, b01, b11, b21);
      Ops::chi(a11, b11, b21, b31);
      Ops::chi(a21, b21, b31, b41);
      Ops::chi(a31, b31, b41, b01);
      Ops::chi(a41, b41, b01, b11);
      Ops::chi(a02, b02, b12, b22);
      Ops::chi(a12, b12, b22, b32);
      Ops::chi(a22, b22, b32, b42);
      Ops::chi(a32, b32, b42, b02);
      Ops::chi(a42, b42, b02, b12);
      Ops::chi(a03, b03, b13, b23);
      Ops::chi(a13, b13, b23, b33);
      Ops::chi(a23, b23, b33, b43);
      Ops::chi(a33, b33, b43, b03);
      Ops::chi(a43, b43, b03, b13);
      Ops::chi(a04, b04, b14, b24);
      Ops::chi(a14, b14, b24, b34);
      Ops::chi(a24, b24, b34, b44);
      Ops::chi(a34, b34, b44, b04);
      Ops::chi(a44, b44, b04, b14);
      a00 ^= kRoundConstants[round];
    }
  }
  store(s, 0, a00), store(s, 1, a10), store(s, 2, a20), store(s, 3, a30), store(s, 4, a40);
  store(s, 5, a01), store(s, 6, a11), store(s, 7, a21), store(s, 8, a31), store(s, 9, a41);
  store(s, 10, a02), store(s, 11, a12), store(s, 12, a22), store(s, 13, a32), store(s, 14, a42);
  store(s, 15, a03), store(s, 16, a13), store(s, 17, a23), store(s, 18, a33), store(s, 19, a43);
  store(s, 20, a04), store(s, 21, a14), store(s, 22, a24), store(s, 23, a34), store(s, 24, a44);
}

#undef VELANTRA_KECCAK_ROTL

// Four states side by side: lane i of instance n is StateX4::lanes[4 * i + n], so one vector
// of four words holds lane i of all four states. LaneX8 is the same for eight (StateX8).
using LaneX4 = std::uint64_t __attribute__((vector_size(32)));
using LaneX8 = std::uint64_t __attribute__((vector_size(64)));

// permute_lanes_portable permutes the states named in lanes one at a time.
void permute_lanes_portable(StateX4& s, unsigned lanes) noexcept {
  State one;
  for (std::size_t n = 0; n < 4; ++n) {
    if ((lanes >> n & 1) == 0) continue;
    for (std::size_t i = 0; i < 25; ++i) one[i] = s.lanes[4 * i + n];
    keccak_f(one.data());
    for (std::size_t i = 0; i < 25; ++i) s.lanes[4 * i + n] = one[i];
  }
  secure_wipe_object(one);
}

void permute_x4_portable(StateX4& s) noexcept {
  permute_lanes_portable(s, kAllLanes);
}

[[gnu::target("avx2")]] void permute_x4_avx2(StateX4& s) noexcept {
  keccak_f(reinterpret_cast<LaneX4*>(s.lanes.data()));
}

#if defined(__x86_64__)
// TernaryOps does theta's parity in two three-input XORs and chi's step in one, with
// AVX-512VL's three-input logic instruction (its immediate is the truth table). Only for
// code compiled for AVX-512VL: the builtins are checked where they are finally inlined. The
// vectors never cross a call (everything here is inlined), so the warning that a vector
// result would change the calling convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
struct TernaryOps {
#if defined(__clang__)
  // Clang checks the builtins where they are written, in a function without the AVX-512
  // target, and forms the three-input instruction from plain expressions on its own.
  template <class Lane>
  [[gnu::always_inline]] static void xor5(Lane& out, const Lane& a, const Lane& b, const Lane& c,
                                          const Lane& d, const Lane& e) noexcept {
    out = a ^ b ^ c ^ d ^ e;
  }
  template <class Lane>
  [[gnu::always_inline]] static void chi(Lane& out, const Lane& a, const Lane& b, const Lane& c) noexcept {
    out = a ^ (~b & c);
  }
#else
  using V = long long __attribute__((vector_size(32)));
  using V8 = long long __attribute__((vector_size(64)));
  static constexpr int kXor3 = 0x96;
  static constexpr int kXorAndNot = 0xD2;  // a ^ (~b & c)

  [[gnu::always_inline]] static void xor5(LaneX4& out, const LaneX4& a, const LaneX4& b, const LaneX4& c,
                                          const LaneX4& d, const LaneX4& e) noexcept {
    const V abc = __builtin_ia32_pternlogq256_mask(V(a), V(b), V(c), kXor3, 0xFF);
    out = LaneX4(__builtin_ia32_pternlogq256_mask(abc, V(d), V(e), kXor3, 0xFF));
  }
  [[gnu::always_inline]] static void chi(LaneX4& out, const LaneX4& a, const LaneX4& b,
                                         const LaneX4& c) noexcept {
    out = LaneX4(__builtin_ia32_pternlogq256_mask(V(a), V(b), V(c), kXorAndNot, 0xFF));
  }
  [[gnu::always_inline]] static void xor5(LaneX8& out, const LaneX8& a, const LaneX8& b, const LaneX8& c,
                                          const LaneX8& d, const LaneX8& e) noexcept {
    const V8 abc = __builtin_ia32_pternlogq512_mask(V8(a), V8(b), V8(c), kXor3, 0xFF);
    out = LaneX8(__builtin_ia32_pternlogq512_mask(abc, V8(d), V8(e), kXor3, 0xFF));
  }
  [[gnu::always_inline]] static void chi(LaneX8& out, const LaneX8& a, const LaneX8& b,
                                         const LaneX8& c) noexcept {
    out = LaneX8(__builtin_ia32_pternlogq512_mask(V8(a), V8(b), V8(c), kXorAndNot, 0xFF));
  }
#endif
};
#pragma GCC diagnostic pop
#endif

// AVX-512VL adds a vector rotate and 32 vector registers, enough for all 25 lanes.
[[gnu::target("avx512f,avx512vl")]] void permute_x4_avx512(StateX4& s) noexcept {
  keccak_f<LaneX4, 2, TernaryOps>(reinterpret_cast<LaneX4*>(s.lanes.data()));
}

#if defined(__x86_64__)
// Eight states in 512-bit vectors. Where the vector unit is that wide, eight states cost about
// what four do in 256-bit vectors (about 200 ns either way on the AMD EPYC we measure on);
// where it splits each vector in two, what two four-way permutations do.
// KeepStore writes back only the states the mask does not keep, so a state that waits for its
// input rides along unchanged.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
struct KeepStore {
  LaneX8 keep;  // all ones in the words of the states to leave as they were
  [[gnu::always_inline]] void operator()(LaneX8* s, std::size_t i, const LaneX8& v) const noexcept {
    s[i] = (v & ~keep) | (s[i] & keep);
  }
};
#pragma GCC diagnostic pop

[[gnu::target("avx512f,avx512vl")]] void permute_x8_avx512(StateX8& s, unsigned lanes) noexcept {
  auto* wide = reinterpret_cast<LaneX8*>(s.lanes.data());
  if ((lanes & kAllLanesX8) == kAllLanesX8) {
    keccak_f<LaneX8, 2, TernaryOps>(wide);
    return;
  }
  LaneX8 keep;
  for (std::size_t n = 0; n < 8; ++n) keep[n] = (lanes >> n & 1) != 0 ? 0 : ~std::uint64_t{0};
  keccak_f<LaneX8, 2, TernaryOps>(wide, KeepStore{keep});
}
#endif

void permute_x8_portable(StateX8& s, unsigned lanes) noexcept {
  State one;
  for (std::size_t n = 0; n < 8; ++n) {
    if ((lanes >> n & 1) == 0) continue;
    for (std::size_t i = 0; i < 25; ++i) one[i] = s.lanes[8 * i + n];
    keccak_f(one.data());
    for (std::size_t i = 0; i < 25; ++i) s.lanes[8 * i + n] = one[i];
  }
  secure_wipe_object(one);
}

constexpr std::array kX8Backends = {
#if defined(__x86_64__)
    X8Backend{"avx512", permute_x8_avx512},
#endif
    X8Backend{"portable", permute_x8_portable},
};

constexpr std::array kX4Backends = {
    X4Backend{"avx512", permute_x4_avx512},
    X4Backend{"avx2", permute_x4_avx2},
    X4Backend{"portable", permute_x4_portable},
};

bool cpu_runs(std::string_view backend) noexcept {
  if (backend == "avx512") return cpu::has_avx512vl();
  if (backend == "avx2") return cpu::has_avx2();
  return true;
}

// The fastest backend this CPU runs, chosen once. All backends compute the same function;
// they differ only in speed, and none has data-dependent timing.
X4Backend::Fn best_x4() noexcept {
  for (const X4Backend& b : kX4Backends) {
    if (cpu_runs(b.name)) return b.permute;
  }
  return permute_x4_portable;
}

#if defined(__x86_64__)
// The same rounds where and-not and non-destructive rotates save a copy in every step.
[[gnu::target("bmi,bmi2")]] void permute_bmi2(State& state) noexcept {
  keccak_f(state.data());
}

// One state in the first of four vector lanes. With AVX-512's rotates and three-input logic
// the four-way rounds take about 60% of the time of the scalar ones, even with three lanes
// idle, so a lone sponge (the hashes G and H, every SHAKE stream run on its own) gains too.
[[gnu::target("avx512f,avx512vl")]] void permute_in_lane_avx512(State& state) noexcept {
  LaneX4 lanes[25];
  for (std::size_t i = 0; i < 25; ++i) lanes[i] = LaneX4{state[i], 0, 0, 0};
  keccak_f<LaneX4, 2>(lanes);
  for (std::size_t i = 0; i < 25; ++i) state[i] = lanes[i][0];
  secure_wipe_object(lanes);
}
#endif

void permute_portable(State& state) noexcept {
  keccak_f(state.data());
}

constexpr std::array kBackends = {
#if defined(__x86_64__)
    Backend{"avx512-lane", permute_in_lane_avx512},
    Backend{"bmi2", permute_bmi2},
#endif
    Backend{"portable", permute_portable},
};

bool cpu_runs_single(std::string_view backend) noexcept {
  if (backend == "avx512-lane") return cpu::has_avx512vl();
  if (backend == "bmi2") return cpu::has_bmi2();
  return true;
}

// The fastest single-state permutation this CPU runs, chosen once.
Backend::Fn best_permute() noexcept {
  for (const Backend& b : kBackends) {
    if (cpu_runs_single(b.name)) return b.permute;
  }
  return permute_portable;
}

}  // namespace

std::vector<Backend> backends() {
  std::vector<Backend> usable;
  for (const Backend& b : kBackends) {
    if (cpu_runs_single(b.name)) usable.push_back(b);
  }
  return usable;
}

void permute(State& state) noexcept {
  static const Backend::Fn fn = best_permute();
  fn(state);
}

void permute_x4(StateX4& state, unsigned lanes) noexcept {
  static const X4Backend::Fn fn = best_x4();
  // The lane mask is public (which sponges a batch holds, never their contents).
  if (fn == permute_x4_portable) {
    permute_lanes_portable(state, lanes);
  } else {
    fn(state);
  }
}

bool x8_is_wide() noexcept {
  static const bool wide = x8_backends().front().name != "portable";
  return wide;
}

void permute_x8(StateX8& state) noexcept {
  // Chosen once, like every backend: the fastest this CPU runs, the portable one where vector
  // paths are switched off.
  static const X8Backend::Fn fn = x8_backends().front().permute;
  fn(state, kAllLanesX8);
}

std::vector<X4Backend> x4_backends() {
  std::vector<X4Backend> usable;
  for (const X4Backend& b : kX4Backends) {
    if (cpu_runs(b.name)) usable.push_back(b);
  }
  return usable;
}

template <std::size_t Rate, std::uint8_t Domain>
Sponge<Rate, Domain>::~Sponge() {
  secure_wipe_object(state_);
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::reset() noexcept {
  secure_wipe_object(state_);
  pos_ = 0;
  squeezing_ = false;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::absorb(std::span<const std::uint8_t> in) noexcept {
  const std::uint8_t* p = in.data();
  std::size_t len = in.size();
  while (len > 0) {
    const std::size_t take = std::min(len, Rate - pos_);
    xor_bytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    len -= take;
    if (pos_ == Rate) {
      permute(state_);
      pos_ = 0;
    }
  }
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::finalize() noexcept {
  const std::uint8_t domain = Domain;
  const std::uint8_t last = 0x80;
  xor_bytes(state_, pos_, &domain, 1);
  xor_bytes(state_, Rate - 1, &last, 1);
  permute(state_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finalize();
  std::uint8_t* p = out.data();
  std::size_t len = out.size();
  while (len > 0) {
    if (pos_ == Rate) {
      permute(state_);
      pos_ = 0;
    }
    const std::size_t take = std::min(len, Rate - pos_);
    extract_bytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    len -= take;
  }
}

template <std::size_t Rate, std::uint8_t Domain>
void Sponge<Rate, Domain>::squeeze_blocks(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finalize();
  std::uint8_t* p = out.data();
  for (std::size_t left = out.size() / Rate; left > 0; --left) {
    // pos_ is 0 only right after finalising, when the first block is ready; otherwise the
    // rest of the current block (if any) is skipped.
    if (pos_ != 0) permute(state_);
    extract_bytes(state_, 0, p, Rate);
    p += Rate;
    pos_ = Rate;
  }
}

namespace {

std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  if constexpr (kLittleEndian) {
    std::memcpy(&v, p, 8);
  } else {
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  }
  return v;
}

void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  if constexpr (kLittleEndian) {
    std::memcpy(p, &v, 8);
  } else {
    for (std::size_t i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

}  // namespace

namespace {

// xor_lane adds in into state n of a W-way interleaved state, from byte offset on.
template <std::size_t W>
void xor_lane(std::uint64_t* lanes, std::size_t n, std::size_t offset,
              std::span<const std::uint8_t> in) noexcept {
  assert(n < W && offset + in.size() <= 200);
  const std::uint8_t* p = in.data();
  const std::size_t len = in.size();
  std::size_t i = 0;
  for (; i < len && (offset + i) % 8 != 0; ++i) {
    lanes[W * ((offset + i) / 8) + n] ^= std::uint64_t{p[i]} << (8 * ((offset + i) % 8));
  }
  for (; i + 8 <= len; i += 8) lanes[W * ((offset + i) / 8) + n] ^= load_le64(p + i);
  for (; i < len; ++i) lanes[W * ((offset + i) / 8) + n] ^= std::uint64_t{p[i]} << (8 * ((offset + i) % 8));
}

}  // namespace

void xor_bytes(StateX4& s, std::size_t n, std::size_t offset, std::span<const std::uint8_t> in) noexcept {
  xor_lane<4>(s.lanes.data(), n, offset, in);
}

void extract_bytes(const StateX4& s, std::size_t n, std::size_t offset,
                   std::span<std::uint8_t> out) noexcept {
  assert(n < 4 && offset + out.size() <= 200);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = offset + i;
    out[i] = static_cast<std::uint8_t>(s.lanes[4 * (at / 8) + n] >> (8 * (at % 8)));
  }
}

namespace {

// The largest rate a lane job uses (SHAKE128), in 64-bit words.
constexpr std::size_t kMaxRateWords = 168 / 8;
// Rows of whole 8-word groups, so the eight-way transposition stores without a ragged end.
constexpr std::size_t kBlockRowWords = 24;
static_assert(kBlockRowWords >= kMaxRateWords && kBlockRowWords % 8 == 0);
template <std::size_t W>
using LaneBlocks = std::array<std::array<std::uint8_t, 8 * kBlockRowWords>, W>;

// blocks_portable copies the first `words` words of each state named in lanes, as bytes.
template <std::size_t W>
void blocks_portable(const std::uint64_t* s, LaneBlocks<W>& out, unsigned lanes, std::size_t words) noexcept {
  for (std::size_t n = 0; n < W; ++n) {
    if ((lanes >> n & 1) == 0) continue;
    for (std::size_t i = 0; i < words; ++i) store_le64(out[n].data() + 8 * i, s[W * i + n]);
  }
}

#if defined(__x86_64__)
// blocks_avx2 does the same for all four states, transposing four words of four states at a
// time (x86 is little-endian, so a word's bytes are already in order).
[[gnu::target("avx2")]] void blocks_avx2(const StateX4& s, LaneBlocks<4>& out) noexcept {
  const auto* rows = reinterpret_cast<const __m256i*>(s.lanes.data());
  std::size_t i = 0;
  for (; i + 4 <= kMaxRateWords; i += 4) {
    const __m256i r0 = _mm256_load_si256(rows + i);
    const __m256i r1 = _mm256_load_si256(rows + i + 1);
    const __m256i r2 = _mm256_load_si256(rows + i + 2);
    const __m256i r3 = _mm256_load_si256(rows + i + 3);
    const __m256i lo01 = _mm256_unpacklo_epi64(r0, r1);  // states 0 and 2 of words i, i+1
    const __m256i hi01 = _mm256_unpackhi_epi64(r0, r1);  // states 1 and 3
    const __m256i lo23 = _mm256_unpacklo_epi64(r2, r3);
    const __m256i hi23 = _mm256_unpackhi_epi64(r2, r3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0].data() + 8 * i),
                        _mm256_permute2x128_si256(lo01, lo23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1].data() + 8 * i),
                        _mm256_permute2x128_si256(hi01, hi23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2].data() + 8 * i),
                        _mm256_permute2x128_si256(lo01, lo23, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3].data() + 8 * i),
                        _mm256_permute2x128_si256(hi01, hi23, 0x31));
  }
  for (; i < kMaxRateWords; ++i) {
    for (std::size_t n = 0; n < 4; ++n) std::memcpy(out[n].data() + 8 * i, &s.lanes[4 * i + n], 8);
  }
}
#endif

void lane_blocks(const StateX4& s, LaneBlocks<4>& out, unsigned lanes) noexcept {
#if defined(__x86_64__)
  static const bool wide = kLittleEndian && cpu::has_avx2();
  if (wide) {
    blocks_avx2(s, out);
    return;
  }
#endif
  blocks_portable<4>(s.lanes.data(), out, lanes, kMaxRateWords);
}

#if defined(__x86_64__)
// blocks_avx512 takes out the first 24 words of all eight states, as eight-by-eight
// transpositions of 64-bit words (three rounds of eight shuffles each). Written as generic
// shuffles: GCC 12's shuffle intrinsics trip its own uninitialised-value warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::target("avx512f")]] void blocks_avx512(const StateX8& s, LaneBlocks<8>& out) noexcept {
  const auto* rows = reinterpret_cast<const LaneX8*>(s.lanes.data());
  for (std::size_t at = 0; at < kBlockRowWords; at += 8) {
    // t[2k] holds words 2k, 2k+1 of the even states, t[2k+1] of the odd ones.
    LaneX8 t[8];
    for (std::size_t k = 0; k < 4; ++k) {
      const LaneX8 a = rows[at + 2 * k];
      const LaneX8 b = rows[at + 2 * k + 1];
      t[2 * k] = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
      t[2 * k + 1] = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
    }
    // u: words 0-3 (u[0..3]) or 4-7 (u[4..7]) of states {0,4}, {2,6}, {1,5}, {3,7}.
    LaneX8 u[8];
    for (std::size_t h = 0; h < 2; ++h) {
      u[4 * h + 0] = __builtin_shufflevector(t[4 * h + 0], t[4 * h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * h + 1] = __builtin_shufflevector(t[4 * h + 0], t[4 * h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[4 * h + 2] = __builtin_shufflevector(t[4 * h + 1], t[4 * h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[4 * h + 3] = __builtin_shufflevector(t[4 * h + 1], t[4 * h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    constexpr std::size_t kStateOf[4] = {0, 2, 1, 3};
    for (std::size_t q = 0; q < 4; ++q) {
      const std::size_t n = kStateOf[q];
      const LaneX8 low = __builtin_shufflevector(u[q], u[4 + q], 0, 1, 2, 3, 8, 9, 10, 11);
      const LaneX8 high = __builtin_shufflevector(u[q], u[4 + q], 4, 5, 6, 7, 12, 13, 14, 15);
      std::memcpy(out[n].data() + 8 * at, &low, sizeof low);
      std::memcpy(out[n + 4].data() + 8 * at, &high, sizeof high);
    }
  }
}
#pragma GCC diagnostic pop

// clear_avx512 zeroes the states named in lanes.
[[gnu::target("avx512f")]] void clear_avx512(StateX8& s, unsigned lanes) noexcept {
  const __mmask8 m = static_cast<__mmask8>(lanes);
  for (std::size_t i = 0; i < 25; ++i) {
    _mm512_mask_storeu_epi64(s.lanes.data() + 8 * i, m, _mm512_setzero_si512());
  }
}
#endif

void lane_blocks(const StateX8& s, LaneBlocks<8>& out, unsigned lanes) noexcept {
#if defined(__x86_64__)
  static const bool wide = cpu::has_avx512vl();
  if (wide) {
    blocks_avx512(s, out);
    return;
  }
#endif
  blocks_portable<8>(s.lanes.data(), out, lanes, kMaxRateWords);
}

// clear_lanes zeroes the states named in lanes.
template <std::size_t W, class Wide>
void clear_lanes(Wide& s, unsigned lanes) noexcept {
#if defined(__x86_64__)
  if constexpr (W == 8) {
    static const bool wide = cpu::has_avx512vl();
    if (wide) {
      clear_avx512(s, lanes);
      return;
    }
  }
#endif
  for (std::size_t n = 0; n < W; ++n) {
    if ((lanes >> n & 1) == 0) continue;
    for (std::size_t i = 0; i < 25; ++i) s.lanes[W * i + n] = 0;
  }
}

// schedule_lane_jobs is run_lane_jobs over W lanes of a Wide state. permute(state, busy,
// loaded) permutes the loaded lanes and must leave the busy ones that are not loaded (they wait
// for input) as they were.
template <std::size_t W, class Wide, class Permute>
void schedule_lane_jobs(std::span<const LaneJob> jobs, const Permute& permute) noexcept {
  constexpr std::size_t kIdle = static_cast<std::size_t>(-1);
  struct Lane {
    std::size_t job = kIdle;
    std::size_t absorbed = 0;
    bool squeezing = false;  // padded: every permutation from here on yields a block
    bool loaded = false;     // holds what the next permutation needs
  };
  constexpr unsigned kAll = (1u << W) - 1;
  Wide state;
  clear_lanes<W>(state, kAll);
  std::array<Lane, W> lanes;
  LaneBlocks<W> blocks;
  std::size_t next = 0;
  unsigned used = 0;  // lanes that have taken a job

  // load absorbs the next block of lane n's input, or the padded remainder, after which the
  // lane squeezes. It leaves the lane unloaded while that part of the input is not there yet.
  const auto load = [&](std::size_t n) noexcept {
    Lane& lane = lanes[n];
    const LaneJob& job = jobs[lane.job];
    const std::size_t have = job.available != nullptr ? job.available(job.context) : job.input.size();
    const std::size_t left = job.input.size() - lane.absorbed;
    if (left >= job.rate) {
      if (have < lane.absorbed + job.rate) return;
      xor_lane<W>(state.lanes.data(), n, 0, job.input.subspan(lane.absorbed, job.rate));
      lane.absorbed += job.rate;
    } else {
      if (have < job.input.size()) return;
      const std::uint8_t last = 0x80;
      xor_lane<W>(state.lanes.data(), n, 0, job.input.subspan(lane.absorbed));
      xor_lane<W>(state.lanes.data(), n, left, std::span(&job.domain, 1));
      xor_lane<W>(state.lanes.data(), n, job.rate - 1, std::span(&last, 1));
      lane.absorbed = job.input.size();
      lane.squeezing = true;
    }
    lane.loaded = true;
  };

  for (;;) {
    unsigned busy = 0;
    unsigned loaded = 0;
    unsigned started = 0;
    for (std::size_t n = 0; n < W; ++n) {
      Lane& lane = lanes[n];
      if (lane.job == kIdle && next < jobs.size()) {
        started |= 1u << n;
        lane = Lane{};
        lane.job = next++;
      }
    }
    // A lane that has run a job is cleared before it takes the next; the others start cleared.
    if ((started & used) != 0) clear_lanes<W>(state, started & used);
    used |= started;
    for (std::size_t n = 0; n < W; ++n) {
      Lane& lane = lanes[n];
      if (lane.job == kIdle) continue;
      busy |= 1u << n;
      if (!lane.loaded) load(n);
      loaded |= lane.loaded ? 1u << n : 0u;
    }
    if (busy == 0) break;
    // A lane waits only for input that jobs in other lanes make available; with none of them
    // running it would wait for ever.
    if (loaded == 0) std::abort();
    // Which lanes wait and which squeeze is public (it follows the jobs' lengths, take's answers
    // and how much input is there).
    permute(state, busy, loaded);
    unsigned squeezing = 0;
    for (std::size_t n = 0; n < W; ++n)
      squeezing |= (loaded >> n & 1) != 0 && lanes[n].squeezing ? 1u << n : 0u;
    if (squeezing != 0) lane_blocks(state, blocks, squeezing);
    for (std::size_t n = 0; n < W; ++n) {
      Lane& lane = lanes[n];
      if ((loaded >> n & 1) == 0) continue;
      if (!lane.squeezing) {
        lane.loaded = false;
        continue;
      }
      const LaneJob& job = jobs[lane.job];
      if (job.take(job.context, std::span(blocks[n]).first(job.rate))) lane.job = kIdle;
    }
  }
  secure_wipe_object(state);
  secure_wipe_object(blocks);
}

}  // namespace

void run_lane_jobs(std::span<const LaneJob> jobs) noexcept {
  std::array<std::array<std::uint64_t, 25>, 4> kept;
  // The four-way permutations change every lane, so a waiting lane's state is kept aside.
  schedule_lane_jobs<4, StateX4>(jobs, [&](StateX4& state, unsigned busy, unsigned loaded) noexcept {
    const unsigned waiting = busy & ~loaded;
    for (std::size_t n = 0; n < 4; ++n) {
      if ((waiting >> n & 1) == 0) continue;
      for (std::size_t i = 0; i < 25; ++i) kept[n][i] = state.lanes[4 * i + n];
    }
    permute_x4(state, loaded);
    for (std::size_t n = 0; n < 4; ++n) {
      if ((waiting >> n & 1) == 0) continue;
      for (std::size_t i = 0; i < 25; ++i) state.lanes[4 * i + n] = kept[n][i];
    }
  });
  secure_wipe_object(kept);
}

void run_lane_jobs_x8(std::span<const LaneJob> jobs, X8Backend::Fn permute) noexcept {
  // Idle lanes are permuted along when that is free (their state is cleared when they take a
  // job); only the waiting ones must stay as they were.
  schedule_lane_jobs<8, StateX8>(jobs, [&](StateX8& state, unsigned busy, unsigned loaded) noexcept {
    permute(state, kAllLanesX8 & ~(busy & ~loaded));
  });
}

std::vector<X8Backend> x8_backends() {
  std::vector<X8Backend> usable;
  for (const X8Backend& b : kX8Backends) {
    if (cpu_runs(b.name)) usable.push_back(b);
  }
  return usable;
}

std::size_t wide_lanes() noexcept {
  static const std::size_t lanes = x8_backends().front().name != "portable" ? 8 : 4;
  return lanes;
}

void run_lane_jobs_wide(std::span<const LaneJob> jobs) noexcept {
  static const X8Backend::Fn fn = x8_backends().front().permute;
  if (wide_lanes() == 8) {
    run_lane_jobs_x8(jobs, fn);
  } else {
    run_lane_jobs(jobs);
  }
}

template <std::size_t Rate, std::uint8_t Domain>
SpongeX4<Rate, Domain>::~SpongeX4() {
  secure_wipe_object(state_);
}

template <std::size_t Rate, std::uint8_t Domain>
void SpongeX4<Rate, Domain>::absorb_once(const std::array<std::span<const std::uint8_t>, 4>& in,
                                         unsigned lanes) noexcept {
  lanes_ = lanes & kAllLanes;
  const std::size_t len = in[0].size();
  assert(std::all_of(in.begin(), in.end(), [&](auto m) { return m.size() == len; }));
  std::size_t at = 0;
  for (; len - at >= Rate; at += Rate) {
    for (std::size_t n = 0; n < 4; ++n) xor_bytes(state_, n, 0, in[n].subspan(at, Rate));
    permute_x4(state_, lanes_);
  }
  const std::uint8_t domain = Domain;
  const std::uint8_t last = 0x80;
  for (std::size_t n = 0; n < 4; ++n) {
    xor_bytes(state_, n, 0, in[n].subspan(at));
    xor_bytes(state_, n, len - at, std::span(&domain, 1));
    xor_bytes(state_, n, Rate - 1, std::span(&last, 1));
  }
  permute_x4(state_, lanes_);
  fresh_ = true;
}

template <std::size_t Rate, std::uint8_t Domain>
void SpongeX4<Rate, Domain>::squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out,
                                            unsigned lanes) noexcept {
  static_assert(Rate % 8 == 0);
  lanes_ &= lanes;
  const std::size_t blocks = out[0].size() / Rate;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (!fresh_) permute_x4(state_, lanes_);
    fresh_ = false;
    for (std::size_t n = 0; n < 4; ++n) {
      if ((lanes_ >> n & 1) == 0) continue;
      std::uint8_t* p = out[n].data() + b * Rate;
      for (std::size_t i = 0; i < Rate / 8; ++i) store_le64(p + 8 * i, state_.lanes[4 * i + n]);
    }
  }
}

template class SpongeX4<168, 0x1F>;
template class SpongeX4<136, 0x1F>;

template class Sponge<168, 0x1F>;
template class Sponge<136, 0x1F>;
template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept {
  Sha3_256 h;
  h.absorb(in);
  std::array<std::uint8_t, 32> out;
  h.squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept {
  Sha3_512 h;
  h.absorb(in);
  std::array<std::uint8_t, 64> out;
  h.squeeze(out);
  return out;
}

void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
  Shake128 x;
  x.absorb(in);
  x.squeeze(out);
}

void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept {
  Shake256 x;
  x.absorb(in);
  x.squeeze(out);
}

}  // namespace velantra_pqc::keccak
