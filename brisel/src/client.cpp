#include "brisel/client.hpp"

#include <algorithm>

#include "brisel/tarn_transport.hpp"
#include "brisel/utf8.hpp"

namespace brisel {

Result<std::shared_ptr<Client>> Client::connect_tcp(std::string_view address, const Identity& identity,
                                                    ProofSigner signer) {
  auto pair = TcpTransport::connect(address);
  if (!pair) return std::unexpected(pair.error());
  return std::make_shared<Client>(identity, std::move(pair->first), std::move(pair->second), std::move(signer));
}

Result<std::shared_ptr<Client>> Client::connect_tarn(std::string_view address, const Identity& identity,
                                                     ProofSigner signer,
                                                     std::optional<tarn::core::RelayFingerprint> pin) {
  auto reader = TarnTransport::connect(address, tarn_connector(pin));
  if (!reader) return std::unexpected(std::move(reader.error()));
  // The transport connect returned is the only one that receives; its clone writes.
  std::unique_ptr<TarnTransport> writer = (*reader)->clone_transport();
  return std::make_shared<Client>(identity, std::move(writer), std::move(*reader), std::move(signer));
}

// Members are initialised in the order the class declares them, so info_ and binding_ must stay
// declared ahead of writer_ and reader_: they read through the two pointers before those are moved
// from.
Client::Client(const Identity& identity, std::unique_ptr<Transport> writer, std::unique_ptr<Transport> reader,
               ProofSigner signer)
    : identity_(identity),
      info_(writer->info()),
      binding_(reader->channel_binding()),
      signer_(std::move(signer)),
      writer_(std::move(writer)),
      reader_(std::move(reader)) {}

void Client::set_challenge_state(ChallengeState state) {
  {
    std::lock_guard lock(challenge_mutex_);
    challenge_ = state;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  challenge_changed_.notify_all();
}

ChallengeState Client::challenge_state() const {
  std::lock_guard lock(challenge_mutex_);
  return challenge_;
}

ChallengeState Client::wait_for_challenge(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(challenge_mutex_);
  // The predicate covers spurious wakeups and a state that settled before the call. If the timeout
  // passes first, the result is still Waiting.
  challenge_changed_.wait_for(lock, timeout, [&] { return challenge_ != ChallengeState::Waiting; });
  return challenge_;
}

void Client::answer_challenge(const ChallengeNonce& nonce) {
  // Only the first challenge of a connection is answered: the relay sends one, and answering
  // more would only let a meddler collect signatures.
  if (challenge_state() != ChallengeState::Waiting) return;
  ChallengeState outcome = ChallengeState::Unanswered;
  if (signer_) {
    // The digest covers binding_, so the signature fits this connection only. No signer, a signer
    // that returns nothing and a failed send all leave the outcome Unanswered; the send error
    // itself is not passed on.
    if (const auto signature = signer_(proof_digest(nonce, identity_, binding_))) {
      if (send_raw(proof_frame(IdentityProof{identity_, *signature}))) outcome = ChallengeState::Answered;
    }
  }
  set_challenge_state(outcome);
}

Result<void> Client::send_raw(const Frame& frame) {
  // Held for the whole send, so frames from application threads and from recv cannot interleave.
  // Callers must not already hold this lock.
  std::lock_guard lock(writer_mutex_);
  return writer_->send_frame(frame);
}

Result<void> Client::publish_key(ByteView kem_public_key) {
  return send_raw(publish_key_frame(identity_, kem_public_key));
}

// A failed send leaves filters_ untouched. Subscribing twice to the same name records two entries.
Result<void> Client::subscribe_channel(std::string_view name) {
  if (auto sent = send_raw(subscribe_channel_frame(name)); !sent) return sent;
  // Recorded only once the relay can have seen it; the writer lock is already released.
  std::lock_guard lock(filters_mutex_);
  filters_.push_back(Filter{Filter::Channel{Bytes(name.begin(), name.end())}});
  return {};
}

Result<void> Client::subscribe_dm() {
  if (auto sent = send_raw(subscribe_inbox_frame(identity_)); !sent) return sent;
  std::lock_guard lock(filters_mutex_);
  filters_.push_back(Filter{Filter::Dm{identity_}});
  return {};
}

Result<void> Client::send_msg(std::string_view channel, ByteView body) {
  const SignedMessage what{
      .direct = false, .channel = channel, .recipient = {}, .writer = identity_, .id = {}, .body = body};
  return send_message(signature_for(what, {}), std::nullopt, msg_frame(channel, body, identity_));
}

Result<void> Client::send_dm(const Identity& recipient, ByteView body, ByteView recipient_kem_key) {
  const SignedMessage what{
      .direct = true, .channel = {}, .recipient = recipient, .writer = identity_, .id = {}, .body = body};
  return send_message(signature_for(what, recipient_kem_key), std::nullopt,
                      dm_frame(recipient, identity_, body));
}

Inbound event_from_frame(Frame frame, const Identity& self) {
  const ByteView payload = frame.payload;
  switch (static_cast<FrameType>(frame.frame_type)) {
    case FrameType::Msg: {
      const auto msg = decode_msg(payload);
      if (!msg) return {};  // no channel separator: not a message
      return Event{Event::Message{decode_utf8_lossy(msg->channel), Bytes(msg->body.begin(), msg->body.end()),
                                  frame.trailer}};
    }
    case FrameType::Dm: {
      const auto dm = decode_dm(payload);
      if (!dm || dm->recipient != self) return {};
      return Event{Event::Dm{dm->sender, Bytes(dm->body.begin(), dm->body.end())}};
    }
    case FrameType::PublishKey: {
      const auto key = decode_publish_key(payload);
      if (!key) return {};
      return Event{Event::PeerKey{key->owner, Bytes(key->kem_public_key.begin(), key->kem_public_key.end())}};
    }
    case FrameType::Notice: return Event{Event::Notice{std::move(frame.payload)}};
    case FrameType::Ping: return Event{Event::Ping{}};
    case FrameType::IdentityProof:
      if (const auto nonce = read_challenge(payload)) return *nonce;
      return {};
    case FrameType::Reserved6: {
      ReadSignature signature = read_signature(payload);
      if (signature.kind == SignaturePayload::Record) return std::move(signature.record);
      ReadDelivery read = read_delivery(payload);
      if (read.kind != DeliveryPayload::Record) return {};
      return std::move(read.record);
    }
    case FrameType::Reserved4:
    case FrameType::Subscribe:
    case FrameType::Pong: return {};  // nothing for the client
  }
  return {};
}

Result<Event> Client::recv() {
  for (;;) {
    Result<Frame> received = [this] {
      std::lock_guard lock(reader_mutex_);
      return reader_->recv_frame();
    }();
    if (!received) {
      {
        std::lock_guard lock(challenge_mutex_);
        if (challenge_ == ChallengeState::Waiting) challenge_ = ChallengeState::Ended;
      }
      challenge_changed_.notify_all();
      {
        std::lock_guard lock(delivery_mutex_);
        recv_ended_ = true;
      }
      delivery_changed_.notify_all();
      return std::unexpected(std::move(received.error()));
    }
    // A position describes the next channel or direct message, and only if it names that
    // message's length: one the relay skipped must not lend its position to the next.
    const bool carries_message = received->is(FrameType::Msg) || received->is(FrameType::Dm);
    const std::size_t payload_len = received->payload.size();
    std::optional<DeliveredAt> at;
    std::optional<SignatureRecord> signature;
    if (carries_message) {
      at = std::exchange(next_at_, std::nullopt);
      if (at && at->payload_len != payload_len) at.reset();
      // Whatever the signature is paired with, it proves only what it verifies over.
      signature = std::exchange(next_signature_, std::nullopt);
    }
    Inbound inbound = event_from_frame(std::move(*received), identity_);
    if (const auto* nonce = std::get_if<ChallengeNonce>(&inbound)) {
      answer_challenge(*nonce);
      continue;
    }
    if (const auto* record = std::get_if<DeliveryRecord>(&inbound)) {
      if (auto record_event = take_record(*record)) return std::move(*record_event);
      continue;
    }
    if (auto* record = std::get_if<SignatureRecord>(&inbound)) {
      next_signature_ = std::move(*record);
      continue;
    }
    auto* event = std::get_if<Event>(&inbound);
    if (event == nullptr) continue;
    if (auto* message = std::get_if<Event::Message>(&event->value)) {
      message->at = at;
      message->signature = std::move(signature);
    } else if (auto* dm = std::get_if<Event::Dm>(&event->value)) {
      dm->at = at;
      dm->signature = std::move(signature);
    }
    if (const auto* key = std::get_if<Event::PeerKey>(&event->value)) {
      std::lock_guard lock(peer_keys_mutex_);
      peer_keys_.put(key->owner, key->kem_public_key);
    } else if (std::holds_alternative<Event::Ping>(event->value)) {
      // A lost pong shows up on the next send or read; the ping itself is still reported.
      (void)send_raw(pong_frame());
    }
    return std::move(*event);
  }
}

std::vector<Filter> Client::filters() const {
  std::lock_guard lock(filters_mutex_);
  return filters_;
}

std::optional<Bytes> Client::peer_key(const Identity& owner) const {
  std::lock_guard lock(peer_keys_mutex_);
  return peer_keys_.get(owner);
}

std::map<Identity, Bytes> Client::peer_keys() const {
  std::lock_guard lock(peer_keys_mutex_);
  return peer_keys_.all();
}

bool Client::keep_peer_key(const Identity& owner) {
  std::lock_guard lock(peer_keys_mutex_);
  return peer_keys_.keep(owner);
}

}  // namespace brisel
