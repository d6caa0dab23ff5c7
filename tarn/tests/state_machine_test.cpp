/*
 * Checks the handshake transition rules over each ordered pair of states in kAll, 81 in total,
 * against a hand-written set of forward steps. Every pair goes through both is_allowed_transition
 * and transition_to, so the predicate and the call that changes the state cannot drift apart.
 */
#include "tarn/core/state_machine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tarn::core {
namespace {

using S = HandshakeState;
// Both loops draw on this list, so a state missing from it goes untested as source and as target.
constexpr S kAll[] = {S::Init,        S::ClientHello, S::ServerHello,
                      S::Certificate, S::KeyExchange, S::CertificateVerify,
                      S::Finished,    S::Established, S::Closed};

TEST(StateMachine, allows_exactly_the_forward_steps_and_closing) {
  const std::set<std::pair<S, S>> allowed = {
      {S::Init, S::ClientHello},
      {S::ClientHello, S::ServerHello},
      {S::ServerHello, S::Certificate},
      {S::Certificate, S::KeyExchange},
      {S::KeyExchange, S::CertificateVerify},
      {S::CertificateVerify, S::Finished},
      {S::Finished, S::Established},
  };
  for (const S from : kAll) {
    for (const S to : kAll) {
      SCOPED_TRACE(std::string(handshake_state_name(from)) + " -> " + std::string(handshake_state_name(to)));
      // Closed is expected from any state, itself included, while other self-transitions such as
      // Init to Init must be refused.
      const bool expected = to == S::Closed || allowed.contains({from, to});
      EXPECT_EQ(is_allowed_transition(from, to), expected);

      S state = from;
      auto result = transition_to(state, to);
      EXPECT_EQ(result.has_value(), expected);
      // A refused change must leave the caller's state untouched.
      EXPECT_EQ(state, expected ? to : from);
      if (!expected) {
        EXPECT_EQ(result.error(), TarnError::invalid_state_transition(from, to));
      }
    }
  }
}

TEST(StateMachine, refused_change_names_both_states) {
  S state = S::Established;
  auto result = transition_to(state, S::ClientHello);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Invalid state transition from Established to ClientHello");
  EXPECT_EQ(state, S::Established);
}

}  // namespace
}  // namespace tarn::core
