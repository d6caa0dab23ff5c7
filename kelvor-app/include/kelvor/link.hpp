#pragma once

// LinkControl: where the connection worker, the receive threads and the front end meet about
// the state of the link to the relay. The receive thread of a connection, or the front end
// after a send that found the connection broken, reports the loss; the worker waits for it,
// reconnects and tells the front end what happened through events it takes at the start of
// a frame. Every connection handed over has a generation number, so that a late report from
// a connection that was already replaced changes nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brisel/transport.hpp"
#include "kelvor/backoff.hpp"

namespace kelvor {

// What the worker tells the front end, in the order it happened.
struct LinkEvent {
  // The connection of this generation ended. retry_at: when the first attempt to reconnect
  // is due.
  struct Lost {
    std::uint64_t generation = 0;
    std::string reason;
    SteadyTime retry_at{};
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  // Reconnect attempt number `attempt` (from 1) failed; the next is due at retry_at.
  struct AttemptFailed {
    std::uint32_t attempt = 0;
    std::string error;
    SteadyTime retry_at{};
    friend bool operator==(const AttemptFailed&, const AttemptFailed&) = default;
  };
  // Attempt number `attempt` reconnected; the connection of this generation is in the client
  // slot. downgraded: the connection before ran over the Tarn secure transport and this one
  // is plain TCP. node: the address of the relay node reached ("host:port" of the transport
  // used) when the configuration names several nodes; empty for a single relay.
  struct Reconnected {
    std::uint64_t generation = 0;
    std::uint32_t attempt = 0;
    brisel::TransportInfo info;
    bool downgraded = false;
    std::string node{};
    friend bool operator==(const Reconnected&, const Reconnected&) = default;
  };

  std::variant<Lost, AttemptFailed, Reconnected> value;
  friend bool operator==(const LinkEvent&, const LinkEvent&) = default;
};

// The connection handed over last: its generation (0 before any) and the channels the worker
// subscribed on it.
struct Handover {
  std::uint64_t generation = 0;
  std::vector<std::string> channels;
  // The relay node this connection reached, when the configuration names several; empty for
  // a single relay.
  std::string node{};
};

// is_broken_connection: a send that failed this way found the connection gone (rather than
// refusing what it was asked to send).
[[nodiscard]] bool is_broken_connection(const brisel::IoError& error) noexcept;

class LinkControl {
 public:
  // Front end and receive threads.

  // report_lost: the connection of `generation` is broken. The first report for the current
  // generation counts; repeats and reports for older generations are ignored.
  void report_lost(std::uint64_t generation, std::string reason);
  // retry_now: the user asked to reconnect at once; wakes a worker that waits for its next
  // attempt. Does nothing while the link is up.
  void retry_now();
  // stop ends the worker at its next wait; it does not reconnect any more.
  void stop();
  // reconnects: the worker reconnects after a loss (set once, before the first handover).
  [[nodiscard]] bool reconnects() const;
  // take_events: every event since the last call, in order.
  [[nodiscard]] std::vector<LinkEvent> take_events();
  [[nodiscard]] Handover handover() const;
  // loss_of: why the connection of `generation` was lost, if it is the current one and its
  // loss has been reported; nothing otherwise.
  [[nodiscard]] std::optional<std::string> loss_of(std::uint64_t generation) const;

  // Worker.

  void set_reconnects(bool on);
  // hand_over records a new current connection; losses of older ones are ignored from now on.
  void hand_over(Handover handover);
  void push_event(LinkEvent event);
  // wait_lost blocks until the current connection is reported lost and returns the reason,
  // or returns nothing once stopped.
  [[nodiscard]] std::optional<std::string> wait_lost();
  enum class Wake { Due, RetryNow, Stopped };
  // wait_until blocks until the deadline, a retry_now (also one that came since the last
  // wait), or stop.
  [[nodiscard]] Wake wait_until(SteadyTime deadline);
  [[nodiscard]] bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool reconnects_ = false;
  bool stopped_ = false;
  bool retry_requested_ = false;
  Handover handover_;
  std::optional<std::string> lost_;  // the current generation's loss, once reported
  std::vector<LinkEvent> events_;
};

}  // namespace kelvor
