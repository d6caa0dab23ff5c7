#pragma once

// TarnTransport: relay frames over the Tarn secure transport.
//
// The Tarn connection is asynchronous and lives on an Asio runtime, while the Client and its
// callers are ordinary blocking threads. The bridge joins the two: it sets the connection up
// on a runtime of its own (an io_context run by two worker threads), then two pump threads
// move whole frames between blocking channels and the connection:
//
//   send_frame --(frame bytes, reply sender)--> command channel --> send pump --> Tarn send
//   recv_frame <--(message bytes | error text)-- inbound channel <-- receive pump <-- Tarn recv
//
// Each relay frame travels as exactly one Tarn application message, so a frame must fit in
// one record. The send pump is the connection's only sender and the receive pump its only
// receiver, which keeps to the connection's rule of one send and one receive at a time.
//
// Lifetime: the connection lives while a pump holds it. The send pump ends when the transport
// returned by connect and all its clones are gone. The receive pump ends after delivering the
// first receive error, or when it has a message to deliver and the transport returned by
// connect is gone; until then it waits in the receive. When it ends it shuts the runtime
// down, and later sends fail with "TARN event loop gone" or "TARN send reply closed".

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brisel/channel.hpp"
#include "brisel/error.hpp"
#include "brisel/frame.hpp"
#include "brisel/transport.hpp"
#include "tarn/core/relay_auth.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/error.hpp"

namespace brisel {

// The longest the bridge waits for the secure connection (TCP connect and handshake).
inline constexpr std::chrono::seconds kTarnHandshakeTimeout{5};
inline constexpr std::size_t kBridgeWorkerThreads = 2;

// MessageLink: an established connection that moves whole messages, one record each, as the
// Tarn connection does. At most one send and one receive run at a time.
class MessageLink {
 public:
  virtual ~MessageLink() = default;
  [[nodiscard]] virtual asio::awaitable<tarn::Result<void>> send(Bytes message) = 0;
  [[nodiscard]] virtual asio::awaitable<tarn::Result<Bytes>> recv() = 0;
  // cipher_suite: the suite agreed in the handshake.
  [[nodiscard]] virtual std::optional<tarn::crypto::CipherSuite> cipher_suite() const = 0;
  // transcript_digest: the handshake's transcript digest; empty when the link has none.
  [[nodiscard]] virtual Bytes transcript_digest() const { return {}; }
  // relay_fingerprint: the hex fingerprint of the relay key the handshake proved; empty when
  // the link was not pinned.
  [[nodiscard]] virtual std::string relay_fingerprint() const { return {}; }
};

// LinkConnector opens a link to an address ("host:port"). The bridge uses the Tarn connection;
// tests put stand-ins in its place.
using LinkConnector =
    std::function<asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>>(std::string address)>;

// tarn_connector: TarnConnection::connect with the address unchanged, nothing else; with a
// pin, a connection that completes only with the relay holding the pinned key.
[[nodiscard]] LinkConnector tarn_connector();
[[nodiscard]] LinkConnector tarn_connector(std::optional<tarn::core::RelayFingerprint> pin);

// BridgeRuntime: an io_context run by kBridgeWorkerThreads worker threads. Ordinary threads
// hand it one operation at a time and wait for the result.
class BridgeRuntime {
 public:
  // start builds the runtime and starts its workers. Error: kind other with the thread
  // facility's text when a worker cannot be started.
  [[nodiscard]] static Result<std::shared_ptr<BridgeRuntime>> start();

  BridgeRuntime(const BridgeRuntime&) = delete;
  BridgeRuntime& operator=(const BridgeRuntime&) = delete;
  // ~BridgeRuntime stops the io_context, joins the workers and destroys every operation still
  // pending. Objects bound to the io_context (sockets, timers) must be gone by then.
  ~BridgeRuntime();

  [[nodiscard]] asio::io_context& context() noexcept { return context_; }

  // run starts op on the runtime and blocks the calling thread until it completes; never
  // call it from a worker. Nothing once the runtime is shut down, in which case op is not
  // started. An exception escaping op is rethrown here.
  template <class T>
  [[nodiscard]] std::optional<T> run(asio::awaitable<T> op) {
    std::promise<T> promise;
    std::future<T> done = promise.get_future();
    {
      // Under the lock, so that shut_down cannot slip between the check and the start: an
      // operation started here holds the runtime's work and is finished by the workers.
      std::lock_guard lock(mutex_);
      if (shut_down_) return std::nullopt;
      // The result is handed over on the worker that finishes the operation (asio::use_future
      // would hand it to a process-wide thread pool of Asio's own).
      asio::co_spawn(context_, std::move(op),
                     [promise = std::move(promise)](std::exception_ptr error, T value) mutable {
                       if (error) {
                         promise.set_exception(std::move(error));
                       } else {
                         promise.set_value(std::move(value));
                       }
                     });
    }
    return std::optional<T>(done.get());
  }

  // shut_down refuses new operations and lets the workers end once the operations already
  // started have finished.
  void shut_down() noexcept;
  [[nodiscard]] bool is_shut_down() const;

 private:
  BridgeRuntime();

  asio::io_context context_;
  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

class TarnTransport final : public Transport {
 public:
  // A reply to one send: success, or the Tarn error's display text.
  using Reply = std::expected<void, std::string>;
  struct Command {
    Bytes frame;
    Channel<Reply>::Sender reply;
  };
  // An inbound item: the bytes of one received message, or the display text of the receive
  // error that ended the connection.
  using Inbound = std::variant<Bytes, std::string>;

  // connect opens the secure connection and blocks until it is up or has failed. Errors:
  // kind other with the runtime's error, or "TARN init: " and the Tarn error text; kind
  // connection refused with "TARN: " and the Tarn error text; kind timed out with
  // "TARN handshake timeout (5s)" when the connection is not up within kTarnHandshakeTimeout;
  // kind other with "TARN connect thread panicked" when setting up ended by an exception.
  // Nothing is left running after a failure.
  [[nodiscard]] static Result<std::unique_ptr<TarnTransport>> connect(std::string_view address);
  // connect with another way to open the link (tests).
  [[nodiscard]] static Result<std::unique_ptr<TarnTransport>> connect(std::string_view address,
                                                                      LinkConnector connector);

  // setup starts the two pumps over an established link on its runtime and returns the
  // transport that reads from it. Error: kind other when a pump thread cannot be started.
  [[nodiscard]] static Result<std::unique_ptr<TarnTransport>> setup(std::unique_ptr<MessageLink> link,
                                                                    std::shared_ptr<BridgeRuntime> runtime);

  // clone_transport: another transport sending over the same connection. It receives
  // nothing: its recv_frame fails at once with "TARN recv gone".
  [[nodiscard]] std::unique_ptr<TarnTransport> clone_transport() const;

  // send_frame hands the encoded frame to the send pump and waits until the connection has
  // taken it. Errors (kind broken pipe): "TARN event loop gone" when the send pump has ended;
  // "TARN send: " and the Tarn error text; "TARN send reply closed" when the pump ended
  // without answering. A frame larger than one record carries (kMaxRecordFrameLen) is refused
  // before it is handed on (kind invalid input, "frame too large for one Tarn record: N bytes
  // (limit M)"), and the connection goes on.
  [[nodiscard]] Result<void> send_frame(const Frame& frame) override;
  // recv_frame waits, without limit, for the next message and decodes the frame in it (bytes
  // after the frame are ignored). Errors: Frame::decode's (kind invalid data); kind broken
  // pipe with "TARN recv: " and the Tarn error text, then "TARN recv gone" for every later
  // call (and at once on a clone).
  [[nodiscard]] Result<Frame> recv_frame() override;
  // close does nothing: the connection ends when its last holder lets go.
  [[nodiscard]] Result<void> close() override;
  [[nodiscard]] TransportInfo info() const override { return info_; }
  // channel_binding: the link's handshake transcript digest, the same on every clone.
  [[nodiscard]] Bytes channel_binding() const override { return binding_; }

  TarnTransport(Channel<Command>::Sender commands, Channel<Inbound>::Receiver inbound, TransportInfo info,
                Bytes binding = {});

 private:
  Channel<Command>::Sender commands_;
  std::mutex inbound_mutex_;
  Channel<Inbound>::Receiver inbound_;
  TransportInfo info_;
  Bytes binding_;
};

}  // namespace brisel
