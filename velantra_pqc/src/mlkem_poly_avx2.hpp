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

}  // namespace velantra_pqc::mlkem::avx2

#endif
