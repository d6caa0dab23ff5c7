// The arithmetic under ML-KEM, checked against plain definitions: a product through the NTT
// must equal schoolbook multiplication modulo X^256 + 1, also at the largest coefficients each
// step accepts (where a wrong bound would overflow int16 or int32), and compression must round
// as the definition says.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu.hpp"
#include "keccak_backends.hpp"
#include "mlkem_ntt.hpp"
#include "mlkem_poly.hpp"
#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::mlkem {
namespace {

using Plain = std::array<std::int32_t, kN>;

Plain schoolbook(const Poly& a, const Poly& b) {
  Plain r{};
  for (std::size_t i = 0; i < kN; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      const std::int64_t prod = std::int64_t{a.coeffs[i]} * b.coeffs[j] % kQ;
      const std::size_t at = (i + j) % kN;
      // X^256 = -1
      r[at] = static_cast<std::int32_t>((r[at] + (i + j >= kN ? -prod : prod)) % kQ);
    }
  }
  for (auto& c : r) c = (c % kQ + kQ) % kQ;
  return r;
}

Plain canonical_of(const Poly& p) {
  Plain r{};
  for (std::size_t i = 0; i < kN; ++i) r[i] = ((p.coeffs[i] % kQ) + kQ) % kQ;
  return r;
}

Poly random_poly(std::mt19937& rng, std::int16_t low, std::int16_t high) {
  std::uniform_int_distribution<int> dist(low, high);
  Poly p;
  for (auto& c : p.coeffs) c = static_cast<std::int16_t>(dist(rng));
  return p;
}

Poly constant_poly(std::int16_t value) {
  Poly p;
  p.coeffs.fill(value);
  return p;
}

// product_via_ntt multiplies and sums a[i]·b[i] the way K-PKE does: a enters the NTT domain as
// it is (the matrix is sampled there), b through ntt.
Poly product_via_ntt(std::span<const Poly> a_ntt, std::span<const Poly> b) {
  std::array<Poly, 4> b_hat;
  std::array<MulCache, 4> cache;
  std::array<const Poly*, 4> a_ptr;
  for (std::size_t i = 0; i < b.size(); ++i) {
    b_hat[i] = b[i];
    ntt(b_hat[i]);
    make_mul_cache(cache[i], b_hat[i]);
    a_ptr[i] = &a_ntt[i];
  }
  Poly out;
  multiply_accumulate(out, std::span(a_ptr).first(b.size()), std::span(b_hat).first(b.size()),
                      std::span(cache).first(b.size()));
  inverse_ntt(out);
  return out;
}

TEST(MlKemNtt, inverse_undoes_forward_up_to_the_montgomery_factor) {
  std::mt19937 rng(1);
  const Poly p = random_poly(rng, -(kQ - 1), kQ - 1);
  Poly t = p;
  ntt(t);
  inverse_ntt(t);
  // inverse_ntt multiplies by 2^16; 2^-16 mod q = 169.
  for (auto& c : t.coeffs) c = static_cast<std::int16_t>(std::int32_t{c} * 169 % kQ);
  EXPECT_EQ(canonical_of(t), canonical_of(p));
}

TEST(MlKemNtt, products_match_schoolbook_multiplication) {
  struct Row {
    const char* name;
    Poly a;  // plain domain
    Poly b;
  };
  std::mt19937 rng(2);
  const Row rows[] = {
      {"random full range", random_poly(rng, -(kQ - 1), kQ - 1), random_poly(rng, -(kQ - 1), kQ - 1)},
      {"noise-sized b", random_poly(rng, 0, kQ - 1), random_poly(rng, -3, 3)},
      {"largest positive", constant_poly(kQ - 1), constant_poly(kQ - 1)},
      {"largest negative", constant_poly(-(kQ - 1)), constant_poly(-(kQ - 1))},
      {"mixed signs", constant_poly(kQ - 1), constant_poly(-(kQ - 1))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Poly a_hat = row.a;
    ntt(a_hat);
    const Poly got = product_via_ntt(std::span(&a_hat, 1), std::span(&row.b, 1));
    for (const std::int16_t c : got.coeffs) ASSERT_LT(std::abs(c), kQ);
    EXPECT_EQ(canonical_of(got), schoolbook(row.a, row.b));
  }
}

// Four products summed before one reduction, with the matrix side at its largest canonical
// value q-1 as sampled and the vector side at its largest: the int32 accumulator's bound.
TEST(MlKemNtt, four_term_sums_at_the_largest_inputs_match_schoolbook) {
  std::mt19937 rng(3);
  for (const bool extreme : {false, true}) {
    SCOPED_TRACE(extreme ? "extreme" : "random");
    std::array<Poly, 4> a_hat;
    std::array<Poly, 4> b;
    Plain expected{};
    for (std::size_t i = 0; i < 4; ++i) {
      // The matrix is uniform in [0, q) in the NTT domain; take the plain polynomial it stands
      // for by going back through the inverse transform.
      a_hat[i] = extreme ? constant_poly(kQ - 1) : random_poly(rng, 0, kQ - 1);
      b[i] = extreme ? constant_poly(static_cast<std::int16_t>(i % 2 ? kQ - 1 : -(kQ - 1)))
                     : random_poly(rng, -(kQ - 1), kQ - 1);
      Poly a_plain = a_hat[i];
      inverse_ntt(a_plain);
      for (auto& c : a_plain.coeffs) c = static_cast<std::int16_t>(std::int32_t{c} * 169 % kQ);
      const Plain part = schoolbook(a_plain, b[i]);
      for (std::size_t c = 0; c < kN; ++c) expected[c] = (expected[c] + part[c]) % kQ;
    }
    EXPECT_EQ(canonical_of(product_via_ntt(a_hat, b)), expected);
  }
}

// Every implementation this CPU runs must give the portable results bit for bit, at random and
// at the largest inputs each function accepts.
TEST(MlKemNtt, backends_agree_bit_for_bit) {
  const std::vector<NttBackend> backends = ntt_backends();
  const NttBackend& portable = backends.back();
  ASSERT_STREQ(portable.name, "portable");
  std::mt19937 rng(4);
  std::vector<Poly> inputs = {random_poly(rng, -(kQ - 1), kQ - 1), random_poly(rng, -(kQ - 1), kQ - 1),
                              constant_poly(kQ - 1), constant_poly(-(kQ - 1)), random_poly(rng, -3, 3)};
  for (const NttBackend& backend : backends) {
    SCOPED_TRACE(backend.name);
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      SCOPED_TRACE(n);
      Poly want = inputs[n];
      Poly got = inputs[n];
      portable.ntt(want);
      backend.ntt(got);
      ASSERT_EQ(got.coeffs, want.coeffs);
      portable.inverse_ntt(want);
      backend.inverse_ntt(got);
      ASSERT_EQ(got.coeffs, want.coeffs);
      MulCache want_cache;
      MulCache got_cache;
      portable.make_mul_cache(want_cache, inputs[n]);
      backend.make_mul_cache(got_cache, inputs[n]);
      ASSERT_EQ(got_cache.coeffs, want_cache.coeffs);
      want = inputs[n];
      got = inputs[n];
      portable.to_montgomery(want);
      backend.to_montgomery(got);
      ASSERT_EQ(got.coeffs, want.coeffs);
    }
    // Barrett reduction accepts any int16.
    for (const Poly& p : {random_poly(rng, -32768, 32767), constant_poly(-32768), constant_poly(32767)}) {
      Poly want = p;
      Poly got = p;
      portable.reduce(want);
      backend.reduce(got);
      ASSERT_EQ(got.coeffs, want.coeffs);
    }
    for (std::size_t terms = 1; terms <= 4; ++terms) {
      SCOPED_TRACE(terms);
      std::array<Poly, 4> a;
      std::array<Poly, 4> b;
      std::array<MulCache, 4> cache;
      std::array<const Poly*, 4> a_ptr;
      for (std::size_t j = 0; j < terms; ++j) {
        a[j] = terms == 4 ? constant_poly(kQ - 1) : random_poly(rng, 0, kQ - 1);
        b[j] = terms == 4 ? constant_poly(-(kQ - 1) / 2) : random_poly(rng, -(kQ - 1) / 2, (kQ - 1) / 2);
        make_mul_cache(cache[j], b[j]);
        a_ptr[j] = &a[j];
      }
      Poly want;
      Poly got;
      portable.multiply_accumulate(want, std::span(a_ptr).first(terms), std::span(b).first(terms),
                                   std::span(cache).first(terms));
      backend.multiply_accumulate(got, std::span(a_ptr).first(terms), std::span(b).first(terms),
                                  std::span(cache).first(terms));
      ASSERT_EQ(got.coeffs, want.coeffs);
    }
  }
}

std::vector<std::uint8_t> random_bytes_of(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The byte-level steps of every implementation this CPU runs must give the portable results
// bit for bit: over the whole int16 range where a step accepts it, at the edges of the
// rejection sampler's fill (where the vector path hands over to the scalar tail), and on
// streams that reject almost everything or nothing.
TEST(MlKemPoly, backends_agree_bit_for_bit) {
  const std::vector<PolyBackend> backends = poly_backends();
  const PolyBackend& portable = backends.back();
  ASSERT_STREQ(portable.name, "portable");
  std::mt19937 rng(9);
  std::vector<Poly> polys = {random_poly(rng, -32768, 32767),
                             random_poly(rng, -(kQ - 1), kQ - 1),
                             random_poly(rng, 0, kQ - 1),
                             constant_poly(-32768),
                             constant_poly(32767),
                             constant_poly(kQ),
                             constant_poly(0)};
  // And every int16 value once, so a rounding shortcut that is wrong for a single residue or
  // a single unreduced input shows.
  for (std::int32_t base = -32768; base < 32768; base += static_cast<std::int32_t>(kN)) {
    Poly p;
    for (std::size_t i = 0; i < kN; ++i)
      p.coeffs[i] = static_cast<std::int16_t>(base + static_cast<std::int32_t>(i));
    polys.push_back(p);
  }
  for (const PolyBackend& backend : backends) {
    SCOPED_TRACE(backend.name);
    for (std::size_t n = 0; n < polys.size(); ++n) {
      SCOPED_TRACE(n);
      std::array<std::uint8_t, kPolyBytes> want{};
      std::array<std::uint8_t, kPolyBytes> got{};
      portable.encode12(want, polys[n]);
      backend.encode12(got, polys[n]);
      ASSERT_EQ(got, want);
      for (const unsigned d : {1u, 4u, 5u, 10u, 11u}) {
        SCOPED_TRACE(d);
        portable.compress_encode(std::span(want).first(32 * d), polys[n], d);
        backend.compress_encode(std::span(got).first(32 * d), polys[n], d);
        ASSERT_EQ(got, want);
      }
    }
    for (int round = 0; round < 4; ++round) {
      const std::vector<std::uint8_t> bytes = random_bytes_of(rng, kPolyBytes);
      Poly want;
      Poly got;
      portable.decode12(want, std::span(bytes).first<kPolyBytes>());
      backend.decode12(got, std::span(bytes).first<kPolyBytes>());
      ASSERT_EQ(got.coeffs, want.coeffs);
      for (const unsigned d : {4u, 5u, 10u, 11u}) {
        SCOPED_TRACE(d);
        portable.decode_decompress(want, std::span(bytes).first(32 * d), d);
        backend.decode_decompress(got, std::span(bytes).first(32 * d), d);
        ASSERT_EQ(got.coeffs, want.coeffs);
      }
      const std::vector<std::uint8_t> noise =
          round < 2 ? random_bytes_of(rng, 128) : std::vector<std::uint8_t>(128, round == 2 ? 0x00 : 0xFF);
      portable.cbd2(want, std::span(noise).first<128>());
      backend.cbd2(got, std::span(noise).first<128>());
      ASSERT_EQ(got.coeffs, want.coeffs);
      portable.from_message(want, std::span(bytes).first<kSymBytes>());
      backend.from_message(got, std::span(bytes).first<kSymBytes>());
      ASSERT_EQ(got.coeffs, want.coeffs);
    }
    // Streams: random (most candidates accepted), all 0xFF (none), 0xD0 0x0C... around q.
    std::vector<std::vector<std::uint8_t>> streams = {random_bytes_of(rng, 504),
                                                      std::vector<std::uint8_t>(504, 0xFF),
                                                      random_bytes_of(rng, 168), random_bytes_of(rng, 3)};
    std::vector<std::uint8_t> edge(504);
    for (std::size_t i = 0; i < edge.size(); i += 3) {
      // Candidates q - 1 and q alternately: the comparison's boundary.
      edge[i] = static_cast<std::uint8_t>((kQ - 1) & 0xFF);
      edge[i + 1] = static_cast<std::uint8_t>(((kQ - 1) >> 8) | ((kQ & 0x0F) << 4));
      edge[i + 2] = static_cast<std::uint8_t>(kQ >> 4);
    }
    streams.push_back(edge);
    for (std::size_t s = 0; s < streams.size(); ++s) {
      for (const std::size_t start : {0u, 100u, 239u, 240u, 241u, 250u, 255u}) {
        SCOPED_TRACE(testing::Message() << "stream " << s << " from " << start);
        Poly want = constant_poly(7);
        Poly got = constant_poly(7);
        const std::size_t want_filled = portable.accept_candidates(want, start, streams[s]);
        const std::size_t got_filled = backend.accept_candidates(got, start, streams[s]);
        ASSERT_EQ(got_filled, want_filled);
        ASSERT_TRUE(std::equal(got.coeffs.begin(),
                               got.coeffs.begin() + static_cast<std::ptrdiff_t>(got_filled),
                               want.coeffs.begin()));
      }
    }
  }
}

// Sharing the lanes must not change any stream: every entry, noise polynomial and hash equals
// the one computed alone, for mixes where the hash outlasts the matrix, where noise of both
// widths follows it, and where there is no hash at all.
TEST(MlKemPoly, shared_lanes_give_each_stream_unchanged) {
  std::array<std::uint8_t, kSymBytes> rho{};
  std::array<std::uint8_t, kSymBytes> sigma{};
  for (std::size_t i = 0; i < kSymBytes; ++i) {
    rho[i] = static_cast<std::uint8_t>(3 * i + 1);
    sigma[i] = static_cast<std::uint8_t>(200 - i);
  }
  std::vector<std::uint8_t> message(1568);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);

  struct Case {
    std::size_t matrix;
    std::size_t noise;
    std::size_t hash_bytes;
  };
  for (const Case c : {Case{9, 0, 1184}, Case{16, 8, 0}, Case{0, 9, 0}, Case{1, 1, 136}, Case{4, 6, 135},
                       Case{16, 9, 1568}}) {
    SCOPED_TRACE(testing::Message() << c.matrix << " entries, " << c.noise << " noise, hash of "
                                    << c.hash_bytes);
    std::vector<Poly> a(c.matrix);
    std::vector<Poly> e(c.noise);
    std::vector<MatrixEntry> matrix;
    std::vector<NoiseEntry> noise;
    for (std::size_t n = 0; n < c.matrix; ++n) {
      matrix.push_back({&a[n], static_cast<std::uint8_t>(n % 4), static_cast<std::uint8_t>(n / 4)});
    }
    for (std::size_t n = 0; n < c.noise; ++n) {
      noise.push_back({&e[n], n % 3 == 0 ? 3u : 2u, static_cast<std::uint8_t>(n + 250)});
    }
    std::array<std::uint8_t, kSymBytes> hash{};
    sample_together(matrix, rho, noise, sigma, std::span(message).first(c.hash_bytes), hash);
    for (std::size_t n = 0; n < c.matrix; ++n) {
      Poly alone;
      sample_ntt(alone, rho, matrix[n].j, matrix[n].i);
      ASSERT_EQ(a[n].coeffs, alone.coeffs) << "entry " << n;
    }
    for (std::size_t n = 0; n < c.noise; ++n) {
      Poly alone;
      sample_noise(alone, noise[n].eta, sigma, noise[n].nonce);
      ASSERT_EQ(e[n].coeffs, alone.coeffs) << "noise " << n;
    }
    if (c.hash_bytes > 0) {
      EXPECT_EQ(hash, keccak::sha3_256(std::span(message).first(c.hash_bytes)));
    }
  }
}

TEST(MlKemPoly, compression_rounds_to_the_nearest_step_for_every_coefficient) {
  for (const unsigned d : {4u, 5u, 10u, 11u}) {
    SCOPED_TRACE(d);
    const std::uint32_t steps = 1u << d;
    // Every residue, in chunks of one polynomial.
    for (std::int32_t base = 0; base < kQ; base += kN) {
      Poly p;
      for (std::size_t i = 0; i < kN; ++i) p.coeffs[i] = static_cast<std::int16_t>((base + i) % kQ);
      std::array<std::uint8_t, 32 * 11> bytes{};
      compress_encode(std::span(bytes).first(32 * d), p, d);
      Poly back;
      decode_decompress(back, std::span(bytes).first(32 * d), d);
      for (std::size_t i = 0; i < kN; ++i) {
        const std::int32_t x = p.coeffs[i];
        // Decompress(Compress(x)) is within round(q / 2^(d+1)) of x, modulo q.
        std::int32_t diff = std::abs(back.coeffs[i] - x);
        diff = std::min(diff, kQ - diff);
        ASSERT_LE(diff, static_cast<std::int32_t>((kQ + steps) / (2 * steps))) << x;
        ASSERT_GE(back.coeffs[i], 0);
        ASSERT_LT(back.coeffs[i], kQ);
      }
    }
  }
}

TEST(MlKemPoly, message_survives_noise_below_a_quarter_of_q) {
  std::array<std::uint8_t, kSymBytes> message;
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 37 + 5);
  Poly p;
  from_message(p, message);
  // The decoder must still round every coefficient to its bit with up to q/4 - 1 of noise.
  for (std::size_t i = 0; i < kN; ++i) {
    const int noise = (i % 2 ? 1 : -1) * (kQ / 4 - 1);
    p.coeffs[i] = static_cast<std::int16_t>(p.coeffs[i] + noise);
  }
  std::array<std::uint8_t, kSymBytes> back{};
  to_message(back, p);
  EXPECT_EQ(back, message);
}

TEST(MlKemPoly, noise_stays_within_its_width) {
  const std::array<std::uint8_t, kSymBytes> seed{1, 2, 3};
  for (const unsigned eta : {2u, 3u}) {
    SCOPED_TRACE(eta);
    Poly p;
    sample_noise(p, eta, seed, 0);
    int seen_extreme = 0;
    for (const std::int16_t c : p.coeffs) {
      ASSERT_LE(std::abs(c), static_cast<int>(eta));
      seen_extreme += std::abs(c) == static_cast<int>(eta);
    }
    EXPECT_GT(seen_extreme, 0);  // the extremes are reachable, so no bit is dropped
  }
}

TEST(MlKemPoly, four_wide_samplers_equal_one_at_a_time) {
  std::array<std::uint8_t, kSymBytes> seed{};
  seed[0] = 0x5a;
  std::array<Poly, 4> wide{};
  std::array<Poly, 4> narrow{};
  const std::array<std::uint8_t, 4> j{0, 1, 2, 3};
  const std::array<std::uint8_t, 4> i{3, 2, 1, 0};
  sample_ntt_x4({&wide[0], &wide[1], nullptr, &wide[3]}, seed, j, i);
  for (std::size_t n : {0, 1, 3}) {
    sample_ntt(narrow[n], seed, j[n], i[n]);
    EXPECT_EQ(wide[n].coeffs, narrow[n].coeffs) << n;
  }

  const std::array<unsigned, 4> eta{3, 2, 2, 3};
  const std::array<std::uint8_t, 4> nonce{0, 1, 7, 255};
  sample_noise_x4({&wide[0], &wide[1], &wide[2], &wide[3]}, eta, seed, nonce);
  for (std::size_t n = 0; n < 4; ++n) {
    sample_noise(narrow[n], eta[n], seed, nonce[n]);
    EXPECT_EQ(wide[n].coeffs, narrow[n].coeffs) << n;
  }
}

// With the vector paths switched off (how the portable run of this suite works), nothing but
// the portable code is left to run, so that run really tests it.
TEST(VectorPaths, switched_off_leave_only_the_portable_code) {
  if (cpu::vectors_allowed()) GTEST_SKIP() << "vector paths are on in this run";
  EXPECT_FALSE(cpu::has_avx2());
  ASSERT_EQ(ntt_backends().size(), 1u);
  EXPECT_STREQ(ntt_backends()[0].name, "portable");
  ASSERT_EQ(poly_backends().size(), 1u);
  EXPECT_STREQ(poly_backends()[0].name, "portable");
  ASSERT_EQ(keccak::x4_backends().size(), 1u);
  EXPECT_EQ(keccak::x4_backends()[0].name, "portable");
  ASSERT_EQ(keccak::x8_backends().size(), 1u);
  EXPECT_EQ(keccak::x8_backends()[0].name, "portable");
  EXPECT_EQ(keccak::wide_lanes(), 4u);
}

}  // namespace
}  // namespace velantra_pqc::mlkem
