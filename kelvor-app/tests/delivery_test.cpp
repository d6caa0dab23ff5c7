// Acknowledged delivery against a real relay: what is typed while the relay is away reaches
// everyone once it is back, once and in order, whoever comes back first; a message written
// into a connection that was already dead, or whose acknowledgement was lost, is routed once;
// "sent" only ever follows the relay's acknowledgement, and never comes from a relay that
// gives none; joining a channel shows its last messages as earlier history.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_proxy.hpp"
#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "local_relay.hpp"
#include "test_support.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using std::chrono::milliseconds;
using velantra_testing::eventually;

// One user's application: the model, a send queue as the front ends have, and a reconnecting
// worker.
struct User {
  User(const RelayConfig& config, ReconnectSettings settings, std::uint32_t history_on_join = 0)
      : f("127.0.0.1", /*forward_subscriptions=*/true, TransportPolicy::SecureThenPlain, {},
          SendQueue::start(), history_on_join),
        worker(config, f.cells, std::move(settings)) {}

  // heard: the texts of the messages others wrote in the conversation, in order, by writer.
  [[nodiscard]] std::map<std::string, std::vector<std::string>> heard(const std::string& key) {
    std::map<std::string, std::vector<std::string>> by_writer;
    for (const ChatMessage& message : f.app.history[key]) {
      if (!message.own) by_writer[message.sender_identity].push_back(message.text);
    }
    return by_writer;
  }

  test::Fixture f;
  test::ReconnectingWorker worker;
};

// frames_until runs a frame of every user until done holds.
template <class Predicate>
bool frames_until(const std::vector<User*>& users, Predicate done) {
  return eventually([&] {
    for (User* user : users) user->f.app.begin_frame();
    return done();
  });
}

// all_acked: every own message in the conversation carries the relay's acknowledgement.
bool all_acked(User& user, const std::string& key) {
  const auto& messages = user.f.app.history[key];
  return user.f.app.outbox_size() == 0 && std::all_of(messages.begin(), messages.end(),
                                                      [](const ChatMessage& m) { return !m.own || m.acked; });
}

TEST(Delivery, what_is_typed_while_the_relay_is_away_reaches_everyone_once_in_order_whoever_returns_first) {
  const struct {
    const char* name;
    std::vector<std::size_t> returning;  // the order the users come back in
  } rows[] = {
      {"first to last", {0, 1, 2}},
      {"last to first", {2, 1, 0}},
      {"middle first", {1, 2, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LocalRelay relay{velantra_testing::stable_port()};
    // Attempts an hour apart: each comes back when the test says so.
    std::vector<std::unique_ptr<User>> owned;
    std::vector<User*> users;
    for (int i = 0; i < 3; ++i) {
      owned.push_back(std::make_unique<User>(relay.config(), test::quick_reconnect(std::chrono::hours(1))));
      users.push_back(owned.back().get());
    }
    ASSERT_TRUE(frames_until(users, [&] {
      return std::all_of(users.begin(), users.end(), [](User* u) { return u->f.app.connection_seen; });
    }));
    const auto name = [](std::size_t i, std::string_view what) {
      return concat({"u", std::to_string(i), " ", what});
    };
    // Everyone is in the conversation before the relay goes.
    for (std::size_t i = 0; i < users.size(); ++i)
      ASSERT_TRUE(users[i]->f.app.send_to("kelvor", name(i, "hello")));
    ASSERT_TRUE(frames_until(users, [&] {
      return std::all_of(users.begin(), users.end(), [](User* u) {
        return all_acked(*u, "kelvor") && u->f.app.history["kelvor"].size() == 3;
      });
    }));

    relay.stop();
    ASSERT_TRUE(frames_until(users, [&] {
      return std::all_of(users.begin(), users.end(),
                         [](User* u) { return u->f.app.reconnecting && u->f.app.retry_at.has_value(); });
    }));
    for (std::size_t i = 0; i < users.size(); ++i) {
      for (const char* line : {"away 1", "away 2", "away 3"}) {
        ASSERT_EQ(users[i]->f.app.send_to("kelvor", name(i, line)), Delivery::Queued);
      }
    }

    relay.start_again();
    for (const std::size_t i : row.returning) {
      ASSERT_TRUE(users[i]->f.app.reconnect_now());
      // Back, and what it typed is acknowledged, before the next one returns.
      ASSERT_TRUE(
          frames_until(users, [&] { return !users[i]->f.app.link_down && all_acked(*users[i], "kelvor"); }));
    }
    // A last live line from each: once it is everywhere, whatever came before it has come.
    for (std::size_t i = 0; i < users.size(); ++i)
      ASSERT_TRUE(users[i]->f.app.send_to("kelvor", name(i, "bye")));
    ASSERT_TRUE(frames_until(users, [&] {
      return std::all_of(users.begin(), users.end(), [&](User* u) {
        if (!all_acked(*u, "kelvor")) return false;
        const auto heard = u->heard("kelvor");
        return std::all_of(heard.begin(), heard.end(),
                           [](const auto& entry) {
                             return !entry.second.empty() && entry.second.back().ends_with("bye");
                           }) &&
               heard.size() == users.size() - 1;
      });
    }));

    for (std::size_t me = 0; me < users.size(); ++me) {
      SCOPED_TRACE(concat({"heard by u", std::to_string(me)}));
      const auto heard = users[me]->heard("kelvor");
      // Nothing of its own came back to it as someone else's.
      EXPECT_EQ(heard.count(users[me]->f.app.own_key_text), 0u);
      for (std::size_t other = 0; other < users.size(); ++other) {
        if (other == me) continue;
        const auto found = heard.find(users[other]->f.app.own_key_text);
        ASSERT_NE(found, heard.end()) << "u" << other;
        EXPECT_EQ(found->second, (std::vector<std::string>{name(other, "hello"), name(other, "away 1"),
                                                           name(other, "away 2"), name(other, "away 3"),
                                                           name(other, "bye")}));
      }
    }
  }
}

// A user reaching the relay through a proxy the test controls, and another user on the relay
// itself who hears the default channel.
class DeadConnection : public ::testing::Test {
 protected:
  DeadConnection() {
    peer.join("kelvor");
    EXPECT_TRUE(
        frames_until(users, [&] { return user.f.app.connection_seen && user.f.app.acks_supported(); }));
  }

  const ChatMessage& last_own() { return user.f.app.history["kelvor"].back(); }

  // nothing_else_then: the peer hears nothing more from the user until a live line sent now.
  void nothing_else_then(std::string_view line) {
    ASSERT_EQ(user.f.app.send_to("kelvor", std::string(line)), Delivery::Queued);
    const auto next = peer.next_message();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(test::text_of(next->body), line);
  }

  test::LocalRelay relay;
  test::FrameProxy proxy{relay.config()};
  User user{proxy.config(), test::quick_reconnect()};
  std::vector<User*> users{&user};
  test::OtherUser peer{relay.config()};
};

TEST_F(DeadConnection, a_message_written_into_a_dead_connection_goes_out_again_and_is_routed_once) {
  // The connection is dead and nobody knows yet: what is written vanishes.
  proxy.to_relay.swallow = true;
  ASSERT_EQ(user.f.app.send_to("kelvor", "into the void"), Delivery::Queued);
  // Its signature, its tag and itself.
  ASSERT_TRUE(frames_until(users, [&] { return proxy.to_relay.swallowed == 3; }));
  EXPECT_EQ(user.f.app.sending(), 1u);
  EXPECT_FALSE(peer.next_message(milliseconds(200)).has_value());
  EXPECT_TRUE(last_own().pending);

  // Then it ends; the next connection sends it again, and the relay routes it.
  proxy.to_relay.swallow = false;
  proxy.cut();
  ASSERT_TRUE(frames_until(users, [&] { return all_acked(user, "kelvor"); }));
  const auto arrived = peer.next_message();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(test::text_of(arrived->body), "into the void");
  EXPECT_EQ(user.f.app.history["kelvor"].size(), 1u);
  nothing_else_then("after");
}

TEST_F(DeadConnection,
       a_message_whose_acknowledgement_was_lost_is_not_routed_twice_and_not_shown_sent_before) {
  proxy.to_client.swallow = true;
  ASSERT_EQ(user.f.app.send_to("kelvor", "heard once"), Delivery::Queued);
  const auto arrived = peer.next_message();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(test::text_of(arrived->body), "heard once");
  // Routed, but the relay's word never came: it says "sending…", not "sent".
  ASSERT_TRUE(frames_until(users, [&] { return proxy.to_client.swallowed >= 1; }));
  EXPECT_EQ(user.f.app.sending(), 1u);
  for (int frame = 0; frame < 5; ++frame) user.f.app.begin_frame();
  EXPECT_TRUE(last_own().pending);
  EXPECT_FALSE(last_own().acked);

  // The next connection sends it again; the relay knows it and only answers.
  proxy.to_client.swallow = false;
  proxy.cut();
  ASSERT_TRUE(frames_until(users, [&] { return all_acked(user, "kelvor"); }));
  EXPECT_FALSE(last_own().not_sent);
  nothing_else_then("next");
}

TEST_F(DeadConnection, an_own_message_the_relay_sends_back_on_resuming_is_not_shown_twice) {
  // Something of the peer's is the last message held; the own one comes after it in the log.
  ASSERT_TRUE(peer.client->send_msg("kelvor", test::bytes_of("from the peer")).has_value());
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["kelvor"].size() == 1; }));
  ASSERT_EQ(user.f.app.send_to("kelvor", "mine"), Delivery::Queued);
  ASSERT_TRUE(frames_until(users, [&] { return all_acked(user, "kelvor"); }));

  // Lost and back on the same relay: it resumes after the peer's message, which brings its own
  // back, then what it missed meanwhile.
  proxy.cut();
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.link_down; }));
  ASSERT_TRUE(peer.client->send_msg("kelvor", test::bytes_of("while you were away")).has_value());
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["kelvor"].size() >= 3; }));
  ASSERT_TRUE(peer.client->send_msg("kelvor", test::bytes_of("live")).has_value());
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["kelvor"].back().text == "live"; }));
  std::vector<std::string> shown;
  for (const ChatMessage& message : user.f.app.history["kelvor"]) {
    shown.push_back(concat({message.own ? "own " : "", message.text}));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"from the peer", "own mine", "while you were away", "live"}));
}

TEST(OldRelay, a_relay_that_knows_no_acknowledgements_gets_plain_messages_and_no_sent_mark) {
  test::LocalRelay relay;
  test::FrameProxy proxy{relay.config()};
  proxy.to_relay.drop_delivery_records = true;
  test::OtherUser peer{relay.config()};
  peer.join("kelvor");
  User user{proxy.config(), test::quick_reconnect()};
  std::vector<User*> users{&user};
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.connection_seen; }));
  EXPECT_FALSE(user.f.app.acks_supported());

  ASSERT_EQ(user.f.app.send_to("kelvor", "as always"), Delivery::Queued);
  const auto arrived = peer.next_message();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(test::text_of(arrived->body), "as always");
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.outbox_size() == 0; }));
  const ChatMessage& shown = user.f.app.history["kelvor"].back();
  EXPECT_FALSE(shown.pending);
  EXPECT_FALSE(shown.acked);
  EXPECT_FALSE(shown.not_sent);
  // Only the hello was tried; no message went out tagged.
  EXPECT_EQ(proxy.records_dropped.load(), 1);
}

TEST(HistoryOnJoin, joining_a_channel_shows_its_last_messages_as_earlier_then_live) {
  test::LocalRelay relay;
  test::OtherUser peer{relay.config()};
  peer.join("news");
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(peer.client->send_msg("news", test::bytes_of(text)).has_value());
  }
  ASSERT_TRUE(eventually([&] { return relay.stats().history && relay.stats().history->messages == 3; }));

  User user{relay.config(), test::quick_reconnect(), /*history_on_join=*/2};
  std::vector<User*> users{&user};
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.connection_seen; }));
  user.f.app.join_channel("news");
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["news"].size() == 2; }));
  ASSERT_TRUE(peer.client->send_msg("news", test::bytes_of("live")).has_value());
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["news"].size() == 3; }));
  const auto& news = user.f.app.history["news"];
  EXPECT_EQ(news[0].text, "two");
  EXPECT_TRUE(news[0].earlier);
  EXPECT_EQ(news[1].text, "three");
  EXPECT_TRUE(news[1].earlier);
  EXPECT_EQ(news[2].text, "live");
  EXPECT_FALSE(news[2].earlier);

  // Coming back to it asks for nothing old again.
  user.f.app.select_channel("kelvor");
  user.f.app.select_channel("news");
  ASSERT_TRUE(peer.client->send_msg("news", test::bytes_of("later")).has_value());
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["news"].size() >= 4; }));
  EXPECT_EQ(user.f.app.history["news"].back().text, "later");
  EXPECT_EQ(user.f.app.history["news"].size(), 4u);
}

TEST(HistoryOnJoin, a_window_started_late_sees_the_last_messages_of_the_channel_it_starts_in) {
  test::LocalRelay relay;
  test::OtherUser peer{relay.config()};
  peer.join("kelvor");
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(peer.client->send_msg("kelvor", test::bytes_of(text)).has_value());
  }
  ASSERT_TRUE(eventually([&] { return relay.stats().history && relay.stats().history->messages == 3; }));

  User user{relay.config(), test::quick_reconnect(), /*history_on_join=*/2};
  std::vector<User*> users{&user};
  ASSERT_TRUE(frames_until(users, [&] { return user.f.app.history["kelvor"].size() == 2; }));
  const auto& kelvor = user.f.app.history["kelvor"];
  EXPECT_EQ(kelvor[0].text, "two");
  EXPECT_EQ(kelvor[1].text, "three");
  EXPECT_TRUE(kelvor[0].earlier && kelvor[1].earlier);
  // Nothing old counts as unread in the conversation on show.
  EXPECT_EQ(user.f.app.channels.at(0).unread, 0u);
}

}  // namespace
}  // namespace kelvor
