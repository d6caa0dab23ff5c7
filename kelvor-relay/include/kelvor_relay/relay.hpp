#pragma once

// Relay: the running server. It listens on the plain TCP port and, unless it is turned off, on
// the Tarn secure-transport port; keeps one session per connection, whatever its transport,
// and routes frames between them through one registry, on a pool of event-loop threads it
// owns. Tarn handshakes get their signing identities from a pool filled by a background
// thread, or from key-generation threads when it runs dry, never from the event loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "brisel/error.hpp"
#include "kelvor_relay/identity_proof.hpp"
#include "kelvor_relay/cluster_node.hpp"
#include "kelvor_relay/delivery_log.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay {

struct RelayStats {
  std::size_t connections = 0;  // sessions on either transport
  std::size_t handshakes = 0;   // Tarn handshakes in progress
  std::size_t identities_ready = 0;
  RegistryStats registry;
  // Connections that proved an identity, and every refusal made for the sake of identities.
  ProofStats proofs;
  std::optional<ClusterStats> cluster;  // set when the relay is a cluster node
  std::optional<LogStats> history;      // set when the relay keeps a log
  std::optional<StoreStats> inbox_store;  // set when it keeps inboxes on disk
};

class Relay {
 public:
  // start binds the listeners and starts serving on options.threads threads. Connection
  // events are logged to log, one line each, naming the transport ("tcp", "tarn" and the
  // agreed suite). Errors: the host does not resolve, or a port cannot be bound (kind address
  // in use, permission denied, ...).
  [[nodiscard]] static brisel::Result<std::unique_ptr<Relay>> start(const Options& options,
                                                                    std::shared_ptr<spdlog::logger> log);

  // Destroying a Relay stops it.
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // tcp_port is the port actually bound (the kernel's choice when options asked for 0).
  [[nodiscard]] std::uint16_t tcp_port() const noexcept;
  // tcp_address is "host:port" as a client connects to it.
  [[nodiscard]] std::string tcp_address() const;
  // tarn_port and tarn_address are those of the secure transport; 0 and "" when it is off.
  [[nodiscard]] std::uint16_t tarn_port() const noexcept;
  [[nodiscard]] std::string tarn_address() const;

  // stop closes the listener and every connection, then waits for the event-loop threads to
  // finish. Safe to call more than once; must not be called from a relay thread.
  void stop();

  [[nodiscard]] RelayStats stats() const;
  // metrics_port is the port the metrics are served on; 0 when they are not.
  [[nodiscard]] std::uint16_t metrics_port() const noexcept;
  // metrics_text is what /metrics serves.
  [[nodiscard]] std::string metrics_text() const;

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor_relay
