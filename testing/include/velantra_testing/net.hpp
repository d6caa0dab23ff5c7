#pragma once

// Loopback sockets for tests: ports the kernel picks, so tests run in parallel, and
// connections that give up instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "velantra_testing/wait.hpp"

namespace velantra_testing {

// bind_loopback binds fd to 127.0.0.1 on a port the kernel picks and returns that port; a
// failed bind fails the test.
inline std::uint16_t bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// stable_port: a free loopback port below the kernel's range of ephemeral ports (20000 to
// 31999), for a server that a test stops and starts again on the same port. A port from the
// ephemeral range can be taken, while the server is away, as the local port of any outgoing
// connection on the machine, and then the server cannot come back.
inline std::uint16_t stable_port() {
  std::random_device random;
  for (int tries = 0; tries < 500; ++tries) {
    const auto port = static_cast<std::uint16_t>(20000 + random() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  ADD_FAILURE() << "no free port below the ephemeral range";
  return 0;
}

// A loopback port that refuses connections: bound, never listening, and held while this
// object lives, so nothing else takes it. It stands for a port with nothing behind it.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {}
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// connect_loopback opens a TCP connection to 127.0.0.1:port with a receive time-out of
// kPatience, so a test that waits for bytes that never come fails instead of hanging.
// rcvbuf > 0 shrinks the receive buffer first. Returns the descriptor, or -1 on failure.
inline int connect_loopback(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const timeval timeout{
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace velantra_testing
