/*
 * Builds and parses frames, laid out as a header, a payload and a fixed-length trailer. The
 * builders assemble a payload and pass it through make, Frame::encode turns the result into bytes,
 * and Frame::decode or parse_stream_header checks version and type on the way back in. The payload
 * decoders take apart what the matching builder put together, so the two sides must change
 * together. Malformed input comes back as an error value.
 */
#include "brisel/frame.hpp"

#include <algorithm>
#include <string>

#include "tarn/serial.hpp"
#include "tarn/utf8.hpp"

namespace brisel {
namespace {

Frame make(FrameType type, Bytes payload, std::uint8_t flags = 0) {
  Frame f;
  f.frame_type = static_cast<std::uint8_t>(type);
  f.flags = flags;
  f.payload = std::move(payload);
  return f;
}

void append(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// identity_from takes one identity from a reader known to hold at least kIdentityLen bytes.
Identity identity_from(tarn::serial::Reader& reader) noexcept {
  // Stays all zeros if the read fails, with no error to the caller, which is why the decoders
  // compare remaining() first.
  Identity id{};
  const auto bytes = reader.read_fixed(kIdentityLen);
  if (bytes) std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::uint32_t read_u24_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}

}  // namespace

Bytes Frame::encode() const {
  Bytes out;
  out.reserve(payload.size() + kFrameOverhead);
  // The length field counts the payload alone and keeps its low 24 bits, so the payload must stay
  // under 16777216 bytes. The low byte goes first: 70000 is 0x011170 and is written as 70 11 01,
  // which read_u24_le reverses.
  const auto len = static_cast<std::uint32_t>(payload.size());
  out.push_back(version);
  out.push_back(frame_type);
  out.push_back(flags);
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len >> 16));
  append(out, payload);
  append(out, trailer);
  return out;
}

Result<Frame> Frame::decode(ByteView buffer) {
  if (buffer.size() < kFrameOverhead) {
    return io_error(IoErrorKind::InvalidData, "frame too short");
  }
  tarn::serial::Reader reader(buffer);
  const auto header = reader.read_fixed(kFrameHeaderLen);  // present: the buffer holds an overhead
  if (!header) return io_error(IoErrorKind::InvalidData, "frame too short");
  if ((*header)[0] != kFrameVersion) {
    return io_error(IoErrorKind::InvalidData, "unsupported version: " + std::to_string((*header)[0]));
  }
  if (!is_known_frame_type((*header)[1])) {
    return io_error(IoErrorKind::InvalidData, "unknown frame type: " + std::to_string((*header)[1]));
  }
  const std::size_t payload_len = read_u24_le(header->data() + 3);
  const auto payload = reader.read_fixed(payload_len);
  const auto trailer = reader.read_array<kFrameTrailerLen>();
  // Either part missing means the buffer ends before the announced length. Bytes after the trailer
  // are not looked at, so a longer buffer still decodes.
  if (!payload || !trailer) {
    return io_error(IoErrorKind::InvalidData, "incomplete frame: have " + std::to_string(buffer.size()) +
                                                  ", need " + std::to_string(payload_len + kFrameOverhead));
  }
  Frame f;
  f.version = (*header)[0];
  f.frame_type = (*header)[1];
  f.flags = (*header)[2];
  f.payload.assign(payload->begin(), payload->end());
  f.trailer = *trailer;
  return f;
}

// Works on the header alone, before the rest has to be at hand; the length returned leaves out the
// trailer, which still follows the payload.
Result<FrameHeader> parse_stream_header(std::span<const std::uint8_t, kFrameHeaderLen> header) {
  if (header[0] != kFrameVersion) {
    return io_error(IoErrorKind::InvalidData, "unsupported version: " + std::to_string(header[0]));
  }
  if (!is_known_frame_type(header[1])) {
    return io_error(IoErrorKind::InvalidData, "unknown frame type");
  }
  return FrameHeader{header[0], header[1], header[2], read_u24_le(&header[3])};
}

Frame msg_frame(ByteView channel, ByteView body, const Identity& writer) {
  Bytes payload;
  payload.reserve(channel.size() + 1 + body.size());
  append(payload, channel);
  // The zero byte ends the channel name, so the name must hold none itself; the body may. For the
  // name "ab" and the body 00 05 the payload is 61 62 00 00 05, and decode_msg splits at index 2
  // and recovers both.
  payload.push_back(0);
  append(payload, body);
  Frame f = make(FrameType::Msg, std::move(payload));
  // The writer travels in the trailer, outside the payload, so decode_msg does not return it.
  f.trailer = writer;
  return f;
}

Frame msg_frame(std::string_view channel, ByteView body, const Identity& writer) {
  return msg_frame(as_bytes(channel), body, writer);
}

Frame dm_frame(const Identity& recipient, const Identity& sender, ByteView body) {
  Bytes payload;
  payload.reserve(kDmHeaderLen + body.size());
  // Recipient before sender: both have the same length, so decode_dm would swap them unnoticed if
  // this order changed.
  append(payload, recipient);
  append(payload, sender);
  append(payload, body);
  return make(FrameType::Dm, std::move(payload), kDmFlags);
}

Frame publish_key_frame(const Identity& owner, ByteView kem_public_key) {
  Bytes payload;
  payload.reserve(kIdentityLen + kem_public_key.size());
  append(payload, owner);
  append(payload, kem_public_key);
  return make(FrameType::PublishKey, std::move(payload));
}

std::optional<std::string_view> channel_name_problem(std::string_view name) noexcept {
  if (name.empty()) return "a channel name cannot be empty";
  static_assert(kMaxChannelName == 1024, "the text below names the limit");
  if (name.size() > kMaxChannelName) return "a channel name is at most 1024 bytes";
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    // Plain char may be signed, and then the bytes of a multi-byte UTF-8 character would compare
    // as negative and be refused. The lower bound also shuts out the zero byte that msg_frame uses
    // as its separator.
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
  if (!plain) return "a channel name is one word without control characters";
  if (!tarn::is_valid_utf8(name)) return "a channel name must be valid UTF-8";
  return std::nullopt;
}

Frame subscribe_channel_frame(std::string_view channel) {
  // Braces give a vector of one byte, the kind that decode_subscribe tests; parentheses would give
  // that many zero bytes.
  Bytes payload{kSubscribeChannel};
  append(payload, as_bytes(channel));
  return make(FrameType::Subscribe, std::move(payload));
}

Frame subscribe_inbox_frame(const Identity& inbox) {
  Bytes payload{kSubscribeInbox};
  append(payload, inbox);
  return make(FrameType::Subscribe, std::move(payload));
}

Frame ping_frame() {
  return make(FrameType::Ping, {});
}
Frame pong_frame() {
  return make(FrameType::Pong, {});
}
Frame notice_frame(std::string_view text) {
  return make(FrameType::Notice, Bytes(text.begin(), text.end()));
}

Decoded<MsgPayload> decode_msg(ByteView payload) noexcept {
  const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  if (zero == payload.end()) {
    return std::unexpected("channel message without a zero byte after the channel name");
  }
  const auto split = static_cast<std::size_t>(zero - payload.begin());
  return MsgPayload{payload.first(split), payload.subspan(split + 1)};
}

Decoded<DmPayload> decode_dm(ByteView payload) noexcept {
  tarn::serial::Reader reader(payload);
  if (reader.remaining() < kDmHeaderLen) return std::unexpected("direct message shorter than 64 bytes");
  DmPayload dm;
  dm.recipient = identity_from(reader);
  dm.sender = identity_from(reader);
  dm.body = reader.read_rest();
  return dm;
}

Decoded<PublishKeyPayload> decode_publish_key(ByteView payload) noexcept {
  tarn::serial::Reader reader(payload);
  // An identity with nothing after it is refused too: 32 bytes fail, 33 pass with a one-byte key.
  if (reader.remaining() <= kIdentityLen) return std::unexpected("key announcement without a key");
  PublishKeyPayload key;
  key.owner = identity_from(reader);
  key.kem_public_key = reader.read_rest();
  return key;
}

Decoded<SubscribePayload> decode_subscribe(ByteView payload) noexcept {
  tarn::serial::Reader reader(payload);
  if (reader.remaining() == 0) return std::unexpected("empty subscription");
  const auto kind = reader.read_fixed(1);
  if (kind && (*kind)[0] == kSubscribeChannel) return SubscribeChannelPayload{reader.read_rest()};
  if (kind && (*kind)[0] == kSubscribeInbox) {
    // An identity has a fixed length, so extra bytes are refused as well as missing ones; a
    // channel subscription takes whatever follows the kind, even nothing.
    if (reader.remaining() != kIdentityLen)
      return std::unexpected("inbox subscription without a 32-byte identity");
    return SubscribeInboxPayload{identity_from(reader)};
  }
  return std::unexpected("subscription of unknown kind");
}

}  // namespace brisel
