/*
 * Runs parse_command_line over tables of arguments and checks either the resulting Options or the
 * error text. Values that come from environment variables are passed in as parameters, so the
 * tests neither read nor change the real environment. Those parameters are positional: relay,
 * secure-only switch, relay pin, then profile, and each test fills the one it is about. A last
 * test checks that the usage text mentions the listed flags, commands, variables and exit
 * statuses.
 */
#include "kelvor_cli/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kelvor_cli {
namespace {

using kelvor::RelayConfig;
using kelvor::TransportPolicy;

// Shortens the calls for tests that vary just the arguments and the relay variable; a variable
// left out stands for one that is not set. The later parameters of parse_command_line keep their
// defaults. The arguments are views, so the text behind them must live through the call, which the
// string literals used here do.
std::expected<CommandLine, std::string> parse(std::vector<std::string_view> args,
                                              std::optional<std::string_view> variable = std::nullopt) {
  return parse_command_line(args, variable);
}

TEST(Options, flags_set_what_they_name) {
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> variable;
    // The whole Options value is compared, so a flag that also disturbed some other setting would
    // fail its row. That is why rows for later fields spell out the earlier ones, such as channel
    // "kelvor" and json false, with the values they must keep.
    Options expected;
  } cases[] = {
      {"nothing: the window's defaults", {}, std::nullopt, Options{}},
      {"relay host only",
       {"--relay", "relay.example.net"},
       std::nullopt,
       Options{.relay = RelayConfig{.host = "relay.example.net"}}},
      {"relay with both ports, after =",
       {"--relay=10.0.0.5:7000:7001"},
       std::nullopt,
       Options{.relay = RelayConfig{.host = "10.0.0.5", .tcp_port = 7000, .tarn_port = 7001}}},
      {"relay in IPv6 brackets",
       {"--relay", "[::1]:7000"},
       std::nullopt,
       Options{.relay = RelayConfig{.host = "::1", .tcp_port = 7000}}},
      {"the environment when --relay is absent",
       {},
       "10.1.1.1:9000",
       Options{.relay = RelayConfig{.host = "10.1.1.1", .tcp_port = 9000}}},
      {"an empty variable counts as unset", {}, "", Options{}},
      {"--relay wins over the environment, even a bad one",
       {"--relay", "a.example"},
       "bad host!",
       Options{.relay = RelayConfig{.host = "a.example"}}},
      {"channel", {"--channel", "news"}, std::nullopt, Options{.relay = RelayConfig{}, .channel = "news"}},
      {"channel after =", {"--channel=ops"}, std::nullopt, Options{.relay = RelayConfig{}, .channel = "ops"}},
      {"json", {"--json"}, std::nullopt, Options{.relay = RelayConfig{}, .channel = "kelvor", .json = true}},
      {"secure only",
       {"--secure-only"},
       std::nullopt,
       Options{.relay = RelayConfig{},
               .channel = "kelvor",
               .json = false,
               .policy = TransportPolicy::SecureOnly}},
      {"no reconnect",
       {"--no-reconnect"},
       std::nullopt,
       Options{.relay = RelayConfig{}, .channel = "kelvor", .json = false, .policy = {}, .reconnect = false}},
      {"history",
       {"--history", "50"},
       std::nullopt,
       Options{.relay = RelayConfig{},
               .channel = "kelvor",
               .json = false,
               .policy = {},
               .reconnect = true,
               .history = 50}},
      {"history at its most, after =",
       {"--history=100000"},
       std::nullopt,
       Options{.relay = RelayConfig{},
               .channel = "kelvor",
               .json = false,
               .policy = {},
               .reconnect = true,
               .history = 100000}},
      {"the last of a repeated flag counts",
       {"--channel", "a", "--channel", "b"},
       std::nullopt,
       Options{.relay = RelayConfig{}, .channel = "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.args, c.variable);
    // Leaves the test if parsing failed, since reading options from an expected that holds an
    // error is undefined. The streamed error() is evaluated just on that failing path, where an
    // error does exist.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->options, c.expected);
    EXPECT_FALSE(parsed->help);
  }
  // Help is a successful parse with a flag set, not an error, and it is recognised after another
  // option too.
  for (const std::string_view help : {"--help", "-h"}) {
    const auto parsed = parse({"--json", help});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->help);
  }
}

// Each refusal must name the option or variable at fault. Numbers must be checked before they are
// narrowed: 4294967346 is 2^32 + 50, so cutting it to 32 bits would leave 50, a valid history
// length. The limit is tight, with 100000 accepted in the test above and 100001 refused here.
TEST(Options, bad_arguments_say_what_is_wrong) {
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> variable;
    // A fragment, not the full message, so wording around it may change without touching the
    // table.
    std::string error_part;
  } cases[] = {
      {"unknown option", {"--colour"}, std::nullopt, "unknown option: --colour"},
      {"single dash", {"-j"}, std::nullopt, "unknown option: -j"},
      {"positional argument", {"news"}, std::nullopt, "unexpected argument: news"},
      {"relay without a value", {"--relay"}, std::nullopt, "--relay: needs"},
      {"relay port out of range", {"--relay", "host:99999"}, std::nullopt, "TCP port \"99999\""},
      {"relay with a scheme", {"--relay", "tcp://host"}, std::nullopt, "--relay: "},
      {"relay IPv6 without brackets", {"--relay", "::1"}, std::nullopt, "brackets"},
      {"bad variable without --relay", {}, "host:0", "VELANTRA_RELAY=\"host:0\""},
      {"channel without a value", {"--channel"}, std::nullopt, "--channel: needs"},
      {"empty channel", {"--channel="}, std::nullopt, "cannot be empty"},
      {"channel naming a direct conversation", {"--channel", "dm:ab"}, std::nullopt, "direct-message"},
      {"channel with a space", {"--channel", "my news"}, std::nullopt, "one word"},
      {"switch given a value", {"--json=yes"}, std::nullopt, "--json: takes no value"},
      {"secure-only given a value", {"--secure-only=1"}, std::nullopt, "--secure-only: takes no value"},
      {"no-reconnect given a value", {"--no-reconnect=yes"}, std::nullopt, "--no-reconnect: takes no value"},
      {"plain allowed and forbidden", {"--allow-plain", "--secure-only"}, std::nullopt, "contradict"},
      {"history without a value",
       {"--history"},
       std::nullopt,
       "--history: needs a number of messages from 0 to 100000"},
      {"history beyond its most", {"--history", "100001"}, std::nullopt, "--history: needs"},
      {"history far beyond, not wrapped", {"--history", "4294967346"}, std::nullopt, "--history: needs"},
      {"history negative", {"--history=-1"}, std::nullopt, "--history: needs"},
      {"history not a number", {"--history", "ten"}, std::nullopt, "--history: needs"},
      {"history empty", {"--history="}, std::nullopt, "--history: needs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.args, c.variable);
    // error() may be read only when there is no value, so an unexpected success has to stop the
    // test here.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  }
}

// There are three outcomes. With no setting the policy is SecureThenPlain; "0" or --allow-plain
// gives PlainAllowed; "1" or --secure-only gives SecureOnly. The strictest wins across the two
// sources: "1" overrides --allow-plain without an error, and "0" cannot loosen --secure-only.
// Giving both flags together is different, and is refused as a contradiction in the test above.
// With --secure-only present, the variable's value is not even checked.
TEST(Options, secure_only_from_the_environment_only_ever_forbids_plain_tcp) {
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> secure_only;
    TransportPolicy expected;
  } cases[] = {
      {"unset", {}, std::nullopt, TransportPolicy::SecureThenPlain},
      {"empty", {}, "", TransportPolicy::SecureThenPlain},
      {"0", {}, "0", TransportPolicy::PlainAllowed},
      {"--allow-plain", {"--allow-plain"}, std::nullopt, TransportPolicy::PlainAllowed},
      {"1 beats --allow-plain", {"--allow-plain"}, "1", TransportPolicy::SecureOnly},
      {"1", {}, "1", TransportPolicy::SecureOnly},
      {"0 does not undo the flag", {"--secure-only"}, "0", TransportPolicy::SecureOnly},
      {"the flag makes a bad value moot", {"--secure-only"}, "yes please", TransportPolicy::SecureOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_command_line(c.args, std::nullopt, c.secure_only);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->options.policy, c.expected);
  }
  // A value that is neither is refused rather than taken to allow plain TCP.
  const auto parsed = parse_command_line({}, std::nullopt, "true");
  ASSERT_FALSE(parsed.has_value());
  // Compared in full, unlike the fragments above, so the variable's name, the quoted value and the
  // accepted choices are all fixed.
  EXPECT_EQ(parsed.error(), "VELANTRA_SECURE_ONLY=\"true\": expected 1 or 0");
}

// The pin follows the same order as the relay: the flag beats the variable, and a variable that
// loses is not checked. An error begins with its source, so the user can tell a bad --relay-pin
// from a bad VELANTRA_RELAY_PIN.
TEST(Options, relay_pin_from_the_flag_or_the_environment) {
  // Two digits make one byte, so 64 times 'a' is 32 bytes of 0xAA, the value that aa is filled
  // with below.
  const std::string hex(64, 'a');
  tarn::core::RelayFingerprint aa{};
  aa.fill(0xAA);
  tarn::core::RelayFingerprint bb{};
  bb.fill(0xBB);
  // Upper case on purpose, while hex is lower case, so that both spellings of the digits are
  // covered.
  const std::string bb_hex(64, 'B');
  // Named: the argument lists below borrow them.
  const std::string inline_flag = "--relay-pin=" + hex;
  // One digit dropped leaves 63, the nearest length that must be refused.
  const std::string short_hex = hex.substr(1);
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> variable;
    std::optional<tarn::core::RelayFingerprint> pin;  // nothing expected when error is set
    std::string error;
  } cases[] = {
      {"neither", {}, std::nullopt, std::nullopt, ""},
      {"empty variable", {}, "", std::nullopt, ""},
      {"flag", {"--relay-pin", hex}, std::nullopt, aa, ""},
      {"variable, either case", {}, bb_hex, bb, ""},
      {"the flag wins and makes a bad variable moot", {inline_flag}, "nonsense", aa, ""},
      {"short flag value",
       {"--relay-pin", short_hex},
       std::nullopt,
       std::nullopt,
       "--relay-pin: Relay pin must be 64 hexadecimal digits"},
      {"no flag value",
       {"--relay-pin"},
       std::nullopt,
       std::nullopt,
       "--relay-pin: needs the relay's fingerprint"},
      {"bad variable",
       {},
       "xyz",
       std::nullopt,
       "VELANTRA_RELAY_PIN=\"xyz\": Relay pin must be 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two nullopt arguments hold the places of the relay and secure-only variables. All these
    // parameters accept the same type, so a value in the wrong place would compile and be read as
    // another variable.
    const auto parsed = parse_command_line(c.args, std::nullopt, std::nullopt, c.variable);
    // A row with an error text expects a refusal and ends with the continue; the checks after it
    // need a parsed value, which a refused row does not have.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->options.relay.relay_pin, c.pin);
  }
}

// A passphrase descriptor needs a profile, but either source will do: --passphrase-fd=0 is
// accepted with the variable's "w" and refused when no profile is named at all. The number must
// take up the whole value, so "3x" is an error and not descriptor 3. Profile names are checked
// from both sources, with "a/b" and "-rf" refused.
TEST(Options, profile_from_the_flag_or_the_environment) {
  const struct {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string_view> variable;
    std::optional<std::string> profile;  // nothing expected when error is set
    // Optional because 0 is a valid descriptor and must stay distinct from none given.
    std::optional<int> fd;
    std::string error;
  } cases[] = {
      {"neither: no profile", {}, std::nullopt, std::nullopt, std::nullopt, ""},
      {"empty variable: no profile", {}, "", std::nullopt, std::nullopt, ""},
      {"flag", {"--profile", "work"}, std::nullopt, "work", std::nullopt, ""},
      {"variable", {}, "home-1", "home-1", std::nullopt, ""},
      {"the flag wins and makes a bad variable moot", {"--profile=work"}, "../x", "work", std::nullopt, ""},
      {"passphrase descriptor", {"--profile", "w", "--passphrase-fd", "3"}, std::nullopt, "w", 3, ""},
      {"descriptor with the variable's profile", {"--passphrase-fd=0"}, "w", "w", 0, ""},
      {"a path",
       {"--profile", "a/b"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "--profile: profile name may hold"},
      {"no name", {"--profile"}, std::nullopt, std::nullopt, std::nullopt, "--profile: needs a profile name"},
      {"bad variable", {}, "-rf", std::nullopt, std::nullopt, "VELANTRA_PROFILE: profile name may not begin"},
      {"descriptor without a profile",
       {"--passphrase-fd", "0"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "--passphrase-fd: needs --profile"},
      {"negative descriptor",
       {"--profile", "w", "--passphrase-fd", "-1"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "--passphrase-fd: needs a file descriptor number"},
      {"descriptor with trailing text",
       {"--profile", "w", "--passphrase-fd", "3x"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "--passphrase-fd: needs a file descriptor number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_command_line(c.args, std::nullopt, std::nullopt, std::nullopt, c.variable);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.has_value());
      // The message must begin with the expected text, which is stricter than finding it
      // somewhere: the flag or variable name has to come first.
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->options.profile, c.profile);
    EXPECT_EQ(parsed->options.passphrase_fd, c.fd);
  }
}

// The list is kept by hand, so a new flag, command or exit status is covered only once it is added
// here. The relay entry also fixes the default address, in the same host, TCP port, tarn port form
// that --relay takes.
TEST(Options, usage_names_every_flag_command_and_exit_status) {
  const std::string usage = usage_text("kelvor-cli");
  for (const char* part : {"usage: kelvor-cli",
                           "--relay",
                           "--relay-pin",
                           "VELANTRA_RELAY_PIN",
                           "--channel",
                           "--json",
                           "--secure-only",
                           "--no-reconnect",
                           "--help",
                           "/join NAME",
                           "/dm HEX text",
                           "/verify HEX",
                           "/trust HEX",
                           "/reconnect",
                           "/quit",
                           "VELANTRA_RELAY",
                           "VELANTRA_SECURE_ONLY",
                           "3 when the connection",
                           "else 127.0.0.1:7780:4433)",
                           "--profile NAME",
                           "--passphrase-fd N",
                           "VELANTRA_PROFILE",
                           "4 when the profile"}) {
    // EXPECT rather than ASSERT, so one run reports all the missing parts, each printed by the
    // streamed text.
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  EXPECT_NE(usage.find("--history N"), std::string::npos);
}

}  // namespace
}  // namespace kelvor_cli
