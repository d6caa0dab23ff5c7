/*
 * Adapts a Tarn connection to the MessageLink interface and supplies the connectors that open one.
 * A connector turns an address into an awaitable; once that completes, the connection is wrapped
 * in a ConnectionLink, which forwards messages to it and answers questions about the session.
 */
#include <utility>

#include "brisel/tarn_transport.hpp"
#include "tarn/connection.hpp"

namespace brisel {
namespace {

// The Tarn connection as a link.
class ConnectionLink final : public MessageLink {
 public:
  ConnectionLink(tarn::TarnConnection connection, std::string fingerprint)
      : connection_(std::move(connection)), fingerprint_(std::move(fingerprint)) {}
  asio::awaitable<tarn::Result<void>> send(Bytes message) override {
    return connection_.send(std::move(message));
  }
  asio::awaitable<tarn::Result<Bytes>> recv() override { return connection_.recv(); }
  std::optional<tarn::crypto::CipherSuite> cipher_suite() const override {
    return connection_.cipher_suite();
  }
  Bytes transcript_digest() const override {
    const auto digest = connection_.transcript_digest();
    return Bytes(digest.begin(), digest.end());
  }
  // Holds the hex form of the pin given at connect time, and is empty for a connection made
  // without one.
  std::string relay_fingerprint() const override { return fingerprint_; }

 private:
  tarn::TarnConnection connection_;
  std::string fingerprint_;
};

// The parameters are taken by value because a coroutine can outlive its caller's arguments;
// references could dangle after the first suspension.
asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> connect_tarn_link(
    std::string address, std::optional<tarn::core::RelayFingerprint> pin) {
  tarn::ConnectOptions options;
  options.relay_pin = pin;
  auto connecting = tarn::TarnConnection::connect(std::move(address), std::move(options));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // A connection that completed with a pin has proved the pinned key.
  co_return std::make_unique<ConnectionLink>(std::move(*connection),
                                             pin ? tarn::core::fingerprint_hex(*pin) : std::string());
}

}  // namespace

LinkConnector tarn_connector() {
  return tarn_connector(std::nullopt);
}

LinkConnector tarn_connector(std::optional<tarn::core::RelayFingerprint> pin) {
  // The lambda is no coroutine itself: it passes a copy of pin into the coroutine's frame, so a
  // running attempt does not depend on the connector staying alive.
  return [pin](std::string address) { return connect_tarn_link(std::move(address), pin); };
}

// Uses the connector without a pin, so the resulting transport reports an empty relay fingerprint.
Result<std::unique_ptr<TarnTransport>> TarnTransport::connect(std::string_view address) {
  return connect(address, tarn_connector());
}

}  // namespace brisel
