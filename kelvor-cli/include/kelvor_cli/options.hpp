#pragma once

// The terminal client's command line: where the relay is, which channel to start on, how to
// print, and whether plain TCP may be used at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvor/chat.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/profile_store.hpp"
#include "kelvor/relay_config.hpp"

namespace kelvor_cli {

// Exit statuses, for scripts that tell the ways of ending apart.
inline constexpr int kExitOk = 0;              // end of input or /quit
inline constexpr int kExitNoRelay = 1;         // no relay reached (or, secure only, no secure one)
inline constexpr int kExitUsage = 2;           // bad arguments or a bad VELANTRA_RELAY
inline constexpr int kExitConnectionLost = 3;  // the relay connection ended while running
                                               // (with --no-reconnect), or messages typed
                                               // while it was down could not be sent
inline constexpr int kExitProfile = 4;         // the profile could not be opened or created

struct Options {
  kelvor::RelayConfig relay;
  std::string channel{kelvor::kDefaultChannel};  // the conversation lines go to at start
  bool json = false;                             // one JSON object per output line
  kelvor::TransportPolicy policy = kelvor::TransportPolicy::SecureThenPlain;
  bool reconnect = true;  // reconnect after a lost connection rather than end
  // The profile kept across runs (--profile, else VELANTRA_PROFILE); without one the client
  // has a fresh identity and writes nothing to disk.
  std::optional<std::string> profile{};
  // Where the profile's passphrase is read from instead of the terminal (--passphrase-fd).
  std::optional<int> passphrase_fd{};
  // How many earlier messages joining a channel asks the relay for (0: none).
  std::uint32_t history = 0;

  friend bool operator==(const Options&, const Options&) = default;
};

struct CommandLine {
  Options options;
  bool help = false;

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

// parse_command_line reads the arguments after the program name. relay_variable is the value
// of VELANTRA_RELAY when it is set; --relay takes its place, so a bad variable is an error
// only when --relay is absent. Flags take their value as the next argument or after '='. On
// failure the error is a one-line text for the user. secure_only_variable is the value of
// VELANTRA_SECURE_ONLY when it is set: "1" has the effect of --secure-only, as in the window;
// it can only forbid plain TCP, never allow it, and a bad value is an error unless
// --secure-only is given. relay_pin_variable is VELANTRA_RELAY_PIN, which --relay-pin
// overrides; a bad value is an error only without --relay-pin. profile_variable is
// VELANTRA_PROFILE, which --profile overrides; empty is no profile, a bad name an error only
// without --profile. --passphrase-fd needs a profile.
[[nodiscard]] std::expected<CommandLine, std::string> parse_command_line(
    std::span<const std::string_view> args, std::optional<std::string_view> relay_variable,
    std::optional<std::string_view> secure_only_variable = std::nullopt,
    std::optional<std::string_view> relay_pin_variable = std::nullopt,
    std::optional<std::string_view> profile_variable = std::nullopt);

// check_channel_name: nothing for a name a channel can have, else why not. A channel name is
// one word of UTF-8 without control characters, and does not begin with "dm:", which names
// direct-message conversations.
[[nodiscard]] std::optional<std::string> check_channel_name(std::string_view name);

// usage_text is the --help text.
[[nodiscard]] std::string usage_text(std::string_view program);

}  // namespace kelvor_cli
