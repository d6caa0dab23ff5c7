#pragma once

// The AVX2 versions of the byte-level ML-KEM steps; same contracts and results as the portable
// ones behind mlkem_poly.hpp. Call only on a CPU with AVX2 (poly_backends() picks them when it
// has).

#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem_poly.hpp"

#if defined(__x86_64__)

namespace velantra_pqc::mlkem::avx2 {

std::size_t accept_candidates(Poly& p, std::size_t filled, std::span<const std::uint8_t> buf) noexcept;
void cbd2(Poly& p, std::span<const std::uint8_t, 128> buf) noexcept;
void encode12(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) noexcept;
void decode12(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) noexcept;
void compress_encode(std::span<std::uint8_t> out, const Poly& p, unsigned d) noexcept;
void decode_decompress(Poly& p, std::span<const std::uint8_t> in, unsigned d) noexcept;
void from_message(Poly& p, Seed message) noexcept;

// accept_candidates_avx512 is accept_candidates for a CPU that also has AVX-512 BW, VL and
// VBMI2 (cpu::has_avx512vbmi2).
std::size_t accept_candidates_avx512(Poly& p, std::size_t filled, std::span<const std::uint8_t> buf) noexcept;

}  // namespace velantra_pqc::mlkem::avx2

#endif
