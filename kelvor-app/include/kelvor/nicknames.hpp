#pragma once

// Local nicknames: names the user gives to identities, kept in memory for the session and
// never sent. A nickname is always shown with the first 8 hex digits of the identity it
// belongs to, "name (1a2b3c4d)", and is refused when it could pass for another identity or
// hide what follows it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brisel/error.hpp"

namespace kelvor {

inline constexpr std::size_t kNicknameMaxChars = 32;
// Refusals, each the whole error text.
inline constexpr std::string_view kNicknameTooLong = "nickname longer than 32 characters";
inline constexpr std::string_view kNicknameBadText = "nickname is not valid UTF-8";
inline constexpr std::string_view kNicknameInvisible = "nickname holds control or direction characters";
inline constexpr std::string_view kNicknameBrackets = "nickname may not hold brackets";
inline constexpr std::string_view kNicknameLooksLikeId = "nickname may not hold 8 or more hex digits in a row";

// nickname_problem: why a name (blanks around it already trimmed) cannot be a nickname;
// nothing when it can.
[[nodiscard]] std::optional<std::string_view> nickname_problem(std::string_view name);

class Nicknames {
 public:
  // set gives the identity (64 hex digits in either case, blanks and "dm:" parts ignored, as
  // a direct conversation key is read) the name, blanks around it trimmed; an empty name
  // removes the nickname. Errors (kind invalid input): the identity's ("bad hex", "bad
  // pubkey") or the name's (nickname_problem). A refused name changes nothing.
  brisel::Result<void> set(std::string_view identity, std::string_view name);
  // find: the nickname of the identity (read as set reads it), or nothing.
  [[nodiscard]] std::optional<std::string> find(std::string_view identity) const;
  // display: "name (1a2b3c4d)" with a nickname, else the 8 hex digits alone; the text as
  // given when it names no identity.
  [[nodiscard]] std::string display(std::string_view identity) const;
  // entries: every nickname by its identity's 64 lowercase hex digits (for a kept profile).
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& entries() const noexcept {
    return names_;
  }

 private:
  std::map<std::string, std::string, std::less<>> names_;  // by 64 lowercase hex digits
};

}  // namespace kelvor
