/*
 * Checks the handshake of tarn::core in three layers. Small tests first feed the stand-alone check
 * and decode functions with tables of accepted and refused inputs. Exchange then joins two
 * Handshake objects through an in-memory queue, where a Rewrite can change a record before it is
 * logged and delivered, and the tests compare the outcome, phase, keys and log of the two sides.
 * After that, scripted_responder answers an initiator by hand to reach cases Exchange cannot, and
 * a last test runs an exchange in a child process and matches its debug lines. Times, hello
 * randoms and KEM coins are passed to Handshake as arguments, while the signing identity and relay
 * key are generated once per process and shared.
 */
#include "tarn/core/handshake.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "tarn/crypto/kyber.hpp"
#include "tarn/init.hpp"
#include "tarn/log.hpp"
#include "test_support.hpp"

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::certificate::TarnCertificate;
using std::chrono::seconds;
using std::chrono::system_clock;
using test::failure_of;
using test::text_bytes;

// Certificates made by prototype_identity() and by a responder running at its default time start
// their validity here, so the expected window below is kStart to kStart + kYear.
constexpr std::uint64_t kStart = 1'700'000'000;  // a fixed "now" for certificates, in Unix seconds
constexpr std::uint64_t kYear = crypto::certificate::kValiditySeconds;

// Takes a signed count so that tests can name a moment before the Unix epoch, such as -5, which an
// unsigned count could not hold.
system_clock::time_point at(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// The time point is captured by value, so the returned clock stays usable after this call has
// ended and gives the same moment however often it is read.
WallClock fixed_clock(std::int64_t unix_seconds) {
  return [t = at(unix_seconds)] { return t; };
}

// The error text of a failed Protocol result, or a description of anything else.
template <class T>
std::string protocol_text(const Result<T>& result) {
  // Success and other error kinds come back as readable strings rather than as an empty one, so a
  // failed comparison shows in the test output what really happened.
  if (result.has_value()) return "no error";
  if (result.error().kind() != TarnErrorKind::Protocol)
    return "not a protocol error: " + result.error().display();
  return result.error().text();
}

// The header length is computed before the payload is moved, because braced initialisers run left
// to right; moving first would record a length of 0. The cast to 16 bits means a payload must stay
// at or below 65,535 bytes for the header to describe it.
TarnRecord record_of(RecordType type, Bytes payload) {
  return TarnRecord{{type, kRecordVersion, static_cast<std::uint16_t>(payload.size())}, std::move(payload)};
}

// One identity, with its certificate made at kStart, for every test below: Falcon key
// generation is slow. Each handshake gets its own copy, which it wipes.
const SigningIdentity& prototype_identity() {
  // A function-local static runs the lambda on the first call and hands out the same object
  // afterwards. Tests that compare certificates or public keys with this identity depend on it
  // staying constant for the whole process.
  static const SigningIdentity identity = [] {
    auto made = make_signing_identity(fixed_clock(kStart));
    EXPECT_TRUE(made.has_value()) << failure_of(made);
    return std::move(*made);
  }();
  return identity;
}

// Passing false leaves out the certificate but keeps the same key pair. A responder given such an
// identity has to make its certificate during the handshake, dated by its own step inputs, while
// passing true makes it send the prototype's certificate unchanged.
SigningIdentity identity_copy(bool with_certificate = true) {
  const SigningIdentity& p = prototype_identity();
  return SigningIdentity(velantra_pqc::SignKeypair(p.keypair()),
                         with_certificate ? p.certificate() : std::nullopt);
}

// Dereferences the optional certificate, so prototype_identity() must hold one; identities from
// identity_copy(false) would not do here.
const TarnCertificate& server_certificate() {
  return *prototype_identity().certificate();
}

// The call to value() throws if encoding fails, which ends the test at this point instead of
// passing a bad byte string on to the code under test.
Bytes encoded(const TarnCertificate& certificate) {
  return certificate.encode().value();
}

// ---- Pure checks -------------------------------------------------------------------------------

TEST(HandshakeChecks, responder_picks_its_suite_wherever_it_is_offered) {
  // The responder has one suite, Kyber768Falcon512Aes256, and the rows show that its position in
  // the offer does not matter. A suite that shares the KEM and signature but has another AEAD is
  // refused, so the whole suite has to match and not just a part of it.
  const struct {
    const char* name;
    std::vector<CipherSuite> offer;
    bool accepted;
  } rows[] = {
      {"the initiator's own offer",
       {CipherSuite::Kyber768Falcon512Aes256, CipherSuite::Kyber512Falcon512Aes128},
       true},
      {"offered last", {CipherSuite::Kyber1024Falcon1024Aes256, CipherSuite::Kyber768Falcon512Aes256}, true},
      {"offered alone", {CipherSuite::Kyber768Falcon512Aes256}, true},
      {"only the smaller suite", {CipherSuite::Kyber512Falcon512Aes128}, false},
      {"a similar suite with another AEAD", {CipherSuite::Kyber768Falcon512ChaCha20}, false},
      {"nothing offered", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from a complete hello and replaces nothing but the suite list, so the row's offer is
    // the one thing that varies between runs.
    ClientHello hello = ClientHello::offer({});
    hello.cipher_suites = row.offer;
    const auto chosen = choose_cipher_suite(hello);
    if (row.accepted) {
      // Comparing the Result directly with a suite is true when it holds a value and that value is
      // equal, so an error also fails this check without being dereferenced.
      EXPECT_EQ(chosen, CipherSuite::Kyber768Falcon512Aes256);
    } else {
      EXPECT_EQ(protocol_text(chosen), "No supported cipher suite");
    }
  }
}

// The bad certificates are built so that they reach different steps. Setting subject[3] turns
// "CN=tarn..." into "CN=Xarn...", which keeps the length and still decodes, so the signature check
// is what refuses it. The chain {3, 1} followed by a good certificate shows that a broken first
// entry is not made up for by a later one.
TEST(HandshakeChecks, certificate_chain_is_checked_in_order) {
  const TarnCertificate& good = server_certificate();
  TarnCertificate altered_subject = good;
  altered_subject.subject[3] = 'X';
  TarnCertificate reserved_key = good;
  reserved_key.subject_public_key.algorithm = crypto::certificate::PublicKeyAlgorithm::Reserved;

  const struct {
    const char* name;
    std::vector<Bytes> chain;
    std::string expected;  // empty: accepted
  } rows[] = {
      {"one certificate", {encoded(good)}, ""},
      {"only the first of two counts", {encoded(good), text_bytes("not a certificate")}, ""},
      {"empty chain", {}, "Empty certificate chain"},
      {"first does not decode", {Bytes{3, 1}, encoded(good)}, "Certificate deserialization failed: "},
      {"signature does not cover the subject", {encoded(altered_subject)}, "Certificate verification failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto accepted = check_server_certificate(CertificateMessage{row.chain}, kStart);
    if (row.expected.empty()) {
      ASSERT_TRUE(accepted.has_value()) << failure_of(accepted);
      EXPECT_EQ(*accepted, good);
    } else {
      // Compares just the leading part, as long as the expected text, because the deserialization
      // error goes on with details that the row leaves open.
      EXPECT_EQ(protocol_text(accepted).substr(0, row.expected.size()), row.expected);
    }
  }

  // verify's own errors pass through unchanged, as crypto errors.
  const auto refused = check_server_certificate(CertificateMessage{{encoded(reserved_key)}}, kStart);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TarnError::crypto("Unsupported self-signed algorithm"));
}

// Both ends count as valid: kStart and kStart + kYear pass, and one second beyond either fails. A
// clock before the epoch arrives as nullopt and must be refused like an expired certificate, not
// read as time 0 or as a missing check.
TEST(HandshakeChecks, validity_window_includes_both_bounds) {
  const Bytes chain = encoded(server_certificate());
  const struct {
    const char* name;
    std::optional<std::uint64_t> now;
    bool valid;
  } rows[] = {
      {"first second", kStart, true},
      {"last second", kStart + kYear, true},
      {"one second early", kStart - 1, false},
      {"one second late", kStart + kYear + 1, false},
      {"clock before the Unix epoch", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto accepted = check_server_certificate(CertificateMessage{{chain}}, row.now);
    if (row.valid) {
      EXPECT_TRUE(accepted.has_value()) << failure_of(accepted);
    } else {
      EXPECT_EQ(protocol_text(accepted), "Certificate expired or not yet valid");
    }
  }
}

TEST(HandshakeChecks, finished_must_equal_the_own_transcript_digest) {
  const Bytes transcript = text_bytes("the five messages");
  // The digest depends on the suite as well as on the transcript: 48 bytes for this suite and 32
  // for Kyber512Falcon512Aes128. An encoded Finished puts an 8-byte count in front, which gives 8
  // + 48 = 56.
  const Bytes digest = transcript_digest(CipherSuite::Kyber768Falcon512Aes256, transcript);
  ASSERT_EQ(digest.size(), 48u) << "SHA-384 for this suite";
  EXPECT_EQ(Finished{digest}.encode().size(), 56u);

  Bytes flipped = digest;
  // Index 47 is the last of the 48 bytes, so a comparison that stopped early would wrongly accept
  // this digest.
  flipped[47] ^= 0x01;
  // The truncated digest is a true prefix of the right one, which a comparison over the shorter of
  // the two lengths would accept. The empty row is the extreme case of the same mistake.
  const Bytes truncated(digest.begin(), digest.end() - 1);
  const Bytes other_hash = transcript_digest(CipherSuite::Kyber512Falcon512Aes128, transcript);
  const struct {
    const char* name;
    Bytes received;
    bool accepted;
  } rows[] = {
      {"same digest", digest, true},
      {"last byte differs", flipped, false},
      {"one byte short", truncated, false},
      {"digest under another hash", other_hash, false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked =
        check_finished(Finished{row.received}, CipherSuite::Kyber768Falcon512Aes256, transcript);
    if (row.accepted) {
      EXPECT_TRUE(checked.has_value()) << failure_of(checked);
    } else {
      EXPECT_EQ(protocol_text(checked), "Finished verification failed");
    }
  }
}

TEST(HandshakeChecks, only_the_key_exchange_may_arrive_in_any_record_type) {
  const Bytes hello = ServerHello::answer({}, CipherSuite::Kyber768Falcon512Aes256).encode();
  EXPECT_TRUE(decode_handshake_message<ServerHello>(record_of(RecordType::Handshake, hello)).has_value());
  // The payload is the valid hello that was accepted just above, so the record type alone causes
  // this refusal.
  EXPECT_EQ(
      protocol_text(decode_handshake_message<ServerHello>(record_of(RecordType::ApplicationData, hello))),
      "Expected handshake message");
  EXPECT_EQ(protocol_text(decode_handshake_message<Finished>(record_of(RecordType::Alert, Bytes(56)))),
            "Expected handshake message");
  // One byte is too short for a ServerHello while the record type is right, so the failure comes
  // from decoding. The prefix "Deserialization failed: " is 24 characters long, hence the substr.
  const std::string garbled =
      protocol_text(decode_handshake_message<ServerHello>(record_of(RecordType::Handshake, {1})));
  EXPECT_EQ(garbled.substr(0, 24), "Deserialization failed: ") << garbled;

  const KeyExchange exchange{text_bytes("public key"), std::nullopt, std::nullopt};
  // The three types must give the same decoded value, which shows that the type is neither checked
  // nor allowed to influence decoding. The two-byte payload further down still fails, so the
  // leniency covers the record type and not the contents.
  for (const RecordType type : {RecordType::Handshake, RecordType::ApplicationData, RecordType::Alert}) {
    const auto decoded = decode_key_exchange(record_of(type, exchange.encode()));
    ASSERT_TRUE(decoded.has_value()) << failure_of(decoded);
    EXPECT_EQ(*decoded, exchange);
  }
  EXPECT_EQ(protocol_text(decode_key_exchange(record_of(RecordType::Handshake, {0, 0}))).substr(0, 24),
            "Deserialization failed: ");
}

// ---- Both roles in memory, from fixed inputs, through a wire that logs and may alter records ----

enum class Side { Initiator, Responder };

// Rewrite may change the index-th record in transit (counted over both directions from 0).
using Rewrite = std::function<void(std::size_t index, TarnRecord& record)>;

// Also serves as the queue entry in Exchange::run, where the record is still as sent. It is
// rewritten there just before it is copied into the log.
struct Travelled {
  Side from;
  TarnRecord record;  // as delivered, after any rewrite
};

// Fills the whole coin buffer with one byte value, so a single number in a test names a complete
// set of KEM coins and two calls with the same number give identical inputs.
StepInputs inputs_at(std::int64_t unix_seconds, std::uint8_t coin) {
  StepInputs inputs;
  inputs.now = at(unix_seconds);
  std::ranges::fill(inputs.kem_coins.span(), coin);
  return inputs;
}

// The values 0xC1 and 0x5E used by the callers make the client and server randoms easy to tell
// apart, so a mix-up of the two would show in the agreed values.
crypto::HandshakeRandom filled(std::uint8_t value) {
  crypto::HandshakeRandom random{};
  random.fill(value);
  return random;
}

// Exchange runs an initiator and a responder against each other until neither has anything
// more to say: the first record goes from the initiator's start, each record is handed to the
// other side as soon as it is made, and the responder gets its identity when it asks.
struct Exchange {
  // Both sides start without a pin or relay key. Tests that need either assign a new Handshake
  // here before run(), and the rewrite, identity and clocks must likewise be set before that call.
  Handshake initiator = Handshake::initiator(filled(0xC1));
  Handshake responder = Handshake::responder(filled(0x5E));
  Rewrite rewrite;
  // Given away by run(), so an Exchange can be run once. A certificate-less copy may be assigned
  // beforehand to make the responder create its own certificate.
  std::optional<SigningIdentity> identity = identity_copy();
  std::int64_t initiator_now = kStart;
  std::int64_t responder_now = kStart;

  std::vector<Travelled> log;
  std::optional<TarnError> initiator_error, responder_error;
  std::optional<TrafficSecrets> initiator_keys, responder_keys;
  bool identity_asked = false;

  void run() {
    std::deque<Travelled> in_transit;
    // Files one step's result under the side that produced it: an error is kept for outcome(),
    // records join the back of the queue in the order they were made, and keys are moved into the
    // member of that side. A failed step adds nothing to the queue, which is how a failure
    // silences its side.
    const auto take = [&](Side from, Result<HandshakeOutput> output) {
      if (!output) {
        (from == Side::Initiator ? initiator_error : responder_error) = output.error();
        return;
      }
      for (TarnRecord& record : output->records) in_transit.push_back({from, std::move(record)});
      if (output->keys) (from == Side::Initiator ? initiator_keys : responder_keys) = std::move(output->keys);
    };
    take(Side::Initiator, initiator.start());
    // Each pass either uses up the identity, which can happen once, or takes one record off the
    // queue. The loop therefore ends when nobody has produced anything new, whether the handshake
    // succeeded, failed or stalled.
    while (true) {
      // The identity is offered before the queue is looked at, because a responder waiting for it
      // takes no records, and with an empty queue the loop would otherwise end halfway. The
      // exchange with nullopt marks it as spent.
      if (responder.awaiting() == Awaiting::Identity && identity) {
        identity_asked = true;
        take(Side::Responder, responder.provide_identity(std::move(*std::exchange(identity, std::nullopt)),
                                                         inputs_at(responder_now, 0x22)));
        continue;
      }
      if (in_transit.empty()) break;
      Travelled travelled = std::move(in_transit.front());
      in_transit.pop_front();
      // Runs before the push, so log.size() is still the index of this record: 0 for the
      // ClientHello and 4 for the responder's key exchange. The log then holds the altered form,
      // the one the receiver saw.
      if (rewrite) rewrite(log.size(), travelled.record);
      log.push_back(travelled);
      const bool to_responder = travelled.from == Side::Initiator;
      Handshake& to = to_responder ? responder : initiator;
      // A side that has failed or finished gets no further records. They remain in the log, so the
      // log counts what was sent and not what was accepted.
      if (to.awaiting() != Awaiting::Record) continue;
      // The sides use different coins, 0x22 for the responder and 0x11 for the initiator. Passing
      // log.back() is fine because take adds to in_transit and leaves the log untouched during the
      // call.
      take(to_responder ? Side::Responder : Side::Initiator,
           to.receive(log.back().record,
                      to_responder ? inputs_at(responder_now, 0x22) : inputs_at(initiator_now, 0x11)));
    }
  }

  // outcome: "" when established, the text of a Protocol error (the display of any other), or
  // "waiting" for a side whose peer stopped answering.
  std::string outcome(Side side) const {
    const Handshake& handshake = side == Side::Initiator ? initiator : responder;
    const std::optional<TarnError>& error = side == Side::Initiator ? initiator_error : responder_error;
    // Success is looked at first and each side is judged alone, so one can report "" while the
    // other reports an error, as happens when just the responder's Finished is damaged.
    if (handshake.established() != nullptr) return "";
    if (!error) return "waiting";
    return error->kind() == TarnErrorKind::Protocol ? error->text() : error->display();
  }

  // Payload sizes without record headers, in the order of delivery and over both directions.
  std::vector<std::size_t> lengths() const {
    std::vector<std::size_t> out;
    for (const Travelled& t : log) out.push_back(t.record.payload.size());
    return out;
  }
};

// seals_to checks that what `from` seals with its send key opens with `to`'s receive key.
void expect_sealed_path(TrafficSecrets& from, TrafficSecrets& to, std::string_view text) {
  // The keys are moved out of from.send_key and to.recv_key, so a given direction can be tested
  // once per pair of secrets. The opposite direction uses the two members left over, which is why
  // both can be checked one after the other.
  RecordSealer sealer;
  sealer.set_key(std::move(from.send_key));
  RecordOpener opener;
  opener.set_key(std::move(to.recv_key));
  auto wire = sealer.seal(record_of(RecordType::ApplicationData, text_bytes(text)));
  ASSERT_TRUE(wire.has_value()) << failure_of(wire);
  // The header is read back from the sealed bytes instead of being rebuilt, and open() receives
  // what follows it. For "ping" that is 4 + 28 = 32 bytes after the header.
  auto header = RecordHeader::from_bytes(*wire);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(wire->size(), kRecordHeaderLen + text.size() + 28u) << "sealed: nonce and tag added";
  auto opened = opener.open(*header, Bytes(wire->begin() + kRecordHeaderLen, wire->end()));
  ASSERT_TRUE(opened.has_value()) << failure_of(opened);
  EXPECT_EQ(opened->payload, text_bytes(text));
}

TEST(HandshakeExchange, seven_plaintext_records_then_keys_that_match_across) {
  Exchange exchange;
  exchange.identity = identity_copy(false);  // the responder makes the certificate at its own time
  // After this call the outcome checks come before any use of established() or the keys, because
  // those are dereferenced below and exist for a side that succeeded.
  exchange.run();
  ASSERT_EQ(exchange.outcome(Side::Initiator), "");
  ASSERT_EQ(exchange.outcome(Side::Responder), "");
  EXPECT_EQ(exchange.initiator.state(), HandshakeState::Established);
  EXPECT_EQ(exchange.responder.state(), HandshakeState::Established);

  const std::vector<Side> senders = {Side::Initiator, Side::Responder, Side::Responder, Side::Initiator,
                                     Side::Responder, Side::Initiator, Side::Responder};
  // The key exchange sizes follow from the encoding. The initiator's is 8 + 1184 for the counted
  // public key plus one byte for each of two absent fields, 1194. The responder's has an empty key
  // (8), a present ciphertext (1 + 8 + 1088) and an absent signature (1), 1106.
  const std::vector<std::size_t> lengths = {
      99,            // ClientHello
      47,            // ServerHello
      8 + 8 + 1848,  // one self-signed Falcon-512 certificate
      1194,          // ML-KEM-768 public key
      1106,          // ML-KEM-768 ciphertext
      56,            // Finished: SHA-384 digest
      56,
  };
  // Must be an ASSERT: the loop below indexes senders and lengths by log position, and a longer
  // log would read past their seven entries.
  ASSERT_EQ(exchange.lengths(), lengths);
  for (std::size_t i = 0; i < exchange.log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(exchange.log[i].from, senders[i]);
    EXPECT_EQ(exchange.log[i].record.header.record_type, RecordType::Handshake);
    EXPECT_EQ(exchange.log[i].record.header.length, lengths[i]);
  }

  // The transcript is the first five payloads exactly as they travelled, the same on both sides.
  Bytes travelled;
  // Stops before records 5 and 6, the two Finished messages, since their digest is taken over the
  // first five payloads. With the sizes above that makes 99 + 47 + 1864 + 1194 + 1106 = 4310
  // bytes.
  for (std::size_t i = 0; i < 5; ++i) {
    const Bytes& p = exchange.log[i].record.payload;
    travelled.insert(travelled.end(), p.begin(), p.end());
  }
  const Established& initiator = *exchange.initiator.established();
  const Established& responder = *exchange.responder.established();
  EXPECT_EQ(initiator.agreed.transcript, travelled);
  EXPECT_EQ(responder.agreed.transcript, travelled);
  EXPECT_EQ(initiator.agreed.suite, CipherSuite::Kyber768Falcon512Aes256);
  EXPECT_EQ(responder.agreed.suite, CipherSuite::Kyber768Falcon512Aes256);
  EXPECT_EQ(initiator.agreed.client_random, filled(0xC1));
  EXPECT_EQ(responder.agreed.client_random, filled(0xC1));
  EXPECT_EQ(initiator.agreed.server_random, filled(0x5E));
  EXPECT_EQ(responder.agreed.server_random, filled(0x5E));

  ASSERT_TRUE(initiator.peer_certificate.has_value());
  // Compares the certificate the initiator received with the one the responder says it sent. The
  // responder had none at the start, so this also proves that it kept the one it made.
  EXPECT_EQ(initiator.peer_certificate, responder.certificate);
  EXPECT_EQ(initiator.peer_certificate->subject, "CN=tarn.server,O=TARN,C=US");
  EXPECT_EQ(responder.certificate->not_before, kStart) << "dated from the responder's step inputs";
  EXPECT_EQ(responder.certificate->subject_public_key.key, prototype_identity().keypair().public_key.bytes);

  // Each side's send key is the other's receive key.
  ASSERT_TRUE(exchange.initiator_keys && exchange.responder_keys);
  expect_sealed_path(*exchange.initiator_keys, *exchange.responder_keys, "ping");
  expect_sealed_path(*exchange.responder_keys, *exchange.initiator_keys, "pong");
}

// Everything random is an input, so the same inputs give the same bytes on the wire; the KEM
// coins alone change the key exchange and what follows it.
TEST(HandshakeExchange, the_same_inputs_give_the_same_records) {
  // Both runs use the default identity, which already carries the prototype's certificate, so no
  // certificate is made or signed during the exchange and the bytes can be compared record by
  // record.
  Exchange first;
  first.run();
  Exchange again;
  again.run();
  ASSERT_EQ(first.outcome(Side::Initiator), "");
  ASSERT_EQ(again.log.size(), first.log.size());
  for (std::size_t i = 0; i < first.log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again.log[i].record, first.log[i].record);
  }

  // Replays the first run's ServerHello and certificate to a third initiator. Neither depends on
  // the initiator's KEM coins, so the recorded ones are valid here, and the coin 0x12 in place of
  // 0x11 is the one difference when the key offer is made.
  Handshake driven = Handshake::initiator(filled(0xC1));
  ASSERT_TRUE(driven.start().has_value());
  ASSERT_TRUE(driven.receive(first.log[1].record, inputs_at(kStart, 0x11)).has_value());
  auto offer = driven.receive(first.log[2].record, inputs_at(kStart, 0x12));
  ASSERT_TRUE(offer.has_value()) << failure_of(offer);
  ASSERT_EQ(offer->records.size(), 1u);
  EXPECT_NE(offer->records[0], first.log[3].record) << "other coins, another KEM key pair";
}

// Each row changes one record in transit and says how each side ends: "" for success, the text
// of its Protocol error, or "any" for a side left short of Established by the other's failure.
TEST(HandshakeExchange, records_altered_in_transit) {
  // Toggles one bit and keeps the length, so the message often still decodes and the damage has to
  // be caught by a later check. Using at() makes an offset outside the payload throw instead of
  // changing unrelated memory.
  const auto flip = [](std::size_t target, std::size_t offset) -> Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.payload.at(offset) ^= 0x01;
    };
  };
  // Changes the header and leaves the payload alone. Rows that retype a key exchange still
  // succeed, which shows that the transcript covers payloads and not record types.
  const auto retype = [](std::size_t target, RecordType type) -> Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.header.record_type = type;
    };
  };
  const auto replace = [](std::size_t target, Bytes payload) -> Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.payload = payload;
    };
  };
  // Halves the payload, so a counted field announces more bytes than are left and decoding has to
  // notice it.
  const auto cut = [](std::size_t target) -> Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.payload.resize(record.payload.size() / 2);
    };
  };
  // Offset of the subject's first byte in the Certificate message: list count, byte-string
  // count, then version, serial number and issuer of the certificate.
  constexpr std::size_t kSubjectOffset = 8 + 8 + 1 + (8 + 16) + (8 + 26) + 8;

  // kSubjectOffset comes to 16 + 1 + 24 + 34 + 8 = 83. The KEM key offset, 8 + 1160, lies in the
  // last 32 of the key's 1184 bytes, where ML-KEM keeps the seed. A flipped ciphertext raises no
  // error by itself, because ML-KEM decapsulation then yields a different secret, so the
  // transcript comparison reveals it. In the row for the responder's Finished, the responder has
  // already succeeded and stays established.
  const struct {
    const char* name;
    Rewrite rewrite;
    std::string initiator;
    std::string responder;
  } rows[] = {
      {"nothing changed", {}, "", ""},
      // One changed byte in any of the five transcript messages: the responder, which checks
      // first, finds the initiator's Finished wrong.
      {"ClientHello random", flip(0, 2), "any", "Finished verification failed"},
      {"ClientHello second suite", flip(0, 47), "any", "Finished verification failed"},
      {"ServerHello random", flip(1, 2), "any", "Finished verification failed"},
      // In the public key's seed, so it stays a valid key to encapsulate to.
      {"initiator's KEM public key", flip(3, 8 + 1160), "any", "Finished verification failed"},
      {"responder's KEM ciphertext", flip(4, 100), "any", "Finished verification failed"},
      // ... except the certificate, whose signature check comes first.
      {"certificate subject", flip(2, kSubjectOffset), "Certificate verification failed", "any"},
      {"initiator's Finished", flip(5, 20), "any", "Finished verification failed"},
      {"responder's Finished", flip(6, 20), "Finished verification failed", ""},
      // Record types: only a key exchange may travel in another record type.
      {"initiator's KeyExchange as ApplicationData", retype(3, RecordType::ApplicationData), "", ""},
      {"responder's KeyExchange as Alert", retype(4, RecordType::Alert), "", ""},
      {"ServerHello as ApplicationData", retype(1, RecordType::ApplicationData), "Expected handshake message",
       "any"},
      {"ClientHello as ChangeCipherSpec", retype(0, RecordType::ChangeCipherSpec), "any",
       "Expected handshake message"},
      {"initiator's Finished as ApplicationData", retype(5, RecordType::ApplicationData), "any",
       "Expected handshake message"},
      {"empty certificate chain", replace(2, CertificateMessage{}.encode()), "Empty certificate chain",
       "any"},
      {"ServerHello cut short", cut(1), "Deserialization failed: ", "any"},
      {"certificate cut short", cut(2), "Deserialization failed: ", "any"},
      {"initiator's KeyExchange cut short", cut(3), "any", "Deserialization failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange exchange;
    exchange.rewrite = row.rewrite;
    exchange.run();
    // The sides are judged separately. "any" accepts an error of its own as well as "waiting",
    // since a side whose peer gave up may have seen nothing wrong itself.
    for (const auto& [side, expected] :
         {std::pair{Side::Initiator, row.initiator}, {Side::Responder, row.responder}}) {
      SCOPED_TRACE(side == Side::Initiator ? "initiator" : "responder");
      const std::string got = exchange.outcome(side);
      if (expected == "any") {
        EXPECT_NE(got, "");
      } else {
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        // Taking zero characters of whatever text gives "", so the prefix comparison above passes
        // for an empty expectation even when the side failed. This exact comparison is what really
        // demands success.
        if (expected.empty()) {
          EXPECT_EQ(got, "");
        }
      }
    }
    // A failed side hands out no keys.
    if (!row.initiator.empty()) {
      EXPECT_FALSE(exchange.initiator_keys.has_value());
    }
    if (!row.responder.empty()) {
      EXPECT_FALSE(exchange.responder_keys.has_value());
    }
  }
}

// Events the handshake must refuse: one stage takes exactly one kind of event, and a refused
// event leaves it where it was, so the right event still works afterwards.
TEST(HandshakeExchange, events_out_of_turn_are_refused_without_effect) {
  // A complete run supplies genuine records, so what gets refused below is the timing and not the
  // content. The same object is used again further down as an example of an established initiator.
  Exchange reference;
  reference.run();
  ASSERT_EQ(reference.outcome(Side::Initiator), "");
  const TarnRecord& server_hello = reference.log[1].record;

  const struct {
    const char* name;
    bool is_server;
    std::function<Result<HandshakeOutput>(Handshake&)> wrong;
    HandshakeState phase;
  } rows[] = {
      {"initiator given a record before starting", false,
       [&](Handshake& h) { return h.receive(server_hello, inputs_at(kStart, 1)); }, HandshakeState::Init},
      {"initiator given an identity", false,
       [](Handshake& h) { return h.provide_identity(identity_copy(), inputs_at(kStart, 1)); },
       HandshakeState::Init},
      {"responder told to start", true, [](Handshake& h) { return h.start(); }, HandshakeState::Init},
      {"responder given an identity before any hello", true,
       [](Handshake& h) { return h.provide_identity(identity_copy(), inputs_at(kStart, 1)); },
       HandshakeState::Init},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The randoms equal those of the reference run, so its recorded messages fit the new handshake
    // when the right event follows.
    Handshake handshake =
        row.is_server ? Handshake::responder(filled(0x5E)) : Handshake::initiator(filled(0xC1));
    const Awaiting before = handshake.awaiting();
    const auto refused = row.wrong(handshake);
    ASSERT_FALSE(refused.has_value());
    // An event out of turn is reported as Internal, unlike bad input from the peer, which gives a
    // Protocol error. The difference matters because the former leaves the handshake usable and
    // the latter ends it.
    EXPECT_EQ(refused.error().kind(), TarnErrorKind::Internal) << refused.error().display();
    EXPECT_EQ(handshake.state(), row.phase);
    EXPECT_EQ(handshake.awaiting(), before);
    // The right event still works.
    if (row.is_server) {
      EXPECT_TRUE(handshake.receive(reference.log[0].record, inputs_at(kStart, 1)).has_value());
    } else {
      EXPECT_TRUE(handshake.start().has_value());
    }
  }

  // A started initiator is not started again, and one established or failed takes nothing more.
  Handshake started = Handshake::initiator(filled(0xC1));
  ASSERT_TRUE(started.start().has_value());
  EXPECT_FALSE(started.start().has_value());
  EXPECT_EQ(started.state(), HandshakeState::ClientHello);
  EXPECT_EQ(reference.initiator.awaiting(), Awaiting::Nothing);
  // Replays the responder's Finished, which this initiator accepted earlier. It is refused now,
  // and the state and the established result must survive the refusal.
  EXPECT_FALSE(reference.initiator.receive(reference.log[6].record, inputs_at(kStart, 1)).has_value());
  EXPECT_EQ(reference.initiator.state(), HandshakeState::Established);
  ASSERT_NE(reference.initiator.established(), nullptr) << "a refused event does not end the handshake";

  Handshake failed = Handshake::initiator(filled(0xC1));
  ASSERT_TRUE(failed.start().has_value());
  // The contrast to the refusals above: this record comes when one is awaited but does not decode,
  // so the handshake ends. Even the correct ServerHello is turned away afterwards, and state()
  // keeps naming the phase it had reached.
  ASSERT_FALSE(failed.receive(record_of(RecordType::Handshake, {1}), inputs_at(kStart, 1)).has_value());
  EXPECT_EQ(failed.awaiting(), Awaiting::Nothing);
  EXPECT_EQ(failed.state(), HandshakeState::ClientHello) << "the last phase reached";
  EXPECT_FALSE(failed.receive(server_hello, inputs_at(kStart, 1)).has_value());
}

// A message in another's turn: each row feeds a side, after the real messages before it, a real
// message of the exchange that belongs elsewhere. It must fail there, not be taken for the
// awaited one, and leave the phase where it was.
TEST(HandshakeExchange, messages_in_the_wrong_order_fail_where_they_arrive) {
  Exchange reference;
  reference.run();
  ASSERT_EQ(reference.outcome(Side::Initiator), "");
  const auto& log = reference.log;

  // The reference records share one record type, so the type cannot tell a misplaced message from
  // the awaited one. For example, "ServerHello in place of KeyExchange" has delivered 2 and wrong
  // 1: the initiator takes records 1 and 2, then gets record 1 again where record 4 was due.
  const struct {
    const char* name;
    bool is_server;
    std::size_t delivered;  // how many of the side's own incoming messages go first
    std::size_t wrong;      // index in the reference log of the message given next
  } rows[] = {
      {"initiator: Certificate before ServerHello", false, 0, 2},
      {"initiator: Finished before ServerHello", false, 0, 6},
      {"initiator: ServerHello twice", false, 1, 1},
      {"initiator: KeyExchange before Certificate", false, 1, 4},
      {"initiator: Finished before Certificate", false, 1, 6},
      {"initiator: ServerHello in place of KeyExchange", false, 2, 1},
      {"initiator: Certificate in place of Finished", false, 3, 2},
      {"responder: KeyExchange before ClientHello", true, 0, 3},
      {"responder: Finished before ClientHello", true, 0, 5},
      {"responder: ClientHello in place of KeyExchange", true, 1, 0},
      {"responder: Finished in place of KeyExchange", true, 1, 5},
      {"responder: KeyExchange twice", true, 2, 3},
  };
  // Positions in the seven-record log that are addressed to each side, in order of arrival.
  // delivered counts along these lists, so 3 for the initiator means records 1, 2 and 4, after
  // which it waits for record 6.
  const std::vector<std::size_t> to_initiator = {1, 2, 4, 6};
  const std::vector<std::size_t> to_responder = {0, 3, 5};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Handshake handshake =
        row.is_server ? Handshake::responder(filled(0x5E)) : Handshake::initiator(filled(0xC1));
    // An initiator has to be started before it can take a record; otherwise the refusal would be
    // for a missing start and say nothing about the order of messages.
    if (!row.is_server) {
      ASSERT_TRUE(handshake.start().has_value());
    }
    const auto& incoming = row.is_server ? to_responder : to_initiator;
    for (std::size_t i = 0; i < row.delivered; ++i) {
      // The coin 0x11 is the one the initiator had in the reference run, so it makes the same KEM
      // key pair and the recorded ciphertext belongs to it.
      ASSERT_TRUE(handshake.receive(log[incoming[i]].record, inputs_at(kStart, 0x11)).has_value());
      // The responder asks for its identity after the ClientHello and takes no further record
      // until it has one, so this has to happen between two deliveries.
      if (handshake.awaiting() == Awaiting::Identity) {
        ASSERT_TRUE(handshake.provide_identity(identity_copy(), inputs_at(kStart, 0x22)).has_value());
      }
    }
    const HandshakeState before = handshake.state();
    const auto taken = handshake.receive(log[row.wrong].record, inputs_at(kStart, 0x11));
    EXPECT_FALSE(taken.has_value()) << "taken for the awaited message";
    EXPECT_EQ(handshake.state(), before);
    EXPECT_EQ(handshake.established(), nullptr);
  }
}

// The relay's long-lived identity key, made once: Falcon key generation is slow.
const std::shared_ptr<const velantra_pqc::SignKeypair>& relay_key() {
  // Shared as a pointer to const, so tests and keyed responders can hold the same key pair without
  // copying it and cannot change it for one another.
  static const auto key = [] {
    auto made = generate_signing_keypair();
    EXPECT_TRUE(made.has_value()) << failure_of(made);
    return std::make_shared<const velantra_pqc::SignKeypair>(std::move(*made));
  }();
  return key;
}

// Each row pins the initiator (or not), keys the responder (or not) and may rewrite the
// responder's KeyExchange in transit; a refused responder must leave the initiator failing
// with the one relay text and sending nothing after the key exchange.
TEST(HandshakeExchange, a_pinned_initiator_accepts_only_the_pinned_relay_proving_this_handshake) {
  // The pin is derived from the relay's public key alone, so it can be computed before any
  // handshake. The wrong pin differs in a single bit of byte 31, which a comparison of a shorter
  // prefix would miss.
  const RelayFingerprint right_pin = relay_fingerprint(relay_key()->public_key.bytes);
  RelayFingerprint wrong_pin = right_pin;
  wrong_pin[31] ^= 0x01;
  // rewrite_proof replaces the proof in the responder's KeyExchange (record 4).
  const auto rewrite_proof = [](std::function<std::optional<Bytes>(const KeyExchange&)> make) -> Rewrite {
    return [make](std::size_t index, TarnRecord& record) {
      if (index != 4) return;
      // Decodes the message, swaps the signature field and encodes it again, so the ciphertext
      // stays genuine and the proof is the one thing wrong. Proofs differ in size, therefore the
      // header length is set anew to match the payload.
      auto answer = KeyExchange::decode(record.payload);
      ASSERT_TRUE(answer.has_value());
      answer->signature = make(*answer);
      record.payload = answer->encode();
      record.header.length = static_cast<std::uint16_t>(record.payload.size());
    };
  };
  // Here the public key matches the pin and the ciphertext is the one actually sent. Nothing but
  // the transcript is foreign, so the row fails unless the signature is checked against this
  // handshake.
  const auto over_other_transcript = rewrite_proof([](const KeyExchange& answer) {
    // The right key's signature, made for another handshake's transcript.
    return make_relay_proof(*relay_key(), text_bytes("another handshake"), *answer.kem_ciphertext).value();
  });
  const auto copied_key_bad_signature = rewrite_proof([](const KeyExchange&) {
    // An attacker can copy the public key, but not sign with it.
    return RelayProof{relay_key()->public_key.bytes, Bytes(600, 0x5A)}.encode();
  });
  // Changes one bit in the middle of the signature and leaves the public key intact, so the proof
  // decodes and matches the pin, and the signature verification must refuse it.
  const auto flipped_signature = rewrite_proof([](const KeyExchange& answer) {
    auto proof = RelayProof::decode(*answer.signature).value();
    proof.signature.at(proof.signature.size() / 2) ^= 0x01;
    return proof.encode();
  });
  const auto stripped = rewrite_proof([](const KeyExchange&) { return std::nullopt; });

  const struct {
    const char* name;
    std::optional<RelayFingerprint> pin;
    bool keyed_responder;
    Rewrite rewrite;
    bool connects;
  } rows[] = {
      {"right pin", right_pin, true, {}, true},
      {"no pin, keyed relay: the proof is not looked at", std::nullopt, true, {}, true},
      {"wrong pin", wrong_pin, true, {}, false},
      {"certificate-only responder: no proof", right_pin, false, {}, false},
      {"proof stripped in transit", right_pin, true, stripped, false},
      {"signature over another transcript", right_pin, true, over_other_transcript, false},
      {"copied public key, forged signature", right_pin, true, copied_key_bad_signature, false},
      {"one signature bit flipped", right_pin, true, flipped_signature, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange exchange;
    // The handshakes are replaced before run(). A row without a pin hands over nullopt, which asks
    // for no relay proof, and a row without a key leaves the default responder, which sends none.
    exchange.initiator = Handshake::initiator(filled(0xC1), {row.pin});
    if (row.keyed_responder) exchange.responder = Handshake::responder(filled(0x5E), {relay_key()});
    exchange.rewrite = row.rewrite;
    exchange.run();
    if (row.connects) {
      EXPECT_EQ(exchange.outcome(Side::Initiator), "");
      EXPECT_EQ(exchange.outcome(Side::Responder), "");
      EXPECT_EQ(exchange.log.size(), 7u);
      continue;
    }
    // The same text is expected for a missing proof, a wrong key and a bad signature. The log
    // length matters too: a rewritten proof also alters the initiator's transcript, so a skipped
    // proof check would show up later as a Finished mismatch, after a sixth record. Five records
    // prove that the initiator stopped at the key exchange.
    EXPECT_EQ(exchange.outcome(Side::Initiator), "Relay authentication failed");
    EXPECT_EQ(exchange.initiator.state(), HandshakeState::Certificate);
    EXPECT_EQ(exchange.outcome(Side::Responder), "waiting");
    // Nothing after the key exchange: not even the initiator's Finished.
    EXPECT_EQ(exchange.log.size(), 5u);
  }
}

// Rebuilds the signed bytes by hand and verifies them with the signature library directly, so a
// change in what is signed fails here even if the making and checking code were changed together.
// The initiator has no pin, since the subject is the responder's output.
TEST(HandshakeExchange, a_keyed_responder_signs_its_key_exchange_over_the_transcript) {
  Exchange exchange;
  exchange.responder = Handshake::responder(filled(0x5E), {relay_key()});
  exchange.run();
  ASSERT_EQ(exchange.outcome(Side::Initiator), "");
  const auto answer = KeyExchange::decode(exchange.log[4].record.payload);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->signature.has_value());
  const auto proof = RelayProof::decode(*answer->signature);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->public_key, relay_key()->public_key.bytes);
  // Signed bytes: the label, the first four messages as they travelled, the ciphertext.
  Bytes signed_bytes(kRelayAuthLabel.begin(), kRelayAuthLabel.end());
  // Stops at four messages because the fifth is the key exchange that carries the signature and
  // cannot be covered by it as a whole. Its ciphertext is added separately below, which ties the
  // proof to this KEM result.
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes& p = exchange.log[i].record.payload;
    signed_bytes.insert(signed_bytes.end(), p.begin(), p.end());
  }
  signed_bytes.insert(signed_bytes.end(), answer->kem_ciphertext->begin(), answer->kem_ciphertext->end());
  const auto verified = velantra_pqc::sign::verify(
      relay_key()->public_key, signed_bytes,
      velantra_pqc::Signature{proof->signature, velantra_pqc::SignAlgorithm::Falcon512});
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

// The responder's clock stays at kStart while the initiator's moves, so the certificate is the
// same in each row and the initiator's step time decides. A refusal leaves the phase at
// ServerHello, because the certificate message was not accepted.
TEST(HandshakeExchange, certificate_validity_follows_the_initiators_clock) {
  const struct {
    const char* name;
    std::int64_t initiator_now;
    bool accepted;
  } rows[] = {
      {"the certificate's first second", static_cast<std::int64_t>(kStart), true},
      {"the certificate's last second", static_cast<std::int64_t>(kStart + kYear), true},
      {"a second before it was made", static_cast<std::int64_t>(kStart) - 1, false},
      {"a second after it ran out", static_cast<std::int64_t>(kStart + kYear) + 1, false},
      {"a clock before the Unix epoch", -5, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange exchange;
    exchange.identity = identity_copy(false);
    exchange.initiator_now = row.initiator_now;
    exchange.run();
    if (row.accepted) {
      EXPECT_EQ(exchange.outcome(Side::Initiator), "");
    } else {
      EXPECT_EQ(exchange.outcome(Side::Initiator), "Certificate expired or not yet valid");
      EXPECT_EQ(exchange.initiator.state(), HandshakeState::ServerHello);
    }
  }
}

// ---- Scripted responders: what a peer may do that this library's own responder never does ----

struct Script {
  // The defaults describe a cooperative responder; a test changes the suite to name one freely or
  // drops the ciphertext to send an empty key exchange.
  CipherSuite suite = CipherSuite::Kyber768Falcon512Aes256;
  bool send_ciphertext = true;
};

// sent holds payloads in order: the hello, then the key offer, then the Finished, as far as the
// initiator got. On a refusal its size tells how much was sent before the failure.
struct Scripted {
  Handshake initiator = Handshake::initiator(filled(0xC1));
  Result<void> result;
  std::vector<Bytes> sent;  // the initiator's payloads
};

// scripted_responder plays the responder's part against an initiator with a free hand: any
// suite, and a key exchange without a ciphertext. Its Finished is honest: the digest of its own
// transcript.
Scripted scripted_responder(Script script) {
  Scripted run;
  Bytes transcript;
  // Must be called for the first five messages in the order they travel, the initiator's included,
  // or the digest in the final Finished will not equal the initiator's own.
  const auto append = [&transcript](const Bytes& b) {
    transcript.insert(transcript.end(), b.begin(), b.end());
  };
  // feed gives the initiator one payload and keeps what it answers; false once it has failed.
  const auto feed = [&](Bytes payload) {
    auto output =
        run.initiator.receive(record_of(RecordType::Handshake, std::move(payload)), inputs_at(kStart, 0x11));
    if (!output) {
      run.result = std::unexpected(output.error());
      return false;
    }
    for (const TarnRecord& r : output->records) run.sent.push_back(r.payload);
    return true;
  };
  auto hello = run.initiator.start();
  if (!hello) return {std::move(run.initiator), std::unexpected(hello.error()), {}};
  run.sent.push_back(hello->records.at(0).payload);
  append(run.sent.back());

  const Bytes server_hello = ServerHello::answer({}, script.suite).encode();
  append(server_hello);
  if (!feed(server_hello)) return run;
  const Bytes chain = CertificateMessage{{encoded(server_certificate())}}.encode();
  append(chain);
  if (!feed(chain)) return run;
  // Once the certificate has been accepted, the newest payload from the initiator is its key
  // exchange. It is read before the next feed, which adds the initiator's Finished behind it.
  const Bytes offer = run.sent.back();
  append(offer);

  KeyExchange answer;
  // Encapsulates to the offered key for the chosen suite and keeps the ciphertext alone. The
  // shared secret can be dropped, because the Finished sent below is a digest of the transcript
  // and this side opens no traffic.
  if (script.send_ciphertext) {
    auto decoded = KeyExchange::decode(offer);
    auto encapsulation =
        crypto::kyber::encapsulate({decoded.value().kem_public_key, crypto::kem_algorithm(script.suite)});
    EXPECT_TRUE(encapsulation.has_value()) << failure_of(encapsulation);
    answer.kem_ciphertext = encapsulation.value().ciphertext.bytes;
  }
  const Bytes answer_bytes = answer.encode();
  append(answer_bytes);
  if (!feed(answer_bytes)) return run;
  // The digest is computed before this message is sent and leaves it out, matching the rule that
  // the transcript ends with the key exchange.
  if (!feed(Finished{transcript_digest(script.suite, transcript)}.encode())) return run;
  run.result = {};
  return run;
}

// For accepted suites the sizes prove that the named suite was really used. The second choice
// gives 8 + 800 + 1 + 1 = 810 bytes of key exchange and 8 + 32 = 40 of Finished, against 1194 and
// 56 for the first. For refused ones a key size of 0 marks the row, and the error must carry the
// code of the suite that was named.
TEST(HandshakeScripted, initiator_takes_only_a_suite_it_offered) {
  const struct {
    const char* name;
    CipherSuite named;
    std::size_t public_key_bytes;  // 0: refused
    std::size_t digest_bytes;
  } rows[] = {
      {"its first choice", CipherSuite::Kyber768Falcon512Aes256, 1184, 48},
      {"its second choice", CipherSuite::Kyber512Falcon512Aes128, 800, 32},
      // A peer in the middle must not pick a suite the initiator never agreed to run.
      {"a larger suite it did not offer", CipherSuite::Kyber1024Falcon1024Aes256, 0, 0},
      {"the same KEM with another AEAD", CipherSuite::Kyber768Falcon512ChaCha20, 0, 0},
      {"a signature-based KEM", CipherSuite::SphincsKemFalcon512Aes128, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted run = scripted_responder({row.named, true});
    if (row.public_key_bytes == 0) {
      ASSERT_FALSE(run.result.has_value());
      EXPECT_EQ(run.result.error(), TarnError::unsupported_cipher_suite(crypto::suite_code(row.named)));
      EXPECT_EQ(run.initiator.state(), HandshakeState::ClientHello);
      EXPECT_EQ(run.sent.size(), 1u) << "nothing sent after the hello";
      continue;
    }
    ASSERT_TRUE(run.result.has_value()) << failure_of(run.result);
    ASSERT_NE(run.initiator.established(), nullptr);
    EXPECT_EQ(run.initiator.established()->agreed.suite, row.named);
    ASSERT_EQ(run.sent.size(), 3u);
    EXPECT_EQ(run.sent[1].size(), 8u + row.public_key_bytes + 1u + 1u);
    EXPECT_EQ(run.sent[2].size(), 8u + row.digest_bytes);
  }
}

// An absent ciphertext is not refused when the key exchange arrives: the initiator goes on to send
// its Finished and accepts the peer's. Without a KEM secret there are no keys waiting, so the last
// step fails and the handshake does not become established.
TEST(HandshakeScripted, key_exchange_without_ciphertext_fails_at_activation) {
  Scripted run = scripted_responder({CipherSuite::Kyber768Falcon512Aes256, false});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error(), TarnError::protocol("No pending keys to activate"));
  EXPECT_EQ(run.initiator.state(), HandshakeState::Finished) << "both Finished messages were exchanged";
  EXPECT_EQ(run.sent.size(), 3u);
}

// The hello is well formed, so decoding succeeds and the suite choice is what refuses it. The
// phase stays at Init and the handshake then awaits nothing, which means the failure is final.
TEST(HandshakeScripted, responder_refuses_an_offer_without_its_suite_before_answering) {
  ClientHello hello = ClientHello::offer({});
  hello.cipher_suites = {CipherSuite::Kyber512Falcon512Aes128};
  Handshake responder = Handshake::responder(filled(0x5E));
  const auto answered =
      responder.receive(record_of(RecordType::Handshake, hello.encode()), inputs_at(kStart, 1));
  EXPECT_EQ(protocol_text(answered), "No supported cipher suite");
  EXPECT_EQ(responder.state(), HandshakeState::Init);
  EXPECT_EQ(responder.awaiting(), Awaiting::Nothing) << "no identity asked for a refused peer";
}

// ---- Debug lines -------------------------------------------------------------------------------

[[noreturn]] void run_logged_handshake() {
  // The death test matches its pattern against the child's standard error, so standard output is
  // pointed there first. The filter variable has to be set before init() for the debug lines to be
  // enabled.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setenv(log::kFilterVariable, "tarn::core::handshake=debug,tarn::core::state_machine=debug", 1);
  if (!init().has_value()) std::_Exit(2);
  Exchange exchange;
  exchange.run();
  // _Exit does not flush stdio buffers, so without this call buffered log lines would be lost and
  // the pattern would not match. Exit code 2 stands for a failed init and 3 for an exchange that
  // did not establish both sides.
  std::fflush(stdout);
  std::_Exit(exchange.initiator.established() && exchange.responder.established() ? 0 : 3);
}

// The "threadsafe" style starts the test program afresh for the child, so logging is set up there
// without leftovers from earlier tests. The pattern fixes the order of the milestones and lets
// other lines stand between them, which is needed because both roles log into the same stream. The
// 56 bytes are the 8-byte count and the 48-byte digest.
TEST(HandshakeLog, milestones_and_state_changes_are_debug_lines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_logged_handshake(), testing::ExitedWithCode(0),
              "tarn::core::state_machine: State transition: Init -> ClientHello"
              "(.|\n)*tarn::core::handshake: Sending Finished message \\(56 bytes\\)"
              "(.|\n)*State transition: CertificateVerify -> Finished"
              "(.|\n)*tarn::core::handshake: Encryption activated for application data"
              "(.|\n)*State transition: Finished -> Established");
}

}  // namespace
}  // namespace tarn::core
