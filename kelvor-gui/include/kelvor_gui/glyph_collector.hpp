#pragma once

// Which characters the font atlas still lacks. The window draws text in any script, but an
// atlas with every ideograph at every text size is slow to build and large, so it starts with
// Latin and gains glyphs as characters show up in the text the window draws. The collector
// decides which code points to ask for; it knows nothing of ImGui, so it runs in plain tests.

#include <bitset>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kelvor {

// A closed range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The highest code point the atlas can hold: this ImGui build stores characters as 16-bit
// units, and draws anything above the Basic Multilingual Plane as U+FFFD.
inline constexpr char32_t kMaxAtlasCodePoint = 0xFFFF;

// decode_utf8: the code points of a UTF-8 text. Each ill-formed sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate, a value past
// U+10FFFF) becomes one U+FFFD, and decoding resumes at the next byte, so no well-formed
// character after a bad byte is lost.
[[nodiscard]] std::vector<char32_t> decode_utf8(std::string_view text);

class GlyphCollector {
 public:
  // GlyphCollector: the atlas always holds `built_in`; at most `max_extra` further code points
  // are ever asked for, which bounds the atlas's texture.
  GlyphCollector(std::span<const CodePointRange> built_in, std::size_t max_extra);

  // note queues every code point of the text that the atlas neither holds nor was asked for,
  // in the order they appear. Control characters and code points the atlas cannot hold are
  // skipped (they are never drawn as glyphs of their own). Once the bound is reached the rest
  // are dropped for good and overflowed() turns true.
  void note(std::string_view text);

  [[nodiscard]] bool has_pending() const noexcept { return !pending_.empty(); }

  // take returns the code points queued since the last take, in the order noted; from then on
  // they belong to requested().
  [[nodiscard]] std::vector<char32_t> take();

  // requested: every code point taken so far, ascending: the glyphs the atlas holds beyond
  // the built-in ranges.
  [[nodiscard]] const std::vector<char32_t>& requested() const noexcept { return requested_; }

  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

  // atlas_ranges: the built-in ranges plus the requested code points, merged where adjacent, in
  // ascending order: what the atlas must hold after the next rebuild.
  [[nodiscard]] std::vector<CodePointRange> atlas_ranges() const;

 private:
  [[nodiscard]] bool is_built_in(char32_t c) const noexcept;

  std::vector<CodePointRange> built_in_;
  std::size_t max_extra_;
  // Code points queued, requested or dropped: each is looked at once.
  std::bitset<kMaxAtlasCodePoint + 1> seen_;
  std::vector<char32_t> pending_;
  std::vector<char32_t> requested_;
  bool overflowed_ = false;
};

}  // namespace kelvor
