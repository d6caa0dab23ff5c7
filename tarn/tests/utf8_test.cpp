/*
 * Checks UTF-8 decoding, validation and encoding against each other, first on a table of byte
 * strings run through both whole-string and stepwise decoding, then by a round trip over the code
 * points up to U+10FFFF.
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
  // The number of r in a row is the number of subparts: E2 80 is a valid start of a sequence, so
  // it gives one, but 80 cannot follow E0, so E0 80 AF gives three.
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
    // Character by character the same: each ill-formed subpart is one U+FFFD.
    const std::string_view text(reinterpret_cast<const char*>(row.input.data()), row.input.size());
    std::string again;
    // The loop ends only because next_code_point moves at forward, even on ill-formed bytes.
    for (std::size_t at = 0; at < text.size();) append_utf8(again, next_code_point(text, at));
    EXPECT_EQ(again, row.expected);
  }
}

TEST(Utf8, every_character_encodes_and_decodes_to_itself) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string encoded;
    append_utf8(encoded, c);
    // Surrogates have no UTF-8 form; append_utf8 is expected to write U+FFFD instead, so the
    // encoding is still valid.
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    ASSERT_TRUE(is_valid_utf8(encoded)) << std::hex << static_cast<std::uint32_t>(c);
    std::size_t at = 0;
    ASSERT_EQ(next_code_point(encoded, at), surrogate ? kReplacementCharacter : c)
        << std::hex << static_cast<std::uint32_t>(c);
    // Reading one character must use up the whole encoding, with no bytes left over.
    ASSERT_EQ(at, encoded.size());
  }
  std::string past;
  append_utf8(past, 0x110000);
  EXPECT_EQ(past, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarn
