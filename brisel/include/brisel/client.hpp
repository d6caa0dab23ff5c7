#pragma once

// Client: the application's handle on the relay. Shared by several threads at once: one
// thread blocks in recv while others send. Four independent locks guard the writer
// transport, the reader transport, the recorded subscriptions and the peers' announced keys;
// no operation holds two of them at once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel/error.hpp"
#include "brisel/frame.hpp"
#include "brisel/transport.hpp"
#include "tarn/core/relay_auth.hpp"

namespace brisel {

// A subscription the client sent successfully.
struct Filter {
  struct Channel {
    Bytes name;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct Dm {
    Identity identity{};
    friend bool operator==(const Dm&, const Dm&) = default;
  };
  std::variant<Channel, Dm> value;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// What recv hands to the application.
struct Event {
  // A channel message. from is the identity its writer claims in the frame's trailer, all
  // zero when the writer named none; nothing proves the claim.
  struct Message {
    std::string channel;  // lossy UTF-8 decoding of the channel name
    Bytes body;
    Identity from{};
    friend bool operator==(const Message&, const Message&) = default;
  };
  // A direct message addressed to this client's identity.
  struct Dm {
    Identity from{};
    Bytes body;
    friend bool operator==(const Dm&, const Dm&) = default;
  };
  // A key publication, already recorded in the client's peer keys.
  struct PeerKey {
    Identity owner{};
    Bytes kem_public_key;
    friend bool operator==(const PeerKey&, const PeerKey&) = default;
  };
  struct Notice {
    Bytes payload;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  // A ping from the relay, already answered with a pong.
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };

  std::variant<Message, Dm, PeerKey, Notice, Ping> value;
  friend bool operator==(const Event&, const Event&) = default;
};

class Client {
 public:
  // connect_tcp connects over plain TCP ("host:port"); the socket's two handles become the
  // writer and reader transports.
  [[nodiscard]] static Result<std::shared_ptr<Client>> connect_tcp(std::string_view address,
                                                                   const Identity& identity);
  // connect_tarn connects over the Tarn secure transport (TarnTransport::connect and its
  // errors): the transport connect returns reads, its clone writes.
  // With a pin, the handshake completes only with the relay holding the pinned key (else
  // "TARN: " and "Protocol error: Relay authentication failed").
  [[nodiscard]] static Result<std::shared_ptr<Client>> connect_tarn(
      std::string_view address, const Identity& identity,
      std::optional<tarn::core::RelayFingerprint> pin = std::nullopt);

  // A client over two given transports (writer, reader) of one connection.
  Client(const Identity& identity, std::unique_ptr<Transport> writer, std::unique_ptr<Transport> reader);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] const Identity& identity() const noexcept { return identity_; }
  // transport_info tells which transport this client runs over (fixed at connection).
  [[nodiscard]] const TransportInfo& transport_info() const noexcept { return info_; }

  // Each send builds one frame and writes it under the writer lock; none waits for a reply.
  [[nodiscard]] Result<void> publish_key(ByteView kem_public_key);
  [[nodiscard]] Result<void> subscribe_channel(std::string_view name);
  [[nodiscard]] Result<void> subscribe_dm();
  // send_msg names this client's identity as the writer in the frame's trailer.
  [[nodiscard]] Result<void> send_msg(std::string_view channel, ByteView body);
  [[nodiscard]] Result<void> send_dm(const Identity& recipient, ByteView body);

  // recv blocks until the next frame that yields an event; malformed frames are dropped,
  // pings are answered. The first transport error is returned unchanged.
  [[nodiscard]] Result<Event> recv();

  // Snapshots for the application.
  [[nodiscard]] std::vector<Filter> filters() const;
  [[nodiscard]] std::optional<Bytes> peer_key(const Identity& owner) const;
  [[nodiscard]] std::map<Identity, Bytes> peer_keys() const;

 private:
  [[nodiscard]] Result<void> send_raw(const Frame& frame);

  const Identity identity_;
  const TransportInfo info_;
  mutable std::mutex writer_mutex_;
  std::unique_ptr<Transport> writer_;
  mutable std::mutex reader_mutex_;
  std::unique_ptr<Transport> reader_;
  mutable std::mutex filters_mutex_;
  std::vector<Filter> filters_;
  mutable std::mutex peer_keys_mutex_;
  std::map<Identity, Bytes> peer_keys_;
};

}  // namespace brisel
