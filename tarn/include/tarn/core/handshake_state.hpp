#pragma once

// The handshake's phases. A state is named for the step that has been completed, not for the
// message awaited next.

#include <cstdint>
#include <string_view>

namespace tarn::core {

enum class HandshakeState : std::uint8_t {
  Init = 0,
  ClientHello = 1,
  ServerHello = 2,
  Certificate = 3,
  KeyExchange = 4,
  CertificateVerify = 5,
  Finished = 6,
  Established = 7,
  Closed = 8,
};

// handshake_state_name gives the member name ("Established"), the form used in log lines and
// in the text of a refused transition.
[[nodiscard]] std::string_view handshake_state_name(HandshakeState state) noexcept;

}  // namespace tarn::core
