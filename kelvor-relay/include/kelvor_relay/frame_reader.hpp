#pragma once

// FrameReader cuts the byte stream of one connection into frames without doing any I/O: the
// session reads into write_space(), commits what arrived, and takes whole frames from next().
// Many frames usually arrive in one read, so one system call serves all of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "brisel/error.hpp"
#include "brisel/frame.hpp"

namespace kelvor_relay {

using brisel::Bytes;
using brisel::ByteView;

// A frame as it sits in the reader's buffer; the views stay valid until the next call to
// write_space or next.
struct RawFrame {
  std::uint8_t frame_type = 0;
  ByteView wire;     // header, payload and trailer exactly as received
  ByteView payload;  // the payload inside wire
};

class FrameReader {
 public:
  // max_payload: a header announcing more is refused before any of its payload is stored.
  explicit FrameReader(std::size_t max_payload);

  // write_space gives room for the next read, never empty. It grows the buffer only to hold a
  // frame whose header has been checked against the limit.
  [[nodiscard]] std::span<std::uint8_t> write_space();
  // commit records that n bytes were written at the start of write_space().
  void commit(std::size_t n) noexcept { end_ += n; }

  // next gives the next complete frame, nullopt when more bytes are needed, or an error (kind
  // invalid data) for a bad version, an unknown type or a payload above the limit. After an
  // error the stream cannot be resynchronised and the connection must end.
  [[nodiscard]] brisel::Result<std::optional<RawFrame>> next();

  // buffered is the number of received bytes not yet handed out as frames.
  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - start_; }

 private:
  std::size_t max_payload_;
  Bytes buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte received
  std::size_t need_ = 0;   // whole size of the frame at start_, once its header is known
};

// frame_in_record takes the one frame a secure-transport record must hold: the record is the
// frame's whole wire form, nothing before or after it. The header is checked as next() checks
// it (version, type, payload limit); then a record that ends inside the frame gives "record
// of N bytes holds a cut-short frame of M bytes" and one with bytes after the frame "record
// of N bytes holds M bytes after its frame" (kind invalid data). The views in the result point
// into record.
[[nodiscard]] brisel::Result<RawFrame> frame_in_record(ByteView record, std::size_t max_payload);

}  // namespace kelvor_relay
