/*
 * Answers HTTP requests for the metrics, one request per connection. serve accepts a client, makes
 * room for it and starts an exchange, which reads until classify_request_head reaches a verdict,
 * writes one response and closes. The open exchanges are listed in open_ in the order they were
 * accepted. The list has no lock, so whatever touches it, close_all included, must not run at the
 * same time as the coroutines on the acceptor's executor.
 */
#include "kelvor_relay/metrics_server.hpp"

#include <algorithm>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kelvor_relay {
namespace {

using namespace asio::experimental::awaitable_operators;
// Errors come back as values in a tuple instead of being thrown, so the loops below can test them.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept (out of file descriptors, say) the listener pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace

// Returns nullopt while more bytes are needed; exchange calls it again after each read with all it
// has received.
std::optional<HttpStatus> classify_request_head(std::string_view received, std::size_t max_head) {
  const auto end = received.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    // The blank line counts too: with max_head at 100, a head whose blank line starts at 97 is 101
    // bytes long and refused.
    if (end + 4 > max_head) return HttpStatus{431, "Request Header Fields Too Large"};
    return metrics_request_status(received.substr(0, end + 4));
  }
  // A first line that is no request line is answered at once; no blank line will save it.
  if (const auto line_end = received.find("\r\n"); line_end != std::string_view::npos) {
    const HttpStatus first = metrics_request_status(received.substr(0, line_end + 2));
    if (first.code == 400) return first;
  }
  if (received.size() > max_head) return HttpStatus{431, "Request Header Fields Too Large"};
  return std::nullopt;
}

// Content-Length gives the size of the body even when head_only leaves it out, as HTTP asks of a
// HEAD answer. Errors carry their reason as the body.
std::string http_response(const HttpStatus& status, std::string_view body, bool head_only) {
  const std::string text = status.code == 200 ? std::string(body) : std::string(status.reason) + "\n";
  std::string response = "HTTP/1.1 " + std::to_string(status.code) + " " + std::string(status.reason) +
                         "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) response += text;
  return response;
}

void MetricsServer::make_room() {
  if (open_.size() < limits_.max_connections) return;
  // The oldest connection still sending its head is the one most likely never to finish.
  const auto waiting =
      std::find_if(open_.begin(), open_.end(), [](const auto& ex) { return !ex->head_done; });
  // Every exchange is already answering, so none is given up and serve drops the newcomer instead.
  if (waiting == open_.end()) return;
  asio::error_code ignored;
  (*waiting)->socket.close(ignored);
  // Taken out at once so that the place is free for the caller. The exchange still owns its
  // object, ends on the failed read, and its completion handler then finds nothing to erase.
  open_.erase(waiting);
}

void MetricsServer::close_all() {
  for (const auto& ex : open_) {
    asio::error_code ignored;
    ex->socket.close(ignored);
  }
  // The coroutines outlive this call until their pending operation reports the closed socket.
  open_.clear();
}

asio::awaitable<void> MetricsServer::serve(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    // Tested before ec: closing the acceptor also fails the accept, and would otherwise look like
    // an error to retry forever.
    if (!acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
      co_await pause.async_wait(kAwait);
      continue;
    }
    make_room();
    if (open_.size() >= limits_.max_connections) continue;  // every place is writing its answer
    auto ex = std::make_shared<Exchange>(std::move(socket));
    open_.push_back(ex);
    asio::co_spawn(acceptor.get_executor(), exchange(ex),
                   [this, ex](std::exception_ptr) { std::erase(open_, ex); });
  }
}

asio::awaitable<void> MetricsServer::exchange(std::shared_ptr<Exchange> ex) {
  const auto executor = ex->socket.get_executor();
  // Both time limits run from here, so a slow head leaves less time for writing.
  const auto started = asio::steady_timer::clock_type::now();
  asio::steady_timer timer(executor);
  timer.expires_at(started + limits_.head_timeout);
  std::string head;
  char buffer[1024];
  std::optional<HttpStatus> status;
  while (!(status = classify_request_head(head, limits_.max_head))) {
    // Whichever finishes first cancels the other. The timer is not set again between reads, so a
    // client that trickles bytes gains no time.
    auto racing = ex->socket.async_read_some(asio::buffer(buffer), kAwait) || timer.async_wait(kAwait);
    auto result = co_await std::move(racing);
    if (result.index() == 1) {
      status = HttpStatus{408, "Request Timeout"};
      break;
    }
    const auto [ec, n] = std::get<0>(result);
    if (ec) co_return;  // gone, or closed to make room
    head.append(buffer, n);
  }
  // From here on make_room passes this exchange over.
  ex->head_done = true;
  const std::string response =
      http_response(*status, status->code == 200 ? render_() : std::string(), head.starts_with("HEAD "));
  timer.expires_at(started + limits_.deadline);
  // Written, failed or out of time, the connection is closed just the same, so the outcome is
  // dropped.
  auto writing = asio::async_write(ex->socket, asio::buffer(response), kAwait) || timer.async_wait(kAwait);
  (void)co_await std::move(writing);
  asio::error_code ignored;
  ex->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ex->socket.close(ignored);
}

}  // namespace kelvor_relay
