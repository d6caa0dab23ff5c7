#pragma once

// Client: the application's handle on the relay. Shared by several threads at once: one
// thread blocks in recv while others send. Five independent locks guard the writer
// transport, the reader transport, the recorded subscriptions, the peers' announced keys and
// the state of the relay's identity challenge; no operation holds two of them at once.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel/delivery.hpp"
#include "brisel/error.hpp"
#include "brisel/frame.hpp"
#include "brisel/peer_keys.hpp"
#include "brisel/message_signature.hpp"
#include "brisel/proof.hpp"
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
    // Where the relay's log placed it, when this client asked for positions and the relay
    // keeps a log; earlier history when it came from the log on request.
    std::optional<DeliveredAt> at{};
    // The signature record that came just before it on the connection, unchecked: only a
    // check over this very message (kelvor's message_check) makes it worth anything.
    std::optional<SignatureRecord> signature{};
    friend bool operator==(const Message&, const Message&) = default;
  };
  // A direct message addressed to this client's identity.
  struct Dm {
    Identity from{};
    Bytes body;
    std::optional<DeliveredAt> at{};             // as for Message
    std::optional<SignatureRecord> signature{};  // as for Message; sealed to this client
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

  // The relay's answer to a tagged send (send_msg_tagged, send_dm_tagged).
  struct Ack {
    SendAck ack;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // The replay a subscription asked for (subscribe_channel_since, subscribe_dm_since) has
  // been sent in full, count messages of it; what follows is live.
  struct ReplayEnd {
    std::uint32_t count = 0;
    friend bool operator==(const ReplayEnd&, const ReplayEnd&) = default;
  };

  std::variant<Message, Dm, PeerKey, Notice, Ping, Ack, ReplayEnd> value;
  friend bool operator==(const Event&, const Event&) = default;
};

// What one received frame means to the client whose identity is `self`: nothing (a frame
// that is malformed, addressed elsewhere or of no use to a client), an event for the
// application, the relay's identity challenge to answer, or a delivery record (a relay's
// answer to the delivery hello, or the position of the next message) or the signature of the
// next message for the caller to keep.
using Inbound = std::variant<std::monostate, Event, ChallengeNonce, DeliveryRecord, SignatureRecord>;

// event_from_frame reads a frame without doing anything about it: answering a ping, recording
// a peer's key and proving the identity are left to the caller (Client::recv).
[[nodiscard]] Inbound event_from_frame(Frame frame, const Identity& self);

// ProofSigner signs a proof digest with the secret key of the client's identity, which stays
// with the signer; nothing when it cannot sign. The client also has it sign the digests of the
// messages it sends (message_digest), which are tagged apart from proof digests.
using ProofSigner = std::function<std::optional<ProofSignature>(const ProofDigest&)>;

// What became of the relay's identity challenge on this connection.
enum class ChallengeState {
  Waiting,     // none has arrived yet
  Answered,    // the proof was sent
  Unanswered,  // one arrived, but the client has no signer, the signer failed or the send did
  Ended,       // the connection ended before one arrived
};

class Client {
 public:
  // connect_tcp connects over plain TCP ("host:port"); the socket's two handles become the
  // writer and reader transports.
  // signer, when given, answers the relay's identity challenge (see recv).
  [[nodiscard]] static Result<std::shared_ptr<Client>> connect_tcp(std::string_view address,
                                                                   const Identity& identity,
                                                                   ProofSigner signer = {});
  // connect_tarn connects over the Tarn secure transport (TarnTransport::connect and its
  // errors): the transport connect returns reads, its clone writes.
  // With a pin, the handshake completes only with the relay holding the pinned key (else
  // "TARN: " and "Protocol error: Relay authentication failed").
  [[nodiscard]] static Result<std::shared_ptr<Client>> connect_tarn(
      std::string_view address, const Identity& identity, ProofSigner signer = {},
      std::optional<tarn::core::RelayFingerprint> pin = std::nullopt);

  // A client over two given transports (writer, reader) of one connection. The reader's
  // channel binding goes into the proof.
  Client(const Identity& identity, std::unique_ptr<Transport> writer, std::unique_ptr<Transport> reader,
         ProofSigner signer = {});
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
  // A client with a signer signs every message it sends to a relay that answered the delivery
  // hello (a relay that knows type-6 records and carries signatures): the signature record
  // goes right before the message under one hold of the writer. A direct message is signed
  // only when given the recipient's KEM key (the one its body was sealed to), since its
  // signature travels sealed to that key; a signature that cannot be made or sealed leaves
  // the message unsigned rather than unsent.
  [[nodiscard]] Result<void> send_msg(std::string_view channel, ByteView body);
  [[nodiscard]] Result<void> send_dm(const Identity& recipient, ByteView body,
                                     ByteView recipient_kem_key = {});

  // recv blocks until the next frame that yields an event; malformed frames are dropped,
  // pings are answered, and the relay's first identity challenge is answered with a proof
  // when the client has a signer (later ones, and other type-8 frames, are ignored). The
  // first transport error is returned unchanged.
  [[nodiscard]] Result<Event> recv();

  // wait_for_challenge blocks until the challenge has been dealt with, recv has failed, or
  // timeout has passed, and tells which. A relay sends its challenge first thing, so a client
  // that means to prove its identity waits here (with recv running on another thread) before
  // it subscribes or announces anything; a relay that sends none costs it the timeout once.
  [[nodiscard]] ChallengeState wait_for_challenge(std::chrono::milliseconds timeout) const;
  [[nodiscard]] ChallengeState challenge_state() const;

  // Delivery records (brisel/delivery.hpp). say_delivery_hello asks the relay for
  // acknowledgements and positions; a relay that offers them answers, any other ignores it.
  [[nodiscard]] Result<void> say_delivery_hello();
  // delivery_epoch: the relay's answer to the hello (its log's epoch; 0 when it acknowledges
  // but keeps no log); nothing until it came. wait_for_delivery_hello blocks until it came,
  // recv failed, or timeout passed, with recv running on another thread.
  [[nodiscard]] std::optional<std::uint64_t> delivery_epoch() const;
  [[nodiscard]] std::optional<std::uint64_t> wait_for_delivery_hello(std::chrono::milliseconds timeout) const;
  // send_msg_tagged and send_dm_tagged send the message right behind its id, both under one
  // hold of the writer so that no other message takes the id; the relay acknowledges it
  // (Event::Ack). A relay that knows no ids routes the message as an untagged one.
  [[nodiscard]] Result<void> send_msg_tagged(std::string_view channel, ByteView body, const MessageId& id);
  // Their signatures cover the id.
  [[nodiscard]] Result<void> send_dm_tagged(const Identity& recipient, ByteView body, const MessageId& id,
                                            ByteView recipient_kem_key = {});
  // subscribe_channel_since and subscribe_dm_since subscribe as the plain ones do, asking
  // first for what the relay's log holds after since (Event::ReplayEnd when it is all sent).
  [[nodiscard]] Result<void> subscribe_channel_since(std::string_view name, const ReplaySince& since);
  [[nodiscard]] Result<void> subscribe_dm_since(const ReplaySince& since);

  // Snapshots for the application.
  [[nodiscard]] std::vector<Filter> filters() const;
  // The announced keys are held in a bounded store (peer_keys.hpp): a key not looked up for a
  // while may be forgotten when strangers announce many, unless it is kept.
  [[nodiscard]] std::optional<Bytes> peer_key(const Identity& owner) const;
  [[nodiscard]] std::map<Identity, Bytes> peer_keys() const;
  // keep_peer_key: owner's key, announced now or later, is never forgotten (the peer of a
  // conversation); false when the store keeps as many as it may already.
  bool keep_peer_key(const Identity& owner);

 private:
  [[nodiscard]] Result<void> send_raw(const Frame& frame);
  // send_pair writes both frames under one hold of the writer, the second only if the first went.
  [[nodiscard]] Result<void> send_pair(const Frame& first, const Frame& second);
  // send_message writes, under one hold of the writer, the signature (when there is one), the
  // tag (when there is one) and the message, each only if the one before went.
  [[nodiscard]] Result<void> send_message(const std::optional<Frame>& signature,
                                          const std::optional<Frame>& tag, const Frame& message);
  // signature_for: the record signing message, or nothing when this client does not sign
  // there (no signer, a relay that did not answer the hello, a direct message without the
  // recipient's key) or signing fails.
  [[nodiscard]] std::optional<Frame> signature_for(const SignedMessage& message,
                                                   ByteView recipient_kem_key) const;
  // take_record keeps a delivery record recv met; an event for the caller when it is one.
  [[nodiscard]] std::optional<Event> take_record(const DeliveryRecord& record);
  void answer_challenge(const ChallengeNonce& nonce);
  void set_challenge_state(ChallengeState state);

  const Identity identity_;
  const TransportInfo info_;
  const Bytes binding_;
  const ProofSigner signer_;
  mutable std::mutex challenge_mutex_;
  mutable std::condition_variable challenge_changed_;
  ChallengeState challenge_ = ChallengeState::Waiting;
  mutable std::mutex writer_mutex_;
  std::unique_ptr<Transport> writer_;
  mutable std::mutex reader_mutex_;
  std::unique_ptr<Transport> reader_;
  mutable std::mutex filters_mutex_;
  std::vector<Filter> filters_;
  mutable std::mutex peer_keys_mutex_;
  // The relay's answer to the delivery hello, and whether recv has ended (so nobody waits for
  // an answer that cannot come).
  mutable std::mutex delivery_mutex_;
  mutable std::condition_variable delivery_changed_;
  std::optional<std::uint64_t> delivery_epoch_;
  bool recv_ended_ = false;
  // recv's own: the position the relay gave for the next message it reads.
  std::optional<DeliveredAt> next_at_;
  mutable PeerKeyStore peer_keys_;  // a lookup counts as a use
  // recv's own: the signature record that came for the next message.
  std::optional<SignatureRecord> next_signature_;
};

}  // namespace brisel
