#pragma once

// What a kept profile holds, as plain values with one encoding: the identity's secret key,
// the ML-KEM-1024 key pair's seed, and what the user built up (nicknames, joined channels,
// the peers' keys with their verified marks). The store seals the encoding; nothing here
// touches the disk.
//
// Encoding (inside the seal), in the serial encoding of the secure transport:
//   u8  format                      kProfileFormat
//   32  identity secret key         fixed, no count
//   64  ML-KEM-1024 seed d || z     fixed, no count
//   then every section, each u8 tag, u64 length, that many bytes, tags in increasing order:
//     1 nicknames   list of {text identity (64 lowercase hex), text name}
//     2 joined      list of text channel names, in the order joined
//     3 peers       list of {32 identity, bytes accepted key, optional bytes changed key,
//                   bool verified}
//     4 positions   list of {bool direct, text channel, 32 peer, u64 epoch, u64 sequence}: where
//                   each conversation's relay log was read up to
// A section a later version adds gets the next tag; this version refuses a tag it does not
// know rather than drop it on the next save. The secrets come first and at a fixed place, so
// that the buffer holding them is allocated once at its full size and never copied.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/delivery_tracker.hpp"
#include "brisel/frame.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {

inline constexpr std::uint8_t kProfileFormat = 1;
inline constexpr std::size_t kIdentitySecretBytes = 32;
inline constexpr std::size_t kKemSeedBytes = 64;

// One peer of the key book as kept.
struct KeptPeer {
  brisel::Identity identity{};
  brisel::Bytes accepted_key;
  std::optional<brisel::Bytes> changed_key;
  bool verified = false;

  friend bool operator==(const KeptPeer&, const KeptPeer&) = default;
};

// What the user built up; no secret in it, but nothing of it may reach the disk in clear.
// What waits to be kept next (the outbox, the relay's delivery positions, message history
// when the user turns it on) comes as further members, each with a section of its own after
// the peers.
// Where a conversation was read up to in the relay's log, so that a profile that comes back
// is sent only what it missed.
struct KeptPosition {
  brisel::Conversation conversation;
  brisel::LogPosition position;
  friend bool operator==(const KeptPosition&, const KeptPosition&) = default;
};

struct ProfileBook {
  std::map<std::string, std::string> nicknames;  // 64 lowercase hex digits -> name
  std::vector<std::string> joined;               // relay channels besides the default one
  std::vector<KeptPeer> peers;
  std::vector<KeptPosition> positions;

  friend bool operator==(const ProfileBook&, const ProfileBook&) = default;
};

// ProfileContents: the whole of a profile. Move-only; the secrets wipe themselves.
struct ProfileContents {
  velantra_pqc::SecretArray<kIdentitySecretBytes> identity_secret;
  velantra_pqc::SecretArray<kKemSeedBytes> kem_seed;
  ProfileBook book;
};

// encode_profile: the encoding above, in a buffer that is wiped when it goes.
[[nodiscard]] velantra_pqc::SecretBytes encode_profile(const ProfileContents& contents);

// decode_profile reads encode_profile's output; the whole input must be used. Errors name
// what is wrong ("profile: ...": an unknown format or section, a cut-short or overlong field,
// a peer listed twice). Secrets read before a failure are wiped.
[[nodiscard]] std::expected<ProfileContents, std::string> decode_profile(velantra_pqc::ByteView bytes);

}  // namespace kelvor
