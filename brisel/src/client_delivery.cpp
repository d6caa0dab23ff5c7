// The client's side of delivery records: the hello, tagged sends, replay requests, and what
// recv keeps of the records the relay sends.

#include "brisel/client.hpp"

namespace brisel {

Result<void> Client::send_pair(const Frame& first, const Frame& second) {
  std::lock_guard lock(writer_mutex_);
  if (auto sent = writer_->send_frame(first); !sent) return sent;
  return writer_->send_frame(second);
}

Result<void> Client::send_message(const std::optional<Frame>& signature, const std::optional<Frame>& tag,
                                  const Frame& message) {
  std::lock_guard lock(writer_mutex_);
  if (signature) {
    if (auto sent = writer_->send_frame(*signature); !sent) return sent;
  }
  if (tag) {
    if (auto sent = writer_->send_frame(*tag); !sent) return sent;
  }
  return writer_->send_frame(message);
}

std::optional<Frame> Client::signature_for(const SignedMessage& message, ByteView recipient_kem_key) const {
  // A relay that did not answer the hello may not know type-6 records; and a direct message's
  // signature is for its recipient's eyes only, so without the key it stays unsigned.
  if (!signer_ || !delivery_epoch() || (message.direct && recipient_kem_key.empty())) return std::nullopt;
  const auto signed_digest = signer_(message_digest(message));
  if (!signed_digest) return std::nullopt;
  const MessageSignature signature{.writer = message.writer, .id = message.id, .signature = *signed_digest};
  if (!message.direct) return signature_frame(signature);
  auto sealed = seal_signature(signature, recipient_kem_key);
  if (!sealed) return std::nullopt;
  return signature_frame(std::move(*sealed));
}

Result<void> Client::say_delivery_hello() {
  return send_raw(delivery_frame(DeliveryHello{}));
}

std::optional<std::uint64_t> Client::delivery_epoch() const {
  std::lock_guard lock(delivery_mutex_);
  return delivery_epoch_;
}

std::optional<std::uint64_t> Client::wait_for_delivery_hello(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(delivery_mutex_);
  delivery_changed_.wait_for(lock, timeout, [&] { return delivery_epoch_.has_value() || recv_ended_; });
  return delivery_epoch_;
}

Result<void> Client::send_msg_tagged(std::string_view channel, ByteView body, const MessageId& id) {
  const SignedMessage what{
      .direct = false, .channel = channel, .recipient = {}, .writer = identity_, .id = id, .body = body};
  return send_message(signature_for(what, {}), delivery_frame(MessageTag{id}),
                      msg_frame(channel, body, identity_));
}

Result<void> Client::send_dm_tagged(const Identity& recipient, ByteView body, const MessageId& id,
                                    ByteView recipient_kem_key) {
  const SignedMessage what{
      .direct = true, .channel = {}, .recipient = recipient, .writer = identity_, .id = id, .body = body};
  return send_message(signature_for(what, recipient_kem_key), delivery_frame(MessageTag{id}),
                      dm_frame(recipient, identity_, body));
}

Result<void> Client::subscribe_channel_since(std::string_view name, const ReplaySince& since) {
  if (auto sent = send_pair(delivery_frame(since), subscribe_channel_frame(name)); !sent) return sent;
  std::lock_guard lock(filters_mutex_);
  filters_.push_back(Filter{Filter::Channel{Bytes(name.begin(), name.end())}});
  return {};
}

Result<void> Client::subscribe_dm_since(const ReplaySince& since) {
  if (auto sent = send_pair(delivery_frame(since), subscribe_inbox_frame(identity_)); !sent) return sent;
  std::lock_guard lock(filters_mutex_);
  filters_.push_back(Filter{Filter::Dm{identity_}});
  return {};
}

std::optional<Event> Client::take_record(const DeliveryRecord& record) {
  if (const auto* hello = std::get_if<DeliveryHello>(&record)) {
    {
      std::lock_guard lock(delivery_mutex_);
      delivery_epoch_ = hello->epoch;
    }
    delivery_changed_.notify_all();
    return std::nullopt;
  }
  if (const auto* at = std::get_if<DeliveredAt>(&record)) {
    next_at_ = *at;
    return std::nullopt;
  }
  if (const auto* ack = std::get_if<SendAck>(&record)) return Event{Event::Ack{*ack}};
  if (const auto* done = std::get_if<ReplayDone>(&record)) return Event{Event::ReplayEnd{done->count}};
  // Tags and replay requests go to the relay; one coming back means nothing.
  return std::nullopt;
}

}  // namespace brisel
