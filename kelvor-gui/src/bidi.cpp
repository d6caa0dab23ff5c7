#include "kelvor_gui/bidi.hpp"

#include <fribidi.h>

#include <vector>

#include "kelvor_gui/wide_text.hpp"

namespace kelvor {
namespace {

// Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic and the presentation forms.
bool right_to_left_block(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF);
}

std::u32string visual_line(const std::u32string& line) {
  if (line.empty()) return line;
  std::vector<FriBidiChar> logical(line.begin(), line.end());
  std::vector<FriBidiChar> visual(logical.size() + 1);
  FriBidiParType direction = FRIBIDI_PAR_ON;
  const auto length = static_cast<FriBidiStrIndex>(logical.size());
  // Reordering, mirroring and Arabic shaping with ligatures, as the library's own one-call
  // form does them.
  if (fribidi_log2vis(logical.data(), length, &direction, visual.data(), nullptr, nullptr, nullptr) == 0) {
    return line;
  }
  std::u32string out;
  out.reserve(logical.size());
  for (FriBidiStrIndex i = 0; i < length; ++i) {
    // A letter merged into a ligature leaves a filler behind, which draws as nothing.
    if (visual[static_cast<std::size_t>(i)] == FRIBIDI_CHAR_FILL) continue;
    out += static_cast<char32_t>(visual[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace

bool has_right_to_left(std::string_view text) {
  // Every such letter is encoded from lead byte 0xD6 (U+0590) up, or in the three-byte forms
  // of U+FB1D and above; a quick scan rules most text out before decoding.
  bool maybe = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0xD6 && byte <= 0xDF) || byte == 0xEF) {
      maybe = true;
      break;
    }
  }
  if (!maybe) return false;
  for (const char32_t c : utf32_from_utf8(text)) {
    if (right_to_left_block(c)) return true;
  }
  return false;
}

std::string visual_text(std::string_view text) {
  if (!has_right_to_left(text)) return std::string(text);
  const std::u32string all = utf32_from_utf8(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = all.find(U'\n', start);
    const std::u32string line =
        all.substr(start, end == std::u32string::npos ? std::u32string::npos : end - start);
    for (const char32_t c : visual_line(line)) append_utf8(out, c);
    if (end == std::u32string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace kelvor
