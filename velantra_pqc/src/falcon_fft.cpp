/*
 * Runs the floating-point polynomial routines through one of two builds of the same source. The
 * shared body is included once in a portable namespace and, on x86-64, again in an avx2 namespace;
 * both see the tables included above them. Each public function asks use_avx2 and passes its
 * arguments unchanged to the copy chosen. The choice is made once per process, so a transform and
 * its inverse run in the same copy.
 */
#include "falcon_fft.hpp"

#include <cstdint>

#include "cpu.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velantra_pqc::falcon {
namespace {

#include "falcon_tables.inc"

}  // namespace

namespace portable {
#define VELANTRA_FFT_TARGET
#include "falcon_fft_ops.inc"
#undef VELANTRA_FFT_TARGET
}  // namespace portable

#if defined(__x86_64__)
namespace avx2 {
// The target attribute lets the compiler emit AVX2 instructions for these functions alone, so the
// rest of the binary still runs on a CPU without them.
#define VELANTRA_FFT_TARGET [[gnu::target("avx2")]]
#define VELANTRA_FFT_AVX2
#include "falcon_fft_ops.inc"
#undef VELANTRA_FFT_AVX2
#undef VELANTRA_FFT_TARGET
}  // namespace avx2
#endif

namespace {

// Both copies are in the binary; the AVX2 one runs where the CPU has it and the vector paths
// are allowed. Asked once: signing calls these thousands of times on tiny sizes.
bool use_avx2() noexcept {
  // A function-local static is initialised on the first call, and the language makes that safe
  // when several threads arrive together.
  static const bool chosen = cpu::has_avx2();
  return chosen;
}

}  // namespace

void fft(double* f, unsigned logn) noexcept {
#if defined(__x86_64__)
  // Returning a void call is legal and ends the function here; without the return, the portable
  // copy would transform f a second time.
  if (use_avx2()) return avx2::fft(f, logn);
#endif
  // The namespace qualifier is needed: a bare fft would name this function and recurse without
  // end.
  portable::fft(f, logn);
}

void ifft(double* f, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::ifft(f, logn);
#endif
  portable::ifft(f, logn);
}

// f is const, so results can leave only through f0 and f1; merge_fft takes its destination first
// in the same way.
void split_fft(double* f0, double* f1, const double* f, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::split_fft(f0, f1, f, logn);
#endif
  portable::split_fft(f0, f1, f, logn);
}

void merge_fft(double* f, const double* f0, const double* f1, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::merge_fft(f, f0, f1, logn);
#endif
  portable::merge_fft(f, f0, f1, logn);
}

// The sum replaces a, so exactly one copy may run: falling through would add b twice.
void poly_add(double* a, const double* b, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_add(a, b, logn);
#endif
  portable::poly_add(a, b, logn);
}

void poly_sub(double* a, const double* b, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_sub(a, b, logn);
#endif
  portable::poly_sub(a, b, logn);
}

void poly_neg(double* a, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_neg(a, logn);
#endif
  portable::poly_neg(a, logn);
}

void poly_adj(double* a, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_adj(a, logn);
#endif
  portable::poly_adj(a, logn);
}

void poly_mul(double* a, const double* b, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_mul(a, b, logn);
#endif
  portable::poly_mul(a, b, logn);
}

void poly_mul_adj(double* a, const double* b, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_mul_adj(a, b, logn);
#endif
  portable::poly_mul_adj(a, b, logn);
}

void poly_mul_const(double* a, double c, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_mul_const(a, c, logn);
#endif
  portable::poly_mul_const(a, c, logn);
}

void poly_mul_self_adj(double* a, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_mul_self_adj(a, logn);
#endif
  portable::poly_mul_self_adj(a, logn);
}

void poly_mul_real(double* a, const double* r, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_mul_real(a, r, logn);
#endif
  portable::poly_mul_real(a, r, logn);
}

void poly_div_real(double* a, const double* r, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_div_real(a, r, logn);
#endif
  portable::poly_div_real(a, r, logn);
}

// Unlike a, r is const, so the caller's r is left for reuse.
void poly_inv_real(double* a, const double* r, unsigned logn) noexcept {
#if defined(__x86_64__)
  if (use_avx2()) return avx2::poly_inv_real(a, r, logn);
#endif
  portable::poly_inv_real(a, r, logn);
}

}  // namespace velantra_pqc::falcon
