/*
 * Shares the state of a link between threads: the current handover, its loss, retry and stop
 * requests, and queued events. One side waits in wait_lost for a loss and in wait_until for a
 * deadline, and publishes a new link with hand_over; the other reports losses and asks for
 * retries. mutex_ guards all of this state, and changed_ wakes the waiters.
 */
#include "kelvor/link.hpp"

#include <utility>

namespace kelvor {

bool is_broken_connection(const brisel::IoError& error) noexcept {
  switch (error.kind) {
    case brisel::IoErrorKind::BrokenPipe:
    case brisel::IoErrorKind::ConnectionReset:
    case brisel::IoErrorKind::ConnectionAborted:
    case brisel::IoErrorKind::NotConnected:
    case brisel::IoErrorKind::UnexpectedEof:
    case brisel::IoErrorKind::TimedOut:
    case brisel::IoErrorKind::WriteZero: return true;
    default: return false;
  }
}

void LinkControl::report_lost(std::uint64_t generation, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // A late report about a replaced link must not mark the new one lost, and the first reason
    // given for a loss is kept.
    if (generation != handover_.generation || lost_) return;
    lost_ = std::move(reason);
  }
  changed_.notify_all();
}

void LinkControl::retry_now() {
  {
    std::lock_guard lock(mutex_);
    if (!lost_) return;
    retry_requested_ = true;
  }
  changed_.notify_all();
}

void LinkControl::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool LinkControl::reconnects() const {
  std::lock_guard lock(mutex_);
  return reconnects_;
}

std::vector<LinkEvent> LinkControl::take_events() {
  std::lock_guard lock(mutex_);
  // The exchange empties the queue under the lock, so an event is handed out once.
  return std::exchange(events_, {});
}

Handover LinkControl::handover() const {
  std::lock_guard lock(mutex_);
  return handover_;
}

std::optional<std::string> LinkControl::loss_of(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  if (generation != handover_.generation) return std::nullopt;
  return lost_;
}

void LinkControl::set_reconnects(bool on) {
  std::lock_guard lock(mutex_);
  reconnects_ = on;
}

void LinkControl::hand_over(Handover handover) {
  std::lock_guard lock(mutex_);
  handover_ = std::move(handover);
  // The loss belongs to the old link; left set, it would make wait_lost return at once for the new
  // one.
  lost_.reset();
  retry_requested_ = false;
}

void LinkControl::push_event(LinkEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::optional<std::string> LinkControl::wait_lost() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || lost_.has_value(); });
  if (stopped_) return std::nullopt;
  return lost_;
}

LinkControl::Wake LinkControl::wait_until(SteadyTime deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stopped_ || retry_requested_; });
  if (stopped_) return Wake::Stopped;
  // Clearing the request lets one retry_now cut short a single wait. A request made before the
  // wait began still counts.
  if (std::exchange(retry_requested_, false)) return Wake::RetryNow;
  return Wake::Due;
}

bool LinkControl::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace kelvor
