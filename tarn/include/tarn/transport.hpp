#pragma once

// TarnTransport: records over one TCP stream, the thin Asio shell around RecordSealer and
// RecordOpener.
//
// Every operation runs on the transport's own strand, so the io_context may have any number
// of threads. Each direction is serialised by its own asynchronous lock, held from sealing a
// record until its last byte is written, and from reading a header until its payload has been
// opened. Records therefore reach the wire in sequence-number order and are read whole even if
// a caller overlaps two sends or two receives, and one send and one receive can always run at
// the same time. No ordinary mutex is held across a suspension point.
//
// The operations are lazy coroutines: nothing happens until the returned awaitable is awaited
// or spawned, so every argument is taken by value.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <vector>

#include "tarn/crypto/symmetric.hpp"
#include "tarn/error.hpp"
#include "tarn/record.hpp"

namespace tarn {

namespace detail {
struct TransportState;
}  // namespace detail

class TarnTransport {
 public:
  // create wraps a connected stream; the transport starts with no keys, so records travel in
  // plaintext. It is shared: the handshake and the connection hold it together, and the stream
  // closes when the last holder (or operation in flight) lets go.
  [[nodiscard]] static std::shared_ptr<TarnTransport> create(asio::ip::tcp::socket stream);

  TarnTransport(const TarnTransport&) = delete;
  TarnTransport& operator=(const TarnTransport&) = delete;
  ~TarnTransport();

  // set_keys installs both keys; every later record in each direction is sealed, starting at
  // that direction's current sequence number (0 unless records were sealed before). Replaced
  // keys are wiped.
  asio::awaitable<void> set_keys(crypto::SymmetricKey send_key, crypto::SymmetricKey recv_key);

  // split hands the stream over from the handshake to concurrent sending and receiving. Asio
  // allows one read and one write in flight on a socket at once and each direction already
  // has its own lock, so nothing has to move; the call marks the hand-over for callers written
  // against the transport's two phases.
  asio::awaitable<void> split();

  // close ends the stream from any thread: operations in flight fail (with the socket's
  // "operation aborted" error) and later ones give "stream closed". Used to abandon a
  // handshake that overran its time.
  void close();

  // send_record writes one record (see RecordSealer::seal for what goes on the wire).
  // Errors: those of RecordSealer::seal; TarnError::Io "stream closed" (kind not connected)
  // when the stream is not open; TarnError::Io with the socket's error when a write fails.
  // Nothing is written when sealing fails. A failed write ends the stream in both directions
  // (a receive in progress finishes with an error) and every later send returns that first
  // error at once, so nothing waits on a dead socket. The record is taken by value because the
  // operation may start after the caller's full-expression has ended.
  [[nodiscard]] asio::awaitable<Result<void>> send_record(TarnRecord record);

  // send_records seals each payload as one record of `type`, in order, and writes them all
  // with as few writes as the socket allows: a busy sender pays one system call for many
  // records instead of one each. The records are the same on the wire as send_record's one by
  // one. A payload too large for a record fails the whole call with "Record too large" before
  // anything is sealed or written; otherwise errors as for send_record. The bytes the payloads
  // point at must stay alive until the returned awaitable completes.
  [[nodiscard]] asio::awaitable<Result<void>> send_records(RecordType type, std::vector<ByteView> payloads);

  // recv_record reads one record and returns it, its payload opened when a key is installed
  // and the header as received. Errors: TarnError::Io "stream closed" (not connected) without
  // an open stream, "early eof" (unexpected end of file) when the stream ends inside a
  // record, the socket's error otherwise; the errors of parse_incoming_header (the payload is
  // then left unread) and of RecordOpener::open. After any error the stream may be in the
  // middle of a record; callers give the connection up. After a read failure every later
  // receive returns that first error at once.
  [[nodiscard]] asio::awaitable<Result<TarnRecord>> recv_record();

  // recv_some is recv_record for every record that has already arrived whole: it waits for
  // one, then adds each following record found complete in what was read with it, without
  // waiting again. A reader then handles a burst in one go instead of one wake-up per
  // record. The records and errors are those recv_record would give one call after another;
  // an error met after the first record is held back and returned by the next receive.
  [[nodiscard]] asio::awaitable<Result<std::vector<TarnRecord>>> recv_some();

 private:
  explicit TarnTransport(std::shared_ptr<detail::TransportState> state) noexcept;

  // Shared with every operation in flight, which may outlive this object.
  std::shared_ptr<detail::TransportState> state_;
};

}  // namespace tarn
