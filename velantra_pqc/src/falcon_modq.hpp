#pragma once

// Arithmetic in Z_q[x]/(x^n + 1), q = 12289, through the number-theoretic transform: public-key
// computation, the recomputation of G from a private key, and verification.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velantra_pqc::falcon {

// ntt_modq transforms n = 2^logn residues (each below q) in place; pointwise products of
// transformed polynomials are transforms of products modulo x^n + 1.
void ntt_modq(std::uint32_t* a, unsigned logn) noexcept;
// intt_modq is the inverse of ntt_modq, in place; outputs are below q.
void intt_modq(std::uint32_t* a, unsigned logn) noexcept;
// mul_modq multiplies n residues of a by those of b, pointwise and in place.
void mul_modq(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept;

// ModqBackend is one implementation of the two transforms and the pointwise product. Outputs
// are canonical residues, so every implementation gives the same values.
struct ModqBackend {
  const char* name;
  void (*ntt)(std::uint32_t* a, unsigned logn) noexcept;
  void (*intt)(std::uint32_t* a, unsigned logn) noexcept;
  void (*mul)(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept;
};

// modq_backends lists the implementations this CPU runs, fastest first; ntt_modq, intt_modq
// and mul_modq use the first.
[[nodiscard]] std::vector<ModqBackend> modq_backends();

// mq_mul: multiplication of residues modulo q; inline, since pointwise products run it once
// per coefficient.
[[nodiscard]] inline std::uint32_t mq_mul(std::uint32_t a, std::uint32_t b) noexcept {
  return a * b % 12289;
}
// mq_inv: inversion modulo q (by Fermat; 0 maps to 0).
[[nodiscard]] std::uint32_t mq_inv(std::uint32_t a) noexcept;

// to_modq maps a signed value to its residue in [0, q).
[[nodiscard]] inline std::uint32_t to_modq(std::int32_t v) noexcept {
  const std::int32_t r = v % 12289;
  return static_cast<std::uint32_t>(r < 0 ? r + 12289 : r);
}

// centered maps a residue in [0, q) to (-q/2, q/2].
[[nodiscard]] inline std::int32_t centered(std::uint32_t r) noexcept {
  const auto v = static_cast<std::int32_t>(r);
  return v > 12289 / 2 ? v - 12289 : v;
}

}  // namespace velantra_pqc::falcon
