/*
 * Checks the helpers for secret bytes and hex text, and the two text forms of PqcError. The tests
 * share no state, so each can run alone or in any order. Expected values are mostly written out by
 * hand; the exceptions are the full-range hex round trip and the random bytes, which are compared
 * with each other. The byte comparison is tested hardest, because a position it missed would let
 * unequal data pass as equal.
 */
#include "velantra_pqc/secure.hpp"

#include <gtest/gtest.h>

#include "velantra_pqc/error.hpp"

namespace velantra_pqc {
namespace {

TEST(Secure, ct_equal_compares_content_and_length) {
  const Bytes a = {1, 2, 3};
  EXPECT_TRUE(ct_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2}));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
}

// A single differing bit is found wherever it sits: in a whole word, in the tail after the last
// word, at either end; lengths around the word size.
TEST(Secure, ct_equal_finds_one_flipped_bit_anywhere) {
  for (const std::size_t len :
       {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{17}, std::size_t{1568}}) {
    Bytes a(len);
    // Neighbouring bytes differ, and values wrap at 256: index 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < len; ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 11);
    ASSERT_TRUE(ct_equal(a, a)) << len;
    for (std::size_t at = 0; at < len; ++at) {
      // 0x01 and 0x80 are the two ends of a byte, so a comparison that lost its top or bottom bit
      // would show up here.
      for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
        Bytes b = a;
        b[at] ^= bit;
        ASSERT_FALSE(ct_equal(a, b)) << "length " << len << " byte " << at;
      }
    }
  }
}

TEST(Secure, secret_bytes_move_leaves_source_empty) {
  // The temporary Bytes is gone after this line, so the 9 read at the end depends on SecretBytes
  // holding its own copy.
  SecretBytes a(ByteView(Bytes{9, 9, 9}));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.view()[0], 9);
}

TEST(Secure, random_bytes_differ_between_calls) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so a failure means the source
  // repeats itself.
  EXPECT_NE(a, b);
}

TEST(Secure, to_hex_is_lowercase_in_byte_order) {
  EXPECT_EQ(to_hex(Bytes{0x01, 0xab, 0xff}), "01abff");
}

TEST(Secure, from_hex_reads_either_case_and_refuses_the_rest) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(from_hex("01abFF"), (Bytes{0x01, 0xab, 0xff}));
  EXPECT_EQ(from_hex(""), Bytes{});
  const Bytes all = [] {
    Bytes b(256);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
  }();
  EXPECT_EQ(from_hex(to_hex(all)), all);
  // Odd lengths, and the characters just outside each digit range.
  for (const char* bad : {"0", "abc", "0g", "/0", ":0", "@0", "G0", "`0", "0 ", " 0", "+1", "0x"}) {
    SCOPED_TRACE(bad);
    // Signs, spaces and a 0x prefix are refused too, although strtol-style parsing would take
    // them.
    EXPECT_FALSE(from_hex(bad).has_value());
  }
}

TEST(PqcError, display_texts) {
  struct Row {
    PqcError error;
    const char* text;
  };
  const Row rows[] = {
      {PqcError::key_gen("no seed"), "key generation failed: no seed"},
      {PqcError::encapsulate("invalid key"), "encapsulation failed: invalid key"},
      {PqcError::decapsulate("invalid ciphertext"), "decapsulation failed: invalid ciphertext"},
      {PqcError::sign("invalid seed size"), "signing failed: invalid seed size"},
      {PqcError::verify("invalid signature"), "verification failed: invalid signature"},
      {PqcError::invalid_key_size(10, 32), "invalid key size: got 10, expected 32"},
      {PqcError::invalid_signature_size(1, 2), "invalid signature size: got 1, expected 2"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.text);
  }
  EXPECT_EQ(PqcError::key_gen("no seed").diagnostic(), "KeyGen(\"no seed\")");
  EXPECT_EQ(PqcError::invalid_key_size(10, 32).diagnostic(), "InvalidKeySize { got: 10, expected: 32 }");
}

}  // namespace
}  // namespace velantra_pqc
