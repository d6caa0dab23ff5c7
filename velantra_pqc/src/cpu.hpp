#pragma once

// Which vector units the library may use. Every vector path has a portable twin that computes
// the same bits; the vector one is taken only when the CPU has the unit and it has not been
// turned off. Turning them off (the environment variable VELANTRA_PQC_PORTABLE set to anything
// but "0", or a build with VELANTRA_PQC_PORTABLE_ONLY) runs the portable code everywhere, which
// is how the tests exercise it on a CPU that would otherwise never take it.

namespace velantra_pqc::cpu {

// vectors_allowed tells whether vector paths may be used at all; read once.
[[nodiscard]] bool vectors_allowed() noexcept;

// has_avx2 tells whether AVX2 may be used: allowed and present.
[[nodiscard]] bool has_avx2() noexcept;

// has_bmi2 tells whether BMI1 and BMI2 (and-not, rotate without flags) may be used.
[[nodiscard]] bool has_bmi2() noexcept;

// has_avx512vl tells whether AVX-512F with VL may be used: allowed and present.
[[nodiscard]] bool has_avx512vl() noexcept;

// has_avx512vbmi2 tells whether AVX-512F, VL, BW and VBMI2 (compress of 16-bit lanes) may be
// used: allowed and present.
[[nodiscard]] bool has_avx512vbmi2() noexcept;

}  // namespace velantra_pqc::cpu
