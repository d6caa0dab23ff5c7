#include "velantra_pqc/keccak.hpp"

#include <bit>
#include <cstring>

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

constexpr std::uint64_t rotl(std::uint64_t v, int n) noexcept {
  return std::rotl(v, n);
}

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

}  // namespace

void permute(State& s) noexcept {
  // Lanes live in locals named a<x><y> (state index x + 5y) so the compiler keeps them in
  // registers across the fully written-out round.
  std::uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
  std::uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
  std::uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
  std::uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
  std::uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
  for (std::size_t round = 0; round < 24; ++round) {
    const std::uint64_t c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    const std::uint64_t c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    const std::uint64_t c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    const std::uint64_t c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    const std::uint64_t c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);
    const std::uint64_t b00 = (a00 ^ d0);
    const std::uint64_t b10 = rotl(a11 ^ d1, 44);
    const std::uint64_t b20 = rotl(a22 ^ d2, 43);
    const std::uint64_t b30 = rotl(a33 ^ d3, 21);
    const std::uint64_t b40 = rotl(a44 ^ d4, 14);
    const std::uint64_t b01 = rotl(a30 ^ d3, 28);
    const std::uint64_t b11 = rotl(a41 ^ d4, 20);
    const std::uint64_t b21 = rotl(a02 ^ d0, 3);
    const std::uint64_t b31 = rotl(a13 ^ d1, 45);
    const std::uint64_t b41 = rotl(a24 ^ d2, 61);
    const std::uint64_t b02 = rotl(a10 ^ d1, 1);
    const std::uint64_t b12 = rotl(a21 ^ d2, 6);
    const std::uint64_t b22 = rotl(a32 ^ d3, 25);
    const std::uint64_t b32 = rotl(a43 ^ d4, 8);
    const std::uint64_t b42 = rotl(a04 ^ d0, 18);
    const std::uint64_t b03 = rotl(a40 ^ d4, 27);
    const std::uint64_t b13 = rotl(a01 ^ d0, 36);
    const std::uint64_t b23 = rotl(a12 ^ d1, 10);
    const std::uint64_t b33 = rotl(a23 ^ d2, 15);
    const std::uint64_t b43 = rotl(a34 ^ d3, 56);
    const std::uint64_t b04 = rotl(a20 ^ d2, 62);
    const std::uint64_t b14 = rotl(a31 ^ d3, 55);
    const std::uint64_t b24 = rotl(a42 ^ d4, 39);
    const std::uint64_t b34 = rotl(a03 ^ d0, 41);
    const std::uint64_t b44 = rotl(a14 ^ d1, 2);
    a00 = b00 ^ (~b10 & b20);
    a10 = b10 ^ (~b20 & b30);
    a20 = b20 ^ (~b30 & b40);
    a30 = b30 ^ (~b40 & b00);
    a40 = b40 ^ (~b00 & b10);
    a01 = b01 ^ (~b11 & b21);
    a11 = b11 ^ (~b21 & b31);
    a21 = b21 ^ (~b31 & b41);
    a31 = b31 ^ (~b41 & b01);
    a41 = b41 ^ (~b01 & b11);
    a02 = b02 ^ (~b12 & b22);
    a12 = b12 ^ (~b22 & b32);
    a22 = b22 ^ (~b32 & b42);
    a32 = b32 ^ (~b42 & b02);
    a42 = b42 ^ (~b02 & b12);
    a03 = b03 ^ (~b13 & b23);
    a13 = b13 ^ (~b23 & b33);
    a23 = b23 ^ (~b33 & b43);
    a33 = b33 ^ (~b43 & b03);
    a43 = b43 ^ (~b03 & b13);
    a04 = b04 ^ (~b14 & b24);
    a14 = b14 ^ (~b24 & b34);
    a24 = b24 ^ (~b34 & b44);
    a34 = b34 ^ (~b44 & b04);
    a44 = b44 ^ (~b04 & b14);
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00, s[1] = a10, s[2] = a20, s[3] = a30, s[4] = a40;
  s[5] = a01, s[6] = a11, s[7] = a21, s[8] = a31, s[9] = a41;
  s[10] = a02, s[11] = a12, s[12] = a22, s[13] = a32, s[14] = a42;
  s[15] = a03, s[16] = a13, s[17] = a23, s[18] = a33, s[19] = a43;
  s[20] = a04, s[21] = a14, s[22] = a24, s[23] = a34, s[24] = a44;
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
