#pragma once

// Solving the NTRU equation f G - g F = q over Z[x]/(x^n + 1).

#include <cstdint>

namespace velantra_pqc::falcon {

// solve_ntru finds F and G with f G - g F = q for f, g of degree 2^logn, by descending
// through field norms to the integers (extended GCD of the resultants) and lifting back with
// Babai size reduction at every level. Returns false, leaving F and G unspecified, when the
// resultants are not coprime or the reduced F, G do not fit -127..127; the caller then draws
// new f, g. All intermediate big integers are wiped.
[[nodiscard]] bool solve_ntru(unsigned logn, const std::int8_t* f, const std::int8_t* g, std::int8_t* big_f,
                              std::int8_t* big_g);

}  // namespace velantra_pqc::falcon
