/*
 * Opens connections to a relay on loopback and carries whole frames over them, either straight on
 * a TCP socket or through a Tarn connection. connect_tcp_link and connect_tarn_link yield a
 * FrameLink, or null with the error text filled in, and callers then use send and recv without
 * knowing the transport. The TCP side has to find frame boundaries in a byte stream, while the
 * Tarn side decodes one frame from each message it receives. A failed send gives false and a
 * failed receive an empty optional.
 */
#include "abuse_link.hpp"

#include <netinet/tcp.h>

#include <array>
#include <utility>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <tarn/connection.hpp>

namespace kelvor_abuse {
namespace {

class TcpLink final : public FrameLink {
 public:
  explicit TcpLink(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<bool> send(brisel::Bytes wire) override {
    asio::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Reads in two steps, because the payload's size is known only from the fixed-length header. A
  // read error, a header that does not parse and a stream that ends inside a frame all give the
  // same empty result.
  asio::awaitable<std::optional<brisel::Frame>> recv() override {
    std::optional<brisel::Frame> result;
    asio::error_code ec;
    std::array<std::uint8_t, brisel::kFrameHeaderLen> raw{};
    co_await asio::async_read(socket_, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
    const auto header = ec ? std::nullopt : std::optional(brisel::parse_stream_header(raw));
    if (header && *header) {
      brisel::Frame frame;
      frame.frame_type = (*header)->frame_type;
      frame.flags = (*header)->flags;
      frame.payload.resize((*header)->payload_len);
      // One scattered read fills the payload first and then the trailer, and completes only when
      // both are full. With an empty payload it reads just the trailer.
      std::array<asio::mutable_buffer, 2> rest{asio::buffer(frame.payload), asio::buffer(frame.trailer)};
      co_await asio::async_read(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) result.emplace(std::move(frame));
    }
    co_return result;
  }

 private:
  asio::ip::tcp::socket socket_;
};

class TarnLink final : public FrameLink {
 public:
  explicit TarnLink(tarn::TarnConnection connection) : connection_(std::move(connection)) {}

  asio::awaitable<bool> send(brisel::Bytes wire) override {
    auto sending = connection_.send(std::move(wire));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
  }

  asio::awaitable<std::optional<brisel::Frame>> recv() override {
    std::optional<brisel::Frame> result;
    auto got = co_await connection_.recv();
    if (got) {
      auto frame = brisel::Frame::decode(*got);
      if (frame) result.emplace(std::move(*frame));
    }
    co_return result;
  }

 private:
  tarn::TarnConnection connection_;
};

}  // namespace

asio::awaitable<std::optional<asio::ip::tcp::socket>> connect_socket(std::uint16_t port, std::string source) {
  // One result object for every path: GCC 12 mishandles a co_return that converts its operand.
  std::optional<asio::ip::tcp::socket> result;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket.open(asio::ip::tcp::v4(), ec);
  if (!ec && !source.empty()) {
    const auto from = asio::ip::make_address(source, ec);
    // Port 0 lets the system pick the local port, so only the source address is fixed. A bad
    // address or a failed bind leaves ec set, which skips the connect and returns nothing.
    if (!ec) socket.bind(asio::ip::tcp::endpoint(from, 0), ec);
  }
  if (!ec) {
    co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    // Without this, small frames could be held back while earlier ones wait for acknowledgement.
    // Its ec is not looked at: a connected socket is returned even if the option fails.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    result.emplace(std::move(socket));
  }
  co_return result;
}

asio::awaitable<std::unique_ptr<FrameLink>> connect_tcp_link(std::uint16_t port, std::string& error) {
  auto connecting = connect_socket(port, std::string());
  auto socket = co_await std::move(connecting);
  if (!socket) {
    error = "tcp connect failed";
    co_return nullptr;
  }
  co_return std::make_unique<TcpLink>(std::move(*socket));
}

asio::awaitable<std::unique_ptr<FrameLink>> connect_tarn_link(std::uint16_t port, std::string& error) {
  // Made first, awaited after: GCC 12 may destroy a temporary of a co_await expression twice.
  auto connecting = tarn::TarnConnection::connect("127.0.0.1:" + std::to_string(port));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    error = connected.error().display();
    co_return nullptr;
  }
  co_return std::make_unique<TarnLink>(std::move(*connected));
}

}  // namespace kelvor_abuse
