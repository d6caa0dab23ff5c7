#pragma once

// The window's fonts. DejaVu Sans draws Latin, Greek, Cyrillic, Armenian, Georgian, Hebrew
// and Arabic letters; fallback fonts merged under it draw what it lacks (ideographs, kana,
// hangul, symbols). The atlas starts with Latin only and gains the glyphs of other
// characters as they show up in the text the window draws, rebuilt between frames.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <imgui.h>

namespace kelvor {

// The text font shipped by Debian's fonts-dejavu-core; it has the ellipsis and U+FFFD that
// the window shows all the time and ImGui's built-in font lacks.
inline constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The text sizes the window uses, in points; kBodySize is the size of unsized text.
inline constexpr std::array<int, 6> kTextSizes = {10, 11, 12, 13, 14, 15};
inline constexpr int kBodySize = 13;

// One face of a font file; a collection (.ttc) holds several, `index` picks one.
struct FontFace {
  const char* path;
  int index;
};

// A fallback font: the first readable face of `faces` is merged under the text font for the
// characters the text font lacks. `covers` names those characters in the log.
struct FallbackFont {
  const char* covers;
  std::span<const FontFace> faces;
};

// Debian's CJK fonts, best first. Face 2 of the Noto collection gives ideographs their
// simplified-Chinese forms; its kana and hangul are the same in every face.
inline constexpr std::array<FontFace, 3> kCjkFaces = {{
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},  // fonts-noto-cjk
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},          // fonts-wqy-microhei
    {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0},            // fonts-wqy-zenhei
}};
// Monochrome symbols and emoji shapes of the Basic Multilingual Plane.
inline constexpr std::array<FontFace, 1> kSymbolFaces = {{
    {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0},  // fonts-symbola
}};
inline constexpr std::array<FallbackFont, 2> kFallbackFonts = {{
    {"CJK ideographs, kana and hangul", kCjkFaces},
    {"symbols", kSymbolFaces},
}};

// The most characters the atlas takes beyond its built-in Latin: enough for everyday Chinese
// text, and it keeps the texture within kMaxAtlasBytes at every text size. Later new
// characters are drawn as the replacement glyph.
inline constexpr std::size_t kMaxExtraGlyphs = 2500;
// The largest font texture (RGBA, as uploaded) that kMaxExtraGlyphs of the widest glyphs
// need.
inline constexpr std::size_t kMaxAtlasBytes = std::size_t{32} << 20;

// One font per text size (ImGui cannot scale a font per widget). Copies share one state: the
// window draws with one copy and the render loop refreshes the atlas through another.
class FontSet {
 public:
  // load adds the fonts to the atlas (the body size first, making it the default) from the
  // TTF file with Latin, General Punctuation and Specials glyphs. When the text font cannot
  // be read it logs one line on standard error and uses ImGui's built-in font at every size.
  // The fallbacks are merged under each size by the first refresh that adds characters; a
  // missing one is then logged once and its characters stay boxes. The caller builds the
  // atlas afterwards. The atlas borrows font data from the FontSet: keep a copy of it for as
  // long as the atlas is built or refreshed.
  // ui_scale multiplies every size in pixels (the window's UI scale).
  static FontSet load(ImFontAtlas& atlas, const char* ttf_path = kFontPath,
                      std::span<const FallbackFont> fallbacks = kFallbackFonts,
                      std::size_t max_extra_glyphs = kMaxExtraGlyphs, float ui_scale = 1.0f);

  [[nodiscard]] ImFont* at(int size) const;
  [[nodiscard]] bool from_file() const noexcept { return from_file_; }
  // fallbacks_found: how many of the fallback fonts were found and merged (none before the
  // first refresh that added characters).
  [[nodiscard]] std::size_t fallbacks_found() const noexcept;

  // note remembers the characters of a text that the atlas lacks, for the next refresh.
  // Drawing code calls it for every text it draws, from inside a frame.
  void note(std::string_view text) const;

  // refresh rebuilds the atlas with the characters noted since the last refresh. ImGui
  // locks the atlas during a frame, so call it between ImGui::Render and the next NewFrame.
  // True when it rebuilt: the renderer must then upload the font texture again. The first
  // time the bound stops a character it logs one line on standard error.
  bool refresh() const;

  // extra_glyphs: how many characters the atlas holds beyond the built-in ranges.
  [[nodiscard]] std::size_t extra_glyphs() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::array<ImFont*, kTextSizes.size()> fonts_{};
  bool from_file_ = false;
};

}  // namespace kelvor
