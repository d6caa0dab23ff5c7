// kelvor-cli: the chat in a terminal, for people, scripts and bots.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor_cli/options.hpp"
#include "kelvor_cli/output.hpp"
#include "kelvor_cli/session.hpp"

int main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "kelvor-cli";
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* relay_variable = std::getenv(std::string(kelvor::kRelayEnvironmentVariable).c_str());
  const char* secure_only_variable = std::getenv(std::string(kelvor::kSecureOnlyEnvironmentVariable).c_str());
  const auto as_setting = [](const char* value) {
    return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
  };
  const char* relay_pin_variable = std::getenv(std::string(kelvor::kRelayPinEnvironmentVariable).c_str());
  const char* profile_variable = std::getenv(std::string(kelvor::kProfileEnvironmentVariable).c_str());
  const auto command =
      kelvor_cli::parse_command_line(args, as_setting(relay_variable), as_setting(secure_only_variable),
                                     as_setting(relay_pin_variable), as_setting(profile_variable));
  if (!command) {
    const std::string line = kelvor::concat(
        {program, ": ", kelvor_cli::terminal_safe(command.error()), " (see ", program, " --help)\n"});
    std::fputs(line.c_str(), stderr);
    return kelvor_cli::kExitUsage;
  }
  if (command->help) {
    std::fputs(kelvor_cli::usage_text(program).c_str(), stdout);
    return kelvor_cli::kExitOk;
  }

  const int status = kelvor_cli::run_session(command->options);
  // The receive thread may still be blocked on the relay connection: the process ends
  // without waiting for it or running destructors under it, and the connection ends with it.
  std::fflush(nullptr);
  std::quick_exit(status);
}
