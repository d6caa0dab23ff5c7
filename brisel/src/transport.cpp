/*
 * Connects to a relay over TCP and moves whole frames across the connection. An address is split
 * into host and port and resolved, and the results are tried in order until one connects; the
 * socket is then duplicated into two transports, the first for writing and the second for reading.
 * Sending encodes a frame and loops until its bytes are out; receiving gives read_frame a callback
 * that fills a whole buffer. System failures come back as IoError values built from errno.
 */
#include "brisel/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace brisel {
namespace {

// Closes a socket handle unless released; keeps the error paths of connect leak-free.
class FdGuard {
 public:
  explicit FdGuard(int fd) noexcept : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The caller owns the returned descriptor. On failure the IoError is built from errno before the
// guard's destructor runs, so the close cannot overwrite the reason.
Result<int> connect_one(const addrinfo& ai) {
  FdGuard fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  while (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // Each frame is a whole message the relay waits for: holding a small one back until the
  // previous one is acknowledged only adds a round trip to every message.
  const int on = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd.release();
}

}  // namespace

Result<void> check_frame_size(const Frame& frame) {
  if (frame.payload.size() > kMaxFramePayload) {
    return io_error(IoErrorKind::InvalidInput,
                    "frame payload too large: " + std::to_string(frame.payload.size()) + " bytes (limit " +
                        std::to_string(kMaxFramePayload) + ")");
  }
  return {};
}

Result<HostPort> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    // In [::1]:4433 the bracket closes at index 4, so the host is the 3 characters from 1 and the
    // port starts at 6. A closing bracket with nothing after it has no port and is refused.
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return io_error(IoErrorKind::InvalidInput, "invalid socket address: " + std::string(address));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed ::1:80 gives host ::1 and port 80.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return io_error(IoErrorKind::InvalidInput, "invalid socket address: " + std::string(address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // The order matters: stoul throws on an empty string, and the digit and length checks keep its
  // input at 99999 or below. Port 65535 passes, 65536 does not.
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
      port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return io_error(IoErrorKind::InvalidInput, "invalid socket address: " + std::string(address));
  }
  return HostPort{std::string(host), std::string(port)};
}

TcpTransport::~TcpTransport() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::pair<std::unique_ptr<TcpTransport>, std::unique_ptr<TcpTransport>>> TcpTransport::connect(
    std::string_view address) {
  auto hp = split_host_port(address);
  if (!hp) return std::unexpected(hp.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno));
    return io_error(IoErrorKind::Other,
                    std::string("failed to resolve ") + hp->host + ": " + ::gai_strerror(rc));
  }
  // Stands only if the list has no entries; otherwise the caller sees the error of the last
  // address tried.
  IoError last{IoErrorKind::InvalidInput, "could not resolve to any address"};
  int connected = -1;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connect_one(*ai);
    if (fd) {
      connected = *fd;
      break;
    }
    last = fd.error();
  }
  ::freeaddrinfo(list);
  if (connected < 0) return std::unexpected(last);

  FdGuard writer(connected);
  // A second descriptor for the same socket lets each transport close its own without taking the
  // connection from the other.
  FdGuard reader(::fcntl(writer.get(), F_DUPFD_CLOEXEC, 0));
  if (reader.get() < 0) return std::unexpected(IoError::from_errno(errno));
  return std::pair{std::make_unique<TcpTransport>(writer.release()),
                   std::make_unique<TcpTransport>(reader.release())};
}

Result<void> TcpTransport::send_frame(const Frame& frame) {
  if (auto ok = check_frame_size(frame); !ok) return ok;
  const Bytes wire = frame.encode();
  std::size_t sent = 0;
  while (sent < wire.size()) {
    // MSG_NOSIGNAL: a relay that went away must come back as an error, not kill the process.
    const ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return io_error(IoErrorKind::WriteZero, "failed to write whole frame");
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Frame> TcpTransport::recv_frame() {
  return read_frame([this](std::span<std::uint8_t> out) -> Result<void> {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      // Zero bytes means the relay ended its side, be it between frames or inside one. An empty
      // span never gets here, because the loop does not start.
      if (n == 0) return io_error(IoErrorKind::UnexpectedEof, "connection closed by the relay");
      got += static_cast<std::size_t>(n);
    }
    return {};
  });
}

// Shuts down the socket and not just this descriptor, so a thread blocked in recv on the duplicate
// wakes up. The descriptor stays open until the destructor closes it.
Result<void> TcpTransport::close() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace brisel
