#pragma once

// Command-line settings of the relay: where it listens and the limits that keep one client
// from taking more than its share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brisel/frame.hpp"
#include "brisel/ports.hpp"
#include "kelvor_relay/flood_control.hpp"

namespace kelvor_relay {

using brisel::kDefaultTarnPort;
using brisel::kDefaultTcpPort;

// Per-connection and process-wide bounds. Every queue, table and buffer the relay keeps for a
// client is bounded by one of these.
struct Limits {
  // Largest payload accepted in a frame from a client; a larger one closes the connection
  // before any of it is read.
  std::size_t max_frame_payload = brisel::kRelayMaxPayload;
  // Bytes (plus kQueueEntryCost per frame) waiting to be written to one connection; a
  // consumer that lets more pile up is closed.
  std::size_t max_send_queue = 4 * 1024 * 1024;
  std::size_t max_connections = 1024;
  // Once half of max_connections are taken, an address (a /24 or /64 network) holding this
  // many gets no more: idle sockets from one source cannot lock everyone out, while many
  // users behind one NAT address all get in when the relay has room (admission.hpp).
  std::size_t max_connections_per_ip = 256;
  std::size_t max_connections_per_net = 512;
  // Distinct channels and inboxes one connection may subscribe to.
  std::size_t max_subscriptions = 256;
  // Distinct key owners one connection may announce.
  std::size_t max_keys = 4;
  // Longest channel name a subscription may carry.
  std::size_t max_channel_name = brisel::kMaxChannelName;
  // Bytes the relay remembers for one connection: its channel names, inboxes (32 bytes each)
  // and key frames together. The counts above alone let 256 names of 1 KiB each, or four
  // keys of 64 KiB, cost a quarter of a megabyte per connection.
  std::size_t max_connection_memory = 64 * 1024;
  // A key owner's key may change at most this often: each change goes to every connection,
  // so a connection changing its keys over and over would multiply its own traffic by them.
  std::chrono::milliseconds key_change_interval{10'000};
  // An identity proven by a connection that has ended stays reserved this long for a
  // connection that proves it again: without it, anyone could announce a key for a user, or
  // take its inbox, in the moment between its reconnections.
  std::chrono::milliseconds proven_hold{60'000};
};

// The secure transport's own bounds: what a connection may cost before its handshake is done.
struct TarnSettings {
  // Constructed, not aggregate-initialised: GCC 12 misreads the defaulted string member below,
  // in a temporary Options, as possibly uninitialised.
  TarnSettings() noexcept {}

  // A peer that has not finished its handshake by then is closed, so one that connects and
  // says nothing cannot hold a place.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A peer that has not sent its hello by then is closed; a real client sends it at once.
  std::chrono::milliseconds hello_timeout{2'000};
  // Handshakes in progress at once. When every place is taken, a new connection takes the
  // place of a silent or stalled one from the network holding the most (admission.hpp);
  // with none to take, connections wait, unaccepted. Established sessions never wait.
  std::size_t max_handshakes = 64;
  // Under pressure (every place taken), an address holding this many handshakes may only
  // replace one of its own; while there is room, one address may take any number.
  std::size_t max_handshakes_per_ip = 8;
  // Signing identities made ahead of time; 0 makes each one when its handshake starts.
  std::size_t identity_pool = 8;
  // The file of the long-lived identity key the relay proves itself with in every handshake
  // (identity_key.hpp); empty: no key, and no client can authenticate the relay.
  std::string identity_key_file{};
};

// Whether a connection must prove the identity it names (see identity_proof.hpp).
enum class ProofPolicy {
  // A proven identity wins over unproven claims to it; unproven identities work as before,
  // so clients that never answer the challenge keep working.
  Optional,
  // Key announcements, inbox subscriptions and direct messages need a proof of the identity
  // they name, and a connection that has not proven one in time is closed.
  Required,
};

struct ProofSettings {
  ProofPolicy policy = ProofPolicy::Optional;
  // How long a connection has to answer the challenge; then it counts as unproven (and is
  // closed under ProofPolicy::Required).
  std::chrono::milliseconds timeout{10'000};
};

// What the log keeps at most. Count and age apply to each log; bytes to all of them together
// (frames plus kLogEntryCost each, delivery_log.hpp).
struct LogLimits {
  std::size_t messages = 1000;  // per log; 0 turns the log off
  std::chrono::seconds age{3600};
  std::size_t bytes = 64 * 1024 * 1024;
  [[nodiscard]] bool enabled() const noexcept { return messages > 0 && bytes > 0 && age.count() > 0; }
};

// What the standalone relay keeps on disk for proven identities (inbox_store.hpp): frames of
// direct messages, at most inbox_bytes per inbox and total_bytes in all, none older than the
// retention.
struct InboxStoreLimits {
  std::chrono::seconds retention{7 * 24 * 3600};
  std::size_t inbox_bytes = 4 * 1024 * 1024;
  std::size_t total_bytes = std::size_t{1} << 30;
};
struct InboxStoreSettings {
  // Constructed, for the same misreading by GCC 12 as RedisEndpoint.
  InboxStoreSettings() noexcept {}
  std::string path;  // empty: inboxes are kept in memory only
  InboxStoreLimits limits;
};

// Where the cluster's Redis listens.
struct RedisEndpoint {
  // Constructed, not aggregate-initialised: GCC 12 misreads a defaulted string member nested
  // two aggregates deep in a temporary Options as possibly uninitialised.
  RedisEndpoint() noexcept {}
  RedisEndpoint(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}

  std::string host;
  std::uint16_t port = 6379;
};

// Several relay nodes act as one when they share a Redis; without one the relay stands alone.
struct ClusterSettings {
  RedisEndpoint redis;  // an empty host: no cluster
  [[nodiscard]] bool enabled() const noexcept { return !redis.host.empty(); }
  // How long an identity stays held in Redis after its node stops refreshing it (the node
  // died); the holder refreshes it three times as often.
  std::chrono::milliseconds lease{15'000};
  // The node's name, the same across its restarts: a node that starts again under its name
  // takes over the leases its earlier run left behind at once instead of waiting for them to
  // run out. Empty: the host's name and the node's TCP port.
  std::string node_name;
};
// Node names are 1 to kMaxNodeName printable ASCII characters other than space and "|".
inline constexpr std::size_t kMaxNodeName = 128;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t tcp_port = kDefaultTcpPort;  // 0: let the kernel pick a free port
  // Port of the secure transport: nothing when it is not served, 0 for a free port.
  std::optional<std::uint16_t> tarn_port = kDefaultTarnPort;
  TarnSettings tarn;
  Limits limits;
  // How fast one connection may send channel and direct messages.
  FloodLimits flood;
  // Identity proofs: the policy and the time a connection has to answer the challenge.
  ProofSettings proofs;
  std::chrono::milliseconds ping_interval{30'000};
  unsigned threads = 1;  // threads running the event loop
  ClusterSettings cluster;
  // The log of routed messages a returning client is sent what it missed from.
  LogLimits history;
  // Direct messages for proven identities kept on disk across restarts.
  InboxStoreSettings inbox_store;
  // Prometheus text at http://metrics_host:metrics_port/metrics; nothing when unset, 0 for a
  // free port. Loopback unless the operator says otherwise: the figures are for the operator.
  std::optional<std::uint16_t> metrics_port;
  std::string metrics_host = "127.0.0.1";
};

struct CommandLine {
  Options options;
  bool help = false;
  // --create-identity-key FILE: make a new identity key in FILE, print its fingerprint, end.
  std::optional<std::string> create_identity_key;
  // --fingerprint: print the fingerprint of the --identity-key and end.
  bool fingerprint = false;
  bool version = false;
};

// parse_command_line reads the arguments after the program name. Flags take their value as
// the next argument or after '=' ("--tcp-port 7780", "--tcp-port=7780"). On failure the
// error is a one-line text for the user.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args);

// usage_text is the --help text.
[[nodiscard]] std::string usage_text(std::string_view program);

}  // namespace kelvor_relay
