#include "kelvor_gui/wide_text.hpp"

#include <cstdint>

#include "brisel/utf8.hpp"

namespace kelvor {
namespace {

constexpr char32_t kReplacement = brisel::kReplacementCharacter;

bool needs_stand_in(char32_t c) {
  return c > 0xFFFF || (c >= kFirstStandIn && c <= kLastStandIn);
}

}  // namespace

std::u32string utf32_from_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out += brisel::next_code_point(text, at);
  return out;
}

char32_t StandIns::stand_in(char32_t c) {
  if (!needs_stand_in(c)) return c;
  if (const auto found = index_.find(c); found != index_.end()) return found->second;
  // Slots run from 0 to last minus first, so a larger size means all are taken; to_text cannot
  // turn the replacement back.
  if (bound_.size() > kLastStandIn - kFirstStandIn) return kReplacement;
  const char32_t stand_in = kFirstStandIn + static_cast<char32_t>(bound_.size());
  bound_.push_back(c);
  index_.emplace(c, stand_in);
  return stand_in;
}

std::string StandIns::to_buffer(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) append_utf8(buffer, stand_in(brisel::next_code_point(text, at)));
  return buffer;
}

std::string StandIns::to_text(std::string_view buffer) const {
  std::string text;
  text.reserve(buffer.size());
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t start = at;
    const char32_t c = brisel::next_code_point(buffer, at);
    if (c >= kFirstStandIn && c <= kLastStandIn && c - kFirstStandIn < bound_.size()) {
      append_utf8(text, bound_[c - kFirstStandIn]);
    } else {
      text.append(buffer.substr(start, at - start));
    }
  }
  return text;
}

}  // namespace kelvor
