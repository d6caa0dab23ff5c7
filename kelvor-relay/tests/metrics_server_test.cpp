/*
 * Checks how metrics requests are answered, first through the function that classifies a request
 * head and then over real sockets. The classifier is given the bytes received so far and either
 * names a status or asks for more. ServedMetrics runs a server on its own thread, while the test's
 * thread writes raw bytes and reads until the connection closes.
 */
#include "kelvor_relay/metrics_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;

TEST(MetricsServer, request_heads_are_answered_as_soon_as_their_answer_is_known) {
  const struct {
    const char* name;
    std::string received;
    std::optional<int> code;  // nothing: wait for more
  } rows[] = {
      {"nothing yet", "", std::nullopt},
      {"half a request line", "GET /metr", std::nullopt},
      {"a request line, no blank line", "GET /metrics HTTP/1.1\r\nHost: x\r\n", std::nullopt},
      {"a whole request", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"another path", "GET / HTTP/1.1\r\n\r\n", 404},
      {"a first line that is no request line", "\x16\x03\x01\x02\r\n", 400},
      {"no request line, and more may come", "hello there\r\nHost: x", 400},
      {"too long without an end", "GET /metrics HTTP/1.1\r\nX: " + std::string(100, 'a'), 431},
      {"a whole head too long", "GET /metrics HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // With a limit of 64 bytes, the complete request of 34 bytes passes. The rows with a hundred
    // letters exceed it and get 431 with or without the closing blank line.
    const auto status = classify_request_head(row.received, 64);
    ASSERT_EQ(status.has_value(), row.code.has_value());
    if (status) {
      EXPECT_EQ(status->code, *row.code);
    }
  }
}

// A server on a loopback port, run by a thread of its own.
class ServedMetrics {
 public:
  // Port 0 lets the system choose a free port. Listening starts before the thread does, so a
  // client may connect as soon as the constructor returns, and serve is spawned first because run
  // would return at once with no work.
  explicit ServedMetrics(MetricsServerLimits limits)
      : server_([] { return std::string("metric 1\n"); }, limits), acceptor_(io_) {
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, server_.serve(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The acceptor and the server belong to the thread running io_, so closing is posted there. The
  // join returns only once run has no work left.
  ~ServedMetrics() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      server_.close_all();
    });
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  // Declared ahead of the acceptor built on it, and therefore destroyed after it.
  asio::io_context io_;
  MetricsServer server_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects until recv reports the end or an error, so it returns only because the server closes
// the connection after its answer.
std::string answer_of(RawSocket& socket) {
  std::string response;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return response;
    response.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
}

// More unfinished requests than the server has places, and a scrape still gets its answer:
// the oldest unfinished one gives its place up.
TEST(MetricsServer, unfinished_requests_cannot_keep_a_scraper_out) {
  // The minute-long timeout cannot expire during the test, so a place can only come free by the
  // server closing a stalled connection.
  ServedMetrics served({.max_connections = 4, .head_timeout = std::chrono::minutes(1)});
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(served.port()));
    ASSERT_TRUE(stalled.back()->write(view("GET /metr")));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RawSocket scraper(served.port());
    ASSERT_TRUE(scraper.write(view("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
    const std::string response = answer_of(scraper);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nmetric 1\n")) << response;
  }
  // The oldest stalled ones were closed to make room.
  EXPECT_TRUE(stalled.front()->closed_by_peer());
}

TEST(MetricsServer, a_silent_or_malformed_request_gets_a_clear_answer) {
  // A short timeout keeps the two 408 rows quick; the malformed line is answered without waiting
  // for it.
  ServedMetrics served({.max_connections = 4, .head_timeout = std::chrono::milliseconds(100)});
  const struct {
    const char* name;
    const char* sent;
    const char* status_line;
  } rows[] = {
      {"nothing", "", "HTTP/1.1 408 Request Timeout\r\n"},
      {"half a head", "GET /metrics HTTP/1.1\r\nHo", "HTTP/1.1 408 Request Timeout\r\n"},
      {"not HTTP", "\x16\x03\x01 hello\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawSocket socket(served.port());
    ASSERT_TRUE(socket.write(view(row.sent)));
    EXPECT_TRUE(answer_of(socket).starts_with(row.status_line));
  }
}

}  // namespace
}  // namespace kelvor_relay
