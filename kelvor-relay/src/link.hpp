#pragma once

// Link: the byte transport under one session. The session owns everything the relay decides
// about a client (routing, limits, pings, its bounded send queue, when to close); a link only
// moves whole frames to and from the client. A session calls its link from its own strand
// only, with at most one read_frames and one write in progress.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kelvor_relay/frame_reader.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay {

// FrameSink receives the frames a link reads.
class FrameSink {
 public:
  // pace is asked before each frame is handed on: how long the link reads nothing more from
  // the client before asking again for the same frame (zero: hand it on now), or nullopt when
  // the session closed instead. A slowed client then waits on TCP's flow control.
  virtual std::optional<std::chrono::steady_clock::duration> pace(const RawFrame& frame) = 0;
  // on_frame handles one frame; false stops the reading (the session has closed).
  virtual bool on_frame(const RawFrame& frame) = 0;

 protected:
  ~FrameSink() = default;
};

class Link {
 public:
  virtual ~Link() = default;

  // label names the transport in log lines: "tcp", "tarn Kyber768Falcon512Aes256".
  [[nodiscard]] virtual const std::string& label() const noexcept = 0;
  // max_frame is the largest frame, in wire bytes, that the link can carry to the client.
  [[nodiscard]] virtual std::size_t max_frame() const noexcept = 0;
  // executor is where the link's operations complete; the session runs its loops there.
  [[nodiscard]] virtual asio::any_io_executor executor() = 0;
  // channel_binding names this connection in identity proofs: the secure transport's
  // handshake transcript digest, or nothing over plain TCP.
  [[nodiscard]] virtual ByteView channel_binding() const noexcept { return {}; }

  // read_frames hands every frame from the client to sink, in order, until the connection
  // ends or sink refuses one, pausing while sink's pace says so. Returns why it ended, as the text of the session's close line.
  virtual asio::awaitable<std::string> read_frames(FrameSink& sink) = 0;
  // write sends the frames in order, releasing each one's buffer once it is no longer
  // needed. Returns the failure, as the text of the session's close line.
  virtual asio::awaitable<std::optional<std::string>> write(std::span<SharedFrame> frames) = 0;
  // close ends the connection; a read or write in progress then finishes with an error.
  virtual void close() noexcept = 0;
};

// make_tcp_link: frames follow each other on the stream with no other framing. Payloads above
// max_payload close the connection before any of them is read.
[[nodiscard]] std::unique_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket, std::size_t max_payload);

}  // namespace kelvor_relay
