/*
 * Checks the byte-field arithmetic first, then the splitting and rebuilding of secrets that rest
 * on it. Fixed vectors pin exact values, and the remaining tests cover the limits on k and n,
 * rebuilding from subsets, and the errors.
 */
#include "brisel/shamir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace brisel::shamir {
namespace {

TEST(Shamir, field_arithmetic) {
  EXPECT_EQ(gf_mul(0x57, 0x83), 0xC1);
  EXPECT_EQ(gf_mul(0x53, 0xCA), 0x01);
  EXPECT_EQ(gf_inv(0x53), 0xCA);
  EXPECT_EQ(gf_inv(0x01), 0x01);
  // Starts at 1 because 0 has no inverse.
  for (int a = 1; a < 256; ++a) {
    const auto x = static_cast<std::uint8_t>(a);
    ASSERT_EQ(gf_mul(x, gf_inv(x)), 1) << a;
    ASSERT_EQ(gf_mul(x, 1), x);
    ASSERT_EQ(gf_mul(x, 0), 0);
  }
}

// With k = 2 each share is y = 0x53 + 0xCA * x, where addition is XOR. For x = 1 that is 0x53 ^
// 0xCA = 0x99; for x = 2, 0xCA doubled reduces to 0x8F, and 0x8F ^ 0x53 = 0xDC.
TEST(Shamir, known_sharing) {
  auto shares = split_with_coefficients(Bytes{0x53}, 2, 3, Bytes{0xCA});
  ASSERT_TRUE(shares);
  const std::vector<Share> expected = {{1, {0x99}}, {2, {0xDC}}, {3, {0x16}}};
  EXPECT_EQ(*shares, expected);
  for (std::size_t skip = 0; skip < 3; ++skip) {
    std::vector<Share> two;
    for (std::size_t i = 0; i < 3; ++i)
      if (i != skip) two.push_back(expected[i]);
    EXPECT_EQ(reconstruct(two), Bytes{0x53});
  }
}

TEST(Shamir, parameter_rules) {
  struct Row {
    std::uint8_t k, n;
    bool ok;
  };
  const Row rows[] = {{1, 1, false}, {1, 5, false}, {3, 2, false},
                      {0, 0, false}, {2, 2, true},  {255, 255, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.k) + "/" + std::to_string(row.n));
    auto shares = split(Bytes{1, 2, 3}, row.k, row.n);
    ASSERT_EQ(shares.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(shares.error().kind, IoErrorKind::InvalidInput);
      EXPECT_EQ(shares.error().message, "need 2 <= k <= n <= 255");
    } else {
      EXPECT_EQ(shares->size(), row.n);
    }
  }
}

TEST(Shamir, any_k_of_n_rebuild_and_fewer_do_not) {
  Bytes secret(100);
  std::iota(secret.begin(), secret.end(), 7);
  auto shares = split(secret, 3, 5);
  ASSERT_TRUE(shares);
  // Numbering starts at 1 because the polynomial's value at x = 0 is the secret itself.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*shares)[i].x, i + 1);
  // Every 3-subset, in a shuffled order, gives the secret back.
  for (int a = 0; a < 5; ++a)
    for (int b = a + 1; b < 5; ++b)
      for (int c = b + 1; c < 5; ++c) {
        std::vector<Share> subset = {(*shares)[c], (*shares)[a], (*shares)[b]};
        EXPECT_EQ(reconstruct(subset), secret);
      }
  EXPECT_EQ(reconstruct(*shares), secret) << "more than k shares also work";
  std::vector<Share> two = {(*shares)[0], (*shares)[1]};
  // Two points fix a line, not the quadratic that k = 3 uses. A byte comes out right only where
  // its x squared coefficient is 0, so a 100-byte secret makes a full match by chance negligible.
  auto wrong = reconstruct(two);
  ASSERT_TRUE(wrong) << "too few shares is not an error";
  EXPECT_NE(*wrong, secret);
}

TEST(Shamir, empty_secret_gives_empty_shares) {
  auto shares = split(Bytes{}, 2, 4);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 4u);
  for (const Share& s : *shares) EXPECT_TRUE(s.y.empty());
}

// With one share there is no other x to interpolate against, so its y comes back unchanged, even
// for x = 0. Two equal x values differ by 0, hence the inverse error. The mismatch row has both
// faults, which pins the order of the checks.
TEST(Shamir, reconstruct_errors_and_single_share) {
  EXPECT_EQ(reconstruct(std::vector<Share>{{7, {1, 2, 3}}}), (Bytes{1, 2, 3}));
  EXPECT_EQ(reconstruct(std::vector<Share>{{0, {9}}}), (Bytes{9}));
  struct Row {
    const char* name;
    std::vector<Share> shares;
    const char* error;
  };
  const Row rows[] = {
      {"no shares", {}, "no shares"},
      {"length mismatch beats duplicate x", {{1, {1, 2, 3}}, {1, {1, 2, 3, 4}}}, "share length mismatch"},
      {"duplicate x", {{2, {1}}, {2, {5}}}, "no inverse of 0 in GF(256)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = reconstruct(row.shares);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, row.error);
  }
}

}  // namespace
}  // namespace brisel::shamir
