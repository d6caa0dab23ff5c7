/*
 * Stores keys by owner within a count and a byte limit, dropping the least recently used first.
 * entries_ holds each key with its place in uses_, whose front is the latest used; put and get
 * move an owner there, and put then calls shrink, which skips owners marked by keep.
 */
#include "brisel/peer_keys.hpp"

namespace brisel {

void PeerKeyStore::touch(Entry& entry) {
  // splice relinks the node without copying it, so the stored iterator stays valid.
  uses_.splice(uses_.begin(), uses_, entry.use);
}

void PeerKeyStore::put(const Identity& owner, ByteView key) {
  const bool kept = kept_.contains(owner);
  // An oversized key is ignored and any earlier key of that owner stays; storing it would push out
  // the others.
  if (key.size() > limits_.max_bytes && !kept) return;
  auto it = entries_.find(owner);
  if (it == entries_.end()) {
    uses_.push_front(owner);
    it = entries_.emplace(owner, Entry{Bytes(key.begin(), key.end()), uses_.begin()}).first;
  } else {
    bytes_ -= it->second.key.size();
    it->second.key.assign(key.begin(), key.end());
    touch(it->second);
  }
  bytes_ += key.size();
  shrink();
}

void PeerKeyStore::shrink() {
  // From the least recently used end; kept keys stay whatever they cost.
  auto use = uses_.end();
  while ((entries_.size() > limits_.max_keys || bytes_ > limits_.max_bytes) && use != uses_.begin()) {
    --use;
    if (kept_.contains(*use)) continue;
    const auto entry = entries_.find(*use);
    bytes_ -= entry->second.key.size();
    entries_.erase(entry);
    // erase returns the node after, so the next --use lands on the one before.
    use = uses_.erase(use);
  }
}

std::optional<Bytes> PeerKeyStore::get(const Identity& owner) {
  const auto it = entries_.find(owner);
  if (it == entries_.end()) return std::nullopt;
  touch(it->second);
  return it->second.key;
}

bool PeerKeyStore::keep(const Identity& owner) {
  if (kept_.contains(owner)) return true;
  if (kept_.size() >= limits_.max_kept) return false;
  kept_.insert(owner);
  return true;
}

std::map<Identity, Bytes> PeerKeyStore::all() const {
  std::map<Identity, Bytes> out;
  for (const auto& [owner, entry] : entries_) out.emplace(owner, entry.key);
  return out;
}

}  // namespace brisel
