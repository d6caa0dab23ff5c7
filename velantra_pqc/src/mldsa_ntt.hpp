#pragma once

// ML-DSA's transform modulo q = 8380417, the products in the transformed domain, the
// samplers' rejection steps and the unpacking of the mask, with the implementations this CPU
// runs. Each works on 256 int32 coefficients and gives the same values as the portable one, bit
// for bit (the same Montgomery reductions at the same places).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velantra_pqc::mldsa {

namespace ntt_constants {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr std::int32_t kZeta = 1753;  // primitive 512th root of unity mod q

constexpr std::uint64_t pow_mod(std::uint64_t base, std::uint64_t exp, std::uint64_t mod) {
  std::uint64_t result = 1;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) result = result * base % mod;
    base = base * base % mod;
    exp >>= 1;
  }
  return result;
}

constexpr std::uint32_t kQInv = [] {
  std::uint32_t x = kQ;  // correct to 3 bits for odd q; each step doubles the correct bits
  for (int i = 0; i < 5; ++i) x *= 2 - static_cast<std::uint32_t>(kQ) * x;
  return x;
}();
static_assert(kQInv * static_cast<std::uint32_t>(kQ) == 1);

constexpr std::uint64_t kRModQ = (std::uint64_t{1} << 32) % kQ;

// kZetas[i] = zeta^bitrev8(i), in Montgomery form and centred. The forward layer with half-block
// length len uses kZetas[128/len + s] for block s; the inverse uses -kZetas[256/len - 1 - s].
constexpr std::array<std::int32_t, 256> kZetas = [] {
  std::array<std::int32_t, 256> z{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    const std::uint64_t v = pow_mod(kZeta, r, kQ) * kRModQ % kQ;
    z[i] = static_cast<std::int32_t>(v > (kQ - 1) / 2 ? static_cast<std::int64_t>(v) - kQ : v);
  }
  return z;
}();

// R^2 / 256 mod q: the inverse transform's final factor.
constexpr std::int32_t kInvNttFactor =
    static_cast<std::int32_t>(kRModQ * kRModQ % kQ * pow_mod(256, kQ - 2, kQ) % kQ);

}  // namespace ntt_constants

struct NttBackend {
  const char* name;
  // ntt_reduced: the forward transform, then every coefficient reduced to |c| <= 6283008.
  void (*ntt_reduced)(std::int32_t* a) noexcept;
  // invntt: the inverse transform, removing one Montgomery factor.
  void (*invntt)(std::int32_t* a) noexcept;
  // pointwise: out[i] = a[i]·b[i]·2^-32 mod q, in (-q, q).
  void (*pointwise)(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept;
  // multiply_rows: out[i] = (sum over t < terms of a[t][i]·b[t][i])·2^-32 mod q, the sum taken in
  // 64 bits and reduced once (so it must stay below 2^31·q in magnitude).
  void (*multiply_rows)(std::int32_t* out, const std::int32_t* const* a, const std::int32_t* const* b,
                        std::size_t terms) noexcept;
  // accept_uniform reads buf (whole 3-byte groups) as 23-bit candidates and appends those below
  // q to out from coefficient count, stopping at 256; returns the new count. The stream is the
  // public matrix's, so the work may depend on it.
  std::size_t (*accept_uniform)(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                std::size_t size) noexcept;
  // unpack_mask reads 256 values of bits bits (18 or 20), least significant bit first, and sets
  // out[i] = 2^(bits - 1) - value: a mask polynomial from its stream. A vector step may read up
  // to kMaskSlack bytes past the packed ones, so buf must be that much longer.
  void (*unpack_mask)(std::int32_t* out, const std::uint8_t* buf, int bits) noexcept;
  // accept_bounded reads buf as nibbles, low one first, and appends eta - (z mod (2 eta + 1))
  // for each nibble z below 15 (eta 2) or 9 (eta 4) to out from coefficient count, stopping at
  // 256; returns the new count. The coefficients are secret; which nibbles are rejected says
  // nothing about the accepted ones, so it may steer the work.
  std::size_t (*accept_bounded)(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                std::size_t size, int eta) noexcept;
};

// kMaskSlack is how far past its packed bytes unpack_mask may read.
inline constexpr std::size_t kMaskSlack = 32;

// ntt_backends lists the implementations this CPU runs, fastest first.
[[nodiscard]] std::vector<NttBackend> ntt_backends();

// accept_bounded_portable is the portable accept_bounded, which the vector ones finish with.
std::size_t accept_bounded_portable(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                    std::size_t size, int eta) noexcept;

#if defined(__x86_64__)
namespace avx2 {
void ntt_reduced(std::int32_t* a) noexcept;
void invntt(std::int32_t* a) noexcept;
void pointwise(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept;
void multiply_rows(std::int32_t* out, const std::int32_t* const* a, const std::int32_t* const* b,
                   std::size_t terms) noexcept;
std::size_t accept_uniform(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                           std::size_t size) noexcept;
void unpack_mask(std::int32_t* out, const std::uint8_t* buf, int bits) noexcept;
// With AVX-512 as well: sixteen coefficients at a time.
std::size_t accept_bounded_avx512(std::int32_t* out, std::size_t count, const std::uint8_t* buf,
                                  std::size_t size, int eta) noexcept;
void ntt_reduced_avx512(std::int32_t* a) noexcept;
void invntt_avx512(std::int32_t* a) noexcept;
void pointwise_avx512(std::int32_t* out, const std::int32_t* a, const std::int32_t* b) noexcept;
void multiply_rows_avx512(std::int32_t* out, const std::int32_t* const* a, const std::int32_t* const* b,
                          std::size_t terms) noexcept;
}  // namespace avx2
#endif

}  // namespace velantra_pqc::mldsa
