/*
 * Decides what asks for the user's attention: the unread total and window title, which
 * conversation a keyboard step goes to, and whether a message is worth a notification. Both step
 * functions walk the order that list_order builds, so that order alone fixes where a step lands.
 * NotificationPolicy puts a message through names_one_of and a quiet time per conversation before
 * it builds the title and body. The remembered times are the only state; the other functions work
 * from their arguments.
 */
#include "kelvor/attention.hpp"

#include <algorithm>
#include <cstddef>

#include "kelvor/search.hpp"

namespace kelvor {
namespace {

bool word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only A to Z are folded; every other byte, those of non-ASCII letters included, must match
// exactly.
bool same_ascii_folded(char a, char b) noexcept {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return fold(a) == fold(b);
}

// The text cut to at most limit bytes without splitting a character, "…" after it when cut;
// control characters become spaces, so that the body cannot rearrange the notification.
std::string notification_body(std::string_view text, std::size_t limit) {
  std::string_view kept = text;
  bool cut = false;
  if (kept.size() > limit) {
    // text[end] is the first byte dropped. While it is a continuation byte the cut moves back to
    // the character's lead byte: "abc€" is 6 bytes, and a limit of 4 steps back to 3 and keeps
    // "abc". The ellipsis is added afterwards, on top of the limit.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    kept = text.substr(0, end);
    cut = true;
  }
  std::string body(kept);
  for (char& c : body) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  if (cut) body += kEllipsis;
  return body;
}

}  // namespace

std::uint64_t unread_total(const std::vector<Channel>& channels) noexcept {
  std::uint64_t total = 0;
  for (const Channel& channel : channels) total += channel.unread;
  return total;
}

std::string window_title(std::uint64_t unread) {
  if (unread == 0) return std::string(kWindowTitle);
  return concat({"(", std::to_string(unread), ") ", kWindowTitle});
}

std::vector<std::string> list_order(const std::vector<Channel>& channels) {
  std::vector<std::string> order;
  order.reserve(channels.size());
  // Two passes put channels before direct conversations and keep the stored order within each
  // group.
  for (const bool dm : {false, true}) {
    for (const Channel& channel : channels) {
      if (channel.is_dm == dm) order.push_back(channel.name);
    }
  }
  return order;
}

std::optional<std::string> step_conversation(const std::vector<Channel>& channels, std::string_view current,
                                             int step) {
  const std::vector<std::string> order = list_order(channels);
  if (order.empty()) return std::nullopt;
  const auto n = static_cast<long>(order.size());
  const auto found = std::find(order.begin(), order.end(), current);
  // From outside the list, the first step lands on the first (or last) entry.
  const long at = found == order.end() ? (step > 0 ? -1 : n) : found - order.begin();
  // The remainder of a negative number is negative in C++, hence the second round: with n = 3, at
  // = 0 and step = -1 it goes -1, then 2, and wraps to the last entry.
  const long to = ((at + step) % n + n) % n;
  return order[static_cast<std::size_t>(to)];
}

std::optional<std::string> step_unread(const std::vector<Channel>& channels, std::string_view current,
                                       bool backwards) {
  const std::vector<std::string> order = list_order(channels);
  const auto unread_of = [&](const std::string& name) {
    for (const Channel& channel : channels) {
      if (channel.name == name) return channel.unread;
    }
    return std::uint32_t{0};
  };
  const auto n = static_cast<long>(order.size());
  const auto found = std::find(order.begin(), order.end(), current);
  const long at = found == order.end() ? (backwards ? n : -1) : found - order.begin();
  // n steps visit each entry once, nearest first. Starting from a listed conversation, the last
  // step comes back to it, and the name test passes over it.
  for (long k = 1; k <= n; ++k) {
    const long i = ((at + (backwards ? -k : k)) % n + n) % n;
    const std::string& name = order[static_cast<std::size_t>(i)];
    if (name != current && unread_of(name) != 0) return name;
  }
  return std::nullopt;
}

bool names_one_of(std::string_view text, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // Written as a sum because text.size() - name.size() would wrap around for a name longer than
    // the text.
    for (std::size_t from = 0; from + name.size() <= text.size(); ++from) {
      if (!std::equal(name.begin(), name.end(), text.begin() + static_cast<long>(from), same_ascii_folded)) {
        continue;
      }
      const std::size_t end = from + name.size();
      // A word boundary is asked for only where the name's own edge is a word character. "ann" is
      // found in "Hi Ann!" but not in "Joanna", where 'o' stands before it. A failed place does
      // not end the search, as a later one may fit.
      const bool starts_word = from == 0 || !word_char(text[from - 1]) || !word_char(name.front());
      const bool ends_word = end == text.size() || !word_char(text[end]) || !word_char(name.back());
      if (starts_word && ends_word) return true;
    }
  }
  return false;
}

std::optional<Notification> NotificationPolicy::decide(const ChatMessage& message, bool window_focused,
                                                       const std::vector<std::string>& own_names,
                                                       const Nicknames& nicknames, SteadyTime now) {
  if (window_focused || message.own) return std::nullopt;
  if (!message.is_dm && !names_one_of(message.text, own_names)) return std::nullopt;
  const auto last = last_shown_.find(message.channel);
  if (last != last_shown_.end() && now - last->second < kNotifyQuietTime) return std::nullopt;
  // Noted only when a notification is really given, so messages held back do not prolong the quiet
  // time.
  last_shown_.insert_or_assign(message.channel, now);
  Notification notification;
  if (message.is_dm) {
    notification.title =
        message.sender_identity.empty() ? message.sender : nicknames.display(message.sender_identity);
  } else {
    notification.title = concat({"#", message.channel});
  }
  notification.body = notification_body(message.text, kNotifyBodyBytes);
  return notification;
}

}  // namespace kelvor
