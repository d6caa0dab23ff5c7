#include "brisel/delivery_tracker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

using namespace std::chrono_literals;

const DeliveryClock::time_point kStart{};

MessageId mid(std::uint8_t v) {
  MessageId id{};
  id.fill(v);
  return id;
}

Conversation room() {
  return Conversation{false, "room", {}};
}

std::vector<std::uint8_t> waiting(const DeliveryTracker& t) {
  std::vector<std::uint8_t> out;
  for (const Unacked& u : t.unacked()) out.push_back(u.id[0]);
  return out;
}

TEST(DeliveryTracker, keeps_each_message_until_its_acknowledgement) {
  DeliveryTracker t(60s);
  for (std::uint8_t i = 1; i <= 4; ++i) t.track(mid(i), room(), Bytes{i}, kStart + std::chrono::seconds(i));

  const auto sent = t.acknowledged(SendAck{mid(2), AckStatus::Routed, {7, 3}, ""});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->outcome, SendOutcome::Sent);
  EXPECT_EQ(sent->position, (LogPosition{7, 3}));
  // A second acknowledgement (of a resend) changes nothing.
  EXPECT_FALSE(t.acknowledged(SendAck{mid(2), AckStatus::Routed, {7, 3}, ""}));
  EXPECT_FALSE(t.acknowledged(SendAck{mid(9), AckStatus::Routed, {}, ""}));

  const auto refused = t.acknowledged(SendAck{mid(3), AckStatus::Refused, {}, "dm_not_proven"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->outcome, SendOutcome::NotSent);
  EXPECT_EQ(refused->reason, "dm_not_proven");
  const auto no_reason = t.acknowledged(SendAck{mid(4), AckStatus::Refused, {}, ""});
  ASSERT_TRUE(no_reason);
  EXPECT_FALSE(no_reason->reason.empty());

  // What waits, in the order it was sent, for a resend after a reconnect.
  t.track(mid(5), room(), Bytes{5}, kStart + 10s);
  EXPECT_EQ(waiting(t), (std::vector<std::uint8_t>{1, 5}));
  EXPECT_EQ(t.unacked().back().body, Bytes{5});
}

TEST(DeliveryTracker, gives_up_what_stays_unacknowledged_past_the_limit) {
  DeliveryTracker t(60s);
  t.track(mid(1), room(), {}, kStart);
  t.track(mid(2), room(), {}, kStart + 30s);
  EXPECT_TRUE(t.expire(kStart + 60s).empty());  // at the limit, still waiting
  const auto gone = t.expire(kStart + 61s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, mid(1));
  EXPECT_EQ(gone[0].outcome, SendOutcome::NotSent);
  EXPECT_EQ(gone[0].reason, kNoAcknowledgement);
  EXPECT_EQ(waiting(t), std::vector<std::uint8_t>{2});
  // Given up: a late acknowledgement is no longer news.
  EXPECT_FALSE(t.acknowledged(SendAck{mid(1), AckStatus::Routed, {1, 1}, ""}));
}

TEST(DeliveryTracker, takes_each_message_once_and_resumes_after_the_last) {
  DeliveryTracker t;
  const Conversation hall{false, "hall", {}};
  struct Row {
    const char* name;
    Conversation from;
    DeliveredAt at;
    bool fresh;
  };
  const std::vector<Row> rows = {
      {"first", room(), {{5, 10}, false, mid(1), 0}, true},
      {"next", room(), {{5, 11}, false, mid(2), 0}, true},
      {"the same position again", room(), {{5, 11}, true, mid(3), 0}, false},
      {"an older position", room(), {{5, 4}, true, mid(4), 0}, false},
      {"another conversation", hall, {{5, 4}, false, mid(5), 0}, true},
      // A relay that restarted lost its log: its first position is new whatever its number.
      {"another epoch", room(), {{6, 1}, false, mid(6), 0}, true},
      // A message resent to that relay after the first copy reached us from the old one.
      {"an id seen already", room(), {{6, 2}, false, mid(2), 0}, false},
      {"without an id", room(), {{6, 3}, false, MessageId{}, 0}, true},
      {"another without an id", room(), {{6, 4}, false, MessageId{}, 0}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(t.received(row.from, row.at), row.fresh);
  }
  EXPECT_EQ(t.position(room()), (LogPosition{6, 4}));
  EXPECT_EQ(t.resume_from(room(), 50), (ReplaySince{{6, 4}, 0}));
  EXPECT_EQ(t.resume_from(hall, 0), (ReplaySince{{5, 4}, 0}));
}

TEST(DeliveryTracker, a_conversation_joined_but_silent_still_resumes) {
  DeliveryTracker t;
  const Conversation quiet{false, "quiet", {}};
  EXPECT_EQ(t.resume_from(quiet, 0), std::nullopt);
  EXPECT_EQ(t.resume_from(quiet, 20), (ReplaySince{{}, 20}));
  t.joined(quiet, 0);  // a relay without a log
  EXPECT_EQ(t.resume_from(quiet, 0), std::nullopt);
  t.joined(quiet, 9);
  EXPECT_EQ(t.resume_from(quiet, 20), (ReplaySince{{9, 0}, 0}));
  // A position held is never moved back by a later join.
  ASSERT_TRUE(t.received(quiet, DeliveredAt{{9, 5}, false, mid(1), 0}));
  t.joined(quiet, 9);
  EXPECT_EQ(t.resume_from(quiet, 0), (ReplaySince{{9, 5}, 0}));
}

TEST(DeliveryTracker, forgets_the_oldest_ids_beyond_its_bound) {
  DeliveryTracker t;
  std::uint64_t seq = 0;
  const auto id_of = [](std::size_t i) {
    MessageId id{};
    for (std::size_t b = 0; b < sizeof i; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    id[15] = 1;
    return id;
  };
  for (std::size_t i = 0; i <= kSeenIdsKept; ++i)
    ASSERT_TRUE(t.received(room(), {{1, ++seq}, false, id_of(i), 0}));
  // The newest are still known; the very first has been let go.
  EXPECT_FALSE(t.received(room(), {{2, 1}, false, id_of(kSeenIdsKept), 0}));
  EXPECT_TRUE(t.received(room(), {{2, 2}, false, id_of(0), 0}));
}

}  // namespace
}  // namespace brisel
