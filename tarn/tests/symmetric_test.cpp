/*
 * Checks authenticated encryption with three algorithms through two interfaces: one-shot encrypt
 * and decrypt calls, and contexts set up once for a direction and reused for many records. Fixed
 * vectors from a data file pin the exact output bytes. The parameterised tests then run once per
 * algorithm with a key of one repeated byte, covering round trips, tampering, nonce rules and
 * buffer sizes. One-shot results also serve as the reference for what a reused context must
 * produce.
 */
#include "tarn/crypto/symmetric.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace tarn::crypto {
namespace {

using test::from_hex;
using test::text_bytes;

// Drives both the name lookup for vector files and the parameterised suite, so an entry added here
// is picked up by both.
constexpr AeadAlgorithm kAlgorithms[] = {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm,
                                         AeadAlgorithm::ChaCha20Poly1305};

// The name must match aead_name's spelling exactly. An unknown name is recorded as a failure but
// still yields an algorithm, since gtest's fatal assertions can't be used in a function that
// returns a value.
AeadAlgorithm parse_aead(const std::string& name) {
  for (const AeadAlgorithm algorithm : kAlgorithms) {
    if (aead_name(algorithm) == name) return algorithm;
  }
  ADD_FAILURE() << "unknown AEAD " << name;
  return AeadAlgorithm::Aes128Gcm;
}

// Calls with the same algorithm and fill give equal keys; a different fill gives a wrong key of
// the right length.
SymmetricKey make_key(AeadAlgorithm algorithm, std::uint8_t fill = 0x42) {
  auto key = SymmetricKey::create(algorithm, SecretBytes(Bytes(aead_key_length(algorithm), fill)));
  EXPECT_TRUE(key.has_value());
  return std::move(*key);
}

// Only this prefix is compared by the tests, which leaves the reason after the colon free to vary
// between kinds of failure.
std::string decryption_failed(AeadAlgorithm algorithm) {
  return std::string(aead_name(algorithm)) + " decryption failed: ";
}

TEST(SymmetricKey, enforces_key_length) {
  struct Row {
    AeadAlgorithm algorithm;
    std::size_t length;
    const char* error;  // nullptr: accepted
  };
  // The 16 and 32 rows cross over on purpose: each length is right for one AES variant and wrong
  // for the other, so a check that merely accepted either length would fail here.
  const Row rows[] = {
      {AeadAlgorithm::Aes128Gcm, 16, nullptr},
      {AeadAlgorithm::Aes128Gcm, 32, "Invalid key length: expected 16, got 32"},
      {AeadAlgorithm::Aes128Gcm, 0, "Invalid key length: expected 16, got 0"},
      {AeadAlgorithm::Aes256Gcm, 32, nullptr},
      {AeadAlgorithm::Aes256Gcm, 16, "Invalid key length: expected 32, got 16"},
      {AeadAlgorithm::ChaCha20Poly1305, 32, nullptr},
      {AeadAlgorithm::ChaCha20Poly1305, 33, "Invalid key length: expected 32, got 33"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(aead_name(row.algorithm)) + " " + std::to_string(row.length));
    auto key = SymmetricKey::create(row.algorithm, SecretBytes(Bytes(row.length, 1)));
    if (row.error == nullptr) {
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->algorithm(), row.algorithm);
      EXPECT_EQ(key->bytes().size(), row.length);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), TarnError::crypto(row.error));
    }
  }
}

TEST(Aead, known_answers) {
  for (const test::Vector& v : test::load_vectors("aead_vectors.txt")) {
    SCOPED_TRACE(v.at("name"));
    const AeadAlgorithm algorithm = parse_aead(v.at("aead"));
    auto key = SymmetricKey::create(algorithm, SecretBytes(from_hex(v.at("key"))));
    ASSERT_TRUE(key.has_value());
    const Bytes nonce_bytes = from_hex(v.at("nonce"));
    AeadNonce nonce{};
    // Must stop the test on a mismatch, because the copy below writes as many bytes as the file
    // gave into a fixed-size array.
    ASSERT_EQ(nonce_bytes.size(), nonce.size());
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    const Bytes aad = from_hex(v.at("aad"));
    const Bytes plaintext = from_hex(v.at("plaintext"));
    const Bytes ciphertext = from_hex(v.at("ciphertext"));

    auto sealed = encrypt_with_nonce(*key, nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->ciphertext, ciphertext);

    // Opens the ciphertext from the file, not the one just sealed, so an error shared by both
    // directions can't cancel itself out.
    auto opened = decrypt(*key, ciphertext, nonce_bytes, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, plaintext);

    // A context used twice gives the same answer both times: nothing of the first record
    // leaks into the second.
    auto sealer = AeadContext::create(*key, AeadContext::Direction::Seal);
    auto opener = AeadContext::create(*key, AeadContext::Direction::Open);
    ASSERT_TRUE(sealer && opener);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // The caller sizes the output: seal puts the tag in the same buffer as the ciphertext, hence
      // the extra kAeadTagLen. The vector's ciphertext field includes the tag too.
      Bytes sealed_again(plaintext.size() + kAeadTagLen);
      ASSERT_TRUE(sealer->seal(nonce, plaintext, aad, sealed_again).has_value());
      EXPECT_EQ(sealed_again, ciphertext);
      Bytes opened_again(plaintext.size());
      ASSERT_TRUE(opener->open(nonce_bytes, ciphertext, aad, opened_again).has_value());
      EXPECT_EQ(opened_again, plaintext);
    }
  }
}

class AeadRoundTrip : public testing::TestWithParam<AeadAlgorithm> {};

TEST_P(AeadRoundTrip, opens_what_it_sealed) {
  const SymmetricKey key = make_key(GetParam());
  // 15, 16 and 17 straddle the 16-byte AES block, and 0 produces a tag with no ciphertext before
  // it.
  for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(length);
    const Bytes plaintext(length, 0x5a);
    auto sealed = encrypt(key, plaintext, text_bytes("header"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->ciphertext.size(), length + kAeadTagLen);
    auto opened = decrypt(key, sealed->ciphertext, sealed->nonce, text_bytes("header"));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST_P(AeadRoundTrip, absent_aad_equals_empty_aad) {
  const SymmetricKey key = make_key(GetParam());
  auto sealed = encrypt(key, text_bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  auto opened = decrypt(key, sealed->ciphertext, sealed->nonce, Bytes{});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, text_bytes("hello"));
}

// Reusing a nonce under one key breaks the guarantees of these algorithms, so encrypt has to
// choose a new one itself. With an empty plaintext the output is just the tag, which must differ
// because the nonce does.
TEST_P(AeadRoundTrip, fresh_nonce_every_call) {
  const SymmetricKey key = make_key(GetParam());
  auto first = encrypt(key, {});
  auto second = encrypt(key, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ciphertext.size(), kAeadTagLen);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
}

TEST_P(AeadRoundTrip, refuses_anything_altered) {
  const AeadAlgorithm algorithm = GetParam();
  const SymmetricKey key = make_key(algorithm);
  const Bytes aad = text_bytes("associated");
  auto sealed = encrypt(key, text_bytes("attack at dawn"), aad);
  ASSERT_TRUE(sealed.has_value());
  const Bytes nonce(sealed->nonce.begin(), sealed->nonce.end());

  struct Case {
    std::string name;
    Bytes ciphertext;
    Bytes nonce;
    Bytes aad;
  };
  std::vector<Case> cases;
  // Flips one bit in each position in turn. The 14-byte message plus a 16-byte tag gives 30 cases,
  // so both the encrypted text and the tag are covered.
  for (std::size_t i = 0; i < sealed->ciphertext.size(); ++i) {
    Bytes changed = sealed->ciphertext;
    changed[i] ^= 0x01;
    cases.push_back({"ciphertext byte " + std::to_string(i), changed, nonce, aad});
  }
  Bytes other_nonce = nonce;
  // Index 11 is the last byte of a 12-byte nonce; the length stays valid, so the refusal has to
  // come from authentication.
  other_nonce[11] ^= 0x80;
  cases.push_back({"nonce", sealed->ciphertext, other_nonce, aad});
  Bytes other_aad = aad;
  // Turns the leading 'a' (0x61) into 'A' (0x41), leaving the length unchanged.
  other_aad[0] ^= 0x20;
  cases.push_back({"aad", sealed->ciphertext, nonce, other_aad});
  cases.push_back({"no aad", sealed->ciphertext, nonce, {}});
  // 29 bytes remain, still more than a tag, so this reaches authentication with shifted tag bytes.
  // The next two cases are too short to hold a tag at all, yet must report the same kind of error.
  cases.push_back({"truncated", Bytes(sealed->ciphertext.begin(), sealed->ciphertext.end() - 1), nonce, aad});
  cases.push_back(
      {"shorter than a tag", Bytes(sealed->ciphertext.begin(), sealed->ciphertext.begin() + 15), nonce, aad});
  cases.push_back({"empty", {}, nonce, aad});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = decrypt(key, c.ciphertext, c.nonce, c.aad);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), TarnErrorKind::Crypto);
    EXPECT_TRUE(opened.error().text().starts_with(decryption_failed(algorithm))) << opened.error().text();
  }

  // 0x43 differs from the default fill 0x42 in one bit of each byte; everything else passed is
  // genuine.
  auto wrong_key = decrypt(make_key(algorithm, 0x43), sealed->ciphertext, nonce, aad);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(wrong_key.error().text().starts_with(decryption_failed(algorithm)));
}

// decrypt takes a nonce of variable length, so the length is checked at run time, with its own
// message instead of the decryption failure text.
TEST_P(AeadRoundTrip, nonce_must_be_twelve_bytes) {
  const SymmetricKey key = make_key(GetParam());
  auto sealed = encrypt(key, text_bytes("x"));
  ASSERT_TRUE(sealed.has_value());
  for (const std::size_t length : {0u, 11u, 13u}) {
    SCOPED_TRACE(length);
    auto opened = decrypt(key, sealed->ciphertext, Bytes(length, 0));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), TarnError::crypto("Invalid nonce length"));
  }
}

// A context is set up once and then serves record after record; each must come out exactly
// as a fresh one-shot seal would make it, whatever came before on the same context.
TEST_P(AeadRoundTrip, one_context_matches_fresh_sealing_record_after_record) {
  const SymmetricKey key = make_key(GetParam());
  auto sealer = AeadContext::create(key, AeadContext::Direction::Seal);
  auto opener = AeadContext::create(key, AeadContext::Direction::Open);
  ASSERT_TRUE(sealer && opener);
  // Lengths around the block size, a long one between short ones, and empty records, so a
  // leftover partial block or aad length would show in the next record.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 4096, 3, 0, 16356, 31, 64, 1};
  // 16356 is the largest payload a sealed record can carry: 16384 less 28 bytes of overhead.
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE("record " + std::to_string(i) + " of " + std::to_string(lengths[i]) + " bytes");
    Bytes plaintext(lengths[i]);
    // Byte j of record i is i * 31 + j modulo 256, so record 2 starts 62, 63, 64. Neighbouring
    // records differ, which makes data left over from an earlier one visible.
    for (std::size_t j = 0; j < plaintext.size(); ++j) plaintext[j] = static_cast<std::uint8_t>(i * 31 + j);
    AeadNonce nonce{};
    // The record index keeps nonces distinct under the shared key.
    nonce[0] = static_cast<std::uint8_t>(i);
    nonce[11] = 0xA5;
    // Records 2, 5, 8 and 11 have no aad, so state kept from the previous record's aad would
    // change their tags.
    const Bytes aad = i % 3 == 2 ? Bytes{} : text_bytes("aad " + std::to_string(i));

    Bytes sealed(plaintext.size() + kAeadTagLen);
    ASSERT_TRUE(sealer->seal(nonce, plaintext, aad, sealed).has_value());
    auto fresh = encrypt_with_nonce(key, nonce, plaintext, aad);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(sealed, fresh->ciphertext);

    Bytes opened(plaintext.size());
    auto done = opener->open(nonce, sealed, aad, opened);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(opened, plaintext);

    // A record that fails to open leaves its output wiped and the context fit for the next.
    if (!sealed.empty()) {
      Bytes altered = sealed;
      altered.back() ^= 0x01;
      // The 0xEE fill tells an output that was wiped to zero from one that was never touched. The
      // next pass of the loop then shows that the opener still works after the refusal.
      Bytes garbage(plaintext.size(), 0xEE);
      auto refused = opener->open(nonce, altered, aad, garbage);
      ASSERT_FALSE(refused.has_value());
      EXPECT_TRUE(refused.error().text().starts_with(decryption_failed(GetParam())));
      EXPECT_EQ(garbage, Bytes(plaintext.size(), 0));
    }
  }
}

TEST_P(AeadRoundTrip, contexts_refuse_the_wrong_direction_and_sizes) {
  const SymmetricKey key = make_key(GetParam());
  auto sealer = AeadContext::create(key, AeadContext::Direction::Seal);
  auto opener = AeadContext::create(key, AeadContext::Direction::Open);
  ASSERT_TRUE(sealer && opener);
  const AeadNonce nonce{};
  const Bytes plaintext = text_bytes("data");
  Bytes out(plaintext.size() + kAeadTagLen);
  // The buffer has the full size, so the direction is the only reason to refuse.
  EXPECT_FALSE(opener->seal(nonce, plaintext, {}, out).has_value());
  // Room for the 4 bytes of text but not for the tag; sealing needs 20.
  Bytes short_out(plaintext.size());
  EXPECT_FALSE(sealer->seal(nonce, plaintext, {}, short_out).has_value());
  // Shows that the sealer survives the refused call, and fills out with a genuine record for the
  // checks below.
  ASSERT_TRUE(sealer->seal(nonce, plaintext, {}, out).has_value());
  Bytes opened(plaintext.size());
  EXPECT_FALSE(sealer->open(nonce, out, {}, opened).has_value());
  EXPECT_EQ(opener->open(Bytes(11, 0), out, {}, opened).error(), TarnError::crypto("Invalid nonce length"));
  Bytes empty;
  // 15 bytes is one short of a tag, so there is no plaintext length to size a buffer for and an
  // empty one is passed.
  auto too_short = opener->open(nonce, Bytes(15, 0), {}, empty);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_TRUE(too_short.error().text().starts_with(decryption_failed(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, AeadRoundTrip, testing::ValuesIn(kAlgorithms),
                         [](const testing::TestParamInfo<AeadAlgorithm>& info) {
                           std::string name(aead_name(info.param));
                           // gtest doesn't accept hyphens in parameter names, so "AES-256-GCM"
                           // becomes "AES256GCM".
                           std::erase(name, '-');
                           return name;
                         });

TEST(Aead, algorithms_are_not_interchangeable) {
  // A 32-byte key opened under the other 32-byte algorithm must fail: the suite decides.
  const Bytes key_bytes(32, 9);
  // Both creations succeed because the length suits either algorithm, so the mismatch can only
  // surface when decrypt authenticates the data.
  auto aes = SymmetricKey::create(AeadAlgorithm::Aes256Gcm, SecretBytes(Bytes(key_bytes)));
  auto chacha = SymmetricKey::create(AeadAlgorithm::ChaCha20Poly1305, SecretBytes(Bytes(key_bytes)));
  ASSERT_TRUE(aes && chacha);
  auto sealed = encrypt(*aes, text_bytes("data"));
  ASSERT_TRUE(sealed.has_value());
  auto opened = decrypt(*chacha, sealed->ciphertext, sealed->nonce);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().text().starts_with("ChaCha20-Poly1305 decryption failed: "));
}

}  // namespace
}  // namespace tarn::crypto
