/*
 * Converts a profile between memory and one flat byte string: a format byte, the two secrets at
 * fixed offsets, then four tagged sections holding nicknames, joined channels, peers and log
 * positions. Encoding builds the sections first so that the output can be allocated once at its
 * full size. Decoding takes them in the same order and hands each body to its own reader, which
 * fills the shared book or returns an error. The first failure ends decoding, and no partly read
 * profile is returned.
 */
#include "kelvor/profile.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "tarn/serial.hpp"

namespace kelvor {
namespace {

using tarn::serial::Reader;
using tarn::serial::Writer;

// The values are stored in the file and must stay consecutive from 1: decode_profile expects each
// tag to be one more than the last, and takes Positions as the highest.
enum class Section : std::uint8_t { Nicknames = 1, Joined = 2, Peers = 3, Positions = 4 };

// Offset of the first section, behind the format byte and both secrets.
constexpr std::size_t kSecretsEnd = 1 + kIdentitySecretBytes + kKemSeedBytes;

// The body goes out as one byte string behind its tag, so the decoder can take it whole and
// confine a section's reader to it.
void put_section(Writer& out, Section tag, const Writer& body) {
  out.put_u8(static_cast<std::uint8_t>(tag));
  out.put_bytes(body.bytes());
}

std::unexpected<std::string> failure(std::string_view what) {
  return std::unexpected(std::string("profile: ").append(what));
}

std::expected<void, std::string> read_nicknames(Reader& in, ProfileBook& book) {
  auto count = in.read_count(2 * 8);
  if (!count) return failure(count.error().description);
  for (std::size_t i = 0; i < *count; ++i) {
    auto identity = in.read_text();
    if (!identity) return failure("nickname cut short");
    auto name = in.read_text();
    if (!name) return failure("nickname cut short");
    // emplace keeps the first entry and reports false for a repeated identity, which is refused
    // rather than silently dropped.
    if (!book.nicknames.emplace(std::move(*identity), std::move(*name)).second) {
      return failure("nickname listed twice");
    }
  }
  return {};
}

std::expected<void, std::string> read_joined(Reader& in, ProfileBook& book) {
  auto joined = in.read_list<std::string>([](Reader& r) { return r.read_text(); });
  if (!joined) return failure("joined channels cut short");
  book.joined = std::move(*joined);
  return {};
}

std::expected<void, std::string> read_peers(Reader& in, ProfileBook& book) {
  // The sum follows the fields read below: 32 for the identity, 8 for the accepted key, 1 for the
  // optional changed key and 1 for the mark, 42 in all. A field added to the loop belongs in it
  // too.
  auto count = in.read_count(32 + 8 + 1 + 1);
  if (!count) return failure(count.error().description);
  // The peers are kept in a vector in file order, so this set is what detects a repeated identity.
  std::set<brisel::Identity> seen;
  for (std::size_t i = 0; i < *count; ++i) {
    KeptPeer peer;
    auto identity = in.read_array<32>();
    if (!identity) return failure("peer cut short");
    peer.identity = *identity;
    auto accepted = in.read_bytes();
    if (!accepted) return failure("peer key cut short");
    peer.accepted_key = std::move(*accepted);
    auto changed = in.read_optional<brisel::Bytes>([](Reader& r) { return r.read_bytes(); });
    if (!changed) return failure("peer key cut short");
    peer.changed_key = std::move(*changed);
    auto verified = in.read_bool();
    if (!verified) return failure("peer mark cut short");
    peer.verified = *verified;
    if (!seen.insert(peer.identity).second) return failure("peer listed twice");
    book.peers.push_back(std::move(peer));
  }
  return {};
}

std::expected<void, std::string> read_positions(Reader& in, ProfileBook& book) {
  auto count = in.read_count(1 + 8 + 32 + 8 + 8);
  if (!count) return failure(count.error().description);
  std::set<brisel::Conversation> seen;
  for (std::size_t i = 0; i < *count; ++i) {
    KeptPosition kept;
    auto direct = in.read_bool();
    if (!direct) return failure("position cut short");
    auto channel = in.read_text();
    if (!channel) return failure("position cut short");
    auto peer = in.read_array<32>();
    if (!peer) return failure("position cut short");
    auto epoch = in.read_u64_le();
    if (!epoch) return failure("position cut short");
    auto sequence = in.read_u64_le();
    if (!sequence) return failure("position cut short");
    kept.conversation = brisel::Conversation{.direct = *direct, .channel = std::move(*channel), .peer = *peer};
    kept.position = brisel::LogPosition{.epoch = *epoch, .sequence = *sequence};
    if (!seen.insert(kept.conversation).second) return failure("position listed twice");
    book.positions.push_back(std::move(kept));
  }
  return {};
}

}  // namespace

velantra_pqc::SecretBytes encode_profile(const ProfileContents& contents) {
  const ProfileBook& book = contents.book;
  Writer sections;
  Writer nicknames;
  nicknames.put_count(book.nicknames.size());
  for (const auto& [identity, name] : book.nicknames) {
    nicknames.put_text(identity);
    nicknames.put_text(name);
  }
  put_section(sections, Section::Nicknames, nicknames);
  Writer joined;
  joined.put_list(book.joined, [](Writer& w, const std::string& name) { w.put_text(name); });
  put_section(sections, Section::Joined, joined);
  Writer peers;
  peers.put_list(book.peers, [](Writer& w, const KeptPeer& peer) {
    w.put_fixed(peer.identity);
    w.put_bytes(peer.accepted_key);
    w.put_optional(peer.changed_key, [](Writer& inner, const brisel::Bytes& key) { inner.put_bytes(key); });
    w.put_bool(peer.verified);
  });
  put_section(sections, Section::Peers, peers);
  Writer positions;
  positions.put_list(book.positions, [](Writer& w, const KeptPosition& kept) {
    w.put_bool(kept.conversation.direct);
    w.put_text(kept.conversation.channel);
    w.put_fixed(kept.conversation.peer);
    w.put_u64_le(kept.position.epoch);
    w.put_u64_le(kept.position.sequence);
  });
  put_section(sections, Section::Positions, positions);

  const brisel::Bytes& tail = sections.bytes();
  // Sized for everything that follows, so the three copies below run exactly to its end without a
  // bounds check.
  velantra_pqc::SecretBytes out(kSecretsEnd + tail.size());
  std::uint8_t* at = out.data();
  *at++ = kProfileFormat;
  at = std::copy(contents.identity_secret.view().begin(), contents.identity_secret.view().end(), at);
  at = std::copy(contents.kem_seed.view().begin(), contents.kem_seed.view().end(), at);
  std::copy(tail.begin(), tail.end(), at);
  return out;
}

std::expected<ProfileContents, std::string> decode_profile(velantra_pqc::ByteView bytes) {
  if (bytes.empty()) return failure("empty");
  if (bytes[0] != kProfileFormat) return failure("written by another version of the program");
  // This must come before the fixed-length copies, which read up to kSecretsEnd unchecked. Input
  // of exactly that length passes here and is refused at the end, because no section was seen.
  if (bytes.size() < kSecretsEnd) return failure("keys cut short");
  ProfileContents contents;
  std::copy_n(bytes.begin() + 1, kIdentitySecretBytes, contents.identity_secret.data());
  std::copy_n(bytes.begin() + 1 + kIdentitySecretBytes, kKemSeedBytes, contents.kem_seed.data());

  Reader in(bytes.subspan(kSecretsEnd));
  std::uint8_t last_tag = 0;
  while (in.remaining() != 0) {
    auto tag = in.read_u8();
    if (!tag) return failure("section cut short");
    auto body = in.read_bytes();
    if (!body) return failure("section cut short");
    // Tested before the order check so that a tag such as 5 is reported as a later version, not as
    // a misplaced section.
    if (*tag > static_cast<std::uint8_t>(Section::Positions)) {
      return failure("written by a later version of the program (unknown section)");
    }
    // Tags 1, 2, 4 fail at the 4, since 3 was due. The same test refuses a repeated section and a
    // tag of 0.
    if (*tag != last_tag + 1) return failure("sections missing or out of order");
    last_tag = *tag;
    const velantra_pqc::ByteView body_view(*body);
    Reader section(body_view);
    std::expected<void, std::string> read;
    switch (static_cast<Section>(*tag)) {
      case Section::Nicknames: read = read_nicknames(section, contents.book); break;
      case Section::Joined: read = read_joined(section, contents.book); break;
      case Section::Peers: read = read_peers(section, contents.book); break;
      case Section::Positions: read = read_positions(section, contents.book); break;
      default: return failure("unknown section");
    }
    if (!read) return std::unexpected(std::move(read.error()));
    // A reader that stops early has left bytes it did not understand, so the body must be used up
    // exactly.
    if (section.remaining() != 0) return failure("section longer than its contents");
  }
  // Every section this version writes must be there: a profile cut at a section's end would
  // otherwise read as one that lost its peers, channels or positions.
  if (last_tag != static_cast<std::uint8_t>(Section::Positions)) return failure("sections missing");
  return contents;
}

}  // namespace kelvor
