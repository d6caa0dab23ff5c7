/*
 * Pins down how command line arguments turn into the relay's options: the defaults, both ways of
 * writing a value, and the refusals. Apart from the check of the usage text, each case goes
 * through parse, which yields either a filled CommandLine or an error text. Refusals are matched
 * by a fragment, so the wording around it may change without breaking a row. Flags that depend on
 * each other are covered too, by rows where every flag would be accepted alone.
 */
#include "kelvor_relay/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor_relay {
namespace {

// Takes the arguments without a program name. The views do not own their text, so whatever they
// point to has to outlive the call.
std::expected<CommandLine, std::string> parse(std::vector<std::string_view> args) {
  return parse_command_line(args);
}

TEST(Options, defaults_without_arguments) {
  const auto c = parse({});
  // The message is only evaluated when the assertion fails, which matters here: a successful
  // result has no error to read.
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->help);
  EXPECT_EQ(c->options.host, "127.0.0.1");
  EXPECT_EQ(c->options.tcp_port, 7780);
  // An optional, because having no port is a setting of its own that turns the secure transport
  // off.
  EXPECT_EQ(c->options.tarn_port, std::optional<std::uint16_t>(4433));
  EXPECT_EQ(c->options.tarn.handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->options.tarn.max_handshakes, 64u);
  // With 64 handshakes in all and 8 for one address, a single address can take at most an eighth
  // of the places.
  EXPECT_EQ(c->options.tarn.max_handshakes_per_ip, 8u);
  EXPECT_EQ(c->options.tarn.identity_pool, 8u);
  EXPECT_EQ(c->options.limits.max_frame_payload, 65536u);
  EXPECT_EQ(c->options.ping_interval, std::chrono::seconds(30));
  EXPECT_EQ(c->options.flood.max_msg_rate, 50u);
  EXPECT_EQ(c->options.flood.max_msg_burst, 500u);
  EXPECT_EQ(c->options.flood.flood_grace, std::chrono::seconds(10));
  EXPECT_EQ(c->options.proofs.policy, ProofPolicy::Optional);
  EXPECT_EQ(c->options.proofs.timeout, std::chrono::seconds(10));
  EXPECT_EQ(c->options.history.messages, 1000u);
  EXPECT_EQ(c->options.history.age, std::chrono::hours(1));
  EXPECT_TRUE(c->options.history.enabled());
  EXPECT_EQ(c->options.inbox_store.path, "");
  EXPECT_EQ(c->options.inbox_store.limits.retention, std::chrono::days(7));
  EXPECT_EQ(c->options.inbox_store.limits.inbox_bytes, 4u * 1024 * 1024);
}

TEST(Options, inbox_store_flags) {
  // Alternates between a value as the next argument and a value after an equals sign, since both
  // must reach the same field.
  const auto c = parse({"--inbox-store", "inboxes.db", "--inbox-retention=60", "--inbox-bytes", "2048",
                        "--inbox-store-bytes=8192"});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->options.inbox_store.path, "inboxes.db");
  EXPECT_EQ(c->options.inbox_store.limits.retention, std::chrono::seconds(60));
  EXPECT_EQ(c->options.inbox_store.limits.inbox_bytes, 2048u);
  EXPECT_EQ(c->options.inbox_store.limits.total_bytes, 8192u);
}

TEST(Options, every_flag_in_both_spellings) {
  // The values differ from the defaults checked above, so a flag that was read but not stored
  // would show. They must also fit together: the send queue of 8192 has to be no smaller than the
  // frame limit of 1000, or the whole line would be refused.
  const auto c = parse({"--host",
                        "0.0.0.0",
                        "--tcp-port=0",
                        "--tarn-port",
                        "9443",
                        "--max-frame",
                        "1000",
                        "--max-send-queue=8192",
                        "--max-connections",
                        "5",
                        "--max-subscriptions",
                        "6",
                        "--max-keys",
                        "7",
                        "--max-channel-name",
                        "8",
                        "--ping-interval-ms",
                        "250",
                        "--threads",
                        "2",
                        "--tarn-handshake-timeout=3",
                        "--max-handshakes",
                        "9",
                        "--max-handshakes-per-ip=3",
                        "--falcon-pool",
                        "0",
                        "--max-msg-rate=0",
                        "--max-msg-burst",
                        "11",
                        "--flood-grace",
                        "4",
                        "--identity-proof",
                        "required",
                        "--proof-timeout=2",
                        "--history",
                        "0",
                        "--history-age=60",
                        "--history-bytes",
                        "4096",
                        "--identity-key=relay.key",
                        "--fingerprint",
                        "--create-identity-key",
                        "new.key",
                        "--help"});
  ASSERT_TRUE(c) << c.error();
  const Options& o = c->options;
  EXPECT_TRUE(c->help);
  EXPECT_EQ(o.host, "0.0.0.0");
  // Zero stays zero here and asks for any free port, whereas for --tarn-port it empties the
  // optional.
  EXPECT_EQ(o.tcp_port, 0);
  EXPECT_EQ(o.tarn_port, std::optional<std::uint16_t>(9443));
  EXPECT_EQ(o.tarn.handshake_timeout, std::chrono::seconds(3));
  EXPECT_EQ(o.tarn.max_handshakes, 9u);
  EXPECT_EQ(o.tarn.max_handshakes_per_ip, 3u);
  // Zero is accepted for the pool, unlike the handshake caps, which start at 1.
  EXPECT_EQ(o.tarn.identity_pool, 0u);
  EXPECT_EQ(o.limits.max_frame_payload, 1000u);
  EXPECT_EQ(o.limits.max_send_queue, 8192u);
  EXPECT_EQ(o.limits.max_connections, 5u);
  EXPECT_EQ(o.limits.max_subscriptions, 6u);
  EXPECT_EQ(o.limits.max_keys, 7u);
  EXPECT_EQ(o.limits.max_channel_name, 8u);
  // This flag counts in milliseconds, while the handshake, grace, proof and history age flags
  // count in seconds.
  EXPECT_EQ(o.ping_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(o.threads, 2u);
  EXPECT_EQ(o.flood.max_msg_rate, 0u);
  // A rate of zero is what turns flood control off. The burst and the grace are still read and
  // stored, although the burst itself may not be zero.
  EXPECT_FALSE(o.flood.enabled());
  EXPECT_EQ(o.flood.max_msg_burst, 11u);
  EXPECT_EQ(o.flood.flood_grace, std::chrono::seconds(4));
  EXPECT_EQ(o.proofs.policy, ProofPolicy::Required);
  EXPECT_EQ(o.proofs.timeout, std::chrono::seconds(2));
  EXPECT_EQ(o.history.messages, 0u);
  // Zero messages disable the history whatever its age and byte limits say. That is allowed here
  // because no inbox store is asked for.
  EXPECT_FALSE(o.history.enabled());
  EXPECT_EQ(o.history.age, std::chrono::seconds(60));
  EXPECT_EQ(o.history.bytes, 4096u);
  EXPECT_EQ(parse({"--identity-proof=optional"})->options.proofs.policy, ProofPolicy::Optional);
  EXPECT_EQ(o.tarn.identity_key_file, "relay.key");
  // Accepted only because --identity-key is given as well; the refusals below have the same flag
  // without it.
  EXPECT_TRUE(c->fingerprint);
  EXPECT_EQ(c->create_identity_key, std::optional<std::string>("new.key"));
}

TEST(Options, rejects_bad_arguments) {
  // One character above the limit of 128. It is a named string because the row further down only
  // holds a view of it.
  const std::string long_name(129, 'n');
  struct Row {
    const char* name;
    std::vector<std::string_view> args;
    const char* error_part;
  };
  // Limits are tried just outside their edge where that tells most: 65536 for a port, and
  // 16777216, which is 2 to the power of 24 and so one more than a 24-bit length can hold. A value
  // starting with a dash, as in "-1", is still taken as the flag's value and refused as a number.
  // The last rows combine flags that are valid alone: an inbox store with --redis, an inbox store
  // with the history off, and a queue of 65000 bytes that could not take one frame of 65536.
  const Row rows[] = {
      {"unknown flag", {"--port", "1"}, "unknown option: --port"},
      {"positional argument", {"7780"}, "unknown option: 7780"},
      {"missing value", {"--tcp-port"}, "needs a value"},
      {"empty host", {"--host="}, "needs a host"},
      {"not a number", {"--tcp-port", "78x0"}, "whole number"},
      {"negative", {"--max-frame", "-1"}, "whole number"},
      {"port above 65535", {"--tcp-port", "65536"}, "from 0 to 65535"},
      {"tarn port above 65535", {"--tarn-port", "65536"}, "from 0 to 65535"},
      {"no handshake time", {"--tarn-handshake-timeout", "0"}, "from 1 to 3600"},
      {"no handshakes", {"--max-handshakes", "0"}, "from 1"},
      {"unknown proof policy",
       {"--identity-proof", "always"},
       "--identity-proof: expects optional or required, not 'always'"},
      {"proof policy in capitals", {"--identity-proof=Required"}, "expects optional or required"},
      {"proof policy missing", {"--identity-proof"}, "expects optional or required"},
      {"no time to prove", {"--proof-timeout", "0"}, "from 1 to 3600"},
      {"no handshakes per address", {"--max-handshakes-per-ip", "0"}, "from 1"},
      {"frame above the 24-bit length", {"--max-frame", "16777216"}, "to 16777215"},
      {"zero connections", {"--max-connections", "0"}, "from 1"},
      {"empty burst", {"--max-msg-burst", "0"}, "from 1"},
      {"no grace", {"--flood-grace", "0"}, "from 1"},
      {"fractional rate", {"--max-msg-rate", "2.5"}, "whole number"},
      {"identity key without a file", {"--identity-key"}, "--identity-key: needs a file name"},
      {"fingerprint of no key", {"--fingerprint"}, "--fingerprint needs --identity-key FILE"},
      {"fingerprint with a value", {"--fingerprint=yes", "--identity-key", "k"}, "takes no value"},
      {"redis without a port", {"--redis", "localhost"}, "HOST:PORT"},
      {"redis without a host", {"--redis", ":6379"}, "HOST:PORT"},
      {"redis port zero", {"--redis", "localhost:0"}, "HOST:PORT"},
      {"redis port above 65535", {"--redis", "localhost:65536"}, "HOST:PORT"},
      {"redis v6 without its bracket", {"--redis", "[::1:6379"}, "HOST:PORT"},
      {"lease too short to refresh", {"--redis-lease-ms", "10"}, "from 300"},
      {"empty node name", {"--node-name", ""}, "1 to 128 printable"},
      {"node name with the lease separator", {"--node-name", "a|b"}, "1 to 128 printable"},
      {"node name with a space", {"--node-name", "a b"}, "1 to 128 printable"},
      {"node name too long", {"--node-name", long_name}, "1 to 128 printable"},
      {"metrics port zero", {"--metrics-port", "0"}, "from 1 to 65535"},
      {"empty metrics host", {"--metrics-host="}, "needs a host"},
      {"inbox store without a file", {"--inbox-store="}, "--inbox-store: needs a file name"},
      {"inbox store in a cluster", {"--inbox-store", "i.db", "--redis", "r:1"}, "not with --redis"},
      {"inbox store without the log", {"--history", "0", "--inbox-store", "i.db"}, "--history above 0"},
      {"no retention", {"--inbox-retention", "0"}, "from 1"},
      {"queue smaller than a frame",
       {"--max-frame", "65536", "--max-send-queue", "65000"},
       "--max-send-queue"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto c = parse(row.args);
    ASSERT_FALSE(c);
    // Matching part of the text proves the row failed for its own reason and not for some earlier
    // check.
    EXPECT_NE(c.error().find(row.error_part), std::string::npos) << c.error();
  }
}

TEST(Options, cluster_metrics_and_version) {
  const auto none = parse({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->options.cluster.enabled());
  // Without the flag there is no metrics port at all. Zero is refused for it, so leaving the flag
  // out is the way to have none.
  EXPECT_FALSE(none->options.metrics_port);
  EXPECT_EQ(none->options.metrics_host, "127.0.0.1");
  EXPECT_FALSE(none->version);

  const auto c = parse({"--redis", "redis.internal:6380", "--redis-lease-ms=2000", "--metrics-port", "9100",
                        "--metrics-host=0.0.0.0", "--version"});
  ASSERT_TRUE(c) << c.error();
  // Asserted and not merely expected, since the cluster fields below mean little if --redis was
  // not taken up.
  ASSERT_TRUE(c->options.cluster.enabled());
  EXPECT_EQ(c->options.cluster.redis.host, "redis.internal");
  EXPECT_EQ(c->options.cluster.redis.port, 6380);
  EXPECT_EQ(c->options.cluster.lease, std::chrono::milliseconds(2000));
  EXPECT_EQ(c->options.cluster.node_name, "");
  EXPECT_EQ(c->options.metrics_port, std::optional<std::uint16_t>(9100));
  EXPECT_EQ(c->options.metrics_host, "0.0.0.0");
  EXPECT_TRUE(c->version);

  // Dashes and dots are fine in a node name; the refusals above show that a space or a vertical
  // bar is not.
  const auto named = parse({"--redis=r:1", "--node-name", "east-1.example"});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->options.cluster.node_name, "east-1.example");

  // The brackets separate the colons of the address from the one before the port. They are
  // stripped from the stored host, giving "::1" and 6379, and an opening bracket without its
  // partner is refused.
  const auto v6 = parse({"--redis=[::1]:6379"});
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->options.cluster.redis.host, "::1");
  EXPECT_EQ(v6->options.cluster.redis.port, 6379);
}

TEST(Options, tarn_port_zero_turns_the_secure_transport_off) {
  const auto c = parse({"--tarn-port", "0"});
  ASSERT_TRUE(c) << c.error();
  // The result is an empty optional and not port 0, so code that starts the transport has only to
  // ask whether a port is there.
  EXPECT_FALSE(c->options.tarn_port);
}

TEST(Options, usage_names_the_default_ports) {
  const std::string usage = usage_text("kelvor-relay");
  // The default is written out in the expected text. Changing a default port therefore means
  // changing the usage text, this test and the test of the defaults together.
  EXPECT_NE(usage.find("plain TCP port (default 7780; 0 picks"), std::string::npos) << usage;
  EXPECT_NE(usage.find("transport port (default 4433; 0 turns it off)"), std::string::npos) << usage;
}

}  // namespace
}  // namespace kelvor_relay
