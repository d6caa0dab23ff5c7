/*
 * Reads relay settings text into a RelayConfig and writes addresses back out as text. A setting is
 * a comma-separated list of nodes: the first fills the config's own host and ports, the others go
 * into other_nodes in the order given. parse_relay_setting cuts the list and passes each entry to
 * parse_relay_node, which applies the host and port checks. The environment entry point runs that
 * path first and then adds the relay pin, one value for the whole list. Bad input comes back as an
 * error result.
 */
#include "kelvor/relay_config.hpp"

#include "kelvor/chat.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvor {
namespace {

// Host names are letters, digits, dots, hyphens and underscores; anything else (spaces,
// slashes, a scheme such as "tcp://") is a typing error better reported than resolved.
bool is_host_name(std::string_view host) noexcept {
  // The empty test is needed because all_of is true for an empty range; it is what rejects
  // ":7780". A dotted IPv4 address passes as a name, being digits and dots.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

bool is_ipv6_address(const std::string& host) noexcept {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

brisel::Result<std::uint16_t> parse_port(std::string_view text, std::string_view which) {
  const auto bad = [&] {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput,
                            concat({which, " port \"", text, "\" is not a number from 1 to 65535"}));
  };
  // Five characters cap the value at 99999, so the sum cannot overflow. Leading zeros count toward
  // the length: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return bad();
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return bad();
  return static_cast<std::uint16_t>(value);
}

// Keeps empty parts, so "7780:" gives "7780" and "", and empty text gives one empty part. The
// result therefore has at least one element, which parse_relay_node needs for parts[0]. The parts
// are views into the caller's text.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

// A colon marks the host as IPv6, since is_host_name lets none through. Parsed hosts are stored
// without brackets, so "::1" with 7780 becomes "[::1]:7780".
std::string with_port(const std::string& host, std::uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return ipv6 ? concat({"[", host, "]:", std::to_string(port)}) : concat({host, ":", std::to_string(port)});
}

}  // namespace

std::string RelayNode::tcp_address() const {
  return with_port(host, tcp_port);
}
std::string RelayNode::tarn_address() const {
  return with_port(host, tarn_port);
}

std::string RelayConfig::tcp_address() const {
  return with_port(host, tcp_port);
}
std::string RelayConfig::tarn_address() const {
  return with_port(host, tarn_port);
}

// Index 0 is the config's own host and index i is other_nodes[i - 1], which needs node_count() to
// be one more than other_nodes.size(). A larger index wraps round. The result leaves other_nodes
// at its default and carries the same relay_pin whichever node is picked.
RelayConfig RelayConfig::node(std::size_t index) const {
  index %= node_count();
  if (index == 0)
    return RelayConfig{.host = host, .tcp_port = tcp_port, .tarn_port = tarn_port, .relay_pin = relay_pin};
  const RelayNode& n = other_nodes[index - 1];
  return RelayConfig{
      .host = n.host, .tcp_port = n.tcp_port, .tarn_port = n.tarn_port, .relay_pin = relay_pin};
}

// Uses the form parse_relay_setting reads, with both ports spelled out even where they are
// defaults, such as "a:7780:7781,[::1]:7780:7781". The pin is left out.
std::string RelayConfig::nodes_text() const {
  const auto one = [](const std::string& h, std::uint16_t tcp, std::uint16_t tarn) {
    return concat({with_port(h, tcp), ":", std::to_string(tarn)});
  };
  std::string text = one(host, tcp_port, tarn_port);
  for (const RelayNode& n : other_nodes) {
    text.push_back(',');
    text.append(one(n.host, n.tcp_port, n.tarn_port));
  }
  return text;
}

namespace {

brisel::Result<RelayNode> parse_relay_node(std::string_view text) {
  using brisel::IoErrorKind;
  RelayNode config;
  std::string_view ports;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return brisel::io_error(IoErrorKind::InvalidInput, "missing \"]\" after the IPv6 address");
    }
    config.host = std::string(text.substr(1, close - 1));
    if (!is_ipv6_address(config.host)) {
      return brisel::io_error(IoErrorKind::InvalidInput,
                              concat({"\"", config.host, "\" in brackets is not an IPv6 address"}));
    }
    ports = text.substr(close + 1);
    if (!ports.empty() && !ports.starts_with(':')) {
      return brisel::io_error(IoErrorKind::InvalidInput, "expected \":\" and a port after \"]\"");
    }
    if (!ports.empty()) ports.remove_prefix(1);
  } else {
    const auto colon = text.find(':');
    config.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) ports = text.substr(colon + 1);
    // Tests the whole entry before the host check so that a bare address gets the hint about
    // brackets. Otherwise "fe80::1" would be cut into host "fe80" and ports ":1" and fail with a
    // puzzling complaint about an empty TCP port.
    if (is_ipv6_address(std::string(text))) {
      return brisel::io_error(IoErrorKind::InvalidInput, "put an IPv6 address in brackets, as in [::1]:7780");
    }
    if (!is_host_name(config.host)) {
      return brisel::io_error(IoErrorKind::InvalidInput,
                              concat({"\"", config.host, "\" is not a host name or address"}));
    }
    if (colon == std::string_view::npos) return config;
  }
  // "[::1]" and "[::1]:" both leave ports empty. The first keeps the default ports; the second,
  // like "host:", goes on to parse_port, which reports the empty port.
  if (ports.empty() && !text.ends_with(':')) return config;

  const auto parts = split_colons(ports);
  if (parts.size() > 2) {
    return brisel::io_error(IoErrorKind::InvalidInput,
                            "expected host, host:tcpport or host:tcpport:tarnport");
  }
  auto tcp = parse_port(parts[0], "TCP");
  if (!tcp) return std::unexpected(tcp.error());
  config.tcp_port = *tcp;
  if (parts.size() == 2) {
    auto tarn = parse_port(parts[1], "Tarn");
    if (!tarn) return std::unexpected(tarn.error());
    config.tarn_port = *tarn;
  }
  return config;
}

}  // namespace

brisel::Result<RelayConfig> parse_relay_setting(std::string_view text) {
  using brisel::IoErrorKind;
  std::vector<std::string_view> entries;
  for (;;) {
    const auto comma = text.find(',');
    entries.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (entries.size() > kMaxRelayNodes) {
    return brisel::io_error(IoErrorKind::InvalidInput,
                            concat({"more than ", std::to_string(kMaxRelayNodes), " relay nodes"}));
  }
  RelayConfig config;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A trailing or doubled comma lands here: "a," splits into "a" and "". A lone empty entry is
    // left to parse_relay_node, which refuses it as a host name.
    if (entries.size() > 1 && entries[i].empty()) {
      return brisel::io_error(IoErrorKind::InvalidInput,
                              concat({"relay node ", std::to_string(i + 1), " of the list is empty"}));
    }
    auto node = parse_relay_node(entries[i]);
    if (!node) {
      if (entries.size() == 1) return std::unexpected(node.error());
      return brisel::io_error(node.error().kind, concat({"relay node ", std::to_string(i + 1), " \"",
                                                         entries[i], "\": ", node.error().text()}));
    }
    if (i == 0) {
      config.host = std::move(node->host);
      config.tcp_port = node->tcp_port;
      config.tarn_port = node->tarn_port;
    } else {
      config.other_nodes.push_back(std::move(*node));
    }
  }
  return config;
}

brisel::Result<RelayConfig> relay_config_from(std::optional<std::string_view> variable) {
  if (!variable || variable->empty()) return RelayConfig{};
  auto config = parse_relay_setting(*variable);
  if (!config) {
    return brisel::io_error(config.error().kind, concat({kRelayEnvironmentVariable, "=\"", *variable,
                                                         "\": ", config.error().text()}));
  }
  return config;
}

brisel::Result<std::optional<tarn::core::RelayFingerprint>> relay_pin_from(
    std::optional<std::string_view> variable) {
  // Unset and empty both mean no pin, but a malformed value is an error, so a typing mistake does
  // not quietly drop the pin.
  if (!variable || variable->empty()) return std::optional<tarn::core::RelayFingerprint>();
  const auto pin = tarn::core::parse_fingerprint(*variable);
  if (!pin) {
    return brisel::io_error(
        brisel::IoErrorKind::InvalidInput,
        concat({kRelayPinEnvironmentVariable, "=\"", *variable, "\": ", pin.error().text()}));
  }
  return std::optional(*pin);
}

brisel::Result<RelayConfig> relay_config_from_environment() {
  const char* value = std::getenv(std::string(kRelayEnvironmentVariable).c_str());
  // A string_view must not be built from a null pointer, so an unset variable becomes nullopt
  // first.
  auto config =
      value == nullptr ? relay_config_from(std::nullopt) : relay_config_from(std::string_view(value));
  if (!config) return config;
  const char* pin_value = std::getenv(std::string(kRelayPinEnvironmentVariable).c_str());
  auto pin = relay_pin_from(pin_value == nullptr ? std::nullopt : std::optional<std::string_view>(pin_value));
  if (!pin) return std::unexpected(pin.error());
  config->relay_pin = *pin;
  return config;
}

}  // namespace kelvor
