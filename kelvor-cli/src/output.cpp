/*
 * Turns messages, identities, safety codes and transport details into single output lines, for
 * people or as JSON. Both escaping functions work alike: they first repair the text into
 * well-formed UTF-8, then walk it by code point and rewrite the characters their reader can't take
 * as they are. The line functions join such pieces with fixed text. There is no shared state.
 */
#include "kelvor_cli/output.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "brisel/utf8.hpp"

namespace kelvor_cli {
namespace {

// as_utf8: the text with ill-formed sequences replaced, so every later step may rely on
// well-formed UTF-8.
std::string as_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return brisel::decode_utf8_lossy(std::span(bytes, text.size()));
}

// sequence_length: bytes in the UTF-8 sequence that starts with lead (well-formed input).
std::size_t sequence_length(unsigned char lead) noexcept {
  // The lead byte alone decides: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A continuation byte
  // (0x80 to 0xBF) would count as 2, but the walk never lands on one in well-formed text.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The code point of one well-formed sequence.
char32_t code_point(std::string_view sequence) noexcept {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
  };
  // Each continuation byte adds 6 bits below those of the lead byte: C3 A9 gives (0x03 << 6) |
  // 0x29 = 0xE9. The sequence must not be empty, since the default case reads four bytes.
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

bool is_control(char32_t c) noexcept {
  // DEL (0x7F) sits directly below C1, so one range covers both.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// for_each_code_point calls f(code point, its bytes) over well-formed UTF-8.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    // The minimum keeps the step inside the text, and the length is at least 1, so the loop always
    // moves on.
    const std::size_t length =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const std::string_view sequence = text.substr(at, length);
    f(code_point(sequence), sequence);
    at += length;
  }
}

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
  std::string out;
  out.reserve(valid.size());
  for_each_code_point(valid, [&](char32_t c, std::string_view sequence) {
    if (!is_control(c)) {
      out += sequence;
      return;
    }
    // U+0085 gives "M-", then low is 0x05 and 0x05 + 0x40 is "E": "M-^E". Escape (0x1B) becomes
    // "^[". DEL needs its own case because 0x7F + 0x40 is no longer ASCII.
    if (c >= 0x80) out += "M-";
    const char32_t low = c & 0x7F;
    out += '^';
    out += low == 0x7F ? '?' : static_cast<char>(low + 0x40);
  });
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
    if (is_control(c) || c == 0x2028 || c == 0x2029) {
      out += "\\u";
      // Four digits are enough, as nothing escaped here lies above U+2029; that one comes out as
      // 2, 0, 2, 9. Higher characters are copied as UTF-8, so no surrogate pairs are needed.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
      return;
    }
    out += sequence;
  });
  out += '"';
  return out;
}

std::string message_line(const kelvor::ChatMessage& message) {
  // Line feeds inside a field become ^J, so a message can't spread over several lines or imitate
  // another one.
  return kelvor::concat({terminal_safe(message.time), " ", terminal_safe(conversation_name(message)), " ",
                         terminal_safe(message.sender), ": ", terminal_safe(message.text)});
}

std::string message_json(const kelvor::ChatMessage& message) {
  // The whole identity only when it is known: a reader tells "no writer named" by its absence
  // instead of by a string of zeros that could pass for an identity.
  const std::string identity =
      message.sender_identity.empty()
          ? std::string()
          : kelvor::concat({R"(,"sender_identity":)", json_string(message.sender_identity)});
  // The channel is written whole, with the full peer of a direct conversation, unlike the
  // shortened name in the text form. json_string brings its own quotes, so the fixed pieces stop
  // at the colon.
  return kelvor::concat({R"({"type":"message","channel":)", json_string(message.channel), R"(,"sender":)",
                         json_string(message.sender), identity, R"(,"text":)", json_string(message.text),
                         R"(,"time":)", json_string(message.time), R"(,"own":)", json_bool(message.own),
                         R"(,"is_dm":)", json_bool(message.is_dm), "}"});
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
