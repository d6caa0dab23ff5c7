/*
 * Follows messages in both directions: sent ones wait in unacked_ until acknowledged or expire
 * removes them with a result, and arriving ones pass through received, which filters repeats by id
 * and by log position. The positions it advances are what resume_from turns into a replay request,
 * and restore or joined can seed them beforehand.
 */
#include "brisel/delivery_tracker.hpp"

#include <algorithm>

namespace brisel {

void DeliveryTracker::track(const MessageId& id, Conversation to, Bytes body, DeliveryClock::time_point now) {
  unacked_.push_back(Unacked{id, std::move(to), std::move(body), now});
}

std::optional<SendResult> DeliveryTracker::acknowledged(const SendAck& ack) {
  const auto it =
      std::find_if(unacked_.begin(), unacked_.end(), [&](const Unacked& u) { return u.id == ack.id; });
  // An ack for an id not listed, such as one already expired, yields nothing, so one track call
  // gets at most one outcome.
  if (it == unacked_.end()) return std::nullopt;
  unacked_.erase(it);
  if (ack.status == AckStatus::Refused) {
    return SendResult{
        ack.id, SendOutcome::NotSent, ack.reason.empty() ? "refused by the relay" : ack.reason, {}};
  }
  return SendResult{ack.id, SendOutcome::Sent, {}, ack.position};
}

std::vector<SendResult> DeliveryTracker::expire(DeliveryClock::time_point now) {
  std::vector<SendResult> out;
  // Entries sit in the order they were tracked, so the scan can stop at the first one still in
  // time; this needs track to be given times that do not go backwards. An entry exactly ack_limit_
  // old stays.
  while (!unacked_.empty() && now - unacked_.front().since > ack_limit_) {
    out.push_back(SendResult{unacked_.front().id, SendOutcome::NotSent, std::string(kNoAcknowledgement), {}});
    unacked_.pop_front();
  }
  return out;
}

bool DeliveryTracker::received(const Conversation& from, const DeliveredAt& at) {
  if (at.id != MessageId{}) {
    if (seen_.contains(at.id)) return false;
  }
  auto [held, fresh] = positions_.try_emplace(from, at.position);
  if (!fresh) {
    // With epoch 7, sequence 5 held, 7/5 and 7/4 are refused and 7/6 moves on; epoch 8 is taken
    // whatever its sequence.
    if (held->second.epoch == at.position.epoch && at.position.sequence <= held->second.sequence)
      return false;
    held->second = at.position;
  }
  if (at.id != MessageId{}) {
    seen_.insert(at.id);
    seen_order_.push_back(at.id);
    if (seen_order_.size() > kSeenIdsKept) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  return true;
}

std::vector<std::pair<Conversation, LogPosition>> DeliveryTracker::positions() const {
  return {positions_.begin(), positions_.end()};
}

void DeliveryTracker::restore(const Conversation& conversation, LogPosition position) {
  if (position.empty()) return;
  positions_[conversation] = position;
}

void DeliveryTracker::joined(const Conversation& conversation, std::uint64_t epoch) {
  if (epoch == 0) return;
  // A position already held wins, so joining again does not rewind it.
  positions_.try_emplace(conversation, LogPosition{epoch, 0});
}

std::optional<ReplaySince> DeliveryTracker::resume_from(const Conversation& conversation,
                                                        std::uint32_t history) const {
  if (const auto held = positions_.find(conversation); held != positions_.end())
    return ReplaySince{held->second, 0};
  if (history > 0) return ReplaySince{{}, history};
  return std::nullopt;
}

std::optional<LogPosition> DeliveryTracker::position(const Conversation& conversation) const {
  const auto held = positions_.find(conversation);
  if (held == positions_.end()) return std::nullopt;
  return held->second;
}

}  // namespace brisel
