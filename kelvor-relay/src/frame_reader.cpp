#include "kelvor_relay/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace kelvor_relay {
namespace {

// Enough for a burst of small frames in one read, small enough to keep a thousand idle
// connections cheap.
constexpr std::size_t kInitialBuffer = 16 * 1024;
constexpr std::size_t kMinReadSpace = 1024;

}  // namespace

FrameReader::FrameReader(std::size_t max_payload) : max_payload_(max_payload), buffer_(kInitialBuffer) {}

std::span<std::uint8_t> FrameReader::write_space() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A large frame has gone through; give its memory back while the connection idles.
    if (buffer_.size() > kInitialBuffer) {
      Bytes fresh(kInitialBuffer);
      buffer_.swap(fresh);
    }
  }
  // The frame at start_ must fit between start_ and the end of the buffer, and a read needs
  // room worth a system call.
  const bool frame_fits = need_ == 0 || start_ + need_ <= buffer_.size();
  const bool room_to_read = buffer_.size() - end_ >= kMinReadSpace;
  if (!frame_fits || (!room_to_read && start_ > 0)) {
    // Move the unfinished frame to the front, then grow only as far as that frame needs.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (buffer_.size() < need_) buffer_.resize(need_);
  }
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

brisel::Result<std::optional<RawFrame>> FrameReader::next() {
  const std::size_t have = end_ - start_;
  if (have < brisel::kFrameHeaderLen) return std::nullopt;
  const std::span<const std::uint8_t, brisel::kFrameHeaderLen> raw(buffer_.data() + start_,
                                                                   brisel::kFrameHeaderLen);
  auto header = brisel::parse_stream_header(raw);
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->payload_len > max_payload_) {
    return brisel::io_error(brisel::IoErrorKind::InvalidData,
                            "payload of " + std::to_string(header->payload_len) +
                                " bytes above the limit of " + std::to_string(max_payload_));
  }
  const std::size_t total = header->payload_len + brisel::kFrameOverhead;
  if (have < total) {
    need_ = total;
    return std::nullopt;
  }
  need_ = 0;
  const ByteView wire(buffer_.data() + start_, total);
  start_ += total;
  return RawFrame{header->frame_type, wire, wire.subspan(brisel::kFrameHeaderLen, header->payload_len)};
}

}  // namespace kelvor_relay
