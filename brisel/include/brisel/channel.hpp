#pragma once

// Channel: an unbounded first-in first-out queue between ordinary threads, with any number of
// sending ends and one receiving end, each of which knows when the other side has gone.
//
// - recv blocks until an item arrives, and gives nothing once every sending end is gone and
//   the queue is empty: whoever waits learns that nothing more will come.
// - send gives the item back once the receiving end is gone, so a producer learns that nobody
//   listens any more. The receiving end's destruction also destroys whatever it left queued,
//   at once: a queued item may own the sending end of another channel (a reply), whose waiter
//   must learn then that no answer will come.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brisel {

template <class T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // send queues the item; returns it unchanged when the receiving end is gone (or this
    // sending end was reset), so the caller can tell that nobody will take it.
    std::optional<T> send(T item) {
      if (!state_) return std::optional<T>(std::move(item));
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return std::optional<T>(std::move(item));
        state_->queue.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return std::nullopt;
    }

    // reset lets go of the channel; the last sending end to go wakes the receiver.
    void reset() noexcept {
      if (!state_) return;
      bool last = false;
      {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
      }
      if (last) state_->ready.notify_all();
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_sender(); }
    void add_sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // recv waits for the next item; nothing once every sending end is gone and nothing is
    // left queued.
    std::optional<T> recv() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      return std::optional<T>(std::move(item));
    }

    // reset lets go of the channel: later sends fail, and what is queued is destroyed now,
    // outside the lock (an item's destructor may take another channel's lock).
    void reset() noexcept {
      if (!state_) return;
      std::deque<T> left;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        left.swap(state_->queue);
      }
      state_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  // make creates a channel: its first sending end and its receiving end.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace brisel
