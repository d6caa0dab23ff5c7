#include "kelvor_relay/relay.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <expected>
#include <functional>
#include <thread>

#include "kelvor_relay/identity_key.hpp"
#include "tarn/core/messages.hpp"
#include "tarn/record.hpp"
#include "tarn_client.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;
using brisel::Client;
using brisel::Event;
using velantra_testing::eventually;

// message: a channel message as a reader sees it, with the writer its sender named (none for
// a raw frame with an empty trailer).
Event message(std::string_view channel, std::string_view body, const Identity& writer = Identity{}) {
  return Event{Event::Message{std::string(channel), bytes_of(body), writer}};
}
Event dm(const Identity& from, std::string_view body) {
  return Event{Event::Dm{from, bytes_of(body)}};
}
Event peer_key(const Identity& owner, std::string_view key) {
  return Event{Event::PeerKey{owner, bytes_of(key)}};
}

// next_event: the client's next event, or a Notice carrying the error so the comparison fails
// with a readable message.
Event next_event(Client& client) {
  auto e = client.recv();
  if (!e) return Event{Event::Notice{bytes_of("recv failed: " + e.error().message)}};
  return *e;
}

// numbered: "prefix" and the number, as in "ping 3".
std::string numbered(std::string_view prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

std::string at(const RawSocket& socket) {
  return "127.0.0.1:" + std::to_string(socket.local_port()) + ":";
}

// Every test runs with one event-loop thread (no strands, direct wake-ups) and with two
// (a strand per connection, wake-ups posted across threads).
class RelayTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // start serves plain TCP and the secure transport, both on free ports.
  void start(Options options = {}) {
    options.host = "127.0.0.1";
    options.tcp_port = 0;
    options.tarn_port = 0;
    // A small pool keeps each test's background key generation short, unless a test chose.
    if (options.tarn.identity_pool == TarnSettings{}.identity_pool) options.tarn.identity_pool = 2;
    options.threads = GetParam();
    auto relay = Relay::start(options, std::make_shared<spdlog::logger>("relay-test", log_));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  std::uint16_t port() const { return relay_->tcp_port(); }

  // sync makes a round trip through the relay (a direct message to the client's own inbox),
  // so every frame the client sent before has been routed. Events that arrive first are
  // appended to before.
  void sync(Client& client, std::vector<Event>* before = nullptr) {
    const std::string marker = "sync " + std::to_string(++syncs_);
    ASSERT_TRUE(client.send_dm(client.identity(), bytes_of(marker)));
    for (;;) {
      auto e = client.recv();
      ASSERT_TRUE(e) << e.error().message;
      if (*e == dm(client.identity(), marker)) return;
      if (before != nullptr) before->push_back(*e);
    }
  }

  // join connects a client that listens to its inbox and the given channels, with the relay
  // caught up on all of it.
  std::shared_ptr<Client> join(const Identity& id, std::vector<std::string> channels = {},
                               std::vector<Event>* before = nullptr) {
    auto client = connect_client(port(), id);
    EXPECT_NE(client, nullptr);
    if (client == nullptr) return nullptr;
    EXPECT_TRUE(client->subscribe_dm());
    for (const std::string& c : channels) EXPECT_TRUE(client->subscribe_channel(c));
    sync(*client, before);
    return client;
  }

  // join_tarn is join for a client on the secure transport: one frame per record.
  std::unique_ptr<TarnClient> join_tarn(const Identity& id, std::vector<std::string> channels = {}) {
    auto client = TarnClient::connect(relay_->tarn_port());
    EXPECT_TRUE(client) << client.error();
    if (!client) return nullptr;
    auto& c = **client;
    EXPECT_TRUE(c.send(brisel::subscribe_inbox_frame(id)));
    for (const std::string& name : channels) EXPECT_TRUE(c.send(brisel::subscribe_channel_frame(name)));
    sync_tarn(c, id);
    return std::move(*client);
  }
  void sync_tarn(TarnClient& client, const Identity& id) {
    const Frame marker = brisel::dm_frame(id, id, bytes_of("sync " + std::to_string(++syncs_)));
    ASSERT_TRUE(client.send(marker));
    for (;;) {
      auto f = client.recv_frame();
      ASSERT_TRUE(f) << f.error();
      if (*f == marker) return;
    }
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<Relay> relay_;
  int syncs_ = 0;
};

TEST_P(RelayTest, channel_message_reaches_every_other_subscriber) {
  start();
  auto a = join(id_of(0xA), {"kelvor"});
  auto b = join(id_of(0xB), {"kelvor"});
  auto c = join(id_of(0xC), {"kelvor", "other"});
  auto d = join(id_of(0xD), {"other"});

  ASSERT_TRUE(a->send_msg("kelvor", bytes_of("hello")));
  EXPECT_EQ(next_event(*b), message("kelvor", "hello", id_of(0xA)));
  EXPECT_EQ(next_event(*c), message("kelvor", "hello", id_of(0xA)));

  // No echo: the sender's next event is the next message from someone else.
  ASSERT_TRUE(b->send_msg("kelvor", bytes_of("from b")));
  EXPECT_EQ(next_event(*a), message("kelvor", "from b", id_of(0xB)));
  EXPECT_EQ(next_event(*c), message("kelvor", "from b", id_of(0xB)));

  // Nothing of "kelvor" reached d: its next event is the one from its own channel.
  ASSERT_TRUE(c->send_msg("other", bytes_of("x")));
  EXPECT_EQ(next_event(*d), message("other", "x", id_of(0xC)));
}

TEST_P(RelayTest, direct_message_reaches_every_connection_on_the_inbox) {
  start();
  const Identity alice = id_of(0xA), bob = id_of(0xB), carol = id_of(0xC);
  auto a = join(alice);
  auto b1 = join(bob);
  auto b2 = join(bob);  // the same identity on a second connection
  // b2's round trip through the shared inbox reached b1 as well.
  EXPECT_EQ(next_event(*b1), dm(bob, "sync " + std::to_string(syncs_)));
  auto c = join(carol);

  ASSERT_TRUE(a->send_dm(bob, bytes_of("for bob")));
  EXPECT_EQ(next_event(*b1), dm(alice, "for bob"));
  EXPECT_EQ(next_event(*b2), dm(alice, "for bob"));

  // An inbox nobody listens to swallows the message; the sender carries on.
  ASSERT_TRUE(a->send_dm(id_of(0xEE), bytes_of("void")));
  ASSERT_TRUE(a->send_dm(bob, bytes_of("again")));
  EXPECT_EQ(next_event(*b1), dm(alice, "again"));

  // Neither carol nor the sender saw any of it.
  std::vector<Event> before;
  sync(*c, &before);
  sync(*a, &before);
  EXPECT_TRUE(before.empty());
}

TEST_P(RelayTest, forwards_frames_byte_for_byte) {
  start();
  const Identity r_id = id_of(0x52);
  RawSocket receiver(port());
  ASSERT_TRUE(receiver.send(brisel::subscribe_channel_frame("kelvor")));
  ASSERT_TRUE(receiver.send(brisel::subscribe_inbox_frame(r_id)));
  ASSERT_TRUE(eventually([&] { return relay_->stats().registry.inboxes == 1; }));

  auto odd = [](Frame f) {
    // Flags and trailer mean nothing to the relay and must arrive as they were sent.
    f.flags = 0x5A;
    for (std::size_t i = 0; i < f.trailer.size(); ++i) f.trailer[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    return f;
  };
  const Frame frames[] = {
      odd(brisel::msg_frame(std::string_view("kelvor"), bytes_of("body"))),
      odd(brisel::dm_frame(r_id, id_of(0x53), bytes_of("sealed"))),
      odd(brisel::publish_key_frame(id_of(0x53), bytes_of("kem key"))),
  };
  RawSocket sender(port());
  for (const Frame& f : frames) ASSERT_TRUE(sender.send(f));
  for (const Frame& f : frames) {
    auto got = receiver.read_frame();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->encode(), f.encode());
  }
}

TEST_P(RelayTest, keys_reach_everyone_and_late_joiners_until_the_owner_leaves) {
  Options options;
  options.limits.key_change_interval = 0ms;  // the key changes at once below
  start(options);
  const Identity alice = id_of(0xA), bob = id_of(0xB);
  auto a = join(alice);
  auto b = join(bob);

  ASSERT_TRUE(a->publish_key(bytes_of("key 1")));
  EXPECT_EQ(next_event(*b), peer_key(alice, "key 1"));

  std::vector<Event> replayed;
  auto c = join(id_of(0xC), {}, &replayed);
  EXPECT_EQ(replayed, std::vector<Event>{peer_key(alice, "key 1")});

  // A newer key replaces the older one, for the connected and for the next joiner.
  ASSERT_TRUE(a->publish_key(bytes_of("key 2")));
  EXPECT_EQ(next_event(*b), peer_key(alice, "key 2"));
  EXPECT_EQ(next_event(*c), peer_key(alice, "key 2"));
  replayed.clear();
  auto d = join(id_of(0xD), {}, &replayed);
  EXPECT_EQ(replayed, std::vector<Event>{peer_key(alice, "key 2")});

  // The announcer never hears its own key back.
  std::vector<Event> own;
  sync(*a, &own);
  EXPECT_TRUE(own.empty());

  a.reset();  // closes alice's only connection
  ASSERT_TRUE(eventually([&] { return relay_->stats().registry.keys == 0; }));
  replayed.clear();
  auto e = join(id_of(0xE), {}, &replayed);
  EXPECT_TRUE(replayed.empty());
}

TEST_P(RelayTest, connected_owner_keeps_its_key_against_a_second_announcer) {
  start();
  const Identity alice = id_of(0xA);
  auto a = join(alice);
  ASSERT_TRUE(a->publish_key(bytes_of("real")));
  sync(*a);  // the key is in place before anyone else arrives
  auto b = join(id_of(0xB));
  auto impostor = join(alice);

  ASSERT_TRUE(impostor->publish_key(bytes_of("forged")));
  EXPECT_TRUE(log_->wait_for({"refused: another connection announced it"}));
  std::vector<Event> seen;
  sync(*b, &seen);
  EXPECT_TRUE(seen.empty());  // not forwarded
  std::vector<Event> replayed;
  auto late = join(id_of(0xC), {}, &replayed);
  EXPECT_EQ(replayed, std::vector<Event>{peer_key(alice, "real")});
  sync(*impostor);  // refused, not disconnected

  // Once alice has gone, the identity is free for whoever announces it next.
  a.reset();
  ASSERT_TRUE(eventually([&] { return relay_->stats().registry.keys == 0; }));
  ASSERT_TRUE(impostor->publish_key(bytes_of("next")));
  EXPECT_EQ(next_event(*b), peer_key(alice, "next"));
}

TEST_P(RelayTest, refused_subscription_is_logged_once_and_keeps_the_connection) {
  Options options;
  options.limits.max_subscriptions = 2;
  start(options);
  auto a = join(id_of(0xA), {"one"});  // its inbox and "one" use up the limit
  auto b = join(id_of(0xB), {"two"});
  ASSERT_TRUE(a->subscribe_channel("two"));
  ASSERT_TRUE(a->subscribe_channel("three"));
  sync(*a);
  EXPECT_EQ(log_->count("subscription refused: limit of 2 reached"), 1u) << log_->all();

  ASSERT_TRUE(b->send_msg("two", bytes_of("missed")));
  ASSERT_TRUE(b->send_msg("one", bytes_of("heard")));
  EXPECT_EQ(next_event(*a), message("one", "heard", id_of(0xB)));
}

TEST_P(RelayTest, bad_input_closes_only_the_offender) {
  start();
  auto a = join(id_of(0xA), {"kelvor"});
  auto b = join(id_of(0xB), {"kelvor"});

  auto with_trailer = [](Bytes head) {
    head.resize(head.size() + brisel::kFrameTrailerLen, 0);
    return head;
  };
  auto frame = [](std::uint8_t type, Bytes payload) {
    Frame f;
    f.frame_type = type;
    f.payload = std::move(payload);
    return f.encode();
  };
  struct Row {
    const char* name;
    Bytes bytes;
    const char* logged;
  };
  const Row rows[] = {
      {"wrong version", with_trailer({2, 1, 0, 0, 0, 0}), "bad frame: unsupported version: 2"},
      {"unknown type 9", with_trailer({1, 9, 0, 0, 0, 0}), "bad frame: unknown frame type"},
      {"unknown type 0", with_trailer({1, 0, 0, 0, 0, 0}), "bad frame: unknown frame type"},
      {"message without zero byte", frame(1, bytes_of("kelvor")), "malformed frame: channel message without"},
      {"direct message of 63 bytes", frame(2, Bytes(63, 0xB)), "malformed frame: direct message shorter"},
      {"key of 32 bytes", frame(3, Bytes(32, 0xA)), "malformed frame: key announcement without a key"},
      {"empty subscription", frame(7, {}), "malformed frame: empty subscription"},
      {"subscription kind 3", frame(7, Bytes{3}), "malformed frame: subscription of unknown kind"},
      {"short inbox subscription", frame(7, Bytes(32, 2)), "malformed frame: inbox subscription without"},
      // Only the header is sent: the relay must refuse before waiting for the payload.
      {"payload above the limit", Bytes{1, 1, 0, 0x01, 0x00, 0x01}, "payload of 65537 bytes above the limit"},
      {"largest length field", Bytes{1, 1, 0, 0xFF, 0xFF, 0xFF}, "payload of 16777215 bytes above the limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawSocket offender(port());
    ASSERT_TRUE(offender.connected());
    // A good frame in the same write goes through before the bad one ends the connection.
    Bytes stream = brisel::msg_frame(std::string_view("kelvor"), bytes_of(row.name)).encode();
    stream.insert(stream.end(), row.bytes.begin(), row.bytes.end());
    ASSERT_TRUE(offender.write(stream));
    EXPECT_TRUE(offender.closed_by_peer());
    EXPECT_TRUE(log_->wait_for({at(offender), row.logged})) << log_->all();

    EXPECT_EQ(next_event(*a), message("kelvor", row.name));
    EXPECT_EQ(next_event(*b), message("kelvor", row.name));
    ASSERT_TRUE(a->send_msg("kelvor", bytes_of("still here")));
    EXPECT_EQ(next_event(*b), message("kelvor", "still here", id_of(0xA)));
  }
}

TEST_P(RelayTest, pings_keep_answering_clients_and_close_silent_ones) {
  Options options;
  options.ping_interval = 150ms;
  start(options);
  auto a = join(id_of(0xA));
  // recv answers each ping as it comes, as the application's receive thread does.
  std::atomic<int> pings{0};
  std::jthread receiver([&] {
    for (;;) {
      auto e = a->recv();
      if (!e) return;
      if (std::holds_alternative<Event::Ping>(e->value)) ++pings;
    }
  });

  RawSocket silent(port());
  for (int i = 0; i < 2; ++i) {
    auto f = silent.read_frame();
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->encode(), brisel::ping_frame().encode());
  }
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(log_->wait_for({at(silent), "no answer to two pings in a row"}));

  EXPECT_TRUE(eventually([&] { return pings >= 5; }));
  EXPECT_EQ(relay_->stats().connections, 1u);
  relay_->stop();  // ends the receiver's recv
}

TEST_P(RelayTest, slow_consumer_is_closed_without_holding_up_the_others) {
  Options options;
  options.limits.max_frame_payload = 16 * 1024;
  options.limits.max_send_queue = 64 * 1024;
  options.flood.max_msg_rate = 0;  // the publisher sends as fast as the healthy reader reads
  start(options);
  auto publisher = join(id_of(0xA));
  auto healthy = join(id_of(0xB), {"flood"});
  // A client that subscribes and then never reads, with a small receive buffer so the kernel
  // holds little on its behalf.
  RawSocket slow(port(), 4096);
  ASSERT_TRUE(slow.send(brisel::subscribe_channel_frame("flood")));
  ASSERT_TRUE(slow.send(brisel::subscribe_inbox_frame(id_of(0xC))));
  ASSERT_TRUE(eventually([&] { return relay_->stats().registry.inboxes == 3; }));

  const Bytes body(15'000, 'x');
  bool closed = false;
  for (int i = 0; i < 5000 && !closed; ++i) {
    // In lockstep with the healthy reader, which must see every message while the slow
    // one's queue fills.
    ASSERT_TRUE(publisher->send_msg("flood", body));
    auto e = healthy->recv();
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_EQ(*e, (Event{Event::Message{"flood", body, id_of(0xA)}}));
    closed = log_->wait_for({at(slow), "send queue full"}, 0ms);
  }
  EXPECT_TRUE(closed) << log_->all();
  ASSERT_TRUE(publisher->send_msg("flood", bytes_of("after")));
  EXPECT_EQ(next_event(*healthy), message("flood", "after", id_of(0xA)));
  EXPECT_TRUE(slow.closed_by_peer());
}

TEST_P(RelayTest, a_burst_within_the_bucket_passes_untouched) {
  Options options;
  options.flood = FloodLimits{.max_msg_rate = 5, .max_msg_burst = 100, .flood_grace = 1s};
  start(options);
  auto reader = join(id_of(0xB), {"burst"});
  auto sender = join(id_of(0xA));
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 90; ++i) ASSERT_TRUE(sender->send_msg("burst", bytes_of(numbered("m", i))));
  for (int i = 0; i < 90; ++i) ASSERT_EQ(next_event(*reader), message("burst", numbered("m", i), id_of(0xA)));
  // At 5 per second, 90 messages would take 18 s if any of them had been held back.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(log_->count("flooding"), 0u) << log_->all();
  EXPECT_EQ(relay_->stats().connections, 2u);
}

TEST_P(RelayTest, a_flooder_is_slowed_then_closed_while_others_talk_undelayed) {
  Options options;
  // A grace long enough for the exchanges below on a busy machine, short for a test.
  options.flood = FloodLimits{.max_msg_rate = 20, .max_msg_burst = 10, .flood_grace = 3s};
  start(options);
  auto a = join(id_of(0xA));
  auto b = join(id_of(0xB));
  auto watcher = join(id_of(0xC), {"flood"});
  RawSocket flooder(port());
  const std::string flooder_at = at(flooder);
  ASSERT_TRUE(flooder.send(brisel::subscribe_inbox_frame(id_of(0xF))));

  // Far more than the relay lets through before the grace runs out; the writes block once
  // the relay stops reading, and fail once it closes the connection.
  constexpr int kFlood = 3000;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> written = 0;
  std::jthread flood([&] {
    for (int i = 0; i < kFlood && flooder.send(brisel::msg_frame("flood", bytes_of("spam"))); ++i) ++written;
  });

  // While the flooder is held back, a and b talk as if it were not there: every exchange is
  // over long before the grace.
  ASSERT_TRUE(eventually([&] { return written >= 20; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a->send_dm(id_of(0xB), bytes_of(numbered("ping ", i))));
    ASSERT_EQ(next_event(*b), dm(id_of(0xA), numbered("ping ", i)));
    ASSERT_TRUE(b->send_dm(id_of(0xA), bytes_of(numbered("pong ", i))));
    ASSERT_EQ(next_event(*a), dm(id_of(0xB), numbered("pong ", i)));
  }
  EXPECT_EQ(log_->count("flooding"), 0u) << "the exchanges waited for the flooder";

  // Then the flooder is closed, with one line naming it.
  ASSERT_TRUE(log_->wait_for({flooder_at, "flooding: over 20 messages per second for 3 s"}));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(flooder.closed_by_peer());
  flood.join();
  EXPECT_EQ(log_->count("flooding"), 1u) << log_->all();

  // The watcher got the burst and then the rate, never the flood: everything the relay
  // routed from the flooder arrives before the watcher's own round trip.
  std::vector<Event> seen;
  sync(*watcher, &seen);
  int delivered = 0;
  for (const Event& e : seen) {
    ASSERT_EQ(e, message("flood", "spam"));
    ++delivered;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  EXPECT_GE(delivered, 10);
  EXPECT_LE(delivered, 10 + static_cast<int>(20 * seconds) + 1);
  EXPECT_LT(delivered, written.load());
  EXPECT_EQ(relay_->stats().connections, 3u);
}

// The secure transport is held to the same rate: its reader pauses between records as the
// TCP reader does between frames, and a flooder on it is closed with the same line.
TEST_P(RelayTest, a_tarn_flooder_is_slowed_then_closed) {
  Options options;
  options.flood = FloodLimits{.max_msg_rate = 20, .max_msg_burst = 10, .flood_grace = 2s};
  start(options);
  auto watcher = join(id_of(0xC), {"flood"});
  auto flooder = join_tarn(id_of(0xF));
  ASSERT_TRUE(flooder);

  const auto started = std::chrono::steady_clock::now();
  std::jthread flood([&] {
    for (int i = 0; i < 3000 && flooder->send(brisel::msg_frame("flood", bytes_of("spam"))); ++i) {
    }
  });
  ASSERT_TRUE(log_->wait_for(
      {"tarn Kyber768Falcon512Aes256 127.0.0.1:", "flooding: over 20 messages per second for 2 s"}))
      << log_->all();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  flood.join();
  EXPECT_EQ(log_->count("flooding"), 1u) << log_->all();

  // The burst and then the rate reached the watcher, never the flood.
  std::vector<Event> seen;
  sync(*watcher, &seen);
  for (const Event& e : seen) ASSERT_EQ(e, message("flood", "spam"));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  EXPECT_GE(seen.size(), 10u);
  EXPECT_LE(seen.size(), 10u + static_cast<std::size_t>(20 * seconds) + 1);
}

// Key announcements go to every connection, so they are held to the message rate as well:
// the same key again is not forwarded, a changed one only once per interval, and a connection
// that keeps announcing is slowed, then closed, like any flooder.
TEST_P(RelayTest, key_announcements_cannot_amplify_a_senders_traffic) {
  Options options;
  options.flood = FloodLimits{.max_msg_rate = 20, .max_msg_burst = 10, .flood_grace = 2s};
  start(options);
  std::vector<std::shared_ptr<Client>> listeners;
  for (std::uint8_t i = 0; i < 5; ++i) listeners.push_back(join(id_of(static_cast<std::uint8_t>(0xC0 + i))));
  auto flooder = join(id_of(0xF));
  const Bytes key(4096, 0x55);
  std::jthread flood([&] {
    Bytes changed = key;
    changed[0] = 0x66;
    for (int i = 0; i < 3000; ++i) {
      // The same key twice, then a different one, over and over.
      if (!flooder->publish_key(i % 3 == 2 ? changed : key)) return;
    }
  });
  ASSERT_TRUE(log_->wait_for({"flooding: over 20 messages per second for 2 s"})) << log_->all();
  flood.join();
  EXPECT_TRUE(log_->wait_for({"refused: changed again within 10000 ms"})) << log_->all();
  // Each listener heard the key once: the repeats were not forwarded, the changes came within
  // the interval.
  for (auto& listener : listeners) {
    std::vector<Event> seen;
    sync(*listener, &seen);
    EXPECT_EQ(seen, std::vector<Event>{peer_key(id_of(0xF), std::string(key.begin(), key.end()))});
  }
}

// A source that opens connection after connection, each announcing a large key for a made-up
// owner, is held to its network's byte budget for keys, whatever each connection may.
TEST_P(RelayTest, a_network_churning_connections_cannot_amplify_key_announcements) {
  start();
  auto listener = join(id_of(0xC));
  const Bytes key(60 * 1024, 0x42);
  std::vector<std::unique_ptr<RawSocket>> churn;
  for (int i = 0; i < 120; ++i) {
    churn.push_back(std::make_unique<RawSocket>("127.0.9.9", port()));
    ASSERT_TRUE(
        churn.back()->send(brisel::publish_key_frame(id_of(static_cast<std::uint8_t>(0x80 + i)), key)));
  }
  EXPECT_TRUE(log_->wait_for({"refused: its network announced more keys than it may now"})) << log_->all();
  std::vector<Event> seen;
  sync(*listener, &seen);
  // Another network still announces. The sync orders only the listener's own frames: churned
  // keys the budget let through a moment later may still come before the other's.
  auto other = join(id_of(0xD));
  ASSERT_TRUE(other->publish_key(bytes_of("small key")));
  const Event wanted = peer_key(id_of(0xD), "small key");
  for (Event e = next_event(*listener); !(e == wanted); e = next_event(*listener)) {
    seen.push_back(e);
    ASSERT_LE(seen.size(), 120u) << log_->all();
  }
  EXPECT_LT(seen.size(), 110u);
}

TEST_P(RelayTest, connections_above_the_limit_are_refused) {
  Options options;
  options.limits.max_connections = 3;
  start(options);
  auto a = join(id_of(0xA));
  auto b = join(id_of(0xB));
  auto c = join(id_of(0xC));

  RawSocket extra(port());
  EXPECT_TRUE(extra.closed_by_peer());
  EXPECT_TRUE(log_->wait_for({"connection limit of 3 reached"}));
  ASSERT_TRUE(a->send_dm(id_of(0xB), bytes_of("fine")));
  EXPECT_EQ(next_event(*b), dm(id_of(0xA), "fine"));

  // A freed place can be taken again.
  c.reset();
  ASSERT_TRUE(eventually([&] { return relay_->stats().connections == 2; }));
  auto d = join(id_of(0xD));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(relay_->stats().connections, 3u);
}

TEST_P(RelayTest, stopping_closes_every_connection) {
  start();
  auto a = join(id_of(0xA), {"kelvor"});
  relay_->stop();
  auto e = a->recv();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, brisel::IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(log_->wait_for({"relay stopping"}));
}

// The two transports share one relay: the same channels, inboxes and keys, whichever way a
// client came in.
TEST_P(RelayTest, tarn_and_tcp_clients_chat_with_each_other) {
  start();
  const Identity alice = id_of(0xA), bob = id_of(0xB);
  auto a = join_tarn(alice, {"kelvor"});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->suite(), "Kyber768Falcon512Aes256");
  EXPECT_TRUE(log_->wait_for({"accept #1 from 127.0.0.1:", "(tarn Kyber768Falcon512Aes256, "}))
      << log_->all();
  auto b = join(bob, {"kelvor"});
  EXPECT_TRUE(log_->wait_for({"accept #2 from 127.0.0.1:", "(tcp, "})) << log_->all();

  const Frame from_alice = brisel::msg_frame(std::string_view("kelvor"), bytes_of("over tarn"), alice);
  ASSERT_TRUE(a->send(from_alice));
  EXPECT_EQ(next_event(*b), message("kelvor", "over tarn", alice));

  ASSERT_TRUE(b->send_msg("kelvor", bytes_of("over tcp")));
  auto got = a->recv_frame();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, brisel::msg_frame(std::string_view("kelvor"), bytes_of("over tcp"), bob));

  ASSERT_TRUE(b->send_dm(alice, bytes_of("sealed for alice")));
  got = a->recv_frame();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, brisel::dm_frame(alice, bob, bytes_of("sealed for alice")));

  ASSERT_TRUE(a->send(brisel::dm_frame(bob, alice, bytes_of("sealed for bob"))));
  EXPECT_EQ(next_event(*b), dm(alice, "sealed for bob"));

  // Keys announced on one transport reach clients on the other.
  ASSERT_TRUE(a->send(brisel::publish_key_frame(alice, bytes_of("alice's key"))));
  EXPECT_EQ(next_event(*b), peer_key(alice, "alice's key"));

  a.reset();
  EXPECT_TRUE(log_->wait_for({"close #1 tarn Kyber768Falcon512Aes256 127.0.0.1:", "closed by the client"}))
      << log_->all();
}

// A burst queues up many frames for a Tarn subscriber between two of its writes; they go out
// together, each still its own record, and arrive whole and in order.
TEST_P(RelayTest, a_burst_reaches_a_tarn_subscriber_whole_and_in_order) {
  start();
  const Identity alice = id_of(0xA), bob = id_of(0xB);
  auto a = join_tarn(alice, {"kelvor"});
  ASSERT_NE(a, nullptr);
  auto b = join(bob, {"kelvor"});
  ASSERT_NE(b, nullptr);
  constexpr int kBurst = 300;
  std::vector<Frame> sent;
  for (int i = 0; i < kBurst; ++i) {
    // Mostly small frames, and now and then one near the largest a record carries, so the
    // writer's batches also fill up and split.
    std::string text = "burst " + std::to_string(i) + " ";
    text.resize(i % 50 == 7 ? 16000 : text.size() + static_cast<std::size_t>(i % 13), 'x');
    ASSERT_TRUE(b->send_msg("kelvor", bytes_of(text)));
    sent.push_back(brisel::msg_frame(std::string_view("kelvor"), bytes_of(text), bob));
  }
  for (int i = 0; i < kBurst; ++i) {
    auto got = a->recv_frame();
    ASSERT_TRUE(got) << "frame " << i << ": " << got.error();
    ASSERT_EQ(*got, sent[static_cast<std::size_t>(i)]) << "frame " << i;
  }
}

// A relay with an identity key: a client pinned to its fingerprint connects and is told so,
// one pinned to another key or facing a relay without the key is refused before it sends a
// frame, and a client that pins nothing connects as it always did.
TEST_P(RelayTest, pinned_clients_reach_only_the_relay_holding_the_pinned_key) {
  TempDir dir;
  const std::string key_file = dir.file("relay.key");
  const auto fingerprint = create_identity_key(key_file);
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  tarn::core::RelayFingerprint other = *fingerprint;
  other[7] ^= 0x10;
  const std::string hex = tarn::core::fingerprint_hex(*fingerprint);

  const struct {
    const char* name;
    bool keyed_relay;
    std::optional<tarn::core::RelayFingerprint> pin;
    bool connects;
  } rows[] = {
      {"right pin", true, *fingerprint, true},
      {"no pin, keyed relay", true, std::nullopt, true},
      {"wrong pin", true, other, false},
      {"a relay without the key, as anyone posing as it", false, *fingerprint, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (relay_) relay_->stop();
    Options options;
    if (row.keyed_relay) options.tarn.identity_key_file = key_file;
    start(options);
    if (row.keyed_relay) {
      EXPECT_TRUE(log_->wait_for({"identity key fingerprint " + hex})) << log_->all();
    }
    const std::string address = "127.0.0.1:" + std::to_string(relay_->tarn_port());
    auto client = Client::connect_tarn(address, id_of(0xA), {}, row.pin);
    if (!row.connects) {
      ASSERT_FALSE(client.has_value());
      EXPECT_NE(client.error().message.find("Relay authentication failed"), std::string::npos)
          << client.error().message;
      continue;
    }
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ((*client)->transport_info().relay_fingerprint, row.pin ? hex : std::string());
    ASSERT_TRUE((*client)->subscribe_dm());
    sync(**client);
  }
}

TEST_P(RelayTest, refuses_to_start_with_an_identity_key_others_may_read) {
  TempDir dir;
  const std::string key_file = dir.file("relay.key");
  ASSERT_TRUE(create_identity_key(key_file).has_value());
  ASSERT_EQ(::chmod(key_file.c_str(), 0640), 0);
  Options options;
  options.host = "127.0.0.1";
  options.tcp_port = 0;
  options.tarn_port = 0;
  options.tarn.identity_key_file = key_file;
  auto relay = Relay::start(options, std::make_shared<spdlog::logger>("relay-test", log_));
  ASSERT_FALSE(relay.has_value());
  EXPECT_NE(relay.error().message.find("readable by group or others"), std::string::npos)
      << relay.error().message;
}

// Without identities made ahead every handshake makes its own, on the key-generation threads.
TEST_P(RelayTest, tarn_handshakes_succeed_with_no_identity_made_ahead) {
  Options options;
  options.tarn.identity_pool = 0;
  start(options);
  auto a = join_tarn(id_of(0xA));
  auto b = join_tarn(id_of(0xB));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(relay_->stats().identities_ready, 0u);
  ASSERT_TRUE(a->send(brisel::dm_frame(id_of(0xB), id_of(0xA), bytes_of("made on demand"))));
  auto got = b->recv_frame();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, brisel::dm_frame(id_of(0xB), id_of(0xA), bytes_of("made on demand")));
}

// A peer must say hello soon after connecting and finish the handshake within its bound;
// either way out closes it and frees its place for the next client.
TEST_P(RelayTest, tarn_peers_that_say_nothing_or_stall_are_closed_in_time) {
  Options options;
  options.tarn.hello_timeout = 300ms;
  // Long enough for a real handshake under a sanitizer, short for the test.
  options.tarn.handshake_timeout = 1s;
  options.tarn.max_handshakes = 1;
  start(options);

  struct Row {
    const char* name;
    bool says_hello;
    const char* logged;
  };
  const Row rows[] = {
      {"silent", false, "no hello within 300 ms"},
      {"hello, then nothing", true, "handshake not finished within 1000 ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawSocket peer(relay_->tarn_port());
    ASSERT_TRUE(peer.connected());
    if (row.says_hello) {
      tarn::crypto::HandshakeRandom random{};
      random.fill(7);
      const Bytes hello = tarn::core::ClientHello::offer(random).encode();
      tarn::RecordSealer plain;
      auto record = plain.seal(tarn::TarnRecord{
          {tarn::RecordType::Handshake, tarn::kRecordVersion, static_cast<std::uint16_t>(hello.size())},
          hello});
      ASSERT_TRUE(record);
      ASSERT_TRUE(peer.write(*record));
    }
    EXPECT_TRUE(peer.closed_by_peer());
    EXPECT_TRUE(log_->wait_for({"tarn " + at(peer), row.logged})) << log_->all();
    ASSERT_TRUE(eventually([&] { return relay_->stats().handshakes == 0; }));
  }
  auto late = join_tarn(id_of(0xC));
  ASSERT_NE(late, nullptr);
}

// Silent connections that hold every handshake place cannot keep a real client off the
// secure transport, whether they come from one address (the client's own included) or from
// many networks: the client takes the place of the oldest silent one of the network holding
// the most, and keeps it once it has said hello.
TEST_P(RelayTest, silent_handshakes_cannot_keep_a_client_off_tarn) {
  Options options;
  options.tarn.handshake_timeout = 60s;  // only the hello deadline and admission end them
  options.tarn.max_handshakes = 16;
  start(options);

  struct Row {
    const char* name;
    std::function<std::string(int)> source;
  };
  const Row rows[] = {
      {"one other address", [](int) { return std::string("127.0.0.7"); }},
      {"the client's own address", [](int) { return std::string("127.0.0.1"); }},
      {"many networks",
       [](int i) { return "127." + std::to_string(1 + i / 200) + "." + std::to_string(i % 200) + ".9"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<RawSocket>> silent;
    for (int i = 0; i < 40; ++i) {
      silent.push_back(std::make_unique<RawSocket>(row.source(i).c_str(), relay_->tarn_port()));
      ASSERT_TRUE(silent.back()->connected()) << i;
    }
    ASSERT_TRUE(eventually([&] { return relay_->stats().handshakes == 16; }));
    auto client = TarnClient::connect(relay_->tarn_port());
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(log_->wait_for({"drop #", "its handshake place goes to"})) << log_->all();
    silent.clear();
    ASSERT_TRUE(eventually([&] { return relay_->stats().handshakes == 0; }));
  }
}

// Many users behind one address (a NAT) connecting at once, as after a relay restart, all get
// the secure transport: the per-address caps bite only when a newcomer would take the place
// of another network's handshake.
TEST_P(RelayTest, many_clients_behind_one_address_all_get_tarn) {
  start();
  constexpr int kClients = 200;
  std::vector<std::expected<std::unique_ptr<TarnClient>, std::string>> clients;
  for (int i = 0; i < kClients; ++i) clients.emplace_back(std::unexpected(std::string("not run")));
  {
    std::vector<std::jthread> connecting;
    for (int i = 0; i < kClients; ++i) {
      connecting.emplace_back([&, i] { clients[i] = TarnClient::connect(relay_->tarn_port()); });
    }
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]) << i << ": " << clients[i].error();
  EXPECT_EQ(relay_->stats().connections, static_cast<std::size_t>(kClients));
  EXPECT_EQ(log_->count("refuse"), 0u) << log_->all();
}

// Idle sockets from one address cannot take every connection place: once half are taken, the
// address gets no more, and others still connect.
TEST_P(RelayTest, idle_sockets_from_one_address_cannot_lock_others_out) {
  Options options;
  options.limits.max_connections = 40;
  options.limits.max_connections_per_ip = 5;
  options.limits.max_connections_per_net = 10;
  start(options);
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawSocket>("127.0.5.9", port()));
  ASSERT_TRUE(eventually([&] { return relay_->stats().connections == 20; }));
  RawSocket more("127.0.5.9", port());
  EXPECT_TRUE(more.closed_by_peer());
  EXPECT_TRUE(log_->wait_for({"refuse", "5 connections already open from this address"})) << log_->all();
  RawSocket neighbour("127.0.5.10", port());
  EXPECT_TRUE(neighbour.closed_by_peer());
  EXPECT_TRUE(log_->wait_for({"refuse", "10 connections already open from this network"})) << log_->all();
  auto other = join(id_of(0xA));
  ASSERT_NE(other, nullptr);
  auto tarn = join_tarn(id_of(0xB));
  ASSERT_NE(tarn, nullptr);
}

TEST_P(RelayTest, bad_tarn_input_closes_only_the_offender) {
  start();
  const Identity alice = id_of(0xA), bob = id_of(0xB);
  auto a = join_tarn(alice, {"kelvor"});
  auto b = join(bob, {"kelvor"});
  ASSERT_NE(a, nullptr);

  // Each row is one offender; the log line names the connection and what it did wrong.
  struct Row {
    const char* name;
    std::function<void(std::uint16_t tarn_port)> offend;
    const char* logged;
  };
  const Frame hello = brisel::msg_frame(std::string_view("kelvor"), bytes_of("hi"));
  const Row rows[] = {
      {"bytes that are no record",
       [](std::uint16_t port) {
         RawSocket raw(port);
         ASSERT_TRUE(raw.write(bytes_of("GET / HTTP/1.1\r\n\r\n")));
         EXPECT_TRUE(raw.closed_by_peer());
       },
       "handshake failed: Protocol error: Unknown record type"},
      {"a record holding two frames",
       [&](std::uint16_t port) {
         auto c = TarnClient::connect(port);
         ASSERT_TRUE(c) << c.error();
         Bytes two = hello.encode();
         const Bytes again = hello.encode();
         two.insert(two.end(), again.begin(), again.end());
         ASSERT_TRUE((*c)->send_bytes(two));
         EXPECT_TRUE((*c)->closed_by_peer());
       },
       "bad frame: record of 94 bytes holds 47 bytes after its frame"},
      {"a record holding no frame",
       [](std::uint16_t port) {
         auto c = TarnClient::connect(port);
         ASSERT_TRUE(c) << c.error();
         ASSERT_TRUE((*c)->send_bytes(bytes_of("hello")));
         EXPECT_TRUE((*c)->closed_by_peer());
       },
       "bad frame: record of 5 bytes is shorter than a frame header"},
      {"a frame of unknown type",
       [](std::uint16_t port) {
         auto c = TarnClient::connect(port);
         ASSERT_TRUE(c) << c.error();
         Frame odd;
         odd.frame_type = 9;
         ASSERT_TRUE((*c)->send(odd));
         EXPECT_TRUE((*c)->closed_by_peer());
       },
       "bad frame: unknown frame type"},
      {"a record altered on the way",
       [&](std::uint16_t port) {
         // The fourth record from the client is its first sealed one.
         TamperingProxy proxy(port, 4);
         auto c = TarnClient::connect(proxy.port());
         ASSERT_TRUE(c) << c.error();
         ASSERT_TRUE((*c)->send(hello));
         EXPECT_TRUE((*c)->closed_by_peer());
       },
       "record refused: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t closes = log_->count("close #");
    row.offend(relay_->tarn_port());
    EXPECT_TRUE(log_->wait_for({row.logged})) << log_->all();
    EXPECT_EQ(log_->count(row.logged), 1u) << log_->all();
    ASSERT_TRUE(eventually([&] { return log_->count("close #") == closes + 1; })) << log_->all();

    // Nothing of it reached anyone, and both transports still carry traffic.
    ASSERT_TRUE(a->send(brisel::msg_frame(std::string_view("kelvor"), bytes_of(row.name), alice)));
    EXPECT_EQ(next_event(*b), message("kelvor", row.name, alice));
    ASSERT_TRUE(b->send_msg("kelvor", bytes_of("still here")));
    auto got = a->recv_frame();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, brisel::msg_frame(std::string_view("kelvor"), bytes_of("still here"), bob));
  }
  EXPECT_EQ(relay_->stats().connections, 2u);
}

// A frame some recipients could not be given goes to none of them: the sender hears why, in a
// notice, and every connection goes on.
TEST_P(RelayTest, frame_too_large_for_a_tarn_recipient_is_refused_with_a_notice) {
  start();
  auto t = join_tarn(id_of(0xA), {"big"});
  auto b = join(id_of(0xB), {"big"});
  ASSERT_NE(t, nullptr);
  // The sender on plain TCP, which carries frames up to the relay's --max-frame.
  const int fd = velantra_testing::connect_loopback(port());
  ASSERT_GE(fd, 0);
  brisel::TcpTransport c_writer(fd);
  brisel::TcpTransport c_reader(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  const auto next_notice = [&]() -> std::string {
    for (;;) {
      auto f = c_reader.recv_frame();
      if (!f) return "recv failed: " + f.error().message;
      if (f->is(brisel::FrameType::Notice)) return std::string(f->payload.begin(), f->payload.end());
    }
  };

  const std::string refusal =
      "frame of 16357 bytes refused: larger than a Tarn recipient can receive (16356 bytes at most)";
  struct Row {
    const char* name;
    Frame frame;
  };
  Frame channel_message = brisel::msg_frame(std::string_view("big"), Bytes(1, 'x'), id_of(0xC));
  channel_message.payload.resize(brisel::kMaxDeliverablePayload + 1, 'x');
  const Row rows[] = {
      {"channel message", channel_message},
      {"direct message",
       brisel::dm_frame(id_of(0xB), id_of(0xC),
                        Bytes(brisel::kMaxDeliverablePayload + 1 - brisel::kDmHeaderLen, 'y'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.frame.encode().size(), brisel::kMaxRecordFrameLen + 1);
    ASSERT_TRUE(c_writer.send_frame(row.frame));
    EXPECT_EQ(next_notice(), refusal);
  }
  EXPECT_TRUE(log_->wait_for({refusal})) << log_->all();

  // Nothing of it reached anyone; the next message that fits reaches everyone.
  const Bytes largest(brisel::kMaxDeliverablePayload - 4, 'z');  // "big" and its zero byte
  ASSERT_TRUE(c_writer.send_frame(brisel::msg_frame(std::string_view("big"), largest, id_of(0xC))));
  EXPECT_EQ(next_event(*b), (Event{Event::Message{"big", largest, id_of(0xC)}}));
  auto got = t->recv_frame();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, brisel::msg_frame(std::string_view("big"), largest, id_of(0xC)));
}

TEST_P(RelayTest, stopping_ends_tarn_sessions_and_handshakes) {
  Options options;
  options.tarn.handshake_timeout = 60s;
  start(options);
  auto t = join_tarn(id_of(0xA));
  ASSERT_NE(t, nullptr);
  RawSocket silent(relay_->tarn_port());
  ASSERT_TRUE(eventually([&] { return relay_->stats().handshakes == 1; }));
  // Stopping does not wait out the minute the silent peer has for its handshake.
  const auto before = std::chrono::steady_clock::now();
  relay_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_TRUE(t->closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
}

INSTANTIATE_TEST_SUITE_P(Threads, RelayTest, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return std::to_string(info.param) + "_threads";
                         });

}  // namespace
}  // namespace kelvor_relay
