#include "kelvor_relay/handshake_quota.hpp"

namespace kelvor_relay {

bool HandshakeQuota::try_begin(std::string_view source) {
  auto it = counts_.find(source);
  if (it == counts_.end()) {
    if (per_source_ == 0) return false;
    counts_.emplace(std::string(source), 1);
    return true;
  }
  if (it->second >= per_source_) return false;
  ++it->second;
  return true;
}

void HandshakeQuota::end(std::string_view source) noexcept {
  auto it = counts_.find(source);
  if (it == counts_.end()) return;
  // An address with nothing in progress leaves the table, so it holds only live sources.
  if (--it->second == 0) counts_.erase(it);
}

std::size_t HandshakeQuota::in_progress(std::string_view source) const noexcept {
  auto it = counts_.find(source);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace kelvor_relay
