/*
 * Turns hash output, messages and byte strings into 256-coefficient polynomials modulo q, and
 * back. The sampling functions set up SHAKE streams and pass the output either to
 * accept_candidates, which keeps uniform values below q, or to cbd, which forms small noise.
 * Packing, compression and message conversion go through best(), a table of function pointers
 * chosen once per process, which is the only lasting state here. The portable kernels come first
 * because that table names them as its fallback. Buffers derived from the noise seed are wiped
 * before the sampling functions return.
 */
#include "mlkem_poly.hpp"

#include <algorithm>
#include <array>
#include <cassert>

#include "cpu.hpp"
#include "keccak_backends.hpp"
#include "mlkem_poly_avx2.hpp"
#include "velantra_pqc/keccak.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::mlkem {
namespace {

// Declared ahead because cbd dispatches through it, while its definition needs the table of
// kernels that follows cbd.
const PolyBackend& best() noexcept;

// Three SHAKE128 blocks give 336 candidates; 256 of them fall below q with overwhelming
// probability, so more blocks are rarely squeezed.
constexpr std::size_t kMatrixFirstBlocks = 3;
constexpr std::size_t kShake128Rate = keccak::Shake128::kRate;
// The rate is 168 bytes, so a block holds 56 groups, or 112 candidates. accept_candidates ignores
// a tail shorter than three bytes and carries nothing between calls, so a rate that 3 did not
// divide would lose stream bytes at each block boundary.
static_assert(kShake128Rate % 3 == 0, "a block must hold whole 3-byte candidate pairs");

// accept_candidates turns 3-byte groups of buf into 12-bit candidates and keeps those below q,
// filling p from coefficient `filled`; returns the new count.
std::size_t accept_candidates(Poly& p, std::size_t filled, std::span<const std::uint8_t> buf) noexcept {
  // Bytes 01 2D 10 give d1 = 0xD01 = 3329, which equals q and is rejected, and d2 = 0x102 = 258,
  // which is kept.
  for (std::size_t pos = 0; pos + 3 <= buf.size() && filled < kN; pos += 3) {
    const auto d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0F) << 8));
    const auto d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.coeffs[filled++] = static_cast<std::int16_t>(d1);
    // filled is tested again because d1 may just have taken the last coefficient; without the test
    // d2 would be written past the end of p.
    if (d2 < kQ && filled < kN) p.coeffs[filled++] = static_cast<std::int16_t>(d2);
  }
  return filled;
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::uint32_t load_le24(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// Centred binomial noise: each coefficient is (sum of eta bits) - (sum of the next eta bits).
// The bit sums are taken for all fields of a word at once, so nothing branches on the bits.
void cbd2(Poly& p, std::span<const std::uint8_t, 128> buf) noexcept {
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = load_le32(buf.data() + 4 * i);
    // Every 2-bit field now holds the sum of its own two bits, at most 2, so no carry reaches the
    // next field. A low nibble of 0111 becomes 0110: a = 2, b = 1, and the coefficient is 1.
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (std::size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const auto b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      p.coeffs[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

void cbd3(Poly& p, std::span<const std::uint8_t, 192> buf) noexcept {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::uint32_t t = load_le24(buf.data() + 3 * i);
    // The masks pick every third bit, so each 3-bit field of the 24-bit word receives the sum of
    // its three bits, at most 3, without a carry. Low bits 001111 give a = 3 and b = 1, so the
    // coefficient is 2; results lie in -3 to 3.
    const std::uint32_t d = (t & 0x249249u) + ((t >> 1) & 0x249249u) + ((t >> 2) & 0x249249u);
    for (std::size_t j = 0; j < 4; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (6 * j)) & 7u);
      const auto b = static_cast<std::int16_t>((d >> (6 * j + 3)) & 7u);
      p.coeffs[4 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
}

// Only the first 64·eta bytes of buf are used, so callers may pass a longer buffer but not a
// shorter one. Width 3 has no entry in the backend table and runs cbd3 whichever backend is
// chosen.
void cbd(Poly& p, unsigned eta, std::span<const std::uint8_t> buf) noexcept {
  if (eta == 2) {
    best().cbd2(p, buf.first<128>());
  } else {
    assert(eta == 3);
    cbd3(p, buf.first<192>());
  }
}

// compress returns round(2^d/q · x) mod 2^d for x in [0, q). The division by q is done as a
// multiplication by a rounded-up reciprocal, exact for every numerator below 2^23, so the
// time does not depend on x on CPUs whose divide instruction is variable-time.
constexpr std::uint64_t kCompressReciprocal = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;

template <unsigned D>
constexpr std::uint32_t compress(std::uint32_t x) noexcept {
  // Adding kQ / 2 makes the truncating division round to nearest. For D = 1, x = 832 gives 3328
  // and so 0, while x = 833 gives 3330 and so 1. Near q the quotient can reach 2^D, and the mask
  // wraps it to 0: x = 3328 gives 8320, quotient 2, result 0.
  const std::uint64_t n = (std::uint64_t{x} << D) + kQ / 2;
  return static_cast<std::uint32_t>((n * kCompressReciprocal) >> 40) & ((1u << D) - 1);
}

// Checks the reciprocal against true division for every x in [0, q) at compile time, so a bad
// change to the constant or the shift stops the build. For D = 12 the numerator reaches
// 13,633,152, above 2^23, so that width rests on this check and not on the bound stated for the
// reciprocal.
template <unsigned D>
constexpr bool compress_is_exact() noexcept {
  for (std::uint32_t x = 0; x < static_cast<std::uint32_t>(kQ); ++x) {
    const std::uint32_t expected = static_cast<std::uint32_t>(((x << D) + kQ / 2) / kQ) & ((1u << D) - 1);
    if (compress<D>(x) != expected) return false;
  }
  return true;
}
static_assert(compress_is_exact<1>() && compress_is_exact<4>() && compress_is_exact<5>());
static_assert(compress_is_exact<10>() && compress_is_exact<11>() && compress_is_exact<12>());

template <unsigned D>
void compress_encode_d(std::span<std::uint8_t> out, const Poly& p) noexcept {
  assert(out.size() == 32 * D);
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    // compress expects a value in [0, q), hence canonical first. At most 7 bits wait in acc here,
    // so the new value goes directly above them and the earliest coefficient ends up in the lowest
    // bits.
    acc |= std::uint64_t{compress<D>(static_cast<std::uint32_t>(canonical(p.coeffs[i])))} << bits;
    bits += D;
    // Whole bytes leave as soon as they are complete. With D = 10 the first coefficient writes one
    // byte and leaves 2 bits behind. The 256·D bits make exactly 32·D bytes, so nothing remains to
    // flush after the last coefficient.
    while (bits >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

template <unsigned D>
void decode_decompress_d(Poly& p, std::span<const std::uint8_t> in) noexcept {
  assert(in.size() == 32 * D);
  std::uint64_t acc = 0;
  unsigned bits = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < kN; ++i) {
    // Bytes are fetched only when the next D-bit value needs them, so the loop consumes exactly
    // the 32·D bytes of in and never reads beyond them.
    while (bits < D) {
      acc |= std::uint64_t{in[at++]} << bits;
      bits += 8;
    }
    const auto y = static_cast<std::uint32_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
    // Rounds y·q / 2^D to nearest by adding half the divisor before the shift. For D = 4, y = 15
    // gives 49935 + 8 = 49943, which shifts down to 3121. The result stays below q.
    p.coeffs[i] = static_cast<std::int16_t>((y * static_cast<std::uint32_t>(kQ) + (1u << (D - 1))) >> D);
  }
}

void encode12_portable(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    // Both values must be in [0, q) to fit 12 bits; the sign bits of a negative one would spill
    // into its neighbour. For a = 0xABC and b = 0x123 the bytes are BC 3A 12.
    const auto a = static_cast<std::uint16_t>(canonical(p.coeffs[2 * i]));
    const auto b = static_cast<std::uint16_t>(canonical(p.coeffs[2 * i + 1]));
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

// Unpacks without reducing, so coefficients range over 0 to 4095 and may be q or more. all_below_q
// tells whether the input was a canonical encoding.
void decode12_portable(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    p.coeffs[2 * i] = static_cast<std::int16_t>(b0 | ((b1 & 0x0F) << 8));
    p.coeffs[2 * i + 1] = static_cast<std::int16_t>((b1 >> 4) | (b2 << 4));
  }
}

// Turns the run-time width into a template argument. Width 1 is here because to_message uses it.
void compress_encode_portable(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept {
  switch (d) {
    case 1: return compress_encode_d<1>(out, p);
    case 4: return compress_encode_d<4>(out, p);
    case 5: return compress_encode_d<5>(out, p);
    case 10: return compress_encode_d<10>(out, p);
    case 11: return compress_encode_d<11>(out, p);
    default: assert(false && "unsupported compression width");
  }
}

// Width 1 has no case here, since from_message does the one-bit expansion.
void decode_decompress_portable(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept {
  switch (d) {
    case 4: return decode_decompress_d<4>(p, in);
    case 5: return decode_decompress_d<5>(p, in);
    case 10: return decode_decompress_d<10>(p, in);
    case 11: return decode_decompress_d<11>(p, in);
    default: assert(false && "unsupported compression width");
  }
}

void from_message_portable(Poly& p, Seed message) noexcept {
  constexpr std::int16_t kHalfQ = (kQ + 1) / 2;
  for (std::size_t i = 0; i < kN; ++i) {
    const auto bit = static_cast<std::int16_t>((message[i / 8] >> (i % 8)) & 1);
    // -bit is either 0 or all ones, so the mask selects 0 or 1665 without branching on the
    // message. Bits are taken least significant first: a first byte of 0x02 sets coefficient 1.
    p.coeffs[i] = static_cast<std::int16_t>(-bit & kHalfQ);
  }
}

void cbd2_portable(Poly& p, std::span<const std::uint8_t, 128> buf) noexcept {
  cbd2(p, buf);
}

// The entries are matched to PolyBackend's fields by position, so their order must follow that
// type, here and in usable_backends.
constexpr PolyBackend kPortable = {"portable",
                                   accept_candidates,
                                   cbd2_portable,
                                   encode12_portable,
                                   decode12_portable,
                                   compress_encode_portable,
                                   decode_decompress_portable,
                                   from_message_portable};

// Lists the backends in order of preference, since best() takes the front one. The portable entry
// is added unconditionally, so the list is never empty.
std::vector<PolyBackend> usable_backends() {
  std::vector<PolyBackend> usable;
#if defined(__x86_64__)
  // Both features are required because this entry differs from the AVX2 one only in
  // accept_candidates; its other kernels are the AVX2 functions.
  if (cpu::has_avx2() && cpu::has_avx512vbmi2()) {
    usable.push_back({"avx512", avx2::accept_candidates_avx512, avx2::cbd2, avx2::encode12, avx2::decode12,
                      avx2::compress_encode, avx2::decode_decompress, avx2::from_message});
  }
  if (cpu::has_avx2()) {
    usable.push_back({"avx2", avx2::accept_candidates, avx2::cbd2, avx2::encode12, avx2::decode12,
                      avx2::compress_encode, avx2::decode_decompress, avx2::from_message});
  }
#endif
  usable.push_back(kPortable);
  return usable;
}

// best is the fastest backend this CPU runs, chosen once.
const PolyBackend& best() noexcept {
  // Copies the entry out of the temporary list, which is gone after this statement. Initialisation
  // of a local static runs once even when several threads arrive together.
  static const PolyBackend chosen = usable_backends().front();
  return chosen;
}

}  // namespace

void sample_ntt(Poly& p, Seed rho, std::uint8_t j, std::uint8_t i) noexcept {
  keccak::Shake128 xof;
  xof.absorb(rho);
  // The column byte j is absorbed before the row byte i; swapping them would yield the transposed
  // matrix.
  const std::array<std::uint8_t, 2> index = {j, i};
  xof.absorb(index);
  std::array<std::uint8_t, kMatrixFirstBlocks * kShake128Rate> buf;
  xof.squeeze_blocks(buf);
  std::size_t filled = best().accept_candidates(p, 0, buf);
  // Each pass squeezes one further block of the same stream into the front of buf, whose old bytes
  // have already been consumed, and resumes at the coefficient where the last pass stopped.
  while (filled < kN) {
    const auto block = std::span(buf).first<kShake128Rate>();
    xof.squeeze_blocks(block);
    filled = best().accept_candidates(p, filled, block);
  }
}

// Runs four sample_ntt streams side by side and gives the same polynomials. A null entry in out
// marks an unused lane, which is left out of the wanted mask.
void sample_ntt_x4(const std::array<Poly*, 4>& out, Seed rho, const std::array<std::uint8_t, 4>& j,
                   const std::array<std::uint8_t, 4>& i) noexcept {
  std::array<std::array<std::uint8_t, kSymBytes + 2>, 4> in;
  for (std::size_t n = 0; n < 4; ++n) {
    std::copy(rho.begin(), rho.end(), in[n].begin());
    in[n][kSymBytes] = j[n];
    in[n][kSymBytes + 1] = i[n];
  }
  unsigned wanted = 0;
  for (std::size_t n = 0; n < 4; ++n) wanted |= out[n] != nullptr ? 1u << n : 0u;
  keccak::Shake128X4 xof;
  xof.absorb_once({in[0], in[1], in[2], in[3]}, wanted);

  std::array<std::array<std::uint8_t, kMatrixFirstBlocks * kShake128Rate>, 4> buf;
  xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]});
  std::array<std::size_t, 4> filled;
  bool done = true;
  for (std::size_t n = 0; n < 4; ++n) {
    // An unused lane counts as already full, so the loop below neither requests blocks for it nor
    // dereferences its null pointer.
    filled[n] = out[n] != nullptr ? best().accept_candidates(*out[n], 0, buf[n]) : kN;
    done = done && filled[n] == kN;
  }
  while (!done) {
    const std::array<std::span<std::uint8_t>, 4> block = {
        std::span(buf[0]).first(kShake128Rate), std::span(buf[1]).first(kShake128Rate),
        std::span(buf[2]).first(kShake128Rate), std::span(buf[3]).first(kShake128Rate)};
    // A lane whose polynomial is full drops out (the count of accepted candidates is public).
    unsigned short_lanes = 0;
    for (std::size_t n = 0; n < 4; ++n) short_lanes |= filled[n] < kN ? 1u << n : 0u;
    xof.squeeze_blocks(block, short_lanes);
    done = true;
    for (std::size_t n = 0; n < 4; ++n) {
      if (filled[n] < kN) filled[n] = best().accept_candidates(*out[n], filled[n], block[n]);
      done = done && filled[n] == kN;
    }
  }
}

namespace {

// State of one matrix entry while sample_together runs its stream. The job holds a raw pointer to
// this object as context, so it must stay in place until the run ends.
struct MatrixLane {
  std::array<std::uint8_t, kSymBytes + 2> input;
  Poly* out;
  std::size_t filled;

  bool* done;

  // Consumes each block as it arrives, so no buffer is needed. It returns false while coefficients
  // are missing and true once the polynomial is full, after raising the optional done flag.
  static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
    auto& self = *static_cast<MatrixLane*>(context);
    self.filled = best().accept_candidates(*self.out, self.filled, block);
    if (self.filled < kN) return false;
    if (self.done != nullptr) *self.done = true;
    return true;
  }
};

// State of one noise polynomial in sample_together. Unlike a matrix lane it has to collect its
// bytes first, because cbd wants all 64·eta at once: 128 for width 2, within one 136-byte block,
// or 192 for width 3, which takes two. buf has room for exactly those two blocks.
struct NoiseLane {
  std::array<std::uint8_t, kSymBytes + 1> input;
  Poly* out;
  unsigned eta;
  std::size_t have;
  bool* done;
  std::array<std::uint8_t, 2 * keccak::Shake256::kRate> buf;

  static bool take(void* context, std::span<const std::uint8_t> block) noexcept {
    auto& self = *static_cast<NoiseLane*>(context);
    std::copy(block.begin(), block.end(), self.buf.begin() + static_cast<std::ptrdiff_t>(self.have));
    self.have += block.size();
    if (self.have < 64 * self.eta) return false;
    cbd(*self.out, self.eta, self.buf);
    if (self.done != nullptr) *self.done = true;
    return true;
  }
};

}  // namespace

// Queues every stream as a lane job, runs them all in one call and then wipes the noise state. The
// results are delivered by the take callbacks during that call. An empty hash_input queues no hash
// job.
void sample_together(std::span<const MatrixEntry> matrix, Seed rho, std::span<const NoiseEntry> noise,
                     Seed sigma, std::span<const std::uint8_t> hash_input,
                     std::span<std::uint8_t, kSymBytes> hash_out, std::span<const keccak::LaneJob> side_jobs,
                     SampleOrder order) noexcept {
  constexpr std::size_t kMaxMatrix = 16;
  constexpr std::size_t kMaxNoise = 9;
  constexpr std::size_t kMaxSide = 2;
  assert(matrix.size() <= kMaxMatrix && noise.size() <= kMaxNoise && side_jobs.size() <= kMaxSide);
  assert(order.noise_after <= matrix.size() && order.side_after <= matrix.size());
  // The lanes live in fixed arrays because the jobs point into them; a container that reallocated
  // while the queue was being built would leave those pointers dangling.
  std::array<MatrixLane, kMaxMatrix> matrix_lanes;
  std::array<NoiseLane, kMaxNoise> noise_lanes;
  DigestLane hash_lane{hash_out};
  std::array<keccak::LaneJob, kMaxMatrix + kMaxNoise + kMaxSide + 1> jobs;
  std::size_t count = 0;

  // The longest stream first, so the short ones fill the other lanes around it.
  if (!hash_input.empty())
    jobs[count++] = {hash_input, keccak::Sha3_256::kRate, 0x06, DigestLane::take, &hash_lane};
  const auto queue_noise = [&] {
    for (std::size_t n = 0; n < noise.size(); ++n) {
      NoiseLane& lane = noise_lanes[n];
      std::copy(sigma.begin(), sigma.end(), lane.input.begin());
      lane.input[kSymBytes] = noise[n].nonce;
      lane.out = noise[n].out;
      lane.eta = noise[n].eta;
      lane.have = 0;
      lane.done = noise[n].done;
      // 0x1F is the SHAKE padding byte of the Keccak standard, as opposed to 0x06 for the SHA3-256
      // job.
      jobs[count++] = {lane.input, keccak::Shake256::kRate, 0x1F, NoiseLane::take, &lane};
    }
  };
  // n runs up to and including matrix.size(), so that noise_after or side_after equal to the size
  // still queues those jobs, behind the last matrix entry. With noise_after = 4 the noise follows
  // the fourth matrix job.
  for (std::size_t n = 0; n <= matrix.size(); ++n) {
    if (n == order.noise_after) queue_noise();
    if (n == order.side_after) {
      for (const keccak::LaneJob& job : side_jobs) jobs[count++] = job;
    }
    if (n == matrix.size()) break;
    MatrixLane& lane = matrix_lanes[n];
    std::copy(rho.begin(), rho.end(), lane.input.begin());
    lane.input[kSymBytes] = matrix[n].j;
    lane.input[kSymBytes + 1] = matrix[n].i;
    lane.out = matrix[n].out;
    lane.filled = 0;
    lane.done = matrix[n].done;
    jobs[count++] = {lane.input, keccak::Shake128::kRate, 0x1F, MatrixLane::take, &lane};
  }
  keccak::run_lane_jobs_wide(std::span(jobs).first(count));
  // These lanes hold sigma and the noise bytes derived from it. The wipe has to follow the run,
  // which still uses them, and covers only the lanes that were filled in.
  for (std::size_t n = 0; n < noise.size(); ++n) secure_wipe_object(noise_lanes[n]);
}

void sample_noise(Poly& p, unsigned eta, Seed sigma, std::uint8_t nonce) noexcept {
  keccak::Shake256 prf;
  prf.absorb(sigma);
  prf.absorb(std::span(&nonce, 1));
  // Sized for width 3, the largest supported; width 2 uses the first 128 bytes.
  std::array<std::uint8_t, 64 * 3> buf;
  const auto used = std::span(buf).first(64 * eta);
  prf.squeeze(used);
  cbd(p, eta, used);
  secure_wipe(buf);
}

void sample_noise_x4(const std::array<Poly*, 4>& out, const std::array<unsigned, 4>& eta, Seed sigma,
                     const std::array<std::uint8_t, 4>& nonce) noexcept {
  constexpr std::size_t kRate = keccak::Shake256X4::kRate;
  std::array<std::array<std::uint8_t, kSymBytes + 1>, 4> in;
  for (std::size_t n = 0; n < 4; ++n) {
    std::copy(sigma.begin(), sigma.end(), in[n].begin());
    in[n][kSymBytes] = nonce[n];
  }
  unsigned wanted = 0;
  for (std::size_t n = 0; n < 4; ++n) wanted |= out[n] != nullptr ? 1u << n : 0u;
  keccak::Shake256X4 prf;
  prf.absorb_once({in[0], in[1], in[2], in[3]}, wanted);

  // Width 2 takes 128 bytes (one block), width 3 takes 192 (two).
  const bool wide = std::find(eta.begin(), eta.end(), 3u) != eta.end();
  // All four lanes are squeezed to the same length, set by the widest. Widths 3, 3, 2, 2 give
  // every lane 272 bytes, of which cbd reads 192 in the first two and 128 in the others.
  const std::size_t blocks = wide ? 2 : 1;
  std::array<std::array<std::uint8_t, 2 * kRate>, 4> buf;
  prf.squeeze_blocks({std::span(buf[0]).first(blocks * kRate), std::span(buf[1]).first(blocks * kRate),
                      std::span(buf[2]).first(blocks * kRate), std::span(buf[3]).first(blocks * kRate)});
  for (std::size_t n = 0; n < 4; ++n) {
    if (out[n] != nullptr) cbd(*out[n], eta[n], buf[n]);
  }
  secure_wipe_object(in);
  secure_wipe_object(buf);
}

// Scans every coefficient without stopping early and compares only the largest with q. Starting
// from 0 means negative coefficients are not detected, which suits decode12's output of 0 to 4095.
bool all_below_q(const Poly& p) noexcept {
  std::int16_t largest = 0;
  for (const std::int16_t c : p.coeffs) largest = c > largest ? c : largest;
  return largest < kQ;
}

std::vector<PolyBackend> poly_backends() {
  return usable_backends();
}

void encode12(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept {
  best().encode12(out, p);
}

void decode12(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept {
  best().decode12(p, in);
}

void compress_encode(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept {
  best().compress_encode(out, p, d);
}

void decode_decompress(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept {
  best().decode_decompress(p, in, d);
}

void from_message(Poly& p, Seed message) noexcept {
  best().from_message(p, message);
}

// to_message is compression to one bit: round(2/q · c) mod 2, packed least significant first.
void to_message(std::span<std::uint8_t, kSymBytes> out, const Poly& p) noexcept {
  // Coefficients 833 to 2496, those nearer q/2 than 0 modulo q, become 1 and the rest 0, which
  // reverses from_message as long as the added error is small enough.
  best().compress_encode(out, p, 1);
}

}  // namespace velantra_pqc::mlkem
