/*
 * Runs sends on a thread of their own. submit puts a send in a bounded queue, one detached thread
 * takes them in order and runs write_now, and the outcomes wait until take_outcomes collects them.
 * The queue object and the thread share State by shared_ptr, so the thread can finish a write
 * after the queue is gone.
 */
#include "kelvor/send_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "kelvor/connection.hpp"

namespace kelvor {

struct SendQueue::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<OutgoingSend> waiting;
  std::vector<SendOutcome> outcomes;
  bool writing = false;  // the thread holds a send taken from waiting
  bool stopped = false;
};

namespace {

void write_loop(const std::shared_ptr<SendQueue::State>& state) {
  for (;;) {
    OutgoingSend send;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopped || !state->waiting.empty(); });
      if (state->stopped) return;
      send = std::move(state->waiting.front());
      state->waiting.pop_front();
      // Set under the same lock as the pop; idle() could otherwise see an empty queue while a send
      // is in hand.
      state->writing = true;
    }
    // Runs without the lock, so submit and take_outcomes need not wait for a slow write.
    brisel::Result<void> result = write_now(send);
    // The client goes before the outcome is told: the front end may let the connection go.
    const std::uint64_t ticket = send.ticket;
    send = OutgoingSend{};
    std::lock_guard lock(state->mutex);
    state->writing = false;
    state->outcomes.push_back(SendOutcome{.ticket = ticket, .result = std::move(result)});
  }
}

}  // namespace

brisel::Result<void> write_now(const OutgoingSend& send) {
  if (send.subscription) {
    if (send.since) return send.client->subscribe_channel_since(send.channel, *send.since);
    return send.client->subscribe_channel(send.channel);
  }
  // A direct message's signature is sealed to the key its body was sealed to.
  if (send.recipient) {
    if (send.id) return send.client->send_dm_tagged(*send.recipient, send.body, *send.id, send.seal_key);
    return send.client->send_dm(*send.recipient, send.body, send.seal_key);
  }
  if (send.id) return send.client->send_msg_tagged(send.channel, send.body, *send.id);
  return send.client->send_msg(send.channel, send.body);
}

std::shared_ptr<SendQueue> SendQueue::start(std::size_t capacity) {
  auto state = std::make_shared<State>(capacity);
  if (!spawn_detached([state] { write_loop(state); })) fatal_spawn_failure();
  return std::shared_ptr<SendQueue>(new SendQueue(std::move(state)));
}

SendQueue::~SendQueue() {
  // Outlives the lock scope, so the dropped sends are destroyed with the mutex free; no outcome is
  // reported for them. The destructor does not wait for a write in progress.
  std::deque<OutgoingSend> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->waiting);
  }
  state_->wake.notify_all();
}

bool SendQueue::submit(OutgoingSend send) {
  {
    std::lock_guard lock(state_->mutex);
    // A send being written no longer counts: with capacity 2, two can wait while a third is
    // written.
    if (state_->stopped || state_->waiting.size() >= state_->capacity) return false;
    state_->waiting.push_back(std::move(send));
  }
  state_->wake.notify_one();
  return true;
}

std::vector<SendOutcome> SendQueue::take_outcomes() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->outcomes, {});
}

// An accepted send keeps this false from submit until its outcome is collected, not just until it
// is written.
bool SendQueue::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.empty() && !state_->writing && state_->outcomes.empty();
}

}  // namespace kelvor
