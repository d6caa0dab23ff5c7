#pragma once

// Flood control for one connection's messages: a token bucket that lets a connection send a
// burst at once and then a steady rate, and the gate a session asks before it routes each
// channel or direct message. A connection over its rate is slowed, not dropped: the session
// stops reading from it until the bucket has a token again, and TCP makes the client wait.
// One that stays over its rate for the grace period is closed. Both are pure: the time is
// an argument, so tests run them on a clock of their own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvor_relay {

using FloodClock = std::chrono::steady_clock;

struct FloodLimits {
  // Channel and direct messages per second one connection may keep sending; 0 turns flood
  // control off.
  std::uint32_t max_msg_rate = 50;
  // Messages a connection may send at once, after being quiet, before the rate applies.
  std::uint32_t max_msg_burst = 500;
  // How long a connection may stay over its rate, slowed, before it is closed.
  std::chrono::milliseconds flood_grace{10'000};

  [[nodiscard]] bool enabled() const noexcept { return max_msg_rate != 0; }
};

// TokenBucket holds up to `burst` tokens, gains `rate` per second and starts full; each
// message takes one. It keeps the time at which it will be full again rather than a token
// count, in whole nanoseconds, so no rounding builds up however long it runs.
class TokenBucket {
 public:
  // rate and burst must be at least 1.
  TokenBucket(std::uint32_t rate, std::uint32_t burst, FloodClock::time_point now) noexcept;

  // try_take takes a token at `now`; false, changing nothing, when there is none.
  bool try_take(FloodClock::time_point now) noexcept;
  // time_until_token: how long from `now` until a token is there; zero when one is.
  [[nodiscard]] FloodClock::duration time_until_token(FloodClock::time_point now) const noexcept;
  // tokens: the whole tokens there at `now`.
  [[nodiscard]] std::uint32_t tokens(FloodClock::time_point now) const noexcept;

 private:
  std::chrono::nanoseconds interval_;    // the time one token takes to come back
  std::chrono::nanoseconds burst_span_;  // the time a full bucket takes to refill
  FloodClock::time_point full_at_;       // when the bucket is full again
};

// What the session does with the message in hand.
enum class Pace {
  Go,     // route it now
  Wait,   // read nothing from this connection for `wait`, then ask again
  Close,  // the connection stayed over its rate for the grace period
};

struct PaceDecision {
  Pace pace = Pace::Go;
  FloodClock::duration wait{};
};

// FloodGate: one connection's bucket and how long it has been over its rate. The connection
// is over its rate from the first message that has to wait until it has gone a calm spell
// (a second, or half the grace when that is shorter) without any message waiting. A single
// message that finds a token proves nothing: a flooder finds one whenever the relay was slow
// to read from it, and it always has the next message waiting.
class FloodGate {
 public:
  FloodGate(const FloodLimits& limits, FloodClock::time_point now) noexcept;

  // admit decides for the connection's next message, at `now`. After Wait, ask again for the
  // same message once the wait is over.
  [[nodiscard]] PaceDecision admit(FloodClock::time_point now) noexcept;
  // over_since: when the connection went over its rate, while it is.
  [[nodiscard]] std::optional<FloodClock::time_point> over_since() const noexcept { return over_since_; }

 private:
  FloodLimits limits_;
  std::optional<TokenBucket> bucket_;  // none when flood control is off
  FloodClock::duration calm_;
  std::optional<FloodClock::time_point> over_since_;
  FloodClock::time_point last_wait_{};  // the last time a message was told to wait
};

// flood_close_reason: the log text of a connection closed for flooding, naming its limits.
[[nodiscard]] std::string flood_close_reason(const FloodLimits& limits);

}  // namespace kelvor_relay
