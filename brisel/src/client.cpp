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
  challenge_changed_.notify_all();
}

ChallengeState Client::challenge_state() const {
  std::lock_guard lock(challenge_mutex_);
  return challenge_;
}

ChallengeState Client::wait_for_challenge(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(challenge_mutex_);
  challenge_changed_.wait_for(lock, timeout, [&] { return challenge_ != ChallengeState::Waiting; });
  return challenge_;
}

void Client::answer_challenge(const ChallengeNonce& nonce) {
  // Only the first challenge of a connection is answered: the relay sends one, and answering
  // more would only let a meddler collect signatures.
  if (challenge_state() != ChallengeState::Waiting) return;
  ChallengeState outcome = ChallengeState::Unanswered;
  if (signer_) {
    if (const auto signature = signer_(proof_digest(nonce, identity_, binding_))) {
      if (send_raw(proof_frame(IdentityProof{identity_, *signature}))) outcome = ChallengeState::Answered;
    }
  }
  set_challenge_state(outcome);
}

Result<void> Client::send_raw(const Frame& frame) {
  std::lock_guard lock(writer_mutex_);
  return writer_->send_frame(frame);
}

Result<void> Client::publish_key(ByteView kem_public_key) {
  return send_raw(publish_key_frame(identity_, kem_public_key));
}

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
  return send_raw(msg_frame(channel, body, identity_));
}

Result<void> Client::send_dm(const Identity& recipient, ByteView body) {
  return send_raw(dm_frame(recipient, identity_, body));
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
      return std::unexpected(std::move(received.error()));
    }
    Frame& frame = *received;
    const ByteView payload = frame.payload;

    switch (frame.frame_type) {
      case static_cast<std::uint8_t>(FrameType::Msg): {
        const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
        if (zero == payload.end()) continue;  // no channel separator: not a message
        const auto split = static_cast<std::size_t>(zero - payload.begin());
        Event::Message message;
        message.channel = decode_utf8_lossy(payload.first(split));
        message.body.assign(payload.begin() + static_cast<std::ptrdiff_t>(split) + 1, payload.end());
        message.from = frame.trailer;
        return Event{std::move(message)};
      }
      case static_cast<std::uint8_t>(FrameType::Dm): {
        if (payload.size() < 64 || !std::equal(identity_.begin(), identity_.end(), payload.begin())) continue;
        Event::Dm dm;
        std::copy_n(payload.begin() + 32, 32, dm.from.begin());
        dm.body.assign(payload.begin() + 64, payload.end());
        return Event{std::move(dm)};
      }
      case static_cast<std::uint8_t>(FrameType::PublishKey): {
        if (payload.size() <= 32) continue;
        Event::PeerKey key;
        std::copy_n(payload.begin(), 32, key.owner.begin());
        key.kem_public_key.assign(payload.begin() + 32, payload.end());
        {
          std::lock_guard lock(peer_keys_mutex_);
          peer_keys_[key.owner] = key.kem_public_key;
        }
        return Event{std::move(key)};
      }
      case static_cast<std::uint8_t>(FrameType::Notice):
        return Event{Event::Notice{std::move(frame.payload)}};
      case static_cast<std::uint8_t>(FrameType::Ping): {
        // A lost pong shows up on the next send or read; the ping itself is still reported.
        (void)send_raw(pong_frame());
        return Event{Event::Ping{}};
      }
      case static_cast<std::uint8_t>(FrameType::IdentityProof): {
        if (const auto nonce = read_challenge(payload)) answer_challenge(*nonce);
        continue;
      }
      default: continue;  // 4, 6, 7 and 17 carry nothing for the client
    }
  }
}

std::vector<Filter> Client::filters() const {
  std::lock_guard lock(filters_mutex_);
  return filters_;
}

std::optional<Bytes> Client::peer_key(const Identity& owner) const {
  std::lock_guard lock(peer_keys_mutex_);
  const auto it = peer_keys_.find(owner);
  if (it == peer_keys_.end()) return std::nullopt;
  return it->second;
}

std::map<Identity, Bytes> Client::peer_keys() const {
  std::lock_guard lock(peer_keys_mutex_);
  return peer_keys_;
}

}  // namespace brisel
