#pragma once

// ReadyPool keeps a few costly values made ahead of time by one background thread, so the
// code that needs one usually finds it ready instead of waiting for it to be made. The relay
// keeps its handshake signing identities here: a Falcon key pair takes milliseconds to make,
// and a handshake should not pay for it while a client waits.
//
// Every value is handed out once and leaves the pool with the caller; the pool keeps no copy,
// so a secret inside it lives only as long as the caller's value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kelvor_relay {

template <class T>
class ReadyPool {
 public:
  // ReadyPool starts the background thread, which calls make until capacity values wait, and
  // again each time one is taken. When make gives nothing (it failed), the thread tries again
  // after kRetryPause. With capacity 0 there is no thread and take always misses.
  // on_first_full, if given, is called once on the background thread when the pool first
  // holds capacity values.
  ReadyPool(std::size_t capacity, std::function<std::optional<T>()> make,
            std::function<void()> on_first_full = {})
      : capacity_(capacity), make_(std::move(make)), on_first_full_(std::move(on_first_full)) {
    if (capacity_ > 0) filler_ = std::jthread([this](std::stop_token stop) { fill(stop); });
  }
  // ~ReadyPool stops the thread (after the value it is making, if any) and destroys the values
  // that were never taken.
  ~ReadyPool() {
    if (filler_.joinable()) {
      {
        // Under the lock, so the request cannot fall between the thread's check and its wait.
        std::lock_guard lock(mutex_);
        filler_.request_stop();
      }
      wanted_.notify_all();
      filler_.join();
    }
  }
  ReadyPool(const ReadyPool&) = delete;
  ReadyPool& operator=(const ReadyPool&) = delete;

  // take hands out the oldest ready value, or nothing when none is ready. It never waits for
  // one to be made; a caller that misses makes its own.
  [[nodiscard]] std::optional<T> take() {
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return std::nullopt;
      out.emplace(std::move(ready_.front()));
      ready_.pop_front();
    }
    wanted_.notify_one();
    return out;
  }

  // ready is the number of values waiting.
  [[nodiscard]] std::size_t ready() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
  }

  // wait_until_full blocks until capacity values wait or stop_waiting is reached; true when
  // full. For start-up and benchmarks that want a warm pool.
  template <class TimePoint>
  bool wait_until_full(TimePoint stop_waiting) {
    std::unique_lock lock(mutex_);
    return filled_.wait_until(lock, stop_waiting, [&] { return ready_.size() >= capacity_; });
  }

 private:
  void fill(std::stop_token stop) {
    bool full = false;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wanted_.wait(lock, [&] { return stop.stop_requested() || ready_.size() < capacity_; });
        if (stop.stop_requested()) return;
      }
      // Made outside the lock: take must never wait behind a key generation.
      std::optional<T> value = make_();
      {
        std::unique_lock lock(mutex_);
        if (stop.stop_requested()) return;
        if (!value) {
          // A source that failed once is likely to fail again at once; takers make their own
          // meanwhile and meet the failure themselves.
          wanted_.wait_for(lock, kRetryPause, [&] { return stop.stop_requested(); });
          continue;
        }
        ready_.push_back(std::move(*value));
        full = ready_.size() >= capacity_;
      }
      filled_.notify_all();
      if (full && on_first_full_) std::exchange(on_first_full_, nullptr)();
    }
  }

  static constexpr std::chrono::seconds kRetryPause{1};

  const std::size_t capacity_;
  const std::function<std::optional<T>()> make_;
  std::function<void()> on_first_full_;  // touched by the background thread only
  mutable std::mutex mutex_;
  std::condition_variable wanted_;  // a value was taken, or the pool is stopping
  std::condition_variable filled_;  // a value was added
  std::deque<T> ready_;
  std::jthread filler_;  // last: it must stop before the members it uses go
};

}  // namespace kelvor_relay
