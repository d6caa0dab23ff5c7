/*
 * Runs both sides of the handshake over a TarnTransport and ends by installing the traffic keys.
 * The two drivers, client_handshake and server_handshake, go through the same states in mirrored
 * order and stop with the error of the first step that fails. The steps share one transcript of
 * the encoded hellos, certificate message and both KeyExchange messages; the key schedule, the
 * relay proof and the Finished digests depend on it, so the point at which a payload is appended
 * matters as much as the order on the wire. Keys derived during the key exchange stay pending
 * until both Finished messages have passed, so handshake records travel before encryption starts.
 */
#include "tarn/core/handshake.hpp"

#include <utility>

#include "tarn/core/state_machine.hpp"
#include "tarn/crypto/hash.hpp"
#include "tarn/crypto/kyber.hpp"
#include "tarn/log.hpp"
#include "tarn/transport.hpp"

// Coroutine calls that take arguments are made into a named awaitable first and then awaited:
// GCC 12 destroys temporaries that live across the suspension of a co_await expression twice.

// TARN_CO_TRY is TARN_TRY for coroutines.
#define TARN_CO_TRY(var, expr)                         \
  auto var = (expr);                                   \
  if (!var) {                                          \
    co_return std::unexpected(std::move(var.error())); \
  }

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::certificate::TarnCertificate;

// Returns std::unexpected rather than a Result, so the same helper converts to whatever Result
// type the caller returns.
std::unexpected<TarnError> protocol_error(std::string text) {
  return std::unexpected(TarnError::protocol(std::move(text)));
}

std::unexpected<TarnError> deserialization_failed(const serial::DecodeError& error) {
  return protocol_error("Deserialization failed: " + error.description);
}

TarnRecord handshake_record(Bytes payload) {
  // Braced initialisers are evaluated left to right, so the length is taken from the payload
  // before the second member moves it away. Swapping this for a form without that order could
  // record the size of an emptied buffer.
  return TarnRecord{{RecordType::Handshake, kRecordVersion, static_cast<std::uint16_t>(payload.size())},
                    std::move(payload)};
}

void append(Bytes& transcript, ByteView payload) {
  transcript.insert(transcript.end(), payload.begin(), payload.end());
}

}  // namespace

// ---- Message checks ---------------------------------------------------------------------------

template <class T>
Result<T> decode_handshake_message(const TarnRecord& record) {
  // The record type is tested before decoding, so a record of another type gives this error rather
  // than a misleading decoding one.
  if (record.header.record_type != RecordType::Handshake) {
    return protocol_error("Expected handshake message");
  }
  auto message = T::decode(record.payload);
  if (!message) {
    return deserialization_failed(message.error());
  }
  return std::move(*message);
}

// The template body lives in this source file, so other translation units can link only against
// the instantiations listed here. A new message type needs its own line.
template Result<ClientHello> decode_handshake_message<ClientHello>(const TarnRecord&);
template Result<ServerHello> decode_handshake_message<ServerHello>(const TarnRecord&);
template Result<CertificateMessage> decode_handshake_message<CertificateMessage>(const TarnRecord&);
template Result<KeyExchange> decode_handshake_message<KeyExchange>(const TarnRecord&);
template Result<Finished> decode_handshake_message<Finished>(const TarnRecord&);

Result<KeyExchange> decode_key_exchange(const TarnRecord& record) {
  auto message = KeyExchange::decode(record.payload);
  if (!message) {
    return deserialization_failed(message.error());
  }
  return std::move(*message);
}

// The responder accepts one suite, kResponderSuite, wherever it stands in the offer; the
// initiator's order of preference has no effect. An empty offer falls through to the error.
Result<CipherSuite> choose_cipher_suite(const ClientHello& hello) {
  for (const CipherSuite offered : hello.cipher_suites) {
    if (offered == kResponderSuite) {
      return kResponderSuite;
    }
  }
  return protocol_error("No supported cipher suite");
}

Result<TarnCertificate> check_server_certificate(const CertificateMessage& message,
                                                 std::optional<std::uint64_t> now) {
  // Must come first, since front() on an empty vector is undefined. Just the front entry is
  // decoded below; later entries do not influence the result.
  if (message.certificates.empty()) {
    return protocol_error("Empty certificate chain");
  }
  auto certificate = TarnCertificate::decode(message.certificates.front());
  if (!certificate) {
    return protocol_error("Certificate deserialization failed: " + certificate.error().description);
  }
  // Self-signed: the signature proves only that the sender holds the key it presents, which is
  // all a fresh per-connection identity can prove.
  TARN_TRY(verified, certificate->verify());
  // Two outcomes are kept apart: an error from verify() itself has already been returned unchanged
  // by TARN_TRY, while a check that ran and said no becomes this protocol error.
  if (!*verified) {
    return protocol_error("Certificate verification failed");
  }
  if (!certificate->is_valid_at(now)) {
    return protocol_error("Certificate expired or not yet valid");
  }
  return std::move(*certificate);
}

// The suite picks the hash algorithm, so both peers must have settled on the same suite to get
// equal digests. The connection code calls this again after the handshake; as Finished messages
// never join the transcript, it gets the same value that they carried.
Bytes transcript_digest(CipherSuite suite, ByteView transcript) {
  return crypto::hash(crypto::hash_algorithm(suite), transcript);
}

Result<void> check_finished(const Finished& finished, CipherSuite suite, ByteView transcript) {
  // The digest is recomputed from this side's own transcript, so a match means both peers recorded
  // the same bytes in the same order.
  const Bytes own = transcript_digest(suite, transcript);
  if (!velantra_pqc::ct_equal(finished.digest, own)) {
    return protocol_error("Finished verification failed");
  }
  return {};
}

// ---- The context ------------------------------------------------------------------------------

HandshakeContext::HandshakeContext(bool is_server, std::shared_ptr<TarnTransport> transport,
                                   HandshakeOptions options)
    : transport_(std::move(transport)), options_(std::move(options)), is_server_(is_server) {
  // std::exchange leaves the option empty. A plain move would leave options_.identity engaged with
  // a moved-from value, as moving from an optional does not reset it.
  identity_ = std::exchange(options_.identity, std::nullopt);
  // Binds to the member for this side's role, so the code below fills the right one. The other
  // random is overwritten when the peer's hello arrives.
  crypto::HandshakeRandom& own = is_server_ ? server_random_ : client_random_;
  if (options_.random) {
    options_.random(own);
  } else {
    velantra_pqc::random_bytes(own);
  }
}

HandshakeContext::~HandshakeContext() = default;

asio::awaitable<Result<void>> HandshakeContext::handshake() {
  if (is_server_) {
    co_return co_await server_handshake();
  }
  co_return co_await client_handshake();
}

asio::awaitable<Result<void>> HandshakeContext::client_handshake() {
  // Each step is followed by its transition, so the state advances after the step has succeeded
  // and a failed step leaves it where it was.
  TARN_CO_TRY(hello_sent, co_await send_client_hello());
  TARN_CO_TRY(to_client_hello, transition(HandshakeState::ClientHello));

  TARN_CO_TRY(hello_received, co_await recv_server_hello());
  TARN_CO_TRY(to_server_hello, transition(HandshakeState::ServerHello));

  TARN_CO_TRY(certificate_accepted, co_await recv_certificate());
  TARN_CO_TRY(to_certificate, transition(HandshakeState::Certificate));

  TARN_CO_TRY(keys_exchanged, co_await client_key_exchange());
  TARN_CO_TRY(to_key_exchange, transition(HandshakeState::KeyExchange));
  // No message belongs to this state; it is passed through at once because the state sequence
  // includes it.
  TARN_CO_TRY(to_certificate_verify, transition(HandshakeState::CertificateVerify));

  // The initiator speaks first, so the responder never answers a peer that has not proved it
  // saw the same transcript.
  TARN_CO_TRY(finished_sent, co_await send_finished());
  TARN_CO_TRY(finished_checked, co_await recv_finished());
  TARN_CO_TRY(to_finished, transition(HandshakeState::Finished));

  // Has to follow both Finished messages: the responder sends its own before installing keys, so a
  // receive key installed here earlier would be applied to a plaintext record.
  TARN_CO_TRY(activated, co_await activate_encryption());
  co_return transition(HandshakeState::Established);
}

asio::awaitable<Result<void>> HandshakeContext::server_handshake() {
  TARN_CO_TRY(hello_received, co_await recv_client_hello());
  TARN_CO_TRY(to_client_hello, transition(HandshakeState::ClientHello));

  TARN_CO_TRY(hello_sent, co_await send_server_hello());
  TARN_CO_TRY(to_server_hello, transition(HandshakeState::ServerHello));

  TARN_CO_TRY(certificate_sent, co_await send_certificate());
  TARN_CO_TRY(to_certificate, transition(HandshakeState::Certificate));

  TARN_CO_TRY(keys_exchanged, co_await server_key_exchange());
  TARN_CO_TRY(to_key_exchange, transition(HandshakeState::KeyExchange));
  TARN_CO_TRY(to_certificate_verify, transition(HandshakeState::CertificateVerify));

  // Checking before sending means a mismatch ends the handshake without the responder's Finished
  // going out.
  TARN_CO_TRY(finished_checked, co_await recv_finished());
  TARN_CO_TRY(finished_sent, co_await send_finished());
  TARN_CO_TRY(to_finished, transition(HandshakeState::Finished));

  // Installing the keys before send_finished would seal the responder's Finished, which the
  // initiator reads while it still has no keys.
  TARN_CO_TRY(activated, co_await activate_encryption());
  co_return transition(HandshakeState::Established);
}

// ---- Initiator steps --------------------------------------------------------------------------

asio::awaitable<Result<void>> HandshakeContext::send_client_hello() {
  auto send = send_message(ClientHello::offer(client_random_).encode(), true);
  co_return co_await std::move(send);
}

asio::awaitable<Result<void>> HandshakeContext::recv_server_hello() {
  TARN_CO_TRY(hello, co_await recv_message<ServerHello>(true));
  // Needed by the key schedule, which takes both randoms in the order client, server on either
  // side.
  server_random_ = hello->random;
  // Taken as it comes, even a suite that was not offered: the rest of the handshake simply
  // runs with that suite's algorithms.
  cipher_suite_ = hello->cipher_suite;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HandshakeContext::recv_certificate() {
  TARN_CO_TRY(message, co_await recv_message<CertificateMessage>(true));
  const auto now = crypto::certificate::unix_seconds(now_from(options_.clock));
  TARN_CO_TRY(certificate, check_server_certificate(*message, now));
  peer_certificate_ = std::move(*certificate);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HandshakeContext::client_key_exchange() {
  // Relies on recv_server_hello having set the suite; dereferencing it earlier would be undefined.
  const crypto::KemAlgorithm kem = crypto::kem_algorithm(*cipher_suite_);
  TARN_CO_TRY(keypair, crypto::kyber::generate_keypair(kem));

  // An offer carries the public key alone, with ciphertext and signature absent. The secret key
  // stays in this coroutine's frame until the answer is decapsulated.
  KeyExchange offer{keypair->public_key.bytes, std::nullopt, std::nullopt};
  auto send = send_message(offer.encode(), true);
  TARN_CO_TRY(offer_sent, co_await std::move(send));

  // Received directly rather than through recv_message, because the relay proof has to be checked
  // between decoding the answer and appending its payload.
  TARN_CO_TRY(record, co_await transport_->recv_record());
  TARN_CO_TRY(answer, decode_key_exchange(*record));
  if (options_.relay_pin) {
    // Checked against the transcript before the answer joins it: the proof covers everything
    // up to the own KeyExchange, and the answer's ciphertext separately.
    TARN_CO_TRY(authenticated, check_relay_proof(*options_.relay_pin, transcript_, *answer));
  }
  append(transcript_, record->payload);

  // Without a ciphertext nothing is derived; the handshake then fails at activation, after
  // both Finished messages.
  if (answer->kem_ciphertext) {
    // The ciphertext can be moved out now: the proof check is done, and the transcript took its
    // bytes from the record, not from the decoded message.
    const crypto::kyber::KyberCiphertext ciphertext{std::move(*answer->kem_ciphertext), kem};
    TARN_CO_TRY(shared_secret, crypto::kyber::decapsulate(ciphertext, keypair->secret_key));
    TARN_CO_TRY(derived, derive_master_secret(shared_secret->bytes()));
  }
  co_return Result<void>{};
}

// ---- Responder steps --------------------------------------------------------------------------

asio::awaitable<Result<void>> HandshakeContext::recv_client_hello() {
  TARN_CO_TRY(hello, co_await recv_message<ClientHello>(true));
  client_random_ = hello->random;
  // Without a common suite the handshake ends here, before a ServerHello is sent, so later
  // responder steps can dereference cipher_suite_.
  TARN_CO_TRY(suite, choose_cipher_suite(*hello));
  cipher_suite_ = *suite;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> HandshakeContext::send_server_hello() {
  auto send = send_message(ServerHello::answer(server_random_, *cipher_suite_).encode(), true);
  co_return co_await std::move(send);
}

asio::awaitable<Result<void>> HandshakeContext::send_certificate() {
  // An identity given in the options wins, then one fetched from identity_source; if neither
  // exists, signing_identity() below generates a key pair.
  if (!identity_ && options_.identity_source) {
    auto fetching = options_.identity_source();
    Result<SigningIdentity> fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    identity_.emplace(std::move(*fetched));
  }
  TARN_CO_TRY(identity, signing_identity());
  // identity_ is certain to be filled after signing_identity() succeeded. A certificate that came
  // with the identity is used as it is, otherwise one is made from its key pair.
  std::optional<TarnCertificate> certificate = identity_->take_certificate();
  if (!certificate) {
    TARN_CO_TRY(made, make_server_certificate((*identity)->keypair(), now_from(options_.clock)));
    certificate = std::move(*made);
  }
  certificate_ = std::move(*certificate);
  auto encoded = certificate_->encode();
  if (!encoded) {
    co_return protocol_error("Certificate serialization failed: " + encoded.error().description);
  }
  CertificateMessage message;
  message.certificates.push_back(std::move(*encoded));
  auto send = send_message(message.encode(), true);
  co_return co_await std::move(send);
}

asio::awaitable<Result<void>> HandshakeContext::server_key_exchange() {
  TARN_CO_TRY(record, co_await transport_->recv_record());
  TARN_CO_TRY(offer, decode_key_exchange(*record));
  // Appended before the proof is made, so that the proof covers the transcript up to and including
  // the initiator's offer.
  append(transcript_, record->payload);

  const crypto::kyber::KyberPublicKey public_key{std::move(offer->kem_public_key),
                                                 crypto::kem_algorithm(*cipher_suite_)};
  TARN_CO_TRY(encapsulation, crypto::kyber::encapsulate(public_key));

  KeyExchange answer{{}, std::move(encapsulation->ciphertext.bytes), std::nullopt};
  if (options_.relay_key) {
    // Must precede send_message, which appends the answer. The initiator checks the proof against
    // a transcript that does not yet hold the answer, and the ciphertext is passed separately on
    // both sides.
    TARN_CO_TRY(proof, make_relay_proof(*options_.relay_key, transcript_, *answer.kem_ciphertext));
    answer.signature = std::move(*proof);
  }
  auto send = send_message(answer.encode(), true);
  TARN_CO_TRY(answer_sent, co_await std::move(send));

  // After the send: the key schedule covers both key-exchange messages.
  co_return derive_master_secret(encapsulation->shared_secret.bytes());
}

// ---- Shared steps -----------------------------------------------------------------------------

Result<void> HandshakeContext::derive_master_secret(ByteView shared_secret) {
  const crypto::Role role = is_server_ ? crypto::Role::Responder : crypto::Role::Initiator;
  // Both sides call this once the transcript ends with the two KeyExchange messages; a payload
  // more or less on one side would feed the schedule different input.
  TARN_TRY(keys, crypto::run_key_schedule(*cipher_suite_, role, shared_secret, client_random_, server_random_,
                                          transcript_));
  master_secret_ = std::move(keys->master_secret);
  // Held back here rather than given to the transport, because the Finished messages still have to
  // travel without them.
  pending_send_key_ = std::move(keys->send_key);
  pending_recv_key_ = std::move(keys->recv_key);
  return {};
}

asio::awaitable<Result<void>> HandshakeContext::send_finished() {
  // The digest covers five messages: two hellos, the certificate message and two KeyExchange
  // messages.
  Bytes encoded = Finished{transcript_digest(*cipher_suite_, transcript_)}.encode();
  if (auto* logger = log::debug_logger(log::Target::Handshake)) {
    logger->debug("Sending Finished message ({} bytes)", encoded.size());
  }
  // Passing false keeps Finished out of the transcript. If the first Finished were appended, the
  // second would be computed over six messages instead of five and the two digests would differ.
  auto send = send_message(std::move(encoded), false);
  co_return co_await std::move(send);
}

asio::awaitable<Result<void>> HandshakeContext::recv_finished() {
  TARN_CO_TRY(finished, co_await recv_message<Finished>(false));
  co_return check_finished(*finished, *cipher_suite_, transcript_);
}

asio::awaitable<Result<void>> HandshakeContext::activate_encryption() {
  // Taking the keys out empties both members, so a second call ends in the error below instead of
  // installing the same keys again.
  std::optional<crypto::SymmetricKey> send_key = std::exchange(pending_send_key_, std::nullopt);
  std::optional<crypto::SymmetricKey> recv_key = std::exchange(pending_recv_key_, std::nullopt);
  if (!send_key || !recv_key) {
    co_return protocol_error("No pending keys to activate");
  }
  auto install = transport_->set_keys(std::move(*send_key), std::move(*recv_key));
  co_await std::move(install);
  if (auto* logger = log::debug_logger(log::Target::Handshake)) {
    logger->debug("Encryption activated for application data");
  }
  co_return Result<void>{};
}

// ---- Plumbing ---------------------------------------------------------------------------------

asio::awaitable<Result<void>> HandshakeContext::send_message(Bytes encoded, bool add_to_transcript) {
  // Appended before the encoded bytes are moved into the record. A failed send therefore leaves
  // the message in the transcript, but the handshake stops on that error.
  if (add_to_transcript) {
    append(transcript_, encoded);
  }
  auto send = transport_->send_record(handshake_record(std::move(encoded)));
  co_return co_await std::move(send);
}

template <class T>
asio::awaitable<Result<T>> HandshakeContext::recv_message(bool add_to_transcript) {
  TARN_CO_TRY(record, co_await transport_->recv_record());
  TARN_CO_TRY(message, decode_handshake_message<T>(*record));
  if (add_to_transcript) {
    // The payload is appended as received, not re-encoded. Decoders ignore bytes left over after
    // the value, so re-encoding could drop bytes that the sender had hashed.
    append(transcript_, record->payload);
  }
  co_return std::move(*message);
}

Result<void> HandshakeContext::transition(HandshakeState next) {
  return transition_to(state_, next);
}

// The pointer refers into identity_, so it is valid while this context lives and the member is not
// replaced. Repeated calls return the same identity, and a failed generation leaves the member
// empty.
Result<const SigningIdentity*> HandshakeContext::signing_identity() {
  // Made only when a certificate is to be sent: Falcon key generation is the costliest part of
  // a handshake, and the initiator never needs it.
  if (!identity_) {
    TARN_TRY(keypair, generate_signing_keypair());
    identity_.emplace(std::move(*keypair));
  }
  return &*identity_;
}

}  // namespace tarn::core
