#pragma once

// AsyncMutex: a lock for coroutines confined to one strand. A waiter suspends its coroutine
// instead of blocking its thread, so a lock may be held across co_await. Not thread-safe by
// itself: every lock and unlock must run on the strand that owns it.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tarn::detail {

class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& strand)
      : wake_(strand, asio::steady_timer::time_point::max()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Guard releases the lock when it goes out of scope.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) {
        mutex_->unlock();
      }
    }

   private:
    AsyncMutex* mutex_;
  };

  asio::awaitable<Guard> lock() {
    // Waiters park on a timer that never expires; unlock cancels one wait. A waiter that is
    // overtaken by a newcomer before it runs simply waits again.
    while (locked_) {
      auto [ec] = co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      static_cast<void>(ec);
    }
    locked_ = true;
    co_return Guard(this);
  }

 private:
  void unlock() noexcept {
    locked_ = false;
    wake_.cancel_one();
  }

  bool locked_ = false;
  asio::steady_timer wake_;
};

}  // namespace tarn::detail
