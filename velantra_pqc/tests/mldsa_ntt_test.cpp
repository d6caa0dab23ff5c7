// ML-DSA's transforms: every implementation this CPU runs must give the portable values bit for
// bit, at random and at the extremes of the ranges each step accepts, and a product through the
// transforms must be the negacyclic product modulo q.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "cpu.hpp"
#include "mldsa_ntt.hpp"

namespace velantra_pqc::mldsa {
namespace {

using ntt_constants::kQ;
using Coeffs = std::array<std::int32_t, 256>;

// Both bounds are inclusive. Each test seeds its own generator with a fixed number, so a failure
// can be repeated with the same build.
Coeffs random_coeffs(std::mt19937& rng, std::int32_t low, std::int32_t high) {
  std::uniform_int_distribution<std::int32_t> dist(low, high);
  Coeffs c;
  for (auto& x : c) x = dist(rng);
  return c;
}

Coeffs constant(std::int32_t v) {
  Coeffs c;
  c.fill(v);
  return c;
}

// The % operator keeps the sign of its left operand, so q is added before a second reduction to
// land in 0 to q - 1: -1 gives -1, then q - 1, while a multiple of q gives 0.
std::int64_t mod_q(std::int64_t x) {
  return ((x % kQ) + kQ) % kQ;
}

TEST(MlDsaNtt, backends_agree_bit_for_bit) {
  const std::vector<NttBackend> backends = ntt_backends();
  // The portable implementation must come last in the list, and the tests here take it as the
  // reference. The name check guards that order. With vectors disallowed it must also be the only
  // entry.
  const NttBackend& portable = backends.back();
  ASSERT_STREQ(portable.name, "portable");
  if (!cpu::vectors_allowed()) {
    EXPECT_EQ(backends.size(), 1u);
  }
  std::mt19937 rng(5);
  // The order matters: the loop below uses index 2, the constant q - 1, to switch the row products
  // to their extreme values.
  const std::vector<Coeffs> inputs = {random_coeffs(rng, -(kQ - 1), kQ - 1), random_coeffs(rng, 0, kQ - 1),
                                      constant(kQ - 1), constant(-(kQ - 1)), random_coeffs(rng, -4, 4)};
  for (const NttBackend& backend : backends) {
    SCOPED_TRACE(backend.name);
    for (std::size_t n = 0; n < inputs.size(); ++n) {
      SCOPED_TRACE(n);
      Coeffs want = inputs[n];
      Coeffs got = inputs[n];
      portable.ntt_reduced(want.data());
      backend.ntt_reduced(got.data());
      ASSERT_EQ(got, want);
      Coeffs want_product;
      Coeffs got_product;
      // The second factor is the next input, untransformed, and the last input wraps round to the
      // first. The product has no meaning of its own; it only has to be the same from both
      // implementations.
      portable.pointwise(want_product.data(), want.data(), inputs[(n + 1) % inputs.size()].data());
      backend.pointwise(got_product.data(), got.data(), inputs[(n + 1) % inputs.size()].data());
      ASSERT_EQ(got_product, want_product);
      // Row sums of up to eight products of reduced values, the widest row a verifier forms.
      for (std::size_t terms = 1; terms <= 8; ++terms) {
        std::vector<Coeffs> a;
        std::vector<Coeffs> b;
        std::vector<const std::int32_t*> pa;
        std::vector<const std::int32_t*> pb;
        for (std::size_t t = 0; t < terms; ++t) {
          // On the index 2 pass, every product is 6283008 times -6283008, the ends of the random
          // range. They share a sign, so nothing cancels and eight terms reach about -3.16 *
          // 10^14.
          a.push_back(n == 2 ? constant(6283008) : random_coeffs(rng, -6283008, 6283008));
          b.push_back(n == 2 ? constant(-6283008) : random_coeffs(rng, -6283008, 6283008));
        }
        // Pointers are collected only after all rows are stored: a push_back that reallocates the
        // outer vector would move the arrays and leave earlier pointers dangling.
        for (std::size_t t = 0; t < terms; ++t) {
          pa.push_back(a[t].data());
          pb.push_back(b[t].data());
        }
        portable.multiply_rows(want_product.data(), pa.data(), pb.data(), terms);
        backend.multiply_rows(got_product.data(), pa.data(), pb.data(), terms);
        ASSERT_EQ(got_product, want_product) << terms;
      }
      // Both copies now hold transformed values, so they are reset to give invntt the original
      // inputs, extremes included.
      want = inputs[n];
      got = inputs[n];
      portable.invntt(want.data());
      backend.invntt(got.data());
      ASSERT_EQ(got, want);
    }
  }
}

// Compares against a schoolbook product, which shows that the transforms are right and not merely
// alike.
TEST(MlDsaNtt, products_through_the_transform_are_negacyclic) {
  std::mt19937 rng(6);
  const Coeffs a = random_coeffs(rng, -(kQ - 1), kQ - 1);
  const Coeffs b = random_coeffs(rng, -(kQ - 1), kQ - 1);
  std::array<std::int64_t, 256> expect{};
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t j = 0; j < 256; ++j) {
      // Widened to 64 bits first, as a product of two coefficients can reach about 7 * 10^13.
      // Reducing each term keeps the running sum small.
      const std::int64_t p = mod_q(std::int64_t{a[i]} * b[j]);
      const std::size_t at = (i + j) % 256;
      // Since x^256 = -1, a term whose degree reaches 256 wraps round with its sign flipped: i =
      // 200 and j = 100 subtract from coefficient 44.
      expect[at] = mod_q(expect[at] + (i + j >= 256 ? -p : p));
    }
  }
  for (const NttBackend& backend : ntt_backends()) {
    SCOPED_TRACE(backend.name);
    Coeffs ta = a;
    Coeffs tb = b;
    backend.ntt_reduced(ta.data());
    backend.ntt_reduced(tb.data());
    Coeffs product;
    backend.pointwise(product.data(), ta.data(), tb.data());
    backend.invntt(product.data());
    // Backends may return any representative of a residue, so the result is reduced before
    // comparing. No scale factor is applied, so pointwise and invntt together must leave none
    // behind.
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(mod_q(product[i]), expect[i]) << i;
  }
}

// The vector rejection step hands over to scalar code near the end of a polynomial and of a
// buffer; both must keep exactly the portable candidates, in order.
TEST(MlDsaNtt, uniform_rejection_agrees_with_the_portable_step) {
  const std::vector<NttBackend> backends = ntt_backends();
  const NttBackend& portable = backends.back();
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> streams;
  // Candidates take three bytes each, so these streams hold 280, 56, 8 and 1 of them. Only the
  // first has enough to fill a polynomial from the start.
  for (const std::size_t size : {840u, 168u, 24u, 3u}) {
    std::vector<std::uint8_t> s(size);
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    streams.push_back(s);
  }
  streams.emplace_back(840, 0xFF);  // the top bit is masked: 0x7FFFFF, above q, never accepted
  std::vector<std::uint8_t> edge(840);
  for (std::size_t i = 0; i < edge.size(); i += 3) {
    // q - 1 and q alternately, with the ignored top bit set on every other one.
    const std::uint32_t v = (i / 3) % 2 == 0 ? kQ - 1 : kQ;
    // Little-endian bytes of 0x7FE000 (q - 1, accepted) or 0x7FE001 (q, rejected). The top bit is
    // set for candidates 0 and 1 of each four and clear for 2 and 3, so both values appear with
    // and without it.
    edge[i] = static_cast<std::uint8_t>(v);
    edge[i + 1] = static_cast<std::uint8_t>(v >> 8);
    edge[i + 2] = static_cast<std::uint8_t>((v >> 16) | ((i / 3) % 4 < 2 ? 0x80 : 0));
  }
  streams.push_back(edge);
  for (const NttBackend& backend : backends) {
    SCOPED_TRACE(backend.name);
    for (std::size_t s = 0; s < streams.size(); ++s) {
      // From 248 there is room for exactly eight more values, from 247 for nine and from 249 for
      // seven; 255 leaves a single slot.
      for (const std::size_t start : {0u, 100u, 247u, 248u, 249u, 255u}) {
        SCOPED_TRACE(testing::Message() << "stream " << s << " from " << start);
        Coeffs want = constant(-1);
        Coeffs got = constant(-1);
        const std::size_t want_count =
            portable.accept_uniform(want.data(), start, streams[s].data(), streams[s].size());
        const std::size_t got_count =
            backend.accept_uniform(got.data(), start, streams[s].data(), streams[s].size());
        ASSERT_EQ(got_count, want_count);
        // The count includes the coefficients before start, so this range also covers them: they
        // must still hold -1. Slots past the count are not compared.
        ASSERT_TRUE(
            std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(got_count), want.begin()));
      }
    }
  }
}

TEST(MlDsaNtt, mask_unpacking_agrees_with_the_portable_step) {
  const std::vector<NttBackend> backends = ntt_backends();
  const NttBackend& portable = backends.back();
  std::mt19937 rng(11);
  for (const int bits : {18, 20}) {
    const std::size_t packed = 256 * static_cast<std::size_t>(bits) / 8;
    // Each coefficient is gamma1 minus its packed field. For 18 bits, gamma1 is 131072: an
    // all-zero field gives 131072, and an all-one field gives 131072 - 262143 = -131071. The
    // packed polynomial is 576 bytes at 18 bits and 640 at 20.
    const std::int32_t gamma1 = std::int32_t{1} << (bits - 1);
    struct Case {
      const char* name;
      std::vector<std::uint8_t> bytes;
      std::int32_t every;  // the value of every coefficient, or 0 for no single value
    };
    std::vector<std::uint8_t> random(packed);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> alternating(packed);
    for (std::size_t i = 0; i < packed; ++i) alternating[i] = i % 2 == 0 ? 0xA5 : 0x3C;
    const Case cases[] = {
        {"zeros", std::vector<std::uint8_t>(packed, 0x00), gamma1},
        {"ones", std::vector<std::uint8_t>(packed, 0xFF), -(gamma1 - 1)},
        {"random", random, 0},
        {"alternating", alternating, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << bits << " bits, " << c.name);
      // The slack past the packed bytes holds junk that must not leak into any value.
      std::vector<std::uint8_t> buf = c.bytes;
      buf.resize(packed + kMaskSlack, 0x5A);
      Coeffs want = constant(0);
      portable.unpack_mask(want.data(), buf.data(), bits);
      // Checks the portable result against a known value first, so that an error shared by every
      // backend would still show. Zero can mark "no single value" because neither expected
      // constant is zero.
      if (c.every != 0) {
        EXPECT_EQ(want, constant(c.every));
      }
      for (const NttBackend& backend : backends) {
        SCOPED_TRACE(backend.name);
        Coeffs got = constant(0);
        backend.unpack_mask(got.data(), buf.data(), bits);
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(MlDsaNtt, bounded_rejection_agrees_with_the_portable_step) {
  const std::vector<NttBackend> backends = ntt_backends();
  const NttBackend& portable = backends.back();
  std::mt19937 rng(13);
  struct Stream {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int32_t every_eta2;  // the value of every appended coefficient, or 99 for no single value
    std::int32_t every_eta4;
  };
  std::vector<std::uint8_t> random(272);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> mixed(272);
  // Each byte gives two 4-bit candidates, low half first. These bytes straddle both limits: eta 2
  // takes 14 but not 15, and eta 4 takes 8 but not 9.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 3 == 0 ? 0x9F : (i % 3 == 1 ? 0xE8 : 0x5A);
  // A half-byte b maps to 2 - (b mod 5) for eta 2 and to 4 - b for eta 4. So zeros give 2 and 4,
  // and 14 gives 2 - 4 = -2. The seven- and nine-byte streams hold at most 14 and 18 candidates,
  // so from a low start the input ends before the polynomial is full.
  const Stream streams[] = {
      {"random", random, 99, 99},
      {"mixed", mixed, 99, 99},
      {"all accepted", std::vector<std::uint8_t>(272, 0x00), 2, 4},
      {"all rejected", std::vector<std::uint8_t>(272, 0xFF), 99, 99},
      {"fourteens", std::vector<std::uint8_t>(272, 0xEE), -2, 99},  // rejected for eta 4
      {"seven bytes", std::vector<std::uint8_t>(random.begin(), random.begin() + 7), 99, 99},
      {"nine bytes", std::vector<std::uint8_t>(random.begin(), random.begin() + 9), 99, 99},
  };
  for (const int eta : {2, 4}) {
    for (const Stream& stream : streams) {
      for (const std::size_t start : {0u, 100u, 239u, 240u, 241u, 255u}) {
        SCOPED_TRACE(testing::Message() << "eta " << eta << ", " << stream.name << " from " << start);
        // -100 lies outside the range of either eta, so an untouched slot cannot pass for a real
        // coefficient.
        Coeffs want = constant(-100);
        const std::size_t want_count =
            portable.accept_bounded(want.data(), start, stream.bytes.data(), stream.bytes.size(), eta);
        const std::int32_t every = eta == 2 ? stream.every_eta2 : stream.every_eta4;
        if (every != 99) {
          // With nothing rejected, each byte adds two coefficients until the polynomial is full:
          // from 100, 100 + 544 is capped at 256.
          EXPECT_EQ(want_count, std::min<std::size_t>(256, start + 2 * stream.bytes.size()));
          for (std::size_t i = start; i < want_count; ++i) ASSERT_EQ(want[i], every) << i;
        }
        for (const NttBackend& backend : backends) {
          SCOPED_TRACE(backend.name);
          Coeffs got = constant(-100);
          const std::size_t got_count =
              backend.accept_bounded(got.data(), start, stream.bytes.data(), stream.bytes.size(), eta);
          ASSERT_EQ(got_count, want_count);
          EXPECT_TRUE(
              std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(got_count), want.begin()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace velantra_pqc::mldsa
