#pragma once

// Relay frames: the unit of everything exchanged with the relay.
//
// Wire layout: version (1 byte, always 1), frame type (1), flags (1), payload length L
// (3 bytes, little-endian), L payload bytes, then a 32-byte trailer. The length counts the
// payload only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel/error.hpp"
#include "tarn/record.hpp"

namespace brisel {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
inline constexpr std::size_t kIdentityLen = 32;
using Identity = std::array<std::uint8_t, kIdentityLen>;
using Trailer = std::array<std::uint8_t, 32>;

// The frame types. Codes 4 and 6 are valid on the wire but carry no meaning for the client
// or the relay; every code not named here is rejected by the decoders. Type 8 carries the
// identity challenge and its proof (brisel/proof.hpp); a receiver that does not know them
// ignores it.
enum class FrameType : std::uint8_t {
  Msg = 1,
  Dm = 2,
  PublishKey = 3,
  Reserved4 = 4,
  Notice = 5,
  Reserved6 = 6,
  Subscribe = 7,
  IdentityProof = 8,
  Ping = 16,
  Pong = 17,
};

inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderLen = 6;
inline constexpr std::size_t kFrameTrailerLen = 32;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderLen + kFrameTrailerLen;
// The largest payload the 24-bit length field can describe.
inline constexpr std::size_t kMaxFramePayload = 0xFFFFFF;
// The largest payload a relay accepts from a client unless its operator sets another; a
// larger frame ends the connection.
inline constexpr std::size_t kRelayMaxPayload = 64 * 1024;
// The largest frame one Tarn record carries: a record's payload less its nonce and tag. Over
// Tarn each frame travels as one record, and any recipient may be on Tarn, so this bounds
// what a client sends on every transport.
inline constexpr std::size_t kMaxRecordFrameLen = tarn::kMaxRecordPayload - tarn::kSealOverhead;
// The largest payload of a frame that every recipient can be given, whatever its transport.
// Clients refuse a longer message before it is sent.
inline constexpr std::size_t kMaxDeliverablePayload = kMaxRecordFrameLen - kFrameOverhead;
// The longest channel name a client gives, in bytes; also the relay's default limit.
inline constexpr std::size_t kMaxChannelName = 1024;
// A direct message's payload starts with the recipient's and the sender's identities.
inline constexpr std::size_t kDmHeaderLen = 2 * kIdentityLen;
// Flags of a direct-message frame; every other frame the client builds carries 0.
inline constexpr std::uint8_t kDmFlags = 2;
// First payload byte of a subscription frame.
inline constexpr std::uint8_t kSubscribeChannel = 1;
inline constexpr std::uint8_t kSubscribeInbox = 2;

// is_known_frame_type: the ten codes FrameType names.
[[nodiscard]] constexpr bool is_known_frame_type(std::uint8_t code) noexcept {
  switch (static_cast<FrameType>(code)) {
    case FrameType::Msg:
    case FrameType::Dm:
    case FrameType::PublishKey:
    case FrameType::Reserved4:
    case FrameType::Notice:
    case FrameType::Reserved6:
    case FrameType::Subscribe:
    case FrameType::IdentityProof:
    case FrameType::Ping:
    case FrameType::Pong: return true;
  }
  return false;
}

struct Frame {
  std::uint8_t version = kFrameVersion;
  std::uint8_t frame_type = 0;
  std::uint8_t flags = 0;
  Bytes payload;
  Trailer trailer{};

  [[nodiscard]] bool is(FrameType type) const noexcept {
    return frame_type == static_cast<std::uint8_t>(type);
  }

  // encode gives the wire form in one buffer of payload.size() + 38 bytes. The length field
  // keeps the low 24 bits; transports refuse larger payloads before calling it.
  [[nodiscard]] Bytes encode() const;

  // decode reads one frame from a complete buffer; bytes after the frame are ignored.
  // Errors (kind invalid data): "frame too short", "unsupported version: N",
  // "unknown frame type: N", "incomplete frame: have H, need N".
  [[nodiscard]] static Result<Frame> decode(ByteView buffer);

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The header of a frame being read from a byte stream.
struct FrameHeader {
  std::uint8_t version = 0;
  std::uint8_t frame_type = 0;
  std::uint8_t flags = 0;
  std::uint32_t payload_len = 0;
};

// parse_stream_header checks the 6 header bytes read from a stream. Errors (kind invalid
// data): "unsupported version: N", then "unknown frame type" (the stream variant carries no
// number).
[[nodiscard]] Result<FrameHeader> parse_stream_header(std::span<const std::uint8_t, kFrameHeaderLen> header);

// read_frame reads one frame from a byte stream through read_exact, a callable
// Result<void>(std::span<std::uint8_t>) that fills the whole span or fails. Read failures
// come back unchanged; a header error leaves the stream just after the 6 header bytes.
template <class ReadExact>
[[nodiscard]] Result<Frame> read_frame(ReadExact&& read_exact) {
  std::array<std::uint8_t, kFrameHeaderLen> raw{};
  if (auto r = read_exact(std::span<std::uint8_t>(raw)); !r) return std::unexpected(std::move(r.error()));
  auto header = parse_stream_header(raw);
  if (!header) return std::unexpected(std::move(header.error()));
  Frame frame;
  frame.version = header->version;
  frame.frame_type = header->frame_type;
  frame.flags = header->flags;
  frame.payload.resize(header->payload_len);
  if (auto r = read_exact(std::span<std::uint8_t>(frame.payload)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = read_exact(std::span<std::uint8_t>(frame.trailer)); !r)
    return std::unexpected(std::move(r.error()));
  return frame;
}

// Builders for the frames the client sends. All carry version 1 and a zero trailer, except
// that a channel message may name its writer there.
// msg_frame: channel bytes, one zero byte, body. A zero byte inside the channel name is
// not rejected; a receiver splits at the first one. The trailer holds the writer's
// identity: the relay names no sender for channel messages and passes the trailer on
// untouched, so this is the only way a reader learns who wrote. A zero writer leaves the
// trailer empty, as a client that names no writer does.
[[nodiscard]] Frame msg_frame(ByteView channel, ByteView body, const Identity& writer = Identity{});
[[nodiscard]] Frame msg_frame(std::string_view channel, ByteView body, const Identity& writer = Identity{});
// dm_frame: recipient, sender, body; flags 2.
[[nodiscard]] Frame dm_frame(const Identity& recipient, const Identity& sender, ByteView body);
// publish_key_frame: owner identity, then the KEM public key.
[[nodiscard]] Frame publish_key_frame(const Identity& owner, ByteView kem_public_key);
// channel_name_problem: nothing for a name a client may give a channel, else why not. A name
// is not empty, at most kMaxChannelName bytes, holds no space, zero byte or other control
// character (a zero byte would end it early inside a message and deliver the message to
// another channel), and is well-formed UTF-8. The builders take names as given; senders check
// them here first, and the relay refuses subscriptions to names that break the rule, so
// nothing is delivered under them.
[[nodiscard]] std::optional<std::string_view> channel_name_problem(std::string_view name) noexcept;
// subscribe_channel_frame: byte 1, then the channel name.
[[nodiscard]] Frame subscribe_channel_frame(std::string_view channel);
// subscribe_inbox_frame: byte 2, then the inbox identity.
[[nodiscard]] Frame subscribe_inbox_frame(const Identity& inbox);
[[nodiscard]] Frame ping_frame();
[[nodiscard]] Frame pong_frame();
// notice_frame: the relay's word to one client, as text; clients hand it on unread.
[[nodiscard]] Frame notice_frame(std::string_view text);

// Decoders of the payloads that carry a layout, one per frame type; the relay and the client
// both read frames through them. The views in a decoded payload point into the payload given.
// A payload that does not fit its layout gives the fixed reason why, which the relay logs.
template <class T>
using Decoded = std::expected<T, std::string_view>;

// Type 1: channel bytes up to the first zero byte, then the body.
struct MsgPayload {
  ByteView channel;
  ByteView body;
};
[[nodiscard]] Decoded<MsgPayload> decode_msg(ByteView payload) noexcept;

// Type 2: recipient, sender, body.
struct DmPayload {
  Identity recipient{};
  Identity sender{};
  ByteView body;
};
[[nodiscard]] Decoded<DmPayload> decode_dm(ByteView payload) noexcept;

// Type 3: owner, then a KEM public key of at least one byte.
struct PublishKeyPayload {
  Identity owner{};
  ByteView kem_public_key;
};
[[nodiscard]] Decoded<PublishKeyPayload> decode_publish_key(ByteView payload) noexcept;

// Type 7: byte 1 and a channel name, or byte 2 and exactly one identity.
struct SubscribeChannelPayload {
  ByteView name;
};
struct SubscribeInboxPayload {
  Identity inbox{};
};
using SubscribePayload = std::variant<SubscribeChannelPayload, SubscribeInboxPayload>;
[[nodiscard]] Decoded<SubscribePayload> decode_subscribe(ByteView payload) noexcept;

}  // namespace brisel
