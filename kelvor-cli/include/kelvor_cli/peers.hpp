#pragma once

// The identities the terminal client knows in this run, so that a person can name one by the
// first digits printed beside its messages instead of all 64.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor_cli {

// Fewer digits would let anyone make an identity that shares them within seconds.
inline constexpr std::size_t kMinIdentityPrefix = 8;
inline constexpr std::size_t kIdentityDigits = 64;
// The writers remembered: every message may come from a new identity, and memory must not
// grow with them. The identities the user addressed or named are kept besides these.
inline constexpr std::size_t kMaxRecentPeers = 1024;
// A forgotten writer leaves a mark under the first 5 digits of its identity (one bit in 2^20).
// A writer's identity is only claimed, not proven, so a flood of made-up writers could push a
// friend out and leave a look-alike as the only match of the friend's digits; a prefix whose
// look-alikes may have been forgotten therefore names nobody but a kept identity.
inline constexpr std::size_t kForgottenMarkDigits = 5;

class KnownPeers {
 public:
  // seen notes an identity (64 lowercase hex digits) that wrote a message; of these, the
  // kMaxRecentPeers seen last are kept.
  void seen(std::string_view identity);
  // keep notes an identity the user addressed, named or trusted; kept for the run.
  void keep(std::string_view identity);

  // resolve gives the whole identity (64 lowercase hex digits) that the text names: all 64
  // digits in either case (known or not; "dm:" before them is allowed), or a prefix of at
  // least kMinIdentityPrefix digits that exactly one known identity starts with. Otherwise
  // the error is a one-line text for the user: not hex digits, too short, too long, no known
  // identity starts so, several do (named by enough of their digits to tell them apart), or
  // its only match is a recent writer and writers starting alike were forgotten.
  [[nodiscard]] std::expected<std::string, std::string> resolve(std::string_view text) const;

 private:
  std::set<std::string, std::less<>> kept_;
  std::map<std::string, std::uint64_t, std::less<>> recent_;  // identity -> when last seen
  std::map<std::uint64_t, std::string> by_age_;               // the same, oldest first
  std::vector<bool> forgotten_;  // by the first kForgottenMarkDigits digits; empty until one is
  std::uint64_t clock_ = 0;
};

}  // namespace kelvor_cli
