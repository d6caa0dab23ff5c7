/*
 * Checks the parts of the connection code that need no running relay. Suite names are turned into
 * display text, and relay events are turned into chat lines or into nothing. The connection worker
 * is run against a port that refuses connections, to see which flags and which failure text it
 * leaves in the shared cells. The last test covers how the secure-only setting is read into a
 * transport policy, including the values it must refuse.
 */
#include "kelvor/connection.hpp"
#include "kelvor/identity.hpp"

#include <gtest/gtest.h>

#include "text_checks.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor {
namespace {

// Consecutive byte values from first upwards, so the short form is easy to read off:
// identity_from(1) starts 01 02 03 04 and shows as "01020304".
brisel::Identity identity_from(std::uint8_t first) {
  brisel::Identity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

brisel::Bytes bytes(std::string_view text) {
  return brisel::Bytes(text.begin(), text.end());
}

// The rows cover names split into three parts with "Aes" respelled as "AES", an empty name, and
// one with an unknown middle part, which comes back whole rather than partly split.
TEST(Connection, suite_names_read_as_their_algorithms) {
  struct Case {
    const char* suite;
    const char* shown;
  } cases[] = {
      {"Kyber768Falcon512Aes256", "Kyber768 + Falcon512 + AES256"},
      {"Kyber512Falcon512Aes128", "Kyber512 + Falcon512 + AES128"},
      {"Kyber1024Dilithium3Aes256", "Kyber1024 + Dilithium3 + AES256"},
      {"Kyber768Falcon512ChaCha20", "Kyber768 + Falcon512 + ChaCha20"},
      {"SphincsKemSphincs256fAes256", "SphincsKem + Sphincs256f + AES256"},
      {"", ""},
      // A name the table lacks (a newer peer's suite) is shown as it came.
      {"Kyber768Hawk512Aes256", "Kyber768Hawk512Aes256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    EXPECT_EQ(suite_display_text(c.suite), c.shown);
  }
}

TEST(Connection, events_become_chat_lines) {
  const brisel::Identity peer = identity_from(1);

  auto channel = message_from_event(brisel::Event{brisel::Event::Message{"news", bytes("hello"), {}}}, {});
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(*channel, (ChatMessage{"00000000", "hello", "", "news", false, false}));

  // A channel message's writer, as its trailer names it: the short form shows, the model
  // keeps all of it. Only an all-zero identity means no writer was named.
  brisel::Identity low_zero{};
  // Only the last of the 32 bytes is set. The short form is then the same eight zeros as for no
  // writer, so the "none" case has to be decided on the full identity: 62 zeros and "01".
  low_zero.back() = 0x01;
  const struct {
    const char* name;
    brisel::Identity from;
    std::string sender;
    std::string sender_identity;
  } writers[] = {
      {"named", peer, "01020304", identity_text(peer)},
      {"zeros in front", low_zero, "00000000", std::string(62, '0') + "01"},
      {"none", brisel::Identity{}, "00000000", ""},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    auto named = message_from_event(brisel::Event{brisel::Event::Message{"news", bytes("hi"), w.from}}, {});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->sender, w.sender);
    EXPECT_EQ(named->sender_identity, w.sender_identity);
    EXPECT_EQ(named->channel, "news");
    EXPECT_FALSE(named->is_dm);
  }

  auto dm = message_from_event(brisel::Event{brisel::Event::Dm{peer, bytes("psst")}}, {});
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(dm->sender, "01020304");
  EXPECT_EQ(dm->sender_identity, identity_text(peer));
  // A direct message event carries no channel name, so the conversation key is derived from the
  // sender's identity.
  EXPECT_EQ(dm->channel, dm_key(peer));
  EXPECT_TRUE(dm->is_dm);
  EXPECT_FALSE(dm->own);

  // Undecodable bytes are shown, not dropped: each bad sequence becomes U+FFFD.
  auto broken = message_from_event(brisel::Event{brisel::Event::Message{"news", {'a', 0xFF, 'b'}, {}}}, {});
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->text, "a\uFFFDb");

  // Key announcements, notices and pings are not chat, so the result is empty for these three.
  EXPECT_FALSE(message_from_event(brisel::Event{brisel::Event::PeerKey{peer, bytes("key")}}, {}));
  EXPECT_FALSE(message_from_event(brisel::Event{brisel::Event::Notice{bytes("note")}}, {}));
  EXPECT_FALSE(message_from_event(brisel::Event{brisel::Event::Ping{}}, {}));
}

using velantra_testing::RefusingPort;

TEST(Connection, worker_without_a_relay_gives_up_and_says_so) {
  RefusingPort refusing;
  // Both transports point at the same refusing port, so the one address is expected twice in the
  // failure text.
  const RelayConfig config{.host = "127.0.0.1", .tcp_port = refusing.port(), .tarn_port = refusing.port()};
  const SharedCells cells = SharedCells::make();
  run_connection_worker(config, cells);
  EXPECT_TRUE(cells.relay_unreachable->load());
  EXPECT_FALSE(cells.connected->load());
  EXPECT_EQ(cells.client_slot->get(), nullptr);
  // The identity exists before any connection attempt.
  EXPECT_TRUE(test::is_lower_hex(cells.identity_slot->get(), 64));
  // Both addresses are named, each with its own error, so a front end can say what failed.
  const std::string failure = cells.connect_failure->get();
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  EXPECT_TRUE(failure.starts_with(address + " over Tarn: ")) << failure;
  // The attempts appear in the order they were made, joined by "; ": first the address over Tarn
  // with its error, then the address over TCP with its own.
  EXPECT_NE(failure.find("; " + address + " over TCP: "), std::string::npos) << failure;
}

// An unset variable and an empty one both give the default, which differs from an explicit "0".
// The match is exact: "11" and " 1" are refused, so there is no prefix matching or trimming.
TEST(Connection, secure_only_setting_is_1_or_0_and_nothing_else) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<TransportPolicy> expected;  // nothing: refused
  } cases[] = {
      {std::nullopt, TransportPolicy::SecureThenPlain},
      {"", TransportPolicy::SecureThenPlain},
      {"0", TransportPolicy::PlainAllowed},
      {"1", TransportPolicy::SecureOnly},
      {"true", std::nullopt},
      {"11", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto policy = transport_policy_from(c.value);
    if (c.expected) {
      ASSERT_TRUE(policy.has_value()) << policy.error().text();
      EXPECT_EQ(*policy, *c.expected);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().kind, brisel::IoErrorKind::InvalidInput);
      // The message quotes the refused value, and building the expected text dereferences c.value.
      // A refused row therefore needs a value; the unset row is an accepted one and does not reach
      // this branch.
      EXPECT_EQ(policy.error().text(),
                "VELANTRA_SECURE_ONLY=\"" + std::string(*c.value) + "\": expected 1 or 0");
    }
  }
}

}  // namespace
}  // namespace kelvor
