#pragma once

// When to try the relay again after the connection was lost: exponential backoff with
// jitter, as a value that is told the time and handed its random numbers, so that the timing
// is tested without a clock or sleeps.
//
// The n-th attempt after a loss (n from 0) is due first * 2^n after the loss or the failure
// before it, never more than cap, shortened by a random part of up to `jitter` of itself.
// Shortened, never lengthened: the cap holds, and many clients that lost the same relay at
// the same moment do not all come back in the same instant.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kelvor {

using SteadyTime = std::chrono::steady_clock::time_point;

struct BackoffSettings {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds cap{30000};
  // The largest share of a delay that the random part takes off, from 0 to 1.
  double jitter = 0.2;

  friend bool operator==(const BackoffSettings&, const BackoffSettings&) = default;
};

// backoff_delay: the wait before attempt number `attempt` (0 for the first after a loss).
// unit is a random number in [0, 1) (values outside are clamped into it); 0 gives the full
// nominal delay.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const BackoffSettings& settings, std::uint32_t attempt,
                                                      double unit) noexcept;

// ReconnectSchedule: the state of one reconnecting client, without I/O. The connection worker
// drives it with the steady clock and its random source; tests drive it with made-up times.
class ReconnectSchedule {
 public:
  explicit ReconnectSchedule(BackoffSettings settings = {}) noexcept : settings_(settings) {}

  // link_lost: the connection ended at now; the first attempt is due after the first delay.
  void link_lost(SteadyTime now, double unit) noexcept;
  // attempt_failed: the attempt that was due failed at now; the next one is due after a
  // delay twice as long as the last nominal one (up to the cap).
  void attempt_failed(SteadyTime now, double unit) noexcept;
  // connected: the link is back; the next loss starts again from the first delay.
  void connected() noexcept;
  // retry_now: the user asked for an attempt at once; the doubling goes on from where it is.
  void retry_now(SteadyTime now) noexcept;

  // next_attempt: when the next attempt is due; nothing while connected.
  [[nodiscard]] std::optional<SteadyTime> next_attempt() const noexcept { return next_; }
  // due: an attempt should start now.
  [[nodiscard]] bool due(SteadyTime now) const noexcept { return next_ && now >= *next_; }
  // failed_attempts: attempts that failed since the loss.
  [[nodiscard]] std::uint32_t failed_attempts() const noexcept { return failed_; }

 private:
  BackoffSettings settings_;
  std::optional<SteadyTime> next_;
  std::uint32_t failed_ = 0;
};

// seconds_until: the whole seconds left until `at`, rounded up (a countdown shows 1 until the
// moment itself), 0 once it has passed.
[[nodiscard]] std::int64_t seconds_until(SteadyTime now, SteadyTime at) noexcept;

}  // namespace kelvor
