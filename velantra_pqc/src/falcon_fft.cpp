#include "falcon_fft.hpp"

#include <cstdint>

namespace velantra_pqc::falcon {
namespace {

#include "falcon_tables.inc"

}  // namespace

// The forward transform reduces modulo a tree of binomials: the real input is first folded into
// n/2 complex coefficients a_k = f_k + i f_(k+n/2) (that is, f modulo x^(n/2) - i, whose
// conjugate is f modulo x^(n/2) + i), which costs nothing in this layout. Each level then
// splits a block a modulo x^len - c into a_lo + s a_hi and a_lo - s a_hi, s = sqrt(c), with
// s taken from the table at the block's node index.
void fft(double* f, unsigned logn) noexcept {
  if (logn <= 1) {
    return;
  }
  const std::size_t hn = std::size_t{1} << (logn - 1);
  double* re = f;
  double* im = f + hn;
  for (std::size_t len = hn >> 1, m = 1; len >= 1; len >>= 1, m <<= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      const double s_re = kFftTwiddle[m + b][0];
      const double s_im = kFftTwiddle[m + b][1];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        const double x_re = re[j], x_im = im[j];
        const double y_re = re[j + len], y_im = im[j + len];
        const double t_re = y_re * s_re - y_im * s_im;
        const double t_im = y_re * s_im + y_im * s_re;
        re[j] = x_re + t_re;
        im[j] = x_im + t_im;
        re[j + len] = x_re - t_re;
        im[j + len] = x_im - t_im;
      }
    }
  }
}

void ifft(double* f, unsigned logn) noexcept {
  if (logn <= 1) {
    return;
  }
  const std::size_t hn = std::size_t{1} << (logn - 1);
  double* re = f;
  double* im = f + hn;
  for (std::size_t len = 1, m = hn >> 1; len < hn; len <<= 1, m >>= 1) {
    for (std::size_t b = 0; b < m; ++b) {
      // Undo the butterfly: lo = (L + R) / 2, hi = (L - R) conj(s) / 2; the halvings are
      // applied once at the end.
      const double s_re = kFftTwiddle[m + b][0];
      const double s_im = -kFftTwiddle[m + b][1];
      const std::size_t start = 2 * b * len;
      for (std::size_t j = start; j < start + len; ++j) {
        const double x_re = re[j], x_im = im[j];
        const double y_re = re[j + len], y_im = im[j + len];
        re[j] = x_re + y_re;
        im[j] = x_im + y_im;
        const double d_re = x_re - y_re, d_im = x_im - y_im;
        re[j + len] = d_re * s_re - d_im * s_im;
        im[j + len] = d_re * s_im + d_im * s_re;
      }
    }
  }
  // 2^-(logn - 1) is exact, so this scaling adds no rounding of its own.
  const double scale = 1.0 / static_cast<double>(hn);
  for (std::size_t j = 0; j < 2 * hn; ++j) {
    f[j] *= scale;
  }
}

void split_fft(double* f0, double* f1, const double* f, unsigned logn) noexcept {
  if (logn == 1) {
    // Degree 2: the single value f(i) = f_0 + i f_1 holds both halves directly.
    f0[0] = f[0];
    f1[0] = f[1];
    return;
  }
  const std::size_t hn = std::size_t{1} << (logn - 1);
  const std::size_t qn = hn >> 1;
  const double* re = f;
  const double* im = f + hn;
  for (std::size_t b = 0; b < qn; ++b) {
    // Slots 2b and 2b+1 hold f(r) and f(-r) for the root r = s of node qn + b; the halves are
    // f0(r^2) = (f(r) + f(-r)) / 2 and f1(r^2) = (f(r) - f(-r)) / (2r).
    const double a_re = re[2 * b], a_im = im[2 * b];
    const double c_re = re[2 * b + 1], c_im = im[2 * b + 1];
    f0[b] = (a_re + c_re) * 0.5;
    f0[b + qn] = (a_im + c_im) * 0.5;
    const double d_re = (a_re - c_re) * 0.5, d_im = (a_im - c_im) * 0.5;
    const double s_re = kFftTwiddle[qn + b][0];
    const double s_im = -kFftTwiddle[qn + b][1];
    f1[b] = d_re * s_re - d_im * s_im;
    f1[b + qn] = d_re * s_im + d_im * s_re;
  }
}

void merge_fft(double* f, const double* f0, const double* f1, unsigned logn) noexcept {
  if (logn == 1) {
    f[0] = f0[0];
    f[1] = f1[0];
    return;
  }
  const std::size_t hn = std::size_t{1} << (logn - 1);
  const std::size_t qn = hn >> 1;
  double* re = f;
  double* im = f + hn;
  for (std::size_t b = 0; b < qn; ++b) {
    const double s_re = kFftTwiddle[qn + b][0];
    const double s_im = kFftTwiddle[qn + b][1];
    const double x_re = f0[b], x_im = f0[b + qn];
    const double y_re = f1[b], y_im = f1[b + qn];
    const double t_re = y_re * s_re - y_im * s_im;
    const double t_im = y_re * s_im + y_im * s_re;
    re[2 * b] = x_re + t_re;
    im[2 * b] = x_im + t_im;
    re[2 * b + 1] = x_re - t_re;
    im[2 * b + 1] = x_im - t_im;
  }
}

void poly_add(double* a, const double* b, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t j = 0; j < n; ++j) a[j] += b[j];
}

void poly_sub(double* a, const double* b, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t j = 0; j < n; ++j) a[j] -= b[j];
}

void poly_neg(double* a, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t j = 0; j < n; ++j) a[j] = -a[j];
}

void poly_adj(double* a, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = hn; j < 2 * hn; ++j) a[j] = -a[j];
}

void poly_mul(double* a, const double* b, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = 0; j < hn; ++j) {
    const double x_re = a[j], x_im = a[j + hn];
    const double y_re = b[j], y_im = b[j + hn];
    a[j] = x_re * y_re - x_im * y_im;
    a[j + hn] = x_re * y_im + x_im * y_re;
  }
}

void poly_mul_adj(double* a, const double* b, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = 0; j < hn; ++j) {
    const double x_re = a[j], x_im = a[j + hn];
    const double y_re = b[j], y_im = -b[j + hn];
    a[j] = x_re * y_re - x_im * y_im;
    a[j + hn] = x_re * y_im + x_im * y_re;
  }
}

void poly_mul_const(double* a, double c, unsigned logn) noexcept {
  const std::size_t n = std::size_t{1} << logn;
  for (std::size_t j = 0; j < n; ++j) a[j] *= c;
}

void poly_mul_self_adj(double* a, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = 0; j < hn; ++j) {
    a[j] = a[j] * a[j] + a[j + hn] * a[j + hn];
    a[j + hn] = 0.0;
  }
}

void poly_mul_real(double* a, const double* r, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = 0; j < hn; ++j) {
    a[j] *= r[j];
    a[j + hn] *= r[j];
  }
}

void poly_div_real(double* a, const double* r, unsigned logn) noexcept {
  const std::size_t hn = std::size_t{1} << (logn - 1);
  for (std::size_t j = 0; j < hn; ++j) {
    const double inv = 1.0 / r[j];
    a[j] *= inv;
    a[j + hn] *= inv;
  }
}

}  // namespace velantra_pqc::falcon
