#include "kelvor_cli/peers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kelvor_cli {
namespace {

std::string identity(std::string_view start, char fill) {
  std::string id(start);
  id.resize(kIdentityDigits, fill);
  return id;
}

// numbered: a distinct identity for each n, none sharing a prefix with the others above.
std::string numbered(unsigned n) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", n);
  return identity(std::string("f") + digits, '0');
}

TEST(KnownPeers, resolves_whole_identities_and_unique_prefixes) {
  const std::string kept = identity("a97c3f391", '1');
  const std::string writer = identity("a97c3f392", '2');
  const std::string other = identity("0123abcd", 'e');
  KnownPeers peers;
  peers.keep(kept);
  peers.seen(writer);
  peers.seen(other);
  peers.seen(other);  // seen twice, still one identity

  const struct {
    const char* name;
    std::string text;
    std::string identity;  // empty: an error holding error_part
    std::string error_part;
  } cases[] = {
      {"a unique prefix of a writer", "0123abcd", other, ""},
      {"upper case digits", "0123ABCD", other, ""},
      {"a longer prefix tells two apart", "a97c3f391", kept, ""},
      {"the other of the two", "a97c3f3922", writer, ""},
      {"the whole identity of nobody known", identity("deadbeef", '0'), identity("deadbeef", '0'), ""},
      {"a conversation key", "dm:" + other, other, ""},
      {"a shared prefix is ambiguous", "a97c3f39", "",
       "identity prefix a97c3f39 is ambiguous: 2 known identities start with it (a97c3f391, a97c3f392)"},
      {"seven digits are too few", "0123abc", "", "too short: give at least 8 hex digits"},
      {"no known identity", "deadbeef", "", "no known identity starts with deadbeef"},
      {"not hex", "0123abcg", "", "not an identity"},
      {"a name is not an identity", "Bob", "", "not an identity"},
      {"nothing after dm:", "dm:", "", "not an identity"},
      {"65 digits", other + "0", "", "65 hex digits, an identity has 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = peers.resolve(c.text);
    if (c.identity.empty()) {
      ASSERT_FALSE(resolved.has_value()) << *resolved;
      EXPECT_NE(resolved.error().find(c.error_part), std::string::npos) << resolved.error();
      EXPECT_EQ(resolved.error().find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(*resolved, c.identity);
    }
  }
}

TEST(KnownPeers, ambiguity_lists_enough_digits_to_choose) {
  KnownPeers peers;
  for (const char last : {'1', '2', '3', '4', '5'})
    peers.seen(identity(std::string("0badc0de77") + last, '9'));
  const auto resolved = peers.resolve("0badc0de");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_NE(resolved.error().find("5 known identities start with it (0badc0de771, 0badc0de772, 0badc0de773, "
                                  "0badc0de774, ...)"),
            std::string::npos)
      << resolved.error();
}

TEST(KnownPeers, remembers_a_bounded_number_of_writers_but_every_kept_identity) {
  KnownPeers peers;
  const std::string friend_id = identity("12345678", 'a');
  const std::string regular = identity("87654321", 'b');
  peers.keep(friend_id);
  peers.seen(numbered(0));
  peers.seen(regular);
  // A flood of new writers: the oldest is forgotten, one that keeps writing is not.
  for (unsigned n = 1; n < kMaxRecentPeers; ++n) {
    peers.seen(numbered(n));
    if (n % 100 == 0) peers.seen(regular);
  }
  EXPECT_FALSE(peers.resolve(numbered(0).substr(0, 9)).has_value());
  EXPECT_EQ(peers.resolve("87654321").value_or(""), regular);
  EXPECT_EQ(peers.resolve(numbered(kMaxRecentPeers - 1).substr(0, 9)).value_or(""),
            numbered(kMaxRecentPeers - 1));
  EXPECT_EQ(peers.resolve("12345678").value_or(""), friend_id);
}

}  // namespace
}  // namespace kelvor_cli
