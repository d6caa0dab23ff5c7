#include "kelvor/nicknames.hpp"

#include <cstdint>

#include "brisel/utf8.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/direct.hpp"

namespace kelvor {
namespace {

// The identity as 64 lowercase hex digits, or the address's error.
brisel::Result<std::string> identity_key(std::string_view identity) {
  const auto peer = dm_address(trimmed(identity));
  if (!peer) return std::unexpected(peer.error());
  return dm_key(*peer).substr(kDmPrefix.size());
}

// Characters that draw nothing, move the line or turn the text's direction: with them a name
// could make the identity beside it look like another, or hide it.
bool invisible(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || cp == 0x061C || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
         cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

// Brackets of any width: the identity beside a nickname stands in parentheses, and a name
// must not bring its own.
bool bracket(std::uint32_t cp) {
  switch (cp) {
    case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>':
    case 0xFF08: case 0xFF09: case 0xFF3B: case 0xFF3D: case 0xFF5B: case 0xFF5D:
    case 0xFE59: case 0xFE5A: case 0x207D: case 0x207E: case 0x208D: case 0x208E:
    case 0x2768: case 0x2769: case 0x276A: case 0x276B:
      return true;
    default:
      return false;
  }
}

bool hex_digit(std::uint32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'f') || (cp >= 'A' && cp <= 'F') ||
         // Fullwidth digits and letters that read as hex.
         (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF26) || (cp >= 0xFF41 && cp <= 0xFF46);
}

}  // namespace

std::optional<std::string_view> nickname_problem(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  if (!brisel::is_valid_utf8(brisel::ByteView(bytes, name.size()))) return kNicknameBadText;
  std::size_t chars = 0;
  std::size_t hex_run = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::uint32_t cp = brisel::next_code_point(name, i);
    if (invisible(cp)) return kNicknameInvisible;
    if (bracket(cp)) return kNicknameBrackets;
    hex_run = hex_digit(cp) ? hex_run + 1 : 0;
    if (hex_run >= 8) return kNicknameLooksLikeId;
    ++chars;
  }
  if (chars > kNicknameMaxChars) return kNicknameTooLong;
  return std::nullopt;
}

brisel::Result<void> Nicknames::set(std::string_view identity, std::string_view name) {
  auto key = identity_key(identity);
  if (!key) return std::unexpected(key.error());
  name = trimmed(name);
  if (name.empty()) {
    names_.erase(*key);
    return {};
  }
  if (const auto problem = nickname_problem(name)) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, std::string(*problem));
  }
  names_.insert_or_assign(std::move(*key), std::string(name));
  return {};
}

std::optional<std::string> Nicknames::find(std::string_view identity) const {
  const auto key = identity_key(identity);
  if (!key) return std::nullopt;
  const auto found = names_.find(*key);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

std::string Nicknames::display(std::string_view identity) const {
  const auto key = identity_key(identity);
  if (!key) return std::string(identity);
  const std::string_view short_id = std::string_view(*key).substr(0, 8);
  const auto found = names_.find(*key);
  if (found == names_.end()) return std::string(short_id);
  return concat({found->second, " (", short_id, ")"});
}

}  // namespace kelvor
