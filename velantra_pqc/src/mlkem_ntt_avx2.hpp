#pragma once

// The AVX2 versions of the hot NTT functions; same contracts and results as the portable ones
// in mlkem_ntt.hpp. Call only on a CPU with AVX2 (ntt_backends() picks them when it has).

#include <span>

#include "mlkem_ntt.hpp"

#if defined(__x86_64__)

namespace velantra_pqc::mlkem::avx2 {

void ntt(Poly& p) noexcept;
void inverse_ntt(Poly& p) noexcept;
void multiply_accumulate(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                         std::span<const MulCache> b_cache) noexcept;
void make_mul_cache(MulCache& cache, const Poly& b) noexcept;
void to_montgomery(Poly& p) noexcept;
void reduce(Poly& p) noexcept;

// ntt and inverse_ntt for a CPU that also has AVX-512VL (cpu::has_avx512vl).
void ntt_avx512(Poly& p) noexcept;
void inverse_ntt_avx512(Poly& p) noexcept;

// ntt, inverse_ntt and multiply_accumulate in 512-bit vectors, for a CPU that also has
// AVX-512BW.
void ntt_avx512bw(Poly& p) noexcept;
void inverse_ntt_avx512bw(Poly& p) noexcept;
void multiply_accumulate_avx512bw(Poly& out, std::span<const Poly* const> a, std::span<const Poly> b,
                                  std::span<const MulCache> b_cache) noexcept;

}  // namespace velantra_pqc::mlkem::avx2

#endif
