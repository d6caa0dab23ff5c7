#pragma once

// The secure-transport link: each relay frame travels as one sealed ApplicationData record of
// a Tarn connection, in both directions.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>

#include <tarn/connection.hpp>

#include "link.hpp"

namespace kelvor_relay {

// SocketWatch holds a second descriptor of a connection's socket, so the relay can end the
// connection while the socket itself belongs to a Tarn connection (which offers no close and
// keeps the stream open while a receive waits). Shutting down through the second descriptor
// ends the stream for every holder; the socket is closed by its owner as usual. Being its own
// descriptor, it can never reach a socket that has since reused the owner's number.
class SocketWatch {
 public:
  SocketWatch() = default;
  // of duplicates socket's descriptor; the watch is empty if that fails (out of descriptors).
  [[nodiscard]] static SocketWatch of(asio::ip::tcp::socket& socket);

  SocketWatch(SocketWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketWatch& operator=(SocketWatch&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;
  ~SocketWatch() { reset(); }

  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // shut_down ends both directions: a read in progress sees the end of the stream, a write
  // fails. Does nothing for an empty watch.
  void shut_down() const noexcept;

 private:
  explicit SocketWatch(int fd) noexcept : fd_(fd) {}
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// make_tarn_link wraps an established connection; watch is a SocketWatch of its socket.
// executor is the session's strand, where the link's operations complete. Payloads above
// max_payload, records holding anything but one whole frame, and records that do not open end
// the connection.
[[nodiscard]] std::unique_ptr<Link> make_tarn_link(tarn::TarnConnection connection, SocketWatch watch,
                                                   asio::any_io_executor executor, std::size_t max_payload);

}  // namespace kelvor_relay
