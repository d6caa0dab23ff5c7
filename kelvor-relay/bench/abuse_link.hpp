#pragma once

// Frame links for the load tool: one relay connection, plain TCP or the secure transport, as
// Asio coroutines on the tool's single event loop. One send and one receive at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "brisel/frame.hpp"

namespace kelvor_abuse {

class FrameLink {
 public:
  virtual ~FrameLink() = default;
  // send writes one encoded frame; false once the connection is gone.
  virtual asio::awaitable<bool> send(brisel::Bytes wire) = 0;
  // recv reads the next frame; nothing once the connection is gone or spoke nonsense.
  virtual asio::awaitable<std::optional<brisel::Frame>> recv() = 0;
};

// connect_socket: a TCP connection to 127.0.0.1:port, from `source` (a 127.x.y.z address) when
// it is not empty. Nothing when it cannot connect.
asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_socket(std::uint16_t port, std::string source);

// connect_tcp_link / connect_tarn_link: a relay connection over plain TCP or the secure
// transport (handshake included); the error's text when it cannot be had.
asio::awaitable<std::unique_ptr<FrameLink>> connect_tcp_link(std::uint16_t port, std::string& error);
asio::awaitable<std::unique_ptr<FrameLink>> connect_tarn_link(std::uint16_t port, std::string& error);

}  // namespace kelvor_abuse
