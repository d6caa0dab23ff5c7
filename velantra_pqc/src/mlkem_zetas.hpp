#pragma once

// The roots of unity of ML-KEM's NTT, computed at compile time, shared by the portable and the
// vector implementations.

#include <array>
#include <cstdint>

#include "mlkem_ntt.hpp"

namespace velantra_pqc::mlkem::zetas {

constexpr unsigned bit_reverse7(unsigned i) noexcept {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr std::int32_t pow_mod_q(std::int32_t base, unsigned exponent) noexcept {
  std::int32_t r = 1;
  for (unsigned i = 0; i < exponent; ++i) r = r * base % kQ;
  return r;
}

// centered_montgomery returns x·2^16 mod q in [-(q-1)/2, (q-1)/2].
constexpr std::int16_t centered_montgomery(std::int32_t x) noexcept {
  std::int32_t r = (x * 65536) % kQ;
  if (r > kQ / 2) r -= kQ;
  return static_cast<std::int16_t>(r);
}

// times_qinv returns z·q^-1 mod 2^16 as int16: with it, fqmul(a, z) is
// mulhi(a, z) - mulhi(a·(z·q^-1), q), two high and one low 16-bit product.
constexpr std::int16_t times_qinv(std::int16_t z) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(z) * kQInv));
}

// 17 is the primitive 256th root of unity modulo q that defines the transform.
constexpr std::int32_t kZeta = 17;
static_assert(pow_mod_q(kZeta, 128) == kQ - 1, "17 must be a primitive 256th root of unity");

// kZetas[i] = 17^bitrev7(i) in Montgomery form, so that fqmul by it multiplies by the plain
// root. The forward transform's layer with half-block length len uses kZetas[128/len + g] for
// block g; the inverse uses kZetas[256/len - 1 - g].
constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = centered_montgomery(pow_mod_q(kZeta, bit_reverse7(i)));
  return z;
}();

// kGammas[i] = 17^(2·bitrev7(i)+1) in Montgomery form: pair i of the NTT domain is a residue
// modulo X^2 - 17^(2·bitrev7(i)+1).
constexpr std::array<std::int16_t, 128> kGammas = [] {
  std::array<std::int16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = centered_montgomery(pow_mod_q(kZeta, 2 * bit_reverse7(i) + 1));
  return g;
}();

// 2^32 / 128 mod q: the inverse transform's scaling by 1/128, plus the 2^16 that cancels
// multiply_accumulate's factor, plus the 2^16 that fqmul removes.
constexpr std::int16_t kInverseScale =
    static_cast<std::int16_t>(pow_mod_q(65536 % kQ, 2) * pow_mod_q(128, kQ - 2) % kQ);
// 2^32 mod q, for to_montgomery.
constexpr std::int16_t kMontgomerySquared = static_cast<std::int16_t>(pow_mod_q(65536 % kQ, 2));
static_assert(kMontgomerySquared == 1353 && kInverseScale == 1441);

}  // namespace velantra_pqc::mlkem::zetas
