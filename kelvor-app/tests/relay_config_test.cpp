/*
 * Checks how the text of a relay setting becomes a RelayConfig, and which error comes back when it
 * can't. parse_relay_setting takes the text itself, while relay_config_from takes the optional
 * value of the environment variable and supplies the default when there is none. The results are
 * compared through the addresses the config builds, for a single relay and for comma-separated
 * lists walked with node(). Table rows run under SCOPED_TRACE so that a failure names its input,
 * and has_value() is asserted before a config is read.
 */
#include "kelvor/relay_config.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

TEST(RelayConfig, defaults_to_the_local_relay) {
  // An unset variable and one set to an empty string must give the same result.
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
    // The host is kept without brackets; the address functions put them back, so "[::1]" gives
    // host "::1" and address "[::1]:7780".
    EXPECT_EQ(config->host, c.host);
    EXPECT_EQ(config->tcp_address(), c.tcp_address);
    EXPECT_EQ(config->tarn_address(), c.tarn_address);
  }
}

// Ports run from 1 to 65535 in plain digits, so 0, 65536 and "+80" are refused. An IPv6 address
// needs brackets because "fe80::1:7780" could end in a port or in one more address group.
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
    // Only a fragment is searched for, so the wording around it may change freely.
    EXPECT_NE(config.error().text().find(c.reason), std::string::npos) << config.error().text();
    // The message names the variable and the value, so the user knows what to fix.
    EXPECT_TRUE(config.error().text().starts_with("VELANTRA_RELAY=\"" + std::string(c.text) + "\": "));
  }
}

TEST(RelayConfig, reads_a_list_of_nodes_each_with_its_own_ports) {
  auto config = parse_relay_setting("a.example,10.0.0.6:9000,[::1]:9001:9002");
  ASSERT_TRUE(config.has_value()) << config.error().text();
  ASSERT_EQ(config->node_count(), 3u);
  const char* expected[][2] = {
      {"a.example:7780", "a.example:4433"}, {"10.0.0.6:9000", "10.0.0.6:4433"}, {"[::1]:9001", "[::1]:9002"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // node() returns a config of its own that holds just that entry, hence the count of one.
    const RelayConfig node = config->node(i);
    EXPECT_EQ(node.node_count(), 1u);
    EXPECT_EQ(node.tcp_address(), expected[i][0]);
    EXPECT_EQ(node.tarn_address(), expected[i][1]);
  }
  // Past the end the list starts over, so a client can go round it.
  EXPECT_EQ(config->node(3).tcp_address(), "a.example:7780");
  // Index 5 in a list of three wraps to 5 % 3 = 2, the third entry.
  EXPECT_EQ(config->node(5).tarn_address(), "[::1]:9002");
  // Both ports are written out even where the setting left them to the default.
  EXPECT_EQ(config->nodes_text(), "a.example:7780:4433,10.0.0.6:9000:4433,[::1]:9001:9002");
  // A single relay is a list of one.
  auto one = parse_relay_setting("relay.example.net");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->node_count(), 1u);
  EXPECT_EQ(one->node(1), *one);
}

TEST(RelayConfig, node_keeps_the_pin_for_every_node) {
  auto config = parse_relay_setting("a.example,b.example");
  ASSERT_TRUE(config.has_value());
  // The pin is set on the whole config after parsing; if node() dropped it, the empty optional
  // would compare unequal.
  config->relay_pin = tarn::core::RelayFingerprint{};
  config->relay_pin->fill(0x5a);
  EXPECT_EQ(config->node(1).relay_pin, config->relay_pin);
  EXPECT_EQ(config->node(1).host, "b.example");
}

// Entries are counted from 1 and empty ones count too, so a trailing comma after one host reports
// node 2.
TEST(RelayConfig, refuses_a_bad_list_naming_the_entry_at_fault) {
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"a.example,", "relay node 2 of the list is empty"},
      {",a.example", "relay node 1 of the list is empty"},
      {"a.example,,b.example", "relay node 2 of the list is empty"},
      {"a.example,b.example:0", "relay node 2 \"b.example:0\": TCP port \"0\""},
      {"a.example,::1", "relay node 2 \"::1\": put an IPv6 address in brackets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = parse_relay_setting(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, brisel::IoErrorKind::InvalidInput);
    EXPECT_NE(config.error().text().find(c.reason), std::string::npos) << config.error().text();
  }
  std::string many = "h";
  // Starting from one "h", the loop adds kMaxRelayNodes more, which makes the list exactly one
  // entry too long. The message checked below spells out 64, so it must change together with the
  // constant.
  for (std::size_t i = 1; i <= kMaxRelayNodes; ++i) many += ",h";
  auto too_many = parse_relay_setting(many);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().text().find("more than 64 relay nodes"), std::string::npos);
}

}  // namespace
}  // namespace kelvor
