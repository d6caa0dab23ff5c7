// Signing: expand the private key into the basis B = [[g, -f], [G, -F]] and its LDL tree, hash
// the message to a point c, and sample (s1, s2) = (c, 0) - z B with fast Fourier sampling until
// the vector is short enough and s2 encodes.

#include <algorithm>
#include <array>
#include <cmath>

#include "falcon.hpp"
#include "velantra_pqc/ct_check.hpp"
#include "cpu.hpp"
#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "falcon_sampler.hpp"

namespace velantra_pqc::falcon {
namespace {

// The bound sits far above the expected norm (2 n sigma^2), so a genuine key almost never needs a
// second attempt; a key that keeps failing is not a Falcon key, and signing gives up instead of
// spinning.
constexpr int kMaxAttempts = 256;

using Doubles = WipedVector<double>;

// The LDL tree of degree 2^logn: L10 (2^logn values) followed by the trees of both halves;
// a tree of degree 1 is a single leaf. Its size is (logn + 1) 2^logn.
constexpr std::size_t tree_size(unsigned logn) {
  return static_cast<std::size_t>(logn + 1) << logn;
}

// ffldl stores the LDL tree of the self-adjoint Gram matrix [[g00, g01], [g01*, g11]] (FFT
// representation, degree 2^logn, logn >= 1). Leaves hold the raw diagonal values D; tmp needs
// 4 * 2^logn doubles.
void ffldl(double* tree, const double* g00, const double* g01, const double* g11, unsigned logn,
           double* tmp) {
  const std::size_t n = std::size_t{1} << logn;
  const std::size_t hn = n >> 1;
  // L10 = G10 / G00 = g01* / g00, and D11 = g11 - |g01|^2 / g00.
  double* l10 = tree;
  std::copy_n(g01, n, l10);
  poly_adj(l10, logn);
  poly_div_real(l10, g00, logn);
  double* d11 = tmp;
  double* t = tmp + n;
  std::copy_n(g11, n, d11);
  std::copy_n(g01, n, t);
  poly_mul_self_adj(t, logn);
  poly_div_real(t, g00, logn);
  poly_sub(d11, t, logn);
  if (logn == 1) {
    // Degree 2: both diagonal entries are real numbers, the leaves.
    tree[2] = g00[0];
    tree[3] = d11[0];
    return;
  }
  // Each diagonal entry d splits into the 2x2 self-adjoint matrix [[d0, d1], [d1*, d0]].
  double* a0 = tmp + n;
  double* a1 = a0 + hn;
  split_fft(a0, a1, g00, logn);
  ffldl(tree + n, a0, a1, a0, logn - 1, tmp + 2 * n);
  split_fft(a0, a1, d11, logn);
  ffldl(tree + n + tree_size(logn - 1), a0, a1, a0, logn - 1, tmp + 2 * n);
}

// normalize_leaves replaces every leaf D by 1 / sigma' = sqrt(D) / sigma and checks that
// sigma' lies in [sigma_min, sigma_max], which holds for every genuine key and is what the
// integer sampler requires.
bool normalize_leaves(double* tree, unsigned logn, const Params& p) {
  if (logn == 0) {
    const double d = tree[0];
    if (!(d > 0.0)) return false;
    const double isigma = std::sqrt(d) * (1.0 / p.sigma);
    if (!(isigma >= 1.0 / kSigmaMax && isigma <= 1.0 / p.sigma_min)) return false;
    tree[0] = isigma;
    return true;
  }
  const std::size_t n = std::size_t{1} << logn;
  return normalize_leaves(tree + n, logn - 1, p) &&
         normalize_leaves(tree + n + tree_size(logn - 1), logn - 1, p);
}

// sample_leaf draws the two integer samples of a leaf. It is compiled twice: plainly, and for
// AVX2 with BMI2, where rounding down is one instruction instead of a library call and the
// 128-bit products of the exponential take flagless multiplies. Both copies perform the same
// IEEE and integer operations, so they draw the same samples from the same bytes.
[[gnu::always_inline]] inline void sample_leaf_body(double* z0, double* z1, double isigma, double t0, double t1,
                                                    SamplerPrng& rng, double sigma_min) noexcept {
  z0[0] = static_cast<double>(sampler_z(rng, t0, isigma, sigma_min));
  z1[0] = static_cast<double>(sampler_z(rng, t1, isigma, sigma_min));
}

void sample_leaf_portable(double* z0, double* z1, double isigma, double t0, double t1, SamplerPrng& rng,
                          double sigma_min) noexcept {
  sample_leaf_body(z0, z1, isigma, t0, t1, rng, sigma_min);
}

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2")]] void sample_leaf_avx2(double* z0, double* z1, double isigma, double t0,
                                                        double t1, SamplerPrng& rng, double sigma_min) noexcept {
  sample_leaf_body(z0, z1, isigma, t0, t1, rng, sigma_min);
}
#endif

void sample_leaf(double* z0, double* z1, double isigma, double t0, double t1, SamplerPrng& rng,
                 double sigma_min) noexcept {
#if defined(__x86_64__)
  static const bool wide = cpu::has_avx2() && cpu::has_bmi2();
  if (wide) {
    sample_leaf_avx2(z0, z1, isigma, t0, t1, rng, sigma_min);
    return;
  }
#endif
  sample_leaf_portable(z0, z1, isigma, t0, t1, rng, sigma_min);
}

// ff_sampling samples z = (z0, z1) close to t = (t0, t1) along the tree (all FFT
// representation, degree 2^logn); tmp needs 4 * 2^logn doubles.
void ff_sampling(double* z0, double* z1, const double* tree, const double* t0, const double* t1,
                 unsigned logn, double* tmp, SamplerPrng& rng, double sigma_min) {
  if (logn == 0) {
    sample_leaf(z0, z1, tree[0], t0[0], t1[0], rng, sigma_min);
    return;
  }
  const std::size_t n = std::size_t{1} << logn;
  const std::size_t hn = n >> 1;
  const double* l10 = tree;
  const double* tree0 = tree + n;
  const double* tree1 = tree0 + tree_size(logn - 1);

  // z1 first, from t1 and the right subtree.
  split_fft(tmp, tmp + hn, t1, logn);
  ff_sampling(tmp + n, tmp + n + hn, tree1, tmp, tmp + hn, logn - 1, tmp + 2 * n, rng, sigma_min);
  merge_fft(z1, tmp + n, tmp + n + hn, logn);

  // Then z0 around t0 + (t1 - z1) L10, the target moved by what z1 left over.
  std::copy_n(t1, n, tmp);
  poly_sub(tmp, z1, logn);
  poly_mul(tmp, l10, logn);
  poly_add(tmp, t0, logn);
  split_fft(tmp + n, tmp + n + hn, tmp, logn);
  ff_sampling(tmp, tmp + hn, tree0, tmp + n, tmp + n + hn, logn - 1, tmp + 2 * n, rng, sigma_min);
  merge_fft(z0, tmp, tmp + hn, logn);
}

void load_fft(double* out, const std::int8_t* v, std::size_t n, unsigned logn, bool negate) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = negate ? -static_cast<double>(v[i]) : static_cast<double>(v[i]);
  fft(out, logn);
}

}  // namespace

Result<Bytes> sign(unsigned logn, ByteView private_key, ByteView message, Seed rng_seed, Nonce nonce,
                   SignatureFormat format) {
  const Params* p = params_for(logn);
  PrivateKey key;
  if (p == nullptr || !decode_private_key(logn, private_key, key)) {
    return std::unexpected(PqcError::sign("invalid private key"));
  }
  const std::size_t n = p->n;

  // Working area: basis, Gram matrix, tree, target, sample, scratch.
  Doubles work(11 * n + tree_size(logn) + 4 * n);
  double* b00 = work.data();
  double* b01 = b00 + n;
  double* b10 = b01 + n;
  double* b11 = b10 + n;
  double* g00 = b11 + n;
  double* g01 = g00 + n;
  double* g11 = g01 + n;
  double* t0 = g11 + n;
  double* t1 = t0 + n;
  double* z0 = t1 + n;
  double* z1 = z0 + n;
  double* tree = z1 + n;
  double* tmp = tree + tree_size(logn);

  load_fft(b00, key.g.data(), n, logn, false);
  load_fft(b01, key.f.data(), n, logn, true);
  load_fft(b10, key.big_g.data(), n, logn, false);
  load_fft(b11, key.big_f.data(), n, logn, true);

  // Gram matrix B B*: g00 = b00 b00* + b01 b01*, g01 = b00 b10* + b01 b11*,
  // g11 = b10 b10* + b11 b11*.
  std::copy_n(b00, n, g00);
  poly_mul_self_adj(g00, logn);
  std::copy_n(b01, n, tmp);
  poly_mul_self_adj(tmp, logn);
  poly_add(g00, tmp, logn);
  std::copy_n(b00, n, g01);
  poly_mul_adj(g01, b10, logn);
  std::copy_n(b01, n, tmp);
  poly_mul_adj(tmp, b11, logn);
  poly_add(g01, tmp, logn);
  std::copy_n(b10, n, g11);
  poly_mul_self_adj(g11, logn);
  std::copy_n(b11, n, tmp);
  poly_mul_self_adj(tmp, logn);
  poly_add(g11, tmp, logn);

  ffldl(tree, g00, g01, g11, logn, tmp);
  if (!normalize_leaves(tree, logn, *p)) {
    return std::unexpected(PqcError::sign("invalid private key"));
  }

  // Target t = (c, 0) B^-1 = (-c F / q, c f / q) = (c b11 / q, -c b01 / q).
  std::array<std::uint16_t, 1024> c;
  hash_to_point(logn, nonce, message, c.data());
  for (std::size_t i = 0; i < n; ++i) t0[i] = c[i];
  fft(t0, logn);
  std::copy_n(t0, n, t1);
  poly_mul(t0, b11, logn);
  poly_mul_const(t0, 1.0 / static_cast<double>(kQ), logn);
  poly_mul(t1, b01, logn);
  poly_mul_const(t1, -1.0 / static_cast<double>(kQ), logn);

  SamplerPrng rng(rng_seed);
  std::array<std::int16_t, 1024> s2;
  double* tx = g00;  // the Gram matrix is no longer needed
  double* ty = g01;
  double* s1v = g11;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    ff_sampling(z0, z1, tree, t0, t1, logn, tmp, rng, p->sigma_min);
    // s = (t - z) B = (tx b00 + ty b10, tx b01 + ty b11), whose coefficients are integers.
    std::copy_n(t0, n, tx);
    poly_sub(tx, z0, logn);
    std::copy_n(t1, n, ty);
    poly_sub(ty, z1, logn);
    std::copy_n(tx, n, s1v);
    poly_mul(s1v, b00, logn);
    std::copy_n(ty, n, tmp);
    poly_mul(tmp, b10, logn);
    poly_add(s1v, tmp, logn);
    poly_mul(tx, b01, logn);
    poly_mul(ty, b11, logn);
    poly_add(tx, ty, logn);
    ifft(s1v, logn);
    ifft(tx, logn);

    std::int64_t norm = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t a = std::llrint(s1v[i]);
      const std::int64_t b = std::llrint(tx[i]);
      norm += a * a + b * b;
    }
    // A signature above the bound is drawn again; how often that happens is public by design.
    if (ct::public_value(norm > static_cast<std::int64_t>(p->bound_sq))) continue;
    for (std::size_t i = 0; i < n; ++i) s2[i] = static_cast<std::int16_t>(std::llrint(tx[i]));
    // s2 is the signature itself.
    ct::declassify(s2.data(), n * sizeof s2[0]);
    Bytes out;
    if (encode_signature(logn, format, nonce, std::span<const std::int16_t>(s2.data(), n), out)) {
      return out;
    }
  }
  return std::unexpected(PqcError::sign("no short signature found"));
}

}  // namespace velantra_pqc::falcon
