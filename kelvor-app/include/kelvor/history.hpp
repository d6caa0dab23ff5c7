#pragma once

// The messages of every conversation, kept in memory with bounds. A client that floods a
// channel must not make the window grow without end, so each conversation keeps only its
// most recent messages, and all conversations together stay under a message count and a byte
// budget. What was dropped is counted, so that the window can say so.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "brisel/error.hpp"
#include "kelvor/chat.hpp"

namespace kelvor {

// VELANTRA_HISTORY: how many messages each conversation keeps.
inline constexpr std::string_view kHistoryEnvironmentVariable = "VELANTRA_HISTORY";
inline constexpr std::size_t kDefaultHistoryPerConversation = 10'000;
inline constexpr std::size_t kMaxHistoryPerConversation = 1'000'000;
inline constexpr std::size_t kDefaultHistoryTotalMessages = 200'000;
// What the kept messages may take together: their texts and a fixed cost per message. Large
// messages reach this long before the message count.
inline constexpr std::size_t kDefaultHistoryTotalBytes = std::size_t{128} << 20;
// The line a conversation shows above its messages once some of its oldest were dropped.
inline constexpr std::string_view kDroppedNotice = "earlier messages were dropped";

struct HistoryLimits {
  std::size_t per_conversation = kDefaultHistoryPerConversation;
  std::size_t total_messages = kDefaultHistoryTotalMessages;
  std::size_t total_bytes = kDefaultHistoryTotalBytes;

  friend bool operator==(const HistoryLimits&, const HistoryLimits&) = default;
};

// message_cost: what one kept message counts against the byte budget: its texts and the
// fixed size of a message.
[[nodiscard]] std::size_t message_cost(const ChatMessage& message) noexcept;

class History {
 public:
  using Messages = std::deque<ChatMessage>;

  explicit History(HistoryLimits limits = {});

  [[nodiscard]] const HistoryLimits& limits() const noexcept { return limits_; }
  // set_limits applies new bounds, dropping at once what they no longer allow.
  void set_limits(const HistoryLimits& limits);

  // add_conversation creates an empty conversation under key; one that exists is kept.
  void add_conversation(const std::string& key);
  // append adds a message at the end of the conversation (created when new), then drops the
  // oldest messages the bounds no longer allow: first of this conversation beyond its own
  // limit, then, while the totals are exceeded, of whichever conversation takes the most
  // bytes, so that a flood on one channel does not wipe out the quiet ones. Returns the
  // message as kept, valid until the history next changes, or nullptr when not even it fit
  // (one message larger than the whole byte budget).
  ChatMessage* append(const std::string& key, ChatMessage message);

  [[nodiscard]] bool contains(std::string_view key) const;
  // find: the conversation's messages, oldest first, or nullptr when there is none.
  [[nodiscard]] const Messages* find(std::string_view key) const;
  // find (for changing kept messages in place, such as marking an own message delivered):
  // the texts of a kept message must not change, as the byte budget counts them.
  [[nodiscard]] Messages* find(std::string_view key);
  // at: the conversation's messages; throws std::out_of_range when there is none.
  [[nodiscard]] const Messages& at(std::string_view key) const;
  // operator[]: the conversation's messages, creating the conversation when new.
  const Messages& operator[](const std::string& key);

  // dropped: how many of the conversation's oldest messages were dropped to keep the bounds,
  // since it began (0 for an unknown conversation). Only ever grows.
  [[nodiscard]] std::uint64_t dropped(std::string_view key) const;

  [[nodiscard]] std::size_t total_messages() const noexcept { return total_messages_; }
  [[nodiscard]] std::size_t total_bytes() const noexcept { return total_bytes_; }

  // remove_conversation forgets the conversation and its messages (not counted as dropped).
  void remove_conversation(std::string_view key);
  // clear_messages empties every conversation and keeps the conversations; what is cleared
  // was handed on elsewhere (printed) and does not count as dropped.
  void clear_messages();

 private:
  struct Conversation {
    Messages messages;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
  };
  using Map = std::map<std::string, Conversation, std::less<>>;

  Conversation& conversation(const std::string& key);
  void drop_oldest(Map::iterator at);
  void enforce_totals();
  void reorder(const std::string& key, std::size_t old_bytes, std::size_t new_bytes);

  HistoryLimits limits_;
  Map conversations_;
  // Every conversation with a message, by the bytes it takes: the largest is dropped from
  // first when the totals are exceeded. The key points into conversations_, whose nodes
  // never move.
  std::set<std::pair<std::size_t, const std::string*>> by_bytes_;
  std::size_t total_messages_ = 0;
  std::size_t total_bytes_ = 0;
};

// parse_history_setting reads a VELANTRA_HISTORY value: a whole number of messages from 1 to
// kMaxHistoryPerConversation. Error (kind invalid input) otherwise.
[[nodiscard]] brisel::Result<std::size_t> parse_history_setting(std::string_view text);

// history_limits_from: the default limits when the variable is unset or empty, otherwise the
// default totals with the given per-conversation limit (the message total grows to hold at
// least one full conversation). Errors are prefixed with the variable's name.
[[nodiscard]] brisel::Result<HistoryLimits> history_limits_from(std::optional<std::string_view> variable);

// history_limits_from_environment: history_limits_from with the process environment.
[[nodiscard]] brisel::Result<HistoryLimits> history_limits_from_environment();

}  // namespace kelvor
