#include "kelvor/nicknames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

const std::string kAlice = "1a2b3c4d" + std::string(56, 'e');
const std::string kBob = "99887766" + std::string(56, '0');

TEST(Nicknames, shown_beside_the_identity_they_belong_to) {
  Nicknames names;
  EXPECT_EQ(names.display(kAlice), "1a2b3c4d");
  ASSERT_TRUE(names.set(kAlice, "  Alice  ").has_value());
  EXPECT_EQ(names.display(kAlice), "Alice (1a2b3c4d)");
  // The identity is read as a conversation key is: case and "dm:" do not matter.
  std::string upper = kAlice;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(names.display("dm:" + upper), "Alice (1a2b3c4d)");
  EXPECT_EQ(names.find(kAlice), "Alice");
  EXPECT_EQ(names.display(kBob), "99887766");
  // Renamed, then removed with an empty name.
  ASSERT_TRUE(names.set(kAlice, "Al").has_value());
  EXPECT_EQ(names.display(kAlice), "Al (1a2b3c4d)");
  ASSERT_TRUE(names.set(kAlice, "   ").has_value());
  EXPECT_EQ(names.display(kAlice), "1a2b3c4d");
  EXPECT_FALSE(names.find(kAlice));
}

TEST(Nicknames, a_name_that_could_pass_for_another_identity_is_refused) {
  const struct {
    std::string name;
    std::string_view error;
  } cases[] = {
      // Bob's short identity in a name would read as "Bob (99887766) (1a2b3c4d)".
      {"Bob (99887766)", kNicknameBrackets},
      {"Bob [x]", kNicknameBrackets},
      {"Bob \xEF\xBC\x88x\xEF\xBC\x89", kNicknameBrackets},  // fullwidth parentheses
      {"99887766", kNicknameLooksLikeId},
      {"bob 99887766", kNicknameLooksLikeId},
      {"\xEF\xBC\x99\xEF\xBC\x99" "887766", kNicknameLooksLikeId},  // two fullwidth nines first
      // A line break or a direction override would move or mirror the identity after it.
      {"Bob\n99887766", kNicknameInvisible},
      {"Bob\x1b[2K", kNicknameInvisible},
      {"Bob\xE2\x80\xAE", kNicknameInvisible},  // right-to-left override
      {"Bob\xE2\x80\x8B", kNicknameInvisible},  // zero width space
      {"Bob\xC2\x85", kNicknameInvisible},      // next line (C1)
      {std::string(33, 'z'), kNicknameTooLong},
      {"Bob\xFF", kNicknameBadText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Nicknames names;
    ASSERT_TRUE(names.set(kAlice, "Alice").has_value());
    const auto refused = names.set(kAlice, c.name);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_EQ(names.display(kAlice), "Alice (1a2b3c4d)");  // unchanged
  }
  // What is allowed: letters of any script up to 32 characters, short hex words, emoji.
  for (const std::string& name : {std::string(32, 'z'), std::string("\xC3\xA9") + std::string(31, 'x'),
                                 std::string("cafe 1234567"), std::string("Zo\xC3\xAB \xF0\x9F\x99\x82")}) {
    SCOPED_TRACE(name);
    Nicknames names;
    EXPECT_TRUE(names.set(kAlice, name).has_value());
  }
}

TEST(Nicknames, an_identity_that_is_not_one_is_refused) {
  Nicknames names;
  EXPECT_EQ(names.set("xyz", "Alice").error().text(), "bad hex");
  EXPECT_EQ(names.set("abcd", "Alice").error().text(), "bad pubkey");
  EXPECT_EQ(names.display("not an identity"), "not an identity");
}

}  // namespace
}  // namespace kelvor
