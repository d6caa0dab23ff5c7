#include <utility>

#include "brisel/tarn_transport.hpp"
#include "tarn/connection.hpp"

namespace brisel {
namespace {

// The Tarn connection as a link.
class ConnectionLink final : public MessageLink {
 public:
  explicit ConnectionLink(tarn::TarnConnection connection) : connection_(std::move(connection)) {}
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

 private:
  tarn::TarnConnection connection_;
};

asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> connect_tarn_link(std::string address) {
  auto connection = co_await tarn::TarnConnection::connect(std::move(address));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return std::make_unique<ConnectionLink>(std::move(*connection));
}

}  // namespace

LinkConnector tarn_connector() {
  return connect_tarn_link;
}

Result<std::unique_ptr<TarnTransport>> TarnTransport::connect(std::string_view address) {
  return connect(address, tarn_connector());
}

}  // namespace brisel
