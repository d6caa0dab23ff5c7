/*
 * Pins the byte layout of the handshake messages and how their decoders treat bad input. The
 * expected bytes show the format: counts and lengths take 8 bytes and variant indices 4, both
 * little-endian, and an optional field starts with a one-byte tag, 0 for absent and 1 for present.
 * The layout tests compare whole encodings with hand-built bytes. The later tests put samples
 * through a round trip, trailing bytes and truncation, and overwrite single bytes at offsets that
 * follow from those layouts.
 */
#include "tarn/core/messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support.hpp"

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::KemAlgorithm;
using crypto::SignatureAlgorithm;
using test::from_hex;
using velantra_pqc::to_hex;

crypto::HandshakeRandom sample_random() {
  crypto::HandshakeRandom random{};
  for (std::size_t i = 0; i < random.size(); ++i) {
    // Gives 0xA0, 0xA1 and so on up to 0xBF over the 32 bytes. Distinct values make a shifted or
    // reordered random visible in a comparison.
    random[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return random;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes random_bytes() {
  const crypto::HandshakeRandom random = sample_random();
  return Bytes(random.begin(), random.end());
}

const Bytes kRandomBytes = random_bytes();

// The parts add up to 99: version 2, random 32, session tag 1, suites 8 + 4 + 4, extension count
// 8, and 20 for each extension (index 4, count 8, two entries of 4).
TEST(ClientHello, offer_layout_is_99_bytes) {
  const Bytes expected = concat({
      from_hex("0100"), kRandomBytes,
      from_hex("00"),                                           // no session id
      from_hex("0200000000000000 06000000 05000000"),           // two suites, by wire index
      from_hex("0200000000000000"),                             // two extensions
      from_hex("00000000 0200000000000000 02000000 01000000"),  // SupportedGroups
      from_hex("01000000 0200000000000000 00000000 01000000"),  // SignatureAlgorithms
  });
  const Bytes encoded = ClientHello::offer(sample_random()).encode();
  EXPECT_EQ(encoded.size(), 99u);
  EXPECT_EQ(to_hex(encoded), to_hex(expected));

  auto decoded = ClientHello::decode(encoded);
  ASSERT_TRUE(decoded.has_value()) << test::failure_of(decoded);
  EXPECT_EQ(*decoded, ClientHello::offer(sample_random()));
  EXPECT_EQ(decoded->cipher_suites, (std::vector<CipherSuite>{CipherSuite::Kyber768Falcon512Aes256,
                                                              CipherSuite::Kyber512Falcon512Aes128}));
}

// The sum is 2 for the version, 32 for the random, 1 for the session tag, 4 for the suite index
// and 8 for an extension count of zero.
TEST(ServerHello, answer_layout_is_47_bytes) {
  const Bytes expected = concat({from_hex("0100"), kRandomBytes, from_hex("00 06000000 0000000000000000")});
  const Bytes encoded = ServerHello::answer(sample_random(), CipherSuite::Kyber768Falcon512Aes256).encode();
  EXPECT_EQ(encoded.size(), 47u);
  EXPECT_EQ(to_hex(encoded), to_hex(expected));

  auto decoded = ServerHello::decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cipher_suite, CipherSuite::Kyber768Falcon512Aes256);
  EXPECT_EQ(decoded->random, sample_random());
}

TEST(KeyExchange, initiator_and_responder_layouts) {
  const Bytes public_key(1184, 0x11);
  // The public key is a plain byte string with an 8-byte length, while the two other fields are
  // optional with one tag byte each: 8 + 1184 + 1 + 1 = 1194. The length 1184 is 0x04a0, written
  // a0 04.
  const KeyExchange initiator{public_key, std::nullopt, std::nullopt};
  const Bytes initiator_bytes = initiator.encode();
  EXPECT_EQ(initiator_bytes.size(), 1194u);
  EXPECT_EQ(initiator_bytes, concat({from_hex("a004000000000000"), public_key, from_hex("00 00")}));

  const Bytes ciphertext(1088, 0x22);
  // An empty public key still costs its 8-byte length of zero. With the ciphertext present the sum
  // is 8 + 1 + 8 + 1088 + 1 = 1106.
  const KeyExchange responder{{}, ciphertext, std::nullopt};
  const Bytes responder_bytes = responder.encode();
  EXPECT_EQ(responder_bytes.size(), 1106u);
  EXPECT_EQ(responder_bytes,
            concat({from_hex("0000000000000000 01 4004000000000000"), ciphertext, from_hex("00")}));

  EXPECT_EQ(KeyExchange::decode(initiator_bytes).value(), initiator);
  EXPECT_EQ(KeyExchange::decode(responder_bytes).value(), responder);
}

TEST(Finished, carries_the_digest_as_a_byte_string) {
  const Bytes digest(48, 0x5d);
  const Bytes encoded = Finished{digest}.encode();
  EXPECT_EQ(encoded.size(), 56u);
  EXPECT_EQ(encoded, concat({from_hex("3000000000000000"), digest}));
  EXPECT_EQ(Finished::decode(encoded).value().digest, digest);
}

// The list starts with a count of 2, and each certificate has its own length, here 2 and 1, so
// entries of different size follow each other without padding.
TEST(CertificateMessage, list_of_encoded_certificates) {
  const CertificateMessage message{{from_hex("0102"), from_hex("03")}};
  const Bytes encoded = message.encode();
  EXPECT_EQ(encoded, from_hex("0200000000000000 0200000000000000 0102 0100000000000000 03"));
  EXPECT_EQ(CertificateMessage::decode(encoded).value(), message);

  // An empty chain decodes; refusing it is the handshake's business.
  auto empty = CertificateMessage::decode(from_hex("0000000000000000"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->certificates.empty());
}

// Every message with every optional part filled, to check that each field round-trips.
struct Sample {
  const char* name;
  Bytes encoded;
  // Decodes its argument as the sample's message type and compares it with the original. The
  // std::function hides that type, so samples of different messages fit in one vector.
  std::function<bool(ByteView)> decodes_to_original;
};

std::vector<Sample> samples() {
  ClientHello client = ClientHello::offer(sample_random());
  client.session_id = from_hex("5e55");
  client.version = {3, 4};
  // With KeyShare, PreSharedKey and EarlyData added to the two that offer supplies, the list
  // covers all five extension kinds.
  client.extensions.push_back(KeyShare{from_hex("01")});
  client.extensions.push_back(PreSharedKey{from_hex("0203")});
  client.extensions.push_back(EarlyData{{}});
  client.extensions.push_back(SignatureAlgorithms{{SignatureAlgorithm::Sphincs256f}});
  ServerHello server = ServerHello::answer(sample_random(), CipherSuite::SphincsKemFalcon512Aes128);
  server.extensions.push_back(SupportedGroups{{KemAlgorithm::Kyber1024, KemAlgorithm::SphincsKem}});
  // Present but empty, which must stay distinct from absent after decoding.
  server.session_id = Bytes{};
  const CertificateMessage certificates{{Bytes(40, 0xce)}};
  const KeyExchange key_exchange{from_hex("aa"), from_hex("bb"), from_hex("cc")};
  const Finished finished{Bytes(32, 0xf1)};

  // The lambdas capture the messages by value because these locals are gone when the tests call
  // them. A failed decode compares unequal to the message, so errors count as mismatches.
  return {
      {"ClientHello", client.encode(), [client](ByteView b) { return ClientHello::decode(b) == client; }},
      {"ServerHello", server.encode(), [server](ByteView b) { return ServerHello::decode(b) == server; }},
      {"CertificateMessage", certificates.encode(),
       [certificates](ByteView b) { return CertificateMessage::decode(b) == certificates; }},
      {"KeyExchange", key_exchange.encode(),
       [key_exchange](ByteView b) { return KeyExchange::decode(b) == key_exchange; }},
      {"Finished", finished.encode(), [finished](ByteView b) { return Finished::decode(b) == finished; }},
  };
}

// A name that matches none of the four comparisons is decoded as Finished, so a sample of another
// type needs its own branch here.
bool decodes(const std::string& name, ByteView bytes) {
  if (name == "ClientHello") return ClientHello::decode(bytes).has_value();
  if (name == "ServerHello") return ServerHello::decode(bytes).has_value();
  if (name == "CertificateMessage") return CertificateMessage::decode(bytes).has_value();
  if (name == "KeyExchange") return KeyExchange::decode(bytes).has_value();
  return Finished::decode(bytes).has_value();
}

TEST(HandshakeMessages, round_trip_ignore_trailing_bytes_and_refuse_every_truncation) {
  for (const Sample& sample : samples()) {
    SCOPED_TRACE(sample.name);
    EXPECT_TRUE(sample.decodes_to_original(sample.encoded));

    Bytes extended = sample.encoded;
    extended.insert(extended.end(), {0x00, 0xff, 0x07});
    EXPECT_TRUE(sample.decodes_to_original(extended)) << "trailing bytes must be ignored";

    // Runs from the empty prefix to one byte short of the whole encoding.
    for (std::size_t length = 0; length < sample.encoded.size(); ++length) {
      ASSERT_FALSE(decodes(sample.name, ByteView(sample.encoded).first(length))) << "prefix of " << length;
    }
  }
}

TEST(HandshakeMessages, refuses_malformed_fields) {
  const Bytes server = ServerHello::answer(sample_random(), CipherSuite::Kyber768Falcon512Aes256).encode();
  const Bytes client = ClientHello::offer(sample_random()).encode();
  constexpr std::size_t kTagOffset = 2 + 32;  // after version and random
  // Takes the bytes by value, so the shared encodings stay intact between rows.
  const auto with = [](Bytes bytes, std::size_t offset, std::uint8_t value) {
    bytes[offset] = value;
    return bytes;
  };
  struct Row {
    const char* name;
    Bytes input;
    bool client_hello;
    const char* error;
  };
  // Indices are little-endian, so overwriting the lowest byte sets the value. In the client
  // encoding the session tag is at 34, the suite count at 35, the first suite at 43, the first
  // extension index at 59, its first group at 71 and the second signature entry at 95. The count's
  // highest byte is at 42, where 0x80 turns 2 into 2^63 + 2; that must end as missing input.
  const Row rows[] = {
      {"session id tag 2", with(server, kTagOffset, 2), false, "invalid option tag 2"},
      {"suite index 12", with(server, kTagOffset + 1, 12), false,
       "invalid variant index 12 for CipherSuite, expected below 12"},
      {"suite index 255", with(server, kTagOffset + 1, 255), false,
       "invalid variant index 255 for CipherSuite, expected below 12"},
      {"offered suite index 12", with(client, kTagOffset + 9, 12), true,
       "invalid variant index 12 for CipherSuite, expected below 12"},
      {"extension index 5", with(client, 59, 5), true,
       "invalid variant index 5 for Extension, expected below 5"},
      {"group index 4", with(client, 71, 4), true,
       "invalid variant index 4 for KemAlgorithm, expected below 4"},
      {"signature index 7", with(client, 95, 7), true,
       "invalid variant index 7 for SignatureAlgorithm, expected below 7"},
      {"huge suite count", with(client, kTagOffset + 8, 0x80), true, "unexpected end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string failure = row.client_hello ? test::failure_of(ClientHello::decode(row.input))
                                                 : test::failure_of(ServerHello::decode(row.input));
    EXPECT_EQ(failure, row.error);
  }
}

}  // namespace
}  // namespace tarn::core
