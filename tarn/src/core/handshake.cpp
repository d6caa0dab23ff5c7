/*
 * Runs both sides of the handshake as a state machine that leaves the network to its caller: a
 * stage and an event go in, and the next stage, records to send and possibly record keys come out.
 * Handshake::step picks the `on` overload for the current pair; the overload consumes its stage
 * and moves what later ones need into the next. The transcript in Agreed ties them together:
 * ClientHello, ServerHello, Certificate, the initiator's KeyExchange, then the responder's. Both
 * sides must append the same bytes in that order, because the relay proof, the key schedule and
 * the Finished digests depend on it. Finished messages stay out of it.
 */
#include "tarn/core/handshake.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "tarn/core/state_machine.hpp"
#include "tarn/crypto/hash.hpp"
#include "tarn/log.hpp"

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::certificate::TarnCertificate;

std::unexpected<TarnError> protocol_error(std::string text) {
  return std::unexpected(TarnError::protocol(std::move(text)));
}

std::unexpected<TarnError> deserialization_failed(const serial::DecodeError& error) {
  return protocol_error("Deserialization failed: " + error.description);
}

TarnRecord handshake_record(Bytes payload) {
  return TarnRecord{{RecordType::Handshake, kRecordVersion, static_cast<std::uint16_t>(payload.size())},
                    std::move(payload)};
}

// Takes the payload without its record header. A receiver passes the bytes as they arrived and a
// sender the bytes it encoded, so both sides hash the same input without encoding a decoded
// message again.
void append(Bytes& transcript, ByteView payload) {
  transcript.insert(transcript.end(), payload.begin(), payload.end());
}

}  // namespace

// ---- Message checks ---------------------------------------------------------------------------

template <class T>
Result<T> decode_handshake_message(const TarnRecord& record) {
  // Checked before decoding, so a record of another type is reported as such and not as a
  // malformed message.
  if (record.header.record_type != RecordType::Handshake) {
    return protocol_error("Expected handshake message");
  }
  auto message = T::decode(record.payload);
  if (!message) {
    return deserialization_failed(message.error());
  }
  return std::move(*message);
}

// The template's body is in this source file, so other translation units can link only to the
// types instantiated here; a new message type needs a line of its own.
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

// The result is kResponderSuite or an error, so the order of the offer has no influence: an offer
// that lists it second still gets it, and an empty offer is refused.
Result<CipherSuite> choose_cipher_suite(const ClientHello& hello) {
  for (const CipherSuite offered : hello.cipher_suites) {
    if (offered == kResponderSuite) {
      return kResponderSuite;
    }
  }
  return protocol_error("No supported cipher suite");
}

// Decodes and checks the first certificate of the message only; later entries are not looked at.
// The checks run from decoding to signature to validity period, and the first that fails names the
// error.
Result<TarnCertificate> check_server_certificate(const CertificateMessage& message,
                                                 std::optional<std::uint64_t> now) {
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
  // verify() has two ways to fail: an error, which TARN_TRY has already passed on, and a plain
  // false, which is turned into an error here.
  if (!*verified) {
    return protocol_error("Certificate verification failed");
  }
  if (!certificate->is_valid_at(now)) {
    return protocol_error("Certificate expired or not yet valid");
  }
  return std::move(*certificate);
}

// The suite selects the hash, so the result is comparable only between peers that agreed on one.
// As no Finished message joins the transcript, the digest taken after the handshake equals the one
// both Finished messages carried.
Bytes transcript_digest(CipherSuite suite, ByteView transcript) {
  return crypto::hash(crypto::hash_algorithm(suite), transcript);
}

// Recomputes the digest from the own transcript, which must hold both KeyExchange messages and
// nothing after them. If the peers saw different bytes in any earlier message, the digests differ
// and the handshake ends here.
Result<void> check_finished(const Finished& finished, CipherSuite suite, ByteView transcript) {
  const Bytes own = transcript_digest(suite, transcript);
  if (!velantra_pqc::ct_equal(finished.digest, own)) {
    return protocol_error("Finished verification failed");
  }
  return {};
}

// ---- The stages --------------------------------------------------------------------------------

StepInputs fresh_inputs(const WallClock& clock) {
  // The initiator's KEM key pair and the responder's encapsulation are derived from these coins,
  // so each step needs a new draw: reused coins would repeat a key pair or a shared secret. Steps
  // that need no coins ignore them.
  StepInputs inputs;
  inputs.now = now_from(clock);
  velantra_pqc::random_bytes(inputs.kem_coins.span());
  return inputs;
}

namespace {

// Transition is a stage's answer: the next stage and what the shell is to do.
struct Transition {
  HandshakeStage next;
  HandshakeOutput output;
};

// Phase moves the handshake's phase along the checked transitions as a stage completes its
// steps; a stage that fails part-way leaves it at the last step it completed.
struct Phase {
  // Refers to the handshake's own phase, so a Phase passed by value still moves the original.
  HandshakeState& state;
  Result<void> to(HandshakeState next) { return transition_to(state, next); }
};

// Call it only once the responder's KeyExchange is in agreed.transcript, on either side; otherwise
// the peers feed different transcripts to the schedule and their record keys do not match. The
// role tells the schedule which key is for sending and which for receiving.
Result<TrafficSecrets> derive_keys(const Agreed& agreed, crypto::Role role, ByteView shared_secret) {
  // The master secret is only an intermediate of the schedule: it goes out of scope, wiped,
  // once the two record keys exist.
  TARN_TRY(keys, crypto::run_key_schedule(agreed.suite, role, shared_secret, agreed.client_random,
                                          agreed.server_random, agreed.transcript));
  return TrafficSecrets{std::move(keys->send_key), std::move(keys->recv_key)};
}

// Both sides call this on the same final transcript, so their Finished messages carry the same
// digest.
TarnRecord finished_record(const Agreed& agreed) {
  Bytes encoded = Finished{transcript_digest(agreed.suite, agreed.transcript)}.encode();
  if (auto* logger = log::debug_logger(log::Target::Handshake)) {
    logger->debug("Sending Finished message ({} bytes)", encoded.size());
  }
  return handshake_record(std::move(encoded));
}

// activate hands the keys over for installation: the handshake's last step.
Result<TrafficSecrets> activate(std::optional<TrafficSecrets> keys) {
  // Empty only for an initiator whose peer answered without a ciphertext; the responder derives
  // its keys before it reaches this point.
  if (!keys) {
    return protocol_error("No pending keys to activate");
  }
  if (auto* logger = log::debug_logger(log::Target::Handshake)) {
    logger->debug("Encryption activated for application data");
  }
  return std::move(*keys);
}

// ---- Initiator ----

Result<Transition> on(initiator::Start&& stage, StartEvent, const StepInputs&, Phase phase) {
  ClientHello hello = ClientHello::offer(stage.client_random);
  // The encoded ClientHello opens the transcript, and the offered suites are kept so that the
  // ServerHello's choice can be checked against them.
  initiator::ExpectServerHello next{hello.encode(), stage.client_random, hello.cipher_suites,
                                    std::move(stage.config)};
  TARN_TRY(sent, phase.to(HandshakeState::ClientHello));
  HandshakeOutput output;
  // The transcript holds nothing but the ClientHello yet, so a copy of it is the message to send.
  // The copy has to be taken before `next` is moved below.
  output.records.push_back(handshake_record(next.transcript));
  return Transition{std::move(next), std::move(output)};
}

Result<Transition> on(initiator::ExpectServerHello&& stage, const TarnRecord& record, const StepInputs&,
                      Phase phase) {
  TARN_TRY(hello, decode_handshake_message<ServerHello>(record));
  // Only a suite from the own offer: a peer in the middle must not be able to pick one whose
  // key exchange the initiator never agreed to run.
  if (std::ranges::find(stage.offered, hello->cipher_suite) == stage.offered.end()) {
    return std::unexpected(TarnError::unsupported_cipher_suite(crypto::suite_code(hello->cipher_suite)));
  }
  // From here on the suite is settled, and with it the hash and the KEM that the later stages use.
  // The own ClientHello is already in the transcript that moves in, so the ServerHello lands
  // behind it.
  Agreed agreed{std::move(stage.transcript), stage.client_random, hello->random, hello->cipher_suite};
  append(agreed.transcript, record.payload);
  TARN_TRY(moved, phase.to(HandshakeState::ServerHello));
  return Transition{initiator::ExpectCertificate{std::move(agreed), std::move(stage.config)}, {}};
}

Result<Transition> on(initiator::ExpectCertificate&& stage, const TarnRecord& record,
                      const StepInputs& inputs, Phase phase) {
  TARN_TRY(message, decode_handshake_message<CertificateMessage>(record));
  // The certificate is checked before its message joins the transcript or the phase moves, so a
  // refused one leaves the phase at ServerHello.
  TARN_TRY(certificate, check_server_certificate(*message, crypto::certificate::unix_seconds(inputs.now)));
  append(stage.agreed.transcript, record.payload);
  TARN_TRY(moved, phase.to(HandshakeState::Certificate));

  const crypto::KemAlgorithm kem = crypto::kem_algorithm(stage.agreed.suite);
  TARN_TRY(keypair, crypto::kyber::generate_keypair_from_seed(kem, inputs.kem_coins.view()));
  // The initiator fills in the public key alone; ciphertext and signature belong to the
  // responder's answer. The key is copied because the whole pair goes on to the next stage, which
  // needs it to decapsulate.
  Bytes offer = KeyExchange{keypair->public_key.bytes, std::nullopt, std::nullopt}.encode();
  // Must come before the line that moves the encoded bytes into the record.
  append(stage.agreed.transcript, offer);
  HandshakeOutput output;
  output.records.push_back(handshake_record(std::move(offer)));
  return Transition{initiator::ExpectKeyExchange{std::move(stage.agreed), std::move(stage.config),
                                                 std::move(*certificate), std::move(*keypair)},
                    std::move(output)};
}

Result<Transition> on(initiator::ExpectKeyExchange&& stage, const TarnRecord& record, const StepInputs&,
                      Phase phase) {
  TARN_TRY(answer, decode_key_exchange(record));
  if (stage.config.relay_pin) {
    // Checked against the transcript before the answer joins it: the proof covers everything
    // up to the own KeyExchange, and the answer's ciphertext separately.
    TARN_TRY(authenticated, check_relay_proof(*stage.config.relay_pin, stage.agreed.transcript, *answer));
  }
  // This completes the transcript. Both derive_keys and finished_record below read it and need the
  // answer included, as it is on the responder's side.
  append(stage.agreed.transcript, record.payload);

  // Without a ciphertext nothing is derived; the handshake then fails at activation, after
  // both Finished messages.
  std::optional<TrafficSecrets> keys;
  if (answer->kem_ciphertext) {
    const crypto::kyber::KyberCiphertext ciphertext{std::move(*answer->kem_ciphertext),
                                                    stage.kem.public_key.algorithm};
    TARN_TRY(shared_secret, crypto::kyber::decapsulate(ciphertext, stage.kem.secret_key));
    TARN_TRY(derived, derive_keys(stage.agreed, crypto::Role::Initiator, shared_secret->bytes()));
    keys = std::move(*derived);
  }
  // No message of its own belongs to CertificateVerify: both sides pass through it in the step
  // that completes the key exchange, on the way to Finished.
  TARN_TRY(exchanged, phase.to(HandshakeState::KeyExchange));
  TARN_TRY(verified, phase.to(HandshakeState::CertificateVerify));

  // The initiator speaks first, so the responder never answers a peer that has not proved it
  // saw the same transcript.
  HandshakeOutput output;
  // Built before stage.agreed is moved into the next stage, since the digest is taken from its
  // transcript.
  output.records.push_back(finished_record(stage.agreed));
  return Transition{
      initiator::ExpectFinished{std::move(stage.agreed), std::move(stage.peer_certificate), std::move(keys)},
      std::move(output)};
}

Result<Transition> on(initiator::ExpectFinished&& stage, const TarnRecord& record, const StepInputs&,
                      Phase phase) {
  TARN_TRY(finished, decode_handshake_message<Finished>(record));
  // The digest is checked before the keys are handed over, so a mismatch ends the handshake with
  // no keys installed.
  TARN_TRY(checked, check_finished(*finished, stage.agreed.suite, stage.agreed.transcript));
  TARN_TRY(moved, phase.to(HandshakeState::Finished));
  TARN_TRY(keys, activate(std::move(stage.keys)));
  TARN_TRY(established, phase.to(HandshakeState::Established));
  HandshakeOutput output;
  output.keys = std::move(*keys);
  // The second member is the own certificate and the third the peer's. An initiator presents none,
  // so its own stays empty; the responder fills them the other way round.
  return Transition{Established{std::move(stage.agreed), std::nullopt, std::move(stage.peer_certificate)},
                    std::move(output)};
}

// ---- Responder ----

Result<Transition> on(responder::ExpectClientHello&& stage, const TarnRecord& record, const StepInputs&,
                      Phase phase) {
  TARN_TRY(hello, decode_handshake_message<ClientHello>(record));
  TARN_TRY(suite, choose_cipher_suite(*hello));
  // The transcript starts with the payload as received, not with a new encoding of the decoded
  // hello, so it matches the initiator's bytes exactly.
  Agreed agreed{record.payload, hello->random, stage.server_random, *suite};
  TARN_TRY(received, phase.to(HandshakeState::ClientHello));

  Bytes answer = ServerHello::answer(agreed.server_random, agreed.suite).encode();
  append(agreed.transcript, answer);
  TARN_TRY(answered, phase.to(HandshakeState::ServerHello));
  HandshakeOutput output;
  output.records.push_back(handshake_record(std::move(answer)));
  // The next stage waits for an identity instead of a record. The shell therefore sends the
  // ServerHello first and fetches the signing identity afterwards.
  return Transition{responder::ExpectIdentity{std::move(agreed), std::move(stage.config)}, std::move(output)};
}

Result<Transition> on(responder::ExpectIdentity&& stage, SigningIdentity&& identity, const StepInputs& inputs,
                      Phase phase) {
  // An identity may bring a finished certificate, which is used as it is; otherwise one is made
  // from its key pair and the time of this step.
  std::optional<TarnCertificate> certificate = identity.take_certificate();
  if (!certificate) {
    TARN_TRY(made, make_server_certificate(identity.keypair(), inputs.now));
    certificate = std::move(*made);
  }
  auto encoded = certificate->encode();
  if (!encoded) {
    return protocol_error("Certificate serialization failed: " + encoded.error().description);
  }
  CertificateMessage message;
  // A chain of one: the initiator checks the first entry, so the certificate for this identity has
  // to be that one.
  message.certificates.push_back(std::move(*encoded));
  Bytes chain = message.encode();
  append(stage.agreed.transcript, chain);
  TARN_TRY(sent, phase.to(HandshakeState::Certificate));
  HandshakeOutput output;
  output.records.push_back(handshake_record(std::move(chain)));
  // The identity's secret key is wiped as this step ends: the certificate is all that is left
  // to show for it.
  return Transition{
      responder::ExpectKeyExchange{std::move(stage.agreed), std::move(stage.config), std::move(*certificate)},
      std::move(output)};
}

Result<Transition> on(responder::ExpectKeyExchange&& stage, const TarnRecord& record,
                      const StepInputs& inputs, Phase phase) {
  TARN_TRY(offer, decode_key_exchange(record));
  // The offer joins before the relay proof is made and the answer only after it. The initiator
  // checks the proof over the same span, so moving either append would make a genuine proof fail.
  append(stage.agreed.transcript, record.payload);

  // The algorithm comes from the agreed suite; the message supplies only the key's bytes.
  const crypto::kyber::KyberPublicKey public_key{std::move(offer->kem_public_key),
                                                 crypto::kem_algorithm(stage.agreed.suite)};
  // Only the first kMessageLen bytes of the coins serve as the encapsulation message, whereas the
  // initiator passes all of its coins as the key pair's seed.
  TARN_TRY(encapsulation, crypto::kyber::encapsulate_with_message(
                              public_key, inputs.kem_coins.view().first<crypto::kyber::kMessageLen>()));

  KeyExchange answer{{}, std::move(encapsulation->ciphertext.bytes), std::nullopt};
  if (stage.config.relay_key) {
    // The ciphertext is passed separately because it is not in the transcript yet. The signature
    // has to be set before the answer is encoded, or it would be missing from both the record and
    // the transcript.
    TARN_TRY(proof,
             make_relay_proof(*stage.config.relay_key, stage.agreed.transcript, *answer.kem_ciphertext));
    answer.signature = std::move(*proof);
  }
  Bytes encoded = answer.encode();
  append(stage.agreed.transcript, encoded);
  // After the answer joins the transcript: the key schedule covers both key-exchange messages.
  TARN_TRY(keys, derive_keys(stage.agreed, crypto::Role::Responder, encapsulation->shared_secret.bytes()));
  TARN_TRY(exchanged, phase.to(HandshakeState::KeyExchange));
  TARN_TRY(verified, phase.to(HandshakeState::CertificateVerify));
  HandshakeOutput output;
  output.records.push_back(handshake_record(std::move(encoded)));
  return Transition{
      responder::ExpectFinished{std::move(stage.agreed), std::move(stage.certificate), std::move(*keys)},
      std::move(output)};
}

Result<Transition> on(responder::ExpectFinished&& stage, const TarnRecord& record, const StepInputs&,
                      Phase phase) {
  TARN_TRY(finished, decode_handshake_message<Finished>(record));
  // Comes before the own Finished is built, so an initiator with a different transcript gets an
  // error and no answer.
  TARN_TRY(checked, check_finished(*finished, stage.agreed.suite, stage.agreed.transcript));
  // The answer goes out in plaintext before the keys are installed: the shell sends the
  // records of an output before it installs its keys.
  HandshakeOutput output;
  output.records.push_back(finished_record(stage.agreed));
  TARN_TRY(moved, phase.to(HandshakeState::Finished));
  TARN_TRY(keys, activate(std::move(stage.keys)));
  TARN_TRY(established, phase.to(HandshakeState::Established));
  output.keys = std::move(*keys);
  return Transition{Established{std::move(stage.agreed), std::move(stage.certificate), std::nullopt},
                    std::move(output)};
}

// Any pair of stage and event without a function above: a shell that feeds the handshake out of
// order, or after it ended. Refused without touching the stage.
template <class Stage, class Event>
constexpr bool kHandled = requires(Stage&& stage, Event&& event, const StepInputs& inputs, Phase phase) {
  // A pair counts as handled exactly when this call compiles, so adding an `on` overload is enough
  // to make step dispatch to it.
  on(std::move(stage), std::forward<Event>(event), inputs, phase);
};

}  // namespace

// The initiator begins in Start and needs a StartEvent before it has anything to send. The
// responder below begins by waiting for a record, so it has no start step.
Handshake Handshake::initiator(const crypto::HandshakeRandom& client_random, InitiatorConfig config) {
  return Handshake(false, initiator::Start{client_random, std::move(config)});
}

Handshake Handshake::responder(const crypto::HandshakeRandom& server_random, ResponderConfig config) {
  return Handshake(true, responder::ExpectClientHello{server_random, std::move(config)});
}

// The inputs are used by this step alone. On success the caller must send the returned records
// before it installs any returned keys, because the responder's last output holds both and its
// Finished has to travel unencrypted.
Result<HandshakeOutput> Handshake::step(HandshakeEvent event, StepInputs inputs) {
  // The one dispatch: every (stage, event) pair with a stage function runs it, every other pair
  // is refused.
  const auto dispatch = [&]<class Stage, class Event>(Stage& stage,
                                                      Event& given) -> std::optional<Result<Transition>> {
    using Arg = std::conditional_t<std::is_same_v<Event, std::reference_wrapper<const TarnRecord>>,
                                   const TarnRecord&, Event&&>;
    // A record arrives in a reference_wrapper and is unwrapped to the const reference the stage
    // functions take; other events are passed as rvalues, so a SigningIdentity can be moved out of
    // its event.
    if constexpr (kHandled<Stage, Arg>) {
      return on(std::move(stage), static_cast<Arg>(given), inputs, Phase{phase_});
    } else {
      return std::nullopt;
    }
  };
  std::optional<Result<Transition>> done = std::visit(dispatch, stage_, event);
  // The outer optional tells whether the pair was handled, the inner Result whether the stage
  // succeeded. For example, a record given to a responder that awaits its identity yields nullopt:
  // the error names phase ServerHello, the stage is unchanged and awaiting() still answers
  // Identity.
  if (!done) {
    return std::unexpected(TarnError::internal("Handshake event out of order in phase " +
                                               std::string(handshake_state_name(phase_))));
  }
  if (!*done) {
    // The stage function may already have moved parts out of the old stage, so it cannot be run
    // again. Failed has no stage functions, and every later event is refused as out of order.
    stage_ = Failed{};
    return std::unexpected(std::move(done->error()));
  }
  // Replaced only after the stage function has returned, since it works on the old stage by
  // reference.
  stage_ = std::move((*done)->next);
  return std::move((*done)->output);
}

Awaiting Handshake::awaiting() const noexcept {
  return std::visit(
      []<class Stage>(const Stage&) {
        if constexpr (std::is_same_v<Stage, initiator::Start>) {
          return Awaiting::Start;
        } else if constexpr (std::is_same_v<Stage, responder::ExpectIdentity>) {
          return Awaiting::Identity;
        } else if constexpr (std::is_same_v<Stage, Established> || std::is_same_v<Stage, Failed>) {
          // Success and failure look the same here; a caller tells them apart by the error that
          // step returned.
          return Awaiting::Nothing;
        } else {
          // Covers every stage not named above, so a new stage that waits for something other than
          // a record needs a branch of its own.
          return Awaiting::Record;
        }
      },
      stage_);
}

}  // namespace tarn::core
