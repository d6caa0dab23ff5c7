#pragma once

// HandshakeQuota: Tarn handshakes in progress per source address. A handshake costs the relay
// a signing identity and a key exchange before the peer has proven anything, so one address
// that opens many and never finishes them could take every handshake place; the quota refuses
// such an address its next handshake while others still get theirs. Pure counting, not
// thread-safe: the relay calls it under the lock that guards its handshake table.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvor_relay {

class HandshakeQuota {
 public:
  // per_source must be at least 1.
  explicit HandshakeQuota(std::size_t per_source) noexcept : per_source_(per_source) {}

  // try_begin counts one more handshake from `source`; false, changing nothing, when that
  // source already has per_source in progress.
  [[nodiscard]] bool try_begin(std::string_view source);
  // end gives back one handshake of `source`; one that holds none is left alone, so a
  // handshake ended twice cannot free a place another one holds.
  void end(std::string_view source) noexcept;

  // in_progress: handshakes counted for `source` now.
  [[nodiscard]] std::size_t in_progress(std::string_view source) const noexcept;
  // sources: addresses with at least one handshake in progress (the table never keeps more).
  [[nodiscard]] std::size_t sources() const noexcept { return counts_.size(); }
  [[nodiscard]] std::size_t per_source() const noexcept { return per_source_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::size_t per_source_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts_;
};

}  // namespace kelvor_relay
