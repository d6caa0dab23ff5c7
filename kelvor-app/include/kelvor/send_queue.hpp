#pragma once

// The network side of sending. A front end's thread must never wait on the network: a relay
// that is stuck or slow would freeze drawing and typing. So the front end only hands whole
// sends to a bounded queue and goes on; one thread of the queue's own writes them to the
// relay, in the order given, and the front end collects how each one went at a later frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel/client.hpp"

namespace kelvor {

// How many sends may wait for the network thread; beyond that they wait in the outbox.
inline constexpr std::size_t kSendQueueCapacity = 64;

// One send, ready to be written: a channel message, a direct message whose body is already
// sealed, or a subscription to a channel. ticket names it in its outcome.
struct OutgoingSend {
  std::uint64_t ticket = 0;
  std::shared_ptr<brisel::Client> client;
  std::string channel;                        // for a channel message or a subscription
  std::optional<brisel::Identity> recipient;  // set for a direct message
  brisel::Bytes body;
  bool subscription = false;
  // A message goes out behind this id, for the relay to acknowledge; nothing: untagged.
  std::optional<brisel::MessageId> id{};
  // A subscription first asks for what the relay's log holds of the channel from here.
  std::optional<brisel::ReplaySince> since{};
  // For a direct message: the recipient's KEM key its body was sealed to. Its signature is
  // sealed to the same key, so that only the recipient learns who signed.
  brisel::Bytes seal_key{};
};

// How one send went.
struct SendOutcome {
  std::uint64_t ticket = 0;
  brisel::Result<void> result;
};

// write_now writes the send through its client on the calling thread, which may block.
[[nodiscard]] brisel::Result<void> write_now(const OutgoingSend& send);

class SendQueue {
 public:
  // start makes a queue of `capacity` sends and its thread. A thread that cannot be created
  // is fatal.
  [[nodiscard]] static std::shared_ptr<SendQueue> start(std::size_t capacity = kSendQueueCapacity);

  // ~SendQueue tells the thread to end once the send in progress is done, without waiting for
  // it (that send may be stuck on the network); what still waits is dropped.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // submit queues a send for the thread; false, and nothing queued, when the queue is full.
  [[nodiscard]] bool submit(OutgoingSend send);
  // take_outcomes: the outcomes of the sends finished since the last call, in the order they
  // were submitted. Never waits for the thread.
  [[nodiscard]] std::vector<SendOutcome> take_outcomes();
  // idle: nothing waits for the thread or is being written, and every outcome was taken.
  [[nodiscard]] bool idle() const;

  // Shared with the thread, which may outlive the queue.
  struct State;

 private:
  explicit SendQueue(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvor
