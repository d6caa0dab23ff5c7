#pragma once

// Shamir secret sharing over GF(2^8), byte by byte: split a byte string into n shares of
// which any k rebuild it. Arithmetic uses shifts and XORs only (no lookup tables), so its
// timing does not depend on the secret through cache behaviour.

#include <cstdint>
#include <span>
#include <vector>

#include "brisel/error.hpp"
#include "brisel/frame.hpp"

namespace brisel::shamir {

struct Share {
  std::uint8_t x = 0;  // never 0 from split
  Bytes y;             // one byte per secret byte

  friend bool operator==(const Share&, const Share&) = default;
};

// gf_mul multiplies in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
[[nodiscard]] std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) noexcept;
// gf_inv gives a^254, the inverse of a non-zero element (0 maps to 0; callers exclude it).
[[nodiscard]] std::uint8_t gf_inv(std::uint8_t a) noexcept;

// split returns shares x = 1..n; fails with kind invalid input "need 2 <= k <= n <= 255"
// unless 2 <= k <= n, and with kind other if the random source fails.
[[nodiscard]] Result<std::vector<Share>> split(ByteView secret, std::uint8_t k, std::uint8_t n);

// split_with_coefficients is split with the random coefficients supplied: k - 1 bytes per
// secret byte, in order. It lets tests pin the polynomial.
[[nodiscard]] Result<std::vector<Share>> split_with_coefficients(ByteView secret, std::uint8_t k,
                                                                 std::uint8_t n, ByteView coefficients);

// reconstruct interpolates at x = 0 from every given share. Errors (kind invalid input):
// "no shares", "share length mismatch", and "no inverse of 0 in GF(256)" for two shares with
// the same x. Fewer than k shares give some other byte string, not an error.
[[nodiscard]] Result<Bytes> reconstruct(std::span<const Share> shares);

}  // namespace brisel::shamir
