/*
 * Checks how text becomes a list of characters for a glyph atlas to load. decode_utf8 turns bytes
 * into code points, with U+FFFD standing in for ill-formed input. GlyphCollector::note queues
 * those that the built-in ranges lack, and take hands the queue over and empties it. What was
 * asked for stays on record after take, and that record stops repeats, counts against the bound
 * and feeds atlas_ranges.
 */
#include "kelvor_gui/glyph_collector.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// Latin and the replacement character, as the window's atlas starts.
constexpr std::array<CodePointRange, 2> kBuiltIn = {{{0x20, 0x17F}, {0xFFF0, 0xFFFF}}};

TEST(DecodeUtf8, ill_formed_bytes_become_one_replacement_each_and_decoding_resumes) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<char32_t> expected;
  };
  // The number of replacements depends on where a sequence stops being possible. E4 BD could still
  // begin a character, so the pair gives one U+FFFD. E0 cannot be followed by 80, so E0 80 AF
  // gives three, one for each byte.
  const std::vector<Row> rows = {
      {"ascii", "ab", {'a', 'b'}},
      {"two to four bytes", "\u00e9\u0416\u4f60\U0001F600", {0xE9, 0x416, 0x4F60, 0x1F600}},
      {"stray continuation", "\x80Z", {0xFFFD, 'Z'}},
      // The start of a sequence cut short is one character missing, as decode_utf8_lossy
      // shows it.
      {"cut short at the end", "a\xe4\xbd", {'a', 0xFFFD}},
      {"cut short before a character", "\xe4\u0416", {0xFFFD, 0x416}},
      {"overlong slash", "\xc0\xaf", {0xFFFD, 0xFFFD}},
      {"overlong three bytes", "\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate", "\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"invalid lead", "\xff", {0xFFFD}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_utf8(row.text), row.expected);
  }
}

TEST(GlyphCollector, queues_exactly_the_characters_the_atlas_lacks) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<char32_t> expected;
  };
  // Expected lists are in order of first appearance. Replacements for bad bytes queue nothing
  // because U+FFFD lies in the built-in FFF0-FFFF range. Tab and newline lie outside both ranges
  // and still must not be queued.
  const std::vector<Row> rows = {
      {"latin only", "Grüße, café \u0153uvre", {}},
      {"cyrillic",
       "\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435",  // Здравствуйте
       {0x417, 0x434, 0x440, 0x430, 0x432, 0x441, 0x442, 0x443, 0x439, 0x435}},
      {"cjk", "\u4f60\u597d", {0x4F60, 0x597D}},
      {"mixed, each once", "hi \u0416 \u4f60 \u0416\u4f60 \uac00", {0x416, 0x4F60, 0xAC00}},
      {"invalid utf-8 asks for nothing but what is well formed",
       "\xe4\xbd"
       "\xff\u05d0",
       {0x5D0}},
      {"controls and characters above the plane", "\u0085\t\n\U0001F600\u2603", {0x2603}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh collector: U+4F60 occurs in two rows and would not be queued a second
    // time.
    GlyphCollector collector(kBuiltIn, 100);
    collector.note(row.text);
    EXPECT_EQ(collector.has_pending(), !row.expected.empty());
    EXPECT_EQ(collector.take(), row.expected);
    EXPECT_FALSE(collector.has_pending());
  }
}

TEST(GlyphCollector, asks_once_for_a_character_already_queued_or_taken) {
  GlyphCollector collector(kBuiltIn, 100);
  collector.note("\u4f60");
  collector.note("\u4f60\u597d");
  EXPECT_EQ(collector.take(), (std::vector<char32_t>{0x4F60, 0x597D}));
  collector.note("\u597d\u4f60\u0416");
  EXPECT_EQ(collector.take(), std::vector<char32_t>{0x416});
  // Unlike take, requested gives ascending order: U+0416 comes first though it was noted last.
  EXPECT_EQ(collector.requested(), (std::vector<char32_t>{0x416, 0x4F60, 0x597D}));
  collector.note("\u0416\u4f60");
  EXPECT_FALSE(collector.has_pending());
}

TEST(GlyphCollector, stops_at_its_bound_and_keeps_to_it) {
  GlyphCollector collector(kBuiltIn, 3);
  collector.note("\u4e00\u4e01");
  EXPECT_FALSE(collector.overflowed());
  EXPECT_EQ(collector.take().size(), 2u);
  // Taking does not free room: two of the three places are used, so only U+4E02 fits and the other
  // two are dropped.
  collector.note("\u4e02\u4e03\u4e04");
  EXPECT_TRUE(collector.overflowed());
  EXPECT_EQ(collector.take(), std::vector<char32_t>{0x4E02});
  // A dropped character stays dropped, also when it shows up again.
  collector.note("\u4e03");
  EXPECT_FALSE(collector.has_pending());
  EXPECT_EQ(collector.requested().size(), 3u);
}

TEST(GlyphCollector, atlas_ranges_merge_requested_characters_with_the_built_in_ones) {
  GlyphCollector collector(kBuiltIn, 100);
  // U+0180 to U+0182, noted out of order, adjoin the built-in end 17F and extend that range to
  // 182. U+FFF0 is built in already and adds nothing.
  collector.note("\u0180\u0182\u0181\u4f60\u4f61\ufff0");
  (void)collector.take();
  const std::vector<CodePointRange> ranges = collector.atlas_ranges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].first, 0x20u);
  EXPECT_EQ(ranges[0].last, 0x182u);
  EXPECT_EQ(ranges[1].first, 0x4F60u);
  EXPECT_EQ(ranges[1].last, 0x4F61u);
  EXPECT_EQ(ranges[2].first, 0xFFF0u);
  EXPECT_EQ(ranges[2].last, 0xFFFFu);
}

}  // namespace
}  // namespace kelvor
