// Signing: expand the private key into the basis B = [[g, -f], [G, -F]] and its LDL tree, hash
// the message to a point c, and sample (s1, s2) = (c, 0) - z B with fast Fourier sampling until
// the vector is short enough and s2 encodes.

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "cpu.hpp"
#include "falcon.hpp"
#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "falcon_sampler.hpp"
#include "velantra_pqc/ct_check.hpp"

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
// 4 * 2^logn doubles. The Gram matrix comes from the private key, so it divides through
// ct_recip, never a hardware division.
void ffldl(double* tree, const double* g00, const double* g01, const double* g11, unsigned logn,
           double* tmp) {
  if (logn == 1) {
    // Degree 2, half of all calls, written out: every value is a single complex number and
    // both diagonal entries are real, the leaves. The operations are those of the general
    // case below (L10 = g01* (1 / g00), D11 = g11 - |g01|^2 (1 / g00)).
    const double inv = ct_recip(g00[0]);
    tree[0] = g01[0] * inv;
    tree[1] = -g01[1] * inv;
    tree[2] = g00[0];
    tree[3] = g11[0] - (g01[0] * g01[0] + g01[1] * g01[1]) * inv;
    return;
  }
  const std::size_t n = std::size_t{1} << logn;
  const std::size_t hn = n >> 1;
  // L10 = G10 / G00 = g01* / g00, and D11 = g11 - |g01|^2 / g00. 1 / g00 waits in the space of
  // the subtrees, which are built only after it has served.
  double* l10 = tree;
  double* inv = tree + n;
  poly_inv_real(inv, g00, logn);
  std::copy_n(g01, n, l10);
  poly_adj(l10, logn);
  poly_mul_real(l10, inv, logn);
  double* d11 = tmp;
  double* t = tmp + n;
  std::copy_n(g11, n, d11);
  std::copy_n(g01, n, t);
  poly_mul_self_adj(t, logn);
  poly_mul_real(t, inv, logn);
  poly_sub(d11, t, logn);
  // Each diagonal entry d splits into the 2x2 self-adjoint matrix [[d0, d1], [d1*, d0]].
  double* a0 = tmp + n;
  double* a1 = a0 + hn;
  split_fft(a0, a1, g00, logn);
  ffldl(tree + n, a0, a1, a0, logn - 1, tmp + 2 * n);
  split_fft(a0, a1, d11, logn);
  ffldl(tree + n + tree_size(logn - 1), a0, a1, a0, logn - 1, tmp + 2 * n);
}

// leaves_in_range replaces every leaf D by 1 / sigma' = sqrt(D) / sigma and returns 1 if
// every sigma' lies in [sigma_min, sigma_max], else 0, without branching on the leaves: they
// come from the private key, so the square root is ct_sqrt and the comparisons are combined as
// bits (a NaN fails them all).
unsigned leaves_in_range(double* tree, unsigned logn, const Params& p) {
  if (logn == 0) {
    const double d = tree[0];
    const double isigma = ct_sqrt(d) * (1.0 / p.sigma);
    tree[0] = isigma;
    return static_cast<unsigned>(d > 0.0) & static_cast<unsigned>(isigma >= 1.0 / kSigmaMax) &
           static_cast<unsigned>(isigma <= 1.0 / p.sigma_min);
  }
  const std::size_t n = std::size_t{1} << logn;
  return leaves_in_range(tree + n, logn - 1, p) &
         leaves_in_range(tree + n + tree_size(logn - 1), logn - 1, p);
}

// normalize_leaves normalises the leaves for the sampler and tells whether all are in its
// range, which holds for every genuine key; only that one verdict is made public.
bool normalize_leaves(double* tree, unsigned logn, const Params& p) {
  return ct::public_value(leaves_in_range(tree, logn, p)) != 0;
}

// sample_leaf draws the two integer samples of a leaf. It is compiled twice: plainly, and for
// AVX2 with BMI2, where the 128-bit products of the exponential take flagless multiplies and
// the scalar double operations have three-operand forms. Both copies perform the same
// IEEE and integer operations, so they draw the same samples from the same bytes.
[[gnu::always_inline]] inline void sample_leaf_body(double* z0, double* z1, double isigma, double t0,
                                                    double t1, SamplerPrng& rng, double sigma_min) noexcept {
  std::int64_t a = 0;
  std::int64_t b = 0;
  sampler_z_pair(rng, t0, t1, isigma, sigma_min, a, b);
  z0[0] = static_cast<double>(a);
  z1[0] = static_cast<double>(b);
}

void sample_leaf_portable(double* z0, double* z1, double isigma, double t0, double t1, SamplerPrng& rng,
                          double sigma_min) noexcept {
  sample_leaf_body(z0, z1, isigma, t0, t1, rng, sigma_min);
}

#if defined(__x86_64__)
[[gnu::target("avx2,bmi,bmi2")]] void sample_leaf_avx2(double* z0, double* z1, double isigma, double t0,
                                                       double t1, SamplerPrng& rng,
                                                       double sigma_min) noexcept {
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

// ff_sampling_degree2 is ff_sampling at degree 2, written out: there, splitting and merging
// only move values, and L10 and the targets are single complex numbers. Half of all tree
// nodes are of this size, so this saves most of the calls of the recursion. The arithmetic is
// the general case's, operation for operation.
void ff_sampling_degree2(double* z0, double* z1, const double* tree, const double* t0, const double* t1,
                         SamplerPrng& rng, double sigma_min) {
  // Degree 2: L10 at tree[0], tree[1]; the leaves of the halves at tree[2] and tree[3].
  sample_leaf(&z1[0], &z1[1], tree[3], t1[0], t1[1], rng, sigma_min);
  const double d_re = t1[0] - z1[0];
  const double d_im = t1[1] - z1[1];
  const double c_re = (d_re * tree[0] - d_im * tree[1]) + t0[0];
  const double c_im = (d_re * tree[1] + d_im * tree[0]) + t0[1];
  sample_leaf(&z0[0], &z0[1], tree[2], c_re, c_im, rng, sigma_min);
}

// ff_sampling samples z = (z0, z1) close to t = (t0, t1) along the tree (all FFT
// representation, degree 2^logn); tmp needs 4 * 2^logn doubles.
void ff_sampling(double* z0, double* z1, const double* tree, const double* t0, const double* t1,
                 unsigned logn, double* tmp, SamplerPrng& rng, double sigma_min) {
  if (logn == 0) {
    sample_leaf(z0, z1, tree[0], t0[0], t1[0], rng, sigma_min);
    return;
  }
  if (logn == 1) {
    ff_sampling_degree2(z0, z1, tree, t0, t1, rng, sigma_min);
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

// SigningWork holds every working buffer of one signing call as views into one allocation,
// which is wiped when the call ends, whichever way it ends.
struct SigningWork {
  explicit SigningWork(unsigned logn)
      : storage(11 * (std::size_t{1} << logn) + tree_size(logn) + 4 * (std::size_t{1} << logn)) {
    const std::size_t n = std::size_t{1} << logn;
    std::span<double> rest(storage.data(), storage.size());
    const auto take = [&rest](std::size_t count) {
      const std::span<double> part = rest.first(count);
      rest = rest.subspan(count);
      return part;
    };
    b00 = take(n);
    b01 = take(n);
    b10 = take(n);
    b11 = take(n);
    g00 = take(n);
    g01 = take(n);
    g11 = take(n);
    t0 = take(n);
    t1 = take(n);
    z0 = take(n);
    z1 = take(n);
    tree = take(tree_size(logn));
    tmp = take(4 * n);
    // The Gram matrix is only needed to build the tree; its space then holds each candidate.
    s2 = g00;
    d1 = g01;
    s1 = g11;
  }
  SigningWork(const SigningWork&) = delete;
  SigningWork& operator=(const SigningWork&) = delete;

  Doubles storage;
  // The basis B = [[b00, b01], [b10, b11]] = [[g, -f], [G, -F]], FFT representation.
  std::span<double> b00, b01, b10, b11;
  // The Gram matrix B B* (self-adjoint, so its lower-left entry is g01*).
  std::span<double> g00, g01, g11;
  // The target (t0, t1) and the lattice point's coordinates (z0, z1) sampled close to it.
  std::span<double> t0, t1, z0, z1;
  // The LDL tree of the Gram matrix, leaves normalised for the sampler.
  std::span<double> tree;
  // Scratch for the tree recursions: 4 n doubles.
  std::span<double> tmp;
  // A candidate: s1 and s2 as coefficients, and d1 = t1 - z1 (views into the Gram matrix).
  std::span<double> s1, s2, d1;
};

void load_fft(std::span<double> out, const std::int8_t* v, unsigned logn, bool negate) {
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = negate ? -static_cast<double>(v[i]) : static_cast<double>(v[i]);
  fft(out.data(), logn);
}

// load_basis puts B = [[g, -f], [G, -F]] into FFT representation.
void load_basis(const PrivateKey& key, SigningWork& w, unsigned logn) {
  load_fft(w.b00, key.g.data(), logn, false);
  load_fft(w.b01, key.f.data(), logn, true);
  load_fft(w.b10, key.big_g.data(), logn, false);
  load_fft(w.b11, key.big_f.data(), logn, true);
}

// gram_matrix computes B B*: g00 = b00 b00* + b01 b01*, g01 = b00 b10* + b01 b11*,
// g11 = b10 b10* + b11 b11*.
void gram_matrix(SigningWork& w, unsigned logn) {
  const std::size_t n = w.b00.size();
  double* tmp = w.tmp.data();
  std::copy_n(w.b00.data(), n, w.g00.data());
  poly_mul_self_adj(w.g00.data(), logn);
  std::copy_n(w.b01.data(), n, tmp);
  poly_mul_self_adj(tmp, logn);
  poly_add(w.g00.data(), tmp, logn);
  std::copy_n(w.b00.data(), n, w.g01.data());
  poly_mul_adj(w.g01.data(), w.b10.data(), logn);
  std::copy_n(w.b01.data(), n, tmp);
  poly_mul_adj(tmp, w.b11.data(), logn);
  poly_add(w.g01.data(), tmp, logn);
  std::copy_n(w.b10.data(), n, w.g11.data());
  poly_mul_self_adj(w.g11.data(), logn);
  std::copy_n(w.b11.data(), n, tmp);
  poly_mul_self_adj(tmp, logn);
  poly_add(w.g11.data(), tmp, logn);
}

// build_tree turns the Gram matrix into the normalised LDL tree; false if a leaf falls outside
// the sampler's range, which no genuine key does.
bool build_tree(SigningWork& w, unsigned logn, const Params& p) {
  ffldl(w.tree.data(), w.g00.data(), w.g01.data(), w.g11.data(), logn, w.tmp.data());
  return normalize_leaves(w.tree.data(), logn, p);
}

// compute_target sets t = (c, 0) B^-1 = (-c F / q, c f / q) = (c b11 / q, -c b01 / q) for the
// hashed point c.
void compute_target(const std::uint16_t* c, SigningWork& w, unsigned logn) {
  const std::size_t n = w.t0.size();
  for (std::size_t i = 0; i < n; ++i) w.t0[i] = c[i];
  fft(w.t0.data(), logn);
  std::copy_n(w.t0.data(), n, w.t1.data());
  poly_mul(w.t0.data(), w.b11.data(), logn);
  poly_mul_const(w.t0.data(), 1.0 / static_cast<double>(kQ), logn);
  poly_mul(w.t1.data(), w.b01.data(), logn);
  poly_mul_const(w.t1.data(), -1.0 / static_cast<double>(kQ), logn);
}

// sample_candidate draws z close to t and sets the candidate s = (t - z) B = (d0 b00 + d1 b10,
// d0 b01 + d1 b11) with d = t - z; s1 and s2 come back as coefficients, which are integers up
// to rounding.
void sample_candidate(SigningWork& w, unsigned logn, SamplerPrng& rng, double sigma_min) {
  const std::size_t n = w.t0.size();
  double* tmp = w.tmp.data();
  ff_sampling(w.z0.data(), w.z1.data(), w.tree.data(), w.t0.data(), w.t1.data(), logn, tmp, rng, sigma_min);
  // d0 is built in s2's space: s2 = d0 b01 + d1 b11 is formed last, in place.
  double* d0 = w.s2.data();
  double* d1 = w.d1.data();
  double* s1 = w.s1.data();
  std::copy_n(w.t0.data(), n, d0);
  poly_sub(d0, w.z0.data(), logn);
  std::copy_n(w.t1.data(), n, d1);
  poly_sub(d1, w.z1.data(), logn);
  std::copy_n(d0, n, s1);
  poly_mul(s1, w.b00.data(), logn);
  std::copy_n(d1, n, tmp);
  poly_mul(tmp, w.b10.data(), logn);
  poly_add(s1, tmp, logn);
  poly_mul(d0, w.b01.data(), logn);
  poly_mul(d1, w.b11.data(), logn);
  poly_add(d0, d1, logn);
  ifft(s1, logn);
  ifft(w.s2.data(), logn);
}

// short_enough tells whether the rounded candidate's squared norm is within the bound. How
// often a candidate is drawn again is public by design.
bool short_enough(const SigningWork& w, const Params& p) {
  std::int64_t norm = 0;
  for (std::size_t i = 0; i < w.s1.size(); ++i) {
    const std::int64_t a = std::llrint(w.s1[i]);
    const std::int64_t b = std::llrint(w.s2[i]);
    norm += a * a + b * b;
  }
  return !ct::public_value(norm > static_cast<std::int64_t>(p.bound_sq));
}

// encode_candidate rounds s2, which is the signature itself and so public from here on, and
// encodes it; false if it does not fit the encoding.
bool encode_candidate(const SigningWork& w, unsigned logn, SignatureFormat format, Nonce nonce, Bytes& out) {
  const std::size_t n = w.s2.size();
  std::array<std::int16_t, 1024> s2;
  for (std::size_t i = 0; i < n; ++i) s2[i] = static_cast<std::int16_t>(std::llrint(w.s2[i]));
  ct::declassify(s2.data(), n * sizeof s2[0]);
  return encode_signature(logn, format, nonce, std::span<const std::int16_t>(s2.data(), n), out);
}

// draw_signature draws candidates for the target in work until one is short enough and
// encodes, giving up after kMaxAttempts.
Result<Bytes> draw_signature(SigningWork& work, const Params& p, Seed rng_seed, Nonce nonce,
                             SignatureFormat format) {
  SamplerPrng rng(rng_seed);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    sample_candidate(work, p.logn, rng, p.sigma_min);
    Bytes out;
    if (short_enough(work, p) && encode_candidate(work, p.logn, format, nonce, out)) return out;
  }
  return std::unexpected(PqcError::sign("no short signature found"));
}

}  // namespace

Result<Bytes> sign(unsigned logn, ByteView private_key, ByteView message, Seed rng_seed, Nonce nonce,
                   SignatureFormat format) {
  const Params* p = params_for(logn);
  PrivateKey key;
  if (p == nullptr || !decode_private_key(logn, private_key, key)) {
    return std::unexpected(PqcError::sign("invalid private key"));
  }
  SigningWork work(logn);
  load_basis(key, work, logn);
  gram_matrix(work, logn);
  if (!build_tree(work, logn, *p)) {
    return std::unexpected(PqcError::sign("invalid private key"));
  }
  std::array<std::uint16_t, 1024> c;
  hash_to_point(logn, nonce, message, c.data());
  compute_target(c.data(), work, logn);
  return draw_signature(work, *p, rng_seed, nonce, format);
}

}  // namespace velantra_pqc::falcon
