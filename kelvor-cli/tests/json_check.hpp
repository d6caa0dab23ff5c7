/*
 * Reads one object from left to right with a single cursor, at_, which the private helpers share
 * and advance. parse_json_object builds a reader and calls object(), which checks the encoding of
 * the whole text, then reads name, colon and value until no comma follows. Failure at any depth is
 * an empty optional that callers pass straight up. The cursor is not rewound, so a reader serves
 * for one call of object().
 */
#pragma once

// A strict reader for the flat JSON objects the terminal client prints: string and boolean
// members only. Anything RFC 8259 does not allow (a raw control character in a string, an
// unknown escape, a lone surrogate, ill-formed UTF-8, trailing text) makes it fail, so a test
// that reads a line through it also checks that the line is valid JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "brisel/utf8.hpp"

namespace kelvor_cli::test {

using JsonValue = std::variant<std::string, bool>;
using JsonObject = std::map<std::string, JsonValue>;

// Holds a view, not a copy, so the text must outlive the reader. The returned members own their
// strings and do not depend on it.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  std::optional<JsonObject> object() {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
    // Checked once for the whole text, which lets string() copy bytes of 0x80 and above without
    // looking at them.
    if (!brisel::is_valid_utf8(std::span(bytes, text_.size()))) return std::nullopt;
    JsonObject members;
    if (!take('{')) return std::nullopt;
    if (!take('}')) {
      // A comma commits the loop to another member, so {"a":true,} fails: string() finds the brace
      // where it needs a quote.
      do {
        auto name = string();
        if (!name || !take(':')) return std::nullopt;
        auto value = member_value();
        // A repeated name is refused here, because emplace would keep the first value and silently
        // ignore the second.
        if (!value || members.contains(*name)) return std::nullopt;
        members.emplace(std::move(*name), std::move(*value));
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skip_blanks();
    if (at_ != text_.size()) return std::nullopt;
    return members;
  }

 private:
  // Line feeds and carriage returns are not skipped, so an object spread over several lines does
  // not parse.
  void skip_blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool take(char c) {
    skip_blanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_word(std::string_view word) {
    skip_blanks();
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }
  // Numbers, null, arrays and nested objects match neither word and then fail in string() for want
  // of an opening quote.
  std::optional<JsonValue> member_value() {
    if (take_word("true")) return JsonValue{true};
    if (take_word("false")) return JsonValue{false};
    auto text = string();
    if (!text) return std::nullopt;
    return JsonValue{std::move(*text)};
  }
  // Shifts in four bits per digit, in either case: "00e9" goes 0, 0, 0xe, 0xe9.
  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      // The cast matters where char is signed: UTF-8 bytes of 0x80 and above would be negative and
      // be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      switch (text_[at_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          // A low surrogate may not come first; it is valid solely as the second half read below.
          if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
          char32_t c32 = *unit;
          if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (!text_.substr(at_).starts_with("\\u")) return std::nullopt;
            at_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            c32 = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
          }
          brisel::append_utf8(out, c32);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// parse_json_object: the members of one flat object, or nothing if the text is not one.
inline std::optional<JsonObject> parse_json_object(std::string_view text) {
  return JsonReader(text).object();
}

}  // namespace kelvor_cli::test
