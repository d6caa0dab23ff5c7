#pragma once

// Helpers for tests that talk to a real relay over loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "brisel/client.hpp"
#include "brisel/frame.hpp"
#include "brisel/transport.hpp"
#include "kelvor_relay_testing/client.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor_relay::testing {

using namespace std::chrono_literals;

// A fresh directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-key-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

using brisel::Bytes;
using brisel::ByteView;
using brisel::Frame;
using brisel::Identity;

using velantra_testing::kPatience;

inline Identity id_of(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A log sink that keeps every line and lets a test wait for one.
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // wait_for: true once a line containing every part has been logged.
  bool wait_for(std::initializer_list<std::string_view> parts,
                std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(lines_mutex_);
    return seen_.wait_for(lock, timeout, [&] {
      for (const std::string& line : lines_) {
        bool all = true;
        for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(lines_mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string all() {
    std::lock_guard lock(lines_mutex_);
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(msg.payload.begin(), msg.payload.end());
    }
    seen_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::condition_variable seen_;
  std::vector<std::string> lines_;
};

// A bare socket for clients that misbehave: it writes any bytes and answers nothing.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port, int rcvbuf = 0)
      : fd_(velantra_testing::connect_loopback(port, rcvbuf)) {}
  // A socket bound to `source` (any 127.x.y.z reaches the relay over loopback), so a test can
  // play clients on many addresses and networks.
  RawSocket(const char* source, std::uint16_t port) : fd_(connect_from(source, port)) {}
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // local_port: the relay logs this connection as 127.0.0.1:<local_port>.
  [[nodiscard]] std::uint16_t local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool write(ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const Frame& frame) { return write(frame.encode()); }

  // read_frame: the next frame other than the relay's identity challenge (type 8, which a
  // client may ignore), or an error at the end of the stream or after the time-out.
  brisel::Result<Frame> read_frame() {
    for (;;) {
      auto frame = read_any_frame();
      if (!frame || !frame->is(brisel::FrameType::IdentityProof)) return frame;
    }
  }
  // read_any_frame: the next frame, whatever its type.
  brisel::Result<Frame> read_any_frame() {
    return brisel::read_frame([this](std::span<std::uint8_t> out) -> brisel::Result<void> {
      std::size_t got = 0;
      while (got < out.size()) {
        const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
        if (n == 0) return brisel::io_error(brisel::IoErrorKind::UnexpectedEof, "closed");
        if (n < 0) return std::unexpected(brisel::IoError::from_errno(errno));
        got += static_cast<std::size_t>(n);
      }
      return {};
    });
  }

  // closed_by_peer reads and discards until the relay ends the connection; false if it is
  // still open after the time-out.
  bool closed_by_peer() {
    std::uint8_t sink[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  static int connect_from(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  int fd_;
};

}  // namespace kelvor_relay::testing
