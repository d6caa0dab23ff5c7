/*
 * Exercises Falcon from the bottom up: the floating-point FFT and modulo-q transforms, the integer
 * sampler, key generation, signing with verification, and then hand-damaged encodings. Randomness
 * comes from fixed labels or fixed generator seeds, so a failing case can be run again with the
 * same inputs. Expected values come from slow exact arithmetic written here, from portable copies
 * of vector code, or from pinned digests and answer tables. Most signing and encoding tests share
 * one lazily made key pair per degree and copy its bytes before altering them.
 */
#include "falcon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "falcon_fft.hpp"
#include "falcon_internal.hpp"
#include "falcon_modq.hpp"
#include "falcon_sampler.hpp"
#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::falcon {
namespace {

// --- helpers -----------------------------------------------------------------------------------

std::array<std::uint8_t, kSeedBytes> seed_from(std::uint32_t label) {
  // The label is laid out low byte first by explicit shifts, so the seed does not depend on the
  // host's byte order. Label 2024 (0x7E8) is hashed as E8 07 00 00. The pinned digests further
  // down depend on this layout.
  std::array<std::uint8_t, kSeedBytes> seed{};
  const std::array<std::uint8_t, 4> in = {
      static_cast<std::uint8_t>(label), static_cast<std::uint8_t>(label >> 8),
      static_cast<std::uint8_t>(label >> 16), static_cast<std::uint8_t>(label >> 24)};
  keccak::shake256(seed, in);
  return seed;
}

// The XOR keeps a nonce from being a prefix of the sampler seed made from the same label:
// nonce_from(5) hashes label 0x5a5a5a5f, seed_from(5) hashes label 5. The copy needs kSeedBytes to
// be at least kNonceBytes.
std::array<std::uint8_t, kNonceBytes> nonce_from(std::uint32_t label) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  const auto seed = seed_from(label ^ 0x5a5a5a5au);
  std::copy_n(seed.begin(), kNonceBytes, nonce.begin());
  return nonce;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  // Testing i + 1 < size, rather than i < size - 1, keeps an empty string from wrapping the
  // unsigned size. A lone last digit is dropped. std::stoi throws when a pair does not start with
  // a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string sha3_hex(ByteView data) {
  const auto d = keccak::sha3_256(data);
  return to_hex(d);
}

// Exact product modulo x^n + 1 of two integer polynomials.
std::vector<std::int64_t> negacyclic(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  const std::size_t n = a.size();
  std::vector<std::int64_t> out(n, 0);
  // Since x^n = -1, a term whose degree reaches n comes back at degree i + j - n with its sign
  // flipped. For n = 2 the constant term is a0*b0 - a1*b1. With residues below q and n = 1024 a
  // sum stays under 1024 * 12288^2, about 1.5e11, far inside 64 bits. b must have at least as many
  // coefficients as a.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i + j < n) {
        out[i + j] += a[i] * b[j];
      } else {
        out[i + j - n] -= a[i] * b[j];
      }
    }
  }
  return out;
}

std::vector<std::int64_t> widen(const std::int8_t* v, std::size_t n) {
  // Pointers do not convert to int64_t, so the braces select the iterator-range constructor and
  // copy n widened values. Widening first lets negacyclic multiply and add without overflowing a
  // narrow type.
  return {v, v + n};
}

// A key pair per degree, made once for the signing and encoding tests.
const KeyPair& shared_key(unsigned logn) {
  // Both pairs are made on the first call, whichever degree is asked for, and live until the
  // program ends, so the returned reference stays valid. Any logn other than 9 yields the
  // degree-1024 pair.
  static const KeyPair k9 = *keygen(9, seed_from(9));
  static const KeyPair k10 = *keygen(10, seed_from(10));
  return logn == 9 ? k9 : k10;
}

// MSB-first bit writer for crafting encodings by hand.
struct Bits {
  Bytes out;
  // acc gathers the bits of the unfinished byte and len counts them. Between calls len is below 8,
  // because a full byte moves to out at once.
  std::uint32_t acc = 0;
  unsigned len = 0;
  void put(std::uint32_t v, unsigned bits) {
    // Runs from the highest of the requested bits down to bit 0. A width of 0 writes nothing,
    // which compressed_with relies on for magnitudes below 128. The width may not exceed 32, the
    // size of v.
    for (unsigned i = bits; i-- > 0;) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++len == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        acc = 0;
        len = 0;
      }
    }
  }
  Bytes finish() {
    // Zero bits fill the last byte: with 3 bits pending, 5 zeros are added and the byte is
    // flushed. That leaves len at 0, so a second call adds nothing.
    if (len > 0) put(0, 8 - len);
    return out;
  }
};

// --- FFT and NTT -------------------------------------------------------------------------------

TEST(FalconFft, multiplies_negacyclically_and_round_trips) {
  std::mt19937 rng(1);
  // With coefficients up to 2000 a product coefficient stays below 1024 * 4,000,000, about 4.1e9.
  // Doubles hold that exactly, so the tolerances below only have to absorb the rounding of the
  // transforms.
  std::uniform_int_distribution<int> coef(-2000, 2000);
  for (unsigned logn = 1; logn <= 10; ++logn) {
    SCOPED_TRACE(logn);
    const std::size_t n = std::size_t{1} << logn;
    std::vector<std::int64_t> a(n), b(n);
    std::vector<double> fa(n), fb(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = coef(rng);
      b[i] = coef(rng);
      fa[i] = static_cast<double>(a[i]);
      fb[i] = static_cast<double>(b[i]);
    }
    fft(fa.data(), logn);
    fft(fb.data(), logn);
    // The round trip works on a copy because ifft runs in place and fa is still needed in FFT form
    // for the product below.
    std::vector<double> back = fa;
    ifft(back.data(), logn);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], static_cast<double>(a[i]), 1e-6);
    poly_mul(fa.data(), fb.data(), logn);
    ifft(fa.data(), logn);
    const auto expect = negacyclic(a, b);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(fa[i], static_cast<double>(expect[i]), 1e-3) << i;
  }
}

TEST(FalconFft, split_and_merge_follow_even_and_odd_coefficients) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> coef(-100.0, 100.0);
  for (unsigned logn = 1; logn <= 10; ++logn) {
    SCOPED_TRACE(logn);
    const std::size_t n = std::size_t{1} << logn;
    std::vector<double> f(n), even(n / 2), odd(n / 2);
    for (std::size_t i = 0; i < n; ++i) f[i] = coef(rng);
    // Splitting follows f(x) = f0(x^2) + x f1(x^2), so the reference halves are the even and odd
    // coefficients, each transformed on its own at half the degree. At logn = 1 a half has one
    // coefficient and fft is called with logn 0.
    for (std::size_t i = 0; i < n / 2; ++i) {
      even[i] = f[2 * i];
      odd[i] = f[2 * i + 1];
    }
    fft(f.data(), logn);
    fft(even.data(), logn - 1);
    fft(odd.data(), logn - 1);
    std::vector<double> f0(n / 2), f1(n / 2), merged(n);
    split_fft(f0.data(), f1.data(), f.data(), logn);
    for (std::size_t i = 0; i < n / 2; ++i) {
      ASSERT_NEAR(f0[i], even[i], 1e-9);
      ASSERT_NEAR(f1[i], odd[i], 1e-9);
    }
    merge_fft(merged.data(), f0.data(), f1.data(), logn);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(merged[i], f[i], 1e-9);
  }
}

// The floating-point arithmetic is pinned to the bit: plain IEEE-754 double operations without
// fused multiply-add, so every x86-64 build (any -march, any optimisation level) computes the
// same values. Integer outputs of signing would hide a last-bit drift most of the time; these
// bits do not.
TEST(FalconFft, results_are_bit_exact) {
  constexpr unsigned kLogn = 9;
  constexpr std::size_t kN = std::size_t{1} << kLogn;
  std::vector<double> f(kN), g(kN), half0(kN / 2), half1(kN / 2);
  for (std::size_t i = 0; i < kN; ++i) {
    // Small integers are exact as doubles, so rounding can only enter through the functions under
    // test. i = 1 gives f = -126 and g = 30. The remainder is cast to int before the subtraction,
    // since an unsigned difference would wrap for small remainders.
    f[i] = static_cast<double>(static_cast<int>((i * 2654435761u) % 255) - 127);
    g[i] = static_cast<double>(static_cast<int>((i * 40503u) % 61) - 30);
  }
  fft(f.data(), kLogn);
  fft(g.data(), kLogn);
  poly_mul_adj(f.data(), g.data(), kLogn);
  // g has to be used as the plain factor above before it is replaced by g times its own adjoint.
  // That product is real at every point, which is what poly_div_real expects of its divisor. The
  // three steps together compute f / g.
  poly_mul_self_adj(g.data(), kLogn);
  poly_div_real(f.data(), g.data(), kLogn);
  // split_fft reads f in FFT form, so it must run before ifft overwrites f with coefficients.
  split_fft(half0.data(), half1.data(), f.data(), kLogn);
  ifft(f.data(), kLogn);
  Bytes bits;
  for (const auto* v : {&f, &g, &half0, &half1}) {
    // Hashing the bytes in memory instead of comparing values makes a last-bit change visible, and
    // also a zero that changes its sign.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(v->data());
    bits.insert(bits.end(), raw, raw + v->size() * sizeof(double));
  }
  EXPECT_EQ(sha3_hex(bits), "692b79deb8c378dfd50496fe54597d58e2d494445a975dc05f1a0cb55da0b22f");
}

// Signing divides and takes square roots without the hardware instructions, by Newton steps
// from a guess read off the bits. A wrong constant or one step too few still gives numbers of
// about the right size, so the results are held to a few units in the last place of the
// hardware's correctly rounded ones, over the exponents signing meets and beyond.
TEST(FalconFft, reciprocal_and_square_root_keep_full_precision) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  // The error is divided by want * 2^-52, which lies between one and two real units in the last
  // place of want. An error of one unit at want = 1.5 therefore reads as 0.67, and a limit of 4.0
  // allows fewer than 8 real units.
  const auto ulps = [](double got, double want) { return std::abs(got - want) / (want * 0x1p-52); };
  double worst_recip = 0.0;
  double worst_sqrt = 0.0;
  // Consecutive exponents cover both parities, which matters for the square root: halving an odd
  // exponent leaves a factor of sqrt(2) for the mantissa to carry.
  for (int e = -60; e <= 60; ++e) {
    SCOPED_TRACE(e);
    // These mantissas include both ends of [1, 2), where a guess taken from the bits crosses into
    // another exponent. They fill the first 4 of the 200 trials per exponent, and the other 196
    // are random.
    const double edges[] = {1.0, std::nextafter(2.0, 1.0), 1.5, std::sqrt(2.0)};
    for (int i = 0; i < 200; ++i) {
      const double x = std::ldexp(i < 4 ? edges[i] : mantissa(rng), e);
      worst_recip = std::max(worst_recip, ulps(ct_recip(x), 1.0 / x));
      worst_sqrt = std::max(worst_sqrt, ulps(ct_sqrt(x), std::sqrt(x)));
    }
  }
  EXPECT_LE(worst_recip, 4.0);
  EXPECT_LE(worst_sqrt, 4.0);
}

TEST(FalconModq, ntt_multiplies_negacyclically_modulo_q) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::uint32_t> coef(0, kQ - 1);
  for (const unsigned logn : {9u, 10u}) {
    const std::size_t n = std::size_t{1} << logn;
    std::vector<std::int64_t> a(n), b(n);
    std::vector<std::uint32_t> ta(n), tb(n);
    for (std::size_t i = 0; i < n; ++i) {
      ta[i] = coef(rng);
      tb[i] = coef(rng);
      a[i] = ta[i];
      b[i] = tb[i];
    }
    ntt_modq(ta.data(), logn);
    ntt_modq(tb.data(), logn);
    // Once both inputs are transformed, multiplying modulo x^n + 1 becomes one modular product per
    // index, and intt_modq brings the result back to coefficients.
    for (std::size_t i = 0; i < n; ++i) ta[i] = mq_mul(ta[i], tb[i]);
    intt_modq(ta.data(), logn);
    const auto expect = negacyclic(a, b);
    for (std::size_t i = 0; i < n; ++i) {
      // The remainder operator truncates toward zero, so a negative product coefficient leaves a
      // value between -(q - 1) and 0. Adding q and reducing again gives the residue in [0, q):
      // -12290 becomes -1 and then 12288.
      const std::int64_t r = ((expect[i] % kQ) + kQ) % kQ;
      ASSERT_EQ(ta[i], static_cast<std::uint32_t>(r)) << i;
    }
  }
}

// Every transform and pointwise product this CPU runs must give the portable residues at every
// degree (the vector code hands short runs to scalar code, so small degrees take other paths),
// at random and at the largest residue.
TEST(FalconModq, backends_agree_with_the_portable_transforms) {
  const std::vector<ModqBackend> backends = modq_backends();
  // The portable transforms are taken from the end of the list. The name check stops the test if
  // that order ever changes, because every comparison below would then use the wrong reference.
  const ModqBackend& portable = backends.back();
  ASSERT_STREQ(portable.name, "portable");
  std::mt19937 rng(8);
  std::uniform_int_distribution<std::uint32_t> coef(0, kQ - 1);
  for (const ModqBackend& backend : backends) {
    SCOPED_TRACE(backend.name);
    for (unsigned logn = 1; logn <= 10; ++logn) {
      SCOPED_TRACE(logn);
      const std::size_t n = std::size_t{1} << logn;
      for (const bool largest : {false, true}) {
        std::vector<std::uint32_t> want(n);
        // A coefficient of q - 1 = 12288 is the largest reduced input, so sums and products inside
        // a transform come closest to the limits of its word size. Random values would seldom line
        // up that way.
        for (auto& c : want) c = largest ? kQ - 1 : coef(rng);
        std::vector<std::uint32_t> got = want;
        portable.ntt(want.data(), logn);
        backend.ntt(got.data(), logn);
        ASSERT_EQ(got, want);
        // The steps are chained: the inverse takes the forward output and the product takes the
        // inverse's output. The assertion after each step shows that both sides enter the next one
        // with equal values.
        portable.intt(want.data(), logn);
        backend.intt(got.data(), logn);
        ASSERT_EQ(got, want);
        std::vector<std::uint32_t> other(n);
        for (auto& c : other) c = largest ? kQ - 1 : coef(rng);
        portable.mul(want.data(), other.data(), n);
        backend.mul(got.data(), other.data(), n);
        ASSERT_EQ(got, want);
      }
    }
  }
  // With the vector paths switched off only the portable transforms are left.
  if (!cpu::vectors_allowed()) {
    EXPECT_EQ(backends.size(), 1u);
  }
}

// The AVX2 copy of every complex-domain operation gives the portable bits at every degree
// (the vector loops hand short runs to scalar tails), on random values and on values where
// rounding is delicate: signed zeros, subnormals, huge magnitudes, halves.
TEST(FalconFft, avx2_operations_give_the_portable_bits) {
#if defined(__x86_64__)
  if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 here, or vector paths switched off";
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> spread(-3000.0, 3000.0);
  // 1e300 squared is beyond the range of a double, so some results overflow to infinity and may
  // turn into NaN further on. The vector copy has to reproduce those bits as well.
  const std::array<double, 8> edges = {0.0, -0.0, 5e-324, -2.2250738585072014e-308, 1e300, -1e300, 0.5, -1.5};
  using Unary = void (*)(double*, unsigned) noexcept;
  using Binary = void (*)(double*, const double*, unsigned) noexcept;
  struct UnaryOp {
    const char* name;
    Unary portable_fn;
    Unary avx2_fn;
  };
  struct BinaryOp {
    const char* name;
    Binary portable_fn;
    Binary avx2_fn;
  };
  // poly_mul_const takes an extra factor, so captureless lambdas fix it to fit the Unary
  // signature. They need noexcept themselves, because a pointer to a function that may throw does
  // not convert to that type.
  const std::array<UnaryOp, 6> unary = {{
      {"fft", portable::fft, avx2::fft},
      {"ifft", portable::ifft, avx2::ifft},
      {"neg", portable::poly_neg, avx2::poly_neg},
      {"adj", portable::poly_adj, avx2::poly_adj},
      {"mul_self_adj", portable::poly_mul_self_adj, avx2::poly_mul_self_adj},
      {"mul_const",
       [](double* a, unsigned logn) noexcept { portable::poly_mul_const(a, 0.7071067811865476, logn); },
       [](double* a, unsigned logn) noexcept { avx2::poly_mul_const(a, 0.7071067811865476, logn); }},
  }};
  // These work in place on the first operand and only read the second, so one b serves all of
  // them.
  const std::array<BinaryOp, 7> binary = {{
      {"add", portable::poly_add, avx2::poly_add},
      {"sub", portable::poly_sub, avx2::poly_sub},
      {"mul", portable::poly_mul, avx2::poly_mul},
      {"mul_adj", portable::poly_mul_adj, avx2::poly_mul_adj},
      {"mul_real", portable::poly_mul_real, avx2::poly_mul_real},
      {"div_real", portable::poly_div_real, avx2::poly_div_real},
      {"inv_real", portable::poly_inv_real, avx2::poly_inv_real},
  }};
  // Bits are compared rather than values: == would treat 0.0 and -0.0 as equal, and would call two
  // identical NaNs different.
  const auto same_bits = [](const std::vector<double>& got, const std::vector<double>& want) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::memcmp(&got[i], &want[i], sizeof(double)) != 0) return false;
    }
    return true;
  };
  for (unsigned logn = 1; logn <= 10; ++logn) {
    SCOPED_TRACE(logn);
    const std::size_t n = std::size_t{1} << logn;
    for (const bool with_edges : {false, true}) {
      std::vector<double> a(n), b(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The edge values land at changing positions within a vector. At i = 6, a gets edges[6] =
        // 0.5 and b gets edges[1] = -0.0, which the zero test below then turns into 1.0. Steps of
        // 3 through a table of 8 reach all the edge values in a by i = 21, so from n = 32 on.
        a[i] = with_edges && i % 3 == 0 ? edges[i % edges.size()] : spread(rng);
        b[i] = with_edges && i % 5 == 1 ? edges[(i + 3) % edges.size()] : spread(rng);
        if (b[i] == 0.0) b[i] = 1.0;  // a divisor
      }
      for (const UnaryOp& op : unary) {
        SCOPED_TRACE(op.name);
        // Both sides restart from a, so a mismatch belongs to the named operation and is not
        // carried over from an earlier one.
        std::vector<double> want = a, got = a;
        op.portable_fn(want.data(), logn);
        op.avx2_fn(got.data(), logn);
        ASSERT_TRUE(same_bits(got, want));
      }
      for (const BinaryOp& op : binary) {
        SCOPED_TRACE(op.name);
        std::vector<double> want = a, got = a;
        op.portable_fn(want.data(), b.data(), logn);
        op.avx2_fn(got.data(), b.data(), logn);
        ASSERT_TRUE(same_bits(got, want));
      }
      const std::size_t half = std::max<std::size_t>(n / 2, 1);
      std::vector<double> want0(half), want1(half), got0(half), got1(half);
      portable::split_fft(want0.data(), want1.data(), a.data(), logn);
      avx2::split_fft(got0.data(), got1.data(), a.data(), logn);
      ASSERT_TRUE(same_bits(got0, want0) && same_bits(got1, want1)) << "split";
      std::vector<double> want(n), got(n);
      portable::merge_fft(want.data(), want0.data(), want1.data(), logn);
      // Both merges read the portable halves, so a difference found here comes from merging and
      // not from splitting.
      avx2::merge_fft(got.data(), want0.data(), want1.data(), logn);
      ASSERT_TRUE(same_bits(got, want)) << "merge";
    }
  }
#else
  GTEST_SKIP() << "no second copy on this architecture";
#endif
}

// --- integer sampler ---------------------------------------------------------------------------

struct FixedBytes {
  // A scripted byte source with the u8 and read calls the sampler uses. Past the end u8 returns 0
  // and leaves pos where it is, so pos equals the size once the scripted bytes are used up.
  Bytes bytes;
  std::size_t pos = 0;
  std::uint8_t u8() { return pos < bytes.size() ? bytes[pos++] : 0; }
  void read(std::uint8_t* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = u8();
  }
};

// The answers below come from a sampler that reads the Bernoulli trial's bytes one at a time
// and stops at the first byte that differs from the threshold. Ours reads all 8 of them every
// time; the verdict is the same whatever the bytes after the deciding one are, so each trial is
// padded to 8 bytes here with filler.
Bytes fixed_width_attempts(const Bytes& lazy, std::span<const int> long_trials) {
  constexpr std::size_t kBeforeTrial = 10;  // 9 bytes of base sample, 1 of sign
  Bytes out;
  std::size_t pos = 0;
  for (std::size_t attempt = 0; pos < lazy.size(); ++attempt) {
    // Attempts not listed in long_trials take one trial byte. The first answer row has 22 bytes,
    // two attempts of 10 + 1, and grows to 36. The row marked {1, 2} has 23 bytes, 11 + 12, and
    // also grows to 36. The lazy string must end exactly at the end of an attempt, or the copy
    // would run past it.
    const std::size_t trial =
        attempt < long_trials.size() ? static_cast<std::size_t>(long_trials[attempt]) : 1;
    out.insert(out.end(), lazy.begin() + static_cast<std::ptrdiff_t>(pos),
               lazy.begin() + static_cast<std::ptrdiff_t>(pos + kBeforeTrial + trial));
    // The filler completes the trial to 8 bytes, 7 of them after a one-byte trial and 6 after a
    // two-byte one. The listed trial length may not exceed 8.
    out.insert(out.end(), 8 - trial, 0xA5);
    pos += kBeforeTrial + trial;
  }
  return out;
}

TEST(FalconSampler, sampler_z_matches_known_answers) {
  // Center, deviation, the random bytes a byte-at-a-time trial consumes, and the output, for
  // sigma_min of Falcon-512; trials decided by their first byte unless listed per attempt.
  struct Row {
    double mu, sigma;
    const char* bytes;
    std::int64_t z;
    // Left empty when each trial was decided by its first byte; otherwise entry k is the number of
    // trial bytes that attempt k consumed.
    std::vector<int> trial_bytes = {};
  };
  const Row rows[] = {
      {-91.90471153063714, 1.7037990414754918, "0fc5442ff043d66e91d1eacac64ea5450a22941edc6c", -92},
      {-8.322564895434937, 1.7037990414754918, "f4da0f8d8444d1a77265c2ef6f98bbbb4bee7db8d9b3", -8},
      {-19.096516109216804, 1.7035823083824078, "db47f6d7fb9b19f25c36d6b9334d477a8bc0be68145d", -20},
      {-11.335543982423326, 1.7035823083824078,
       "ae41b4f5209665c74d00dcc1a8168a7bb516b3190cb42c1ded26cd52aed770eca7dd334e0547bcc3c163ce0b", -12},
      {7.9386734193997555, 1.6984647769450156,
       "31054166c1012780c603ae9b833cec73f2f41ca5807cc89c92158834632f9b1555", 8},
      {-28.990850086867255, 1.6984647769450156, "737e9d68a50a06dbbc6477", -30},
      {-9.071257914091655, 1.6980782114808988, "a98ddd14bf0bf22061d632", -10},
      {-43.88754568839566, 1.6980782114808988, "3cbf6818a68f7ab9991514", -41},
      // The Bernoulli trial of the second attempt needs two bytes here.
      {-58.17435547946095, 1.7010983419195522, "6f8633f5bfa5d26848668e3d5ddd46958e97630410587c", -61, {1, 2}},
      {-43.58664906684732, 1.7010983419195522, "272bc6c25f5c5ee53f83c43a361fbc7cc91dc783e20a", -46},
      {-34.70565203313315, 1.7009387219711465, "45443c59574c2c3b07e2e1d9071e6d133dbe32754b0a", -34},
      {-44.36009577368896, 1.7009387219711465,
       "6ac116ed60c258e2cbaeab728c4823e6da36e18d08da5d0cc104e21cc7fd1f5ca8d9dbb675266c928448059e", -44},
      {-21.783037079346236, 1.6958406126012802, "68163bc1e2cbf3e18e7426", -23},
      {-39.68827784633828, 1.6958406126012802, "d6a1b51d76222a705a0259", -40},
      {-18.488607061056847, 1.6955259305261838, "f0523bfaa8a394bf4ea5c10f842366fde286d6a30803", -22},
      {-48.39610939101591, 1.6955259305261838, "87bd87e63374cee62127fc6931104aab64f136a0485b", -50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mu);
    FixedBytes src{fixed_width_attempts(from_hex(row.bytes), row.trial_bytes)};
    // The sampler takes the reciprocal of the deviation, while the table lists the deviation
    // itself.
    EXPECT_EQ(sampler_z(src, row.mu, 1.0 / row.sigma, kFalcon512.sigma_min), row.z);
    EXPECT_EQ(src.pos, src.bytes.size()) << "18 bytes per attempt, and no more";
  }

  // Signing draws the two samples of a leaf side by side: one attempt for each per round until
  // one is accepted, then the other alone. Consecutive rows share a deviation, and between them
  // they cover both finishing together and either finishing first.
  constexpr std::size_t kAttempt = 18;
  for (std::size_t i = 0; i + 1 < std::size(rows); i += 2) {
    const Row& a = rows[i];
    const Row& b = rows[i + 1];
    SCOPED_TRACE(a.mu);
    // The pair sampler takes a single reciprocal for both centers, so the two rows must have
    // exactly the same deviation.
    ASSERT_EQ(a.sigma, b.sigma);
    const Bytes sa = fixed_width_attempts(from_hex(a.bytes), a.trial_bytes);
    const Bytes sb = fixed_width_attempts(from_hex(b.bytes), b.trial_bytes);
    const std::size_t na = sa.size() / kAttempt;
    const std::size_t nb = sb.size() / kAttempt;
    Bytes both;
    const auto put = [&both](const Bytes& from, std::size_t attempt) {
      both.insert(both.end(), from.begin() + static_cast<std::ptrdiff_t>(attempt * kAttempt),
                  from.begin() + static_cast<std::ptrdiff_t>((attempt + 1) * kAttempt));
    };
    // Lays out the bytes in the order the pair sampler reads them. For the rows centered at 7.94
    // (3 attempts) and -28.99 (1 attempt) the order is a0 b0 a1 a2, 72 bytes in all. A sampler
    // that kept drawing for the finished side would take the wrong bytes for the other.
    for (std::size_t r = 0; r < std::max(na, nb); ++r) {
      if (r < na) put(sa, r);
      if (r < nb) put(sb, r);
    }
    FixedBytes src{both};
    std::int64_t za = 0;
    std::int64_t zb = 0;
    sampler_z_pair(src, a.mu, b.mu, 1.0 / a.sigma, kFalcon512.sigma_min, za, zb);
    EXPECT_EQ(za, a.z);
    EXPECT_EQ(zb, b.z);
    EXPECT_EQ(src.pos, src.bytes.size());
  }
}

// --- key generation ----------------------------------------------------------------------------

class FalconKeygen : public ::testing::TestWithParam<unsigned> {};

TEST_P(FalconKeygen, keys_satisfy_the_ntru_equation_and_match_the_public_key) {
  const unsigned logn = GetParam();
  const Params& p = *params_for(logn);
  const std::size_t n = p.n;
  // The square of the deviation from which f and g are drawn: for n = 512 it is 1.3689 * 12289 /
  // 1024, about 16.43, a deviation of about 4.05.
  const double sigma_fg_sq = 1.17 * 1.17 * kQ / static_cast<double>(2 * n);
  for (std::uint32_t label = 0; label < 3; ++label) {
    SCOPED_TRACE(label);
    // Adding 100 * logn gives the two degrees different seeds, 900 to 902 and 1000 to 1002.
    auto kp = keygen(logn, seed_from(label + 100 * logn));
    ASSERT_TRUE(kp.has_value());
    ASSERT_EQ(kp->public_key.size(), p.public_key_bytes);
    ASSERT_EQ(kp->private_key.size(), p.private_key_bytes);
    PrivateKey key;
    ASSERT_TRUE(decode_private_key(logn, kp->private_key.view(), key));

    // f G - g F = q exactly.
    const auto fg = negacyclic(widen(key.f.data(), n), widen(key.big_g.data(), n));
    const auto gf = negacyclic(widen(key.g.data(), n), widen(key.big_f.data(), n));
    // The products are not reduced modulo q, so this is equality over the integers: the constant
    // coefficient is q and the others are 0. Agreement modulo q alone would also let through keys
    // that cannot sign.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(fg[i] - gf[i], i == 0 ? std::int64_t{kQ} : 0) << i;

    // h f = g modulo q.
    std::array<std::uint16_t, 1024> h{};
    ASSERT_TRUE(decode_public_key(logn, kp->public_key, h));
    std::vector<std::uint32_t> ht(n), ft(n);
    for (std::size_t i = 0; i < n; ++i) {
      ht[i] = h[i];
      // The transform works on residues in [0, q), so a coefficient of -1 enters as 12288.
      // centered undoes this mapping below, before the comparison with the signed g.
      ft[i] = to_modq(key.f[i]);
    }
    ntt_modq(ht.data(), logn);
    ntt_modq(ft.data(), logn);
    for (std::size_t i = 0; i < n; ++i) ht[i] = mq_mul(ht[i], ft[i]);
    intt_modq(ht.data(), logn);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(centered(ht[i]), key.g[i]) << i;

    // f and g come from the Gaussian of deviation 1.17 sqrt(q / 2n); keys are kept only below
    // the expected norm, so the mean square sits a little under sigma^2.
    double sum_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum_sq += key.f[i] * key.f[i] + key.g[i] * key.g[i];
    // The sum is measured against 2n * sigma^2 = 1.17^2 * q, about 16822, which is the same for
    // both degrees. The upper limit of 1.0 therefore checks the norm limit on kept keys, and the
    // lower one catches a sampler that is far too narrow.
    const double ratio = sum_sq / static_cast<double>(2 * n) / sigma_fg_sq;
    EXPECT_GT(ratio, 0.8);
    EXPECT_LE(ratio, 1.0);

    // Deriving the public key from the private bytes alone must give the same encoding byte for
    // byte, so the two halves of a pair cannot drift apart.
    auto recomputed = public_key_from_private(logn, kp->private_key.view());
    ASSERT_TRUE(recomputed.has_value());
    EXPECT_EQ(*recomputed, kp->public_key);
  }
}

TEST_P(FalconKeygen, same_seed_same_keys_other_seed_other_keys) {
  const unsigned logn = GetParam();
  auto a = keygen(logn, seed_from(42));
  auto b = keygen(logn, seed_from(42));
  auto c = keygen(logn, seed_from(43));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->public_key, b->public_key);
  // Comparing through a bool keeps gtest from printing private key bytes when the check fails,
  // which EXPECT_EQ on the containers would do.
  EXPECT_TRUE(ct_equal(a->private_key.view(), b->private_key.view()));
  EXPECT_NE(a->public_key, c->public_key);
}

// The prefix names this suite Falcon/FalconKeygen. The plain TESTs below belong to a separate
// suite called FalconKeygen, so gtest does not see two fixture classes in one suite.
INSTANTIATE_TEST_SUITE_P(Falcon, FalconKeygen, ::testing::Values(9u, 10u),
                         [](const auto& info) { return info.param == 9 ? "Falcon512" : "Falcon1024"; });

TEST(FalconKeygen, refuses_other_degrees) {
  // 8 and 11 are the direct neighbours of the supported degrees and 0 is the degenerate one. The
  // refusal has to arrive as a KeyGen error, not as a key of another size.
  for (const unsigned logn : {0u, 8u, 11u}) {
    auto kp = keygen(logn, seed_from(1));
    ASSERT_FALSE(kp.has_value());
    EXPECT_EQ(kp.error().kind, PqcErrorKind::KeyGen);
  }
}

// Key generation and signing are functions of their seeds: these exact outputs hold on every
// build (Release, the sanitizer build at -O1, other compilers and CPUs).
TEST(FalconKeygen, fixed_seeds_give_fixed_outputs) {
  struct Row {
    unsigned logn;
    const char* public_key_sha3;
    const char* signature_sha3;
  };
  const Row rows[] = {
      {9, "8b17b3313254e2a4b0a118f04c49f7f45f778934113035a141e101714e7594ca",
       "476dd8884f2a52052d9c0781b480d75e2436db5e322d68fa58519e6b9113c569"},
      {10, "003d23b85f423bcde130b7461653ce3c199c57d8b40e1b3349cf5064e3efc720",
       "6d27c38e12e5ab65b7fa43ad132a5143bf234e3d3c773c09df1816d63b313252"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logn);
    auto kp = keygen(row.logn, seed_from(2024));
    ASSERT_TRUE(kp.has_value());
    // The key digest is checked separately from the signature's, so a failure tells whether key
    // generation or only signing has changed.
    EXPECT_EQ(sha3_hex(kp->public_key), row.public_key_sha3);
    const Bytes msg = {'f', 'i', 'x', 'e', 'd'};
    // Without a format argument sign produces the fixed-width encoding, so the digest covers the
    // header, the nonce and the packed s2. Changing seed_from or nonce_from would change it too.
    auto sig = sign(row.logn, kp->private_key.view(), msg, seed_from(2025), nonce_from(2026));
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sha3_hex(*sig), row.signature_sha3);
  }
}

// --- signing and verification ------------------------------------------------------------------

class FalconSign : public ::testing::TestWithParam<unsigned> {};

TEST_P(FalconSign, signatures_verify_with_norms_that_follow_sigma) {
  const unsigned logn = GetParam();
  const Params& p = *params_for(logn);
  const KeyPair& kp = shared_key(logn);
  std::array<std::uint16_t, 1024> h{};
  ASSERT_TRUE(decode_public_key(logn, kp.public_key, h));
  constexpr int kMessages = 48;
  double ratio_sum = 0.0;
  for (std::uint32_t label = 0; label < kMessages; ++label) {
    SCOPED_TRACE(label);
    // Gives a different 32-byte message per label by hashing a run of label bytes 0x61; label 0
    // hashes the empty string.
    const Bytes msg = from_hex(sha3_hex(Bytes(label, 0x61)));
    auto sig = sign(logn, kp.private_key.view(), msg, seed_from(1000 + label), nonce_from(label));
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(sig->size(), p.signature_bytes);
    ASSERT_TRUE(verify(logn, kp.public_key, msg, *sig));

    // The verifier's norm, recomputed here: s1 = c - s2 h mod q.
    DecodedSignature d;
    ASSERT_TRUE(decode_signature(logn, *sig, d));
    std::array<std::uint16_t, 1024> c{};
    hash_to_point(logn, d.nonce, msg, c.data());
    const std::vector<std::int64_t> s2(d.s2.begin(), d.s2.begin() + static_cast<std::ptrdiff_t>(p.n));
    std::vector<std::int64_t> hv(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(p.n));
    const auto s2h = negacyclic(s2, hv);
    std::int64_t norm = 0;
    for (std::size_t i = 0; i < p.n; ++i) {
      // The residue must be centered before it is squared: an s1 of -1 is the residue 12288, and
      // squaring that would add about 1.5e8 to the norm instead of 1.
      const std::int64_t s1 = centered(static_cast<std::uint32_t>(((c[i] - s2h[i]) % kQ + kQ) % kQ));
      norm += s1 * s1 + s2[i] * s2[i];
    }
    ASSERT_LE(norm, static_cast<std::int64_t>(p.bound_sq));
    // Divides by the expected squared norm, 2n * sigma^2, so both degrees can share the limits
    // below.
    ratio_sum += static_cast<double>(norm) / (2.0 * static_cast<double>(p.n) * p.sigma * p.sigma);
  }
  // (s1, s2) is a discrete Gaussian sample of deviation sigma in 2n dimensions.
  const double mean_ratio = ratio_sum / kMessages;
  // For Gaussian coordinates one ratio at n = 512 spreads by about sqrt(2 / 1024) = 0.044, and the
  // mean of 48 by about 0.006. The 5% margin is then roughly eight deviations wide, yet a sigma
  // wrong by 3% would move the mean by about 6% and fail.
  EXPECT_GT(mean_ratio, 0.95);
  EXPECT_LT(mean_ratio, 1.05);
}

TEST_P(FalconSign, tampered_signature_message_or_key_fails) {
  const unsigned logn = GetParam();
  const KeyPair& kp = shared_key(logn);
  const KeyPair& other = shared_key(logn == 9 ? 10 : 9);
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  auto sig = sign(logn, kp.private_key.view(), msg, seed_from(5), nonce_from(5));
  ASSERT_TRUE(sig.has_value());
  ASSERT_TRUE(verify(logn, kp.public_key, msg, *sig));

  EXPECT_FALSE(verify(logn, kp.public_key, Bytes{'h', 'e', 'l', 'l', 'p'}, *sig));
  EXPECT_FALSE(verify(logn, kp.public_key, Bytes{}, *sig));
  // Byte 1 and byte 40 are the ends of the nonce, 41 is the first byte of s2, 300 lies inside s2,
  // and the last byte closes the packed data. Damage to the header byte is covered by the
  // malformed-signature test.
  for (const std::size_t at :
       {std::size_t{1}, std::size_t{40}, std::size_t{41}, std::size_t{300}, sig->size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = *sig;
    bad[at] ^= 0x10;
    EXPECT_FALSE(verify(logn, kp.public_key, msg, bad));
  }
  // This key has the right length and header, so only the signature equation can turn it down.
  auto key2 = keygen(logn, seed_from(77));
  ASSERT_TRUE(key2.has_value());
  EXPECT_FALSE(verify(logn, key2->public_key, msg, *sig));
  // A key of the other degree is never accepted.
  EXPECT_FALSE(verify(logn, other.public_key, msg, *sig));
  // Here the key and the signature belong together and only the degree passed to verify is wrong.
  EXPECT_FALSE(verify(logn == 9 ? 10 : 9, kp.public_key, msg, *sig));
}

TEST_P(FalconSign, signatures_are_randomised) {
  const unsigned logn = GetParam();
  const KeyPair& kp = shared_key(logn);
  const Bytes msg = {1, 2, 3};
  auto a = sign(logn, kp.private_key.view(), msg, seed_from(1), nonce_from(1));
  // The nonce is the same as for a, so both signatures answer the same hashed point and the
  // difference can only come from the sampler seed.
  auto b = sign(logn, kp.private_key.view(), msg, seed_from(2), nonce_from(1));
  auto c = sign(logn, kp.private_key.view(), msg, seed_from(1), nonce_from(1));
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b) << "another sampler seed gives another signature";
  EXPECT_EQ(*a, *c) << "signing is a function of its inputs";
  EXPECT_TRUE(verify(logn, kp.public_key, msg, *b));
}

TEST_P(FalconSign, every_encoding_round_trips_and_verifies) {
  const unsigned logn = GetParam();
  const Params& p = *params_for(logn);
  const KeyPair& kp = shared_key(logn);
  const Bytes msg = {'e', 'n', 'c'};
  const auto nonce = nonce_from(9);
  for (std::uint32_t label = 0; label < 4; ++label) {
    auto fixed = sign(logn, kp.private_key.view(), msg, seed_from(label), nonce);
    ASSERT_TRUE(fixed.has_value());
    DecodedSignature d;
    ASSERT_TRUE(decode_signature(logn, *fixed, d));
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), d.nonce.begin()));
    // The decoded s2 is encoded again in each format, so encoder and decoder are checked on the
    // same coefficients.
    const std::span<const std::int16_t> s2(d.s2.data(), p.n);
    for (const auto format :
         {SignatureFormat::Compressed, SignatureFormat::Padded, SignatureFormat::FixedWidth}) {
      SCOPED_TRACE(static_cast<int>(format));
      Bytes encoded;
      ASSERT_TRUE(encode_signature(logn, format, nonce, s2, encoded));
      switch (format) {
        case SignatureFormat::Padded: EXPECT_EQ(encoded.size(), p.padded_signature_bytes); break;
        // The compressed length grows with the size of the coefficients, so only an upper limit is
        // known.
        case SignatureFormat::Compressed: EXPECT_LE(encoded.size(), p.padded_signature_bytes); break;
        case SignatureFormat::FixedWidth: EXPECT_EQ(encoded, *fixed); break;
      }
      DecodedSignature back;
      ASSERT_TRUE(decode_signature(logn, encoded, back));
      EXPECT_TRUE(std::equal(s2.begin(), s2.end(), back.s2.begin()));
      EXPECT_TRUE(verify(logn, kp.public_key, msg, encoded));
      // With the same seed and nonce, signing straight into this format must match the re-encoded
      // s2, which shows that the format changes the encoding and not the sampling.
      auto direct = sign(logn, kp.private_key.view(), msg, seed_from(label), nonce, format);
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(*direct, encoded);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Falcon, FalconSign, ::testing::Values(9u, 10u),
                         [](const auto& info) { return info.param == 9 ? "Falcon512" : "Falcon1024"; });

// --- malformed inputs --------------------------------------------------------------------------

// Compressed bit string of s2 as the signer writes it, optionally with extra trailing bytes.
Bytes compressed_with(unsigned logn, const std::array<std::uint8_t, kNonceBytes>& nonce,
                      const std::vector<std::int32_t>& s2, std::size_t extra_zero_bytes = 0) {
  Bits bits;
  // The upper four bits mark the compressed encoding and the lower four hold the degree: 0x39 for
  // logn 9, 0x3a for logn 10.
  bits.put(0x30 + logn, 8);
  for (const std::uint8_t b : nonce) bits.put(b, 8);
  for (const std::int32_t s : s2) {
    // A coefficient becomes a sign bit, the low 7 bits of its magnitude, magnitude / 128 zero bits
    // and a closing 1. For -300 that is 1, 0101100, 00, 1, or 11 bits. Nothing limits the
    // magnitude, so callers can also build values that a decoder must refuse.
    const std::uint32_t mag = static_cast<std::uint32_t>(s < 0 ? -s : s);
    bits.put(s < 0 ? 1 : 0, 1);
    bits.put(mag & 0x7F, 7);
    bits.put(0, mag >> 7);
    bits.put(1, 1);
  }
  Bytes out = bits.finish();
  out.resize(out.size() + extra_zero_bytes, 0);
  return out;
}

TEST(FalconEncoding, malformed_signatures_are_false) {
  const unsigned logn = 9;
  const Params& p = kFalcon512;
  const KeyPair& kp = shared_key(logn);
  const Bytes msg = {'m'};
  const auto nonce = nonce_from(3);
  auto fixed = sign(logn, kp.private_key.view(), msg, seed_from(3), nonce);
  ASSERT_TRUE(fixed.has_value());
  DecodedSignature d;
  ASSERT_TRUE(decode_signature(logn, *fixed, d));
  const std::vector<std::int32_t> s2(d.s2.begin(), d.s2.begin() + static_cast<std::ptrdiff_t>(p.n));
  Bytes compressed;
  ASSERT_TRUE(encode_signature(logn, SignatureFormat::Compressed, nonce,
                               std::span<const std::int16_t>(d.s2.data(), p.n), compressed));
  // Ties the hand-written encoder to the library's, so the rows it builds below differ from a good
  // signature only in the intended place.
  ASSERT_EQ(compressed, compressed_with(logn, nonce, s2));
  // Leaves at least two bytes of padding. Otherwise adding one zero byte to the compressed form
  // would complete the valid padded form, and dropping one from the padded form would give back
  // the valid compressed one.
  ASSERT_LT(compressed.size(), p.padded_signature_bytes - 1);
  Bytes padded = compressed;
  padded.resize(p.padded_signature_bytes, 0);
  ASSERT_TRUE(verify(logn, kp.public_key, msg, compressed));
  ASSERT_TRUE(verify(logn, kp.public_key, msg, padded));

  struct Row {
    const char* name;
    Bytes sig;
  };
  std::vector<Row> rows;
  rows.push_back({"empty", {}});
  rows.push_back({"header and nonce only", Bytes(fixed->begin(), fixed->begin() + 41)});
  {
    Bytes b = *fixed;
    b.pop_back();
    rows.push_back({"fixed-width one byte short", b});
    b = *fixed;
    b.push_back(0);
    rows.push_back({"fixed-width one byte long", b});
    b = *fixed;
    b[0] = 0x5a;
    rows.push_back({"fixed-width header of the other degree", b});
    b = *fixed;
    // The low four bits still name degree 9, so only the encoding bits are wrong.
    b[0] = 0x19;
    rows.push_back({"unknown encoding bits in the header", b});
    // First coefficient set to -2048 (0x800), the forbidden minimum.
    b = *fixed;
    b[41] = 0x80;
    // A 12-bit value fills byte 41 and the upper half of byte 42. The mask clears that half and
    // keeps the lower one, where the second coefficient starts.
    b[42] = static_cast<std::uint8_t>(b[42] & 0x0F);
    rows.push_back({"fixed-width value -2048", b});
  }
  {
    Bytes b = compressed;
    b.push_back(0);
    rows.push_back({"compressed with a partial padding byte", b});
    b = padded;
    b.pop_back();
    rows.push_back({"padded one byte short", b});
    b = padded;
    b.push_back(0);
    rows.push_back({"padded one byte long", b});
    b = padded;
    b.back() = 1;
    rows.push_back({"nonzero padding byte", b});
    b = compressed;
    b[0] = 0x3a;
    rows.push_back({"compressed header of the other degree", b});
    b = compressed;
    // The last data bit is the closing 1 of the last coefficient, so dropping the final byte
    // leaves that coefficient unfinished.
    b.pop_back();
    rows.push_back({"compressed data cut short", b});
  }
  {
    // The compressed bit string rarely ends on a byte boundary; set its first padding bit.
    std::size_t bits = 0;
    // Counts the bits of s2 alone: sign, 7 low bits, closing 1 and the run of zeros. The 41 bytes
    // in front are whole bytes and do not change the remainder. If it is 3, the first padding bit
    // is 0x80 >> 3 = 0x10; if it is 0, there is no padding to damage and the row is left out.
    for (const std::int32_t s : s2) bits += 9 + static_cast<std::size_t>((s < 0 ? -s : s) >> 7);
    if (bits % 8 != 0) {
      Bytes b = compressed;
      b.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
      rows.push_back({"nonzero trailing bits", b});
    }
    std::vector<std::int32_t> z = s2;
    z[0] = 0;
    Bytes b = compressed_with(logn, nonce, z);
    // With z[0] = 0 this byte is 0x00, the sign and the seven low bits. Accepting 0x80 here would
    // give the same s2 a second valid encoding.
    b[41] |= 0x80;  // sign bit of a zero coefficient: "minus zero"
    rows.push_back({"minus zero", b});
    // 2048 = 16 * 128 is written as 16 zeros before the closing 1, one more than 2047 = 15 * 128 +
    // 127 needs.
    z[0] = 2048;
    rows.push_back({"magnitude above 2047", compressed_with(logn, nonce, z)});
    rows.push_back(
        {"longer than the padded size", compressed_with(logn, nonce, s2, p.padded_signature_bytes)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DecodedSignature out;
    EXPECT_FALSE(verify(logn, kp.public_key, msg, row.sig));
    // Checking the decoder as well shows that the bytes are refused as an encoding, not merely by
    // the norm check in verify.
    EXPECT_FALSE(decode_signature(logn, row.sig, out));
  }
}

TEST(FalconEncoding, malformed_public_keys_are_false) {
  const KeyPair& kp = shared_key(9);
  const Bytes msg = {'k'};
  auto sig = sign(9, kp.private_key.view(), msg, seed_from(4), nonce_from(4));
  ASSERT_TRUE(sig.has_value());
  // The same message and signature pass with the good key, so the refusals below come from the
  // changed key bytes or degree.
  ASSERT_TRUE(verify(9, kp.public_key, msg, *sig));
  Bytes q_coef = kp.public_key;
  // First coefficient = q: 12289 = 0b11000000000001 in the first 14 bits.
  q_coef[1] = 0xC0;
  // The first 8 bits of q, 11000000, fill byte 1 and the last 6, 000001, become 0x04 in byte 2.
  // The two low bits kept there are the start of the second coefficient.
  q_coef[2] = static_cast<std::uint8_t>(0x04 | (q_coef[2] & 0x03));
  Bytes header = kp.public_key;
  header[0] = 0x0a;
  Bytes short_key(kp.public_key.begin(), kp.public_key.end() - 1);
  Bytes long_key = kp.public_key;
  long_key.push_back(0);
  for (const Bytes* key : {&q_coef, &header, &short_key, &long_key}) {
    EXPECT_FALSE(verify(9, *key, msg, *sig));
  }
  EXPECT_FALSE(verify(9, Bytes{}, msg, *sig));
  EXPECT_FALSE(verify(8, kp.public_key, msg, *sig));
}

// Public keys and fixed-width signatures are read several values at a time: every place in
// such a group must land at its own index, and a value out of range (a key coefficient of q or
// more, the signature value -2048) must be refused wherever it sits.
TEST(FalconEncoding, every_packed_value_is_placed_and_range_checked) {
  const unsigned logn = 9;
  const KeyPair& kp = shared_key(logn);
  auto sig = sign(logn, kp.private_key.view(), Bytes{'r'}, seed_from(6), nonce_from(6));
  ASSERT_TRUE(sig.has_value());
  // with_field returns b with field i (width bits, most significant first) of the packed data
  // that starts at byte `start` set to v.
  const auto with_field = [](Bytes b, std::size_t start, unsigned width, std::size_t i, std::uint32_t v) {
    // Writes one bit at a time, so the result does not depend on how the decoder groups values.
    // For width 14 and i = 1 the first bit is number 14: byte start + 1, mask 0x02. b is a copy,
    // so the caller's bytes stay as they were.
    for (unsigned k = 0; k < width; ++k) {
      const std::size_t bit = i * width + k;
      const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
      std::uint8_t& byte = b[start + bit / 8];
      byte = ((v >> (width - 1 - k)) & 1) != 0 ? static_cast<std::uint8_t>(byte | mask)
                                               : static_cast<std::uint8_t>(byte & ~mask);
    }
    return b;
  };
  std::array<std::uint16_t, 512> h{};
  DecodedSignature d;
  // Four 14-bit values fill 7 bytes and two 12-bit values fill 3. Indices 0 to 3 cover every place
  // in such a group, 4 and 5 begin the next one, 257 lies in the middle, and 510 and 511 end the
  // data.
  for (const std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 257u, 510u, 511u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(decode_public_key(logn, with_field(kp.public_key, 1, 14, i, kQ - 1), h));
    EXPECT_EQ(h[i], kQ - 1);
    // The smallest value that must be refused, and 16383, the largest that 14 bits can hold.
    for (const std::uint32_t v : {kQ, 0x3FFFu}) {
      EXPECT_FALSE(decode_public_key(logn, with_field(kp.public_key, 1, 14, i, v), h)) << v;
    }
    // The fields are 12-bit two's complement, so 0x801 is 2049 - 4096 = -2047, the lowest value
    // allowed; 0x7FF is 2047, the highest.
    ASSERT_TRUE(decode_signature(logn, with_field(*sig, 41, 12, i, 0x801), d));
    EXPECT_EQ(d.s2[i], -2047);
    ASSERT_TRUE(decode_signature(logn, with_field(*sig, 41, 12, i, 0x7FF), d));
    EXPECT_EQ(d.s2[i], 2047);
    EXPECT_FALSE(decode_signature(logn, with_field(*sig, 41, 12, i, 0x800), d));
  }
}

TEST(FalconEncoding, malformed_private_keys_are_refused) {
  const KeyPair& kp = shared_key(9);
  const ByteView good = kp.private_key.view();
  struct Row {
    const char* name;
    Bytes key;
  };
  std::vector<Row> rows;
  rows.push_back({"empty", {}});
  rows.push_back({"one byte short", Bytes(good.begin(), good.end() - 1)});
  Bytes b(good.begin(), good.end());
  b[0] = 0x5a;
  rows.push_back({"header of the other degree", b});
  // b is reset to the good key before each edit, so a row carries a single fault.
  b.assign(good.begin(), good.end());
  b[1] = static_cast<std::uint8_t>(0x80 | (b[1] & 0x03));  // f_0 = 100000b = -32
  rows.push_back({"f coefficient -32", b});
  b.assign(good.begin(), good.end());
  // f and g take 512 * 6 / 8 = 384 bytes each after the header, so F starts at byte 1 + 768 with
  // one byte per coefficient.
  b[1 + 768] = 0x80;  // F_0 = -128
  rows.push_back({"F coefficient -128", b});
  b.assign(good.begin(), good.end());
  b[1 + 768] ^= 0x55;  // a different F no longer matches f and g: G is not small
  rows.push_back({"F that breaks the NTRU equation", b});
  b.assign(good.begin(), good.end());
  std::fill_n(b.begin() + 1, 384, std::uint8_t{0});  // f = 0: G = 0 is small, but f has no inverse
  rows.push_back({"f not invertible", b});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sig = sign(9, row.key, Bytes{1}, seed_from(1), nonce_from(1));
    ASSERT_FALSE(sig.has_value());
    EXPECT_EQ(sig.error().kind, PqcErrorKind::Sign);
    // Deriving the public key reads the same private bytes, so it has to refuse the same malformed
    // keys as signing does.
    EXPECT_FALSE(public_key_from_private(9, row.key).has_value());
  }
}

}  // namespace
}  // namespace velantra_pqc::falcon
