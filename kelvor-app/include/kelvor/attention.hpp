#pragma once

// What draws the user's attention to the conversations: the unread count in the window's
// title, moving between conversations in the order the list shows them, and desktop
// notifications: which messages deserve one, and what it says.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/chat.hpp"
#include "kelvor/backoff.hpp"
#include "kelvor/nicknames.hpp"

namespace kelvor {

inline constexpr std::string_view kWindowTitle = "Velantra Secure Comms";

// unread_total: the unread messages of every conversation.
[[nodiscard]] std::uint64_t unread_total(const std::vector<Channel>& channels) noexcept;
// window_title: "(3) Velantra Secure Comms" with unread messages, the plain title without.
[[nodiscard]] std::string window_title(std::uint64_t unread);

// list_order: the conversation keys as the list shows them, relay channels first, then
// direct conversations, each in the order they came.
[[nodiscard]] std::vector<std::string> list_order(const std::vector<Channel>& channels);
// step_conversation: the conversation `step` places after the current one in list order
// (before it when negative), wrapping around; nothing when the list is empty.
[[nodiscard]] std::optional<std::string> step_conversation(const std::vector<Channel>& channels,
                                                           std::string_view current, int step);
// step_unread: the first conversation with unread messages after the current one in list
// order (before it when backwards), wrapping around; nothing when no other has any.
[[nodiscard]] std::optional<std::string> step_unread(const std::vector<Channel>& channels,
                                                     std::string_view current, bool backwards);

// Notifications: at most one per conversation in this time, however many messages come.
inline constexpr std::chrono::seconds kNotifyQuietTime{5};
// A notification's body: the message's text cut to at most this many bytes, at a character
// boundary, with an ellipsis when cut.
inline constexpr std::size_t kNotifyBodyBytes = 160;

struct Notification {
  std::string title;  // the sender for a direct message, "#channel" for a channel
  std::string body;
  friend bool operator==(const Notification&, const Notification&) = default;
};

// Notifier shows notifications on the desktop.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(const Notification& notification) = 0;
};

// names_one_of: text mentions one of the names as a word of its own (not inside a longer
// word of letters, digits or '_'), ASCII letters compared without case.
[[nodiscard]] bool names_one_of(std::string_view text, const std::vector<std::string>& names);

// NotificationPolicy decides which received messages a notification announces: a direct
// message, or a channel message that names one of the own names, while the window is not
// focused; at most one per conversation in kNotifyQuietTime.
class NotificationPolicy {
 public:
  [[nodiscard]] std::optional<Notification> decide(const ChatMessage& message, bool window_focused,
                                                   const std::vector<std::string>& own_names,
                                                   const Nicknames& nicknames, SteadyTime now);

 private:
  std::map<std::string, SteadyTime, std::less<>> last_shown_;
};

}  // namespace kelvor
