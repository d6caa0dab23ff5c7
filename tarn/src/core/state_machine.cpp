/*
 * Keeps the handshake states in order. transition_to checks a requested state with
 * is_allowed_transition and stores it only if it is allowed; the state variable belongs to the
 * caller and nothing is kept here.
 */
#include "tarn/core/state_machine.hpp"

#include "tarn/log.hpp"

namespace tarn::core {

std::string_view handshake_state_name(HandshakeState state) noexcept {
  switch (state) {
    case HandshakeState::Init: return "Init";
    case HandshakeState::ClientHello: return "ClientHello";
    case HandshakeState::ServerHello: return "ServerHello";
    case HandshakeState::Certificate: return "Certificate";
    case HandshakeState::KeyExchange: return "KeyExchange";
    case HandshakeState::CertificateVerify: return "CertificateVerify";
    case HandshakeState::Finished: return "Finished";
    case HandshakeState::Established: return "Established";
    case HandshakeState::Closed: return "Closed";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "Unknown";
}

// Going from ServerHello to Certificate passes, while skipping on to KeyExchange or staying at
// ServerHello does not.
bool is_allowed_transition(HandshakeState from, HandshakeState to) noexcept {
  // Closing is allowed from any state, Closed included, so closing twice is no error.
  if (to == HandshakeState::Closed) {
    return true;
  }
  // Every other allowed change is exactly one step along the declaration order, up to
  // Established; Closed is left only for Closed.
  return from < HandshakeState::Established && static_cast<int>(to) == static_cast<int>(from) + 1;
}

Result<void> transition_to(HandshakeState& state, HandshakeState requested) {
  // A refused request leaves the state unchanged.
  if (!is_allowed_transition(state, requested)) {
    return std::unexpected(TarnError::invalid_state_transition(state, requested));
  }
  if (auto* logger = log::debug_logger(log::Target::StateMachine)) {
    logger->debug("State transition: {} -> {}", handshake_state_name(state), handshake_state_name(requested));
  }
  // Assigned after logging, because the message needs the old state.
  state = requested;
  return {};
}

}  // namespace tarn::core
