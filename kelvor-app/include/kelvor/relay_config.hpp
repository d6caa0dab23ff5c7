#pragma once

// Where the relay is. One host serves both transports: the Tarn secure transport and plain
// TCP. The environment variable VELANTRA_RELAY may name another host and ports:
//   host                  e.g. relay.example.net
//   host:tcpport          e.g. 10.0.0.5:7780
//   host:tcpport:tarnport e.g. 10.0.0.5:7780:4433
// An IPv6 address goes in brackets: [::1], [::1]:7780, [::1]:7780:4433.
// Several relay nodes that act as one relay are listed with commas, each with its own ports:
//   node1.example.net,node2.example.net:7780:4433
// A client uses the first and moves to the next one in the list when a connection is lost
// or cannot be made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/error.hpp"
#include "brisel/ports.hpp"
#include "tarn/core/relay_auth.hpp"

namespace kelvor {

inline constexpr std::string_view kRelayEnvironmentVariable = "VELANTRA_RELAY";
// The relay's fingerprint (64 hex digits) to pin: with it the clients use the Tarn secure
// transport only, and only with a relay that proves the key with that fingerprint.
inline constexpr std::string_view kRelayPinEnvironmentVariable = "VELANTRA_RELAY_PIN";
inline constexpr std::string_view kDefaultRelayHost = "127.0.0.1";
// A list of nodes longer than this is a typing error rather than a cluster.
inline constexpr std::size_t kMaxRelayNodes = 64;
using brisel::kDefaultTarnPort;
using brisel::kDefaultTcpPort;

// One relay node: where it listens for each transport.
struct RelayNode {
  std::string host{kDefaultRelayHost};  // a host name, an IPv4 address or a bare IPv6 address
  std::uint16_t tcp_port = kDefaultTcpPort;
  std::uint16_t tarn_port = kDefaultTarnPort;

  // The "host:port" texts the relay client connects to (IPv6 hosts in brackets).
  [[nodiscard]] std::string tcp_address() const;
  [[nodiscard]] std::string tarn_address() const;

  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayConfig {
  // The first (or only) node.
  std::string host{kDefaultRelayHost};  // a host name, an IPv4 address or a bare IPv6 address
  std::uint16_t tcp_port = kDefaultTcpPort;
  std::uint16_t tarn_port = kDefaultTarnPort;
  // The pinned relay key's fingerprint; nothing when the relay is not authenticated. Every
  // node of a cluster proves the same key.
  std::optional<tarn::core::RelayFingerprint> relay_pin{};
  // The further nodes of a cluster, in the order they are tried after the first.
  std::vector<RelayNode> other_nodes{};

  // The "host:port" texts of the first node (IPv6 hosts in brackets).
  [[nodiscard]] std::string tcp_address() const;
  [[nodiscard]] std::string tarn_address() const;

  // node_count: how many nodes the configuration names, at least one.
  [[nodiscard]] std::size_t node_count() const noexcept { return 1 + other_nodes.size(); }
  // node: the configuration of node index % node_count() alone, the pin kept.
  [[nodiscard]] RelayConfig node(std::size_t index) const;
  // nodes_text: the nodes as they were given, "host:tcpport:tarnport" each, comma-separated.
  [[nodiscard]] std::string nodes_text() const;

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// parse_relay_setting reads a VELANTRA_RELAY value: one node, or several separated by commas.
// Errors (kind invalid input) say what is wrong with it: an empty or malformed host, a port
// that is not a number from 1 to 65535, too many parts, an IPv6 address without brackets, an
// empty entry in a list, more than kMaxRelayNodes nodes; with several nodes the error names
// the entry at fault.
[[nodiscard]] brisel::Result<RelayConfig> parse_relay_setting(std::string_view text);

// relay_config_from: the default configuration when the variable is unset or empty,
// otherwise its parsed value; errors are prefixed with the variable's name.
[[nodiscard]] brisel::Result<RelayConfig> relay_config_from(std::optional<std::string_view> variable);

// relay_pin_from reads a VELANTRA_RELAY_PIN value: nothing when unset or empty, else 64
// hexadecimal digits. Error (kind invalid input): the variable's name, its value and "Relay
// pin must be 64 hexadecimal digits".
[[nodiscard]] brisel::Result<std::optional<tarn::core::RelayFingerprint>> relay_pin_from(
    std::optional<std::string_view> variable);

// relay_config_from_environment: relay_config_from with the process environment, and the pin
// from VELANTRA_RELAY_PIN.
[[nodiscard]] brisel::Result<RelayConfig> relay_config_from_environment();

}  // namespace kelvor
