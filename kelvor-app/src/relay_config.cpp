/*
 * Reads the relay's host, ports and optional key fingerprint from two environment variables and
 * checks their form. A setting is host, host:tcpport or host:tcpport:tarnport, with an IPv6 host
 * in brackets; ports left out keep the defaults of RelayConfig. Values go from the environment
 * through relay_config_from to parse_relay_setting, and errors gain the variable's name and value
 * on the way back. The host is stored without brackets, which the address methods add again.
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
  // 253 characters is the longest a DNS name can be in text form.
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
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check. An
  // empty text, as after the colon in "host:", is refused too.
  if (text.empty() || text.size() > 5) return bad();
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return bad();
  return static_cast<std::uint16_t>(value);
}

// Gives one more part than there are colons, empty ones included: "7780:" becomes "7780" and "",
// so a missing port is reported and not skipped. Even an empty text gives one part, so parts[0]
// exists for the caller.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

std::string with_port(const std::string& host, std::uint16_t port) {
  // A host name cannot contain a colon, so one marks an IPv6 address: ::1 with port 7780 becomes
  // [::1]:7780.
  const bool ipv6 = host.find(':') != std::string::npos;
  return ipv6 ? concat({"[", host, "]:", std::to_string(port)}) : concat({host, ":", std::to_string(port)});
}

}  // namespace

std::string RelayConfig::tcp_address() const {
  return with_port(host, tcp_port);
}
std::string RelayConfig::tarn_address() const {
  return with_port(host, tarn_port);
}

brisel::Result<RelayConfig> parse_relay_setting(std::string_view text) {
  using brisel::IoErrorKind;
  RelayConfig config;
  std::string_view ports;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return brisel::io_error(IoErrorKind::InvalidInput, "missing \"]\" after the IPv6 address");
    }
    // For [::1]:7780 close is 4, so the host is the three characters ::1 and the rest is :7780.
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
    // Tested before the host name, because ::1 splits at its first colon into an empty host and
    // the error would then say nothing of brackets.
    if (is_ipv6_address(std::string(text))) {
      return brisel::io_error(IoErrorKind::InvalidInput, "put an IPv6 address in brackets, as in [::1]:7780");
    }
    if (!is_host_name(config.host)) {
      return brisel::io_error(IoErrorKind::InvalidInput,
                              concat({"\"", config.host, "\" is not a host name or address"}));
    }
    if (colon == std::string_view::npos) return config;
  }
  // [::1] alone ends here with the default ports, while "[::1]:" or "host:" goes on so that
  // parse_port rejects the empty port.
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

brisel::Result<RelayConfig> relay_config_from(std::optional<std::string_view> variable) {
  if (!variable || variable->empty()) return RelayConfig{};
  auto config = parse_relay_setting(*variable);
  if (!config) {
    return brisel::io_error(config.error().kind, concat({kRelayEnvironmentVariable, "=\"", *variable,
                                                         "\": ", config.error().text()}));
  }
  return config;
}

brisel::Result<std::optional<tarn::core::RelayFingerprint>> relay_pin_from(std::optional<std::string_view> variable) {
  if (!variable || variable->empty()) return std::optional<tarn::core::RelayFingerprint>();
  const auto pin = tarn::core::parse_fingerprint(*variable);
  // A malformed pin is an error; treating it as unset would drop the pin without the user
  // noticing.
  if (!pin) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput,
                            concat({kRelayPinEnvironmentVariable, "=\"", *variable, "\": ", pin.error().text()}));
  }
  return std::optional(*pin);
}

brisel::Result<RelayConfig> relay_config_from_environment() {
  const char* value = std::getenv(std::string(kRelayEnvironmentVariable).c_str());
  // A string_view must not be built from a null pointer, so an unset variable is passed on as
  // nullopt.
  auto config = value == nullptr ? relay_config_from(std::nullopt) : relay_config_from(std::string_view(value));
  if (!config) return config;
  const char* pin_value = std::getenv(std::string(kRelayPinEnvironmentVariable).c_str());
  auto pin = relay_pin_from(pin_value == nullptr ? std::nullopt : std::optional<std::string_view>(pin_value));
  if (!pin) return std::unexpected(pin.error());
  config->relay_pin = *pin;
  return config;
}

}  // namespace kelvor
