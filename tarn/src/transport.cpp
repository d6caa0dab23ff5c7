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
#include <utility>

#include "asio_error.hpp"
#include "async_mutex.hpp"

namespace tarn {
namespace {

using asio::ip::tcp;
// With as_tuple a failed operation yields its error code as a value instead of throwing, which
// lets the helpers below turn it into a Result.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::unexpected<TarnError> io_failure(const asio::error_code& ec) {
  return std::unexpected(TarnError::io(detail::io_error_from(ec)));
}

std::unexpected<TarnError> stream_closed() {
  return std::unexpected(TarnError::io(IoErrorKind::NotConnected, "stream closed"));
}

// ReadBuffer holds bytes read from the socket ahead of the record that needs them: one read
// takes in as many records as have arrived, instead of two reads per record. It never holds
// more than its fixed size, so a peer that is not being read from still waits on TCP's flow
// control beyond that.
class ReadBuffer {
 public:
  // Room for the largest record and then some, so most reads fetch several records.
  static constexpr std::size_t kSize = 64 * 1024;
  static_assert(kSize >= kRecordHeaderLen + kMaxRecordPayload);

  [[nodiscard]] std::size_t buffered() const noexcept { return end_ - begin_; }
  [[nodiscard]] ByteView peek(std::size_t n) const noexcept { return {data_.data() + begin_, n}; }
  void consume(std::size_t n) noexcept {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // fill reads until at least n bytes (n <= kSize) are buffered.
  asio::awaitable<Result<void>> fill(tcp::socket& socket, std::size_t n) {
    if (data_.empty()) data_.resize(kSize);
    if (begin_ + n > data_.size()) {
      std::copy(data_.begin() + static_cast<std::ptrdiff_t>(begin_),
                data_.begin() + static_cast<std::ptrdiff_t>(end_), data_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    while (buffered() < n) {
      auto [ec, got] =
          co_await socket.async_read_some(asio::buffer(data_.data() + end_, data_.size() - end_), kAsTuple);
      end_ += got;
      if (buffered() >= n) break;
      if (ec == asio::error::eof) {
        co_return std::unexpected(TarnError::io(IoErrorKind::UnexpectedEof, "early eof"));
      }
      if (ec) {
        co_return io_failure(ec);
      }
    }
    co_return Result<void>{};
  }

 private:
  Bytes data_;  // allocated on first use
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The buffer is borrowed and not copied, so `bytes` has to outlive the write; send_on_strand keeps
// it in its own frame while it waits.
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

// The batch buffer a transport keeps between writes, at most.
constexpr std::size_t kKeptBatchCapacity = 256 * 1024;

}  // namespace

namespace detail {

// Everything here is touched only on `strand`.
struct TransportState {
  // The strand is declared first and so initialized first. It needs the executor of `stream`
  // before the next member moves the stream away, and both locks are built on it.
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
  Bytes batch;  // records sealed for one write, kept so its memory is reused
  ReadBuffer received;
  // An error met by recv_some after records it already returned, for the next receive.
  std::optional<TarnError> deferred;
};

}  // namespace detail

namespace {

using detail::TransportState;

// The coroutines below run on the state's strand. They are plain functions taking their
// arguments by value, started from named locals: GCC 12 destroys a capturing lambda that is
// handed to co_spawn inside a co_await expression twice.

asio::awaitable<void> install_keys(std::shared_ptr<TransportState> state, crypto::SymmetricKey send_key,
                                   crypto::SymmetricKey recv_key) {
  // There is no suspension between the two calls, so nothing else on the strand sees one new key
  // beside one old one. Neither lock is taken: a receive already waiting for bytes opens its
  // record with the key in place when the payload is complete.
  state->sealer.set_key(std::move(send_key));
  state->opener.set_key(std::move(recv_key));
  co_return;
}

// fail_writes keeps a write's failure for every later send. The peer is gone or the stream is
// broken: ending both directions makes a receive that waits on the same socket finish too, so
// the connection is seen as lost rather than left half alive.
void fail_writes(TransportState& state, const TarnError& error) {
  state.write_failure = error;
  asio::error_code ignored;
  state.socket.shutdown(tcp::socket::shutdown_both, ignored);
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
  if (!written) fail_writes(*state, written.error());
  co_return written;
}

asio::awaitable<Result<void>> send_batch_on_strand(std::shared_ptr<TransportState> state, RecordType type,
                                                   std::vector<ByteView> payloads) {
  auto guard = co_await state->write_lock.lock();
  if (!state->socket.is_open()) {
    co_return stream_closed();
  }
  if (state->write_failure) {
    co_return std::unexpected(*state->write_failure);
  }
  // Checked before any is sealed: a refused payload must not leave the others sealed under
  // sequence numbers that never reach the wire.
  const std::size_t limit = state->sealer.has_key() ? kMaxRecordPayload - kSealOverhead : kMaxRecordPayload;
  for (const ByteView payload : payloads) {
    if (payload.size() > limit) {
      co_return std::unexpected(TarnError::protocol("Record too large"));
    }
  }
  Bytes& batch = state->batch;
  batch.clear();
  const RecordHeader header{type, kRecordVersion, 0};
  for (const ByteView payload : payloads) {
    auto sealed = state->sealer.seal_append(header, payload, batch);
    if (!sealed) {
      batch.clear();
      co_return std::unexpected(std::move(sealed.error()));
    }
  }
  if (batch.empty()) {
    co_return Result<void>{};
  }
  auto written = co_await write_all(state->socket, batch);
  if (!written) fail_writes(*state, written.error());
  // A batch far above the usual size is not kept around for the rest of the connection.
  if (batch.capacity() > kKeptBatchCapacity) {
    Bytes().swap(batch);
  } else {
    batch.clear();
  }
  co_return written;
}

// read_one reads and opens the next record; the caller holds the read lock.
asio::awaitable<Result<TarnRecord>> read_one(TransportState& state) {
  if (state.read_failure) {
    co_return std::unexpected(*state.read_failure);
  }
  ReadBuffer& in = state.received;
  auto head_read = co_await in.fill(state.socket, kRecordHeaderLen);
  if (!head_read) {
    state.read_failure = head_read.error();
    co_return std::unexpected(std::move(head_read.error()));
  }
  // The header is taken off the stream whether or not it passes, as a reader of exactly five
  // bytes would: what follows a refused header is left for the next call.
  auto header = parse_incoming_header(in.peek(kRecordHeaderLen));
  in.consume(kRecordHeaderLen);
  if (!header) {
    co_return std::unexpected(std::move(header.error()));
  }
  auto payload_read = co_await in.fill(state.socket, header->length);
  if (!payload_read) {
    // After an I/O failure the stream is out of step with the peer: every later receive
    // fails the same way.
    state.read_failure = payload_read.error();
    co_return std::unexpected(std::move(payload_read.error()));
  }
  const ByteView wire = in.peek(header->length);
  Bytes payload(wire.begin(), wire.end());
  in.consume(header->length);
  co_return state.opener.open(*header, std::move(payload));
}

// whole_record_buffered: whether the next record is in the buffer complete, with a header
// that passes; anything else is left for read_one to read or refuse.
bool whole_record_buffered(const ReadBuffer& in) {
  if (in.buffered() < kRecordHeaderLen) {
    return false;
  }
  auto header = parse_incoming_header(in.peek(kRecordHeaderLen));
  return header && in.buffered() >= kRecordHeaderLen + header->length;
}

asio::awaitable<Result<TarnRecord>> recv_on_strand(std::shared_ptr<TransportState> state) {
  // Held from the header to the opened payload, so a record is never read in pieces by two
  // receivers.
  auto guard = co_await state->read_lock.lock();
  if (state->deferred) {
    co_return std::unexpected(*std::exchange(state->deferred, std::nullopt));
  }
  if (!state->socket.is_open()) {
    co_return stream_closed();
  }
  co_return co_await read_one(*state);
}

asio::awaitable<Result<std::vector<TarnRecord>>> recv_some_on_strand(std::shared_ptr<TransportState> state) {
  auto guard = co_await state->read_lock.lock();
  if (state->deferred) {
    co_return std::unexpected(*std::exchange(state->deferred, std::nullopt));
  }
  if (!state->socket.is_open()) {
    co_return stream_closed();
  }
  auto first = co_await read_one(*state);
  if (!first) {
    co_return std::unexpected(std::move(first.error()));
  }
  std::vector<TarnRecord> records;
  records.push_back(std::move(*first));
  while (whole_record_buffered(state->received)) {
    // Complete in the buffer, so this finishes without waiting for the socket.
    auto next = co_await read_one(*state);
    if (!next) {
      // The records before it are good and go out now; the error comes with the next call,
      // exactly where one-by-one receiving would have met it.
      state->deferred = std::move(next.error());
      break;
    }
    records.push_back(std::move(*next));
  }
  co_return records;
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
  // The close is posted, so this returns before the socket is closed. The captured pointer keeps
  // the state alive until then, and operations still pending on the socket end with an error.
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
  // The coroutine gets its own reference to the state, so the state outlives this transport object
  // if that is destroyed while the send is running.
  auto work = send_on_strand(state_, std::move(record));
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<void>> TarnTransport::send_records(RecordType type, std::vector<ByteView> payloads) {
  auto work = send_batch_on_strand(state_, type, std::move(payloads));
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<std::vector<TarnRecord>>> TarnTransport::recv_some() {
  auto work = recv_some_on_strand(state_);
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

asio::awaitable<Result<TarnRecord>> TarnTransport::recv_record() {
  auto work = recv_on_strand(state_);
  co_return co_await asio::co_spawn(state_->strand, std::move(work), asio::use_awaitable);
}

}  // namespace tarn
