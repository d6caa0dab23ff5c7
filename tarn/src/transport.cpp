#include "tarn/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <optional>
#include <span>

#include "asio_error.hpp"
#include "async_mutex.hpp"

namespace tarn {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::unexpected<TarnError> io_failure(const asio::error_code& ec) {
  return std::unexpected(TarnError::io(detail::io_error_from(ec)));
}

std::unexpected<TarnError> stream_closed() {
  return std::unexpected(TarnError::io(IoErrorKind::NotConnected, "stream closed"));
}

asio::awaitable<Result<void>> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), kAsTuple);
  static_cast<void>(n);
  if (!ec) {
    co_return Result<void>{};
  }
  if (ec == asio::error::eof) {
    co_return std::unexpected(TarnError::io(IoErrorKind::UnexpectedEof, "early eof"));
  }
  co_return io_failure(ec);
}

asio::awaitable<Result<void>> write_all(tcp::socket& socket, const Bytes& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  if (ec) {
    co_return io_failure(ec);
  }
  if (n != bytes.size()) {
    co_return std::unexpected(TarnError::io(IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  co_return Result<void>{};
}

}  // namespace

namespace detail {

// Everything here is touched only on `strand`.
struct TransportState {
  explicit TransportState(tcp::socket stream)
      : strand(asio::make_strand(stream.get_executor())),
        socket(std::move(stream)),
        write_lock(strand),
        read_lock(strand) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  AsyncMutex write_lock;
  AsyncMutex read_lock;
  RecordSealer sealer;
  RecordOpener opener;
  // The first write failure, returned by every later send. A socket whose write failed is
  // dead, and Asio's reactor may never report it ready again: a write that waited for it
  // would wait for ever, holding the write lock and every sender queued behind it.
  std::optional<TarnError> write_failure;
  // Likewise for reading: after an I/O failure the stream is out of step with the peer.
  std::optional<TarnError> read_failure;
};

}  // namespace detail

namespace {

using detail::TransportState;

// The coroutines below run on the state's strand. They are plain functions taking their
// arguments by value, started from named locals: GCC 12 destroys a capturing lambda that is
// handed to co_spawn inside a co_await expression twice.

asio::awaitable<void> install_keys(std::shared_ptr<TransportState> state, crypto::SymmetricKey send_key,
                                   crypto::SymmetricKey recv_key) {
  state->sealer.set_key(std::move(send_key));
  state->opener.set_key(std::move(recv_key));
  co_return;
}

asio::awaitable<Result<void>> send_on_strand(std::shared_ptr<TransportState> state, TarnRecord record) {
  // Held until the last byte is written, so sequence numbers reach the wire in order.
  auto guard = co_await state->write_lock.lock();
  if (!state->socket.is_open()) {
    co_return stream_closed();
  }
  if (state->write_failure) {
    co_return std::unexpected(*state->write_failure);
  }
  auto wire = state->sealer.seal(record);
  if (!wire) {
    co_return std::unexpected(std::move(wire.error()));
  }
  auto written = co_await write_all(state->socket, *wire);
  if (!written) {
    state->write_failure = written.error();
    // The peer is gone or the stream is broken: ending both directions makes a receive that
    // waits on the same socket finish too, so the connection is seen as lost rather than
    // left half alive.
    asio::error_code ignored;
    state->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  co_return written;
}

asio::awaitable<Result<TarnRecord>> recv_on_strand(std::shared_ptr<TransportState> state) {
  // Held from the header to the opened payload, so a record is never read in pieces by two
  // receivers.
  auto guard = co_await state->read_lock.lock();
  if (!state->socket.is_open()) {
    co_return stream_closed();
  }
  if (state->read_failure) {
    co_return std::unexpected(*state->read_failure);
  }
  RecordHeaderBytes head{};
  auto head_read = co_await read_exact(state->socket, head);
  if (!head_read) {
    state->read_failure = head_read.error();
    co_return std::unexpected(std::move(head_read.error()));
  }
  auto header = parse_incoming_header(head);
  if (!header) {
    co_return std::unexpected(std::move(header.error()));
  }
  Bytes payload(header->length);
  auto payload_read = co_await read_exact(state->socket, payload);
  if (!payload_read) {
    state->read_failure = payload_read.error();
    co_return std::unexpected(std::move(payload_read.error()));
  }
  co_return state->opener.open(*header, std::move(payload));
}

}  // namespace

TarnTransport::TarnTransport(std::shared_ptr<TransportState> state) noexcept : state_(std::move(state)) {}

TarnTransport::~TarnTransport() = default;

std::shared_ptr<TarnTransport> TarnTransport::create(tcp::socket stream) {
  return std::shared_ptr<TarnTransport>(
      new TarnTransport(std::make_shared<TransportState>(std::move(stream))));
}

asio::awaitable<void> TarnTransport::set_keys(crypto::SymmetricKey send_key, crypto::SymmetricKey recv_key) {
  auto work = install_keys(state_, std::move(send_key), std::move(recv_key));
  co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

void TarnTransport::close() {
  asio::post(state_->strand, [state = state_] {
    asio::error_code ignored;
    state->socket.close(ignored);
  });
}

asio::awaitable<void> TarnTransport::split() {
  // Nothing has to move; see the declaration.
  co_return;
}

asio::awaitable<Result<void>> TarnTransport::send_record(TarnRecord record) {
  auto work = send_on_strand(state_, std::move(record));
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<TarnRecord>> TarnTransport::recv_record() {
  auto work = recv_on_strand(state_);
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

}  // namespace tarn
