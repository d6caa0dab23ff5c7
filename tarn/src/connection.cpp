#include "tarn/connection.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <string_view>
#include <utility>

#include "asio_error.hpp"
#include "tarn/core/handshake.hpp"
#include "tarn/transport.hpp"

namespace tarn {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct HostAndPort {
  std::string host;
  std::string port;
};

// split_address cuts "host:port" at its last colon; an IPv6 host may be bracketed
// ("[::1]:4433"). nullopt without a colon or with an empty part.
std::optional<HostAndPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostAndPort{std::string(host), std::string(address.substr(colon + 1))};
}

std::unexpected<TarnError> unresolved() {
  return std::unexpected(TarnError::io(IoErrorKind::InvalidInput, "could not resolve to any address"));
}

// open_stream resolves `address` and connects to each resolved endpoint in turn. Asio resolves
// on a thread of its own, so a slow name lookup does not stall the task's executor.
asio::awaitable<Result<tcp::socket>> open_stream(std::string address) {
  const auto executor = co_await asio::this_coro::executor;
  const auto parts = split_address(address);
  if (!parts) {
    co_return unresolved();
  }
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(parts->host, parts->port, kAsTuple);
  if (resolve_error || endpoints.empty()) {
    co_return unresolved();
  }
  asio::error_code last_error;
  for (const auto& entry : endpoints) {
    tcp::socket socket(executor);
    auto [connect_error] = co_await socket.async_connect(entry.endpoint(), kAsTuple);
    if (!connect_error) {
      co_return std::move(socket);
    }
    last_error = connect_error;
  }
  co_return std::unexpected(TarnError::io(detail::io_error_from(last_error)));
}

// The outcome of a responder handshake raced against its deadline; whichever side moves the
// race from Running first decides it.
enum class Race : int { Running, Finished, Expired };

// watch_deadline closes the transport when the deadline passes before the handshake finishes.
// A plain function with value parameters: it outlives the call that spawned it.
asio::awaitable<void> watch_deadline(std::shared_ptr<asio::steady_timer> timer,
                                     std::weak_ptr<TarnTransport> transport,
                                     std::shared_ptr<std::atomic<Race>> race) {
  auto [ec] = co_await timer->async_wait(kAsTuple);
  if (ec) {
    co_return;  // cancelled: the handshake finished first
  }
  Race expected = Race::Running;
  if (race->compare_exchange_strong(expected, Race::Expired)) {
    if (auto alive = transport.lock()) {
      alive->close();
    }
  }
}

}  // namespace

// Set once to Established before the connection is handed out and only read afterwards.
struct TarnConnection::SharedState {
  std::atomic<core::HandshakeState> state{core::HandshakeState::Init};
  // Set by recv_some when a record of another type followed records it returned; the next
  // receive reports it. Only the one receive in progress touches it.
  bool wrong_type_pending = false;
};

TarnConnection::TarnConnection(std::shared_ptr<TarnTransport> transport, std::shared_ptr<SharedState> state,
                               std::optional<crypto::CipherSuite> suite, Bytes transcript_digest) noexcept
    : transport_(std::move(transport)),
      state_(std::move(state)),
      cipher_suite_(suite),
      transcript_digest_(std::move(transcript_digest)) {}

TarnConnection::TarnConnection() noexcept = default;

TarnConnection::~TarnConnection() = default;

core::HandshakeState TarnConnection::state() const noexcept {
  return state_ ? state_->state.load(std::memory_order_acquire) : core::HandshakeState::Init;
}

asio::awaitable<Result<TarnConnection>> TarnConnection::connect(std::string address, ConnectOptions options) {
  // Calls with arguments are named before they are awaited: GCC 12 destroys temporaries that
  // live across the suspension of a co_await expression twice.
  auto open = open_stream(std::move(address));
  auto stream = co_await std::move(open);
  if (!stream) {
    co_return std::unexpected(std::move(stream.error()));
  }
  auto transport = TarnTransport::create(std::move(*stream));
  auto state = std::make_shared<SharedState>();

  std::optional<crypto::CipherSuite> suite;
  Bytes digest;
  {
    core::HandshakeOptions handshake_options;
    handshake_options.relay_pin = options.relay_pin;
    core::HandshakeContext context(false, transport, std::move(handshake_options));
    auto done = co_await context.handshake();
    if (!done) {
      co_return std::unexpected(std::move(done.error()));
    }
    suite = context.cipher_suite();
    digest = core::transcript_digest(*suite, context.transcript());
  }
  state->state.store(core::HandshakeState::Established, std::memory_order_release);
  co_await transport->split();
  co_return TarnConnection(std::move(transport), std::move(state), suite, std::move(digest));
}

asio::awaitable<Result<TarnConnection>> TarnConnection::accept(tcp::socket socket, AcceptOptions options) {
  const auto executor = socket.get_executor();
  auto transport = TarnTransport::create(std::move(socket));
  auto state = std::make_shared<SharedState>();

  // The timer lives on a strand of its own: the accepting task may resume on another thread.
  const auto timer_strand = asio::make_strand(executor);
  auto race = std::make_shared<std::atomic<Race>>(Race::Running);
  auto timer = std::make_shared<asio::steady_timer>(timer_strand, options.handshake_timeout);
  auto watchdog = watch_deadline(timer, transport, race);
  asio::co_spawn(timer_strand, std::move(watchdog), asio::detached);

  std::optional<crypto::CipherSuite> suite;
  Bytes digest;
  Result<void> done;
  {
    core::HandshakeOptions handshake_options;
    handshake_options.clock = std::move(options.clock);
    handshake_options.identity = std::exchange(options.identity, std::nullopt);
    handshake_options.identity_source = std::move(options.identity_source);
    handshake_options.relay_key = options.relay_key;
    core::HandshakeContext context(true, transport, std::move(handshake_options));
    done = co_await context.handshake();
    suite = context.cipher_suite();
    if (done && suite) digest = core::transcript_digest(*suite, context.transcript());
  }  // the context, and with it the signing identity, is wiped here

  Race running = Race::Running;
  const bool in_time = race->compare_exchange_strong(running, Race::Finished);
  asio::post(timer_strand, [timer] { timer->cancel(); });
  if (!in_time) {
    co_return std::unexpected(TarnError::timeout());
  }
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  state->state.store(core::HandshakeState::Established, std::memory_order_release);
  co_await transport->split();
  co_return TarnConnection(std::move(transport), std::move(state), suite, std::move(digest));
}

asio::awaitable<Result<void>> TarnConnection::send(Bytes data) {
  if (state() != core::HandshakeState::Established) {
    co_return std::unexpected(TarnError::protocol("Handshake not complete"));
  }
  const auto length = static_cast<std::uint16_t>(data.size());
  auto send = transport_->send_record(
      TarnRecord{{RecordType::ApplicationData, kRecordVersion, length}, std::move(data)});
  co_return co_await std::move(send);
}

asio::awaitable<Result<void>> TarnConnection::send_all(std::vector<ByteView> messages) {
  if (state() != core::HandshakeState::Established) {
    co_return std::unexpected(TarnError::protocol("Handshake not complete"));
  }
  auto send = transport_->send_records(RecordType::ApplicationData, std::move(messages));
  co_return co_await std::move(send);
}

asio::awaitable<Result<std::vector<Bytes>>> TarnConnection::recv_some() {
  if (state() != core::HandshakeState::Established) {
    co_return std::unexpected(TarnError::protocol("Handshake not complete"));
  }
  if (std::exchange(state_->wrong_type_pending, false)) {
    co_return std::unexpected(TarnError::protocol("Expected application data"));
  }
  auto records = co_await transport_->recv_some();
  if (!records) {
    co_return std::unexpected(std::move(records.error()));
  }
  std::vector<Bytes> payloads;
  payloads.reserve(records->size());
  for (TarnRecord& record : *records) {
    if (record.header.record_type != RecordType::ApplicationData) {
      if (payloads.empty()) {
        co_return std::unexpected(TarnError::protocol("Expected application data"));
      }
      // The records after it are dropped with it: the connection is given up either way.
      state_->wrong_type_pending = true;
      break;
    }
    payloads.push_back(std::move(record.payload));
  }
  co_return payloads;
}

asio::awaitable<Result<Bytes>> TarnConnection::recv() {
  if (state() != core::HandshakeState::Established) {
    co_return std::unexpected(TarnError::protocol("Handshake not complete"));
  }
  if (std::exchange(state_->wrong_type_pending, false)) {
    co_return std::unexpected(TarnError::protocol("Expected application data"));
  }
  auto record = co_await transport_->recv_record();
  if (!record) {
    co_return std::unexpected(std::move(record.error()));
  }
  if (record->header.record_type != RecordType::ApplicationData) {
    co_return std::unexpected(TarnError::protocol("Expected application data"));
  }
  co_return std::move(record->payload);
}

}  // namespace tarn
