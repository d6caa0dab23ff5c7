#pragma once

// The terminal client's I/O shell: connects as the window does, then reads standard input
// line by line and prints what arrives, until the input ends, /quit, or the connection does.

#include "kelvor_cli/options.hpp"

namespace kelvor_cli {

// run_session runs the client on standard input, output and error; returns the exit status
// (kExitOk, kExitNoRelay or kExitConnectionLost). Network threads may still be running when
// it returns: the caller ends the process without waiting for them.
[[nodiscard]] int run_session(const Options& options);

}  // namespace kelvor_cli
