/*
 * Keeps chat messages per conversation within a limit for each conversation and two limits on the
 * whole, and reads the per-conversation limit from an environment variable. Messages enter through
 * append, which adds their cost to the conversation and the totals; drop_oldest takes the same
 * cost off again. by_bytes_ ranks the conversations that hold messages by size, so enforce_totals
 * can find the largest without a scan. The byte counts, that ranking and the totals must change
 * together.
 */
#include "kelvor/history.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace kelvor {

// Counted at append and again at drop, so a stored message's strings must keep their sizes in
// between. It is never zero, so a conversation has zero bytes exactly when it has no messages.
std::size_t message_cost(const ChatMessage& message) noexcept {
  return sizeof(ChatMessage) + message.sender.size() + message.text.size() + message.time.size() +
         message.channel.size() + message.sender_identity.size();
}

History::History(HistoryLimits limits) : limits_(limits) {}

void History::set_limits(const HistoryLimits& limits) {
  limits_ = limits;
  // drop_oldest leaves even an emptied conversation in the map, so the iterator stays valid.
  for (auto at = conversations_.begin(); at != conversations_.end(); ++at) {
    while (at->second.messages.size() > limits_.per_conversation) drop_oldest(at);
  }
  enforce_totals();
}

History::Conversation& History::conversation(const std::string& key) {
  return conversations_.try_emplace(key).first->second;
}

void History::add_conversation(const std::string& key) {
  (void)conversation(key);
}

void History::remove_conversation(std::string_view key) {
  const auto at = conversations_.find(key);
  if (at == conversations_.end()) return;
  // Must precede the erase: by_bytes_ points at the key stored in the map.
  reorder(at->first, at->second.bytes, 0);
  total_messages_ -= at->second.messages.size();
  total_bytes_ -= at->second.bytes;
  conversations_.erase(at);
}

// Entries are matched by size and key address, so callers pass the map's own key and the size
// before the change. Growing from 500 to 800 bytes erases {500, &key} and inserts {800, &key}; a
// size of zero has no entry.
void History::reorder(const std::string& key, std::size_t old_bytes, std::size_t new_bytes) {
  if (old_bytes != 0) by_bytes_.erase({old_bytes, &key});
  if (new_bytes != 0) by_bytes_.emplace(new_bytes, &key);
}

// Returns null when the limits drop even the new message. With total_bytes at 1000, a message
// costing 1200 empties its own conversation, itself included, while smaller ones stay.
ChatMessage* History::append(const std::string& key, ChatMessage message) {
  const auto at = conversations_.try_emplace(key).first;
  Conversation& c = at->second;
  const std::size_t cost = message_cost(message);
  reorder(at->first, c.bytes, c.bytes + cost);
  c.bytes += cost;
  c.messages.push_back(std::move(message));
  ++total_messages_;
  total_bytes_ += cost;
  while (c.messages.size() > limits_.per_conversation) drop_oldest(at);
  // Runs after the conversation's own limit, so that an excess settled there costs no other
  // conversation a message.
  enforce_totals();
  // The new message is the conversation's newest, so it is the last to go.
  return c.messages.empty() ? nullptr : &c.messages.back();
}

// The conversation must hold at least one message.
void History::drop_oldest(Map::iterator at) {
  Conversation& c = at->second;
  const std::size_t cost = message_cost(c.messages.front());
  reorder(at->first, c.bytes, c.bytes - cost);
  c.bytes -= cost;
  c.messages.pop_front();
  ++c.dropped;
  --total_messages_;
  total_bytes_ -= cost;
}

void History::enforce_totals() {
  while (!by_bytes_.empty() &&
         (total_messages_ > limits_.total_messages || total_bytes_ > limits_.total_bytes)) {
    // The largest is looked up afresh for each drop. With 9000 and 6000 bytes in messages of 1000
    // and a limit of 12000, the first loses three messages.
    drop_oldest(conversations_.find(*by_bytes_.rbegin()->second));
  }
}

bool History::contains(std::string_view key) const {
  return conversations_.find(key) != conversations_.end();
}

const History::Messages* History::find(std::string_view key) const {
  const auto found = conversations_.find(key);
  return found == conversations_.end() ? nullptr : &found->second.messages;
}

History::Messages* History::find(std::string_view key) {
  const auto found = conversations_.find(key);
  return found == conversations_.end() ? nullptr : &found->second.messages;
}

const History::Messages& History::at(std::string_view key) const {
  const Messages* messages = find(key);
  if (messages == nullptr) throw std::out_of_range("no conversation under this key");
  return *messages;
}

// Creates a missing conversation, unlike at, which throws.
const History::Messages& History::operator[](const std::string& key) {
  return conversation(key).messages;
}

std::uint64_t History::dropped(std::string_view key) const {
  const auto found = conversations_.find(key);
  return found == conversations_.end() ? 0 : found->second.dropped;
}

// Conversations and their dropped counts stay.
void History::clear_messages() {
  for (auto& [key, c] : conversations_) {
    c.messages.clear();
    c.bytes = 0;
  }
  by_bytes_.clear();
  total_messages_ = 0;
  total_bytes_ = 0;
}

brisel::Result<std::size_t> parse_history_setting(std::string_view text) {
  const auto bad = [&] {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput,
                            concat({"\"", text, "\" is not a number of messages from 1 to ",
                                    std::to_string(kMaxHistoryPerConversation)}));
  };
  // Seven digits reach at most 9999999, so the sum below cannot overflow. Leading zeros count
  // towards the length.
  if (text.empty() || text.size() > 7) return bad();
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (value == 0 || value > kMaxHistoryPerConversation) return bad();
  return value;
}

brisel::Result<HistoryLimits> history_limits_from(std::optional<std::string_view> variable) {
  HistoryLimits limits;
  if (!variable || variable->empty()) return limits;
  const auto per_conversation = parse_history_setting(*variable);
  if (!per_conversation) {
    return brisel::io_error(per_conversation.error().kind,
                            concat({kHistoryEnvironmentVariable, "=", per_conversation.error().text()}));
  }
  limits.per_conversation = *per_conversation;
  // Asking for a longer history than the default total still gets one conversation in full.
  limits.total_messages = std::max(limits.total_messages, *per_conversation);
  // total_bytes keeps its default, so long messages may still be dropped before a count limit is
  // reached.
  return limits;
}

brisel::Result<HistoryLimits> history_limits_from_environment() {
  const char* value = std::getenv(std::string(kHistoryEnvironmentVariable).c_str());
  if (value == nullptr) return history_limits_from(std::nullopt);
  return history_limits_from(std::string_view(value));
}

}  // namespace kelvor
