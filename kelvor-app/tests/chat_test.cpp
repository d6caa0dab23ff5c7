/*
 * Checks the text helpers behind the conversation list: labels built from conversation keys, keys
 * and short sender names built from identities, and cutting and counting UTF-8 text by characters
 * instead of bytes.
 */
#include "kelvor/chat.hpp"

#include <gtest/gtest.h>

#include "text_checks.hpp"

namespace kelvor {
namespace {

TEST(Chat, labels_name_channels_and_direct_conversations) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::string key;
    bool is_dm;
    std::string label;
  } cases[] = {
      {"relay channel", "news", false, "#news"},
      {"relay channel named like a dm", "dm:abc", false, "#dm:abc"},
      {"dm shows 8 identity characters", "dm:0102030405060708" + hex64.substr(16), true, "DM 01020304\u2026"},
      {"every dm: part is removed before counting", "dm:dm:12345678", true, "DM 12345678\u2026"},
      {"dm with fewer than 8 characters keeps the whole key", "dm:1234567", true, "DM dm:1234567\u2026"},
  };
  // With seven characters after the prefix there are too few to show, so the label falls back to
  // the key with its "dm:" still on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel_label(c.key, c.is_dm), c.label);
  }
}

TEST(Chat, dm_keys_and_senders_come_from_the_identity) {
  brisel::Identity peer{};
  // Bytes 1 to 32 are all different, so a swapped or dropped byte would show in the hex text.
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(i + 1);
  const std::string key = dm_key(peer);
  EXPECT_EQ(key, "dm:0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  EXPECT_TRUE(is_dm_key(key));
  EXPECT_FALSE(is_dm_key("kelvor"));
  EXPECT_EQ(short_sender(peer), "01020304");
  EXPECT_EQ(short_sender(brisel::Identity{}), "00000000");
}

TEST(Chat, prefixes_never_cut_a_character) {
  // "é" and "…" are two and three bytes long; a byte cut would leave broken UTF-8 on screen.
  EXPECT_EQ(utf8_prefix("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(utf8_prefix("\u2026\u2026\u2026", 2), "\u2026\u2026");
  EXPECT_EQ(utf8_prefix("abc", 16), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  // Six characters in nine bytes.
  EXPECT_EQ(utf8_length("h\u00e9llo\u2026"), 6u);
}

TEST(Chat, time_is_hours_and_minutes) {
  // Only the shape is checked, since the value depends on when the test runs.
  EXPECT_TRUE(test::is_clock_time(local_time_text()));
}

}  // namespace
}  // namespace kelvor
