#pragma once

// The Tarn handshake, both roles.
//
//   initiator                                   responder
//   ClientHello            ----------------->
//                          <-----------------   ServerHello
//                          <-----------------   Certificate (one self-signed certificate)
//   KeyExchange (KEM public key) ----------->
//                          <-----------------   KeyExchange (KEM ciphertext)
//   Finished               ----------------->
//                          <-----------------   Finished
//
// Seven plaintext Handshake records. The transcript is the payloads of the first five exactly
// as they travelled; both Finished messages carry its digest under the suite's hash, so any
// byte changed in transit makes the check fail. Both sides then derive one key per direction
// from the KEM shared secret, both randoms and the transcript, and install them: every later
// record is sealed. The initiator installs after checking the responder's Finished; the
// responder right after sending its own.
//
// The checks on received messages are pure functions below, testable without a socket;
// HandshakeContext is the thin shell that moves the messages through a TarnTransport. No
// failure is announced to the peer: the handshake just ends with its error.

#include <asio/awaitable.hpp>

#include <velantra_pqc/secure.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "tarn/core/handshake_state.hpp"
#include "tarn/core/messages.hpp"
#include "tarn/core/relay_auth.hpp"
#include "tarn/core/signing_identity.hpp"
#include "tarn/crypto/certificate.hpp"
#include "tarn/crypto/key_schedule.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/crypto/symmetric.hpp"
#include "tarn/error.hpp"
#include "tarn/record.hpp"

namespace tarn {
class TarnTransport;
}  // namespace tarn

namespace tarn::core {

// The one suite this responder accepts: ML-KEM-768, SHA-384, AES-256-GCM.
inline constexpr crypto::CipherSuite kResponderSuite = crypto::CipherSuite::Kyber768Falcon512Aes256;

// ---- Message checks: pure functions of what arrived ------------------------------------------

// decode_handshake_message decodes `record` as message T. Errors (TarnError::Protocol):
// "Expected handshake message" for a record of another type; "Deserialization failed: "
// followed by the decoder's description.
template <class T>
[[nodiscard]] Result<T> decode_handshake_message(const TarnRecord& record);

// decode_key_exchange decodes a KeyExchange from a record of any type: the key exchange is
// accepted whatever record carries it. Error: "Deserialization failed: " + description.
[[nodiscard]] Result<KeyExchange> decode_key_exchange(const TarnRecord& record);

// choose_cipher_suite picks kResponderSuite when the hello offers it anywhere; the other
// suites, their order, the version, session id and extensions do not matter. Error:
// TarnError::Protocol "No supported cipher suite".
[[nodiscard]] Result<crypto::CipherSuite> choose_cipher_suite(const ClientHello& hello);

// check_server_certificate accepts the first certificate of the chain: it must decode, verify
// as self-signed, and have `now` (whole seconds since the Unix epoch; nullopt for a clock
// before the epoch, which no window contains) within its validity, both bounds inclusive.
// Later certificates are ignored. Errors (TarnError::Protocol), in this order: "Empty
// certificate chain"; "Certificate deserialization failed: " + description; the errors of
// TarnCertificate::verify, unchanged; "Certificate verification failed"; "Certificate expired
// or not yet valid".
[[nodiscard]] Result<crypto::certificate::TarnCertificate> check_server_certificate(
    const CertificateMessage& message, std::optional<std::uint64_t> now);

// transcript_digest is the Finished value: the digest of the transcript under the suite's hash.
[[nodiscard]] Bytes transcript_digest(crypto::CipherSuite suite, ByteView transcript);

// check_finished compares the peer's Finished with the own digest of `transcript`, in constant
// time. Error: TarnError::Protocol "Finished verification failed" when length or any byte
// differs.
[[nodiscard]] Result<void> check_finished(const Finished& finished, crypto::CipherSuite suite,
                                          ByteView transcript);

// ---- The context: one handshake on one transport ----------------------------------------------

// RandomSource fills its argument with cryptographically secure random bytes; an empty one
// means the operating system's generator.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

struct HandshakeOptions {
  // clock: the certificate validity check (initiator) and the certificate's dates (responder).
  WallClock clock;
  // random: the own hello random.
  RandomSource random;
  // identity: the responder's key pair, made ahead of time; generated when first needed if
  // absent. The initiator sends no certificate and never needs one.
  std::optional<SigningIdentity> identity;
  // identity_source: asked once, only when the certificate is about to be sent and `identity`
  // is absent, so that a responder pays for a key pair only for a peer that sent a valid
  // hello, and can make or fetch it away from its event loop. Empty: generated inline.
  IdentitySource identity_source;
  // relay_key: the responder's long-lived Falcon-512 identity key. With it the responder puts
  // its proof (relay_auth.hpp) in its KeyExchange; without it the field stays absent.
  std::shared_ptr<const velantra_pqc::SignKeypair> relay_key;
  // relay_pin: the initiator completes only with a responder whose proof carries the key with
  // this fingerprint and verifies over this handshake; any other answer fails with
  // TarnError::Protocol "Relay authentication failed" before the initiator sends anything more.
  std::optional<RelayFingerprint> relay_pin;
};

class HandshakeContext {
 public:
  // HandshakeContext prepares a handshake in the role `is_server` on `transport`, which must
  // still be in plaintext. It draws the own random; the peer's stays zero until its hello.
  HandshakeContext(bool is_server, std::shared_ptr<TarnTransport> transport, HandshakeOptions options = {});

  HandshakeContext(const HandshakeContext&) = delete;
  HandshakeContext& operator=(const HandshakeContext&) = delete;
  ~HandshakeContext();

  // handshake runs client_handshake or server_handshake by role and returns the first error.
  // On success the state is Established and the transport seals every later record. On
  // failure the state stays at the last phase reached and no keys are installed; the caller
  // discards the context and the transport. A context runs one handshake.
  [[nodiscard]] asio::awaitable<Result<void>> handshake();

  // The two flows, step by step.
  [[nodiscard]] asio::awaitable<Result<void>> client_handshake();
  [[nodiscard]] asio::awaitable<Result<void>> server_handshake();

  [[nodiscard]] HandshakeState state() const noexcept { return state_; }
  [[nodiscard]] bool is_server() const noexcept { return is_server_; }
  [[nodiscard]] std::optional<crypto::CipherSuite> cipher_suite() const noexcept { return cipher_suite_; }
  [[nodiscard]] ByteView transcript() const noexcept { return transcript_; }
  [[nodiscard]] const crypto::HandshakeRandom& client_random() const noexcept { return client_random_; }
  [[nodiscard]] const crypto::HandshakeRandom& server_random() const noexcept { return server_random_; }
  [[nodiscard]] const std::optional<crypto::certificate::TarnCertificate>& certificate() const noexcept {
    return certificate_;
  }
  [[nodiscard]] const std::optional<crypto::certificate::TarnCertificate>& peer_certificate() const noexcept {
    return peer_certificate_;
  }
  // has_signing_identity tells whether a signing key pair exists (given, or generated for the
  // certificate); an initiator never has one.
  [[nodiscard]] bool has_signing_identity() const noexcept { return identity_.has_value(); }

 private:
  // Initiator steps.
  asio::awaitable<Result<void>> send_client_hello();
  asio::awaitable<Result<void>> recv_server_hello();
  asio::awaitable<Result<void>> recv_certificate();
  asio::awaitable<Result<void>> client_key_exchange();
  // Responder steps.
  asio::awaitable<Result<void>> recv_client_hello();
  asio::awaitable<Result<void>> send_server_hello();
  asio::awaitable<Result<void>> send_certificate();
  asio::awaitable<Result<void>> server_key_exchange();
  // Shared steps.
  Result<void> derive_master_secret(ByteView shared_secret);
  asio::awaitable<Result<void>> send_finished();
  asio::awaitable<Result<void>> recv_finished();
  asio::awaitable<Result<void>> activate_encryption();

  // send_message sends one encoded message in a Handshake record, adding it to the transcript
  // when asked (every message but Finished).
  asio::awaitable<Result<void>> send_message(Bytes encoded, bool add_to_transcript);
  // recv_message receives the next message of type T in a Handshake record, adding its
  // payload to the transcript when asked.
  template <class T>
  asio::awaitable<Result<T>> recv_message(bool add_to_transcript);
  Result<void> transition(HandshakeState next);
  Result<const SigningIdentity*> signing_identity();

  std::shared_ptr<TarnTransport> transport_;
  HandshakeOptions options_;
  bool is_server_;
  HandshakeState state_ = HandshakeState::Init;
  Bytes transcript_;
  crypto::HandshakeRandom client_random_{};
  crypto::HandshakeRandom server_random_{};
  std::optional<crypto::CipherSuite> cipher_suite_;
  std::optional<SigningIdentity> identity_;
  std::optional<crypto::certificate::TarnCertificate> certificate_;
  std::optional<crypto::certificate::TarnCertificate> peer_certificate_;
  std::optional<velantra_pqc::SecretBytes> master_secret_;
  std::optional<crypto::SymmetricKey> pending_send_key_;
  std::optional<crypto::SymmetricKey> pending_recv_key_;
};

}  // namespace tarn::core
