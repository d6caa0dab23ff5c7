/*
 * Remembers which identities a person may name and turns typed hex digits into one whole identity.
 * Writers met in messages enter a bounded set that drops the one unseen for longest, while kept
 * peers stay outside that bound. Each dropped writer leaves a mark under its leading digits, and
 * resolving a prefix consults both sets and then the marks, so that a lone match is refused when a
 * forgotten writer might have matched too.
 */
#include "kelvor_cli/peers.hpp"

#include <algorithm>
#include <vector>

#include "kelvor/chat.hpp"

namespace kelvor_cli {
namespace {

bool is_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// collect appends the identities among keys that start with prefix, once each.
// mark_of: the forgotten-writer mark of an identity or a prefix of at least
// kForgottenMarkDigits lowercase hex digits.
std::size_t mark_of(std::string_view digits) {
  // Folds the digits as a base-16 number: "3f" gives 3, then 3 * 16 + 15 = 63. Uppercase digits
  // would give a wrong index, so callers pass lowercase.
  std::size_t mark = 0;
  for (const char c : digits.substr(0, kForgottenMarkDigits)) {
    mark = mark * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return mark;
}

template <class Keys, class KeyOf>
void collect(const Keys& keys, std::string_view prefix, std::vector<std::string>& into, KeyOf key_of) {
  // The keys are sorted, so those sharing the prefix are adjacent and the first mismatch ends the
  // search.
  for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
    const std::string& identity = key_of(*it);
    if (!identity.starts_with(prefix)) break;
    // An identity can be both kept and recent; listed twice, it would look ambiguous.
    if (std::find(into.begin(), into.end(), identity) == into.end()) into.push_back(identity);
  }
}

}  // namespace

void KnownPeers::seen(std::string_view identity) {
  if (identity.size() != kIdentityDigits) return;
  if (const auto known = recent_.find(identity); known != recent_.end()) {
    // The age entry moves to a new clock value, which keeps the first entry of by_age_ the one
    // unseen for longest.
    by_age_.erase(known->second);
    known->second = ++clock_;
    by_age_.emplace(clock_, known->first);
    return;
  }
  if (recent_.size() >= kMaxRecentPeers) {
    const auto oldest = by_age_.begin();
    // One slot for each possible mark, allocated only at the first eviction.
    if (forgotten_.empty()) forgotten_.resize(std::size_t{1} << (4 * kForgottenMarkDigits));
    // Marking and erasing from recent_ both read the identity through oldest, so its own entry
    // goes last.
    forgotten_[mark_of(oldest->second)] = true;
    recent_.erase(oldest->second);
    by_age_.erase(oldest);
  }
  recent_.emplace(std::string(identity), ++clock_);
  by_age_.emplace(clock_, std::string(identity));
}

void KnownPeers::keep(std::string_view identity) {
  if (identity.size() == kIdentityDigits) kept_.emplace(identity);
}

std::expected<std::string, std::string> KnownPeers::resolve(std::string_view text) const {
  if (text.starts_with(kelvor::kDmPrefix)) text.remove_prefix(kelvor::kDmPrefix.size());
  if (text.empty() || !is_hex(text)) {
    return std::unexpected(
        kelvor::concat({"not an identity: \"", text, "\" (give its hex digits, at least 8)"}));
  }
  if (text.size() > kIdentityDigits) {
    return std::unexpected(kelvor::concat(
        {"not an identity: ", std::to_string(text.size()), " hex digits, an identity has 64"}));
  }
  const std::string prefix = lower_case(text);
  // A whole identity needs no lookup: a peer never seen can be addressed this way.
  if (prefix.size() == kIdentityDigits) return prefix;
  if (prefix.size() < kMinIdentityPrefix) {
    return std::unexpected(kelvor::concat({"identity prefix \"", prefix, "\" too short: give at least ",
                                           std::to_string(kMinIdentityPrefix), " hex digits"}));
  }
  std::vector<std::string> matches;
  collect(kept_, prefix, matches, [](const std::string& identity) -> const std::string& { return identity; });
  collect(recent_, prefix, matches, [](const auto& entry) -> const std::string& { return entry.first; });
  if (matches.size() == 1) {
    // Kept peers skip this check. A mark covers only the leading digits, so a forgotten writer
    // that differs later in the prefix also causes a refusal.
    if (!kept_.contains(matches.front()) && !forgotten_.empty() && forgotten_[mark_of(prefix)]) {
      return std::unexpected(kelvor::concat({"identity prefix ", prefix,
                                             " is not certain: writers with identities starting alike were "
                                             "forgotten (too many seen); give all 64 digits"}));
    }
    return matches.front();
  }
  if (matches.empty()) return std::unexpected(kelvor::concat({"no known identity starts with ", prefix}));

  // Enough digits of each to tell them apart (and to type the next try from).
  std::sort(matches.begin(), matches.end());
  // Once sorted, neighbours share the longest beginnings, so comparing adjacent pairs is enough.
  // With an 8-digit prefix, two identities that first differ at index 9 give max(9, 10) = 10
  // digits shown.
  std::size_t shown = prefix.size() + 1;
  for (std::size_t i = 1; i < matches.size(); ++i) {
    const auto differs =
        std::mismatch(matches[i - 1].begin(), matches[i - 1].end(), matches[i].begin()).first;
    shown = std::max(shown, static_cast<std::size_t>(differs - matches[i - 1].begin()) + 1);
  }
  constexpr std::size_t kListed = 4;
  std::string list;
  for (std::size_t i = 0; i < matches.size() && i < kListed; ++i) {
    if (i != 0) list += ", ";
    list += std::string_view(matches[i]).substr(0, shown);
  }
  if (matches.size() > kListed) list += ", ...";
  return std::unexpected(
      kelvor::concat({"identity prefix ", prefix, " is ambiguous: ", std::to_string(matches.size()),
                      " known identities start with it (", list, "); give more digits"}));
}

}  // namespace kelvor_cli
