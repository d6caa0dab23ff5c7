#pragma once

// Delivery records: what lets a client know that the relay took a message, where each
// message stands in its conversation's log, and ask for what it missed.
//
// Everything travels in frames of type 6, which a receiver that does not know them ignores,
// so a relay or client that speaks only the plain frames sees nothing new. A client sends
// them only after the relay answered its hello, and the relay sends them only to connections
// that said hello; every other frame keeps its exact bytes.
//
// Payload: "kelvor-delivery-v1", one kind byte, then the kind's fields. Integers are
// big-endian. Records marked "paired" describe the next frame of the stated type in the same
// direction on the same connection; frames of other types may come between.
//
//   kind 1 hello    both ways   version (1), epoch (8): zero from a client; the relay's
//                               current log epoch in its answer
//   kind 2 tag      to relay    message id (16); paired with the next type 1 or 2 frame
//   kind 3 ack      to client   message id (16), status (1: 0 routed, 1 refused),
//                               epoch (8), sequence (8), reason (the rest, UTF-8, at most
//                               255 bytes; empty when routed). A zero position: not logged.
//   kind 4 at       to client   epoch (8), sequence (8), flags (1: bit 0 earlier history),
//                               message id (16, zero when the writer gave none), length of
//                               the paired frame's payload (4); paired with the next type 1
//                               or 2 frame, and dropped if that frame's length differs
//   kind 5 since    to relay    epoch (8), sequence (8), limit (4); paired with the next
//                               type 7 frame: replay what the log holds after that position
//                               (everything it holds when the epoch is another), at most the
//                               last limit messages of it when limit is not zero
//   kind 6 replayed to client   count (4): the replay asked for by the last since record has
//                               been sent in full; what follows is live

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brisel/frame.hpp"

namespace brisel {

inline constexpr std::string_view kDeliveryLabel = "kelvor-delivery-v1";
inline constexpr std::uint8_t kDeliveryVersion = 1;
inline constexpr std::size_t kMessageIdLen = 16;
inline constexpr std::size_t kMaxAckReason = 255;

using MessageId = std::array<std::uint8_t, kMessageIdLen>;

// LogPosition: where a message stands in its conversation's log. A zero epoch names no
// position at all.
struct LogPosition {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  [[nodiscard]] bool empty() const noexcept { return epoch == 0; }
  friend bool operator==(const LogPosition&, const LogPosition&) = default;
};

struct DeliveryHello {
  std::uint64_t epoch = 0;
  friend bool operator==(const DeliveryHello&, const DeliveryHello&) = default;
};
struct MessageTag {
  MessageId id{};
  friend bool operator==(const MessageTag&, const MessageTag&) = default;
};
enum class AckStatus : std::uint8_t { Routed = 0, Refused = 1 };
struct SendAck {
  MessageId id{};
  AckStatus status = AckStatus::Routed;
  LogPosition position;
  std::string reason;
  friend bool operator==(const SendAck&, const SendAck&) = default;
};
struct DeliveredAt {
  LogPosition position;
  bool earlier = false;  // sent from the log on request, not live
  MessageId id{};
  std::uint32_t payload_len = 0;
  friend bool operator==(const DeliveredAt&, const DeliveredAt&) = default;
};
struct ReplaySince {
  LogPosition after;
  std::uint32_t limit = 0;
  friend bool operator==(const ReplaySince&, const ReplaySince&) = default;
};
struct ReplayDone {
  std::uint32_t count = 0;
  friend bool operator==(const ReplayDone&, const ReplayDone&) = default;
};

using DeliveryRecord = std::variant<DeliveryHello, MessageTag, SendAck, DeliveredAt, ReplaySince, ReplayDone>;

// delivery_frame: a type-6 frame carrying record; flags 0, zero trailer. An ack's reason is
// cut to kMaxAckReason bytes (at a character boundary).
[[nodiscard]] Frame delivery_frame(const DeliveryRecord& record);

// What a type-6 payload is.
enum class DeliveryPayload {
  NotDelivery,  // does not start with the label: some other use of type 6, ignored
  Malformed,    // starts with the label but does not fit any record
  Record,
};
struct ReadDelivery {
  DeliveryPayload kind = DeliveryPayload::NotDelivery;
  DeliveryRecord record;
  std::string_view reason;  // for Malformed: a fixed text saying why
};
// read_delivery reads a type-6 payload. Records of a newer version than this one reads, and
// unknown kinds, are Malformed: a receiver ignores them.
[[nodiscard]] ReadDelivery read_delivery(ByteView payload);

}  // namespace brisel
