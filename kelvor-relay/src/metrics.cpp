/*
 * Renders a snapshot of the relay's counters as Prometheus text, judges the request line of an
 * HTTP request for it, and spreads the live traffic counters over shards. Rendering works on the
 * snapshot it is given and reads no live counter. A thread that counts traffic asks traffic_here
 * for its shard and keeps that one for life, which keeps threads off each other's counters while
 * there are shards enough. The total methods add the shards up again with relaxed loads, so a sum
 * taken under load is no picture of a single instant.
 */
#include "kelvor_relay/metrics.hpp"

#include "brisel/frame.hpp"

namespace kelvor_relay {
namespace {

// Ties a frame's type code to the text shown in the type label. The code doubles as an index into
// the 256 counters of by_type.
struct TypeName {
  std::uint8_t code;
  std::string_view name;
};
constexpr TypeName kTypes[] = {
    {1, "msg"},    {2, "dm"},        {3, "publish_key"}, {4, "type_4"}, {5, "notice"},
    {6, "type_6"}, {7, "subscribe"}, {8, "type_8"},      {16, "ping"},  {17, "pong"},
};

// Writes the two header lines of a metric. They go before the samples of the same name, and the
// help text is copied without escaping, so it must hold no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Writes one value line. The labels arrive ready formatted and are not escaped here: the name
// kelvor_relay_connections with the label transport="tcp" and the value 3 gives
// kelvor_relay_connections{transport="tcp"} 3. Empty labels leave the braces out.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Writes the listed types even at zero, so their series exist from the first scrape and a rate can
// be taken over the first frame too.
void by_type(std::string& out, std::string_view name, const std::array<std::uint64_t, 256>& counts) {
  for (const TypeName& t : kTypes) {
    sample(out, name, "type=\"" + std::string(t.name) + "\"", counts[t.code]);
  }
  // Codes outside the protocol never get past the readers; shown should that ever change.
  for (std::size_t code = 0; code < counts.size(); ++code) {
    // A code missing from the table is labelled with its number and shown once it has counted
    // something: counts[9] == 2 gives type="9" with the value 2, while a zero there adds no line.
    bool known = false;
    for (const TypeName& t : kTypes) known = known || t.code == code;
    if (!known && counts[code] != 0) sample(out, name, "type=\"" + std::to_string(code) + "\"", counts[code]);
  }
}

}  // namespace

// The text format wants all samples of a metric in one group under its header, so a new sample
// belongs right after the family call of its name.
std::string render_metrics(const MetricsSnapshot& s) {
  std::string out;
  family(out, "kelvor_relay_connections", "gauge", "Open client connections by transport.");
  sample(out, "kelvor_relay_connections", "transport=\"tcp\"", s.open_tcp);
  sample(out, "kelvor_relay_connections", "transport=\"tarn\"", s.open_tarn);
  family(out, "kelvor_relay_connections_accepted_total", "counter",
         "Client connections accepted by transport (Tarn ones once their handshake is done).");
  sample(out, "kelvor_relay_connections_accepted_total", "transport=\"tcp\"", s.accepted_tcp);
  sample(out, "kelvor_relay_connections_accepted_total", "transport=\"tarn\"", s.accepted_tarn);
  family(out, "kelvor_relay_handshakes_in_progress", "gauge", "Tarn handshakes under way.");
  sample(out, "kelvor_relay_handshakes_in_progress", "", s.handshakes_in_progress);
  family(out, "kelvor_relay_handshakes_total", "counter", "Tarn handshakes finished, by result.");
  sample(out, "kelvor_relay_handshakes_total", "result=\"done\"", s.handshakes_done);
  sample(out, "kelvor_relay_handshakes_total", "result=\"failed\"", s.handshakes_failed);
  family(out, "kelvor_relay_frames_received_total", "counter", "Frames received from clients, by type.");
  by_type(out, "kelvor_relay_frames_received_total", s.frames_in);
  family(out, "kelvor_relay_frames_sent_total", "counter", "Frames written to clients, by type.");
  by_type(out, "kelvor_relay_frames_sent_total", s.frames_out);
  family(out, "kelvor_relay_received_bytes_total", "counter", "Frame bytes received from clients.");
  sample(out, "kelvor_relay_received_bytes_total", "", s.bytes_in);
  family(out, "kelvor_relay_sent_bytes_total", "counter", "Frame bytes written to clients.");
  sample(out, "kelvor_relay_sent_bytes_total", "", s.bytes_out);
  family(out, "kelvor_relay_slow_consumers_closed_total", "counter",
         "Connections closed because they read too slowly.");
  sample(out, "kelvor_relay_slow_consumers_closed_total", "", s.slow_consumers_closed);
  family(out, "kelvor_relay_cluster", "gauge", "1 when the relay is a node of a cluster sharing a Redis.");
  sample(out, "kelvor_relay_cluster", "", s.clustered ? 1 : 0);
  // A relay that stands alone leaves these metrics out instead of showing zeros, so
  // kelvor_relay_redis_up at 0 appears only on a node of a cluster.
  if (s.clustered) {
    family(out, "kelvor_relay_redis_up", "gauge", "1 while both connections to the cluster's Redis stand.");
    sample(out, "kelvor_relay_redis_up", "", s.redis_up ? 1 : 0);
    family(out, "kelvor_relay_redis_published_total", "counter", "Messages handed to Redis for other nodes.");
    sample(out, "kelvor_relay_redis_published_total", "", s.redis_published);
    family(out, "kelvor_relay_redis_publish_failures_total", "counter",
           "Messages for other nodes that could not be handed to Redis.");
    sample(out, "kelvor_relay_redis_publish_failures_total", "", s.redis_publish_failures);
    family(out, "kelvor_relay_redis_publish_unconfirmed_total", "counter",
           "Messages for other nodes written to a Redis connection that was lost before confirming them.");
    sample(out, "kelvor_relay_redis_publish_unconfirmed_total", "", s.redis_publish_unconfirmed);
    family(out, "kelvor_relay_redis_received_total", "counter", "Messages from other nodes delivered here.");
    sample(out, "kelvor_relay_redis_received_total", "", s.redis_received);
    family(out, "kelvor_relay_redis_rejected_total", "counter",
           "Messages from Redis that failed the checks.");
    sample(out, "kelvor_relay_redis_rejected_total", "", s.redis_rejected);
    family(out, "kelvor_relay_redis_refused_unproven_total", "counter",
           "Frames from other nodes naming an identity proven elsewhere, from a connection without its proof.");
    sample(out, "kelvor_relay_redis_refused_unproven_total", "", s.redis_refused_unproven);
    family(out, "kelvor_relay_redis_leases_reclaimed_total", "counter",
           "Leases of identities proven here taken back after they ran out or were taken.");
    sample(out, "kelvor_relay_redis_leases_reclaimed_total", "", s.redis_leases_reclaimed);
  }
  return out;
}

// Judges the first line alone; header lines after it are ignored. Without a line break find
// returns npos and the whole text counts as the line.
HttpStatus metrics_request_status(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // A missing first space is carried over into sp2, so the one test below covers both. A third
  // space is refused as well, since a request line has exactly three parts.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return {400, "Bad Request"};
  }
  const std::string_view method = line.substr(0, sp1);
  // In "GET /metrics HTTP/1.1" the spaces are at 3 and 12, so the target starts at 4 and is 12 - 3
  // - 1 = 8 characters long.
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // The form of the line is settled before its meaning: classify_request_head relies on 400
  // standing for a line that can never become valid. The method comes before the path, so a POST
  // to an unknown path gets 405, not 404.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {400, "Bad Request"};
  if (method != "GET" && method != "HEAD") return {405, "Method Not Allowed"};
  // A query is dropped, so "/metrics?x=1" is served like "/metrics". With no '?' the count is npos
  // and the target stays whole.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return {404, "Not Found"};
  return {200, "OK"};
}

TrafficCounters& RelayCounters::traffic_here() noexcept {
  // Shared by all threads and all RelayCounters objects. It only deals out numbers and orders no
  // other memory, so relaxed is enough.
  static std::atomic<std::size_t> next_shard{0};
  // Runs at a thread's first call. Once there are more threads than shards the numbers wrap
  // around: with 4 shards the sixth thread gets 5 % 4 = 1 and shares it with the second, which is
  // why the counters stay atomic.
  thread_local const std::size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kTrafficShards;
  return traffic[shard];
}

namespace {

// field picks the counter to add from a shard. It returns a reference, because an atomic cannot be
// copied. An addition made while the loop runs may or may not be in the total.
template <class Field>
std::uint64_t sum_over(const std::array<TrafficCounters, RelayCounters::kTrafficShards>& shards,
                       Field field) {
  std::uint64_t total = 0;
  for (const TrafficCounters& t : shards) total += field(t).load(std::memory_order_relaxed);
  return total;
}

}  // namespace

// type indexes the array of each shard directly, so the caller keeps it within range.
std::uint64_t RelayCounters::frames_in_total(std::size_t type) const noexcept {
  return sum_over(
      traffic, [&](const TrafficCounters& t) -> const auto& { return t.frames_in[type]; });
}
std::uint64_t RelayCounters::frames_out_total(std::size_t type) const noexcept {
  return sum_over(
      traffic, [&](const TrafficCounters& t) -> const auto& { return t.frames_out[type]; });
}
// Counted apart from the frames, so the two totals need not match at a given moment.
std::uint64_t RelayCounters::bytes_in_total() const noexcept {
  return sum_over(
      traffic, [](const TrafficCounters& t) -> const auto& { return t.bytes_in; });
}
std::uint64_t RelayCounters::bytes_out_total() const noexcept {
  return sum_over(
      traffic, [](const TrafficCounters& t) -> const auto& { return t.bytes_out; });
}

}  // namespace kelvor_relay
