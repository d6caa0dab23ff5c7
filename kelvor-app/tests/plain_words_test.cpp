/*
 * Feeds plain_words a table of texts and expected results: known internal phrases are replaced
 * wherever they stand in a longer status line, and other text comes back unchanged.
 */
#include "kelvor/plain_words.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(PlainWords, internal_phrases_become_plain_and_the_rest_stays) {
  struct Row {
    const char* text;
    const char* plain;
  };
  // In the first row the prefix and the retry countdown survive; the layered error between them is
  // exchanged as a whole.
  const Row rows[] = {
      {"Connection lost: TARN recv: IO error: early eof - retrying in 3 s",
       "Connection lost: the relay closed the connection - retrying in 3 s"},
      {"Send failed: bad pubkey", "Send failed: that is not an identity (64 hexadecimal digits)"},
      {"bad hex", "that is not an identity (64 hexadecimal digits)"},
      {"Send failed: no key for recipient",
       "Send failed: no key from this person on the relay yet; they have to be online once"},
      {"Kyber768 + Falcon512 + AES256", "Kyber768 + Falcon512 + AES256"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(plain_words(row.text), row.plain);
  }
}

}  // namespace
}  // namespace kelvor
