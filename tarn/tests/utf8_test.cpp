/*
 * Runs a table of byte sequences through decode_utf8_lossy and is_valid_utf8, checking the decoded
 * text and the verdict for each row.
 */
#include "tarn/utf8.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Utf8, lossy_decoding_replaces_each_maximal_ill_formed_subpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    velantra_pqc::Bytes input;
    std::string expected;
    bool valid;
  };
  // The number of r a row expects is the point: E2 80 could still begin a character, so the pair
  // gives one r, while E0 80 AF gives three, because 80 cannot follow E0 and each byte then fails
  // alone.
  const Row rows[] = {
      {"ascii", {'a', 'b'}, "ab", true},
      {"two-byte", {0xC3, 0xA9}, "\xC3\xA9", true},
      {"ellipsis", {0xE2, 0x80, 0xA6}, "\xE2\x80\xA6", true},
      {"four-byte", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80", true},
      {"lone continuation", {0x80}, r, false},
      {"truncated three-byte at end", {'a', 0xE2, 0x80}, "a" + r, false},
      {"truncated then ascii", {0xE2, 0x80, 'b'}, r + "b", false},
      {"overlong two-byte", {0xC0, 0xAF}, r + r, false},
      {"overlong three-byte", {0xE0, 0x80, 0xAF}, r + r + r, false},
      {"surrogate", {0xED, 0xA0, 0x80}, r + r + r, false},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, r + r + r + r, false},
      {"invalid lead", {0xFF, 'x'}, r + "x", false},
      {"empty", {}, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_utf8_lossy(row.input), row.expected);
    EXPECT_EQ(is_valid_utf8(row.input), row.valid);
  }
}

}  // namespace
}  // namespace tarn
