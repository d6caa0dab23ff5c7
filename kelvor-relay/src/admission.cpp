/*
 * Rations three things by where a peer comes from: open connections, unfinished handshakes and
 * bytes of key announcements. A peer's address is reduced to two text keys, the address and its
 * network, and these are what the limits count. For connections and handshakes, each admission
 * raises both counts, and whatever ends it must lower them once with the same source. Times are
 * passed in and deadlines are returned, so the caller runs the timers and closes what is evicted
 * or overdue. Nothing here locks.
 */
#include "kelvor_relay/admission.hpp"

#include <algorithm>
#include <tuple>

namespace kelvor_relay {

Source source_of(const asio::ip::address& peer) {
  asio::ip::address address = peer;
  // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses, whose first eight bytes are
  // all zero. Left mapped, they would all fall into one /64 and share a single prefix count.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  Source source;
  source.address = address.to_string();
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    bytes[3] = 0;
    source.prefix = asio::ip::address_v4(bytes).to_string() + "/24";
  } else {
    auto bytes = address.to_v6().to_bytes();
    // Bytes 0 to 7 are the network part. A host can usually pick its own lower 64 bits, so the
    // address count alone would hardly bind it.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    source.prefix = asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return source;
}

void SourceCounts::add(std::string_view key) {
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    counts_.emplace(std::string(key), 1);
  } else {
    ++it->second;
  }
}

void SourceCounts::remove(std::string_view key) noexcept {
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  // Counts start at 1 and their entry goes at 0, so a stored count is never 0 and the map holds
  // only sources in use.
  if (--it->second == 0) counts_.erase(it);
}

std::size_t SourceCounts::of(std::string_view key) const noexcept {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

// ---- connections ----

ConnectionAdmission::Verdict ConnectionAdmission::admit(const Source& source) {
  if (open_ >= limits_.max_connections) return Verdict::Full;
  // Below half, no source is turned away: a NAT with hundreds of users behind one address
  // gets in whenever the relay has room for them.
  if (open_ >= limits_.max_connections / 2) {
    // With max_connections at 1000, these caps apply from the 501st connection on. A source may by
    // then hold more than its cap; it keeps what it has and is refused more. The address is tested
    // first, so it is the reason given when both caps are reached.
    if (addresses_.of(source.address) >= limits_.per_address) return Verdict::AddressAtCap;
    if (prefixes_.of(source.prefix) >= limits_.per_prefix) return Verdict::PrefixAtCap;
  }
  ++open_;
  addresses_.add(source.address);
  prefixes_.add(source.prefix);
  return Verdict::Admitted;
}

void ConnectionAdmission::release(const Source& source) noexcept {
  // Without this, one release too many would wrap the unsigned count round to a huge number, and
  // every later admit would answer Full. Release only what was admitted: a refused source was
  // never counted.
  if (open_ == 0) return;
  --open_;
  addresses_.remove(source.address);
  prefixes_.remove(source.prefix);
}

std::string refusal_text(ConnectionAdmission::Verdict verdict, const ConnectionLimits& limits) {
  switch (verdict) {
    case ConnectionAdmission::Verdict::Admitted: return "admitted";
    case ConnectionAdmission::Verdict::Full:
      return "connection limit of " + std::to_string(limits.max_connections) + " reached";
    case ConnectionAdmission::Verdict::AddressAtCap:
      return std::to_string(limits.per_address) + " connections already open from this address";
    case ConnectionAdmission::Verdict::PrefixAtCap:
      return std::to_string(limits.per_prefix) + " connections already open from this network";
  }
  return "refused";
}

// ---- handshakes ----

bool HandshakeAdmission::may_give_away(const Entry& e, TimePoint now) const noexcept {
  return given_away_from(e) <= now;
}

// Both periods run from the start of the handshake. Speaking changes which period applies but does
// not restart it.
HandshakeAdmission::TimePoint HandshakeAdmission::given_away_from(const Entry& e) const noexcept {
  return e.started + (e.spoke ? limits_.stall_after : limits_.silent_grace);
}

// The newcomer's source is not known here, so true is no promise: admit can still refuse when the
// only places to give away are stalled ones its fairness rules protect.
bool HandshakeAdmission::has_place(TimePoint now) const {
  if (entries_.size() < limits_.capacity) return true;
  for (const auto& [id, e] : entries_) {
    if (may_give_away(e, now)) return true;
  }
  return false;
}

// Empty only when there are no handshakes at all. Capacity is not looked at, so the answer matters
// only when has_place said no.
std::optional<HandshakeAdmission::TimePoint> HandshakeAdmission::next_place(TimePoint now) const {
  std::optional<TimePoint> next;
  for (const auto& [id, e] : entries_) {
    const TimePoint at = given_away_from(e);
    if (at <= now) return now;
    if (!next || at < *next) next = at;
  }
  return next;
}

HandshakeAdmission::Decision HandshakeAdmission::admit(std::uint64_t id, const Source& source,
                                                       TimePoint now) {
  Decision decision;
  // The per-address cap and the ranking come into play only once every place is taken; until then
  // anyone gets in.
  if (entries_.size() >= limits_.capacity) {
    const std::size_t own_prefix = prefixes_.of(source.prefix);
    // An address already at its cap may only trade one of its own stalled places for another.
    const bool own_only = addresses_.of(source.address) >= limits_.per_address;
    auto victim = entries_.end();
    // Rank: silent before stalled, then the prefix holding most places, then the address
    // holding most, then the oldest (the map's order breaks the last tie).
    std::tuple<bool, std::size_t, std::size_t> best{};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (!may_give_away(e, now)) continue;
      const std::size_t prefix_count = prefixes_.of(e.source.prefix);
      // A silent place is anyone's: it does nothing for whoever holds it. A stalled one goes
      // only from a prefix holding more than the newcomer's (taking from one holding no more
      // would only move the unfairness around), and an address at its cap takes only its own.
      if (e.spoke) {
        if (own_only && e.source.address != source.address) continue;
        // If the newcomer's prefix holds 3 places, a stalled place of another prefix holding 3 is
        // passed over and one of a prefix holding 4 may go. Within the newcomer's own prefix the
        // counts do not matter.
        if (e.source.prefix != source.prefix && prefix_count <= own_prefix) continue;
      }
      // Tuples compare from left to right, so a silent place with counts (1, 1) outranks a stalled
      // one with (9, 9).
      const std::tuple<bool, std::size_t, std::size_t> rank{!e.spoke, prefix_count,
                                                            addresses_.of(e.source.address)};
      // Strictly greater keeps the first of equals, which has the lowest id. That is the oldest
      // only while ids are handed out in rising order.
      if (victim == entries_.end() || rank > best) {
        victim = it;
        best = rank;
      }
    }
    if (victim == entries_.end()) return decision;
    // The id is read before remove invalidates the iterator. The caller has to close that
    // handshake; a later end for the same id finds nothing and does no harm.
    decision.evicted = victim->first;
    remove(victim);
  }
  // The id must not be in use: emplace would keep the old entry while both counts still rose.
  entries_.emplace(id, Entry{source, now, false});
  addresses_.add(source.address);
  prefixes_.add(source.prefix);
  decision.admitted = true;
  return decision;
}

void HandshakeAdmission::spoke(std::uint64_t id) noexcept {
  if (auto it = entries_.find(id); it != entries_.end()) it->second.spoke = true;
}

// The counts go down before the erase because their keys are strings stored inside the entry.
void HandshakeAdmission::remove(std::map<std::uint64_t, Entry>::iterator it) noexcept {
  addresses_.remove(it->second.source.address);
  prefixes_.remove(it->second.source.prefix);
  entries_.erase(it);
}

void HandshakeAdmission::end(std::uint64_t id) noexcept {
  if (auto it = entries_.find(id); it != entries_.end()) remove(it);
}

std::vector<std::uint64_t> HandshakeAdmission::take_overdue(TimePoint now) {
  std::vector<std::uint64_t> overdue;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    // A handshake that has spoken is never overdue here; it can only lose its place to a newcomer.
    // The deadline itself counts as overdue, so a timer set from next_overdue finds its entry when
    // it fires on time.
    if (!it->second.spoke && it->second.started + limits_.hello_timeout <= now) {
      overdue.push_back(it->first);
      remove(it);
    }
    it = next;
  }
  return overdue;
}

std::optional<HandshakeAdmission::TimePoint> HandshakeAdmission::next_overdue() const {
  std::optional<TimePoint> next;
  for (const auto& [id, e] : entries_) {
    if (e.spoke) continue;
    const TimePoint at = e.started + limits_.hello_timeout;
    if (!next || at < *next) next = at;
  }
  return next;
}

// ---- key announcements ----

double NetworkKeyBudget::refilled(const Bucket& bucket, TimePoint now) const noexcept {
  const double seconds = std::chrono::duration<double>(now - bucket.at).count();
  // A clock reading earlier than the last spend gains nothing instead of draining the bucket. At
  // 100 bytes per second with a burst of 1000, a bucket left at 200 holds 700 after 5 seconds and
  // stops at 1000 after 8.
  const double gained = seconds > 0 ? seconds * static_cast<double>(limits_.bytes_per_second) : 0.0;
  return std::min(static_cast<double>(limits_.burst), bucket.bytes + gained);
}

bool NetworkKeyBudget::try_spend(std::string_view prefix, std::size_t bytes, TimePoint now) {
  auto it = buckets_.find(prefix);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.max_networks) {
      // A bucket that has refilled completely behaves just like a new one, so dropping it forgets
      // nothing. If none can be dropped, the whole table is cleared: memory stays bounded, and
      // every network starts again with a full burst.
      std::erase_if(buckets_, [&](const auto& entry) {
        return refilled(entry.second, now) >= static_cast<double>(limits_.burst);
      });
      if (buckets_.size() >= limits_.max_networks) buckets_.clear();
    }
    it = buckets_.emplace(std::string(prefix), Bucket{static_cast<double>(limits_.burst), now}).first;
  }
  Bucket& bucket = it->second;
  const double left = refilled(bucket, now);
  // A refusal leaves the bucket as it was, so refilling goes on from the last successful spend. A
  // request larger than the burst can never succeed.
  if (left < static_cast<double>(bytes)) return false;
  bucket.bytes = left - static_cast<double>(bytes);
  bucket.at = now;
  return true;
}

Source remote_source(std::string_view remote) {
  std::string_view host = remote;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // Takes what lies between the brackets. A missing closing bracket gives an empty host, which
    // fails to parse below.
    host = close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  asio::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  // Remotes that do not parse all share this one source, and so one count or budget.
  if (ec) return Source{"unknown", "unknown"};
  return source_of(address);
}

}  // namespace kelvor_relay
