#include "kelvor_cli/output.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "brisel/delivery_tracker.hpp"
#include "brisel/utf8.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor_cli {
namespace {

// as_utf8: the text with ill-formed sequences replaced, so every later step may rely on
// well-formed UTF-8.
std::string as_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return brisel::decode_utf8_lossy(std::span(bytes, text.size()));
}

bool is_control(char32_t c) noexcept {
  // DEL (0x7F) sits directly below C1, so one range covers both.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Characters that draw nothing or turn the direction of what follows. Let through, a
// right-to-left override makes "txt.exe" read as "exe.txt", an isolate moves the sender's
// name into the text, and invisible ones make two different texts look the same.
bool is_hidden_format(char32_t c) noexcept {
  return c == 0x00AD ||                                               // soft hyphen
         c == 0x061C ||                                               // Arabic letter mark
         c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 ||  // Hangul fillers
         c == 0x17B4 || c == 0x17B5 ||                                // Khmer inherent vowels
         c == 0x180E ||                                               // Mongolian vowel separator
         c == 0x200B ||                                               // zero width space
         c == 0x200E || c == 0x200F ||                                // left-to-right and right-to-left marks
         c == 0x2028 || c == 0x2029 ||                                // line and paragraph separators
         (c >= 0x202A && c <= 0x202E) ||                              // embeddings, overrides, pop
         (c >= 0x2060 && c <= 0x206F) ||    // word joiner, invisible operators, isolates
         c == 0xFEFF ||                     // zero width no-break space
         (c >= 0xFFF9 && c <= 0xFFFB) ||    // interlinear annotation
         (c >= 0x1BCA0 && c <= 0x1BCA3) ||  // shorthand format controls
         (c >= 0x1D173 && c <= 0x1D17A) ||  // musical format controls
         c == 0xE0000 || c == 0xE0001 || (c >= 0xE0002 && c <= 0xE001F);  // tags outside a sequence
}

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kWavingBlackFlag = 0x1F3F4;
constexpr char32_t kTagFirst = 0xE0020;
constexpr char32_t kCancelTag = 0xE007F;

struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

// decode: the code points of well-formed UTF-8, each with its bytes.
std::vector<CodePoint> decode(std::string_view text) {
  std::vector<CodePoint> points;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const char32_t c = brisel::next_code_point(text, at);
    points.push_back({c, text.substr(start, at - start)});
  }
  return points;
}

// Whether the character at i passes as it is. The joiners are needed between letters of the
// scripts that use them and inside emoji sequences (a family, a skin tone on a profession),
// so they pass between two characters beyond ASCII; beside ASCII they only hide. Tag
// characters pass only in the flag sequences that start with a waving black flag.
bool passes(const std::vector<CodePoint>& points, std::size_t i, bool in_tag_sequence) {
  const char32_t c = points[i].value;
  if (is_control(c) || is_hidden_format(c)) return false;
  if (c == kZeroWidthNonJoiner || c == kZeroWidthJoiner) {
    const auto joinable = [](char32_t n) {
      return n >= 0x80 && !is_control(n) && !is_hidden_format(n) && n != kZeroWidthNonJoiner &&
             n != kZeroWidthJoiner && !(n >= kTagFirst && n <= kCancelTag);
    };
    return i > 0 && i + 1 < points.size() && joinable(points[i - 1].value) && joinable(points[i + 1].value);
  }
  if (c >= kTagFirst && c <= kCancelTag) return in_tag_sequence;
  return true;
}

void append_code(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "<U+";
  int shift = 20;
  while (shift > 12 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '>';
}

// for_each_code_point calls f(code point, its bytes) over well-formed UTF-8.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  for (const CodePoint& point : decode(text)) f(point.value, point.bytes);
}

// One line of a received message's text, continuation lines begin with this: a line of a
// text never starts where a header starts, so it cannot pass for another message.
constexpr std::string_view kContinuationIndent = "      ";

// conversation_name: "#channel", or for a direct conversation "dm:" and the first 8
// characters of the peer's identity; the whole 64-digit key would tell a reader no more.
std::string conversation_name(const kelvor::ChatMessage& message) {
  if (!message.is_dm) return kelvor::concat({"#", message.channel});
  std::string_view peer = message.channel;
  // The prefix goes first so that the 8 characters are counted from the identity:
  // "dm:0123456789ab" becomes "dm:01234567".
  if (peer.starts_with(kelvor::kDmPrefix)) peer.remove_prefix(kelvor::kDmPrefix.size());
  return kelvor::concat({kelvor::kDmPrefix, kelvor::utf8_prefix(peer, 8)});
}

std::string json_bool(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  const std::string valid = as_utf8(text);
  const std::vector<CodePoint> points = decode(valid);
  std::string out;
  out.reserve(valid.size());
  bool in_tag_sequence = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i].value;
    const bool pass = passes(points, i, in_tag_sequence);
    const bool is_tag = c >= kTagFirst && c <= kCancelTag;
    in_tag_sequence = c == kWavingBlackFlag || (in_tag_sequence && is_tag && c != kCancelTag);
    if (pass) {
      out += points[i].bytes;
    } else if (is_control(c)) {
      if (c >= 0x80) out += "M-";
      const char32_t low = c & 0x7F;
      out += '^';
      out += low == 0x7F ? '?' : static_cast<char>(low + 0x40);
    } else {
      append_code(out, c);
    }
  }
  return out;
}

std::string terminal_text_block(std::string_view text) {
  const std::string valid = as_utf8(text);
  std::string out;
  std::string_view rest = valid;
  for (bool first = true;; first = false) {
    const auto end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    // A line ending written on another system: CR LF is one break.
    if (end != std::string_view::npos && piece.ends_with('\r')) piece.remove_suffix(1);
    if (!first) {
      out += '\n';
      if (!piece.empty()) out += kContinuationIndent;
    }
    out += terminal_safe(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = as_utf8(text);
  std::string out = "\"";
  out.reserve(valid.size() + 2);
  for_each_code_point(valid, [&](char32_t c, std::string_view sequence) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    // The hidden and direction characters are written as escapes too: the string reads
    // back as exactly the text, and a JSON line looked at in a terminal shows them.
    if (is_control(c) || is_hidden_format(c) || c == kZeroWidthNonJoiner || c == kZeroWidthJoiner ||
        (c >= kTagFirst && c <= kCancelTag)) {
      const auto escape = [&](char32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
      };
      if (c > 0xFFFF) {
        escape(0xD800 + ((c - 0x10000) >> 10));
        escape(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        escape(c);
      }
      return;
    }
    out += sequence;
  });
  out += '"';
  return out;
}

std::string message_line(const kelvor::ChatMessage& message, bool mark_unsigned) {
  return kelvor::concat({message.earlier ? "[earlier] " : "", terminal_safe(message.time), " ",
                         terminal_safe(conversation_name(message)), " ", terminal_safe(message.sender),
                         mark_unsigned ? kNotSignedMark : std::string_view{}, ": ",
                         terminal_text_block(message.text)});
}

std::string message_json(const kelvor::ChatMessage& message) {
  // The whole identity only when it is known: a reader tells "no writer named" by its absence
  // instead of by a string of zeros that could pass for an identity.
  const std::string identity =
      message.sender_identity.empty()
          ? std::string()
          : kelvor::concat({R"(,"sender_identity":)", json_string(message.sender_identity)});
  return kelvor::concat(
      {R"({"type":"message","channel":)", json_string(message.channel), R"(,"sender":)",
       json_string(message.sender), identity, R"(,"text":)", json_string(message.text), R"(,"time":)",
       json_string(message.time), R"(,"own":)", json_bool(message.own), R"(,"is_dm":)",
       json_bool(message.is_dm), R"(,"signed":)",
       json_bool(message.signature == kelvor::SignatureState::Signed),
       message.signature == kelvor::SignatureState::Failed ? R"(,"signature_failed":true)" : "",
       message.earlier ? R"(,"earlier":true)" : "", "}"});
}

std::optional<std::string> ack_json(const kelvor::OutboxResult& result) {
  if (result.message.message_id == brisel::MessageId{}) return std::nullopt;
  std::string_view status;
  if (result.ack == brisel::AckStatus::Routed) {
    status = "routed";
  } else if (result.ack == brisel::AckStatus::Refused) {
    status = "refused";
  } else if (result.error && result.error->text() == brisel::kNoAcknowledgement) {
    status = "unacknowledged";
  } else {
    return std::nullopt;
  }
  return kelvor::concat({R"({"type":"ack","conversation":)", json_string(result.message.channel),
                         R"(,"id":")", velantra_pqc::to_hex(result.message.message_id), R"(","status":")",
                         status, R"(","reason":)", json_string(result.message.not_sent_reason), "}"});
}

std::string identity_line(std::string_view identity, bool json) {
  if (json) return kelvor::concat({R"({"type":"identity","identity":)", json_string(identity), "}"});
  return kelvor::concat({"identity ", terminal_safe(identity)});
}

std::string safety_line(const kelvor::SafetyView& view, bool json) {
  std::string_view identity = view.conversation;
  // JSON and text both show the bare identity, the form /trust and /verify take.
  if (identity.starts_with(kelvor::kDmPrefix)) identity.remove_prefix(kelvor::kDmPrefix.size());
  if (json) {
    return kelvor::concat({R"({"type":"safety","identity":)", json_string(identity), R"(,"code":)",
                           json_string(view.code), R"(,"verified":)", json_bool(view.verified),
                           R"(,"key_changed":)", json_bool(view.warning.has_value()), "}"});
  }
  return kelvor::concat({"safety ", terminal_safe(identity), " ", view.code});
}

std::string transport_line(const brisel::TransportInfo& info, bool json) {
  const std::string_view name = info.secure ? "TARN" : "TCP";
  const std::string_view suite = info.secure ? std::string_view(info.cipher_suite) : std::string_view{};
  // A fingerprint counts only on a secure connection, so plain TCP is never shown with one.
  const bool authenticated = info.secure && !info.relay_fingerprint.empty();
  if (json) {
    const std::string relay =
        authenticated ? kelvor::concat({R"(,"relay_fingerprint":)", json_string(info.relay_fingerprint)})
                      : "";
    // The suite key is there even over TCP, as an empty string, while relay_fingerprint is left
    // out unless the relay proved its key. The name is one of two constants, so it needs no
    // escaping.
    return kelvor::concat(
        {R"({"type":"transport","transport":")", name, R"(","suite":)", json_string(suite), relay, "}"});
  }
  if (!info.secure) return "transport TCP";
  if (authenticated) {
    return kelvor::concat(
        {"transport TARN ", terminal_safe(suite), " relay ", terminal_safe(info.relay_fingerprint)});
  }
  return kelvor::concat({"transport TARN ", terminal_safe(suite)});
}

}  // namespace kelvor_cli
