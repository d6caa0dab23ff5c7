/*
 * Exercises a key encapsulation in which the sender transmits its Falcon public key and a random r
 * under an SLH-DSA signature, and both sides derive the shared secret by hashing. The two parties
 * are created once and shared by the tests, which only read them. Encapsulation takes the
 * receiver's SPHINCS public key, and decapsulation takes the sender's to verify the signature.
 * Several tests use encapsulate_with_random with a fixed r, so that the result can be compared
 * with known values.
 */
#include "tarn/quantum_native/sphincs_kem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "tarn/crypto/hash.hpp"
#include "test_support.hpp"

namespace tarn::quantum_native::sphincs_kem {
namespace {

using test::failure_of;
using velantra_pqc::to_hex;

// Consecutive values from 0x40 on make r repeatable, and a shifted or reversed copy of it would
// show up in a comparison.
std::array<std::uint8_t, kRandomLen> sample_random() {
  std::array<std::uint8_t, kRandomLen> random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(0x40 + i);
  return random;
}

// Adds up the sizes first, so the output is allocated once however many parts there are.
Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (const ByteView part : parts) total += part.size();
  Bytes out;
  out.reserve(total);
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Secrets are compared as hexadecimal text, so a failed expectation prints both values readably.
std::string hex(const SharedSecret& secret) {
  return to_hex(secret.view());
}

// Key generation and SLH-DSA signing are slow, so the parties are made once for the suite.
class SphincsKemTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The optionals start out empty, and alice() and bob()
  // may be dereferenced only after this has filled both.
  static void SetUpTestSuite() {
    for (auto* party : {&alice_, &bob_}) {
      auto kem = SphincsKem::create();
      ASSERT_TRUE(kem.has_value()) << failure_of(kem);
      party->emplace(std::move(*kem));
    }
  }
  // The parties are static, so without the resets they would live on until the program ends.
  static void TearDownTestSuite() {
    alice_.reset();
    bob_.reset();
  }

  static const SphincsKem& alice() { return *alice_; }
  static const SphincsKem& bob() { return *bob_; }

  // sealed_by_alice is a ciphertext from Alice to Bob with a known r.
  static Bytes sealed_by_alice() {
    auto sealed = alice().encapsulate_with_random(bob().sphincs_public_key().bytes, sample_random());
    EXPECT_TRUE(sealed.has_value()) << failure_of(sealed);
    // On failure the result is empty. Callers therefore assert the full size before they index the
    // bytes or copy ranges from them.
    return sealed ? sealed->ciphertext : Bytes{};
  }

 private:
  static inline std::optional<SphincsKem> alice_;
  static inline std::optional<SphincsKem> bob_;
};

TEST_F(SphincsKemTest, fresh_keys_have_their_standard_sizes) {
  EXPECT_EQ(alice().sphincs_public_key().bytes.size(), kSphincsPublicKeyLen);
  EXPECT_EQ(alice().sphincs_secret_key().bytes().size(), kSphincsSecretKeyLen);
  EXPECT_EQ(alice().falcon_public_key().bytes.size(), kFalconPublicKeyLen);
  // Each create() call must draw its own key pair; two equal keys here would mean that the
  // generator repeats itself.
  EXPECT_NE(alice().sphincs_public_key().bytes, bob().sphincs_public_key().bytes);
}

// Each side passes the other's SPHINCS public key, and the two secrets must then be equal.
TEST_F(SphincsKemTest, both_parties_agree_when_each_knows_the_others_key) {
  auto sealed = alice().encapsulate(bob().sphincs_public_key().bytes);
  ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);
  // Falcon key and r together take 961 bytes and the signature 17088, which makes 18049.
  EXPECT_EQ(sealed->ciphertext.size(), 18049u);

  auto opened = bob().decapsulate(sealed->ciphertext, alice().sphincs_public_key().bytes);
  ASSERT_TRUE(opened.has_value()) << failure_of(opened);
  EXPECT_EQ(hex(*opened), hex(sealed->shared_secret));

  // A second encapsulation draws a new r, hence a new secret.
  auto again = alice().encapsulate(bob().sphincs_public_key().bytes);
  ASSERT_TRUE(again.has_value()) << failure_of(again);
  EXPECT_NE(hex(again->shared_secret), hex(sealed->shared_secret));
}

// The first two parts are compared byte for byte at their offsets; what follows them is the
// signature. The secret must equal the one derived directly from Alice's key, r and Bob's key.
TEST_F(SphincsKemTest, ciphertext_is_falcon_key_then_r_then_signature) {
  const auto random = sample_random();
  auto sealed = alice().encapsulate_with_random(bob().sphincs_public_key().bytes, random);
  ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);
  const Bytes& ct = sealed->ciphertext;
  ASSERT_EQ(ct.size(), kCiphertextLen);

  const Bytes& falcon = alice().falcon_public_key().bytes;
  EXPECT_TRUE(std::equal(falcon.begin(), falcon.end(), ct.begin()));
  EXPECT_TRUE(std::equal(random.begin(), random.end(), ct.begin() + kFalconPublicKeyLen));
  const SharedSecret expected = SphincsKem::derive_shared_secret(alice().sphincs_public_key().bytes, random,
                                                                 bob().sphincs_public_key().bytes);
  EXPECT_EQ(hex(sealed->shared_secret), hex(expected));
}

// The two keys are sorted before hashing, so both parties get the same input whichever key they
// call their own. Sorting is bytewise: 010200 comes before 0102ff, and 0102 before its extension
// 010200.
TEST_F(SphincsKemTest, derive_shared_secret_hashes_label_r_and_ordered_keys) {
  // Expected digests come from OpenSSL's SHA3-512 over an input laid out by hand, with the
  // smaller key written first in each row. The label is spelt out: both peers must use it.
  struct Row {
    const char* name;
    Bytes own;
    Bytes peer;
    bool own_is_first;
  };
  const Row rows[] = {
      {"own smaller", Bytes(32, 0x11), Bytes(32, 0x22), true},
      {"peer smaller", Bytes(32, 0x22), Bytes(32, 0x11), false},
      {"differ in the last byte", test::from_hex("0102ff"), test::from_hex("010200"), false},
      {"proper prefix sorts first", test::from_hex("0102"), test::from_hex("010200"), true},
      {"equal keys", Bytes(32, 0x33), Bytes(32, 0x33), true},
  };
  const auto random = sample_random();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes& first = row.own_is_first ? row.own : row.peer;
    const Bytes& second = row.own_is_first ? row.peer : row.own;
    // The order is label, r, smaller key, larger key, with no separators or lengths between them.
    const Bytes input = concat({test::text_bytes("tarn-sphincs-kem1"), random, first, second});
    Bytes digest = crypto::hash(crypto::HashAlgorithm::Sha3_512, input);
    // SHA3-512 gives 64 bytes, and resize keeps the leading kSharedSecretLen of them as the
    // secret.
    digest.resize(kSharedSecretLen);

    EXPECT_EQ(hex(SphincsKem::derive_shared_secret(row.own, random, row.peer)), to_hex(digest));
    // Own and peer key change places here, as they do at the other party, and the digest must not
    // change.
    EXPECT_EQ(hex(SphincsKem::derive_shared_secret(row.peer, random, row.own)), to_hex(digest));
  }
}

// At least one signature byte is required: 961 bytes are refused for their size, while 962 pass
// that check and fail in verification. The row with both a short ciphertext and an empty key
// reports the size, which proves that the size is checked first.
TEST_F(SphincsKemTest, decapsulate_checks_size_before_signature) {
  const Bytes sealed = sealed_by_alice();
  ASSERT_EQ(sealed.size(), kCiphertextLen);
  struct Row {
    const char* name;
    std::size_t length;
    std::size_t peer_key_length;
    std::string error;
  };
  const Row rows[] = {
      {"empty", 0, 32, "Invalid ciphertext size: got 0"},
      {"Falcon key and r only", 961, 32, "Invalid ciphertext size: got 961"},
      {"one signature byte", 962, 32, "Verify failed: verification failed: invalid signature"},
      {"signature one byte short", kCiphertextLen - 1, 32,
       "Verify failed: verification failed: invalid signature"},
      {"short ciphertext with a bad key", 961, 0, "Invalid ciphertext size: got 961"},
      {"peer key of the wrong size", kCiphertextLen, 31,
       "Verify failed: verification failed: invalid verifying key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes ciphertext(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(row.length));
    Bytes peer_key = alice().sphincs_public_key().bytes;
    // Shortens the real key, to 31 bytes or to none, so its length is what makes it invalid.
    peer_key.resize(row.peer_key_length);
    auto opened = bob().decapsulate(ciphertext, peer_key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), TarnErrorKind::Crypto);
    EXPECT_EQ(opened.error().text(), row.error);
  }
}

// The signature covers both the Falcon key and r, so a change to the first or last byte of what it
// protects is detected, as is a change to the signature itself. In the last row nothing is
// altered, but Bob's own key is given in place of Alice's.
TEST_F(SphincsKemTest, altered_ciphertext_or_wrong_peer_fails_verification) {
  const Bytes sealed = sealed_by_alice();
  ASSERT_EQ(sealed.size(), kCiphertextLen);
  struct Row {
    const char* name;
    std::size_t flip_at;  // kCiphertextLen: flip nothing
    bool peer_is_alice;
  };
  const Row rows[] = {
      {"first byte of the Falcon key", 0, true},
      {"first byte of r", kFalconPublicKeyLen, true},
      {"last byte of r", kFalconPublicKeyLen + kRandomLen - 1, true},
      {"last byte of the signature", kCiphertextLen - 1, true},
      {"intact ciphertext, wrong peer key", kCiphertextLen, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes ciphertext = sealed;
    // The value kCiphertextLen equals the size and so skips the flip. Otherwise the XOR changes
    // exactly one bit, which guarantees a different byte.
    if (row.flip_at < ciphertext.size()) ciphertext[row.flip_at] ^= 0x01;
    const Bytes& peer =
        row.peer_is_alice ? alice().sphincs_public_key().bytes : bob().sphincs_public_key().bytes;
    auto opened = bob().decapsulate(ciphertext, peer);
    // A signature of the right length that does not match gives this text. A cut signature or a
    // key of the wrong size gives the "Verify failed" texts of the size test instead.
    EXPECT_EQ(failure_of(opened), "Crypto error: Signature verification failed");
  }
}

}  // namespace
}  // namespace tarn::quantum_native::sphincs_kem
