#pragma once

// The AVX2 versions of the mod-q transforms; same contracts and results as ntt_modq_portable
// and intt_modq_portable. Call only on a CPU with AVX2 (modq_backends() picks them when it has).

#include <array>
#include <cstdint>

#include "falcon_modq.hpp"

namespace velantra_pqc::falcon {

// The transforms' twiddle tables (node k of the binomial tree at index k), shared with the
// vector code.
const std::array<std::uint32_t, 1024>& modq_forward_zetas() noexcept;
const std::array<std::uint32_t, 1024>& modq_inverse_zetas() noexcept;

void ntt_modq_portable(std::uint32_t* a, unsigned logn) noexcept;
void intt_modq_portable(std::uint32_t* a, unsigned logn) noexcept;
void mul_modq_portable(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept;

#if defined(__x86_64__)
namespace avx2 {

void ntt_modq(std::uint32_t* a, unsigned logn) noexcept;
void intt_modq(std::uint32_t* a, unsigned logn) noexcept;
void mul_modq(std::uint32_t* a, const std::uint32_t* b, std::size_t n) noexcept;

}  // namespace avx2
#endif

}  // namespace velantra_pqc::falcon
