#pragma once

// PeerKeyStore: the KEM keys the relay announced for other identities, as the relay client
// keeps them. Anyone on the relay can announce keys for as many made-up identities as it
// likes, each as large as a frame, so an unbounded table would let a stranger grow the
// client's memory without end. The store holds at most a number of keys and of bytes and,
// when full, forgets the key used least recently; keys the application marks as kept (the
// peers of its conversations) are never forgotten. Not thread-safe: the client guards it.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "brisel/frame.hpp"

namespace brisel {

struct PeerKeyLimits {
  std::size_t max_keys = 1024;
  std::size_t max_bytes = 8 * 1024 * 1024;
  // Identities marked as kept at most; beyond it a mark is refused.
  std::size_t max_kept = 4096;
};

class PeerKeyStore {
 public:
  explicit PeerKeyStore(PeerKeyLimits limits = {}) : limits_(limits) {}

  // put stores owner's key, replacing an older one, and forgets the least recently used keys
  // that are not kept until the store is within its bounds. A key larger than max_bytes is not
  // stored unless its owner is kept.
  void put(const Identity& owner, ByteView key);
  // get gives owner's key and counts as a use of it.
  [[nodiscard]] std::optional<Bytes> get(const Identity& owner);
  // keep marks owner's key, now or once announced, as never forgotten; false when max_kept
  // identities are marked already.
  bool keep(const Identity& owner);

  [[nodiscard]] std::map<Identity, Bytes> all() const;
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

 private:
  struct Entry {
    Bytes key;
    std::list<Identity>::iterator use;  // its place in uses_
  };
  void touch(Entry& entry);
  void shrink();

  PeerKeyLimits limits_;
  std::map<Identity, Entry> entries_;
  std::list<Identity> uses_;  // most recently used first
  std::set<Identity> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace brisel
