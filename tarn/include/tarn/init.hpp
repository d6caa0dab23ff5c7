#pragma once

#include "tarn/error.hpp"

namespace tarn {

// init prepares the library once per process: it seeds the calling thread's random generator
// (so the first handshake does not pay for it) and installs the diagnostic loggers with the
// filter from the TARN_LOG environment variable. Later calls change nothing. Always succeeds;
// a random source that cannot be seeded is fatal.
[[nodiscard]] Result<void> init();

}  // namespace tarn
