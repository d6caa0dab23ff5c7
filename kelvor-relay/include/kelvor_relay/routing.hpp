#pragma once

// What the relay does with one frame from a client, decided from the frame alone. The session
// carries the decision out; keeping it here makes every rule testable without a socket.

#include <cstdint>
#include <string_view>
#include <variant>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"

namespace kelvor_relay {

using brisel::ByteView;
using brisel::Identity;

// Type 7, byte 1: add the connection to a channel.
struct SubscribeChannel {
  ByteView name;
};
// Type 7, byte 2: add the connection to an inbox; the first one also replays the known keys.
struct SubscribeInbox {
  Identity inbox{};
};
// Type 1: the frame goes to the channel's other subscribers.
struct PublishToChannel {
  ByteView channel;  // the payload up to its first zero byte
};
// Type 2: the frame goes to every subscriber of the recipient's inbox.
struct DeliverToInbox {
  Identity inbox{};
};
// Type 3: the frame is remembered as the owner's key and goes to every other connection.
struct AnnounceKey {
  Identity owner{};
};
// Type 8 starting with the proof label: the connection answers its identity challenge.
struct ProveIdentity {
  ByteView payload;
};
// Type 6, delivery hello: the connection wants acknowledgements and positions.
struct DeliveryHello {
  brisel::DeliveryHello hello;
};
// Type 6, message tag: the connection's next channel or direct message carries this id.
struct TagMessage {
  brisel::MessageId id{};
};
// Type 6, message signature: goes to the recipients of the connection's next channel or direct
// message, right before it. The relay neither reads nor checks it; receivers do.
struct SignMessage {};
// Type 6, replay request: the connection's next subscription wants what the log holds.
struct AskReplay {
  brisel::ReplaySince since;
};
// Type 17: the connection answered a ping.
struct Pong {};
// Types that carry nothing for the relay.
struct Ignore {};
// A payload the relay cannot route; the connection is closed. reason is a fixed text.
struct Malformed {
  std::string_view reason;
};

using Action =
    std::variant<SubscribeChannel, SubscribeInbox, PublishToChannel, DeliverToInbox, AnnounceKey,
                 ProveIdentity, DeliveryHello, TagMessage, SignMessage, AskReplay, Pong, Ignore, Malformed>;

// classify_frame decides from a frame whose version and type the stream reader has already
// checked. The views in the result point into payload.
[[nodiscard]] Action classify_frame(std::uint8_t frame_type, ByteView payload) noexcept;

}  // namespace kelvor_relay
