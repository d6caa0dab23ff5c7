/*
 * Checks how typed text is turned into one full identity, using the identities KnownPeers was told
 * of. Identities come in through keep, which holds them for good, or seen, which holds a limited
 * number and drops the one unseen for longest. resolve then gives a full identity or a one-line
 * error. The later tests overfill the seen ones on purpose and check that a prefix is not silently
 * given to a look-alike.
 */
#include "kelvor_cli/peers.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kelvor_cli {
namespace {

// Pads start with fill to full length, so the digits after the start are known too: "a97c3f392"
// filled with '2' also matches the prefix a97c3f3922.
std::string identity(std::string_view start, char fill) {
  std::string id(start);
  id.resize(kIdentityDigits, fill);
  return id;
}

// numbered: a distinct identity for each n below 1024, each with first 5 digits of its own
// (so that forgetting one marks no other), none starting as the identities the tests name.
std::string numbered(unsigned n) {
  // Five digits and the terminator. The largest product, 1023 * 1021 = 1044483, is ff003 in hex
  // and still fits; n = 1 gives 003fd.
  char digits[6];
  std::snprintf(digits, sizeof digits, "%05x", n * 1021);
  return identity(std::string(digits) + "f", '0');
}

TEST(KnownPeers, resolves_whole_identities_and_unique_prefixes) {
  // Shares its first eight digits with writer and differs in the ninth, so the shortest prefix
  // allowed is ambiguous and one more digit decides.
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
      // The error is shown as a single line, so it must not contain a line feed.
      EXPECT_EQ(resolved.error().find('\n'), std::string::npos);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error();
      EXPECT_EQ(*resolved, c.identity);
    }
  }
}

// Eight digits are typed, but the identities differ only in the eleventh, so eleven are listed.
// With five matches, four are named and "..." stands for the rest.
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
  EXPECT_FALSE(peers.resolve(numbered(0).substr(0, 8)).has_value());
  EXPECT_EQ(peers.resolve("87654321").value_or(""), regular);
  EXPECT_EQ(peers.resolve(numbered(kMaxRecentPeers - 1).substr(0, 9)).value_or(""),
            numbered(kMaxRecentPeers - 1));
  EXPECT_EQ(peers.resolve("12345678").value_or(""), friend_id);
}

TEST(KnownPeers, a_prefix_whose_look_alikes_were_forgotten_names_only_a_kept_identity) {
  KnownPeers peers;
  const std::string friend_writer = identity("c0ffee0011", '1');
  const std::string look_alike = identity("c0ffee0022", '2');
  const std::string kept = identity("c0ffee0033", '3');
  const std::string elsewhere = identity("d00d00d0", '4');
  // Seen first and never again, so this is the first to be forgotten.
  peers.seen(friend_writer);
  peers.seen(look_alike);
  peers.keep(kept);
  // Made-up writers push the friend out; the look-alike and a writer elsewhere stay.
  for (unsigned n = 0; n + 1 < kMaxRecentPeers; ++n) {
    peers.seen(numbered(n));
    // Seeing the look-alike again halfway moves it behind the early made-up writers, so it
    // outlasts them when room runs out.
    if (n == kMaxRecentPeers / 2) {
      peers.seen(look_alike);
      peers.seen(elsewhere);
    }
  }
  const auto resolved = peers.resolve("c0ffee00");
  ASSERT_FALSE(resolved.has_value()) << *resolved;  // the look-alike and the kept one
  const auto look = peers.resolve("c0ffee002");
  // Only the look-alike matches these nine digits, yet the prefix is refused. The forgotten writer
  // differs in the ninth digit, so what is remembered of it covers a shorter start than the one
  // typed. The kept identity below resolves in spite of the same mark.
  ASSERT_FALSE(look.has_value()) << *look;
  EXPECT_NE(look.error().find("is not certain"), std::string::npos) << look.error();
  EXPECT_EQ(peers.resolve("c0ffee003").value_or(""), kept);
  EXPECT_EQ(peers.resolve(look_alike).value_or(""), look_alike);  // all 64 digits always do
  EXPECT_EQ(peers.resolve("d00d00d0").value_or(""), elsewhere);   // nothing alike was forgotten
}

}  // namespace
}  // namespace kelvor_cli
