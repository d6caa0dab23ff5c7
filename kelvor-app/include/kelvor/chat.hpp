#pragma once

// The conversation vocabulary shared by every front end: one chat line, one entry of the
// conversation list, and the small text rules that name and label conversations.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"

namespace kelvor {

// The channel every client joins at start; its conversation always exists.
inline constexpr std::string_view kDefaultChannel = "kelvor";
// Conversation keys of direct messages start with this prefix, followed by the peer's
// identity in lowercase hexadecimal.
inline constexpr std::string_view kDmPrefix = "dm:";
// U+2026, the ellipsis the window puts after every shortened identity.
inline constexpr std::string_view kEllipsis = "\u2026";

// What a received message's signature proves about its writer.
enum class SignatureState : std::uint8_t {
  NotSigned,  // no signature came with it: its writer is as claimed, unproven
  Signed,     // its signature verifies over it: its writer is proven
  Failed,     // a signature came with it and does not hold: shown as a warning, from nobody
};

// One chat line. A plain value that owns its texts.
struct ChatMessage {
  std::string sender;     // 8 hex digits of the writer's identity, or the own short form / "me"
  std::string text;       // as displayed
  std::string time;       // local time of day when it was added, "%H:%M"
  std::string channel;    // the conversation key
  bool own = false;       // written on this machine
  bool is_dm = false;     // belongs to a direct-message conversation
  bool not_sent = false;  // an own message that did not leave the machine
  // The writer's whole identity, 64 lowercase hex digits; empty when the writer is unknown
  // (a channel message whose writer named none). For a channel message it is what the writer
  // claims, unproven; for a direct message, the sender as the relay names it. Last, so that
  // lines built field by field in order keep their meaning.
  std::string sender_identity{};
  // An own message typed while the link was down, waiting in the outbox to go out ("sending…").
  bool pending = false;
  // Which outbox entry it is (0 for a message that never waited there).
  std::uint64_t outbox_id = 0;
  // An own direct message held back because the recipient announced a new key that the user
  // has not accepted yet: not sealed, not sent.
  bool held = false;
  // Sent from the relay's log on request (history on joining, or what was missed while the
  // link was down), not live.
  bool earlier = false;
  // An own message the relay acknowledged having routed ("sent"). Only a relay that
  // acknowledges messages sets it; against any other an own message that went shows no mark.
  bool acked = false;
  // Why an own message marked not_sent did not go, in plain words.
  std::string not_sent_reason{};
  // The id an own message went out under (all zero when it went untagged or not at all). A
  // message sent again keeps it, so that the relay routes it once however often it comes.
  brisel::MessageId message_id{};
  // What its signature proves of a received message. Signed: sender and sender_identity are the
  // proven writer. Failed: the line is a warning in place of the message, naming no writer.
  // Own messages are NotSigned (nobody needs them proven to their writer).
  SignatureState signature = SignatureState::NotSigned;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One entry of the conversation list.
struct Channel {
  std::string name;  // the conversation key
  std::string label;
  std::uint32_t unread = 0;
  bool is_dm = false;

  friend bool operator==(const Channel&, const Channel&) = default;
};

// is_dm_key: the key names a direct-message conversation.
[[nodiscard]] bool is_dm_key(std::string_view key) noexcept;

// dm_key gives the conversation key of direct messages with the peer.
[[nodiscard]] std::string dm_key(const brisel::Identity& peer);

// without_dm_parts: the text with every "dm:" in it removed, left to right in one pass.
[[nodiscard]] std::string without_dm_parts(std::string_view text);

// channel_label: "#" and the name for a relay channel; for a direct-message conversation
// "DM ", the first 8 characters of the key without its "dm:" parts, and "…" (the whole key
// when fewer than 8 remain).
[[nodiscard]] std::string channel_label(std::string_view name, bool is_dm);

// short_sender: lowercase hex of the first 4 bytes of an identity.
[[nodiscard]] std::string short_sender(const brisel::Identity& identity);
// named_identity: the identity in 64 lowercase hex digits, or an empty text for the all-zero
// identity, which stands for a writer that named none.
[[nodiscard]] std::string named_identity(const brisel::Identity& identity);

// local_time_text: the current local wall-clock time "%H:%M".
[[nodiscard]] std::string local_time_text();

// Blanks a typed line may begin or end with: spaces, tabs and line ends.
inline constexpr std::string_view kLineBlanks = " \t\r\n";

// trimmed: text without the blanks it begins and ends with.
[[nodiscard]] std::string_view trimmed(std::string_view text, std::string_view blanks = kLineBlanks) noexcept;

// concat joins texts into one. (Used instead of "literal" + std::string, on which g++ 12 at
// -O3 gives a false -Wrestrict warning.)
[[nodiscard]] std::string concat(std::initializer_list<std::string_view> parts);

// utf8_prefix: at most `count` code points from the start of a text, never cutting one.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;
// utf8_length: the number of code points in a text.
[[nodiscard]] std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace kelvor
