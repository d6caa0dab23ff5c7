// Acknowledged sends in the application, without a network: the id each message goes out
// under, what the relay's answers make of its mark, the answer that never comes, resending
// after a lost connection, "Send again", and what joining a channel asks the log for.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "brisel/delivery.hpp"
#include "brisel/delivery_tracker.hpp"
#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kEpoch = 7;

brisel::Identity identity_of(std::uint8_t fill) {
  brisel::Identity id{};
  id.fill(fill);
  return id;
}

// One channel message as it went out: its text, and the id of the tag record right before
// it (nothing when it went untagged).
struct Written {
  std::string text;
  std::optional<brisel::MessageId> id;
};

std::vector<Written> written(const std::vector<brisel::Frame>& frames) {
  std::vector<Written> out;
  std::optional<brisel::MessageId> tag;
  for (const brisel::Frame& frame : frames) {
    if (frame.frame_type == 6) {
      const brisel::ReadDelivery read = brisel::read_delivery(frame.payload);
      if (const auto* t = std::get_if<brisel::MessageTag>(&read.record)) tag = t->id;
      continue;
    }
    if (!frame.is(brisel::FrameType::Msg)) continue;
    const auto zero = std::find(frame.payload.begin(), frame.payload.end(), 0);
    out.push_back(Written{std::string(zero + 1, frame.payload.end()), std::exchange(tag, std::nullopt)});
  }
  return out;
}

// An App adopted over scripted connections of a reconnecting worker whose relay answered the
// delivery hello (unless told otherwise), on a clock that moves only when the test moves it.
class Acknowledged : public ::testing::Test {
 protected:
  Acknowledged() {
    f.cells.link->set_reconnects(true);
    f.cells.identity_slot->set(identity_text(own));
    hand_over(first, 1);
  }

  void hand_over(test::ScriptedLink& link, std::uint64_t generation, bool hello = true) {
    if (hello) link.receive(brisel::delivery_frame(brisel::DeliveryHello{kEpoch}));
    f.cells.client_slot->set(link.client);
    f.cells.link->hand_over(Handover{.generation = generation, .channels = {"kelvor"}});
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  void lose(std::uint64_t generation = 1) {
    f.cells.link->report_lost(generation, "connection reset");
    f.cells.link->push_event(LinkEvent{LinkEvent::Lost{generation, "connection reset", clock + seconds(5)}});
    f.app.begin_frame();
  }

  // answer has the relay answer the message sent under id, as the receive thread hands it on.
  void answer(const brisel::MessageId& id, brisel::AckStatus status, std::string reason = {}) {
    f.cells.acks->update([&](std::vector<brisel::SendAck>& acks) {
      acks.push_back(brisel::SendAck{id, status, {kEpoch, 1}, std::move(reason)});
    });
  }

  const ChatMessage& row(std::size_t index) { return f.app.history["kelvor"].at(index); }

  SteadyTime clock{seconds(500)};
  test::Fixture f{"127.0.0.1", false, TransportPolicy::SecureThenPlain, [this] { return clock; }};
  brisel::Identity own = identity_of(0x11);
  test::ScriptedLink first{own};
  test::ScriptedLink second{own};
};

TEST_F(Acknowledged, a_message_is_sending_until_the_relay_routes_it_and_sent_after) {
  ASSERT_EQ(f.app.send_to("kelvor", "hello"), Delivery::Queued);
  const std::vector<Written> out = written(first.sent());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, "hello");
  ASSERT_TRUE(out[0].id.has_value());
  EXPECT_NE(*out[0].id, brisel::MessageId{});
  // Written, but not yet taken by the relay.
  f.app.begin_frame();
  EXPECT_TRUE(row(0).pending);
  EXPECT_FALSE(row(0).acked);
  EXPECT_EQ(f.app.outbox_size(), 1u);
  EXPECT_TRUE(f.app.take_outbox_news().empty());

  answer(*out[0].id, brisel::AckStatus::Routed);
  f.app.begin_frame();
  EXPECT_FALSE(row(0).pending);
  EXPECT_TRUE(row(0).acked);
  EXPECT_FALSE(row(0).not_sent);
  EXPECT_EQ(row(0).message_id, *out[0].id);
  EXPECT_EQ(f.app.outbox_size(), 0u);
  const std::vector<OutboxResult> news = f.app.take_outbox_news();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].ack, brisel::AckStatus::Routed);
  EXPECT_FALSE(news[0].error.has_value());

  // A second answer (to a resend the relay recognised) changes nothing.
  answer(*out[0].id, brisel::AckStatus::Refused, "too_large");
  f.app.begin_frame();
  EXPECT_TRUE(row(0).acked);
  EXPECT_TRUE(f.app.take_outbox_news().empty());
}

TEST_F(Acknowledged, what_the_answer_makes_of_the_mark) {
  const struct {
    const char* name;
    std::optional<brisel::AckStatus> status;  // nothing: no answer comes
    const char* reason;
    bool acked;
    const char* not_sent_reason;  // empty: it went
  } rows[] = {
      {"routed", brisel::AckStatus::Routed, "", true, ""},
      {"too large", brisel::AckStatus::Refused, "too_large", false,
       "refused by the relay: too large for some of the people in the conversation to receive"},
      {"no reason", brisel::AckStatus::Refused, "", false, "refused by the relay"},
      {"unknown reason", brisel::AckStatus::Refused, "maintenance", false,
       "refused by the relay: maintenance"},
      {"no answer", std::nullopt, "", false, "no acknowledgement from the relay"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(f.app.send_to("kelvor", r.name), Delivery::Queued);
    const std::vector<Written> out = written(first.sent());
    const brisel::MessageId id = out.back().id.value();
    if (r.status) {
      answer(id, *r.status, r.reason);
    } else {
      // Just short of the limit it still waits; at the limit it is given up.
      clock += kAckLimit - seconds(1);
      f.app.begin_frame();
      EXPECT_TRUE(f.app.history["kelvor"].back().pending);
      clock += seconds(1);
    }
    f.app.begin_frame();
    const ChatMessage& shown = f.app.history["kelvor"].back();
    EXPECT_EQ(shown.text, r.name);
    EXPECT_FALSE(shown.pending);
    EXPECT_EQ(shown.acked, r.acked);
    EXPECT_EQ(shown.not_sent, *r.not_sent_reason != '\0');
    EXPECT_EQ(shown.not_sent_reason, r.not_sent_reason);
    const std::vector<OutboxResult> news = f.app.take_outbox_news();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].ack, r.status);
    EXPECT_EQ(news[0].message.message_id, id);
    if (*r.not_sent_reason != '\0') {
      ASSERT_TRUE(news[0].error.has_value());
      EXPECT_EQ(f.app.status_detail, concat({"Send failed: ", r.not_sent_reason}));
    }
    EXPECT_EQ(f.app.outbox_size(), 0u);
  }
  // Each went out once, under an id of its own.
  const std::vector<Written> out = written(first.sent());
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_NE(out[i].id, out[i - 1].id);
}

TEST_F(Acknowledged, a_relay_that_did_not_answer_the_hello_gets_untagged_messages_and_no_sent_mark) {
  test::Fixture g{"127.0.0.1"};
  test::ScriptedLink link{own};
  g.cells.identity_slot->set(identity_text(own));
  g.cells.client_slot->set(link.client);
  g.cells.connected->store(true);
  g.app.begin_frame();
  ASSERT_FALSE(g.app.acks_supported());

  ASSERT_EQ(g.app.send_to("kelvor", "plain"), Delivery::Sent);
  const std::vector<Written> out = written(link.sent());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].id.has_value());
  for (const brisel::Frame& frame : link.sent()) EXPECT_NE(frame.frame_type, 6);
  g.app.begin_frame();
  const ChatMessage& shown = g.app.history["kelvor"].at(0);
  EXPECT_FALSE(shown.pending);
  EXPECT_FALSE(shown.acked);
  EXPECT_FALSE(shown.not_sent);
  EXPECT_EQ(g.app.outbox_size(), 0u);
}

TEST_F(Acknowledged, an_unanswered_message_goes_out_again_first_under_its_id_on_the_next_connection) {
  ASSERT_EQ(f.app.send_to("kelvor", "before"), Delivery::Queued);
  const brisel::MessageId id = written(first.sent()).at(0).id.value();
  lose();
  // The link is down: however long, it is not given up, it waits for the next connection.
  clock += kAckLimit * 3;
  f.app.begin_frame();
  EXPECT_TRUE(row(0).pending);
  ASSERT_EQ(f.app.send_to("kelvor", "meanwhile"), Delivery::Queued);

  hand_over(second, 2);
  const std::vector<Written> out = written(second.sent());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "before");
  EXPECT_EQ(out[0].id, id);
  EXPECT_EQ(out[1].text, "meanwhile");
  EXPECT_NE(out[1].id, id);
  // The time runs again from the new write.
  clock += kAckLimit - seconds(1);
  f.app.begin_frame();
  EXPECT_TRUE(row(0).pending);

  answer(id, brisel::AckStatus::Routed);
  answer(*out[1].id, brisel::AckStatus::Routed);
  f.app.begin_frame();
  EXPECT_TRUE(row(0).acked);
  EXPECT_TRUE(row(1).acked);
  EXPECT_EQ(f.app.take_outbox_news().size(), 2u);
  EXPECT_EQ(f.app.outbox_size(), 0u);
}

TEST_F(Acknowledged, an_answer_that_came_before_the_connection_was_lost_is_not_sent_again) {
  ASSERT_EQ(f.app.send_to("kelvor", "answered"), Delivery::Queued);
  const brisel::MessageId id = written(first.sent()).at(0).id.value();
  // The answer is on its way from the receive thread as the loss is noticed.
  answer(id, brisel::AckStatus::Routed);
  lose();
  hand_over(second, 2);
  EXPECT_TRUE(written(second.sent()).empty());
  EXPECT_TRUE(row(0).acked);
  EXPECT_EQ(f.app.outbox_size(), 0u);
}

TEST_F(Acknowledged, send_again_resends_a_message_given_up_under_its_id) {
  ASSERT_EQ(f.app.send_to("kelvor", "lost"), Delivery::Queued);
  const brisel::MessageId id = written(first.sent()).at(0).id.value();
  ASSERT_EQ(f.app.send_to("kelvor", "answered"), Delivery::Queued);
  answer(written(first.sent()).at(1).id.value(), brisel::AckStatus::Routed);
  clock += kAckLimit;
  f.app.begin_frame();
  ASSERT_TRUE(row(0).not_sent);

  // Only an own message that did not go can be sent again.
  EXPECT_FALSE(f.app.send_again(row(1)));
  f.app.file_message(test::message_on("kelvor", "someone else's"));
  EXPECT_FALSE(f.app.send_again(row(2)));

  const ChatMessage given_up = row(0);
  ASSERT_TRUE(f.app.send_again(given_up));
  EXPECT_FALSE(row(0).not_sent);
  EXPECT_TRUE(row(0).pending);
  EXPECT_EQ(row(0).not_sent_reason, "");
  const std::vector<Written> out = written(first.sent());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].text, "lost");
  EXPECT_EQ(out[2].id, id);
  // The row as it was before is not there any more.
  EXPECT_FALSE(f.app.send_again(given_up));

  answer(id, brisel::AckStatus::Routed);
  f.app.begin_frame();
  EXPECT_TRUE(row(0).acked);
  EXPECT_EQ(f.app.history["kelvor"].size(), 3u);
}

TEST_F(Acknowledged, joining_a_channel_asks_for_its_last_messages_once) {
  test::Fixture g{"127.0.0.1", false, TransportPolicy::SecureThenPlain, {}, {}, /*history_on_join=*/25};
  test::ScriptedLink link{own};
  link.receive(brisel::delivery_frame(brisel::DeliveryHello{kEpoch}));
  g.cells.client_slot->set(link.client);
  g.cells.connected->store(true);
  g.app.begin_frame();

  g.app.join_channel("news");
  g.app.select_channel("kelvor");
  g.app.select_channel("news");
  const auto sinces = g.subscriber->sinces();
  ASSERT_EQ(g.subscriber->names(), (std::vector<std::string>{"news", "kelvor", "news"}));
  // Nothing held yet: the last 25. Then what follows the start of the log joined.
  EXPECT_EQ(sinces[0], (brisel::ReplaySince{{}, 25}));
  EXPECT_EQ(sinces[2], (brisel::ReplaySince{{kEpoch, 0}, 0}));

  // A relay that keeps no log (epoch 0) is not asked.
  test::Fixture h{"127.0.0.1", false, TransportPolicy::SecureThenPlain, {}, {}, 25};
  test::ScriptedLink bare{own};
  bare.receive(brisel::delivery_frame(brisel::DeliveryHello{0}));
  h.cells.client_slot->set(bare.client);
  h.cells.connected->store(true);
  h.app.begin_frame();
  h.app.join_channel("news");
  EXPECT_EQ(h.subscriber->sinces(), std::vector<std::optional<brisel::ReplaySince>>{std::nullopt});
}

TEST(AckInbox, a_relay_that_answers_more_than_it_was_asked_cannot_grow_the_client) {
  test::ScriptedLink link{identity_of(0x11)};
  const std::size_t extra = 5;
  const auto id_of = [](std::size_t n) {
    brisel::MessageId id{};
    for (std::size_t i = 0; i < sizeof n; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    return id;
  };
  for (std::size_t n = 0; n < kMaxPendingAcks + extra; ++n) {
    link.queue(brisel::delivery_frame(brisel::SendAck{id_of(n), brisel::AckStatus::Routed, {}, {}}));
  }
  const auto inbox = std::make_shared<Inbox>();
  const auto acks = std::make_shared<AckInbox>();
  std::optional<std::string> ended;
  run_receive_loop(
      link.client, {}, inbox, [&](std::string why) { ended = std::move(why); }, nullptr, acks);
  EXPECT_TRUE(ended.has_value());
  const std::vector<brisel::SendAck> kept = acks->get();
  ASSERT_EQ(kept.size(), kMaxPendingAcks);
  // The newest are kept, in order.
  EXPECT_EQ(kept.front().id, id_of(extra));
  EXPECT_EQ(kept.back().id, id_of(kMaxPendingAcks + extra - 1));
  EXPECT_TRUE(inbox->get().empty());
}

}  // namespace
}  // namespace kelvor
