#pragma once

// Admission: who gets a connection place and a Tarn handshake place. Both are scarce, and
// both used to go to whoever took them first, so one source could take them all: idle
// sockets from one address took every connection place, and silent handshakes from a few
// addresses took every handshake place until each client's Tarn attempt timed out and it fell
// back to plain TCP. Here places are shared among source prefixes (a /24 for IPv4, a /64 for
// IPv6: what one subscriber or one small network usually holds), and the caps per address
// and prefix bite only under pressure, so many users behind one address (a NAT) all get in
// while there is room.
//
// Pure bookkeeping with time as an argument: no socket, clock or lock. The relay calls it
// under the lock that guards its connection tables and carries out what it decides.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/ip/address.hpp>

namespace kelvor_relay {

// Source: where a connection comes from, as the places are counted.
struct Source {
  std::string address;  // the peer's address without its port
  std::string prefix;   // its /24 (IPv4) or /64 (IPv6) network, e.g. "192.0.2.0/24"
  bool operator==(const Source&) const = default;
};

// source_of is the Source of a peer address; an IPv4 peer reaching a dual-stack listener
// (::ffff:a.b.c.d) counts as that IPv4 address.
[[nodiscard]] Source source_of(const asio::ip::address& address);

// A table of counts per key that keeps only keys with a count above zero.
class SourceCounts {
 public:
  void add(std::string_view key);
  void remove(std::string_view key) noexcept;
  [[nodiscard]] std::size_t of(std::string_view key) const noexcept;
  [[nodiscard]] std::size_t keys() const noexcept { return counts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> counts_;
};

struct ConnectionLimits {
  std::size_t max_connections = 1024;
  // Once half the places are taken, an address holding this many gets no more, nor does a
  // prefix holding per_prefix; below half, anyone gets a place.
  std::size_t per_address = 256;
  std::size_t per_prefix = 512;
};

// ConnectionAdmission: connection places (sessions and handshakes alike) per source.
class ConnectionAdmission {
 public:
  explicit ConnectionAdmission(ConnectionLimits limits) noexcept : limits_(limits) {}

  enum class Verdict { Admitted, Full, AddressAtCap, PrefixAtCap };
  // admit takes a place for `source`, or names why not (changing nothing).
  [[nodiscard]] Verdict admit(const Source& source);
  // release gives back a place admit took.
  void release(const Source& source) noexcept;

  [[nodiscard]] std::size_t open() const noexcept { return open_; }
  [[nodiscard]] std::size_t from_address(std::string_view address) const noexcept {
    return addresses_.of(address);
  }
  [[nodiscard]] const ConnectionLimits& limits() const noexcept { return limits_; }

 private:
  ConnectionLimits limits_;
  std::size_t open_ = 0;
  SourceCounts addresses_;
  SourceCounts prefixes_;
};

// refusal_text is the log text for a refused connection.
[[nodiscard]] std::string refusal_text(ConnectionAdmission::Verdict verdict, const ConnectionLimits& limits);

struct HandshakeLimits {
  // Handshakes in progress at once.
  std::size_t capacity = 64;
  // Under pressure (every place taken), an address holding this many may only replace one of
  // its own; below that, it competes for places like everyone else.
  std::size_t per_address = 8;
  // A connection that has not sent its hello by then is dropped. A real client sends it
  // right after connecting; only a silent one holds its place this long.
  std::chrono::milliseconds hello_timeout{2'000};
  // A silent handshake younger than this is not given away: a client's hello may still be
  // on its way.
  std::chrono::milliseconds silent_grace{250};
  // A handshake that said hello but is still unfinished after this may be given away under
  // pressure: a real one takes a few round trips, one stalled on purpose takes a place.
  std::chrono::milliseconds stall_after{2'000};
};

// HandshakeAdmission: Tarn handshake places. When every place is taken, a new connection
// takes the place of a silent handshake, from the prefix holding the most places, the oldest
// first; failing that, of a stalled one from a prefix holding more than the newcomer's. So
// silent connections hold nothing anyone needs, and stalling ones only their fair share,
// however many an attacker opens.
class HandshakeAdmission {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit HandshakeAdmission(HandshakeLimits limits) noexcept : limits_(limits) {}

  // has_place: a newcomer from some source could be admitted now (a free place, or one that
  // may be given away). The relay stops accepting while this is false.
  [[nodiscard]] bool has_place(TimePoint now) const;
  // next_place: when a taken place next becomes one that may be given away (nullopt: only
  // when a handshake ends).
  [[nodiscard]] std::optional<TimePoint> next_place(TimePoint now) const;

  struct Decision {
    bool admitted = false;
    // The handshake whose place the newcomer took; the relay ends it.
    std::optional<std::uint64_t> evicted;
  };
  // admit records handshake `id` from `source`, giving away another's place if it must.
  // Refused (changing nothing) when there is no place this source may fairly take.
  [[nodiscard]] Decision admit(std::uint64_t id, const Source& source, TimePoint now);
  // spoke: handshake `id` has sent its hello.
  void spoke(std::uint64_t id) noexcept;
  // end removes handshake `id`; one already removed (evicted, overdue) is left alone.
  void end(std::uint64_t id) noexcept;
  // take_overdue removes and returns the handshakes still silent hello_timeout after they
  // began.
  [[nodiscard]] std::vector<std::uint64_t> take_overdue(TimePoint now);
  // next_overdue: when the next silent handshake runs out of time (nullopt: none is silent).
  [[nodiscard]] std::optional<TimePoint> next_overdue() const;

  [[nodiscard]] std::size_t in_progress() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t from_address(std::string_view address) const noexcept {
    return addresses_.of(address);
  }
  [[nodiscard]] std::size_t from_prefix(std::string_view prefix) const noexcept {
    return prefixes_.of(prefix);
  }
  [[nodiscard]] const HandshakeLimits& limits() const noexcept { return limits_; }

 private:
  struct Entry {
    Source source;
    TimePoint started;
    bool spoke = false;
  };
  [[nodiscard]] bool may_give_away(const Entry& e, TimePoint now) const noexcept;
  [[nodiscard]] TimePoint given_away_from(const Entry& e) const noexcept;
  void remove(std::map<std::uint64_t, Entry>::iterator it) noexcept;

  HandshakeLimits limits_;
  // By id, which the relay hands out in increasing order: the oldest first.
  std::map<std::uint64_t, Entry> entries_;
  SourceCounts addresses_;
  SourceCounts prefixes_;
};

// NetworkKeyBudget: bytes of key announcements per source network. Every announcement goes to
// every connection, and one connection's budget (Limits::max_connection_memory) does not stop
// a source that opens connection after connection, each announcing keys for made-up owners;
// so each network gets a byte rate, with a burst large enough for many users behind one
// address reconnecting at once (4 MiB: some 2500 ML-KEM-1024 keys, more than the relay's
// default connection limit).
struct KeyBudgetLimits {
  std::size_t bytes_per_second = 512 * 1024;
  std::size_t burst = 4 * 1024 * 1024;
  // Networks tracked at most; beyond it those whose budget is full again are let go, and if
  // that is not enough, all of them (erring on the side of the users).
  std::size_t max_networks = 16384;
};

class NetworkKeyBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit NetworkKeyBudget(KeyBudgetLimits limits = {}) noexcept : limits_(limits) {}

  // try_spend takes `bytes` from prefix's budget at `now`; false, taking nothing, when there
  // are not that many left.
  [[nodiscard]] bool try_spend(std::string_view prefix, std::size_t bytes, TimePoint now);
  [[nodiscard]] std::size_t networks() const noexcept { return buckets_.size(); }
  [[nodiscard]] const KeyBudgetLimits& limits() const noexcept { return limits_; }

 private:
  struct Bucket {
    double bytes;  // left at `at`
    TimePoint at;
  };
  [[nodiscard]] double refilled(const Bucket& bucket, TimePoint now) const noexcept;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  KeyBudgetLimits limits_;
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> buckets_;
};

// remote_source: the Source of a peer named "a.b.c.d:port" or "[v6]:port", as the relay logs
// it; anything else counts as one unknown source.
[[nodiscard]] Source remote_source(std::string_view remote);

}  // namespace kelvor_relay
