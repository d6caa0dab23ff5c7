#include "kelvor/wide_text.hpp"

#include <cstdint>

namespace kelvor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool needs_stand_in(char32_t c) {
  return c > 0xFFFF || (c >= kFirstStandIn && c <= kLastStandIn);
}

// next_code_point decodes the UTF-8 sequence at text[at] and moves at past it; an invalid or
// cut-short sequence yields U+FFFD and moves past its first byte.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past the last plane are not characters.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return c;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string utf32_from_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out += next_code_point(text, at);
  return out;
}

char32_t StandIns::stand_in(char32_t c) {
  if (!needs_stand_in(c)) return c;
  if (const auto found = index_.find(c); found != index_.end()) return found->second;
  if (bound_.size() > kLastStandIn - kFirstStandIn) return kReplacement;
  const char32_t stand_in = kFirstStandIn + static_cast<char32_t>(bound_.size());
  bound_.push_back(c);
  index_.emplace(c, stand_in);
  return stand_in;
}

std::string StandIns::to_buffer(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) append_utf8(buffer, stand_in(next_code_point(text, at)));
  return buffer;
}

std::string StandIns::to_text(std::string_view buffer) const {
  std::string text;
  text.reserve(buffer.size());
  for (std::size_t at = 0; at < buffer.size();) {
    const std::size_t start = at;
    const char32_t c = next_code_point(buffer, at);
    if (c >= kFirstStandIn && c <= kLastStandIn && c - kFirstStandIn < bound_.size()) {
      append_utf8(text, bound_[c - kFirstStandIn]);
    } else {
      text.append(buffer.substr(start, at - start));
    }
  }
  return text;
}

}  // namespace kelvor
