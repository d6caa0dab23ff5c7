/*
 * Pins the binary encoding shared by Writer and Reader: little-endian integers, 64-bit counts
 * before byte strings, texts and lists, and 32-bit variant indexes. One test fixes the exact bytes
 * and another reads back what was written. The rest feed the Reader damaged input and expect a
 * DecodeError with an exact text. The last test checks the UTF-8 rule that read_text depends on.
 */
#include "tarn/serial.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace tarn::serial {
namespace {

using test::from_hex;

// The expected bytes are written out by hand, so a change made to Writer and Reader alike would
// still be noticed here.
TEST(SerialWriter, little_endian_layouts) {
  Writer w;
  w.put_u8(0xAB);
  w.put_u16_le(0x1234);
  w.put_u32_le(0x01020304);
  w.put_u64_le(0x1122334455667788);
  w.put_bool(true);
  w.put_option_tag(false);
  w.put_variant(6);
  w.put_bytes(from_hex("cafe"));
  // The count is in bytes, not characters: these two characters take three bytes, 68 c3 a9.
  w.put_text("hé");
  // Fixed bytes get no count, so a reader has to know their length beforehand.
  w.put_fixed(from_hex("0102"));
  EXPECT_EQ(w.bytes(), from_hex("ab 3412 04030201 8877665544332211 01 00 06000000"
                                " 0200000000000000 cafe 0300000000000000 68c3a9 0102"));
}

// The stream holds no field types, so the reads must follow the order of the writes exactly.
TEST(SerialReader, reads_what_the_writer_wrote) {
  Writer w;
  w.put_u16_le(0xBEEF);
  w.put_u32_le(0xDEADBEEF);
  w.put_u64_le(0xFFFFFFFFFFFFFFFF);
  w.put_bytes(from_hex("00ff"));
  w.put_text("text");
  w.put_optional(std::optional<Bytes>(from_hex("aa")), [](Writer& out, const Bytes& b) { out.put_bytes(b); });
  w.put_list(std::vector<std::uint32_t>{7, 8}, [](Writer& out, std::uint32_t v) { out.put_u32_le(v); });
  const Bytes encoded = std::move(w).finish();

  Reader r(encoded);
  EXPECT_EQ(r.read_u16_le().value(), 0xBEEF);
  EXPECT_EQ(r.read_u32_le().value(), 0xDEADBEEFu);
  EXPECT_EQ(r.read_u64_le().value(), 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(r.read_bytes().value(), from_hex("00ff"));
  EXPECT_EQ(r.read_text().value(), "text");
  EXPECT_EQ(r.read_optional<Bytes>([](Reader& in) { return in.read_bytes(); }).value(), from_hex("aa"));
  EXPECT_EQ((r.read_list<std::uint32_t>([](Reader& in) { return in.read_u32_le(); }).value()),
            (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(r.remaining(), 0u);
  // Reading past the end gives an error, not a zero value.
  EXPECT_EQ(test::failure_of(r.read_u8()), "unexpected end of input");
}

// Only 0 and 1 are valid for a bool or an option tag. Other values are not taken as true, so each
// value has a single encoding.
TEST(SerialReader, strict_single_byte_values) {
  struct Row {
    const char* name;
    Bytes input;
    DecodeResult<bool> bool_result;
    DecodeResult<bool> tag_result;
  };
  const auto fail = [](const char* text) { return std::unexpected(DecodeError{text}); };
  const Row rows[] = {
      {"zero", {0}, false, false},
      {"one", {1}, true, true},
      {"two", {2}, fail("invalid bool value 2"), fail("invalid option tag 2")},
      {"0xff", {0xff}, fail("invalid bool value 255"), fail("invalid option tag 255")},
      {"nothing", {}, fail("unexpected end of input"), fail("unexpected end of input")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader bools(row.input);
    EXPECT_EQ(bools.read_bool(), row.bool_result);
    // The first read may have consumed the byte, so the tag is read by a new Reader over the same
    // input.
    Reader tags(row.input);
    EXPECT_EQ(tags.read_option_tag(), row.tag_result);
  }
}

// The bound is exclusive: with 12 members, index 11 is accepted and 12 refused. The error names
// the type and the bound.
TEST(SerialReader, variant_index_must_be_below_member_count) {
  const Bytes ok_input = from_hex("0b000000");
  Reader ok(ok_input);
  EXPECT_EQ(ok.read_variant(12, "CipherSuite").value(), 11u);
  const Bytes bad_input = from_hex("0c000000");
  Reader bad(bad_input);
  EXPECT_EQ(test::failure_of(bad.read_variant(12, "CipherSuite")),
            "invalid variant index 12 for CipherSuite, expected below 12");
  const Bytes huge_input = from_hex("ffffffff");
  Reader huge(huge_input);
  EXPECT_FALSE(huge.read_variant(4, "KemAlgorithm").has_value());
  const Bytes short_input_input = from_hex("000000");
  // Three of the four index bytes are present, which is reported as short input and not as a bad
  // index.
  Reader short_input(short_input_input);
  EXPECT_EQ(test::failure_of(short_input.read_variant(4, "KemAlgorithm")), "unexpected end of input");
}

// A count is only a claim by the sender. A count of 3 before two bytes, or one of 2^63, must end
// in a plain decode error and not in a huge allocation.
TEST(SerialReader, counts_are_not_trusted_beyond_the_input) {
  struct Row {
    const char* name;
    Bytes input;
  };
  const Row rows[] = {
      {"byte string count past the end", from_hex("0300000000000000 aabb")},
      {"huge byte string count", from_hex("ffffffffffffffff aabb")},
      {"count 2^63", from_hex("0000000000000080")},
      {"count cut short", from_hex("01000000")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reader bytes_reader(row.input);
    EXPECT_EQ(test::failure_of(bytes_reader.read_bytes()), "unexpected end of input");
    Reader list_reader(row.input);
    // The same bytes are read as a list. In the first row the list claims three elements, but two
    // bytes cannot hold the 8-byte count of the first one.
    auto list = list_reader.read_list<Bytes>([](Reader& in) { return in.read_bytes(); });
    EXPECT_EQ(test::failure_of(list), "unexpected end of input");
  }
}

// The first element decodes to 1, yet the result is the error alone: a list is returned whole or
// not at all.
TEST(SerialReader, list_fails_on_a_bad_element) {
  // Two u32 elements announced, the second is cut short.
  const Bytes r_input = from_hex("0200000000000000 01000000 0200");
  Reader r(r_input);
  auto list = r.read_list<std::uint32_t>([](Reader& in) { return in.read_u32_le(); });
  EXPECT_EQ(test::failure_of(list), "unexpected end of input");
}

TEST(SerialReader, text_must_be_utf8) {
  const Bytes good_input = from_hex("0400000000000000 f09d849e");
  Reader good(good_input);
  EXPECT_EQ(good.read_text().value(), "\xf0\x9d\x84\x9e");
  // The count is right and both bytes are present, so only the UTF-8 check can refuse this. c0 80
  // is an overlong form of U+0000.
  const Bytes bad_input = from_hex("0200000000000000 c080");
  Reader bad(bad_input);
  EXPECT_EQ(test::failure_of(bad.read_text()), "invalid UTF-8 in text");
}

// The rows sit on the borders of the valid ranges. ed 9f bf is U+D7FF and valid, while ed a0 80
// would be the surrogate U+D800; f4 8f bf bf is U+10FFFF, and f4 90 80 80 would be one beyond it.
// Overlong forms are refused because they spell a code point in more bytes than it needs.
TEST(Utf8, accepts_exactly_well_formed_sequences) {
  struct Row {
    const char* name;
    const char* hex;
    bool valid;
  };
  const Row rows[] = {
      {"empty", "", true},
      {"ascii", "616263", true},
      {"two-byte", "c3a9", true},
      {"three-byte", "e282ac", true},
      {"four-byte", "f09d849e", true},
      {"largest code point", "f48fbfbf", true},
      {"last before surrogates", "ed9fbf", true},
      {"first after surrogates", "ee8080", true},
      {"overlong two-byte", "c080", false},
      {"overlong C1", "c1bf", false},
      {"overlong three-byte", "e08080", false},
      {"overlong four-byte", "f08f bfbf", false},
      {"surrogate", "eda080", false},
      {"above U+10FFFF", "f4908080", false},
      {"lead F5", "f5808080", false},
      {"lone continuation", "80", false},
      {"truncated two-byte", "c3", false},
      {"truncated three-byte", "e282", false},
      {"bad continuation", "e228ac", false},
      {"byte FF", "ff", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes bytes = from_hex(row.hex);
    EXPECT_EQ(is_valid_utf8(std::string(bytes.begin(), bytes.end())), row.valid);
  }
}

}  // namespace
}  // namespace tarn::serial
