/*
 * Works out how long to wait between connection attempts and keeps the time of the next one.
 * ReconnectSchedule counts the failures since the link was lost and passes that count to
 * backoff_delay, which doubles the delay up to a cap and takes a random part off.
 */
#include "kelvor/backoff.hpp"

#include <algorithm>
#include <cmath>

namespace kelvor {

std::chrono::milliseconds backoff_delay(const BackoffSettings& settings, std::uint32_t attempt,
                                        double unit) noexcept {
  using std::chrono::milliseconds;
  const milliseconds cap = std::max(settings.cap, milliseconds(0));
  // Doubling stops at the cap, long before the shift could overflow.
  milliseconds nominal = std::min(std::max(settings.first, milliseconds(0)), cap);
  // With a first delay of 500 ms and a cap of 3000, attempts 0 to 3 give 500, 1000, 2000 and 3000.
  for (std::uint32_t i = 0; i < attempt && nominal < cap && nominal.count() > 0; ++i)
    nominal = std::min(nominal * 2, cap);
  if (nominal == milliseconds(0)) return nominal;  // a zero first delay stays zero

  // NaN is replaced beforehand because std::clamp would let it through to the integer cast below.
  const double jitter = std::clamp(std::isnan(settings.jitter) ? 0.0 : settings.jitter, 0.0, 1.0);
  const double r = std::clamp(std::isnan(unit) ? 0.0 : unit, 0.0, 1.0);
  const auto off =
      static_cast<milliseconds::rep>(std::floor(static_cast<double>(nominal.count()) * jitter * r));
  return nominal - milliseconds(std::min(off, nominal.count()));
}

void ReconnectSchedule::link_lost(SteadyTime now, double unit) noexcept {
  failed_ = 0;
  next_ = now + backoff_delay(settings_, 0, unit);
}

void ReconnectSchedule::attempt_failed(SteadyTime now, double unit) noexcept {
  ++failed_;
  next_ = now + backoff_delay(settings_, failed_, unit);
}

void ReconnectSchedule::connected() noexcept {
  failed_ = 0;
  next_.reset();
}

void ReconnectSchedule::retry_now(SteadyTime now) noexcept {
  // Only brings a waiting attempt forward; the failure count stays, so the next delay keeps
  // growing.
  if (next_ && *next_ > now) next_ = now;
}

std::int64_t seconds_until(SteadyTime now, SteadyTime at) noexcept {
  if (at <= now) return 0;
  // Rounds up, so 1 ms left shows as 1 second and 1001 ms as 2; 0 means the time has come.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return (left + 999) / 1000;
}

}  // namespace kelvor
