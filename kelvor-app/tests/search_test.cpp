#include "kelvor/search.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvor {
namespace {

TEST(Search, ascii_case_is_ignored_and_utf8_stays_whole) {
  const struct {
    std::string_view text, needle;
    bool found;
  } cases[] = {
      {"Hello World", "world", true},
      {"hello world", "WORLD", true},
      {"hello", "", true},
      {"", "a", false},
      {"hell", "hello", false},
      {"Gr\xC3\xBC\xC3\x9F" "e", "gr\xC3\xBC\xC3\x9F", true},  // "Grüße" holds "grüß"
      // Only ASCII folds: a character's bytes never match part of another's.
      {"\xC3\xA9", "\xC3\x89", false},       // é is not É
      {"\xD0\x90", "\xD0\xB0", false},       // Cyrillic А is not а (no folding beyond ASCII)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contains_text(c.text, c.needle), c.found);
  }
}

TEST(Search, one_conversation_and_all_of_them) {
  History history;
  std::vector<Channel> channels = {{"kelvor", "#kelvor", 0, false}, {"ops", "#ops", 0, false}};
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"kelvor", "Deploy today"}, {"kelvor", "lunch?"}, {"ops", "deploy failed"}, {"kelvor", "DEPLOYED"}}) {
    history.append(key, test::message_on(key, text));
  }
  EXPECT_EQ(matching_rows(history.at("kelvor"), "deploy"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(matching_rows(history.at("kelvor"), "nothing"), (std::vector<std::size_t>{}));
  EXPECT_EQ(search_all(history, channels, "deploy"),
            (std::vector<SearchHit>{{"kelvor", 0, "Deploy today"}, {"kelvor", 2, "DEPLOYED"}, {"ops", 0, "deploy failed"}}));
  EXPECT_TRUE(search_all(history, channels, "").empty());

  // Bounded, however many messages match.
  for (std::size_t i = 0; i < kMaxSearchHits + 10; ++i) history.append("ops", test::message_on("ops", "x"));
  EXPECT_EQ(search_all(history, channels, "x").size(), kMaxSearchHits);
}

}  // namespace
}  // namespace kelvor
