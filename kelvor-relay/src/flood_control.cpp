/*
 * Limits how fast a peer may send, first by asking for pauses and then by closing. The token
 * bucket keeps a single time point instead of a counter, and the gate asks it about each message.
 * A refusal starts an overload period, which ends after a calm stretch or leads to Close once it
 * has lasted the grace time.
 */
#include "kelvor_relay/flood_control.hpp"

#include <algorithm>

namespace kelvor_relay {

using std::chrono::nanoseconds;

// Zero rate or burst counts as 1, which avoids a division by zero. Rate 20 and burst 10 give a 50
// ms interval and a 500 ms span.
TokenBucket::TokenBucket(std::uint32_t rate, std::uint32_t burst, FloodClock::time_point now) noexcept
    : interval_(nanoseconds(std::chrono::seconds(1)) / std::max<std::uint32_t>(rate, 1)),
      burst_span_(interval_ * std::max<std::uint32_t>(burst, 1)),
      full_at_(now) {}

// The bucket holds (burst_span - (full_at - now)) / interval tokens: each token taken moves
// full_at one interval later, and full_at never lies before now.
bool TokenBucket::try_take(FloodClock::time_point now) noexcept {
  const FloodClock::time_point from = std::max(full_at_, now);
  const FloodClock::time_point next = from + interval_;
  // With those numbers, ten takes at one instant reach exactly 500 ms and pass; the eleventh would
  // reach 550 ms, so it is refused with a 50 ms wait.
  if (next - now > burst_span_) return false;
  full_at_ = next;
  return true;
}

FloodClock::duration TokenBucket::time_until_token(FloodClock::time_point now) const noexcept {
  const FloodClock::time_point next = std::max(full_at_, now) + interval_;
  const auto excess = (next - now) - burst_span_;
  return excess > FloodClock::duration::zero() ? std::chrono::duration_cast<FloodClock::duration>(excess)
                                               : FloodClock::duration::zero();
}

std::uint32_t TokenBucket::tokens(FloodClock::time_point now) const noexcept {
  const auto owed = std::max(full_at_, now) - now;
  return static_cast<std::uint32_t>((burst_span_ - owed) / interval_);
}

FloodGate::FloodGate(const FloodLimits& limits, FloodClock::time_point now) noexcept
    : limits_(limits),
      calm_(std::min<FloodClock::duration>(std::chrono::seconds(1), limits.flood_grace / 2)) {
  if (limits_.enabled()) bucket_.emplace(limits_.max_msg_rate, limits_.max_msg_burst, now);
}

PaceDecision FloodGate::admit(FloodClock::time_point now) noexcept {
  if (!bucket_) return {};
  if (bucket_->try_take(now)) {
    // One accepted message does not end the overload; the last refusal must lie at least calm_
    // back.
    if (over_since_ && now - last_wait_ >= calm_) over_since_.reset();
    return {};
  }
  if (!over_since_) over_since_ = now;
  last_wait_ = now;
  if (now - *over_since_ >= limits_.flood_grace) return {.pace = Pace::Close, .wait = {}};
  return {.pace = Pace::Wait, .wait = bucket_->time_until_token(now)};
}

namespace {
// seconds_text: a duration in seconds, with as many decimals (up to three) as it needs.
std::string seconds_text(std::chrono::milliseconds span) {
  std::string text = std::to_string(span.count() / 1000);
  std::int64_t fraction = span.count() % 1000;
  if (fraction != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05".
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}
}  // namespace

std::string flood_close_reason(const FloodLimits& limits) {
  return "flooding: over " + std::to_string(limits.max_msg_rate) + " messages per second for " +
         seconds_text(limits.flood_grace) + " s";
}

}  // namespace kelvor_relay
