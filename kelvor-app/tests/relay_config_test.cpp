/*
 * Checks how the text of a relay setting becomes a host with a TCP and a Tarn address, and which
 * texts are turned down. The tests are tables: accepted texts are compared field by field, refused
 * ones by the error kind and a fragment of its message. Nothing here opens a connection, so the
 * host names need not exist.
 */
#include "kelvor/relay_config.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(RelayConfig, defaults_to_the_local_relay) {
  for (const auto& variable : {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    auto config = relay_config_from(variable);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->tarn_address(), "127.0.0.1:4433");
    EXPECT_EQ(config->tcp_address(), "127.0.0.1:7780");
  }
}

TEST(RelayConfig, reads_host_and_ports) {
  struct Case {
    const char* text;
    const char* host;
    const char* tcp_address;
    const char* tarn_address;
  } cases[] = {
      {"relay.example.net", "relay.example.net", "relay.example.net:7780", "relay.example.net:4433"},
      {"10.0.0.5:9000", "10.0.0.5", "10.0.0.5:9000", "10.0.0.5:4433"},
      {"10.0.0.5:9000:9443", "10.0.0.5", "10.0.0.5:9000", "10.0.0.5:9443"},
      {"[::1]", "::1", "[::1]:7780", "[::1]:4433"},
      {"[::1]:9000:65535", "::1", "[::1]:9000", "[::1]:65535"},
      {"my_host-1:1", "my_host-1", "my_host-1:1", "my_host-1:4433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_relay_setting(c.text);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->tcp_address(), c.tcp_address);
    EXPECT_EQ(config->tarn_address(), c.tarn_address);
  }
}

TEST(RelayConfig, refuses_bad_values_with_a_reason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {":7780", "is not a host name"},
      {"host:", "TCP port \"\""},
      {"host:0", "TCP port \"0\""},
      {"host:65536", "TCP port \"65536\""},
      {"host:+80", "TCP port \"+80\""},
      {"host:80:x", "Tarn port \"x\""},
      {"host:1:2:3", "expected host"},
      {"::1", "in brackets"},
      {"fe80::1:7780", "in brackets"},
      {"[::1", "missing \"]\""},
      {"[example.net]:80", "not an IPv6 address"},
      {"[::1]80", "after \"]\""},
      {"tcp://host", "TCP port \"//host\""},
      {"two words", "is not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = relay_config_from(std::string_view(c.text));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, brisel::IoErrorKind::InvalidInput);
    EXPECT_NE(config.error().text().find(c.reason), std::string::npos) << config.error().text();
    // The message names the variable and the value, so the user knows what to fix.
    EXPECT_TRUE(config.error().text().starts_with("VELANTRA_RELAY=\"" + std::string(c.text) + "\": "));
  }
}

}  // namespace
}  // namespace kelvor
