/*
 * Validates, decodes and encodes UTF-8. The reading side rests on one scanner, sequence_at, which
 * judges the bytes at an offset and gives either a sequence length or the number of bad bytes to
 * step over. Validation stops at the first bad sequence, while next_code_point and
 * decode_utf8_lossy put one replacement character in its place and go on after it.
 */
#include "tarn/utf8.hpp"

namespace tarn {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// sequence_at returns the length of the well-formed sequence starting at bytes[i], or
// 0 with bad_len set to the length of the maximal ill-formed subpart there (at least 1).
std::size_t sequence_at(ByteView bytes, std::size_t i, std::size_t& bad_len) noexcept {
  // Reads without a bounds check, so i must be below bytes.size().
  const std::uint8_t b = bytes[i];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlongs
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // no overlongs
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Input cut off mid-sequence: a final E2 82 gives bad_len 2, so one replacement stands for
    // both bytes.
    if (i + k >= bytes.size()) {
      bad_len = k;
      return 0;
    }
    const std::uint8_t c = bytes[i + k];
    const bool ok = (k == 1) ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      // Byte k is left out of the bad part because it may start a sequence itself: E2 41 gives
      // bad_len 1, and the 41 is still read as "A".
      bad_len = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  return is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_valid_utf8(ByteView bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Needs at < text.size(). It moves at forward by at least one byte even on bad input, so a loop
// over the text ends.
char32_t next_code_point(std::string_view text, std::size_t& at) noexcept {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::size_t bad = 0;
  const std::size_t n = sequence_at(bytes, at, bad);
  if (n == 0) {
    at += bad;
    return kReplacementCharacter;
  }
  // The lead byte's payload bits, then six from each continuation byte.
  constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC, n is 3: the lead gives 0x2, the next byte makes it 0x82 and the last 0x20AC.
  char32_t c = bytes[at] & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (bytes[at + k] & 0x3F);
  at += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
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

std::string decode_utf8_lossy(ByteView bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows into three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

}  // namespace tarn
