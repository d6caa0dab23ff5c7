#pragma once

// ML-KEM's polynomials as bytes and as samples: uniform sampling of the public matrix,
// centred binomial noise, the 12-bit key encoding, and the lossy compression of ciphertexts.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "keccak_backends.hpp"
#include "mlkem_ntt.hpp"

namespace velantra_pqc::mlkem {

// DigestLane is a lane job that keeps the first 32 bytes its sponge squeezes: the hash H(ek)
// and the implicit-rejection secret are both one block's first 32 bytes.
struct DigestLane {
  std::span<std::uint8_t, 32> out;

  static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
    auto& self = *static_cast<DigestLane*>(context);
    std::copy_n(block.begin(), self.out.size(), self.out.begin());
    return true;
  }
};

inline constexpr std::size_t kSymBytes = 32;    // seeds, messages, hashes, shared secrets
inline constexpr std::size_t kPolyBytes = 384;  // one polynomial at 12 bits per coefficient

using Seed = std::span<const std::uint8_t, kSymBytes>;

// sample_ntt fills p with the matrix entry drawn from SHAKE128(rho ‖ j ‖ i) by rejection
// sampling: coefficients uniform in [0, q), already in the NTT domain. rho is public, so the
// data-dependent loop leaks nothing.
void sample_ntt(Poly& p, Seed rho, std::uint8_t j, std::uint8_t i) noexcept;

// sample_ntt_x4 is four sample_ntt calls at once (entries (j[n], i[n]) into *out[n]), which lets
// a wide Keccak run the four SHAKE128 streams side by side. A null out[n] is not sampled.
void sample_ntt_x4(const std::array<Poly*, 4>& out, Seed rho, const std::array<std::uint8_t, 4>& j,
                   const std::array<std::uint8_t, 4>& i) noexcept;

// sample_noise fills p with centred binomial noise of width eta (2 or 3) drawn from
// SHAKE256(sigma ‖ nonce); |c| <= eta.
void sample_noise(Poly& p, unsigned eta, Seed sigma, std::uint8_t nonce) noexcept;

// sample_noise_x4 is four sample_noise calls at once (widths eta[n], nonces nonce[n]); a null
// out[n] is skipped.
void sample_noise_x4(const std::array<Poly*, 4>& out, const std::array<unsigned, 4>& eta, Seed sigma,
                     const std::array<std::uint8_t, 4>& nonce) noexcept;

// done, when set, is raised once the polynomial is complete.
struct MatrixEntry {
  Poly* out;
  std::uint8_t j;
  std::uint8_t i;
  bool* done = nullptr;
};

struct NoiseEntry {
  Poly* out;
  unsigned eta;
  std::uint8_t nonce;
  bool* done = nullptr;
};

// SampleOrder says where sample_together queues the noise and the side jobs: after that many
// matrix entries.
struct SampleOrder {
  std::size_t noise_after = 0;
  std::size_t side_after = 0;
};

// sample_together does the work of sample_ntt for each matrix entry (from rho), of
// sample_noise for each noise entry (from sigma) and, when hash_input is not empty, writes
// SHA3-256(hash_input) to hash_out, all in the lanes of one four-way Keccak so that no lane
// idles while another stream still needs blocks. At most 16 matrix and 9 noise entries.
// side_jobs are at most two more sponges for the same lanes; one of them may wait for input
// that finished entries make (see keccak::LaneJob). The hash is queued first, then the matrix
// entries in the order given, with the noise and the side jobs among them as order says.
void sample_together(std::span<const MatrixEntry> matrix, Seed rho, std::span<const NoiseEntry> noise,
                     Seed sigma, std::span<const std::uint8_t> hash_input,
                     std::span<std::uint8_t, kSymBytes> hash_out,
                     std::span<const keccak::LaneJob> side_jobs = {}, SampleOrder order = {}) noexcept;

// encode12 writes p (any int16 coefficients; reduced to [0, q) first) as 384 bytes.
void encode12(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept;

// decode12 reads 384 bytes as 256 12-bit values into p, without reduction (values < 4096).
void decode12(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept;

// all_below_q tells whether every coefficient of a decode12 result is a canonical residue.
[[nodiscard]] bool all_below_q(const Poly& p) noexcept;

// compress_encode writes round(2^d/q · c) mod 2^d for every coefficient, packed at d bits
// (d = 1, 4, 5, 10 or 11), into 32·d bytes. Accepts any int16 coefficients.
void compress_encode(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept;

// decode_decompress reads 32·d bytes of d-bit values y and sets p to round(q/2^d · y),
// in [0, q).
void decode_decompress(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept;

// from_message maps the 256 message bits to 0 or round(q/2) without branching on them.
void from_message(Poly& p, Seed message) noexcept;

// to_message rounds each coefficient to the nearer of 0 and q/2 and packs the bits.
void to_message(std::span<std::uint8_t, kSymBytes> out, const Poly& p) noexcept;

// PolyBackend is one implementation of the byte-level steps above. All compute the same
// results; they differ in the instructions they need.
struct PolyBackend {
  const char* name;
  // accept_candidates reads buf (a whole number of 3-byte groups) as pairs of 12-bit
  // candidates and appends those below q to p from coefficient filled, stopping at kN; it
  // returns the new count. The values are public (the matrix), so the work may depend on them.
  std::size_t (*accept_candidates)(Poly& p, std::size_t filled, std::span<const std::uint8_t> buf) noexcept;
  // cbd2 is centred binomial noise of width 2 from 128 bytes.
  void (*cbd2)(Poly& p, std::span<const std::uint8_t, 128> buf) noexcept;
  void (*encode12)(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept;
  void (*decode12)(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept;
  // compress_encode and decode_decompress as above; d = 1 is to_message's rounding.
  void (*compress_encode)(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept;
  void (*decode_decompress)(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept;
  void (*from_message)(Poly& p, Seed message) noexcept;
};

// poly_backends lists the implementations this CPU runs, fastest first; the functions above use
// the first.
[[nodiscard]] std::vector<PolyBackend> poly_backends();

}  // namespace velantra_pqc::mlkem
