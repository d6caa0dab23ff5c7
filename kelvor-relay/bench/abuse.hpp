#pragma once

// kelvor-relay-bench --abuse: the relay under attack on loopback. Well-behaved clients (plain
// TCP and the secure transport, mixed) exchange channel and direct messages while a tenth of
// the connections misbehave; the tool checks that every message addressed to a well-behaved
// client arrives once and in order, that the relay stays up with bounded memory, and that a
// fresh client still gets in and through quickly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvor_abuse {

struct Config {
  std::string relay_binary;
  std::size_t connections = 1000;  // concurrent connections, misbehaving ones included
  std::size_t misbehaving_percent = 10;
  std::chrono::seconds seconds{20};  // how long the well-behaved clients keep sending
  std::size_t room_size = 10;        // well-behaved clients per channel
  // Fresh clients (connect, subscribe, get one message) must be through within this; the
  // full run keeps one second, a short run on a loaded machine may allow more.
  std::chrono::milliseconds fresh_limit{1000};
  // Relay limits passed on the command line and set against its peak resident size.
  std::size_t max_send_queue = 4 * 1024 * 1024;
  std::size_t max_handshakes = 64;
  std::size_t max_handshakes_per_ip = 8;
  std::uint64_t seed = 1;
  // Every misbehaving client does this one thing (an index into Misdeed), to tell which
  // attack causes what; nothing: all kinds in turn.
  std::optional<std::size_t> only_misdeed;
};

// run drives one abuse run against a relay child process and prints the report; the exit
// code is 0 only when nothing was lost or duplicated, the relay survived and every fresh
// client got through within the limit.
int run(const Config& config);

// main_abuse parses the --abuse command line (argv without the program's flags it does not
// know) and calls run; 2 on a usage error.
int main_abuse(int argc, char** argv);

}  // namespace kelvor_abuse
