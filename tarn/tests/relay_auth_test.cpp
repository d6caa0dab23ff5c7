// Relay authentication's pure parts: fingerprints and pins, the proof's encoding, and the
// initiator's check of a responder's key exchange.

#include "tarn/core/relay_auth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tarn/core/signing_identity.hpp"
#include "test_support.hpp"

namespace tarn::core {
namespace {

using test::failure_of;
using test::text_bytes;

// 897 bytes 00 01 .. ff three times, then 129 zero bytes.
Bytes sample_key() {
  Bytes key;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 256; ++i) key.push_back(static_cast<std::uint8_t>(i));
  key.resize(kRelayPublicKeyBytes, 0);
  return key;
}

// The pin is the fingerprint written as 64 hexadecimal digits. Parsing accepts either letter case
// and gives back the same fingerprint.
TEST(RelayAuth, fingerprint_is_sha256_of_the_key_and_pins_read_back) {
  // Expected value from Python's hashlib.
  const std::string expected = "f3a8cfd38f134a62760685f9880ba28ce6a5b14df0a9e6c81024c56084247cbc";
  const RelayFingerprint fingerprint = relay_fingerprint(sample_key());
  EXPECT_EQ(fingerprint_hex(fingerprint), expected);

  std::string upper = expected;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows with a "g" and with a blank keep the length at 64, so the digit check alone has to
  // refuse them.
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } rows[] = {
      {"lower case", expected, true},
      {"upper case", upper, true},
      {"63 digits", expected.substr(0, 63), false},
      {"65 digits", expected + "0", false},
      {"a letter beyond f", expected.substr(0, 63) + "g", false},
      {"blank inside", expected.substr(0, 31) + " " + expected.substr(32), false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pin = parse_fingerprint(row.text);
    ASSERT_EQ(pin.has_value(), row.valid);
    if (row.valid) {
      EXPECT_EQ(*pin, fingerprint);
    } else {
      EXPECT_EQ(pin.error().text(), "Relay pin must be 64 hexadecimal digits");
    }
  }
}

TEST(RelayAuth, proof_round_trips_and_refuses_cut_input) {
  const RelayProof proof{sample_key(), text_bytes("signature bytes")};
  const Bytes encoded = proof.encode();
  // Each of the two fields follows an 8-byte count: 8 + 897 + 8 + 15 = 928 bytes, where 15 is the
  // length of "signature bytes".
  ASSERT_EQ(encoded.size(), 8 + kRelayPublicKeyBytes + 8 + 15);
  EXPECT_EQ(RelayProof::decode(encoded), proof);
  // First the signature is one byte shorter than its count says, then the input ends right after
  // the key, before the signature's count.
  EXPECT_FALSE(RelayProof::decode(ByteView(encoded).first(encoded.size() - 1)).has_value());
  EXPECT_FALSE(RelayProof::decode(ByteView(encoded).first(8 + kRelayPublicKeyBytes)).has_value());
}

// A proof is bound to three things: the pinned key, the transcript and the ciphertext. Each
// refused row, and the changed pin at the end, breaks one part of an answer that is otherwise
// accepted.
TEST(RelayAuth, check_accepts_only_a_pinned_key_signing_this_transcript_and_ciphertext) {
  auto made = generate_signing_keypair();
  ASSERT_TRUE(made.has_value()) << failure_of(made);
  const velantra_pqc::SignKeypair& key = *made;
  const RelayFingerprint pin = relay_fingerprint(key.public_key.bytes);
  const Bytes transcript = text_bytes("hello, hello, certificate, key exchange");
  const Bytes ciphertext = text_bytes("ciphertext");
  // Makes a genuine proof over whatever it is given, so a row can carry a valid signature that
  // belongs to other data.
  const auto proof_for = [&](const Bytes& signed_transcript, const Bytes& signed_ciphertext) {
    auto proof = make_relay_proof(key, signed_transcript, signed_ciphertext);
    EXPECT_TRUE(proof.has_value()) << failure_of(proof);
    return *proof;
  };
  const Bytes good = proof_for(transcript, ciphertext);
  RelayProof wrong_size_key = RelayProof::decode(good).value();
  // Encoding the proof again writes a count that fits the longer key. The proof then still
  // decodes, and the refusal has to come from the check of the key.
  wrong_size_key.public_key.push_back(0);

  const struct {
    const char* name;
    KeyExchange answer;
    bool accepted;
  } rows[] = {
      {"the proof for this handshake", {{}, ciphertext, good}, true},
      {"no proof", {{}, ciphertext, std::nullopt}, false},
      {"no ciphertext", {{}, std::nullopt, good}, false},
      {"proof that does not decode", {{}, ciphertext, Bytes{1, 2, 3}}, false},
      {"a longer key", {{}, ciphertext, wrong_size_key.encode()}, false},
      {"signed over another transcript", {{}, ciphertext, proof_for(text_bytes("other"), ciphertext)}, false},
      {"signed with another ciphertext", {{}, text_bytes("other ciphertext"), good}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = check_relay_proof(pin, transcript, row.answer);
    EXPECT_EQ(checked.has_value(), row.accepted);
    // Every refusal has the same kind and text, so the error does not reveal which check failed.
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), TarnErrorKind::Protocol);
      EXPECT_EQ(checked.error().text(), "Relay authentication failed");
    }
  }
  RelayFingerprint other_pin = pin;
  // One flipped bit in the pin is enough to refuse the answer that was accepted in the first row.
  other_pin[0] ^= 0x80;
  EXPECT_FALSE(check_relay_proof(other_pin, transcript, KeyExchange{{}, ciphertext, good}).has_value());
}

}  // namespace
}  // namespace tarn::core
