#pragma once

// Knowing who a direct conversation is with. The relay announces each peer's ML-KEM-1024 key,
// and a direct message is sealed to whatever it announced; a dishonest relay, or someone
// posing as it, could announce its own key and read everything. Two defences live here:
//
// - the safety code, computed alike on both ends from both identities and both keys, which two
//   users compare out of band: equal codes mean each seals to the other's real key;
// - the key book, which remembers the first key seen for each peer during this run and notices
//   when a different one is announced later, so that nothing is sealed to the new key until
//   the user has accepted it.
//
// Nothing of it reaches the disk unless the user keeps a profile, which seals it (records and
// restore are for that).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisel/frame.hpp"

namespace kelvor {

// The label hashed in front of both parties' bytes, so that a safety code can never equal a
// digest made for any other purpose.
inline constexpr std::string_view kSafetyLabel = "kelvor-safety-v1";
inline constexpr std::size_t kSafetyGroups = 12;
inline constexpr std::size_t kSafetyGroupDigits = 5;
// The warning after the peer's first 8 hex digits when its key changed.
inline constexpr std::string_view kNewKeyWarning = " announced a new key";

// safety_code returns the safety code of the two parties, each its identity and ML-KEM-1024
// public key: SHA-512 over kSafetyLabel, then the two byte strings identity ‖ key, the smaller
// in byte order first; each of the digest's first 12 five-byte chunks read as a big-endian
// number, taken modulo 100000 and printed as 5 digits. The groups are separated by one blank.
// The order of the arguments does not matter, so both ends print the same code.
[[nodiscard]] std::string safety_code(const brisel::Identity& a, brisel::ByteView a_key,
                                      const brisel::Identity& b, brisel::ByteView b_key);

// What the book knows of one peer.
struct PeerKeyRecord {
  // The key direct messages are sealed to: the first one seen, or the one accepted last.
  brisel::Bytes accepted;
  // A different key announced since and not accepted yet.
  std::optional<brisel::Bytes> changed;
  // The user compared the safety code and marked the conversation verified.
  bool verified = false;
  // verified was set before the pending change cleared it.
  bool verified_before_change = false;

  // latest: the key announced last, which the safety code is computed over.
  [[nodiscard]] const brisel::Bytes& latest() const noexcept { return changed ? *changed : accepted; }
};

enum class KeyNews {
  FirstSeen,
  Unchanged,
  Changed,
  Restored,  // the accepted key again while a change waited: the change is withdrawn
};

// KeyBook: the peers' keys seen during this run, owned by the front end's thread.
class KeyBook {
 public:
  // observe takes in the key the relay announces for a peer now. The first key of a peer is
  // taken as is (FirstSeen). A key other than the last one seen is a change (Changed): it is
  // kept aside as unaccepted and the verified mark is cleared. The accepted key announced
  // again while a change waits withdraws the change (Restored) and gives back the verified
  // mark: someone who announced a key of its own while the owner was away (a squatter in a
  // reconnect gap) never got anything sealed to it, and the owner has proven itself again.
  KeyNews observe(const brisel::Identity& peer, brisel::ByteView key);
  // find gives the peer's record, nullptr for a peer never seen.
  [[nodiscard]] const PeerKeyRecord* find(const brisel::Identity& peer) const;
  // change_pending: a changed key waits for the user.
  [[nodiscard]] bool change_pending(const brisel::Identity& peer) const;
  // accept makes the changed key the accepted one (nothing to do without a change); false for
  // a peer never seen.
  bool accept(const brisel::Identity& peer);
  // trust accepts a changed key and marks the peer verified; false for a peer never seen.
  bool trust(const brisel::Identity& peer);
  // records: every peer's record, in identity order.
  [[nodiscard]] std::vector<std::pair<brisel::Identity, PeerKeyRecord>> records() const;
  // restore puts back a record kept from an earlier run, in place of any the peer has.
  void restore(const brisel::Identity& peer, PeerKeyRecord record);
  // forget drops what the book knows of a peer.
  void forget(const brisel::Identity& peer) { peers_.erase(peer); }

 private:
  std::map<brisel::Identity, PeerKeyRecord> peers_;
};

}  // namespace kelvor
