#include "kelvor_relay/routing.hpp"

#include <new>

#include "brisel/delivery.hpp"
#include "brisel/message_signature.hpp"
#include "brisel/proof.hpp"

namespace kelvor_relay {

Action classify_frame(std::uint8_t frame_type, ByteView payload) noexcept {
  switch (static_cast<brisel::FrameType>(frame_type)) {
    case brisel::FrameType::Msg: {
      const auto msg = brisel::decode_msg(payload);
      if (!msg) return Malformed{msg.error()};
      return PublishToChannel{msg->channel};
    }
    case brisel::FrameType::Dm: {
      const auto dm = brisel::decode_dm(payload);
      if (!dm) return Malformed{dm.error()};
      return DeliverToInbox{dm->recipient};
    }
    case brisel::FrameType::PublishKey: {
      const auto key = brisel::decode_publish_key(payload);
      if (!key) return Malformed{key.error()};
      return AnnounceKey{key->owner};
    }
    case brisel::FrameType::Subscribe: {
      const auto subscription = brisel::decode_subscribe(payload);
      if (!subscription) return Malformed{subscription.error()};
      if (const auto* channel = std::get_if<brisel::SubscribeChannelPayload>(&*subscription)) {
        return SubscribeChannel{channel->name};
      }
      return SubscribeInbox{std::get<brisel::SubscribeInboxPayload>(*subscription).inbox};
    }
    case brisel::FrameType::IdentityProof:
      // Other uses of type 8 are ignored, as a receiver that does not know them would.
      if (brisel::read_proof(payload).kind == brisel::ProofPayload::NotAProof) return Ignore{};
      return ProveIdentity{payload};
    case brisel::FrameType::Pong: return Pong{};
    case brisel::FrameType::Reserved6:
      // A record of a kind only the relay sends, a malformed one and other uses of type 6 are
      // ignored, as a receiver that does not know them would.
      try {
        // A malformed signature is dropped here rather than carried: it could prove nothing.
        const brisel::ReadSignature signature = brisel::read_signature(payload);
        if (signature.kind == brisel::SignaturePayload::Record) return SignMessage{};
        if (signature.kind == brisel::SignaturePayload::Malformed) return Ignore{};
        brisel::ReadDelivery read = brisel::read_delivery(payload);
        if (read.kind != brisel::DeliveryPayload::Record) return Ignore{};
        if (const auto* hello = std::get_if<brisel::DeliveryHello>(&read.record))
          return DeliveryHello{*hello};
        if (const auto* tag = std::get_if<brisel::MessageTag>(&read.record)) return TagMessage{tag->id};
        if (const auto* since = std::get_if<brisel::ReplaySince>(&read.record)) return AskReplay{*since};
      } catch (const std::bad_alloc&) {
        // Only an acknowledgement's reason and a sealed signature allocate; dropping either
        // leaves a message unacknowledged or unproven, nothing worse.
      }
      return Ignore{};
    case brisel::FrameType::Reserved4:
    case brisel::FrameType::Notice:
    case brisel::FrameType::Ping:
      // 4 and 5 mean nothing to the relay, and a client has no reason to ping it.
      return Ignore{};
  }
  return Ignore{};
}

}  // namespace kelvor_relay
