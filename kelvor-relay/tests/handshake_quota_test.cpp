#include "kelvor_relay/handshake_quota.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor_relay {
namespace {

TEST(HandshakeQuota, one_address_at_its_cap_leaves_the_others_their_places) {
  HandshakeQuota quota(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(quota.try_begin("192.0.2.7")) << i;
  EXPECT_FALSE(quota.try_begin("192.0.2.7"));
  EXPECT_EQ(quota.in_progress("192.0.2.7"), 8u);  // the refusal counted nothing
  // Other sources, including ones that differ only slightly, are counted on their own.
  for (const char* other : {"192.0.2.8", "127.0.0.2", "2001:db8::7", "::ffff:192.0.2.7"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(quota.try_begin(other));
    EXPECT_EQ(quota.in_progress(other), 1u);
  }
  // A handshake that ends gives its place back to its own address only.
  quota.end("192.0.2.7");
  EXPECT_TRUE(quota.try_begin("192.0.2.7"));
  EXPECT_FALSE(quota.try_begin("192.0.2.7"));
}

TEST(HandshakeQuota, ends_balance_begins_and_the_table_keeps_only_live_sources) {
  HandshakeQuota quota(2);
  ASSERT_TRUE(quota.try_begin("a"));
  ASSERT_TRUE(quota.try_begin("a"));
  ASSERT_TRUE(quota.try_begin("b"));
  EXPECT_EQ(quota.sources(), 2u);
  quota.end("a");
  quota.end("a");
  EXPECT_EQ(quota.in_progress("a"), 0u);
  EXPECT_EQ(quota.sources(), 1u);
  // Ending more than began, or for an address never seen, frees nothing someone else holds
  // and never wraps the count round.
  quota.end("a");
  quota.end("never seen");
  EXPECT_EQ(quota.in_progress("a"), 0u);
  EXPECT_EQ(quota.in_progress("b"), 1u);
  EXPECT_EQ(quota.sources(), 1u);
  ASSERT_TRUE(quota.try_begin("a"));
  ASSERT_TRUE(quota.try_begin("a"));
  EXPECT_FALSE(quota.try_begin("a"));
}

TEST(HandshakeQuota, a_cap_of_one_allows_exactly_one_at_a_time) {
  HandshakeQuota quota(1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(quota.try_begin("10.0.0.1"));
    EXPECT_FALSE(quota.try_begin("10.0.0.1"));
    quota.end("10.0.0.1");
  }
  EXPECT_EQ(quota.sources(), 0u);
}

}  // namespace
}  // namespace kelvor_relay
