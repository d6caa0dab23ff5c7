#pragma once

// A relay link that a test can break on purpose: a loopback TCP port that passes every
// connection's frames on to a relay and back, and on request drops some of them, swallows
// one direction whole (bytes written into a connection that is dead but does not know it
// yet), or cuts every connection at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brisel/transport.hpp"
#include "kelvor/relay_config.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor::test {

class FrameProxy {
 public:
  // What happens to the frames of one direction.
  struct Rules {
    // The relay's own delivery records never reach it: it behaves as a relay that knows
    // nothing of them (one that answers no hello, acknowledges nothing, keeps no positions).
    std::atomic<bool> drop_delivery_records{false};
    // Nothing passes: what is written is read and lost.
    std::atomic<bool> swallow{false};
    // Frames lost so.
    std::atomic<int> swallowed{0};
  };

  explicit FrameProxy(const RelayConfig& relay)
      : relay_port_(relay.tcp_port), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = velantra_testing::bind_loopback(listener_);
    EXPECT_EQ(::listen(listener_, 16), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FrameProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    cut();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (std::thread& pump : pumps) pump.join();
    for (const int fd : open_) ::close(fd);
    ::close(listener_);
  }
  FrameProxy(const FrameProxy&) = delete;
  FrameProxy& operator=(const FrameProxy&) = delete;

  // config: where the application finds the relay through this proxy (no Tarn port).
  [[nodiscard]] RelayConfig config() const {
    return RelayConfig{.host = "127.0.0.1", .tcp_port = port_, .tarn_port = refusing_.port()};
  }

  // cut ends every connection through the proxy, as a network that failed: both ends see it
  // end. New connections are taken as before.
  void cut() {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  Rules to_relay;
  Rules to_client;
  // Frames of type 6 dropped on their way to the relay.
  std::atomic<int> records_dropped{0};

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int relay = velantra_testing::connect_loopback(relay_port_);
      if (relay < 0) {
        ::close(client);
        continue;
      }
      // No time-out on the relay side: a quiet connection is not a dead one here.
      const timeval none{0, 0};
      ::setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        ::close(relay);
        return;
      }
      open_.push_back(client);
      open_.push_back(relay);
      pumps_.emplace_back([this, client, relay] { pump(client, relay, to_relay, true); });
      pumps_.emplace_back([this, client, relay] { pump(relay, client, to_client, false); });
    }
  }

  // pump passes frames from one socket to the other by the rules until either end fails, then
  // ends both. Each socket is read by one pump and written by the other; the transports only
  // borrow the descriptors, which the proxy closes at the end.
  void pump(int from, int to, Rules& rules, bool towards_relay) {
    brisel::TcpTransport reader(::dup(from));
    brisel::TcpTransport writer(::dup(to));
    for (;;) {
      auto frame = reader.recv_frame();
      if (!frame) break;
      if (rules.swallow) {
        ++rules.swallowed;
        continue;
      }
      if (towards_relay && rules.drop_delivery_records && frame->frame_type == 6) {
        ++records_dropped;
        continue;
      }
      if (!writer.send_frame(*frame)) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  std::uint16_t relay_port_;
  int listener_;
  std::uint16_t port_ = 0;
  velantra_testing::RefusingPort refusing_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  // Every socket ever opened stays open until the proxy ends, so that no descriptor number
  // a pump still uses is taken by another connection.
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace kelvor::test
