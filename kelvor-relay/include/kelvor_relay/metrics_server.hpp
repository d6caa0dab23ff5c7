#pragma once

// MetricsServer: the small HTTP server that answers scrapes of /metrics. A scrape must get
// through whatever else is connected: a request head has a short time to arrive, an
// unfinished one is answered rather than dropped, and when every place is taken the oldest
// connection still sending its head gives its place to the newcomer, so a few sockets that
// open and say nothing cannot keep a scraper out.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "kelvor_relay/metrics.hpp"

namespace kelvor_relay {

struct MetricsServerLimits {
  std::size_t max_connections = 32;
  // Time a request head has to arrive; then it is answered 408.
  std::chrono::milliseconds head_timeout{1'000};
  // Time the whole exchange may take, the answer's writing included.
  std::chrono::milliseconds deadline{5'000};
  std::size_t max_head = 8192;
};

// classify_request_head: what to answer to the bytes of a request received so far, or nothing
// while more may come: the status of metrics_request_status once the head is complete, 400 as
// soon as its first line is complete and not a request line, 431 once more than max_head bytes
// came without the end of the head.
[[nodiscard]] std::optional<HttpStatus> classify_request_head(std::string_view received,
                                                              std::size_t max_head);

// http_response: the whole answer with that status; body is sent for 200 (unless head_only)
// and the reason otherwise.
[[nodiscard]] std::string http_response(const HttpStatus& status, std::string_view body, bool head_only);

class MetricsServer {
 public:
  // render gives the metrics text for each 200 answer.
  MetricsServer(std::function<std::string()> render, MetricsServerLimits limits = {})
      : render_(std::move(render)), limits_(limits) {}

  // serve accepts on acceptor until it is closed; every exchange runs on the acceptor's
  // executor, which must be a strand or a single-threaded loop.
  asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor);
  // close_all ends every exchange in progress; call it on the acceptor's executor.
  void close_all();

 private:
  struct Exchange {
    explicit Exchange(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    bool head_done = false;
  };
  asio::awaitable<void> exchange(std::shared_ptr<Exchange> ex);
  void make_room();

  std::function<std::string()> render_;
  MetricsServerLimits limits_;
  std::list<std::shared_ptr<Exchange>> open_;  // oldest first
};

}  // namespace kelvor_relay
