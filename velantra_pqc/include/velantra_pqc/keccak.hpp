#pragma once

// Keccak-f[1600] and the sponge constructions built on it: SHA3-256, SHA3-512, SHAKE128 and
// SHAKE256. The sponge absorbs any number of times, then squeezes any number of times, which
// the lattice schemes need for rejection sampling (OpenSSL 3.0 squeezes a XOF only once).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velantra_pqc::keccak {

using State = std::array<std::uint64_t, 25>;

// StateX4 is four independent states interleaved: lane i of state n is lanes[4 * i + n].
struct alignas(32) StateX4 {
  std::array<std::uint64_t, 100> lanes;
};

// StateX8 is eight independent states interleaved: lane i of state n is lanes[8 * i + n].
struct alignas(64) StateX8 {
  std::array<std::uint64_t, 200> lanes;
};

// permute applies the 24-round Keccak-f[1600] permutation in place.
void permute(State& state) noexcept;

// A lane mask names the states of a StateX4 in use: bit n stands for state n.
inline constexpr unsigned kAllLanes = 0xF;

// permute_x4 permutes the states of a StateX4 named in lanes. It uses the widest vector unit the
// CPU offers (chosen once at run time) and costs little more than one permute where there is
// one. A state left out of lanes ends unspecified: a vector unit permutes all four for the price
// of one, while the portable code skips it, so half-empty batches cost half as much there.
void permute_x4(StateX4& state, unsigned lanes = kAllLanes) noexcept;

// permute_x8 permutes the eight states of a StateX8: one AVX-512 permutation where the CPU has
// it, else eight single ones. x8_is_wide tells which, so callers pick the eight-way batches only
// where they pay.
void permute_x8(StateX8& state) noexcept;
[[nodiscard]] bool x8_is_wide() noexcept;

// Sponge with a rate of Rate bytes and the domain-separation bits Domain (0x06 for SHA-3,
// 0x1F for SHAKE). The state is wiped on destruction because inputs are often secret seeds.
template <std::size_t Rate, std::uint8_t Domain>
class Sponge {
 public:
  static constexpr std::size_t kRate = Rate;

  Sponge() = default;
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;
  ~Sponge();

  // absorb feeds more input; only valid before the first squeeze.
  void absorb(std::span<const std::uint8_t> in) noexcept;
  // squeeze writes the next out.size() output bytes; the first call pads and finalises.
  void squeeze(std::span<std::uint8_t> out) noexcept;
  // squeeze_blocks writes out.size() / Rate whole blocks (a remainder of out is left alone);
  // faster for samplers that consume blocks. After a partial squeeze it starts at the next
  // block boundary.
  void squeeze_blocks(std::span<std::uint8_t> out) noexcept;
  // reset returns to the empty, absorbing state.
  void reset() noexcept;

 private:
  void finalize() noexcept;

  State state_{};
  std::size_t pos_ = 0;  // absorb: bytes in the current block; squeeze: bytes used of it
  bool squeezing_ = false;
};

using Shake128 = Sponge<168, 0x1F>;
using Shake256 = Sponge<136, 0x1F>;
using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;

// xor_bytes adds in into state n of s, starting at byte offset (bytes numbered little-endian
// through the lanes); offset + in.size() is at most 200.
void xor_bytes(StateX4& s, std::size_t n, std::size_t offset, std::span<const std::uint8_t> in) noexcept;
// extract_bytes copies out.size() bytes of state n of s, starting at byte offset.
void extract_bytes(const StateX4& s, std::size_t n, std::size_t offset, std::span<std::uint8_t> out) noexcept;

// SpongeX4 runs four sponges of one kind side by side, for samplers that draw several
// independent streams (matrix entries, noise polynomials) from inputs of equal length.
template <std::size_t Rate, std::uint8_t Domain>
class SpongeX4 {
 public:
  static constexpr std::size_t kRate = Rate;

  SpongeX4() = default;
  SpongeX4(const SpongeX4&) = delete;
  SpongeX4& operator=(const SpongeX4&) = delete;
  ~SpongeX4();

  // absorb_once absorbs in[n] into sponge n, all four of the same length, and finalises.
  // Called once, before any squeeze. Only the sponges named in the lane mask are wanted; the
  // others' input is still read but their output is never written.
  void absorb_once(const std::array<std::span<const std::uint8_t>, 4>& in,
                   unsigned lanes = kAllLanes) noexcept;
  // squeeze_blocks writes the next out[n].size() / Rate blocks of sponge n into out[n]; the
  // four spans have the same size. A sponge left out of lanes is dropped for good: its out[n] is
  // not written, now or later.
  void squeeze_blocks(const std::array<std::span<std::uint8_t>, 4>& out, unsigned lanes = kAllLanes) noexcept;

 private:
  StateX4 state_{};
  unsigned lanes_ = kAllLanes;  // the sponges still wanted
  bool fresh_ = false;          // the first block after finalising has not been read yet
};

using Shake128X4 = SpongeX4<168, 0x1F>;
using Shake256X4 = SpongeX4<136, 0x1F>;

extern template class SpongeX4<168, 0x1F>;
extern template class SpongeX4<136, 0x1F>;

extern template class Sponge<168, 0x1F>;
extern template class Sponge<136, 0x1F>;
extern template class Sponge<136, 0x06>;
extern template class Sponge<72, 0x06>;

// One-shot helpers.
[[nodiscard]] std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in) noexcept;
[[nodiscard]] std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in) noexcept;
void shake128(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept;
void shake256(std::span<std::uint8_t> out, std::span<const std::uint8_t> in) noexcept;

}  // namespace velantra_pqc::keccak
