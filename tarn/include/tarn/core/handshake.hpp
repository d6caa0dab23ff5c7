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
// Nothing here does I/O. The checks on received messages are pure functions; Handshake is a
// state machine with one stage per awaited message, fed one record at a time, that answers
// with the records to send and the keys to install. Time and randomness are arguments, so the
// same inputs always give the same bytes. The shell that moves records through a socket is
// drive_handshake (tarn/connection.hpp). No failure is announced to the peer: the handshake
// just ends with its error.

#include <velantra_pqc/secure.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tarn/core/handshake_state.hpp"
#include "tarn/core/messages.hpp"
#include "tarn/core/relay_auth.hpp"
#include "tarn/core/signing_identity.hpp"
#include "tarn/crypto/certificate.hpp"
#include "tarn/crypto/key_schedule.hpp"
#include "tarn/crypto/kyber.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/crypto/symmetric.hpp"
#include "tarn/error.hpp"
#include "tarn/record.hpp"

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

// ---- The handshake as a state machine without I/O ----------------------------------------------

// InitiatorConfig: what an initiator knows before it starts.
struct InitiatorConfig {
  // relay_pin: complete only with a responder whose proof carries the key with this
  // fingerprint and verifies over this handshake; any other answer fails with
  // TarnError::Protocol "Relay authentication failed" before the initiator sends anything more.
  std::optional<RelayFingerprint> relay_pin;
};

// ResponderConfig: what a responder knows before it starts.
struct ResponderConfig {
  // relay_key: the responder's long-lived Falcon-512 identity key. With it the responder puts
  // its proof (relay_auth.hpp) in its KeyExchange; without it the field stays absent.
  std::shared_ptr<const velantra_pqc::SignKeypair> relay_key;
};

// kKemCoinsLen: the randomness a step may spend on the KEM: the initiator's key-pair seed, or
// (its first kMessageLen bytes) the responder's encapsulated message.
inline constexpr std::size_t kKemCoinsLen = crypto::kyber::kKeySeedLen;
static_assert(crypto::kyber::kMessageLen <= kKemCoinsLen);
using KemCoins = velantra_pqc::SecretArray<kKemCoinsLen>;

// StepInputs: what a step takes from outside its state, so that the same inputs always give
// the same output: the time (certificate validity and dates) and fresh coins for the KEM.
struct StepInputs {
  std::chrono::system_clock::time_point now{};
  KemCoins kem_coins;
};

// fresh_inputs reads `clock` (the system clock when empty) and draws the KEM coins from the
// operating system's generator: what a shell passes to every step.
[[nodiscard]] StepInputs fresh_inputs(const WallClock& clock);

// TrafficSecrets: the two record keys, derived but not yet installed.
struct TrafficSecrets {
  crypto::SymmetricKey send_key;
  crypto::SymmetricKey recv_key;
};

// HandshakeOutput: what a step asks of the shell, in this order: send `records` (plaintext
// Handshake records), then install `keys` on the transport when present.
struct HandshakeOutput {
  std::vector<TarnRecord> records;
  std::optional<TrafficSecrets> keys;
};

// Agreed: what both sides hold once the hellos have crossed. The transcript is the payloads of
// the messages so far exactly as they travelled.
struct Agreed {
  Bytes transcript;
  crypto::HandshakeRandom client_random{};
  crypto::HandshakeRandom server_random{};
  crypto::CipherSuite suite = kResponderSuite;
};

// One type per state, named for what it waits for, holding only what the rest of the
// handshake needs. The phase each one stands at (handshake_state.hpp) is in the comment.
namespace initiator {
// Init: nothing sent yet; starting sends the ClientHello.
struct Start {
  crypto::HandshakeRandom client_random{};
  InitiatorConfig config;
};
// ClientHello.
struct ExpectServerHello {
  Bytes transcript;
  crypto::HandshakeRandom client_random{};
  std::vector<crypto::CipherSuite> offered;
  InitiatorConfig config;
};
// ServerHello.
struct ExpectCertificate {
  Agreed agreed;
  InitiatorConfig config;
};
// Certificate: the own KeyExchange has gone out with this key pair's public half.
struct ExpectKeyExchange {
  Agreed agreed;
  InitiatorConfig config;
  crypto::certificate::TarnCertificate peer_certificate;
  crypto::kyber::KyberKeypair kem;
};
// CertificateVerify: the own Finished has gone out. No keys when the responder sent no
// ciphertext: the handshake then fails at activation, after both Finished messages.
struct ExpectFinished {
  Agreed agreed;
  crypto::certificate::TarnCertificate peer_certificate;
  std::optional<TrafficSecrets> keys;
};
}  // namespace initiator

namespace responder {
// Init.
struct ExpectClientHello {
  crypto::HandshakeRandom server_random{};
  ResponderConfig config;
};
// ServerHello: the hello is answered; the certificate waits for the signing identity, which
// the shell fetches only now, for a peer whose hello was valid.
struct ExpectIdentity {
  Agreed agreed;
  ResponderConfig config;
};
// Certificate.
struct ExpectKeyExchange {
  Agreed agreed;
  ResponderConfig config;
  crypto::certificate::TarnCertificate certificate;
};
// CertificateVerify.
struct ExpectFinished {
  Agreed agreed;
  crypto::certificate::TarnCertificate certificate;
  TrafficSecrets keys;
};
}  // namespace responder

// Established: both Finished messages checked and the keys handed to the shell.
struct Established {
  Agreed agreed;
  std::optional<crypto::certificate::TarnCertificate> certificate;       // the responder's own
  std::optional<crypto::certificate::TarnCertificate> peer_certificate;  // what the initiator accepted
};

// Failed: a step gave an error; nothing of the handshake is kept.
struct Failed {};

using HandshakeStage =
    std::variant<initiator::Start, initiator::ExpectServerHello, initiator::ExpectCertificate,
                 initiator::ExpectKeyExchange, initiator::ExpectFinished, responder::ExpectClientHello,
                 responder::ExpectIdentity, responder::ExpectKeyExchange, responder::ExpectFinished,
                 Established, Failed>;

// The events a stage may be given: the start, one received record, the signing identity.
struct StartEvent {};
using HandshakeEvent = std::variant<StartEvent, std::reference_wrapper<const TarnRecord>, SigningIdentity>;

// What the shell is to give the handshake next.
enum class Awaiting { Start, Record, Identity, Nothing };

class Handshake {
 public:
  // initiator and responder prepare a handshake in one role with the own hello random, drawn by
  // the caller. The phase is Init.
  [[nodiscard]] static Handshake initiator(const crypto::HandshakeRandom& client_random,
                                           InitiatorConfig config = {});
  [[nodiscard]] static Handshake responder(const crypto::HandshakeRandom& server_random,
                                           ResponderConfig config = {});

  // step hands one event to the current stage and returns what to send and install. Each
  // stage accepts exactly one kind of event (awaiting() says which); any other event is
  // refused with TarnError::Internal and leaves the handshake as it was. A stage's own error
  // ends the handshake: the stage becomes Failed, the phase stays at the last one reached, and
  // the error is returned unchanged (the texts are those of the checks above, of the KEM
  // adapters, the key schedule and the certificate code, and, for a ServerHello naming a suite
  // the ClientHello did not offer, TarnError::UnsupportedCipherSuite with its code). No
  // failure produces anything to send.
  [[nodiscard]] Result<HandshakeOutput> step(HandshakeEvent event, StepInputs inputs = {});

  // start, receive and provide_identity are step with each kind of event.
  [[nodiscard]] Result<HandshakeOutput> start() { return step(StartEvent{}); }
  [[nodiscard]] Result<HandshakeOutput> receive(const TarnRecord& record, StepInputs inputs) {
    return step(std::cref(record), std::move(inputs));
  }
  [[nodiscard]] Result<HandshakeOutput> provide_identity(SigningIdentity identity, StepInputs inputs) {
    return step(std::move(identity), std::move(inputs));
  }

  [[nodiscard]] Awaiting awaiting() const noexcept;
  [[nodiscard]] bool is_server() const noexcept { return is_server_; }
  // state is the phase reached, moved along the checked transitions of state_machine.hpp.
  [[nodiscard]] HandshakeState state() const noexcept { return phase_; }
  // established is the outcome once the state is Established, null before and after a failure.
  [[nodiscard]] const Established* established() const noexcept { return std::get_if<Established>(&stage_); }

 private:
  Handshake(bool is_server, HandshakeStage stage) : is_server_(is_server), stage_(std::move(stage)) {}

  bool is_server_;
  HandshakeState phase_ = HandshakeState::Init;
  HandshakeStage stage_;
};

}  // namespace tarn::core
