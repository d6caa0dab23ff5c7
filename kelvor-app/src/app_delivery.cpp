// The App's side of acknowledged sends: the ids messages go out under, the relay's answers,
// the messages whose answer is overdue, resending what a lost connection left unanswered,
// and what a channel joined now asks the relay's log for.

#include <algorithm>
#include <utility>

#include "brisel/delivery_tracker.hpp"
#include "kelvor/app.hpp"
#include "kelvor/plain_words.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {

bool App::acks_supported() const {
  return client && client->delivery_epoch().has_value();
}

std::optional<brisel::MessageId> App::tag_for_sending(OutboxEntry& entry) {
  entry.tagged = acks_supported();
  if (!entry.tagged) return std::nullopt;
  if (!entry.message_id) {
    // Random, so that no other writer's message is taken for this one's resend.
    brisel::MessageId id{};
    velantra_pqc::random_bytes(id);
    entry.message_id = id;
  }
  return entry.message_id;
}

void App::await_ack(OutboxEntry entry) {
  entry.written_at = now();
  if (entry.early_ack) {
    const brisel::SendAck ack = *entry.early_ack;
    settle_answer(entry, ack);
    return;
  }
  awaiting_ack_.push_back(std::move(entry));
}

void App::settle_answer(const OutboxEntry& entry, const brisel::SendAck& ack) {
  outbox_bytes_ -= entry.key.size() + entry.text.size();
  if (ack.status == brisel::AckStatus::Routed) {
    settle(entry, false, {}, ack.status);
    return;
  }
  settle(entry, false,
         std::unexpected(brisel::IoError{brisel::IoErrorKind::Other, refusal_words(ack.reason)}), ack.status);
}

void App::take_acks() {
  if (!cells.acks) return;
  const auto find_by_id = [](std::deque<OutboxEntry>& queue, const brisel::MessageId& id) {
    return std::find_if(queue.begin(), queue.end(),
                        [&](const OutboxEntry& entry) { return entry.message_id == id; });
  };
  for (const brisel::SendAck& ack : cells.acks->take()) {
    if (const auto it = find_by_id(awaiting_ack_, ack.id); it != awaiting_ack_.end()) {
      const OutboxEntry entry = std::move(*it);
      awaiting_ack_.erase(it);
      settle_answer(entry, ack);
    } else if (const auto flying = find_by_id(in_flight_, ack.id); flying != in_flight_.end()) {
      // The receive thread was quicker than the send queue's report of the write.
      flying->early_ack = ack;
    } else if (const auto queued = find_by_id(outbox_, ack.id); queued != outbox_.end()) {
      // Answered on the connection that was lost, before it went out again: done.
      const OutboxEntry entry = std::move(*queued);
      outbox_.erase(queued);
      settle_answer(entry, ack);
    }
    // Anything else answers a resend whose first answer came already, or a message given up.
  }
}

void App::expire_unacknowledged() {
  if (!connection_seen || link_down || reconnecting) return;
  const SteadyTime at = now();
  for (auto it = awaiting_ack_.begin(); it != awaiting_ack_.end();) {
    if (it->generation != adopted_generation_ || at - it->written_at < kAckLimit) {
      ++it;
      continue;
    }
    const OutboxEntry entry = std::move(*it);
    it = awaiting_ack_.erase(it);
    outbox_bytes_ -= entry.key.size() + entry.text.size();
    settle(entry, false,
           std::unexpected(
               brisel::IoError{brisel::IoErrorKind::TimedOut, std::string(brisel::kNoAcknowledgement)}));
  }
}

bool App::requeue_unacknowledged() {
  const auto earlier = [&](const OutboxEntry& entry) { return entry.generation != adopted_generation_; };
  if (std::any_of(in_flight_.begin(), in_flight_.end(), earlier)) return false;
  // What waits for an answer was written before anything in the outbox now: it goes first.
  std::deque<OutboxEntry> current;
  std::deque<OutboxEntry> again;
  for (OutboxEntry& entry : awaiting_ack_) (earlier(entry) ? again : current).push_back(std::move(entry));
  outbox_.insert(outbox_.begin(), std::make_move_iterator(again.begin()),
                 std::make_move_iterator(again.end()));
  awaiting_ack_ = std::move(current);
  return true;
}

bool App::send_again(const ChatMessage& message) {
  if (!message.own || !message.not_sent || (!client && !reconnecting)) return false;
  History::Messages* found = history.find(message.channel);
  if (found == nullptr) return false;
  const auto row = std::find_if(found->rbegin(), found->rend(), [&](const ChatMessage& shown) {
    return shown.own && shown.not_sent && shown.outbox_id == message.outbox_id &&
           shown.message_id == message.message_id && shown.text == message.text && shown.time == message.time;
  });
  if (row == found->rend()) return false;
  const std::size_t cost = row->channel.size() + row->text.size();
  if (auto full = outbox_room(cost)) {
    show_notice(concat({kDetailSendFailed, full->text()}), true);
    return false;
  }
  const std::uint64_t id = ++last_outbox_id_;
  row->not_sent = false;
  row->not_sent_reason.clear();
  row->pending = true;
  row->outbox_id = id;
  OutboxEntry entry{.id = id, .key = row->channel, .text = row->text};
  // The same id: if the relay routed it after all and only its answer was lost, it is not
  // routed twice.
  if (row->message_id != brisel::MessageId{}) entry.message_id = row->message_id;
  outbox_.push_back(std::move(entry));
  outbox_bytes_ += cost;
  flush_outbox();
  return true;
}

std::optional<brisel::ReplaySince> App::join_since(const std::string& channel) {
  if (!client || !cells.delivery) return std::nullopt;
  const std::optional<std::uint64_t> epoch = client->delivery_epoch();
  // A relay without a log (epoch 0) has nothing to send and is not asked.
  if (!epoch || *epoch == 0) return std::nullopt;
  const brisel::Conversation conversation{false, channel, {}};
  return cells.delivery->update([&](brisel::DeliveryTracker& tracker) {
    auto from = tracker.resume_from(conversation, services_.history_on_join);
    tracker.joined(conversation, *epoch);
    return from;
  });
}

}  // namespace kelvor
