/*
 * Checks a bounded message store in which each conversation has its own limit and all
 * conversations together share a limit on messages and one on bytes. An append may push out older
 * messages, first within its own conversation and then from whichever conversation is largest, so
 * a busy channel cannot displace a quiet one. Drops are counted per conversation, and running
 * totals are kept beside the messages. The tests therefore recount the stored messages after such
 * changes and compare. The last test covers how a setting's text becomes these limits.
 */
#include "kelvor/history.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// Sender and time are fixed, so messages within one conversation differ only in their text, and
// the text's length decides which of them costs more.
ChatMessage line(const std::string& key, const std::string& text) {
  return ChatMessage{.sender = "00000000", .text = text, .time = "12:00", .channel = key};
}

std::vector<std::string> texts(const History& history, const std::string& key) {
  std::vector<std::string> out;
  for (const ChatMessage& m : history.at(key)) out.push_back(m.text);
  return out;
}

// The totals the history keeps must always be what its conversations hold; drift would let
// the bounds slip or drop messages that fit.
void expect_totals_match(const History& history, const std::vector<std::string>& keys) {
  // The recount covers only the given keys, so a caller has to name every conversation that holds
  // messages. One left out would make the sums too small and look like drift.
  std::size_t messages = 0;
  std::size_t bytes = 0;
  for (const std::string& key : keys) {
    for (const ChatMessage& m : history.at(key)) {
      ++messages;
      bytes += message_cost(m);
    }
  }
  EXPECT_EQ(history.total_messages(), messages);
  EXPECT_EQ(history.total_bytes(), bytes);
}

TEST(History, a_conversation_keeps_its_newest_messages_and_counts_the_dropped) {
  // Only the limit per conversation is lowered here, and the totals keep their defaults. Five
  // messages against a limit of three leave 3, 4 and 5 and count two as dropped.
  History history(HistoryLimits{.per_conversation = 3});
  history.add_conversation("quiet");
  for (int i = 1; i <= 5; ++i) history.append("news", line("news", std::to_string(i)));
  history.append("quiet", line("quiet", "q"));

  EXPECT_EQ(texts(history, "news"), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(history.dropped("news"), 2u);
  EXPECT_EQ(texts(history, "quiet"), (std::vector<std::string>{"q"}));
  EXPECT_EQ(history.dropped("quiet"), 0u);
  // Asking about an unknown conversation is allowed and gives zero.
  EXPECT_EQ(history.dropped("never seen"), 0u);
  expect_totals_match(history, {"news", "quiet"});
}

// Each row tightens one shared limit and leaves the other at its default, so the two ways of
// running over are tested apart. In the first row the friend's 2 messages stay and the flood keeps
// 6 - 2 = 4 of its 50, which leaves 46 dropped.
TEST(History, over_the_totals_the_largest_conversation_gives_way) {
  const struct {
    const char* name;
    HistoryLimits limits;
    std::size_t flood_size;  // bytes of each flooding message's text
  } cases[] = {
      {"message total", HistoryLimits{.per_conversation = 100, .total_messages = 6}, 10},
      {"byte budget", HistoryLimits{.per_conversation = 100, .total_bytes = 6 * (sizeof(ChatMessage) + 1000)},
       900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History history(c.limits);
    history.append("dm:friend", line("dm:friend", "hi"));
    history.append("dm:friend", line("dm:friend", "still there?"));
    for (int i = 0; i < 50; ++i) {
      history.append("flood", line("flood", concat({std::to_string(i), std::string(c.flood_size, 'x')})));
    }
    // The quiet conversation is untouched; the flood keeps its newest messages in order.
    EXPECT_EQ(texts(history, "dm:friend"), (std::vector<std::string>{"hi", "still there?"}));
    const auto& flood = history.at("flood");
    ASSERT_FALSE(flood.empty());
    EXPECT_EQ(flood.back().text, concat({"49", std::string(c.flood_size, 'x')}));
    // Each message is either still held or counted as dropped, so the two add up to the 50
    // appended, however many the limits let stay.
    EXPECT_EQ(history.dropped("flood") + flood.size(), 50u);
    EXPECT_LE(history.total_messages(), c.limits.total_messages);
    EXPECT_LE(history.total_bytes(), c.limits.total_bytes);
    expect_totals_match(history, {"dm:friend", "flood"});
  }
}

TEST(History, append_gives_the_kept_message_or_nothing_when_it_cannot_fit) {
  // The budget covers one message with a short text, but not one with 500 characters, not even in
  // an empty history.
  History history(HistoryLimits{.total_bytes = sizeof(ChatMessage) + 100});
  ChatMessage* kept = history.append("a", line("a", "short"));
  ASSERT_NE(kept, nullptr);
  // The pointer leads to the stored message, not to a copy. It is used before the next append,
  // which may drop messages.
  kept->not_sent = true;  // changed in place, as a front end marks its own messages
  EXPECT_TRUE(history.at("a").back().not_sent);
  // Larger than the whole budget: it goes at once, being the largest, and the smaller
  // conversation keeps its message.
  EXPECT_EQ(history.append("b", line("b", std::string(500, 'x'))), nullptr);
  EXPECT_TRUE(history.at("b").empty());
  EXPECT_EQ(history.dropped("b"), 1u);
  EXPECT_EQ(history.at("a").size(), 1u);
  expect_totals_match(history, {"a", "b"});
}

TEST(History, new_limits_apply_at_once_and_clearing_is_not_dropping) {
  History history;
  // a's messages are a byte longer than b's, so a stays the larger one while it gives way.
  for (int i = 0; i < 10; ++i) history.append("a", line("a", concat({"a", std::to_string(i)})));
  for (int i = 0; i < 4; ++i) history.append("b", line("b", std::to_string(i)));
  // The limit of five first cuts a from ten messages to five, which leaves 5 + 4 = 9 against a
  // total of seven. Two more have to go. After the first, both conversations hold four messages,
  // and a's extra bytes make it give way again, down to three. That makes 5 + 2 = 7 dropped.
  history.set_limits(HistoryLimits{.per_conversation = 5, .total_messages = 7});
  EXPECT_EQ(texts(history, "a"), (std::vector<std::string>{"a7", "a8", "a9"}));
  EXPECT_EQ(texts(history, "b"), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(history.dropped("a"), 7u);
  expect_totals_match(history, {"a", "b"});

  // Clearing empties the conversations but keeps them known, and their drop counts stay as they
  // were. Both totals must return to zero, or later appends would be measured against messages
  // that are gone.
  history.clear_messages();
  EXPECT_TRUE(history.at("a").empty());
  EXPECT_TRUE(history.contains("b"));
  EXPECT_EQ(history.dropped("a"), 7u);
  EXPECT_EQ(history.dropped("b"), 0u);
  EXPECT_EQ(history.total_messages(), 0u);
  EXPECT_EQ(history.total_bytes(), 0u);
  // Bounds still hold after a clear.
  for (int i = 0; i < 9; ++i) history.append("b", line("b", std::to_string(i)));
  // The limits set before the clear still apply: nine messages against five per conversation leave
  // the last five.
  EXPECT_EQ(texts(history, "b"), (std::vector<std::string>{"4", "5", "6", "7", "8"}));
  expect_totals_match(history, {"a", "b"});
}

// The whole text has to be the number: a leading blank, a sign or a suffix such as the k in "50k"
// refuses it. 1000000 is the last value accepted and 1000001 the first one too large.
TEST(History, the_setting_takes_a_positive_count_up_to_the_maximum) {
  const struct {
    const char* text;
    std::optional<std::size_t> value;
  } cases[] = {
      {"1", 1},
      {"10000", 10000},
      {"1000000", 1000000},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"1000001", std::nullopt},
      {"12345678", std::nullopt},
      {"ten", std::nullopt},
      {" 50", std::nullopt},
      {"50k", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_history_setting(c.text);
    // Stops the test when the two disagree, so the value is read below only when both sides have
    // one.
    ASSERT_EQ(parsed.has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(*parsed, *c.value);
    }
  }

  // Unset and empty both mean the defaults and are not errors, unlike the empty text given to
  // parse_history_setting directly.
  EXPECT_EQ(*history_limits_from(std::nullopt), HistoryLimits{});
  EXPECT_EQ(*history_limits_from(""), HistoryLimits{});
  // The one number sets the limit per conversation. The shared total keeps its default unless the
  // number is larger, in which case it rises to match.
  EXPECT_EQ(history_limits_from("500")->per_conversation, 500u);
  EXPECT_EQ(history_limits_from("500")->total_messages, kDefaultHistoryTotalMessages);
  // A history longer than the default total still holds one whole conversation.
  EXPECT_EQ(history_limits_from("300000")->total_messages, 300000u);
  const auto bad = history_limits_from("lots");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, brisel::IoErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().text(), "VELANTRA_HISTORY=\"lots\" is not a number of messages from 1 to 1000000");
}

}  // namespace
}  // namespace kelvor
