/*
 * Small text helpers for conversations: keys and labels, identities as hex, the local time,
 * trimming, joining and cutting UTF-8. A direct conversation is told from a channel by the prefix
 * on its key alone, which dm_key writes and is_dm_key tests.
 */
#include "kelvor/chat.hpp"

#include <ctime>
#include <span>

#include "velantra_pqc/secure.hpp"

namespace kelvor {

bool is_dm_key(std::string_view key) noexcept {
  return key.starts_with(kDmPrefix);
}

std::string dm_key(const brisel::Identity& peer) {
  return concat({kDmPrefix, velantra_pqc::to_hex(peer)});
}

// Takes the prefix out wherever it occurs, not just at the front.
std::string without_dm_parts(std::string_view text) {
  std::string rest;
  rest.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.substr(at).starts_with(kDmPrefix)) {
      at += kDmPrefix.size();
    } else {
      rest += text[at++];
    }
  }
  return rest;
}

std::string channel_label(std::string_view name, bool is_dm) {
  if (!is_dm) return concat({"#", name});
  const std::string bare = without_dm_parts(name);
  // With fewer than eight characters left after the prefix is removed, the whole name is shown
  // instead. short_form may point into bare, which therefore has to outlive the concat below.
  const std::string_view short_form = utf8_length(bare) >= 8 ? utf8_prefix(bare, 8) : std::string_view(name);
  return concat({"DM ", short_form, kEllipsis});
}

std::string short_sender(const brisel::Identity& identity) {
  return velantra_pqc::to_hex(std::span(identity).first(4));
}

std::string named_identity(const brisel::Identity& identity) {
  if (identity == brisel::Identity{}) return {};
  return velantra_pqc::to_hex(identity);
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[8] = {};
  // strftime returns 0 when the result does not fit; "HH:MM" and its terminator need 6 of the 8
  // bytes.
  if (::localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof text, "%H:%M", &local) == 0) {
    return "--:--";
  }
  return text;
}

std::string_view trimmed(std::string_view text, std::string_view blanks) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The last search cannot fail once a non-blank was found. For "  hi " first is 2 and the last is
  // 3, so 2 bytes are kept.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text += part;
  return text;
}

namespace {
bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
}  // namespace

// Stops at the lead byte of the character after the last one wanted, so that one keeps all its
// bytes: "aéb" with a count of 2 stops at byte 3.
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if (!is_continuation(text[at])) {
      if (seen == count) break;
      ++seen;
    }
  }
  return text.substr(0, at);
}

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

}  // namespace kelvor
