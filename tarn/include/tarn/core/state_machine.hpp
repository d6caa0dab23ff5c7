#pragma once

// The handshake's checked state changes. Each flow moves one step forward per completed
// phase; any other change is refused so a confused flow stops instead of carrying on.

#include "tarn/core/handshake_state.hpp"
#include "tarn/error.hpp"

namespace tarn::core {

// is_allowed_transition tells whether `from` may move to `to`: one step forward, or to Closed
// from anywhere.
[[nodiscard]] bool is_allowed_transition(HandshakeState from, HandshakeState to) noexcept;

// transition_to moves `state` to `requested` and logs the change; a change that is not
// allowed leaves `state` as it was and gives TarnError::InvalidStateTransition.
[[nodiscard]] Result<void> transition_to(HandshakeState& state, HandshakeState requested);

}  // namespace tarn::core
