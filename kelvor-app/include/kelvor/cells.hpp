#pragma once

// The cells the window shares with the network threads. Each is reference counted: App and
// every thread that uses a cell hold a share, and the cell lives until the last one lets go.
// Every lock is held for one short copy, move or append, and never while another is taken.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brisel/client.hpp"
#include "brisel/delivery_tracker.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/link.hpp"

namespace kelvor {

// Cell: one mutex-protected value.
template <class T>
class Cell {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // take moves the value out and leaves a default one behind.
  [[nodiscard]] T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // update runs f on the value under the lock; keep f short.
  template <class F>
  decltype(auto) update(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

using Inbox = Cell<std::vector<ChatMessage>>;
using ClientSlot = Cell<std::shared_ptr<brisel::Client>>;
using AckInbox = Cell<std::vector<brisel::SendAck>>;

// How many acknowledgements may wait for the front end. The relay answers each message once
// (and once more for each resend), so a live link never comes near this; a relay that sends
// more than it was asked for cannot grow the client's memory with them.
inline constexpr std::size_t kMaxPendingAcks = 4096;

struct SharedCells {
  // Messages from the receive thread that the window has not taken yet.
  std::shared_ptr<Inbox> inbox;
  // The connected client, handed from the connection worker to the window.
  std::shared_ptr<ClientSlot> client_slot;
  // The own identity as 64 lowercase hexadecimal characters.
  std::shared_ptr<Cell<std::string>> identity_slot;
  // The own ML-KEM-1024 public key (1568 bytes), as the worker announced it; written once,
  // before the connection is handed over.
  std::shared_ptr<Cell<std::optional<brisel::Bytes>>> own_kem_public_key;
  // Set (release) by the worker after client_slot is filled; read with acquire, so that a
  // reader who sees true also sees the client.
  std::shared_ptr<std::atomic<bool>> connected;
  // Set (release) when the worker has given up: neither transport reached the relay.
  std::shared_ptr<std::atomic<bool>> relay_unreachable;
  // Why the worker gave up, one line naming each address tried and its error; filled before
  // relay_unreachable is set.
  std::shared_ptr<Cell<std::string>> connect_failure;
  // The error text that ended the receive thread, once it has ended; only when the worker
  // does not reconnect (a reconnecting worker reports the loss through link instead).
  std::shared_ptr<Cell<std::optional<std::string>>> connection_lost;
  // The link's generations, its losses and the worker's reconnect attempts.
  std::shared_ptr<LinkControl> link;
  // The relay channels the user joined besides the default one, in the order joined; the
  // worker subscribes to them again on every new connection.
  std::shared_ptr<Cell<std::vector<std::string>>> joined;
  // Where each conversation stands in the relay's log: the receive thread moves it on, the
  // worker resumes from it on every new connection.
  std::shared_ptr<Cell<brisel::DeliveryTracker>> delivery;
  // The relay's acknowledgements of tagged messages, from the receive thread, not yet taken
  // by the front end; at most kMaxPendingAcks.
  std::shared_ptr<AckInbox> acks;
  // How many earlier messages a channel joined without a position held is asked for (0:
  // none); the front end sets it before the worker starts.
  std::shared_ptr<std::atomic<std::uint32_t>> history_on_join;

  // make: a fresh set of empty cells.
  [[nodiscard]] static SharedCells make();
};

}  // namespace kelvor
