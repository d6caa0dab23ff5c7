/*
 * Checks that a profile's contents survive encoding and decoding, and that damaged or misassembled
 * input is refused. One path runs a filled sample and a nearly blank one through encode_profile
 * and decode_profile and compares the results, then cuts the sample's encoding at each shorter
 * length. The other bypasses the encoder: small builders write section bodies by hand, and a table
 * pairs each assembled input with whether it must decode.
 */
#include "kelvor/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/serial.hpp"

namespace kelvor {
namespace {

using velantra_pqc::Bytes;

ProfileContents sample() {
  ProfileContents contents;
  for (std::size_t i = 0; i < kIdentitySecretBytes; ++i)
    contents.identity_secret[i] = static_cast<std::uint8_t>(i + 1);
  // Neighbouring bytes differ (0xA0, 0xA1, 0xA2), so a shifted or reordered seed fails the
  // comparison, which a constant fill would let through.
  for (std::size_t i = 0; i < kKemSeedBytes; ++i) contents.kem_seed[i] = static_cast<std::uint8_t>(0xA0 ^ i);
  // The accented letter takes two bytes in UTF-8, so a length counted in characters would cut the
  // name short.
  contents.book.nicknames = {{std::string(64, 'a'), "Alice"}, {std::string(64, 'b'), "Bob \u00e9"}};
  contents.book.joined = {"news", "zebra", "alpha"};  // the order joined, not sorted
  brisel::Identity carol{};
  carol.fill(0xC0);
  brisel::Identity dave{};
  dave.fill(0xD0);
  // Between them the two peers cover a changed key both absent and present, and both values of the
  // verified flag.
  contents.book.peers = {
      KeptPeer{.identity = carol,
               .accepted_key = Bytes(1568, 0x11),
               .changed_key = std::nullopt,
               .verified = true},
      KeptPeer{.identity = dave,
               .accepted_key = Bytes(1568, 0x22),
               .changed_key = Bytes(1568, 0x33),
               .verified = false},
  };
  // One channel and one direct conversation. The first epoch has eight different bytes, so a
  // swapped byte order shows; a sequence of 2^40 would become 0 if cut to 32 bits.
  contents.book.positions = {
      KeptPosition{.conversation = brisel::Conversation{.direct = false, .channel = "news", .peer = {}},
                   .position = brisel::LogPosition{.epoch = 0x1122334455667788, .sequence = 41}},
      KeptPosition{.conversation = brisel::Conversation{.direct = true, .channel = "", .peer = dave},
                   .position = brisel::LogPosition{.epoch = 9, .sequence = std::uint64_t{1} << 40}},
  };
  return contents;
}

void expect_same(const ProfileContents& a, const ProfileContents& b) {
  // Compared inside EXPECT_TRUE, so a failure prints only false and not the secret bytes.
  EXPECT_TRUE(velantra_pqc::ct_equal(a.identity_secret.view(), b.identity_secret.view()));
  EXPECT_TRUE(velantra_pqc::ct_equal(a.kem_seed.view(), b.kem_seed.view()));
  EXPECT_EQ(a.book, b.book);
}

TEST(Profile, round_trips_full_and_empty_books) {
  const ProfileContents full = sample();
  ProfileContents empty;
  empty.identity_secret[0] = 7;
  for (const ProfileContents* contents : std::initializer_list<const ProfileContents*>{&full, &empty}) {
    const velantra_pqc::SecretBytes encoded = encode_profile(*contents);
    auto decoded = decode_profile(encoded.view());
    // Must be an ASSERT: the next line dereferences the result, which holds no value after a
    // refusal.
    ASSERT_TRUE(decoded) << decoded.error();
    expect_same(*decoded, *contents);
  }
}

TEST(Profile, every_cut_short_encoding_is_refused) {
  const velantra_pqc::SecretBytes encoded = encode_profile(sample());
  const velantra_pqc::ByteView all = encoded.view();
  // Every prefix, section boundaries included: a lost section must not read as an empty one.
  for (std::size_t length = 0; length < all.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(decode_profile(all.first(length)));
  }
}

// An encoding built section by section, so that single sections can be wrong.
Bytes with_sections(const std::vector<std::pair<std::uint8_t, Bytes>>& sections,
                    std::uint8_t format = kProfileFormat) {
  tarn::serial::Writer out;
  out.put_u8(format);
  // The two secrets sit back to back after the format byte, so one run of their combined size
  // fills both.
  out.put_fixed(Bytes(kIdentitySecretBytes + kKemSeedBytes, 0x01));
  // Sections go out exactly as listed, with no check on order, repeats or gaps, which lets a row
  // break one of those rules.
  for (const auto& [tag, body] : sections) {
    out.put_u8(tag);
    out.put_bytes(body);
  }
  return std::move(out).finish();
}

// A count of zero in eight bytes with no entries behind it, usable as the body of any section.
Bytes empty_list() {
  return Bytes(8, 0);
}

// The entries are identical, so one copy is a valid list and two repeat the same identity. The
// four-byte key suffices, as the row with all sections must decode.
Bytes peer_list(int copies) {
  tarn::serial::Writer out;
  out.put_count(static_cast<std::size_t>(copies));
  for (int i = 0; i < copies; ++i) {
    out.put_fixed(Bytes(32, 0x44));
    out.put_bytes(Bytes(4, 0x55));
    out.put_option_tag(false);
    out.put_bool(false);
  }
  return std::move(out).finish();
}

Bytes position_list(int copies) {
  tarn::serial::Writer out;
  out.put_count(static_cast<std::size_t>(copies));
  for (int i = 0; i < copies; ++i) {
    out.put_bool(false);
    out.put_text("news");
    // The peer field is written for a channel too, here as 32 zero bytes.
    out.put_fixed(Bytes(32, 0));
    out.put_u64_le(7);
    out.put_u64_le(3);
  }
  return std::move(out).finish();
}

TEST(Profile, refuses_what_this_version_did_not_write) {
  Bytes overlong = empty_list();
  // The section's length prefix covers all nine bytes, so the framing stays intact and only the
  // check for leftovers after the list can refuse it.
  overlong.push_back(0);
  // The first row must decode; without it, a builder that produced nothing but garbage would
  // satisfy every refusal below.
  const struct {
    const char* name;
    Bytes input;
    bool decodes;
  } rows[] = {
      {"all sections",
       with_sections({{1, empty_list()}, {2, empty_list()}, {3, peer_list(1)}, {4, position_list(1)}}), true},
      {"another format",
       with_sections({{1, empty_list()}, {2, empty_list()}, {3, empty_list()}, {4, empty_list()}}, 2), false},
      {"unknown section",
       with_sections({{1, empty_list()}, {2, empty_list()}, {3, empty_list()}, {4, empty_list()}, {9, {}}}),
       false},
      {"positions missing", with_sections({{1, empty_list()}, {2, empty_list()}, {3, empty_list()}}), false},
      {"position listed twice",
       with_sections({{1, empty_list()}, {2, empty_list()}, {3, empty_list()}, {4, position_list(2)}}), false},
      {"sections out of order", with_sections({{2, empty_list()}, {1, empty_list()}, {3, empty_list()}, {4, empty_list()}}),
       false},
      {"section twice",
       with_sections({{1, empty_list()}, {1, empty_list()}, {2, empty_list()}, {3, empty_list()}, {4, empty_list()}}), false},
      {"section missing", with_sections({{1, empty_list()}, {3, empty_list()}, {4, empty_list()}}), false},
      {"bytes after a section's list", with_sections({{1, overlong}, {2, empty_list()}, {3, empty_list()}, {4, empty_list()}}),
       false},
      {"peer listed twice", with_sections({{1, empty_list()}, {2, empty_list()}, {3, peer_list(2)}, {4, empty_list()}}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_profile(row.input).has_value(), row.decodes);
  }
}

}  // namespace
}  // namespace kelvor
