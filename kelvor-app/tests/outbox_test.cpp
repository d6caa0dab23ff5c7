// The application while the link is down, without a network: the reconnect status and its
// countdown on a clock the test sets, the outbox's order, marks and limits, and how it
// empties into a new connection.

#include <gtest/gtest.h>

#include <string>

#include "brisel/frame.hpp"
#include "kelvor/app.hpp"
#include "kelvor/compose.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

brisel::Identity identity_of(std::uint8_t fill) {
  brisel::Identity id{};
  id.fill(fill);
  return id;
}

// An App adopted over a scripted connection as generation 1 of a reconnecting worker, on a
// clock that only moves when the test moves it.
class Outbox : public ::testing::Test {
 protected:
  Outbox() {
    f.cells.link->set_reconnects(true);
    f.cells.identity_slot->set(identity_text(own));
    f.cells.own_kem_public_key->set(own_keys.public_key.bytes);
    hand_over(first, 1);
  }

  void hand_over(test::ScriptedLink& link, std::uint64_t generation) {
    f.cells.client_slot->set(link.client);
    f.cells.link->hand_over(Handover{.generation = generation, .channels = {"kelvor"}});
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  // lose reports the loss of generation 1 as the worker does, the next attempt due in 5 s.
  void lose() {
    f.cells.link->report_lost(1, "connection reset");
    f.cells.link->push_event(LinkEvent{LinkEvent::Lost{1, "connection reset", clock + seconds(5)}});
    f.app.begin_frame();
  }

  static std::vector<std::string> channel_texts(const std::vector<brisel::Frame>& frames) {
    std::vector<std::string> texts;
    for (const brisel::Frame& frame : frames) {
      if (!frame.is(brisel::FrameType::Msg)) continue;
      const auto zero = std::find(frame.payload.begin(), frame.payload.end(), 0);
      texts.emplace_back(zero + 1, frame.payload.end());
    }
    return texts;
  }

  SteadyTime clock{seconds(500)};
  test::Fixture f{"127.0.0.1", false, TransportPolicy::SecureThenPlain, [this] { return clock; }};
  brisel::Identity own = identity_of(0x11);
  velantra_pqc::KemKeypair own_keys = make_kem_keypair().value();
  test::ScriptedLink first{own};
  test::ScriptedLink second{own};
};

TEST_F(Outbox, the_status_counts_down_to_the_next_attempt) {
  lose();
  EXPECT_EQ(f.app.status, "RECONNECTING");
  EXPECT_TRUE(f.app.link_down);
  EXPECT_TRUE(f.app.reconnecting);
  EXPECT_FALSE(f.app.status_is_good());
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_EQ(f.app.status_detail, "Connection lost: connection reset - retrying in 5 s");

  const struct {
    milliseconds later;
    const char* detail;
  } rows[] = {
      {milliseconds(1), "Connection lost: connection reset - retrying in 5 s"},
      {milliseconds(1000), "Connection lost: connection reset - retrying in 4 s"},
      {milliseconds(4999), "Connection lost: connection reset - retrying in 1 s"},
      {milliseconds(5000), "Connection lost: connection reset - reconnecting..."},
  };
  const SteadyTime lost_at = clock;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.later.count());
    clock = lost_at + row.later;
    f.app.begin_frame();
    EXPECT_EQ(f.app.status_detail, row.detail);
  }

  // The attempt failed; the worker names the next time.
  f.cells.link->push_event(LinkEvent{LinkEvent::AttemptFailed{1, "refused", clock + seconds(2)}});
  f.app.begin_frame();
  EXPECT_EQ(f.app.status_detail, "Connection lost: connection reset - retrying in 2 s");
  // The front end hears of it once.
  EXPECT_EQ(f.app.take_link_news().size(), 1u);
  EXPECT_TRUE(f.app.take_link_news().empty());

  // Reconnect now: the worker is woken and the countdown gives way.
  EXPECT_TRUE(f.app.reconnect_now());
  EXPECT_EQ(f.cells.link->wait_until(SteadyTime{}), LinkControl::Wake::RetryNow);
  EXPECT_EQ(f.app.status_detail, "Connection lost: connection reset - reconnecting...");

  // Back, as generation 2: the usual connected status.
  hand_over(second, 2);
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  EXPECT_FALSE(f.app.link_down);
  EXPECT_FALSE(f.app.reconnecting);
  EXPECT_FALSE(f.app.reconnect_now());  // nothing to hurry
}

TEST_F(Outbox, coming_back_over_plain_tcp_after_tarn_is_said_loudly) {
  lose();
  hand_over(second, 2);
  f.cells.link->push_event(LinkEvent{LinkEvent::Reconnected{2, 1, brisel::TransportInfo{}, true}});
  f.app.begin_frame();
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Reconnected over plain TCP - NOT ENCRYPTED (was Tarn)");
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());

  // A late word about an older connection changes nothing.
  f.cells.link->push_event(LinkEvent{LinkEvent::Lost{1, "old news", clock}});
  f.app.begin_frame();
  EXPECT_FALSE(f.app.link_down);
  EXPECT_EQ(f.app.status, "TCP");
}

TEST_F(Outbox, messages_typed_while_down_leave_in_order_once_the_link_is_back) {
  // The peer announced a key on the connection that is lost; it is not used for what waits.
  const brisel::Identity peer = identity_of(0x22);
  const auto old_peer_keys = make_kem_keypair().value();
  first.announce(peer, old_peer_keys.public_key.bytes);
  lose();

  ASSERT_EQ(f.app.send_to("kelvor", "one"), Delivery::Queued);
  f.app.input = "two";
  f.app.send();
  EXPECT_EQ(f.app.input, "");
  ASSERT_EQ(f.app.send_to(dm_key(peer), "private"), Delivery::Queued);
  f.app.select_channel("kelvor");
  ASSERT_EQ(f.app.send_to("kelvor", "three"), Delivery::Queued);
  EXPECT_EQ(f.app.outbox_size(), 4u);
  EXPECT_TRUE(channel_texts(first.sent()).empty());
  for (const ChatMessage& message : f.app.history["kelvor"]) {
    EXPECT_TRUE(message.pending) << message.text;
    EXPECT_FALSE(message.not_sent) << message.text;
  }
  // A wrong address fails at once: waiting would not mend it.
  const auto bad = f.app.send_to("dm:abc", "lost");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "bad hex");
  EXPECT_EQ(f.app.outbox_size(), 4u);

  // The new connection: the relay replays the peer's key as announced now.
  const auto new_peer_keys = make_kem_keypair().value();
  second.announce(peer, new_peer_keys.public_key.bytes);
  hand_over(second, 2);
  EXPECT_EQ(f.app.outbox_size(), 0u);
  EXPECT_EQ(channel_texts(second.sent()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(channel_texts(first.sent()).empty());

  // In the order typed, the direct message between two and three, sealed to the new key.
  std::vector<std::string> order;
  for (const brisel::Frame& frame : second.sent()) {
    if (frame.is(brisel::FrameType::Msg)) order.push_back(channel_texts({frame}).at(0));
    if (frame.is(brisel::FrameType::Dm)) {
      order.push_back("(dm)");
      const brisel::ByteView body = brisel::ByteView(frame.payload).subspan(64);
      EXPECT_EQ(try_decrypt_envelope(body, new_peer_keys.secret_key.bytes()), "private");
      EXPECT_EQ(try_decrypt_envelope(body, old_peer_keys.secret_key.bytes()), std::nullopt);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "(dm)", "three"}));

  // The marks are gone; the front end hears of each message that left.
  for (const ChatMessage& message : f.app.history["kelvor"]) {
    EXPECT_FALSE(message.pending) << message.text;
    EXPECT_FALSE(message.not_sent) << message.text;
  }
  EXPECT_FALSE(f.app.history[dm_key(peer)].at(0).pending);
  EXPECT_EQ(f.app.outbox_size(), 0u);

  // What is typed now goes straight out.
  ASSERT_EQ(f.app.send_to("kelvor", "four"), Delivery::Sent);
  EXPECT_EQ(channel_texts(second.sent()).back(), "four");
}

TEST_F(Outbox, a_direct_message_waits_for_the_key_then_is_not_sent) {
  const brisel::Identity silent = identity_of(0x33);
  lose();
  ASSERT_EQ(f.app.send_to(dm_key(silent), "anyone there?"), Delivery::Queued);
  ASSERT_EQ(f.app.send_to("kelvor", "after"), Delivery::Queued);

  // Reconnected, but no key for the recipient yet: it and everything behind it wait.
  hand_over(second, 2);
  EXPECT_EQ(f.app.outbox_size(), 2u);
  EXPECT_TRUE(channel_texts(second.sent()).empty());
  clock += kKeyWaitAfterReconnect - milliseconds(1);
  f.app.begin_frame();
  EXPECT_EQ(f.app.outbox_size(), 2u);

  // No key came: the message can never go. It is marked, the rest goes on.
  clock += milliseconds(1);
  f.app.begin_frame();
  const auto news = f.app.take_outbox_news();
  EXPECT_EQ(f.app.outbox_size(), 0u);
  const ChatMessage& dm = f.app.history[dm_key(silent)].at(0);
  EXPECT_TRUE(dm.not_sent);
  EXPECT_FALSE(dm.pending);
  EXPECT_EQ(f.app.status_detail, "Send failed: no key for recipient");
  EXPECT_EQ(channel_texts(second.sent()), (std::vector<std::string>{"after"}));
  for (const brisel::Frame& frame : second.sent()) EXPECT_FALSE(frame.is(brisel::FrameType::Dm));
  ASSERT_EQ(news.size(), 2u);
  ASSERT_TRUE(news[0].error.has_value());
  EXPECT_EQ(news[0].error->text(), "no key for recipient");
  EXPECT_EQ(news[0].message.text, "anyone there?");
  EXPECT_FALSE(news[1].error.has_value());
  EXPECT_EQ(news[1].message.text, "after");
}

TEST_F(Outbox, a_loss_reported_during_the_frame_keeps_the_next_send) {
  // The receive thread saw the connection end; the front end has not had a frame since.
  f.cells.link->report_lost(1, "connection closed by the relay");
  ASSERT_EQ(f.app.send_to("kelvor", "just now"), Delivery::Queued);
  EXPECT_TRUE(channel_texts(first.sent()).empty());
  EXPECT_EQ(f.app.status, "RECONNECTING");
  EXPECT_EQ(f.app.status_detail, "Connection lost: connection closed by the relay - reconnecting...");
}

TEST_F(Outbox, is_bounded_by_count_and_by_bytes) {
  lose();
  for (std::size_t i = 0; i < kOutboxMaxMessages; ++i) {
    ASSERT_TRUE(f.app.send_to("kelvor", "m").has_value()) << i;
  }
  const auto refused = f.app.send_to("kelvor", "one too many");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "outbox full: 1000 messages wait to be sent");
  EXPECT_TRUE(f.app.history["kelvor"].back().not_sent);
  EXPECT_FALSE(f.app.history["kelvor"].back().pending);
  EXPECT_EQ(f.app.outbox_size(), kOutboxMaxMessages);

  // By bytes: each entry costs its conversation key and its text.
  test::Fixture g{"127.0.0.1", false, TransportPolicy::SecureThenPlain, [this] { return clock; }};
  g.cells.link->set_reconnects(true);
  g.cells.client_slot->set(first.client);
  g.cells.link->hand_over(Handover{.generation = 1, .channels = {}});
  g.cells.connected->store(true);
  g.app.begin_frame();
  g.cells.link->push_event(LinkEvent{LinkEvent::Lost{1, "gone", clock}});
  g.app.begin_frame();
  // The longest messages the relay takes, as many as fit, then the rest of the budget exactly.
  const std::string longest(max_text_bytes("kelvor"), 'x');
  const std::size_t cost = std::string("kelvor").size() + longest.size();
  const std::size_t fitting = kOutboxMaxBytes / cost;
  for (std::size_t i = 0; i < fitting; ++i) ASSERT_EQ(g.app.send_to("kelvor", longest), Delivery::Queued) << i;
  const std::string rest(kOutboxMaxBytes - fitting * cost - std::string("kelvor").size(), 'x');
  ASSERT_EQ(g.app.send_to("kelvor", rest), Delivery::Queued);
  const auto over = g.app.send_to("kelvor", "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "outbox full: 4 MiB wait to be sent");
  EXPECT_EQ(g.app.outbox_size(), fitting + 1);
}

TEST_F(Outbox, without_reconnecting_a_broken_send_is_not_sent_as_before) {
  f.cells.link->set_reconnects(false);
  // A link whose writer fails as a reset connection would.
  class Broken final : public brisel::Transport {
   public:
    brisel::Result<void> send_frame(const brisel::Frame&) override {
      return brisel::io_error(brisel::IoErrorKind::ConnectionReset, "Connection reset by peer");
    }
    brisel::Result<brisel::Frame> recv_frame() override {
      return brisel::io_error(brisel::IoErrorKind::UnexpectedEof, "closed");
    }
    brisel::Result<void> close() override { return {}; }
    brisel::TransportInfo info() const override { return {}; }
  };
  auto broken = std::make_shared<brisel::Client>(own, std::make_unique<Broken>(), std::make_unique<Broken>());
  f.app.client = broken;
  const auto sent = f.app.send_to("kelvor", "hello");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(f.app.history["kelvor"].back().not_sent);
  EXPECT_EQ(f.app.outbox_size(), 0u);
  EXPECT_FALSE(f.app.reconnecting);

  // Reconnecting: the same failure reports the loss and keeps the message for later.
  f.cells.link->set_reconnects(true);
  const auto kept = f.app.send_to("kelvor", "again");
  ASSERT_EQ(kept, Delivery::Queued);
  EXPECT_TRUE(f.app.history["kelvor"].back().pending);
  EXPECT_TRUE(f.app.reconnecting);
  EXPECT_EQ(f.app.status, "RECONNECTING");
  EXPECT_EQ(f.app.status_detail, "Connection lost: Connection reset by peer - reconnecting...");
  EXPECT_EQ(f.cells.link->wait_lost(), "Connection reset by peer");
}

}  // namespace
}  // namespace kelvor
