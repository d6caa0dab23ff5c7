/*
 * Tests the handshake from the inside out: first its pure check functions on hand-built messages,
 * then two complete peers, and last one peer against a scripted coroutine. The fixture joins both
 * peers through a relay that numbers the records it passes, logs them and can rewrite one on the
 * way, so tests refer to messages by index: 0 and 1 are the hellos, 2 the certificate, 3 and 4 the
 * key exchanges, 5 and 6 the Finished messages. A test calls start() before it runs anything, and
 * afterwards compares results, states and the relay's log. Falcon keys are slow to make, so a
 * certificate and a relay key are built once and shared.
 */
#include "tarn/core/handshake.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "loopback.hpp"
#include "tarn/crypto/kyber.hpp"
#include "tarn/init.hpp"
#include "tarn/log.hpp"
#include "tarn/transport.hpp"
#include "test_support.hpp"

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::certificate::TarnCertificate;
using std::chrono::seconds;
using std::chrono::system_clock;
using test::failure_of;
using test::From;
using test::text_bytes;

constexpr std::uint64_t kStart = 1'700'000'000;  // a fixed "now" for certificates, in Unix seconds
// Taken from the certificate code rather than written out, so the window tests below still probe
// the exact last second if the validity period changes.
constexpr std::uint64_t kYear = crypto::certificate::kValiditySeconds;

// The argument is signed so that a test can name a moment before 1970, such as -5.
system_clock::time_point at(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// The lambda holds its own copy of the time point, so the clock returns the same instant on each
// call and may outlive this function's argument.
WallClock fixed_clock(std::int64_t unix_seconds) {
  return [t = at(unix_seconds)] { return t; };
}

// The error text of a failed Protocol result, or a description of anything else.
template <class T>
std::string protocol_text(const Result<T>& result) {
  // Success and other error kinds come back as text too, so a plain EXPECT_EQ against the wanted
  // message fails with a readable explanation instead of reading an error that isn't there.
  if (result.has_value()) return "no error";
  if (result.error().kind() != TarnErrorKind::Protocol)
    return "not a protocol error: " + result.error().display();
  return result.error().text();
}

// Braced initialisers are evaluated left to right, so the header reads payload.size() before the
// payload is moved away; swapping them would record the size of a moved-from buffer. The length
// field has 16 bits, so a payload must stay below 65,536 bytes to keep its true length.
TarnRecord record_of(RecordType type, Bytes payload) {
  return TarnRecord{{type, kRecordVersion, static_cast<std::uint16_t>(payload.size())}, std::move(payload)};
}

// One certificate made once for the pure checks below: Falcon key generation is slow.
const TarnCertificate& server_certificate() {
  // A function-local static runs the lambda on the first call and hands out the same certificate
  // afterwards. Callers that need a variation copy it first. The fixed clock makes its validity
  // begin at kStart, which the window tests rely on.
  static const TarnCertificate certificate = [] {
    auto identity = make_signing_identity(fixed_clock(kStart));
    EXPECT_TRUE(identity.has_value()) << failure_of(identity);
    return *identity->certificate();
  }();
  return certificate;
}

// value() throws if encoding fails, which ends the calling test as a failure rather than passing
// on an empty buffer.
Bytes encoded(const TarnCertificate& certificate) {
  return certificate.encode().value();
}

// ---- Pure checks -------------------------------------------------------------------------------

TEST(HandshakeChecks, responder_picks_its_suite_wherever_it_is_offered) {
  // The responder has one suite and looks for it anywhere in the offer, so the initiator's order
  // of preference doesn't matter: an offer of Kyber1024 first and Kyber768 second still gives
  // Kyber768. A suite sharing the KEM and signature but not the AEAD is no match.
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
    // offer() supplies a well-formed hello, and then just the suite list is replaced, so the rows
    // differ in nothing else.
    ClientHello hello = ClientHello::offer({});
    hello.cipher_suites = row.offer;
    const auto chosen = choose_cipher_suite(hello);
    if (row.accepted) {
      // Comparing the whole Result with a suite also covers failure: an error is unequal to any
      // suite, so nothing needs unwrapping first.
      EXPECT_EQ(chosen, CipherSuite::Kyber768Falcon512Aes256);
    } else {
      EXPECT_EQ(protocol_text(chosen), "No supported cipher suite");
    }
  }
}

// The rows follow the order of the checks: a chain must be non-empty, its first entry must decode,
// and the signature must then verify. A later entry is neither needed nor inspected: garbage after
// a good certificate is accepted, and a good certificate after garbage doesn't rescue the chain.
TEST(HandshakeChecks, certificate_chain_is_checked_in_order) {
  const TarnCertificate& good = server_certificate();
  TarnCertificate altered_subject = good;
  // Index 3 is the first letter after "CN=". The length stays the same, so the altered certificate
  // still encodes and decodes, and the failure comes from the old signature no longer matching the
  // new subject.
  altered_subject.subject[3] = 'X';
  TarnCertificate reserved_key = good;
  // An algorithm that verify doesn't support makes it return an error of its own, a different path
  // from a signature that was checked and found wrong.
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
    // kStart is the certificate's first valid second, so the validity check can't be what decides
    // a row here.
    const auto accepted = check_server_certificate(CertificateMessage{row.chain}, kStart);
    if (row.expected.empty()) {
      ASSERT_TRUE(accepted.has_value()) << failure_of(accepted);
      EXPECT_EQ(*accepted, good);
    } else {
      // Only the length of the expected text is compared, because a decoding failure appends its
      // own detail after the colon.
      EXPECT_EQ(protocol_text(accepted).substr(0, row.expected.size()), row.expected);
    }
  }

  // verify's own errors pass through unchanged, as crypto errors.
  const auto refused = check_server_certificate(CertificateMessage{{encoded(reserved_key)}}, kStart);
  ASSERT_FALSE(refused.has_value());
  // The whole error is compared, kind included; protocol_text would fold a crypto error into its
  // "not a protocol error" description.
  EXPECT_EQ(refused.error(), TarnError::crypto("Unsupported self-signed algorithm"));
}

TEST(HandshakeChecks, validity_window_includes_both_bounds) {
  const Bytes chain = encoded(server_certificate());
  // Probes both sides of each bound: kStart passes and kStart - 1 fails, kStart + kYear passes and
  // one second more fails. An off-by-one in either comparison breaks exactly one of these rows.
  const struct {
    const char* name;
    // Unix seconds are unsigned here, so a clock set before 1970 has no number to give and is
    // passed as nullopt. It must be refused rather than wrapped into a huge value.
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
  const Bytes digest = transcript_digest(CipherSuite::Kyber768Falcon512Aes256, transcript);
  ASSERT_EQ(digest.size(), 48u) << "SHA-384 for this suite";
  // An 8-byte count followed by the 48 digest bytes gives 56, the size seen again in the relay's
  // log and in the debug line.
  EXPECT_EQ(Finished{digest}.encode().size(), 56u);

  Bytes flipped = digest;
  // Index 47 is the last byte of the 48, so a comparison that stops early would miss this change.
  flipped[47] ^= 0x01;
  // The 47 bytes that remain all match, so this row fails only if the lengths are compared as well
  // as the contents.
  const Bytes truncated(digest.begin(), digest.end() - 1);
  // The transcript is the same but is digested for another suite, which shows that the suite
  // passed to check_finished selects the hash.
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
  // The same bytes are used for the accepted and the refused case, so the record type alone makes
  // the difference.
  const Bytes hello = ServerHello::answer({}, CipherSuite::Kyber768Falcon512Aes256).encode();
  EXPECT_TRUE(decode_handshake_message<ServerHello>(record_of(RecordType::Handshake, hello)).has_value());
  EXPECT_EQ(
      protocol_text(decode_handshake_message<ServerHello>(record_of(RecordType::ApplicationData, hello))),
      "Expected handshake message");
  // The type is checked before the payload is decoded, so the 56 zero bytes never have to form a
  // real Finished message.
  EXPECT_EQ(protocol_text(decode_handshake_message<Finished>(record_of(RecordType::Alert, Bytes(56)))),
            "Expected handshake message");
  const std::string garbled =
      protocol_text(decode_handshake_message<ServerHello>(record_of(RecordType::Handshake, {1})));
  // "Deserialization failed: " is 24 characters long; what follows is the decoder's own detail and
  // is left open.
  EXPECT_EQ(garbled.substr(0, 24), "Deserialization failed: ") << garbled;

  const KeyExchange exchange{text_bytes("public key"), std::nullopt, std::nullopt};
  // decode_key_exchange ignores the record type, unlike the decoder above, so the same payload
  // must give an equal message under all three types.
  for (const RecordType type : {RecordType::Handshake, RecordType::ApplicationData, RecordType::Alert}) {
    const auto decoded = decode_key_exchange(record_of(type, exchange.encode()));
    ASSERT_TRUE(decoded.has_value()) << failure_of(decoded);
    EXPECT_EQ(*decoded, exchange);
  }
  // Two bytes can't hold the 8-byte count that opens the message, so accepting any record type
  // doesn't mean accepting any payload.
  EXPECT_EQ(protocol_text(decode_key_exchange(record_of(RecordType::Handshake, {0, 0}))).substr(0, 24),
            "Deserialization failed: ");
}

// ---- Both roles over loopback, through a relay that logs and may alter records ------------------

// A record as the relay saw it: who sent it, its type and its payload length.
struct Seen {
  From from;
  RecordType type;
  std::size_t length;
  // Lets a test compare a whole log with its expected list in one EXPECT_EQ.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Seen. Without it a mismatch in the log would print as raw bytes.
void PrintTo(const Seen& seen, std::ostream* os) {
  *os << (seen.from == From::Initiator ? "initiator " : "responder ") << record_type_name(seen.type) << " "
      << seen.length;
}

struct Ending {
  Result<void> result;
  HandshakeState state;
};

// run_closing runs a handshake and, like a connection that gives up, closes its transport on
// failure so the peer sees the end of the stream instead of waiting.
asio::awaitable<Result<void>> run_closing(HandshakeContext& context,
                                          std::shared_ptr<TarnTransport> transport) {
  auto done = co_await context.handshake();
  // Closing before returning matters because the peer may be waiting in a receive. run_both needs
  // both coroutines to end, and the end of the stream is what releases the other one.
  if (!done) transport->close();
  co_return done;
}

// Holds one relay and two peers. Calling start() again replaces them all, which lets a table test
// give each row fresh sockets, transports and contexts on the same io_context.
class HandshakeTest : public testing::Test {
 protected:
  // start builds both peers around a relay; the options go to the initiator and responder.
  void start(test::Rewrite rewrite = {}, HandshakeOptions initiator = {}, HandshakeOptions responder = {}) {
    // The relay comes first because it makes the sockets. Each transport then takes one of them by
    // move, and each context shares its transport with the fixture, so tests can keep sending on
    // it after the handshake.
    relay_ = std::make_unique<test::Relay>(ctx_, std::move(rewrite));
    relay_->start(ctx_);
    initiator_transport_ = TarnTransport::create(std::move(relay_->initiator_socket));
    responder_transport_ = TarnTransport::create(std::move(relay_->responder_socket));
    // The first argument selects the role: false for the initiator, true for the responder.
    initiator_ = std::make_unique<HandshakeContext>(false, initiator_transport_, std::move(initiator));
    responder_ = std::make_unique<HandshakeContext>(true, responder_transport_, std::move(responder));
  }

  // Drives both handshakes together on ctx_, since each side waits for messages from the other.
  // The pair holds the initiator's result first and the responder's second.
  std::pair<Result<void>, Result<void>> run_handshakes() {
    return test::run_both(ctx_, run_closing(*initiator_, initiator_transport_),
                          run_closing(*responder_, responder_transport_));
  }

  // Reduces the log to sender, type and size, because the payloads hold fresh random values and
  // keys that can't be listed in advance.
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const auto& r : relay_->log())
      out.push_back({r.from, r.record.header.record_type, r.record.payload.size()});
    return out;
  }

  // Declared first, so it is destroyed last: the relay and the transports hold sockets that belong
  // to this context and must be gone before it.
  asio::io_context ctx_;
  std::unique_ptr<test::Relay> relay_;
  std::shared_ptr<TarnTransport> initiator_transport_;
  std::shared_ptr<TarnTransport> responder_transport_;
  std::unique_ptr<HandshakeContext> initiator_;
  std::unique_ptr<HandshakeContext> responder_;
};

TEST_F(HandshakeTest, seven_plaintext_records_then_both_directions_sealed) {
  start();
  auto [initiator, responder] = run_handshakes();
  ASSERT_TRUE(initiator.has_value()) << failure_of(initiator);
  ASSERT_TRUE(responder.has_value()) << failure_of(responder);
  EXPECT_EQ(initiator_->state(), HandshakeState::Established);
  EXPECT_EQ(responder_->state(), HandshakeState::Established);
  EXPECT_EQ(initiator_->cipher_suite(), CipherSuite::Kyber768Falcon512Aes256);
  EXPECT_EQ(responder_->cipher_suite(), CipherSuite::Kyber768Falcon512Aes256);

  constexpr auto H = RecordType::Handshake;
  // The key exchange sizes come from an 8-byte count for the public key and one presence byte for
  // each optional field. The initiator sends 8 + 1184 + 1 + 1 = 1194. The responder leaves the
  // public key empty and sends 8 + 1 + 8 + 1088 + 1 = 1106, the second 8 being the ciphertext's
  // count.
  const std::vector<Seen> expected = {
      {From::Initiator, H, 99},            // ClientHello
      {From::Responder, H, 47},            // ServerHello
      {From::Responder, H, 8 + 8 + 1848},  // one self-signed Falcon-512 certificate
      {From::Initiator, H, 1194},          // ML-KEM-768 public key
      {From::Responder, H, 1106},          // ML-KEM-768 ciphertext
      {From::Initiator, H, 56},            // Finished: SHA-384 digest
      {From::Responder, H, 56},
  };
  EXPECT_EQ(seen(), expected);

  // The transcript is the first five payloads exactly as they travelled, the same on both sides.
  Bytes travelled;
  // Stops before records 5 and 6: a Finished message carries the digest of the transcript, so it
  // can't be part of it.
  for (std::size_t i = 0; i < 5; ++i) {
    const Bytes& p = relay_->log()[i].record.payload;
    travelled.insert(travelled.end(), p.begin(), p.end());
  }
  EXPECT_TRUE(std::ranges::equal(initiator_->transcript(), travelled));
  EXPECT_TRUE(std::ranges::equal(responder_->transcript(), travelled));

  ASSERT_TRUE(initiator_->peer_certificate().has_value());
  EXPECT_EQ(initiator_->peer_certificate(), responder_->certificate());
  // The text is 26 bytes long. The certificate is self-signed, so its issuer has that length too,
  // which is where the 26 in kSubjectOffset further down comes from.
  EXPECT_EQ(initiator_->peer_certificate()->subject, "CN=tarn.server,O=TARN,C=US");
  EXPECT_FALSE(initiator_->has_signing_identity())
      << "the initiator sends no certificate and needs no key pair";
  EXPECT_TRUE(responder_->has_signing_identity());

  // Keys are installed: each side's next record is sealed and opens at the other.
  auto [to_responder, at_responder] = test::run_both(
      ctx_, initiator_transport_->send_record(record_of(RecordType::ApplicationData, text_bytes("ping"))),
      responder_transport_->recv_record());
  ASSERT_TRUE(at_responder.has_value()) << failure_of(at_responder);
  EXPECT_EQ(at_responder->payload, text_bytes("ping"));
  auto [to_initiator, at_initiator] = test::run_both(
      ctx_, responder_transport_->send_record(record_of(RecordType::ApplicationData, text_bytes("pong"))),
      initiator_transport_->recv_record());
  ASSERT_TRUE(at_initiator.has_value()) << failure_of(at_initiator);
  EXPECT_EQ(at_initiator->payload, text_bytes("pong"));
  EXPECT_EQ(relay_->log()[7].record.payload.size(), 4u + 28u) << "sealed on the wire";
}

// Each row changes one record in transit and says how each side ends: "" for success, or the
// text of its Protocol error, or "any" for whatever failure the other side's giving up causes.
TEST_F(HandshakeTest, records_altered_in_transit) {
  // Makes a rewrite that changes the lowest bit of one byte in one record and lets the others
  // through. The numbers are captured by value because the rewrite is called long after flip has
  // returned. at() throws if the offset lies outside the payload, so a wrong offset can't pass
  // unnoticed.
  const auto flip = [](std::size_t target, std::size_t offset) -> test::Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.payload.at(offset) ^= 0x01;
    };
  };
  // Changes the type and leaves the payload alone. The transcript is made of payloads, so both
  // digests still agree and the outcome depends on the type check alone.
  const auto retype = [](std::size_t target, RecordType type) -> test::Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.header.record_type = type;
    };
  };
  // Used with an encoded empty certificate list, which decodes without error, so it reaches the
  // chain check instead of failing as malformed.
  const auto replace = [](std::size_t target, Bytes payload) -> test::Rewrite {
    return [=](std::size_t index, TarnRecord& record) {
      if (index == target) record.payload = payload;
    };
  };
  // Offset of the subject's first byte in the Certificate message: list count, byte-string
  // count, then version, serial number and issuer of the certificate.
  constexpr std::size_t kSubjectOffset = 8 + 8 + 1 + (8 + 16) + (8 + 26) + 8;

  // The offsets are chosen so that the altered message still decodes. kSubjectOffset is 83, where
  // the subject's "C" (0x43) becomes "B" (0x42). Byte 1160 of the 1184-byte public key lies in its
  // last 32 bytes, the seed. An altered ML-KEM ciphertext decapsulates to a different secret
  // instead of an error, so that row too runs on to the Finished check. The second suite can
  // change because the responder's own suite is offered first.
  const struct {
    const char* name;
    test::Rewrite rewrite;
    std::string initiator;
    std::string responder;
  } rows[] = {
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Builds new peers for each row: a finished or failed context and a closed transport can't be
    // used for the next one.
    start(row.rewrite);
    auto [initiator, responder] = run_handshakes();
    const auto check = [](const Result<void>& result, const std::string& expected,
                          const HandshakeContext& context) {
      // Success has to show in both places, the result and the state. A failed side must not
      // report Established, whatever its error text.
      if (expected.empty()) {
        EXPECT_TRUE(result.has_value()) << failure_of(result);
        EXPECT_EQ(context.state(), HandshakeState::Established);
        return;
      }
      EXPECT_FALSE(result.has_value());
      EXPECT_NE(context.state(), HandshakeState::Established);
      if (expected != "any") {
        EXPECT_EQ(protocol_text(result), expected);
      }
    };
    check(initiator, row.initiator, *initiator_);
    check(responder, row.responder, *responder_);
  }
}

// The relay's long-lived identity key, made once: Falcon key generation is slow.
const std::shared_ptr<const velantra_pqc::SignKeypair>& relay_key() {
  // Made on first use and kept for the rest of the run. Sharing it as const lets several
  // responders hold the same key, and lets the tests work out the matching fingerprint.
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
TEST_F(HandshakeTest, a_pinned_initiator_accepts_only_the_pinned_relay_proving_this_handshake) {
  // The pin is derived from the public key alone, so the initiator can be configured without
  // holding anything secret.
  const RelayFingerprint right_pin = relay_fingerprint(relay_key()->public_key.bytes);
  RelayFingerprint wrong_pin = right_pin;
  // Differs from the right pin in one bit, so a comparison that leaves out the last byte would
  // accept it.
  wrong_pin[31] ^= 0x01;
  // rewrite_proof replaces the proof in the responder's KeyExchange (record 4).
  const auto rewrite_proof =
      [](std::function<std::optional<Bytes>(const KeyExchange&)> make) -> test::Rewrite {
    // The rewrite keeps its own copy of make, because it runs inside the relay after rewrite_proof
    // has returned.
    return [make](std::size_t index, TarnRecord& record) {
      if (index != 4) return;
      auto answer = KeyExchange::decode(record.payload);
      // ASSERT returns from this lambda only, so on failure the record travels on unaltered and
      // the test is marked as failed.
      ASSERT_TRUE(answer.has_value());
      answer->signature = make(*answer);
      record.payload = answer->encode();
      // A replaced or removed proof changes the payload's size, so the header must be given the
      // new length or the receiver would cut the stream in the wrong place.
      record.header.length = static_cast<std::uint16_t>(record.payload.size());
    };
  };
  const auto over_other_transcript = rewrite_proof([](const KeyExchange& answer) {
    // The right key's signature, made for another handshake's transcript.
    return make_relay_proof(*relay_key(), text_bytes("another handshake"), *answer.kem_ciphertext).value();
  });
  const auto copied_key_bad_signature = rewrite_proof([](const KeyExchange&) {
    // An attacker can copy the public key, but not sign with it.
    return RelayProof{relay_key()->public_key.bytes, Bytes(600, 0x5A)}.encode();
  });
  // Starts from the genuine proof and flips one bit in the middle of the signature. The public key
  // still matches the pin, so the signature check has to be what refuses it.
  const auto flipped_signature = rewrite_proof([](const KeyExchange& answer) {
    auto proof = RelayProof::decode(*answer.signature).value();
    proof.signature.at(proof.signature.size() / 2) ^= 0x01;
    return proof.encode();
  });
  // Leaves the field absent, so the message looks like the answer of a responder that has no relay
  // key. A pinned initiator must treat the two alike.
  const auto stripped = rewrite_proof([](const KeyExchange&) { return std::nullopt; });

  const struct {
    const char* name;
    std::optional<RelayFingerprint> pin;
    bool keyed_responder;
    test::Rewrite rewrite;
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
    HandshakeOptions initiator;
    initiator.relay_pin = row.pin;
    HandshakeOptions responder;
    // Without this the responder keeps its default options and answers with a certificate but no
    // proof.
    if (row.keyed_responder) responder.relay_key = relay_key();
    start(row.rewrite, std::move(initiator), std::move(responder));
    auto [initiator_result, responder_result] = run_handshakes();
    if (row.connects) {
      ASSERT_TRUE(initiator_result.has_value()) << failure_of(initiator_result);
      ASSERT_TRUE(responder_result.has_value()) << failure_of(responder_result);
      // The proof travels inside the responder's key exchange, so a keyed handshake still takes
      // seven records.
      EXPECT_EQ(seen().size(), 7u);
      continue;
    }
    // One text serves for a missing proof, a wrong key and a bad signature, so the rows expect the
    // same message whatever the cause.
    EXPECT_EQ(protocol_text(initiator_result), "Relay authentication failed");
    EXPECT_NE(initiator_->state(), HandshakeState::Established);
    // The responder is still waiting for a Finished message when the initiator closes, so it fails
    // as well.
    EXPECT_FALSE(responder_result.has_value());
    // Nothing after the key exchange: not even the initiator's Finished.
    EXPECT_EQ(seen().size(), 5u);
  }
}

TEST_F(HandshakeTest, a_keyed_responder_signs_its_key_exchange_over_the_transcript) {
  HandshakeOptions responder;
  responder.relay_key = relay_key();
  start({}, {}, std::move(responder));
  auto [initiator, responder_result] = run_handshakes();
  ASSERT_TRUE(initiator.has_value()) << failure_of(initiator);
  // Record 4 is the responder's key exchange, read from the relay's log so that the check uses the
  // bytes that were really sent.
  const auto answer = KeyExchange::decode(relay_->log()[4].record.payload);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->signature.has_value());
  const auto proof = RelayProof::decode(*answer->signature);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->public_key, relay_key()->public_key.bytes);
  // Signed bytes: the label, the first four messages as they travelled, the ciphertext.
  Bytes signed_bytes(kRelayAuthLabel.begin(), kRelayAuthLabel.end());
  // Four messages and not five: the fifth is the one that carries the signature and can't cover
  // itself. Its ciphertext is therefore added on its own below, which ties the signature to this
  // key exchange.
  for (std::size_t i = 0; i < 4; ++i) {
    const Bytes& p = relay_->log()[i].record.payload;
    signed_bytes.insert(signed_bytes.end(), p.begin(), p.end());
  }
  signed_bytes.insert(signed_bytes.end(), answer->kem_ciphertext->begin(), answer->kem_ciphertext->end());
  const auto verified = velantra_pqc::sign::verify(
      relay_key()->public_key, signed_bytes,
      velantra_pqc::Signature{proof->signature, velantra_pqc::SignAlgorithm::Falcon512});
  // Two separate questions: whether verification could be carried out, and then whether the
  // signature is valid. Testing only the first would accept a wrong signature.
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

TEST_F(HandshakeTest, certificate_validity_follows_the_initiators_clock) {
  const struct {
    const char* name;
    // Signed, unlike kStart, so that the last row can hold a time before 1970.
    std::int64_t initiator_now;
    bool accepted;
  } rows[] = {
      {"the certificate's last second", static_cast<std::int64_t>(kStart + kYear), true},
      {"a second before it was made", static_cast<std::int64_t>(kStart) - 1, false},
      {"a clock before the Unix epoch", -5, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HandshakeOptions initiator;
    initiator.clock = fixed_clock(row.initiator_now);
    HandshakeOptions responder;
    // The responder stays at kStart in each row, so the certificate's window is known and the
    // initiator's clock is the one thing that varies.
    responder.clock = fixed_clock(static_cast<std::int64_t>(kStart));
    start({}, std::move(initiator), std::move(responder));
    auto [initiator_result, responder_result] = run_handshakes();
    if (row.accepted) {
      EXPECT_TRUE(initiator_result.has_value()) << failure_of(initiator_result);
      EXPECT_EQ(responder_->certificate()->not_before, kStart);
    } else {
      EXPECT_EQ(protocol_text(initiator_result), "Certificate expired or not yet valid");
      // The certificate is refused before the initiator moves on, so it stays in the state it
      // reached with the ServerHello.
      EXPECT_EQ(initiator_->state(), HandshakeState::ServerHello);
    }
  }
}

TEST_F(HandshakeTest, responder_presents_a_ready_made_identity) {
  auto identity = make_signing_identity();
  ASSERT_TRUE(identity.has_value()) << failure_of(identity);
  // Copied before the identity is moved into the options, because afterwards it can't be read from
  // there.
  const TarnCertificate ready = *identity->certificate();
  HandshakeOptions responder;
  responder.identity = std::move(*identity);
  start({}, {}, std::move(responder));
  auto [initiator, responder_result] = run_handshakes();
  ASSERT_TRUE(initiator.has_value()) << failure_of(initiator);
  EXPECT_EQ(initiator_->peer_certificate(), ready);
}

TEST_F(HandshakeTest, own_random_comes_from_the_injected_source) {
  // The two sources fill with different bytes, so a side that mixed up its own value and its
  // peer's would show. Each context must end up with 0xC1 as the client random and 0x5E as the
  // server random, one generated locally and the other taken from the peer's hello.
  HandshakeOptions initiator;
  initiator.random = [](std::span<std::uint8_t> out) { std::ranges::fill(out, 0xC1); };
  HandshakeOptions responder;
  responder.random = [](std::span<std::uint8_t> out) { std::ranges::fill(out, 0x5E); };
  start({}, std::move(initiator), std::move(responder));
  auto [a, b] = run_handshakes();
  ASSERT_TRUE(a.has_value() && b.has_value());
  crypto::HandshakeRandom c1{}, s1{};
  c1.fill(0xC1);
  s1.fill(0x5E);
  EXPECT_EQ(initiator_->client_random(), c1);
  EXPECT_EQ(responder_->client_random(), c1);
  EXPECT_EQ(initiator_->server_random(), s1);
  EXPECT_EQ(responder_->server_random(), s1);
}

// ---- Scripted peers: what a peer may do that this library's own peers never do ----------------

asio::awaitable<Result<void>> send_handshake(std::shared_ptr<TarnTransport> transport, Bytes payload) {
  // The payload is taken by value and so lives in this coroutine's frame; the caller's buffer
  // needn't survive until the send completes.
  auto send = transport->send_record(record_of(RecordType::Handshake, std::move(payload)));
  co_return co_await std::move(send);
}

// The defaults describe a well-behaved responder; a test changes the one field whose effect it
// wants to see.
struct Script {
  CipherSuite suite = CipherSuite::Kyber768Falcon512Aes256;
  bool send_ciphertext = true;
};

// The scripted peers name every call before awaiting it: GCC 12 destroys temporaries inside
// a co_await expression twice.

// scripted_responder plays the responder's part with a free hand: any suite, and a key
// exchange without a ciphertext. Its Finished is honest: the digest of its own transcript.
asio::awaitable<Result<void>> scripted_responder(std::shared_ptr<TarnTransport> transport, Script script) {
  Bytes transcript;
  // Called once for each of the first five messages, in the order they travel. A skipped or
  // swapped call would give a digest that the initiator refuses, hiding what the test is about.
  const auto append = [&transcript](const Bytes& b) {
    transcript.insert(transcript.end(), b.begin(), b.end());
  };
  auto hello = co_await transport->recv_record();
  if (!hello) co_return std::unexpected(hello.error());
  append(hello->payload);

  const Bytes server_hello = ServerHello::answer({}, script.suite).encode();
  append(server_hello);
  auto send_hello = send_handshake(transport, server_hello);
  auto sent = co_await std::move(send_hello);
  if (!sent) co_return sent;

  // Made with the default clock, to suit an initiator that was started with default options.
  auto identity = make_signing_identity();
  if (!identity) co_return std::unexpected(identity.error());
  const Bytes chain = CertificateMessage{{encoded(*identity->certificate())}}.encode();
  append(chain);
  auto send_chain = send_handshake(transport, chain);
  sent = co_await std::move(send_chain);
  if (!sent) co_return sent;

  auto offer_record = co_await transport->recv_record();
  if (!offer_record) co_return std::unexpected(offer_record.error());
  append(offer_record->payload);
  auto offer = KeyExchange::decode(offer_record->payload);
  // The decoder reports its own error type, so the description is carried over into a protocol
  // error to fit this coroutine's result.
  if (!offer) co_return std::unexpected(TarnError::protocol(offer.error().description));

  // With send_ciphertext off, this goes out as it is: a message that decodes but has neither a key
  // nor a ciphertext.
  KeyExchange answer;
  if (script.send_ciphertext) {
    // The KEM follows the scripted suite, so this works only if the initiator made its key for the
    // suite named in the ServerHello. The shared secret is dropped, since the script never seals a
    // record.
    auto encapsulation =
        crypto::kyber::encapsulate({offer->kem_public_key, crypto::kem_algorithm(script.suite)});
    if (!encapsulation) co_return std::unexpected(encapsulation.error());
    answer.kem_ciphertext = encapsulation->ciphertext.bytes;
  }
  const Bytes answer_bytes = answer.encode();
  append(answer_bytes);
  auto send_answer = send_handshake(transport, answer_bytes);
  sent = co_await std::move(send_answer);
  if (!sent) co_return sent;

  // Received to keep the order of messages, but neither checked nor added to the transcript, which
  // ends with the key exchange.
  auto finished = co_await transport->recv_record();
  if (!finished) co_return std::unexpected(finished.error());
  auto send_finished =
      send_handshake(transport, Finished{transcript_digest(script.suite, transcript)}.encode());
  co_return co_await std::move(send_finished);
}

// Uses the same fixture, but a test drives just one of the two contexts; the script takes over the
// other side's transport.
class ScriptedPeerTest : public HandshakeTest {};

TEST_F(ScriptedPeerTest, initiator_takes_the_suite_the_responder_names) {
  start();
  // The initiator also offers other suites than this one by default, so it has to adopt the
  // ServerHello's choice rather than assume its own.
  auto [initiator, script] = test::run_both(
      ctx_, run_closing(*initiator_, initiator_transport_),
      scripted_responder(responder_transport_, {CipherSuite::Kyber1024Falcon1024Aes256, true}));
  ASSERT_TRUE(initiator.has_value()) << failure_of(initiator);
  ASSERT_TRUE(script.has_value()) << failure_of(script);
  EXPECT_EQ(initiator_->state(), HandshakeState::Established);
  EXPECT_EQ(initiator_->cipher_suite(), CipherSuite::Kyber1024Falcon1024Aes256);
  ASSERT_EQ(relay_->log().size(), 7u);
  EXPECT_EQ(relay_->log()[3].record.payload.size(), 8u + 1568u + 1u + 1u) << "an ML-KEM-1024 public key";
  // 72 bytes, against 56 for the SHA-384 suite: the digest changes with the adopted suite as well
  // as the key size.
  EXPECT_EQ(relay_->log()[5].record.payload.size(), 8u + 64u) << "a SHA-512 digest";
}

// A key exchange without a ciphertext is well formed, so it isn't refused on arrival. No keys are
// derived from it, both digests still agree, and the missing keys come to light only when
// encryption is to be switched on. All seven records have been sent by then, but the state never
// reaches Established.
TEST_F(ScriptedPeerTest, key_exchange_without_ciphertext_fails_at_activation) {
  start();
  auto [initiator, script] =
      test::run_both(ctx_, run_closing(*initiator_, initiator_transport_),
                     scripted_responder(responder_transport_, {CipherSuite::Kyber768Falcon512Aes256, false}));
  EXPECT_EQ(protocol_text(initiator), "No pending keys to activate");
  EXPECT_EQ(initiator_->state(), HandshakeState::Finished) << "both Finished messages were exchanged";
  EXPECT_TRUE(script.has_value()) << failure_of(script);
  EXPECT_EQ(relay_->log().size(), 7u);
}

// scripted_initiator sends a hello offering only `suites` and waits for whatever comes back.
asio::awaitable<Result<TarnRecord>> scripted_initiator(std::shared_ptr<TarnTransport> transport,
                                                       std::vector<CipherSuite> suites) {
  ClientHello hello = ClientHello::offer({});
  hello.cipher_suites = std::move(suites);
  auto send = send_handshake(transport, hello.encode());
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(sent.error());
  // Returns the failure of the receive as well, because a refused offer shows up here as the end
  // of the stream.
  co_return co_await transport->recv_record();
}

TEST_F(ScriptedPeerTest, responder_refuses_an_offer_without_its_suite_before_sending_anything) {
  start();
  auto [reply, responder] =
      test::run_both(ctx_, scripted_initiator(initiator_transport_, {CipherSuite::Kyber512Falcon512Aes128}),
                     run_closing(*responder_, responder_transport_));
  EXPECT_EQ(protocol_text(responder), "No supported cipher suite");
  // The suite is chosen before the state changes or a key pair is made, so a refused hello costs
  // the responder no Falcon key generation.
  EXPECT_EQ(responder_->state(), HandshakeState::Init);
  EXPECT_FALSE(responder_->has_signing_identity()) << "no key pair made for a refused peer";
  ASSERT_FALSE(reply.has_value()) << "the responder answered";
  // io_error() is a pointer and is null for other kinds of error, so it has to be checked before
  // the message is read.
  ASSERT_NE(reply.error().io_error(), nullptr);
  EXPECT_EQ(reply.error().io_error()->message, "early eof");
  // Just the scripted hello: the responder closed without sending a record.
  EXPECT_EQ(relay_->log().size(), 1u);
}

// ---- Debug lines -------------------------------------------------------------------------------

[[noreturn]] void run_logged_handshake() {
  // Makes standard output an alias of standard error, because EXPECT_EXIT matches its pattern
  // against standard error alone.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  // Has to be set before init() runs, and the last argument replaces a filter inherited from the
  // environment, which could otherwise hide the expected lines.
  setenv(log::kFilterVariable, "tarn::core::handshake=debug,tarn::core::state_machine=debug", 1);
  // The exit codes tell the failures apart: 2 for a failed init, 3 for a failed handshake and 0
  // for success.
  if (!init().has_value()) std::_Exit(2);
  asio::io_context ctx;
  test::SocketPair sockets = test::socket_pair(ctx);
  auto a = TarnTransport::create(std::move(sockets.first));
  auto b = TarnTransport::create(std::move(sockets.second));
  HandshakeContext initiator(false, a);
  HandshakeContext responder(true, b);
  auto [x, y] = test::run_both(ctx, initiator.handshake(), responder.handshake());
  // _Exit doesn't flush stdio buffers, so log lines still waiting there would be lost without
  // this.
  std::fflush(stdout);
  std::_Exit(x.has_value() && y.has_value() ? 0 : 3);
}

TEST(HandshakeLog, milestones_and_state_changes_are_debug_lines) {
  // The threadsafe style runs the child by starting the test program afresh, so the redirected
  // output, the environment variable and init() affect that process alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern requires the milestones in this order, and "(.|\n)*" lets other lines stand
  // between them. Both peers log to the same stream, so a match shows the order of events but not
  // which peer wrote a line.
  EXPECT_EXIT(run_logged_handshake(), testing::ExitedWithCode(0),
              "tarn::core::state_machine: State transition: Init -> ClientHello"
              "(.|\n)*tarn::core::handshake: Sending Finished message \\(56 bytes\\)"
              "(.|\n)*State transition: CertificateVerify -> Finished"
              "(.|\n)*tarn::core::handshake: Encryption activated for application data"
              "(.|\n)*State transition: Finished -> Established");
}

}  // namespace
}  // namespace tarn::core
