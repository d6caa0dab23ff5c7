#include "kelvor/app.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvor {
namespace {

using test::message_on;

TEST(App, starts_on_the_default_channel_connecting) {
  test::Fixture f;
  App& app = f.app;
  EXPECT_EQ(app.channels, (std::vector<Channel>{{"kelvor", "#kelvor", 0, false}}));
  ASSERT_TRUE(app.history.contains("kelvor"));
  EXPECT_TRUE(app.history["kelvor"].empty());
  EXPECT_EQ(app.current_channel, "kelvor");
  EXPECT_EQ(app.status, "CONNECTING");
  EXPECT_EQ(app.status_detail, "Connecting via TARN...");
  EXPECT_FALSE(app.status_is_good());

  app.begin_frame();  // nothing handed over yet: still connecting
  EXPECT_EQ(app.status, "CONNECTING");
  EXPECT_FALSE(app.connection_seen);
  EXPECT_EQ(app.own_sender(), "me");
}

TEST(App, intake_files_messages_in_order_and_counts_unread) {
  test::Fixture f;
  App& app = f.app;
  // Several messages pending between two frames, for the current and for unknown channels.
  f.cells.inbox->set({message_on("news", "n1"), message_on("kelvor", "k1"), message_on("news", "n2"),
                      message_on("kelvor", "k2"), message_on("ops", "o1")});
  app.begin_frame();

  EXPECT_TRUE(f.cells.inbox->get().empty());
  ASSERT_EQ(app.channels.size(), 3u);
  EXPECT_EQ(app.channels[1], (Channel{"news", "#news", 2, false}));
  EXPECT_EQ(app.channels[2], (Channel{"ops", "#ops", 1, false}));
  EXPECT_EQ(app.channels[0].unread, 0u);  // current: read as it arrives

  const auto texts = [&](const std::string& key) {
    std::vector<std::string> out;
    for (const ChatMessage& m : app.history.at(key)) out.push_back(m.text);
    return out;
  };
  EXPECT_EQ(texts("news"), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(texts("kelvor"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(texts("ops"), (std::vector<std::string>{"o1"}));

  // A later frame appends after what is there.
  f.cells.inbox->set({message_on("news", "n3")});
  app.begin_frame();
  EXPECT_EQ(texts("news"), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_EQ(app.channels[1].unread, 3u);
}

TEST(App, frame_returns_what_it_filed_and_history_can_be_forgotten) {
  test::Fixture f;
  App& app = f.app;
  const std::vector<ChatMessage> pending = {message_on("news", "n1"), message_on("kelvor", "k1"),
                                            message_on("news", "n2")};
  f.cells.inbox->set(pending);
  EXPECT_EQ(app.begin_frame(), pending);
  EXPECT_TRUE(app.begin_frame().empty());  // each message is handed out once

  // Forgetting drops the messages but not the conversations or their unread counts, so the
  // next message on a known channel is not counted as a new conversation.
  app.forget_messages();
  EXPECT_TRUE(app.history.at("news").empty());
  EXPECT_TRUE(app.history.at("kelvor").empty());
  ASSERT_EQ(app.channels.size(), 2u);
  EXPECT_EQ(app.channels[1], (Channel{"news", "#news", 2, false}));
  f.cells.inbox->set({message_on("news", "n3")});
  app.begin_frame();
  EXPECT_EQ(app.channels.size(), 2u);
  EXPECT_EQ(app.channels[1].unread, 3u);
  ASSERT_EQ(app.history.at("news").size(), 1u);
}

TEST(App, a_burst_is_filed_in_slices_in_arrival_order) {
  test::Fixture f;
  App& app = f.app;
  std::vector<ChatMessage> burst;
  for (int i = 0; i < 7; ++i) burst.push_back(message_on(i % 2 == 0 ? "news" : "kelvor", std::to_string(i)));
  f.cells.inbox->set(burst);

  // Each frame files at most its slice; the rest waits, and the inbox is emptied at once, so
  // the receive thread never waits for the filing.
  const auto first = app.begin_frame(3);
  EXPECT_TRUE(f.cells.inbox->get().empty());
  EXPECT_EQ(first, std::vector<ChatMessage>(burst.begin(), burst.begin() + 3));
  EXPECT_TRUE(app.intake_pending());
  // What arrives meanwhile queues behind the backlog.
  f.cells.inbox->set({message_on("news", "late")});
  const auto second = app.begin_frame(3);
  EXPECT_EQ(second, std::vector<ChatMessage>(burst.begin() + 3, burst.begin() + 6));
  const auto third = app.begin_frame(3);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0], burst[6]);
  EXPECT_EQ(third[1].text, "late");
  EXPECT_FALSE(app.intake_pending());

  std::vector<std::string> news;
  for (const ChatMessage& m : app.history.at("news")) news.push_back(m.text);
  EXPECT_EQ(news, (std::vector<std::string>{"0", "2", "4", "6", "late"}));
  EXPECT_EQ(app.channels[1].unread, 5u);
}

TEST(App, a_flood_keeps_the_history_and_the_backlog_bounded) {
  test::Fixture f;
  App& app = f.app;
  app.history.set_limits(HistoryLimits{.per_conversation = 50, .total_messages = 80});
  app.input = "kept";
  for (int round = 0; round < 3; ++round) {
    std::vector<ChatMessage> burst;
    for (int i = 0; i < 200; ++i) burst.push_back(message_on("flood", std::to_string(round * 200 + i)));
    f.cells.inbox->set(std::move(burst));
    // A slice of 10: the backlog beyond the total limit is filed at once and falls out of the
    // history, so nothing piles up however slowly frames come.
    (void)app.begin_frame(10);
    EXPECT_LE(app.history.total_messages(), 80u);
  }
  while (app.intake_pending()) (void)app.begin_frame(10);
  const auto& flood = app.history.at("flood");
  ASSERT_EQ(flood.size(), 50u);
  EXPECT_EQ(flood.front().text, "550");
  EXPECT_EQ(flood.back().text, "599");
  EXPECT_EQ(app.history.dropped("flood"), 550u);
  EXPECT_EQ(app.channels[1].unread, 600u);  // every message that arrived is counted
}

TEST(App, direct_conversations_get_their_label) {
  test::Fixture f;
  brisel::Identity peer{};
  peer[0] = 0xab;
  ChatMessage dm = message_on(dm_key(peer), "hi");
  dm.is_dm = true;
  f.cells.inbox->set({dm});
  f.app.begin_frame();
  ASSERT_EQ(f.app.channels.size(), 2u);
  EXPECT_EQ(f.app.channels[1], (Channel{dm_key(peer), "DM ab000000\u2026", 1, true}));
}

// Anyone may write from as many made-up identities as they like: the conversations they open
// are bounded, the quietest going first, while those the user took part in, the one on screen
// and the verified ones stay.
TEST(App, direct_conversations_others_start_are_bounded) {
  test::Fixture f;
  const auto peer_of = [](std::size_t n) {
    brisel::Identity peer{};
    for (std::size_t i = 0; i < sizeof n; ++i) peer[i] = static_cast<std::uint8_t>(n >> (8 * i));
    peer[31] = 0x5a;
    return peer;
  };
  const auto dm_from = [&](std::size_t n) {
    ChatMessage dm = message_on(dm_key(peer_of(n)), "hello from " + std::to_string(n));
    dm.is_dm = true;
    return dm;
  };
  // A friend the user wrote to before the flood, one on screen, one verified.
  f.cells.inbox->set({dm_from(0), dm_from(1), dm_from(2), dm_from(3)});
  f.app.begin_frame();
  ASSERT_EQ(f.app.keys.observe(peer_of(2), brisel::Bytes{2, 2, 2}), KeyNews::FirstSeen);
  ASSERT_TRUE(f.app.keys.trust(peer_of(2)));
  f.app.select_channel(dm_key(peer_of(1)));
  f.app.select_channel(dm_key(peer_of(3)));
  f.app.select_channel(dm_key(peer_of(0)));  // on screen at the end; 1 and 3 were opened
  // An untouched conversation that was quiet from the start, and its writer's key.
  ASSERT_EQ(f.app.keys.observe(peer_of(4), brisel::Bytes{4, 4, 4}), KeyNews::FirstSeen);
  f.cells.inbox->set({dm_from(4)});
  f.app.begin_frame();

  const std::size_t flood = kMaxUntouchedDirectConversations + 100;
  std::vector<ChatMessage> messages;
  for (std::size_t n = 5; n < 5 + flood; ++n) messages.push_back(dm_from(n));
  f.cells.inbox->set(std::move(messages));
  for (int frame = 0; frame < 20 && !f.cells.inbox->get().empty(); ++frame) f.app.begin_frame();
  f.app.begin_frame();

  const auto has = [&](const brisel::Identity& peer) {
    return std::any_of(f.app.channels.begin(), f.app.channels.end(),
                       [&](const Channel& c) { return c.name == dm_key(peer); });
  };
  std::size_t untouched = 0;
  for (const Channel& c : f.app.channels) untouched += c.is_dm ? 1 : 0;
  EXPECT_EQ(untouched, 4 + kMaxUntouchedDirectConversations);  // 0 to 3 kept besides the bound
  for (std::size_t kept : {0, 1, 2, 3}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(has(peer_of(kept)));
  }
  // The quietest went first, with its messages and its writer's key; the newest are there.
  EXPECT_FALSE(has(peer_of(4)));
  EXPECT_FALSE(f.app.history.contains(dm_key(peer_of(4))));
  EXPECT_EQ(f.app.keys.find(peer_of(4)), nullptr);
  EXPECT_NE(f.app.keys.find(peer_of(2)), nullptr);
  EXPECT_TRUE(has(peer_of(4 + flood)));
}

TEST(App, actions_before_the_connection_touch_nothing_remote) {
  test::Fixture f;
  App& app = f.app;
  app.input = "hello";
  app.send();
  EXPECT_EQ(app.input, "hello");  // kept: nothing could be sent
  EXPECT_TRUE(app.history["kelvor"].empty());

  f.cells.inbox->set({message_on("news", "n1")});
  app.begin_frame();
  app.select_channel("news");
  EXPECT_EQ(app.current_channel, "news");
  EXPECT_EQ(app.channels[1].unread, 0u);
  EXPECT_TRUE(f.subscriber->names().empty());

  app.copy_key();
  EXPECT_EQ(f.clipboard->texts(), (std::vector<std::string>{""}));
  EXPECT_EQ(app.status_detail, "Key copied to clipboard");

  // Sending to a named conversation says why nothing happened and records nothing.
  const auto sent = app.send_to("ops", "hello");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, brisel::IoErrorKind::NotConnected);
  EXPECT_FALSE(app.history.contains("ops"));
}

TEST(App, the_header_tells_an_authenticated_relay_from_an_unauthenticated_one) {
  const std::string fingerprint = "1a2b3c4d" + std::string(56, 'e');
  const struct {
    const char* name;
    brisel::TransportInfo info;
    std::string status;
    std::string detail;
  } rows[] = {
      {"pinned relay proved its key",
       {true, "Kyber768Falcon512Aes256", fingerprint},
       "TARN \u2713",
       "Kyber768 + Falcon512 + AES256 - relay authenticated 1a2b3c4d"},
      {"Tarn without a pin", {true, "Kyber768Falcon512Aes256", ""}, "TARN", "Kyber768 + Falcon512 + AES256"},
      // A fingerprint can only come with Tarn; plain TCP never claims it.
      {"plain TCP", {false, "", fingerprint}, "TCP", "Plain TCP - not encrypted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::Fixture f;
    test::ScriptedLink link(brisel::Identity{0x10}, row.info);
    f.cells.client_slot->set(link.client);
    f.cells.connected->store(true);
    f.app.begin_frame();
    EXPECT_EQ(f.app.status, row.status);
    EXPECT_EQ(f.app.status_detail, row.detail);
  }
}

TEST(App, the_addresses_named_when_no_relay_answers_carry_their_ports) {
  const RelayConfig config{.host = "10.0.0.5", .tcp_port = 7780, .tarn_port = 4433};
  RelayConfig pinned = config;
  pinned.relay_pin = tarn::core::RelayFingerprint{};
  EXPECT_EQ(tried_addresses(config, TransportPolicy::SecureThenPlain), "10.0.0.5:4433 or 10.0.0.5:7780");
  // Plain TCP is never tried there, so it is not named.
  EXPECT_EQ(tried_addresses(config, TransportPolicy::SecureOnly), "10.0.0.5:4433");
  EXPECT_EQ(tried_addresses(pinned, TransportPolicy::SecureThenPlain), "10.0.0.5:4433");
}

TEST(App, worker_that_gave_up_shows_offline_with_the_host) {
  test::Fixture f("relay.example.net");
  f.cells.connect_failure->set("relay.example.net:4433 over Tarn: refused");
  f.cells.relay_unreachable->store(true);
  f.app.begin_frame();
  EXPECT_TRUE(f.app.link_down);
  EXPECT_EQ(f.app.link_error, "relay.example.net:4433 over Tarn: refused");
  EXPECT_EQ(f.app.status, "OFFLINE");
  EXPECT_EQ(f.app.status_detail, "No relay reachable at relay.example.net");
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());

  // A later text replaces it, and the state does not come back to overwrite that.
  f.app.copy_key();
  f.app.begin_frame();
  EXPECT_EQ(f.app.status_detail, "Key copied to clipboard");
  EXPECT_EQ(f.app.status, "OFFLINE");
}

TEST(App, secure_only_worker_that_gave_up_says_why_there_is_no_secure_connection) {
  test::Fixture f("relay.example.net", false, TransportPolicy::SecureOnly);
  const std::string failure = "relay.example.net:4433 over Tarn: TARN handshake timeout (5s)";
  f.cells.connect_failure->set(failure);
  f.cells.relay_unreachable->store(true);
  f.app.begin_frame();
  EXPECT_EQ(f.app.status, "OFFLINE");
  EXPECT_EQ(f.app.status_detail, "No secure connection: " + failure);
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());
}

}  // namespace
}  // namespace kelvor
