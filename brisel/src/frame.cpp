#include "brisel/frame.hpp"

#include <algorithm>
#include <string>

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

std::uint32_t read_u24_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}

}  // namespace

Bytes Frame::encode() const {
  Bytes out;
  out.reserve(payload.size() + kFrameOverhead);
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
  if (buffer[0] != kFrameVersion) {
    return io_error(IoErrorKind::InvalidData, "unsupported version: " + std::to_string(buffer[0]));
  }
  if (!is_known_frame_type(buffer[1])) {
    return io_error(IoErrorKind::InvalidData, "unknown frame type: " + std::to_string(buffer[1]));
  }
  const std::size_t need = read_u24_le(&buffer[3]) + kFrameOverhead;
  if (buffer.size() < need) {
    return io_error(IoErrorKind::InvalidData, "incomplete frame: have " + std::to_string(buffer.size()) +
                                                  ", need " + std::to_string(need));
  }
  Frame f;
  f.version = buffer[0];
  f.frame_type = buffer[1];
  f.flags = buffer[2];
  const auto payload = buffer.subspan(kFrameHeaderLen, need - kFrameOverhead);
  f.payload.assign(payload.begin(), payload.end());
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderLen + payload.size()),
              kFrameTrailerLen, f.trailer.begin());
  return f;
}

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
  payload.push_back(0);
  append(payload, body);
  Frame f = make(FrameType::Msg, std::move(payload));
  f.trailer = writer;
  return f;
}

Frame msg_frame(std::string_view channel, ByteView body, const Identity& writer) {
  return msg_frame(as_bytes(channel), body, writer);
}

Frame dm_frame(const Identity& recipient, const Identity& sender, ByteView body) {
  Bytes payload;
  payload.reserve(64 + body.size());
  append(payload, recipient);
  append(payload, sender);
  append(payload, body);
  return make(FrameType::Dm, std::move(payload), kDmFlags);
}

Frame publish_key_frame(const Identity& owner, ByteView kem_public_key) {
  Bytes payload;
  payload.reserve(32 + kem_public_key.size());
  append(payload, owner);
  append(payload, kem_public_key);
  return make(FrameType::PublishKey, std::move(payload));
}

Frame subscribe_channel_frame(std::string_view channel) {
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

}  // namespace brisel
