#pragma once

// The relay program as a child process (built as KELVOR_RELAY_BINARY), for tests of the
// program itself and of clients that talk to it.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velantra_testing/child.hpp"

namespace kelvor_relay::testing {

class RelayProcess : public velantra_testing::Child {
 public:
  // RelayProcess starts the relay with these flags (by default on an ephemeral TCP port, with
  // the secure transport off so that no test needs its fixed port) and the environment
  // changes of velantra_testing::environment_with.
  explicit RelayProcess(const std::vector<std::string>& flags = {"--tcp-port", "0", "--tarn-port", "0"},
                        const std::vector<std::string>& env_changes = {})
      : Child(with_program(flags), env_changes) {}

  // tcp_port waits for the relay's "listening on 127.0.0.1:PORT (tcp)" line on standard
  // error, which stays unread. Returns the port, or 0 (failing the test) if the line does not
  // come within the patience.
  std::uint16_t tcp_port() {
    const std::string& log = err_until("(tcp)");
    const std::string marker = "listening on 127.0.0.1:";
    const auto at = log.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the relay did not say where it listens:\n" << log;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
  }

  // tarn_port waits for the "listening on 127.0.0.1:PORT (tarn)" line as tcp_port does.
  std::uint16_t tarn_port() {
    const std::string& log = err_until("(tarn)");
    const auto end = log.find(" (tarn)");
    const auto start = end == std::string::npos ? end : log.rfind(':', end);
    if (start == std::string::npos) {
      ADD_FAILURE() << "the relay did not say where it serves the secure transport:\n" << log;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(log.substr(start + 1, end - start - 1)));
  }

  // stop ends the relay as a signal does, closing every connection; true on a clean exit.
  bool stop() {
    signal(SIGTERM);
    return wait_exit() == 0;
  }

 private:
  static std::vector<std::string> with_program(const std::vector<std::string>& flags) {
    std::vector<std::string> argv{KELVOR_RELAY_BINARY};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }
};

}  // namespace kelvor_relay::testing
