#pragma once

// The relay's default ports, for the relay itself and for every client that finds it.
// ./scripts/run reads the two numbers from here, so keep each on its own line as it stands.

#include <cstdint>

namespace brisel {

inline constexpr std::uint16_t kDefaultTcpPort = 7780;   // plain TCP
inline constexpr std::uint16_t kDefaultTarnPort = 4433;  // the Tarn secure transport

}  // namespace brisel
