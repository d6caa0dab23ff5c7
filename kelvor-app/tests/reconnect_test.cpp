// The application across a restart of a real relay on the same port: the status while it is
// away, the subscriptions and the key announcement on the new connection, and what was typed
// meanwhile, delivered once and in order.

#include <gtest/gtest.h>

#include <optional>

#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "local_relay.hpp"
#include "test_support.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using std::chrono::milliseconds;
using velantra_testing::eventually;

class Reconnect : public ::testing::Test {
 protected:
  ~Reconnect() override { relay.stop(); }

  // connect starts a reconnecting worker and runs frames until the connection is adopted.
  void connect(ReconnectSettings settings = test::quick_reconnect()) {
    worker.emplace(relay.config(), f.cells, std::move(settings));
    ASSERT_TRUE(frames_until([&] { return f.app.connection_seen; }));
  }

  template <class Predicate>
  bool frames_until(Predicate done) {
    return eventually([&] {
      f.app.begin_frame();
      for (LinkEvent& event : f.app.take_link_news()) news.push_back(std::move(event));
      return done();
    });
  }

  // A user of the relay with a key of its own, announced on its connection.
  struct Peer {
    explicit Peer(const RelayConfig& config, const brisel::Identity& identity) : user(config, identity) {
      user.join("kelvor");
      EXPECT_TRUE(user.client->publish_key(keys.public_key.bytes).has_value());
    }
    velantra_pqc::KemKeypair keys = make_kem_keypair().value();
    test::OtherUser user;
  };

  test::LocalRelay relay{velantra_testing::stable_port()};
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  std::optional<test::ReconnectingWorker> worker;
  std::vector<LinkEvent> news;
};

brisel::Identity identity_of(std::uint8_t fill) {
  brisel::Identity id{};
  id.fill(fill);
  return id;
}

TEST_F(Reconnect, comes_back_subscribed_and_announced_after_a_relay_restart) {
  connect();
  f.app.select_channel("news");
  const brisel::Identity own = f.app.client->identity();
  const auto own_key = f.cells.own_kem_public_key->get();

  relay.stop();
  ASSERT_TRUE(frames_until([&] { return f.app.status == "RECONNECTING"; }));
  EXPECT_TRUE(f.app.status_detail.starts_with("Connection lost: ")) << f.app.status_detail;
  EXPECT_TRUE(f.app.link_down);
  EXPECT_FALSE(f.app.status_is_good());
  // Attempts fail while the relay is away; each is news for the front end.
  ASSERT_TRUE(frames_until([&] {
    return std::any_of(news.begin(), news.end(), [](const LinkEvent& e) {
      return std::holds_alternative<LinkEvent::AttemptFailed>(e.value);
    });
  }));

  relay.start_again();
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down; }));
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  EXPECT_FALSE(f.app.reconnecting);
  ASSERT_FALSE(news.empty());
  const auto* back = std::get_if<LinkEvent::Reconnected>(&news.back().value);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->generation, 2u);
  EXPECT_FALSE(back->downgraded);
  EXPECT_TRUE(std::holds_alternative<LinkEvent::Lost>(news.front().value));
  // The same identity, and the same key announced again.
  EXPECT_EQ(f.app.client->identity(), own);
  EXPECT_TRUE(eventually([&] {
    const auto stats = relay.stats();
    return stats.registry.channels == 2 && stats.registry.inboxes == 1 && stats.registry.keys == 1;
  }));

  // A second user on the restarted relay hears the key, and the window hears both channels
  // and the direct message sealed to that key.
  Peer b(relay.config(), identity_of(0x42));
  b.user.join("news");
  ASSERT_TRUE(eventually([&] { return b.user.client->peer_key(own) == own_key; }));
  ASSERT_TRUE(b.user.client->send_msg("news", test::bytes_of("on news")).has_value());
  ASSERT_TRUE(b.user.client->send_msg("kelvor", test::bytes_of("on kelvor")).has_value());
  const auto sealed = seal_direct_payload("in private", *own_key);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(b.user.client->send_dm(own, *sealed).has_value());
  const std::string b_key = dm_key(b.user.client->identity());
  ASSERT_TRUE(frames_until([&] {
    return f.app.history["news"].size() == 1 && f.app.history["kelvor"].size() == 1 &&
           f.app.history[b_key].size() == 1;
  }));
  EXPECT_EQ(f.app.history["news"][0].text, "on news");
  EXPECT_EQ(f.app.history["kelvor"][0].text, "on kelvor");
  EXPECT_EQ(f.app.history[b_key][0].text, "in private");

  // And the other way, sealed to the key b announced on the new relay.
  ASSERT_TRUE(eventually([&] { return f.app.client->peer_key(b.user.client->identity()).has_value(); }));
  // Kept in the outbox until the relay, which acknowledges messages, answers.
  ASSERT_EQ(f.app.send_to(b_key, "answer"), Delivery::Queued);
  const auto answer = b.user.next_dm();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(try_decrypt_envelope(answer->body, b.keys.secret_key.bytes()), "answer");
  ASSERT_TRUE(frames_until([&] { return f.app.history[b_key].back().acked; }));
}

// A client that has spoken Tarn with the relay does not come back over plain TCP when Tarn
// fails, as an attacker can make it do for a moment; it keeps trying Tarn and says why.
TEST(ReconnectSecure, after_tarn_worked_a_reconnection_never_falls_back_to_plain_tcp) {
  test::LocalRelay relay{test::Tarn::Served, velantra_testing::stable_port(),
                         velantra_testing::stable_port()};
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  std::vector<LinkEvent> news;
  const auto frames_until = [&](auto done) {
    return eventually([&] {
      f.app.begin_frame();
      for (LinkEvent& event : f.app.take_link_news()) news.push_back(std::move(event));
      return done();
    });
  };
  test::ReconnectingWorker worker(relay.config(), f.cells);
  ASSERT_TRUE(frames_until([&] { return f.app.connection_seen; }));
  ASSERT_TRUE(f.app.client->transport_info().secure);

  // Back with plain TCP only: every attempt fails, naming why TCP was not tried.
  relay.start_again(test::Tarn::Refused);
  const auto failures = [&] {
    return std::count_if(news.begin(), news.end(), [](const LinkEvent& e) {
      return std::holds_alternative<LinkEvent::AttemptFailed>(e.value);
    });
  };
  ASSERT_TRUE(frames_until([&] { return failures() >= 3; }));
  for (const LinkEvent& e : news) {
    ASSERT_FALSE(std::holds_alternative<LinkEvent::Reconnected>(e.value));
    if (const auto* failed = std::get_if<LinkEvent::AttemptFailed>(&e.value)) {
      EXPECT_TRUE(failed->error.ends_with(kStayOnTarnNote)) << failed->error;
      EXPECT_EQ(failed->error.find(" over TCP: "), std::string::npos) << failed->error;
    }
  }
  EXPECT_EQ(relay.stats().connections, 0u);

  // With Tarn served again it comes back on it.
  relay.start_again(test::Tarn::Served);
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down; }));
  const auto* back = std::get_if<LinkEvent::Reconnected>(&news.back().value);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->info.secure);
  EXPECT_FALSE(back->downgraded);
}

TEST(ReconnectSecure, the_fallback_rule_by_policy_and_history) {
  const struct {
    TransportPolicy policy;
    bool spoke_tarn;
    TransportPolicy expected;
  } rows[] = {
      // The first connection, and a client that never had Tarn, keep the fallback.
      {TransportPolicy::SecureThenPlain, false, TransportPolicy::SecureThenPlain},
      {TransportPolicy::SecureThenPlain, true, TransportPolicy::SecureOnly},
      // The user's explicit choices stand either way.
      {TransportPolicy::PlainAllowed, true, TransportPolicy::PlainAllowed},
      {TransportPolicy::SecureOnly, false, TransportPolicy::SecureOnly},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.policy) * 10 + (row.spoke_tarn ? 1 : 0));
    EXPECT_EQ(reconnect_policy(row.policy, row.spoke_tarn), row.expected);
  }
}

TEST_F(Reconnect, what_was_typed_meanwhile_arrives_once_in_order) {
  // Attempts an hour apart: only "Reconnect now" brings the window back, once the second
  // user is there to hear what it sends.
  connect(test::quick_reconnect(std::chrono::hours(1)));
  const brisel::Identity peer = identity_of(0x43);

  relay.stop();
  ASSERT_TRUE(frames_until([&] { return f.app.reconnecting && f.app.retry_at.has_value(); }));
  EXPECT_TRUE(f.app.status_detail.ends_with(" - retrying in 3600 s")) << f.app.status_detail;

  const std::vector<std::string> typed = {"one", "two", "three"};
  ASSERT_EQ(f.app.send_to("kelvor", typed[0]), Delivery::Queued);
  ASSERT_EQ(f.app.send_to("kelvor", typed[1]), Delivery::Queued);
  ASSERT_EQ(f.app.send_to(dm_key(peer), "sealed later"), Delivery::Queued);
  ASSERT_EQ(f.app.send_to("kelvor", typed[2]), Delivery::Queued);
  EXPECT_TRUE(f.app.history["kelvor"].back().pending);

  relay.start_again();
  Peer b(relay.config(), peer);
  ASSERT_TRUE(f.app.reconnect_now());
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down && f.app.outbox_size() == 0; }));

  for (const std::string& text : typed) {
    const auto received = b.user.next_message();
    ASSERT_TRUE(received.has_value()) << text;
    EXPECT_EQ(test::text_of(received->body), text);
  }
  const auto dm = b.user.next_dm();
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(try_decrypt_envelope(dm->body, b.keys.secret_key.bytes()), "sealed later");
  // Once each: nothing more follows.
  EXPECT_FALSE(b.user.next_message(milliseconds(300)).has_value());
  EXPECT_EQ(b.user.pending_dms(), 0u);
  for (const ChatMessage& message : f.app.history["kelvor"]) {
    EXPECT_FALSE(message.pending);
    EXPECT_FALSE(message.not_sent);
  }
  EXPECT_FALSE(f.app.history[dm_key(peer)].at(0).pending);
}

// Two relays stand for two nodes of a cluster: the first the client is given refuses, so it
// starts on the second; when that one goes, it comes back on the first.
TEST(Failover, starts_on_the_first_node_that_answers_and_moves_to_the_next_when_it_is_lost) {
  test::LocalRelay first{velantra_testing::stable_port()};
  test::LocalRelay second{velantra_testing::stable_port()};
  first.stop();
  RelayConfig config = first.config();
  const RelayConfig at_second = second.config();
  config.other_nodes.push_back(
      RelayNode{.host = at_second.host, .tcp_port = at_second.tcp_port, .tarn_port = at_second.tarn_port});

  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  std::vector<LinkEvent> news;
  const auto frames_until = [&](auto done) {
    return eventually([&] {
      f.app.begin_frame();
      for (LinkEvent& event : f.app.take_link_news()) news.push_back(std::move(event));
      return done();
    });
  };
  test::ReconnectingWorker worker(config, f.cells, test::quick_reconnect());
  ASSERT_TRUE(frames_until([&] { return f.app.connection_seen; }));
  EXPECT_EQ(f.app.relay_node, at_second.tcp_address());
  EXPECT_TRUE(eventually([&] { return second.stats().registry.inboxes == 1; }));

  first.start_again();
  second.stop();
  ASSERT_TRUE(frames_until([&] {
    return std::any_of(news.begin(), news.end(), [](const LinkEvent& e) {
      return std::holds_alternative<LinkEvent::Reconnected>(e.value);
    });
  }));
  const auto reconnected = std::find_if(news.begin(), news.end(), [](const LinkEvent& e) {
    return std::holds_alternative<LinkEvent::Reconnected>(e.value);
  });
  EXPECT_EQ(std::get<LinkEvent::Reconnected>(reconnected->value).node, first.config().tcp_address());
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down; }));
  EXPECT_EQ(f.app.relay_node, first.config().tcp_address());
  // Subscribed and announced on the node it moved to.
  EXPECT_TRUE(eventually([&] {
    const auto stats = first.stats();
    return stats.registry.inboxes == 1 && stats.registry.keys == 1;
  }));
}

TEST_F(Reconnect, a_relay_that_comes_up_late_is_retried_from_the_start) {
  relay.stop();
  ReconnectSettings settings = test::quick_reconnect(std::chrono::hours(1));
  settings.from_start = true;
  worker.emplace(relay.config(), f.cells, std::move(settings));
  ASSERT_TRUE(frames_until([&] { return f.app.reconnecting && f.app.retry_at.has_value(); }));
  EXPECT_EQ(f.app.status, "OFFLINE");
  EXPECT_EQ(f.app.status_detail, "No relay reachable at 127.0.0.1 - retrying in 3600 s");
  EXPECT_FALSE(f.app.connection_seen);
  // The identity is there before any relay: it can be copied and given out.
  ASSERT_EQ(f.app.own_key_text.size(), 64u);
  f.app.copy_key();
  EXPECT_EQ(f.clipboard->texts().back(), f.app.own_key_text);

  // What is typed meanwhile waits, as while reconnecting.
  f.app.input = "typed early";
  f.app.send();
  EXPECT_EQ(f.app.input, "");
  EXPECT_EQ(f.app.outbox_size(), 1u);
  ASSERT_EQ(f.app.history["kelvor"].size(), 1u);
  EXPECT_TRUE(f.app.history["kelvor"][0].pending);

  relay.start_again();
  Peer b(relay.config(), identity_of(0x44));
  ASSERT_TRUE(f.app.reconnect_now());
  ASSERT_TRUE(frames_until([&] { return f.app.connection_seen && f.app.outbox_size() == 0; }));
  EXPECT_FALSE(f.app.reconnecting);
  EXPECT_FALSE(f.app.link_down);
  EXPECT_FALSE(f.app.retry_at.has_value());
  EXPECT_EQ(f.app.status, "TCP");
  const auto received = b.user.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(test::text_of(received->body), "typed early");
  EXPECT_FALSE(f.app.history["kelvor"][0].pending);
  EXPECT_EQ(identity_text(f.app.client->identity()), f.app.own_key_text);
}

TEST_F(Reconnect, what_others_sent_before_it_came_back_arrives_marked_as_earlier) {
  connect(test::quick_reconnect(std::chrono::hours(1)));
  relay.stop();
  ASSERT_TRUE(frames_until([&] { return f.app.reconnecting && f.app.retry_at.has_value(); }));

  // Another user is back first and talks before the window returns.
  relay.start_again();
  Peer b(relay.config(), identity_of(0x44));
  ASSERT_TRUE(b.user.client->send_msg("kelvor", test::bytes_of("while you were away")).has_value());
  ASSERT_TRUE(eventually([&] {
    const auto stats = relay.stats();
    return stats.history && stats.history->messages == 1;
  }));

  ASSERT_TRUE(f.app.reconnect_now());
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down && f.app.history["kelvor"].size() == 1; }));
  EXPECT_EQ(f.app.history["kelvor"][0].text, "while you were away");
  EXPECT_TRUE(f.app.history["kelvor"][0].earlier);

  ASSERT_TRUE(b.user.client->send_msg("kelvor", test::bytes_of("live")).has_value());
  ASSERT_TRUE(frames_until([&] { return f.app.history["kelvor"].size() == 2; }));
  EXPECT_EQ(f.app.history["kelvor"][1].text, "live");
  EXPECT_FALSE(f.app.history["kelvor"][1].earlier);
}

TEST_F(Reconnect, takes_its_identity_back_from_a_squatter_that_came_first) {
  connect(test::quick_reconnect(std::chrono::hours(1)));
  const brisel::Identity own = f.app.client->identity();
  const auto own_key = f.cells.own_kem_public_key->get();
  ASSERT_TRUE(own_key.has_value());

  relay.stop();
  ASSERT_TRUE(frames_until([&] { return f.app.reconnecting && f.app.retry_at.has_value(); }));
  relay.start_again();
  // While the window is away, someone who watched the key announcements claims its identity:
  // listens at its inbox and announces a key of its own for it.
  test::OtherUser squatter(relay.config(), own);
  squatter.join("kelvor");
  ASSERT_TRUE(squatter.client->publish_key(test::bytes_of("squatter key")).has_value());
  Peer b(relay.config(), identity_of(0x42));
  ASSERT_TRUE(eventually([&] { return b.user.client->peer_key(own) == test::bytes_of("squatter key"); }));

  // The window comes back with the same identity key, proves it, and its key wins.
  ASSERT_TRUE(f.app.reconnect_now());
  ASSERT_TRUE(frames_until([&] { return !f.app.link_down; }));
  EXPECT_EQ(f.app.client->identity(), own);
  ASSERT_TRUE(eventually([&] { return b.user.client->peer_key(own) == own_key; }));
  EXPECT_EQ(relay.stats().proofs.proven, 1u);

  // What b seals to it reaches the window alone.
  const auto sealed = seal_direct_payload("only for you", *own_key);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(b.user.client->send_dm(own, *sealed).has_value());
  const std::string b_key = dm_key(b.user.client->identity());
  ASSERT_TRUE(frames_until([&] { return f.app.history[b_key].size() == 1; }));
  EXPECT_EQ(f.app.history[b_key][0].text, "only for you");
  EXPECT_FALSE(squatter.next_dm(milliseconds(300)).has_value());

  // The squatter's next announcement is refused, and b keeps the window's key.
  ASSERT_TRUE(squatter.client->publish_key(test::bytes_of("squatter key")).has_value());
  ASSERT_TRUE(eventually(
      [&] { return relay.stats().proofs.refused(kelvor_relay::Refusal::KeyProvenByAnother) == 1; }));
  EXPECT_EQ(b.user.client->peer_key(own), own_key);
}

}  // namespace
}  // namespace kelvor
