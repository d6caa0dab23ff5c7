#include "kelvor_gui/wide_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelvor {
namespace {

// holds_16_bit_only: no sequence in text is longer than three bytes, so a toolkit with 16-bit
// characters keeps every one.
bool holds_16_bit_only(const std::string& text) {
  for (const char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xF8) == 0xF0) return false;
  }
  return true;
}

TEST(WideText, every_plane_survives_the_round_trip_through_the_toolkit) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"ascii", "hello"},
      {"emoji with a skin tone and a flag",
       "\U0001F600 \U0001F389 \U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA"},
      {"supplementary ideograph and the last plane", "\U00020BB7 \U0010FFFD"},
      // A private-use character typed for real must not be read back as a stand-in's meaning.
      {"private use typed by the user", "\uE000\uE001\uF8FF"},
      {"mixed with Hebrew and line breaks", "\u05E9\u05DC\u05D5\u05DD\n\U0001F600\nend"},
      {"empty", ""},
  };
  StandIns stand_ins;
  // Bound before: the same characters come back whatever was bound earlier.
  (void)stand_ins.to_buffer("\U0001F40D");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string buffer = stand_ins.to_buffer(row.text);
    EXPECT_TRUE(holds_16_bit_only(buffer));
    EXPECT_EQ(stand_ins.to_text(buffer), row.text);
  }
}

TEST(WideText, one_character_keeps_one_stand_in_and_bmp_text_passes_unchanged) {
  StandIns stand_ins;
  EXPECT_EQ(stand_ins.stand_in(U'a'), U'a');
  EXPECT_EQ(stand_ins.stand_in(U'\u00E9'), U'\u00E9');
  const char32_t grin = stand_ins.stand_in(U'\U0001F600');
  EXPECT_GE(grin, kFirstStandIn);
  EXPECT_LE(grin, kLastStandIn);
  EXPECT_EQ(stand_ins.stand_in(U'\U0001F600'), grin);
  EXPECT_NE(stand_ins.stand_in(U'\U0001F601'), grin);
  EXPECT_EQ(stand_ins.bound(), 2u);
  EXPECT_EQ(stand_ins.to_buffer("caf\u00E9"), "caf\u00E9");
}

TEST(WideText, invalid_input_becomes_the_replacement_character_and_a_full_table_too) {
  StandIns stand_ins;
  // A cut-short sequence is one character not there, as everywhere text is decoded.
  EXPECT_EQ(stand_ins.to_buffer(std::string("a\xF0\x9F"
                                            "b")),
            "a\uFFFDb");
  EXPECT_EQ(stand_ins.to_buffer(std::string("\xC0\xAF")), "\uFFFD\uFFFD");  // overlong '/'
  std::string out;
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");

  for (char32_t c = 0x10000; stand_ins.bound() <= kLastStandIn - kFirstStandIn; ++c)
    (void)stand_ins.stand_in(c);
  EXPECT_EQ(stand_ins.stand_in(U'\U0010FFFD'), U'\uFFFD');
  EXPECT_EQ(stand_ins.to_text(stand_ins.to_buffer("\U00010000")), "\U00010000");  // bound ones still map
}

}  // namespace
}  // namespace kelvor
