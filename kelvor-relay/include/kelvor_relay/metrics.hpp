#pragma once

// What the relay counts for its operators, and the Prometheus text it is served in at
// /metrics. Counting is a few relaxed atomic additions per frame; rendering and the request
// check are pure functions.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor_relay {

struct ClusterStats;

// The per-frame counters of one group of threads, on cache lines of their own: counters that
// every thread added to would bounce between the cores on every frame and hold the relay's
// threads back from each other.
struct alignas(64) TrafficCounters {
  std::array<std::atomic<std::uint64_t>, 256> frames_in{};   // by frame type code
  std::array<std::atomic<std::uint64_t>, 256> frames_out{};  // by frame type code
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
};

// RelayCounters only ever grow; every thread adds to them.
struct RelayCounters {
  std::atomic<std::uint64_t> accepted_tcp{0};
  std::atomic<std::uint64_t> accepted_tarn{0};
  std::atomic<std::uint64_t> handshakes_done{0};
  std::atomic<std::uint64_t> handshakes_failed{0};
  std::atomic<std::uint64_t> slow_consumers_closed{0};

  // Threads take turns at the shards as they first count, so up to kTrafficShards threads
  // each count on their own.
  static constexpr std::size_t kTrafficShards = 16;
  std::array<TrafficCounters, kTrafficShards> traffic;

  // traffic_here is the calling thread's shard.
  [[nodiscard]] TrafficCounters& traffic_here() noexcept;
  // traffic_total adds every shard up.
  [[nodiscard]] std::uint64_t frames_in_total(std::size_t type) const noexcept;
  [[nodiscard]] std::uint64_t frames_out_total(std::size_t type) const noexcept;
  [[nodiscard]] std::uint64_t bytes_in_total() const noexcept;
  [[nodiscard]] std::uint64_t bytes_out_total() const noexcept;

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

// A moment's picture of the relay for rendering.
struct MetricsSnapshot {
  std::size_t open_tcp = 0;
  std::size_t open_tarn = 0;
  std::size_t handshakes_in_progress = 0;
  std::uint64_t accepted_tcp = 0;
  std::uint64_t accepted_tarn = 0;
  std::uint64_t handshakes_done = 0;
  std::uint64_t handshakes_failed = 0;
  std::array<std::uint64_t, 256> frames_in{};
  std::array<std::uint64_t, 256> frames_out{};
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t slow_consumers_closed = 0;
  bool clustered = false;  // the rest only for a cluster node
  bool redis_up = false;
  std::uint64_t redis_published = 0;
  std::uint64_t redis_publish_failures = 0;
  std::uint64_t redis_received = 0;
  std::uint64_t redis_rejected = 0;
  std::uint64_t redis_refused_unproven = 0;
  std::uint64_t redis_publish_unconfirmed = 0;
  std::uint64_t redis_leases_reclaimed = 0;
};

// render_metrics gives the Prometheus text exposition (version 0.0.4) of snapshot. Frame
// types the relay knows appear by name even at zero; other codes only once seen.
[[nodiscard]] std::string render_metrics(const MetricsSnapshot& snapshot);

// An HTTP answer: status code and reason; the body is the metrics text for 200 only.
struct HttpStatus {
  int code = 200;
  std::string_view reason = "OK";
};

// metrics_request_status checks the head of one HTTP request (up to its blank line): GET or
// HEAD of /metrics (a query string is ignored) is 200, another path 404, another method 405,
// anything that is not an HTTP/1.x request line 400.
[[nodiscard]] HttpStatus metrics_request_status(std::string_view head);

}  // namespace kelvor_relay
