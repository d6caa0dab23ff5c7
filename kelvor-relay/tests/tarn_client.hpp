#pragma once

// A blocking Tarn client for relay tests: TarnConnection::connect on a thread of its own, one
// relay frame per record. Every wait is bounded by the tests' patience, so a frame that never
// comes fails the test instead of hanging it.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <tarn/connection.hpp>
#include <tarn/core/handshake.hpp>
#include <tarn/transport.hpp>
#include <tarn/crypto/suites.hpp>

#include "brisel/frame.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor_relay::testing {

class TarnClient {
 public:
  ~TarnClient() {
    // An operation still waiting (a receive the relay never answered) is abandoned with the
    // loop; the stream closes when the connection goes.
    io_.stop();
    thread_.join();
  }
  TarnClient(const TarnClient&) = delete;
  TarnClient& operator=(const TarnClient&) = delete;

  // connect runs the handshake with 127.0.0.1:port; the error's text on failure.
  static std::expected<std::unique_ptr<TarnClient>, std::string> connect(std::uint16_t port) {
    std::unique_ptr<TarnClient> client(new TarnClient);
    auto connected = client->run([port]() -> asio::awaitable<tarn::Result<tarn::TarnConnection>> {
      auto connecting = tarn::TarnConnection::connect("127.0.0.1:" + std::to_string(port));
      co_return co_await std::move(connecting);
    });
    if (!connected) return std::unexpected(std::string("no answer within the patience"));
    if (!*connected) return std::unexpected(connected->error().display());
    client->connection_ = std::move(**connected);
    return client;
  }

  [[nodiscard]] std::string suite() const {
    const auto s = connection_.cipher_suite();
    return s ? std::string(tarn::crypto::suite_name(*s)) : "none";
  }

  // binding: the handshake's transcript digest, which identity proofs on this connection sign.
  [[nodiscard]] brisel::ByteView binding() const { return connection_.transcript_digest(); }

  // send_bytes seals bytes as one record; send puts one frame into one record.
  bool send_bytes(brisel::Bytes bytes) {
    auto sent = run([this, bytes = std::move(bytes)]() mutable -> asio::awaitable<tarn::Result<void>> {
      auto sending = connection_.send(std::move(bytes));
      co_return co_await std::move(sending);
    });
    return sent && *sent;
  }
  bool send(const brisel::Frame& frame) { return send_bytes(frame.encode()); }

  // recv_frame decodes the next record as one frame; an error text when there is none.
  std::expected<brisel::Frame, std::string> recv_frame() {
    auto got = run([this]() -> asio::awaitable<tarn::Result<brisel::Bytes>> {
      auto receiving = connection_.recv();
      co_return co_await std::move(receiving);
    });
    if (!got) return std::unexpected(std::string("no record within the patience"));
    if (!*got) return std::unexpected((*got).error().display());
    auto frame = brisel::Frame::decode(**got);
    if (!frame) return std::unexpected(frame.error().message);
    return *frame;
  }

  // closed_by_peer: true once the relay ends the connection (a receive fails), discarding any
  // records that come first.
  bool closed_by_peer() {
    for (;;) {
      auto got = run([this]() -> asio::awaitable<tarn::Result<brisel::Bytes>> {
        auto receiving = connection_.recv();
        co_return co_await std::move(receiving);
      });
      if (!got) return false;
      if (!*got) return true;
    }
  }

 private:
  TarnClient() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  // run performs one operation on the client's thread; nothing if it overruns the patience.
  template <class MakeAwaitable>
  auto run(MakeAwaitable make) -> std::optional<typename decltype(make())::value_type> {
    auto future = asio::co_spawn(io_, std::move(make), asio::use_future);
    if (future.wait_for(velantra_testing::kPatience) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // The loop outlives the connection: its socket must leave the loop's reactor before the
  // loop goes. Operations the loop abandoned keep the stream alive until then.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tarn::TarnConnection connection_;
  std::thread thread_;
};

}  // namespace kelvor_relay::testing

namespace kelvor_relay::testing {

// TamperingProxy stands between one client and the relay's Tarn port, passing bytes on both
// ways unchanged except for one record from the client: the last byte of record number
// spoil (counted from 1, handshake records included) is flipped, as an attacker on the path
// would do.
class TamperingProxy {
 public:
  TamperingProxy(std::uint16_t target, int spoil) : target_(target), spoil_(spoil) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = velantra_testing::bind_loopback(listener_);
    ::listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~TamperingProxy() {
    for (const int fd : {listener_, client_.load(), relay_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    thread_.join();
    for (const int fd : {listener_, client_.load(), relay_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TamperingProxy(const TamperingProxy&) = delete;
  TamperingProxy& operator=(const TamperingProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  static bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<std::size_t>(sent);
    }
    return true;
  }

  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    client_ = client;
    relay_ = velantra_testing::connect_loopback(target_);
    if (relay_ < 0) return;
    std::thread back([this] {
      std::uint8_t buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(relay_, buffer, sizeof buffer, 0);
        if (n <= 0 || !write_all(client_, buffer, static_cast<std::size_t>(n))) break;
      }
      ::shutdown(client_, SHUT_WR);
    });
    // Client to relay, record by record: a 5-byte header whose last two bytes are the
    // payload length (big-endian), then the payload.
    for (int record = 1;; ++record) {
      std::uint8_t header[5];
      if (!read_exact(client_, header, sizeof header)) break;
      std::vector<std::uint8_t> payload(static_cast<std::size_t>(header[3]) << 8 | header[4]);
      if (!read_exact(client_, payload.data(), payload.size())) break;
      if (record == spoil_ && !payload.empty()) payload.back() ^= 0x01;
      if (!write_all(relay_, header, sizeof header) || !write_all(relay_, payload.data(), payload.size()))
        break;
    }
    ::shutdown(relay_, SHUT_WR);
    back.join();
  }

  std::uint16_t target_;
  int spoil_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<int> relay_{-1};
  std::thread thread_;
};

// handshake_from runs an initiator's handshake with 127.0.0.1:port from a socket bound to
// `source` (any 127.x.y.z address reaches the relay over loopback), so a test can play clients
// on different addresses. Gives the agreed suite's name, or the error's text; the connection
// is dropped afterwards.
inline std::expected<std::string, std::string> handshake_from(const std::string& source, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (!ec) socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::unexpected("connect from " + source + ": " + ec.message());
  auto transport = tarn::TarnTransport::create(std::move(socket));
  auto done = asio::co_spawn(
      io,
      [transport]() -> asio::awaitable<std::expected<std::string, std::string>> {
        tarn::crypto::HandshakeRandom random{};
        velantra_pqc::random_bytes(random);
        auto handshake = tarn::core::Handshake::initiator(random);
        auto driving = tarn::drive_handshake(transport, handshake);
        auto result = co_await std::move(driving);
        if (!result) co_return std::unexpected(result.error().display());
        co_return std::string(tarn::crypto::suite_name(handshake.established()->agreed.suite));
      },
      asio::use_future);
  std::jthread runner([&io] { io.run_for(velantra_testing::kPatience); });
  if (done.wait_for(velantra_testing::kPatience) != std::future_status::ready) {
    io.stop();
    return std::unexpected(std::string("no handshake within the patience"));
  }
  auto got = done.get();
  io.stop();
  return got;
}

}  // namespace kelvor_relay::testing
