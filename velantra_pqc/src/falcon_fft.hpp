#pragma once

// Polynomials of Q[x]/(x^n + 1) in FFT representation, in double precision.
//
// A real polynomial of degree < n has n complex values at the roots of x^n + 1 that come in
// conjugate pairs, so only n/2 of them are kept: real parts at [0, n/2), imaginary parts at
// [n/2, n) of an array of n doubles. For n = 1 the single value is the real coefficient.
// The order of the values follows the transform's reduction tree; split and merge use the same
// tree, so split_fft(fft(f)) = (fft(f0), fft(f1)) for f = f0(x^2) + x f1(x^2).
//
// Every operation is IEEE-754 double arithmetic (add, subtract, multiply, divide, square root)
// compiled without contraction into fused multiply-add, so results are bit-identical on every
// x86-64 build.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace velantra_pqc::falcon {

// ct_recip returns 1 / x for a positive normal x, within a few units in the last place, from
// multiplications and subtractions only: signing divides by values derived from the private key,
// and the latency of a hardware division depends on its operands on common processors, while
// that of a multiplication or an addition of normal values does not. The first guess comes
// from the bits of x (relative error below 0.06); each Newton step squares the error, so four
// reach full precision.
[[gnu::always_inline]] inline double ct_recip(double x) noexcept {
  double y = std::bit_cast<double>(std::uint64_t{0x7FDE623822FC16E6} - std::bit_cast<std::uint64_t>(x));
  for (int i = 0; i < 4; ++i) y = y * (2.0 - x * y);
  return y;
}

// ct_sqrt returns the square root of a positive normal x the same way: Newton steps towards
// 1 / sqrt(x) from a guess read off the bits (relative error below 0.035), then x / sqrt(x).
[[gnu::always_inline]] inline double ct_sqrt(double x) noexcept {
  double y =
      std::bit_cast<double>(std::uint64_t{0x5FE6EB50C7B537A9} - (std::bit_cast<std::uint64_t>(x) >> 1));
  const double half = 0.5 * x;
  for (int i = 0; i < 4; ++i) y = y * (1.5 - half * y * y);
  return x * y;
}

// fft turns the n = 2^logn coefficients of f into FFT representation, in place.
void fft(double* f, unsigned logn) noexcept;
// ifft is the inverse of fft, in place.
void ifft(double* f, unsigned logn) noexcept;

// split_fft: f (degree 2^logn, FFT) -> f0, f1 (degree 2^(logn-1), FFT); logn >= 1.
void split_fft(double* f0, double* f1, const double* f, unsigned logn) noexcept;
// merge_fft: the inverse of split_fft.
void merge_fft(double* f, const double* f0, const double* f1, unsigned logn) noexcept;

// Element-wise operations in FFT representation on polynomials of degree 2^logn, logn >= 1.
void poly_add(double* a, const double* b, unsigned logn) noexcept;
void poly_sub(double* a, const double* b, unsigned logn) noexcept;
void poly_neg(double* a, unsigned logn) noexcept;
void poly_adj(double* a, unsigned logn) noexcept;                       // a <- a*
void poly_mul(double* a, const double* b, unsigned logn) noexcept;      // a <- a b
void poly_mul_adj(double* a, const double* b, unsigned logn) noexcept;  // a <- a b*
void poly_mul_const(double* a, double c, unsigned logn) noexcept;
// poly_mul_self_adj: a <- a a* (a real-valued result; imaginary parts become zero).
void poly_mul_self_adj(double* a, unsigned logn) noexcept;
// poly_mul_real: a <- a r where r is self-adjoint (only its real parts are read).
void poly_mul_real(double* a, const double* r, unsigned logn) noexcept;
// poly_div_real: a <- a / r where r is self-adjoint.
void poly_div_real(double* a, const double* r, unsigned logn) noexcept;
// poly_inv_real: a <- 1 / r where r is self-adjoint with positive real parts, by ct_recip; only
// the n/2 real parts of a are written.
void poly_inv_real(double* a, const double* r, unsigned logn) noexcept;

// The two copies behind the operations above: the portable code, and the same source compiled
// for AVX2 (call only where cpu::has_avx2()). Both give the same bits; tests hold them to that.
namespace portable {
void fft(double* f, unsigned logn) noexcept;
void ifft(double* f, unsigned logn) noexcept;
void split_fft(double* f0, double* f1, const double* f, unsigned logn) noexcept;
void merge_fft(double* f, const double* f0, const double* f1, unsigned logn) noexcept;
void poly_add(double* a, const double* b, unsigned logn) noexcept;
void poly_sub(double* a, const double* b, unsigned logn) noexcept;
void poly_neg(double* a, unsigned logn) noexcept;
void poly_adj(double* a, unsigned logn) noexcept;
void poly_mul(double* a, const double* b, unsigned logn) noexcept;
void poly_mul_adj(double* a, const double* b, unsigned logn) noexcept;
void poly_mul_const(double* a, double c, unsigned logn) noexcept;
void poly_mul_self_adj(double* a, unsigned logn) noexcept;
void poly_mul_real(double* a, const double* r, unsigned logn) noexcept;
void poly_div_real(double* a, const double* r, unsigned logn) noexcept;
void poly_inv_real(double* a, const double* r, unsigned logn) noexcept;
}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {
void fft(double* f, unsigned logn) noexcept;
void ifft(double* f, unsigned logn) noexcept;
void split_fft(double* f0, double* f1, const double* f, unsigned logn) noexcept;
void merge_fft(double* f, const double* f0, const double* f1, unsigned logn) noexcept;
void poly_add(double* a, const double* b, unsigned logn) noexcept;
void poly_sub(double* a, const double* b, unsigned logn) noexcept;
void poly_neg(double* a, unsigned logn) noexcept;
void poly_adj(double* a, unsigned logn) noexcept;
void poly_mul(double* a, const double* b, unsigned logn) noexcept;
void poly_mul_adj(double* a, const double* b, unsigned logn) noexcept;
void poly_mul_const(double* a, double c, unsigned logn) noexcept;
void poly_mul_self_adj(double* a, unsigned logn) noexcept;
void poly_mul_real(double* a, const double* r, unsigned logn) noexcept;
void poly_div_real(double* a, const double* r, unsigned logn) noexcept;
void poly_inv_real(double* a, const double* r, unsigned logn) noexcept;
}  // namespace avx2
#endif

}  // namespace velantra_pqc::falcon
