#include "tarn/connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <string_view>
#include <utility>
#include <variant>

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
      // Records are whole messages the peer waits for: holding a small one back until the
      // previous one is acknowledged only adds a round trip to every message.
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last_error = connect_error;
  }
  co_return std::unexpected(TarnError::io(detail::io_error_from(last_error)));
}

// expire closes the transport once `timer` fires, so that a handshake racing it fails at
// once instead of waiting on a silent peer; cancelled, it just returns.
asio::awaitable<void> expire(asio::steady_timer& timer, std::shared_ptr<TarnTransport> transport) {
  auto [ec] = co_await timer.async_wait(kAsTuple);
  if (!ec) {
    transport->close();
  }
}

// own_random draws the own hello random.
crypto::HandshakeRandom own_random() {
  crypto::HandshakeRandom random{};
  velantra_pqc::random_bytes(random);
  return random;
}

// send_all sends the records of one step in order.
asio::awaitable<Result<void>> send_all(std::shared_ptr<TarnTransport> transport,
                                       std::vector<TarnRecord> records) {
  for (TarnRecord& record : records) {
    auto send = transport->send_record(std::move(record));
    auto sent = co_await std::move(send);
    if (!sent) co_return sent;
  }
  co_return Result<void>{};
}

// signing_identity gives a responder the identity it asks for, from the first of the supplies
// that has one.
asio::awaitable<Result<SigningIdentity>> signing_identity(HandshakeSupplies& supplies) {
  if (supplies.identity) {
    co_return std::move(*std::exchange(supplies.identity, std::nullopt));
  }
  if (supplies.identity_source) {
    auto fetching = supplies.identity_source();
    co_return co_await std::move(fetching);
  }
  auto keypair = core::generate_signing_keypair();
  if (!keypair) co_return std::unexpected(std::move(keypair.error()));
  co_return SigningIdentity(std::move(*keypair));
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

asio::awaitable<Result<void>> drive_handshake(std::shared_ptr<TarnTransport> transport,
                                              core::Handshake& handshake, HandshakeSupplies supplies) {
  // Calls with arguments are named before they are awaited: GCC 12 destroys temporaries that
  // live across the suspension of a co_await expression twice.
  // An initiator speaks first; a responder starts by waiting.
  Result<core::HandshakeOutput> output =
      handshake.awaiting() == core::Awaiting::Start ? handshake.start() : Result<core::HandshakeOutput>{};
  while (true) {
    if (!output) co_return std::unexpected(std::move(output.error()));
    auto sending = send_all(transport, std::move(output->records));
    auto sent = co_await std::move(sending);
    if (!sent) co_return sent;
    if (output->keys) {
      auto install =
          transport->set_keys(std::move(output->keys->send_key), std::move(output->keys->recv_key));
      co_await std::move(install);
    }
    switch (handshake.awaiting()) {
      case core::Awaiting::Record: {
        auto record = co_await transport->recv_record();
        if (!record) co_return std::unexpected(std::move(record.error()));
        output = handshake.receive(*record, core::fresh_inputs(supplies.clock));
        break;
      }
      case core::Awaiting::Identity: {
        auto fetching = signing_identity(supplies);
        auto identity = co_await std::move(fetching);
        if (!identity) co_return std::unexpected(std::move(identity.error()));
        output = handshake.provide_identity(std::move(*identity), core::fresh_inputs(supplies.clock));
        break;
      }
      case core::Awaiting::Start:
      case core::Awaiting::Nothing:
        // Started above, and a handshake that ended in failure returned its error there.
        co_return Result<void>{};
    }
  }
}

asio::awaitable<Result<TarnConnection>> TarnConnection::connect(std::string address, ConnectOptions options) {
  auto open = open_stream(std::move(address));
  auto stream = co_await std::move(open);
  if (!stream) {
    co_return std::unexpected(std::move(stream.error()));
  }
  auto transport = TarnTransport::create(std::move(*stream));
  auto state = std::make_shared<SharedState>();

  core::Handshake handshake = core::Handshake::initiator(own_random(), {options.relay_pin});
  auto driving = drive_handshake(transport, handshake);
  auto done = co_await std::move(driving);
  if (!done) {
    co_return std::unexpected(std::move(done.error()));
  }
  const core::Established& established = *handshake.established();
  const crypto::CipherSuite suite = established.agreed.suite;
  Bytes digest = core::transcript_digest(suite, established.agreed.transcript);
  state->state.store(core::HandshakeState::Established, std::memory_order_release);
  co_await transport->split();
  co_return TarnConnection(std::move(transport), std::move(state), suite, std::move(digest));
}

asio::awaitable<Result<TarnConnection>> TarnConnection::accept(tcp::socket socket, AcceptOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto transport = TarnTransport::create(std::move(socket));
  auto state = std::make_shared<SharedState>();

  std::optional<crypto::CipherSuite> suite;
  Bytes digest;
  {
    core::Handshake handshake = core::Handshake::responder(own_random(), {options.relay_key});
    HandshakeSupplies supplies{std::move(options.clock), std::exchange(options.identity, std::nullopt),
                               std::move(options.identity_source)};
    // The whole handshake races its deadline; whichever finishes first decides, and the other
    // is cancelled (the timer) or fails at once on the closed transport (the handshake).
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.handshake_timeout);
    auto driving = drive_handshake(transport, handshake, std::move(supplies));
    auto expiring = expire(deadline, transport);
    auto racing = std::move(driving) || std::move(expiring);
    auto winner = co_await std::move(racing);
    if (winner.index() == 1) {
      transport->close();
      co_return std::unexpected(TarnError::timeout());
    }
    Result<void>& done = std::get<0>(winner);
    if (!done) {
      co_return std::unexpected(std::move(done.error()));
    }
    const core::Established& established = *handshake.established();
    suite = established.agreed.suite;
    digest = core::transcript_digest(*suite, established.agreed.transcript);
  }  // the handshake, and with it everything secret it held, is wiped here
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
