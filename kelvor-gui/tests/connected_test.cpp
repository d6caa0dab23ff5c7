// The application against a real relay: the connection worker, the receive thread, the
// adoption and the status texts over plain TCP, and what a lost connection does.

#include <gtest/gtest.h>

#include <optional>

#include "text_checks.hpp"

#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/identity.hpp"
#include "local_relay.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using test::eventually;

class Connected : public ::testing::Test {
 protected:
  // The relay goes first, so that every receive thread sees its connection end.
  ~Connected() override { relay.stop(); }

  // connect starts the worker as the program does and runs frames until it is adopted.
  void connect() {
    worker.emplace(relay.config(), f.cells);
    // The frame has to run inside the poll, because the app takes over what the worker left in the
    // cells during begin_frame.
    ASSERT_TRUE(eventually([&] {
      f.app.begin_frame();
      return f.app.connection_seen;
    }));
  }

  // Members are destroyed in reverse order, so the worker goes before the cells and the relay it
  // was started with. Keep it last.
  test::LocalRelay relay;
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  std::optional<test::WorkerThread> worker;
};

TEST_F(Connected, worker_falls_back_to_tcp_and_subscribes_channel_and_inbox) {
  // Runs on the test's own thread, so the cells hold the outcome as soon as the call returns. No
  // frame runs here, which is why the checks read the cells and not f.app.
  run_connection_worker(relay.config(), f.cells);
  ASSERT_TRUE(f.cells.connected->load());
  const auto client = f.cells.client_slot->get();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->transport_info().secure);
  EXPECT_EQ(f.cells.identity_slot->get(), identity_text(client->identity()));
  EXPECT_FALSE(f.cells.relay_unreachable->load());

  // Vector equality goes position by position, so this fixes the order too: the channel first,
  // then the inbox under the client's own identity.
  const std::vector<brisel::Filter> expected = {
      {brisel::Filter::Channel{test::bytes_of("kelvor")}},
      {brisel::Filter::Dm{client->identity()}},
  };
  EXPECT_EQ(client->filters(), expected);
  // The relay's counts are polled because the subscriptions still have to travel to it, while the
  // client's list is local.
  EXPECT_TRUE(eventually([&] {
    const auto stats = relay.stats();
    return stats.registry.channels == 1 && stats.registry.inboxes == 1;
  }));
}

TEST_F(Connected, secure_only_worker_never_falls_back_to_tcp) {
  // Plain TCP would connect here; the policy forbids trying it.
  run_connection_worker(relay.config(), f.cells, TransportPolicy::SecureOnly);
  EXPECT_FALSE(f.cells.connected->load());
  EXPECT_EQ(f.cells.client_slot->get(), nullptr);
  EXPECT_TRUE(f.cells.relay_unreachable->load());
  const std::string failure = f.cells.connect_failure->get();
  EXPECT_TRUE(failure.starts_with(relay.config().tarn_address() + " over Tarn: ")) << failure;
  // A TCP attempt that was made and failed would have to show up in this text.
  EXPECT_EQ(failure.find("over TCP"), std::string::npos) << failure;
}

TEST_F(Connected, adoption_over_tcp_says_plain_tcp_not_encrypted) {
  EXPECT_EQ(f.app.status, "CONNECTING");
  connect();
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());
  // 64 hex digits spell 32 bytes; the sender name is the first 8 digits, so 4 of those bytes.
  EXPECT_TRUE(test::is_lower_hex(f.app.own_key_text, 64));
  EXPECT_EQ(f.app.own_sender(), f.app.own_key_text.substr(0, 8));
  ASSERT_NE(f.app.client, nullptr);
}

TEST_F(Connected, received_messages_reach_the_conversation_in_order) {
  connect();
  test::OtherUser other(relay.config());
  // In the third body 0xC3 opens a two-byte UTF-8 sequence, but 'x' (0x78) cannot continue it. The
  // lone byte becomes U+FFFD and the 'x' survives.
  const std::vector<brisel::Bytes> bodies = {test::bytes_of("one"), test::bytes_of("two"), {'t', 0xC3, 'x'}};
  for (const auto& body : bodies) ASSERT_TRUE(other.client->send_msg("kelvor", body).has_value());

  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.history["kelvor"].size() == bodies.size();
  }));
  const auto& list = f.app.history["kelvor"];
  const std::vector<std::string> texts = {"one", "two", "t\uFFFDx"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].text, texts[i]);
    EXPECT_EQ(list[i].sender, "00000000");  // the relay carries no sender for channel messages
    EXPECT_EQ(list[i].channel, "kelvor");
    EXPECT_FALSE(list[i].own);
    EXPECT_TRUE(test::is_clock_time(list[i].time));
  }
  // Messages that arrive on the current channel count as read.
  EXPECT_EQ(f.app.channels[0].unread, 0u);
}

TEST_F(Connected, a_selected_channel_is_subscribed_and_counts_unread_when_left) {
  connect();
  f.app.select_channel("news");
  // The worker subscribed "kelvor" without going through this subscriber, so "news" stands alone
  // here.
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news"}));
  // Two channels are "kelvor" and "news". Without this wait the message below, sent on another
  // connection, could overtake the subscription.
  ASSERT_TRUE(eventually([&] { return relay.stats().registry.channels == 2; }));
  // Leaving "news" is what makes the next message there count as unread.
  f.app.select_channel("kelvor");

  test::OtherUser other(relay.config());
  ASSERT_TRUE(other.client->send_msg("news", test::bytes_of("headline")).has_value());
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.channels.size() == 2;
  }));
  EXPECT_EQ(f.app.channels[1], (Channel{"news", "#news", 1, false}));
  EXPECT_EQ(f.app.history["news"].at(0).text, "headline");
}

TEST_F(Connected, send_reaches_the_other_user_and_stays_in_the_conversation) {
  connect();
  test::OtherUser other(relay.config());
  other.join("kelvor");

  f.app.input = "hi there";
  f.app.send();
  EXPECT_EQ(f.app.input, "");
  const auto received = other.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->channel, "kelvor");
  EXPECT_EQ(test::text_of(received->body), "hi there");

  const auto& list = f.app.history["kelvor"];
  // The test runs no frame after the send, so this entry comes from send() itself and not from the
  // relay.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "hi there");
  EXPECT_EQ(list[0].sender, f.app.own_key_text.substr(0, 8));
  EXPECT_TRUE(list[0].own);
  EXPECT_FALSE(list[0].is_dm);
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");  // no failure to report

  // A conversation named by the caller, not the current one.
  other.join("news");
  ASSERT_TRUE(f.app.send_to("news", "aside").has_value());
  const auto aside = other.next_message();
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->channel, "news");
  EXPECT_EQ(test::text_of(aside->body), "aside");
  EXPECT_EQ(f.app.current_channel, "kelvor");
  ASSERT_EQ(f.app.history["news"].size(), 1u);
  EXPECT_TRUE(f.app.history["news"][0].own);
}

TEST_F(Connected, a_lost_connection_shows_offline_with_the_reason) {
  connect();
  // The destructor stops the relay again, so stop() must accept a second call.
  relay.stop();
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.status == "OFFLINE";
  }));
  EXPECT_TRUE(f.app.status_detail.starts_with("Connection lost: ")) << f.app.status_detail;
  EXPECT_FALSE(f.app.link_error.empty());
  EXPECT_EQ(f.app.status_detail, "Connection lost: " + f.app.link_error);
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());

  // Sending still tries, reports its own failure and keeps the message locally.
  ASSERT_TRUE(eventually([&] {
    // The input is set anew in each round because send() empties it. Several rounds may be needed:
    // TCP can accept a write locally before it learns that the peer is gone.
    f.app.input = "still there?";
    f.app.send();
    return f.app.status_detail.starts_with("Send failed: ");
  }));
  // Each round may add a message, so the check takes the last one and not a count.
  EXPECT_EQ(f.app.history["kelvor"].back().text, "still there?");
  EXPECT_TRUE(f.app.history["kelvor"].back().own);
  // A failed send replaces the detail text but leaves the status alone.
  EXPECT_EQ(f.app.status, "OFFLINE");
}

}  // namespace
}  // namespace kelvor
