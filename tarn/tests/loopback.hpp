#pragma once

// Loopback fixtures for the handshake and connection tests: connected socket pairs on an
// ephemeral port, a way to run several coroutines to completion on one io_context, and a
// relay that sits between two peers, logs every record it forwards and can alter one.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarn/record.hpp"

namespace tarn::test {

using asio::ip::tcp;

struct SocketPair {
  tcp::socket first;
  tcp::socket second;
};

// socket_pair connects two sockets over loopback through an ephemeral port.
inline SocketPair socket_pair(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket first(ctx);
  first.connect(acceptor.local_endpoint());
  tcp::socket second = acceptor.accept();
  return {std::move(first), std::move(second)};
}

// Direction of a relayed record.
enum class From { Initiator, Responder };

struct RelayedRecord {
  From from;
  TarnRecord record;  // as forwarded, after any rewrite
};

// Rewrite may change the index-th record the relay sees (counted over both directions from 0)
// before it is forwarded. The header's length is recomputed from the payload afterwards.
using Rewrite = std::function<void(std::size_t index, TarnRecord& record)>;

// Relay forwards records between an initiator-facing and a responder-facing socket. When
// either side ends, it closes both, so a peer that gives up is seen by the other as the end
// of the stream.
class Relay {
 public:
  explicit Relay(asio::io_context& ctx, Rewrite rewrite = {})
      : initiator_socket(ctx),
        responder_socket(ctx),
        state_(std::make_shared<State>(ctx, std::move(rewrite))) {}

  // initiator_socket is what the initiator's transport uses; responder_socket the responder's.
  tcp::socket initiator_socket;
  tcp::socket responder_socket;

  // start sets up both socket pairs and begins forwarding.
  void start(asio::io_context& ctx) {
    SocketPair a = socket_pair(ctx);
    SocketPair b = socket_pair(ctx);
    initiator_socket = std::move(a.first);
    state_->to_initiator = std::move(a.second);
    responder_socket = std::move(b.first);
    state_->to_responder = std::move(b.second);
    asio::co_spawn(ctx, pump(state_, From::Initiator), asio::detached);
    asio::co_spawn(ctx, pump(state_, From::Responder), asio::detached);
  }

  [[nodiscard]] const std::vector<RelayedRecord>& log() const { return state_->log; }

 private:
  struct State {
    State(asio::io_context& ctx, Rewrite r) : to_initiator(ctx), to_responder(ctx), rewrite(std::move(r)) {}
    tcp::socket to_initiator;
    tcp::socket to_responder;
    Rewrite rewrite;
    std::size_t seen = 0;
    std::vector<RelayedRecord> log;
  };

  static asio::awaitable<void> pump(std::shared_ptr<State> state, From from) {
    constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
    tcp::socket& in = from == From::Initiator ? state->to_initiator : state->to_responder;
    tcp::socket& out = from == From::Initiator ? state->to_responder : state->to_initiator;
    for (;;) {
      RecordHeaderBytes head{};
      auto [head_error, head_n] = co_await asio::async_read(in, asio::buffer(head), kAsTuple);
      if (head_error) break;
      auto header = RecordHeader::from_bytes(head);
      if (!header) break;
      TarnRecord record{*header, Bytes(header->length)};
      auto [body_error, body_n] = co_await asio::async_read(in, asio::buffer(record.payload), kAsTuple);
      if (body_error) break;
      if (state->rewrite) state->rewrite(state->seen, record);
      ++state->seen;
      record.header.length = static_cast<std::uint16_t>(record.payload.size());
      state->log.push_back({from, record});
      auto [write_error, write_n] =
          co_await asio::async_write(out, asio::buffer(record.to_bytes()), kAsTuple);
      if (write_error) break;
    }
    asio::error_code ignored;
    state->to_initiator.close(ignored);
    state->to_responder.close(ignored);
  }

  std::shared_ptr<State> state_;
};

// finished tells whether `future` holds its result. The future's result is set through an
// executor of its own, so a little after the io_context has run out of work; without a result
// by then, the coroutines wait for something that cannot happen.
template <class T>
bool finished(std::future<T>& future, asio::io_context& ctx) {
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
  if (ctx.run_one() != 0) return false;
  ctx.restart();  // out of work stops the io_context; let it run again for the next task
  if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
  throw std::runtime_error("the coroutines wait for each other");
}

// run_both drives `ctx` until both coroutines have finished and returns their results.
template <class A, class B>
std::pair<A, B> run_both(asio::io_context& ctx, asio::awaitable<A> a, asio::awaitable<B> b) {
  auto fa = asio::co_spawn(ctx, std::move(a), asio::use_future);
  auto fb = asio::co_spawn(ctx, std::move(b), asio::use_future);
  ctx.restart();
  while (!finished(fa, ctx)) {
  }
  while (!finished(fb, ctx)) {
  }
  return {fa.get(), fb.get()};
}

// run_task drives `ctx` until `work` has finished and returns its result.
template <class T>
T run_task(asio::io_context& ctx, asio::awaitable<T> work) {
  auto future = asio::co_spawn(ctx, std::move(work), asio::use_future);
  ctx.restart();
  while (!finished(future, ctx)) {
  }
  return future.get();
}

}  // namespace tarn::test
