/*
 * Characters beyond Latin must be drawn with real glyphs once they have turned up in some text,
 * while the font atlas stays within its bound. Text is handed to note, refresh then adds what is
 * new and reports whether anything was, and lookups find the new glyphs from then on. The fixture
 * does this on an atlas of its own; the last test goes through the whole window, where received
 * and typed text takes the same path. Most tests need the fallback fonts installed, while one
 * names font files that do not exist.
 */
#include "kelvor_gui/fonts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "headless_ui.hpp"
#include "kelvor_gui/glyph_collector.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

using test::HeadlessUi;

// One greeting per script the window must draw, with the font expected to draw it.
struct Sample {
  // Names the sample in a failure's trace; it plays no part in the checks.
  const char* script;
  const char* text;
};
// The order matters: the window test at the end picks the Chinese and Korean samples by their
// index, 7 and 9.
constexpr std::array<Sample, 12> kSamples = {{
    {"latin extended", "\u0141\u00f3d\u017a \u0219i \u0103"},
    {"greek", "\u0393\u03b5\u03b9\u03b1 \u03c3\u03bf\u03c5"},
    {"cyrillic", "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435"},
    {"armenian", "\u0532\u0561\u0580\u0565\u0582"},
    {"georgian", "\u10d2\u10d0\u10db\u10d0\u10e0\u10ef\u10dd\u10d1\u10d0"},
    {"hebrew", "\u05e9\u05dc\u05d5\u05dd"},
    {"arabic", "\u0645\u0631\u062d\u0628\u0627"},
    {"chinese", "\u4f60\u597d\u4e16\u754c"},
    {"japanese kana", "\u3053\u3093\u306b\u3061\u306f \u30ab\u30bf\u30ab\u30ca"},
    {"korean hangul", "\uc548\ub155\ud558\uc138\uc694"},
    {"fullwidth punctuation", "\u3001\u3002\uff01"},
    {"symbols", "\u2603 \u2665 \u2713 \u263a"},
}};

// A FontSet on an atlas of its own, built as the program builds it at start.
class Fonts : public ::testing::Test {
 protected:
  // The load registers the fonts and Build then draws the starting glyphs, so both must be done
  // before a test looks anything up. EXPECT is used because gtest's fatal assertions cannot stand
  // in a constructor.
  Fonts() : fonts(FontSet::load(atlas)) { EXPECT_TRUE(atlas.Build()); }

  // Four bytes for each pixel, as in an RGBA texture. The sides are widened before they are
  // multiplied, so the product is not formed in int.
  [[nodiscard]] std::size_t texture_bytes() const {
    return static_cast<std::size_t>(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight) * 4;
  }

  // Declared before fonts, which is loaded into it and so needs it built first and destroyed last.
  ImFontAtlas atlas;
  FontSet fonts;
};

TEST_F(Fonts, every_script_gets_its_glyphs_at_every_size_after_a_refresh) {
  ASSERT_TRUE(fonts.from_file());
  // Measured before any fallback glyph is added, to be compared at the end with the width after
  // the refresh.
  const float latin_before = fonts.at(kBodySize)->CalcTextSizeA(13, FLT_MAX, 0, "Velantra").x;
  for (const Sample& sample : kSamples) fonts.note(sample.text);
  EXPECT_TRUE(fonts.refresh());
  EXPECT_FALSE(fonts.refresh()) << "nothing new was noted since";
  ASSERT_EQ(fonts.fallbacks_found(), kFallbackFonts.size())
      << "fonts-noto-cjk and fonts-symbola are installed by scripts/lib.sh";

  for (const Sample& sample : kSamples) {
    SCOPED_TRACE(sample.script);
    for (const int size : kTextSizes) {
      SCOPED_TRACE(size);
      for (const char32_t c : decode_utf8(sample.text)) {
        // The lookup without fallback gives null for a missing character. The ordinary one would
        // return the replacement glyph and hide the gap.
        EXPECT_NE(fonts.at(size)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
            << "U+" << std::hex << static_cast<unsigned>(c);
      }
    }
  }
  // Latin keeps the text font's look: the same advances as before the fallbacks joined.
  EXPECT_EQ(fonts.at(kBodySize)->CalcTextSizeA(13, FLT_MAX, 0, "Velantra").x, latin_before);
}

TEST_F(Fonts, a_mixed_message_measures_as_its_own_glyphs_not_as_replacements) {
  const std::string message = "Hi \u041f\u0440\u0438\u0432\u0435\u0442 \u4f60\u597d\u4e16\u754c";
  // This pointer is used again after the refresh, so the test also relies on refresh keeping the
  // font object in place while its glyphs change.
  ImFont* font = fonts.at(kBodySize);
  // Measuring at the font's own size means a scale of 1, so the width is simply the sum of the
  // advances added up below.
  const auto width = [&] { return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, message.c_str()).x; };
  // Before the refresh every character beyond Latin is the replacement glyph.
  float as_replacements = 0;
  for (const char32_t c : decode_utf8(message)) {
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    as_replacements += glyph != nullptr ? glyph->AdvanceX : font->FallbackAdvanceX;
  }
  EXPECT_FLOAT_EQ(width(), as_replacements);

  fonts.note(message);
  ASSERT_TRUE(fonts.refresh());
  float own_glyphs = 0;
  for (const char32_t c : decode_utf8(message)) {
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    ASSERT_NE(glyph, nullptr);
    own_glyphs += glyph->AdvanceX;
  }
  EXPECT_FLOAT_EQ(width(), own_glyphs);
  EXPECT_NE(width(), as_replacements);
  // An ideograph is a full em of the text font wide (U+2003 EM SPACE), not squeezed.
  EXPECT_NEAR(font->FindGlyphNoFallback(0x4F60)->AdvanceX, font->FindGlyphNoFallback(0x2003)->AdvanceX, 0.05);
}

TEST_F(Fonts, the_atlas_stays_within_its_bound) {
  const std::size_t before = texture_bytes();
  std::string ideographs;
  // Runs 50 characters past the bound, so that some of them must be turned away.
  for (char32_t c = 0x4E00; c < 0x4E00 + kMaxExtraGlyphs + 50; ++c) {
    // Encodes three-byte UTF-8 by hand, which fits since the whole range lies between U+0800 and
    // U+FFFF. U+4E00, for example, becomes E4 B8 80.
    ideographs += static_cast<char>(0xE0 | (c >> 12));
    ideographs += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    ideographs += static_cast<char>(0x80 | (c & 0x3F));
  }
  testing::internal::CaptureStderr();
  fonts.note(ideographs);
  ASSERT_TRUE(fonts.refresh());
  fonts.note("\u4f60\u0416");  // past the bound too, and logged no more
  // U+4F60 is already in, being the 353rd ideograph noted above, and the full atlas takes no
  // U+0416, so there is nothing to rebuild for.
  EXPECT_FALSE(fonts.refresh());
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(fonts.extra_glyphs(), kMaxExtraGlyphs);
  EXPECT_LE(texture_bytes(), kMaxAtlasBytes);
  EXPECT_GT(texture_bytes(), before);
  ImFont* font = fonts.at(15);
  // Characters are accepted in the order they were noted, so the last one within the bound has a
  // glyph and the very next has none.
  EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(0x4E00 + kMaxExtraGlyphs - 1)), nullptr);
  EXPECT_EQ(font->FindGlyphNoFallback(static_cast<ImWchar>(0x4E00 + kMaxExtraGlyphs)), nullptr);
  EXPECT_EQ(font->FindGlyphNoFallback(0x416), nullptr);
  // Comparing the whole log also shows that the line was written once, although more characters
  // were refused after the first refresh.
  EXPECT_EQ(log,
            "font atlas full (2500 characters beyond Latin); further new characters are drawn as boxes\n");
  std::cout << "atlas: " << atlas.TexWidth << "x" << atlas.TexHeight << " at the bound, " << before
            << " bytes at start\n";
}

TEST(FontsWithoutFallbacks, a_missing_fallback_is_logged_once_and_the_rest_still_draws) {
  static constexpr std::array<FontFace, 2> kNowhere = {
      {{"/nonexistent/cjk.ttc", 0}, {"/nonexistent/other.ttf", 0}}};
  const std::array<FallbackFont, 1> kFallbacks = {{{"CJK ideographs", kNowhere}}};
  ImFontAtlas atlas;
  testing::internal::CaptureStderr();
  const FontSet fonts = FontSet::load(atlas, kFontPath, kFallbacks);
  ASSERT_TRUE(atlas.Build());
  fonts.note("\u0416 \u4f60");
  // Succeeds although the ideograph has no font, because U+0416 comes from the text font itself
  // and is new to the atlas.
  EXPECT_TRUE(fonts.refresh());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "no font for CJK ideographs (looked for /nonexistent/cjk.ttc, /nonexistent/other.ttf); they are "
            "drawn as boxes\n");
  EXPECT_EQ(fonts.fallbacks_found(), 0u);
  EXPECT_NE(fonts.at(kBodySize)->FindGlyphNoFallback(0x416), nullptr);
  EXPECT_EQ(fonts.at(kBodySize)->FindGlyphNoFallback(0x4F60), nullptr);
}

// The window end to end without a screen: text it receives or the user types in any script
// is drawn with real glyphs from the next frame on, and typed text reaches the input as is.
TEST(WindowScripts, received_and_typed_text_get_their_glyphs) {
  HeadlessUi ui;
  test::Fixture f;
  ChatWindow window(ui.fonts());
  ui.frame(window, f.app);
  std::vector<ChatMessage> received;
  for (const Sample& sample : kSamples) received.push_back(test::message_on("kelvor", sample.text));
  f.cells.inbox->set(received);
  ui.frame(window, f.app);  // drawn with replacement glyphs; the atlas grows after it

  ui.click(window, f.app, HeadlessUi::centre(window.layout().input_min, window.layout().input_max));
  const std::string typed = "\u041f\u0440\u0438\u0432\u0435\u0442 \u05e9\u05dc\u05d5\u05dd \ud55c\uae00";
  ui.type(window, f.app, typed);
  EXPECT_EQ(f.app.input, typed);

  ImFont* font = ui.fonts().at(kBodySize);
  // Two received samples, Chinese and Korean, and the typed text, which mixes Cyrillic, Hebrew and
  // Hangul, so both ways into the window are covered.
  for (const std::string& text : {std::string(kSamples[7].text), std::string(kSamples[9].text), typed}) {
    SCOPED_TRACE(text);
    for (const char32_t c : decode_utf8(text)) {
      EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
          << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

}  // namespace
}  // namespace kelvor
