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

// checked_header reads the header at the start of bytes (at least kFrameHeaderLen long): the
// stream reader's version and type checks, then the relay's payload limit.
brisel::Result<brisel::FrameHeader> checked_header(ByteView bytes, std::size_t max_payload) {
  auto header = brisel::parse_stream_header(bytes.first<brisel::kFrameHeaderLen>());
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->payload_len > max_payload) {
    return brisel::io_error(brisel::IoErrorKind::InvalidData,
                            "payload of " + std::to_string(header->payload_len) +
                                " bytes above the limit of " + std::to_string(max_payload));
  }
  return header;
}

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
  auto header = checked_header(ByteView(buffer_).subspan(start_), max_payload_);
  if (!header) return std::unexpected(std::move(header.error()));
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

brisel::Result<RawFrame> frame_in_record(ByteView record, std::size_t max_payload) {
  if (record.size() < brisel::kFrameHeaderLen) {
    return brisel::io_error(brisel::IoErrorKind::InvalidData, "record of " + std::to_string(record.size()) +
                                                                  " bytes is shorter than a frame header");
  }
  auto header = checked_header(record, max_payload);
  if (!header) return std::unexpected(std::move(header.error()));
  const std::size_t total = header->payload_len + brisel::kFrameOverhead;
  if (record.size() < total) {
    return brisel::io_error(brisel::IoErrorKind::InvalidData, "record of " + std::to_string(record.size()) +
                                                                  " bytes holds a cut-short frame of " +
                                                                  std::to_string(total) + " bytes");
  }
  if (record.size() > total) {
    // A second frame in the same record would be a framing the peer is not allowed to use;
    // accepting it would make the two transports disagree about what one message is.
    return brisel::io_error(brisel::IoErrorKind::InvalidData,
                            "record of " + std::to_string(record.size()) + " bytes holds " +
                                std::to_string(record.size() - total) + " bytes after its frame");
  }
  return RawFrame{header->frame_type, record, record.subspan(brisel::kFrameHeaderLen, header->payload_len)};
}

}  // namespace kelvor_relay
