#pragma once

// DeliveryTracker: a client's memory of what it sent and what it received, across
// connections. Every message the user sends is kept until the relay acknowledges it, so that
// after a reconnect whatever was not acknowledged is sent again (the relay recognises the id
// and routes nothing twice); every message received moves the position the client resumes
// its conversation from. A relay that answered no delivery hello acknowledges nothing: the
// caller then sends untagged and tracks nothing, as before.
//
// Pure and single-threaded: time is an argument, the caller picks the ids (16 random bytes)
// and owns the locking.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"

namespace brisel {

using DeliveryClock = std::chrono::steady_clock;

// Where a message goes or comes from: a channel by name, or a direct conversation.
struct Conversation {
  bool direct = false;
  std::string channel;  // for a channel
  Identity peer{};      // for a direct conversation: the other side (the own inbox for receiving)
  friend auto operator<=>(const Conversation&, const Conversation&) = default;
};

// One message waiting for its acknowledgement.
struct Unacked {
  MessageId id{};
  Conversation to;
  Bytes body;  // as given to the tracker; what the caller sends again
  DeliveryClock::time_point since;
};

enum class SendOutcome {
  Sent,     // the relay routed it
  NotSent,  // refused by the relay, or no acknowledgement within the limit
};

struct SendResult {
  MessageId id{};
  SendOutcome outcome = SendOutcome::Sent;
  std::string reason;  // for NotSent: the relay's reason, or kNoAcknowledgement
  LogPosition position;
};

inline constexpr std::string_view kNoAcknowledgement = "no acknowledgement from the relay";
// How long a message may wait unacknowledged, connected or not, before it is given up.
inline constexpr std::chrono::seconds kDefaultAckLimit{300};
// Messages remembered by id to drop one received twice (resent across a relay's restart,
// whose log no longer knew the first copy).
inline constexpr std::size_t kSeenIdsKept = 4096;

class DeliveryTracker {
 public:
  explicit DeliveryTracker(std::chrono::milliseconds ack_limit = kDefaultAckLimit) : ack_limit_(ack_limit) {}

  // track keeps a message sent (or about to be) under id until it is acknowledged.
  void track(const MessageId& id, Conversation to, Bytes body, DeliveryClock::time_point now);
  // acknowledged: what the acknowledgement means for the message it names; nothing for an id
  // not waiting (a second acknowledgement of a resend, or one given up already).
  [[nodiscard]] std::optional<SendResult> acknowledged(const SendAck& ack);
  // expire gives up the messages unacknowledged for longer than the limit, oldest first.
  [[nodiscard]] std::vector<SendResult> expire(DeliveryClock::time_point now);
  // unacked: what waits, in the order it was sent; after a reconnect the caller sends each
  // again with its id.
  [[nodiscard]] const std::deque<Unacked>& unacked() const noexcept { return unacked_; }

  // received records a message delivered in a conversation and says whether it is new: false
  // for a position not after the one held in the same epoch, or an id seen already.
  [[nodiscard]] bool received(const Conversation& from, const DeliveredAt& at);
  // joined records a subscription on a relay whose log has this epoch (the hello's answer), so
  // that a conversation nothing was received in yet still resumes: with nothing held the
  // position becomes the start of that log. An epoch of 0 (no log) changes nothing.
  void joined(const Conversation& conversation, std::uint64_t epoch);
  // resume_from: what to ask for when subscribing to the conversation: what follows the
  // position held, else the last history messages; nothing (subscribe plainly) when neither.
  [[nodiscard]] std::optional<ReplaySince> resume_from(const Conversation& conversation,
                                                       std::uint32_t history) const;
  [[nodiscard]] std::optional<LogPosition> position(const Conversation& conversation) const;
  // positions: every conversation's position held, for keeping across runs; restore puts one
  // back (a profile's) in place of any held.
  [[nodiscard]] std::vector<std::pair<Conversation, LogPosition>> positions() const;
  void restore(const Conversation& conversation, LogPosition position);

 private:
  const std::chrono::milliseconds ack_limit_;
  std::deque<Unacked> unacked_;
  std::map<Conversation, LogPosition> positions_;
  std::set<MessageId> seen_;
  std::deque<MessageId> seen_order_;
};

}  // namespace brisel
