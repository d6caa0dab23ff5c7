/*
 * Derives a decimal code that two people can compare to confirm each other's keys, and keeps a
 * record of the key each peer was seen with. In KeyBook a key that differs from the accepted one
 * is held beside it as pending. accept or trust adopts it, and the accepted key turning up again
 * cancels it.
 */
#include "kelvor/safety.hpp"

#include <algorithm>
#include <cstdint>

#include "tarn/crypto/hash.hpp"

namespace kelvor {
namespace {

brisel::Bytes party_bytes(const brisel::Identity& identity, brisel::ByteView key) {
  brisel::Bytes bytes(identity.begin(), identity.end());
  bytes.insert(bytes.end(), key.begin(), key.end());
  return bytes;
}

}  // namespace

std::string safety_code(const brisel::Identity& a, brisel::ByteView a_key, const brisel::Identity& b,
                        brisel::ByteView b_key) {
  brisel::Bytes first = party_bytes(a, a_key);
  brisel::Bytes second = party_bytes(b, b_key);
  // Sorted, so that neither end's view of who is "first" enters the digest.
  if (std::lexicographical_compare(second.begin(), second.end(), first.begin(), first.end())) {
    std::swap(first, second);
  }
  brisel::Bytes input(kSafetyLabel.begin(), kSafetyLabel.end());
  input.insert(input.end(), first.begin(), first.end());
  input.insert(input.end(), second.begin(), second.end());
  const brisel::Bytes digest = tarn::crypto::hash(tarn::crypto::HashAlgorithm::Sha512, input);

  std::string code;
  code.reserve(kSafetyGroups * (kSafetyGroupDigits + 1));
  // Each group takes the next five digest bytes, so kSafetyGroups can be at most 12 with the 64
  // bytes of SHA-512. The bytes form a big-endian 40-bit number, reduced to its last five decimal
  // digits: 0, 0, 0, 1, 0 is 256 and prints as "00256".
  for (std::size_t group = 0; group < kSafetyGroups; ++group) {
    std::uint64_t chunk = 0;
    for (std::size_t i = 0; i < 5; ++i) chunk = (chunk << 8) | digest[group * 5 + i];
    std::uint64_t value = chunk % 100000;
    char digits[kSafetyGroupDigits];
    for (std::size_t i = kSafetyGroupDigits; i-- > 0;) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    if (group != 0) code += ' ';
    code.append(digits, kSafetyGroupDigits);
  }
  return code;
}

KeyNews KeyBook::observe(const brisel::Identity& peer, brisel::ByteView key) {
  const auto found = peers_.find(peer);
  if (found == peers_.end()) {
    peers_.emplace(peer, PeerKeyRecord{.accepted = brisel::Bytes(key.begin(), key.end()),
                                       .changed = std::nullopt,
                                       .verified = false});
    return KeyNews::FirstSeen;
  }
  PeerKeyRecord& record = found->second;
  if (std::ranges::equal(record.latest(), key)) return KeyNews::Unchanged;
  if (record.changed && std::ranges::equal(record.accepted, key)) {
    record.changed.reset();
    record.verified = record.verified_before_change;
    return KeyNews::Restored;
  }
  // Saved at the first change alone. If a verified key A is followed by B and then C, verified is
  // already false when C arrives; saving again would lose the mark that a return to A brings back.
  if (!record.changed) record.verified_before_change = record.verified;
  record.changed = brisel::Bytes(key.begin(), key.end());
  // The code the user compared belonged to the old key.
  record.verified = false;
  return KeyNews::Changed;
}

const PeerKeyRecord* KeyBook::find(const brisel::Identity& peer) const {
  const auto found = peers_.find(peer);
  return found == peers_.end() ? nullptr : &found->second;
}

bool KeyBook::change_pending(const brisel::Identity& peer) const {
  const PeerKeyRecord* record = find(peer);
  return record != nullptr && record->changed.has_value();
}

// Leaves verified as it is, so a changed key whose mark observe cleared stays unverified until
// trust is called. With nothing pending the record is unchanged. False means the peer is unknown.
bool KeyBook::accept(const brisel::Identity& peer) {
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return false;
  PeerKeyRecord& record = found->second;
  if (record.changed) record.accepted = std::move(*std::exchange(record.changed, std::nullopt));
  return true;
}

// Adopts any pending key before setting the mark, so the mark does not land on a key the peer has
// since replaced.
bool KeyBook::trust(const brisel::Identity& peer) {
  if (!accept(peer)) return false;
  peers_.at(peer).verified = true;
  return true;
}

std::vector<std::pair<brisel::Identity, PeerKeyRecord>> KeyBook::records() const {
  return {peers_.begin(), peers_.end()};
}

void KeyBook::restore(const brisel::Identity& peer, PeerKeyRecord record) {
  peers_.insert_or_assign(peer, std::move(record));
}

}  // namespace kelvor
