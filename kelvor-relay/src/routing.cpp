#include "kelvor_relay/routing.hpp"

#include <algorithm>

#include "brisel/proof.hpp"

namespace kelvor_relay {
namespace {

Identity identity_at(ByteView bytes) noexcept {
  Identity id;
  std::copy_n(bytes.begin(), id.size(), id.begin());
  return id;
}

constexpr std::uint8_t code(brisel::FrameType type) noexcept {
  return static_cast<std::uint8_t>(type);
}

}  // namespace

Action classify_frame(std::uint8_t frame_type, ByteView payload) noexcept {
  constexpr std::size_t kId = std::tuple_size_v<Identity>;
  switch (frame_type) {
    case code(brisel::FrameType::Msg): {
      const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
      if (zero == payload.end())
        return Malformed{"channel message without a zero byte after the channel name"};
      return PublishToChannel{payload.first(static_cast<std::size_t>(zero - payload.begin()))};
    }
    case code(brisel::FrameType::Dm):
      // Recipient and sender identities come first; anything shorter is not a direct message.
      if (payload.size() < 2 * kId) return Malformed{"direct message shorter than 64 bytes"};
      return DeliverToInbox{identity_at(payload)};
    case code(brisel::FrameType::PublishKey):
      if (payload.size() <= kId) return Malformed{"key announcement without a key"};
      return AnnounceKey{identity_at(payload)};
    case code(brisel::FrameType::Subscribe):
      if (payload.empty()) return Malformed{"empty subscription"};
      if (payload[0] == brisel::kSubscribeChannel) return SubscribeChannel{payload.subspan(1)};
      if (payload[0] == brisel::kSubscribeInbox) {
        if (payload.size() != 1 + kId) return Malformed{"inbox subscription without a 32-byte identity"};
        return SubscribeInbox{identity_at(payload.subspan(1))};
      }
      return Malformed{"subscription of unknown kind"};
    case code(brisel::FrameType::IdentityProof):
      // Other uses of type 8 are ignored, as a receiver that does not know them would.
      if (brisel::read_proof(payload).kind == brisel::ProofPayload::NotAProof) return Ignore{};
      return ProveIdentity{payload};
    case code(brisel::FrameType::Pong): return Pong{};
    default:
      // 4, 5 and 6 mean nothing to the relay, and a client has no reason to ping it.
      return Ignore{};
  }
}

}  // namespace kelvor_relay
