// kelvor-relay: the chat relay server.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "kelvor_relay/identity_key.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/relay.hpp"

int main(int argc, char** argv) {
  const std::string_view program = argc > 0 ? argv[0] : "kelvor-relay";
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto command = kelvor_relay::parse_command_line(args);
  if (!command) {
    std::fprintf(stderr, "%s: %s\n\n%s", std::string(program).c_str(), command.error().c_str(),
                 kelvor_relay::usage_text(program).c_str());
    return 2;
  }
  if (command->version) {
    std::printf("kelvor-relay %s\n", KELVOR_RELAY_VERSION);
    return 0;
  }
  if (command->help) {
    std::fputs(kelvor_relay::usage_text(program).c_str(), stdout);
    return 0;
  }
  if (command->create_identity_key) {
    const auto made = kelvor_relay::create_identity_key(*command->create_identity_key);
    if (!made) {
      std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), made.error().c_str());
      return 1;
    }
    std::printf("%s\n", tarn::core::fingerprint_hex(*made).c_str());
    return 0;
  }
  if (command->fingerprint) {
    const auto key = kelvor_relay::load_identity_key(command->options.tarn.identity_key_file);
    if (!key) {
      std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), key.error().c_str());
      return 1;
    }
    std::printf("%s\n",
                tarn::core::fingerprint_hex(tarn::core::relay_fingerprint((*key)->public_key.bytes)).c_str());
    return 0;
  }

  // Block the stop signals before any thread starts, so every thread inherits the mask and
  // they are taken only by sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that vanishes must show up as a write error, not end the process.
  signal(SIGPIPE, SIG_IGN);

  // The relay's own logger stays out of spdlog's registry: the secure transport sets the
  // level of every registered logger from its filter variable (errors only when unset), and
  // the relay's connection lines must not depend on that.
  auto log =
      std::make_shared<spdlog::logger>("kelvor-relay", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  log->set_level(spdlog::level::info);
  log->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
  log->flush_on(spdlog::level::trace);

  auto relay = kelvor_relay::Relay::start(command->options, log);
  if (!relay) {
    log->error("cannot start: {}", relay.error().message);
    return 1;
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  log->info("stopping on {}", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  (*relay)->stop();
  log->info("stopped");
  return 0;
}
