/*
 * Exercises key generation, encapsulation and decapsulation through the adapters, and the wiping
 * of secret buffers. Keys and ciphertexts carry an algorithm tag; decapsulate must compare the
 * tags before it judges lengths. The KyberWipe tests install record_wipe as observer, which
 * appends to the shared list wipes, and then look buffers up there by address, so the list has to
 * be emptied whenever old addresses could come back.
 */
#include "tarn/crypto/kyber.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarn::crypto::kyber {
namespace {

using test::failure_of;
using velantra_pqc::to_hex;

TEST(Kyber, ml_kem_adapters_round_trip_with_tagged_sizes) {
  struct Row {
    KemAlgorithm algorithm;
    std::size_t public_key;
    std::size_t ciphertext;
  };
  const Row rows[] = {
      {KemAlgorithm::Kyber512, 800, 768},
      {KemAlgorithm::Kyber768, 1184, 1088},
      {KemAlgorithm::Kyber1024, 1568, 1568},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kem_name(row.algorithm));
    auto pair = generate_keypair(row.algorithm);
    ASSERT_TRUE(pair.has_value()) << failure_of(pair);
    EXPECT_EQ(pair->public_key.bytes.size(), row.public_key);
    EXPECT_EQ(pair->public_key.algorithm, row.algorithm);
    // The secret key is 64 bytes for all three parameter sets, although expanded ML-KEM
    // decapsulation keys grow with the set; 64 is the length of the seed they are expanded from.
    EXPECT_EQ(pair->secret_key.bytes().size(), 64u);
    EXPECT_EQ(pair->secret_key.algorithm(), row.algorithm);

    auto sealed = encapsulate(pair->public_key);
    ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);
    EXPECT_EQ(sealed->ciphertext.bytes.size(), row.ciphertext);
    EXPECT_EQ(sealed->ciphertext.algorithm, row.algorithm);
    EXPECT_EQ(sealed->shared_secret.bytes().size(), kSharedSecretLen);

    auto opened = decapsulate(sealed->ciphertext, pair->secret_key);
    ASSERT_TRUE(opened.has_value()) << failure_of(opened);
    EXPECT_EQ(to_hex(opened->bytes()), to_hex(sealed->shared_secret.bytes()));

    // An altered ciphertext is not an error: it yields the implicit-rejection secret.
    KyberCiphertext altered = sealed->ciphertext;
    // The length stays right, so the ciphertext is not refused for its size and reaches the
    // decapsulation itself.
    altered.bytes[0] ^= 0x01;
    auto rejected = decapsulate(altered, pair->secret_key);
    ASSERT_TRUE(rejected.has_value()) << failure_of(rejected);
    EXPECT_EQ(rejected->bytes().size(), kSharedSecretLen);
    EXPECT_NE(to_hex(rejected->bytes()), to_hex(sealed->shared_secret.bytes()));
  }
}

TEST(Kyber, algorithm_mismatch_is_checked_before_any_length) {
  struct Row {
    const char* name;
    KemAlgorithm ciphertext_algorithm;
    std::size_t ciphertext_length;
    KemAlgorithm key_algorithm;
    std::size_t key_length;
  };
  // The tags differ in every row, while the lengths vary. In the second row 1088 bytes is a
  // Kyber768 length under a Kyber512 tag, so a length check against the key alone would let it
  // through. In the rows with empty or oversized data, checking lengths first would give a
  // different error.
  const Row rows[] = {
      {"Kyber512 ciphertext, Kyber768 key, right lengths", KemAlgorithm::Kyber512, 768,
       KemAlgorithm::Kyber768, 64},
      {"lengths that suit the key", KemAlgorithm::Kyber512, 1088, KemAlgorithm::Kyber768, 64},
      {"empty ciphertext and key", KemAlgorithm::Kyber1024, 0, KemAlgorithm::Kyber512, 0},
      {"oversized ciphertext", KemAlgorithm::Kyber768, 100000, KemAlgorithm::Kyber1024, 65},
      {"SphincsKem ciphertext, ML-KEM key", KemAlgorithm::SphincsKem, 18049, KemAlgorithm::Kyber768, 64},
      {"ML-KEM ciphertext, SphincsKem key", KemAlgorithm::Kyber768, 1088, KemAlgorithm::SphincsKem, 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const KyberCiphertext ciphertext{Bytes(row.ciphertext_length, 0x5A), row.ciphertext_algorithm};
    const KyberSecretKey key(Bytes(row.key_length, 0x33), row.key_algorithm);
    auto opened = decapsulate(ciphertext, key);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), TarnError::crypto("Algorithm mismatch"));
  }
}

// The texts are nested: the error kind, then the adapter's operation, then the message from the
// layer below. The tags agree throughout, so it is the length that decides.
TEST(Kyber, wrapper_errors_carry_the_operation_prefix) {
  auto pair = generate_keypair(KemAlgorithm::Kyber768);
  ASSERT_TRUE(pair.has_value()) << failure_of(pair);
  auto sealed = encapsulate(pair->public_key);
  ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);

  // An 800-byte key is the size of Kyber512, not of the Kyber768 it is tagged with.
  auto short_key = encapsulate(KyberPublicKey{Bytes(800, 0), KemAlgorithm::Kyber768});
  EXPECT_EQ(failure_of(short_key), "Crypto error: Encapsulate failed: encapsulation failed: invalid key");

  // One byte short of the 64 a secret key has. Only the start of the text is compared, which
  // leaves the detail at its end open.
  const KyberSecretKey short_secret(pair->secret_key.bytes().first(63), KemAlgorithm::Kyber768);
  const std::string short_secret_error = failure_of(decapsulate(sealed->ciphertext, short_secret));
  EXPECT_TRUE(short_secret_error.starts_with("Crypto error: Decapsulate failed: decapsulation failed: "))
      << short_secret_error;

  KyberCiphertext short_ciphertext = sealed->ciphertext;
  short_ciphertext.bytes.pop_back();
  EXPECT_EQ(failure_of(decapsulate(short_ciphertext, pair->secret_key)),
            "Crypto error: Decapsulate failed: decapsulation failed: invalid ciphertext");
}

TEST(Kyber, sphincs_kem_adapters_encapsulate_but_cannot_decapsulate) {
  auto pair = generate_keypair(KemAlgorithm::SphincsKem);
  ASSERT_TRUE(pair.has_value()) << failure_of(pair);
  EXPECT_EQ(pair->public_key.bytes.size(), 32u);
  EXPECT_EQ(pair->public_key.algorithm, KemAlgorithm::SphincsKem);
  EXPECT_EQ(pair->secret_key.bytes().size(), 64u);
  EXPECT_EQ(pair->secret_key.algorithm(), KemAlgorithm::SphincsKem);

  auto sealed = encapsulate(pair->public_key);
  ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);
  EXPECT_EQ(sealed->ciphertext.bytes.size(), 18049u);
  EXPECT_EQ(sealed->ciphertext.algorithm, KemAlgorithm::SphincsKem);
  EXPECT_EQ(sealed->shared_secret.bytes().size(), kSharedSecretLen);

  // The encapsulator's SLH-DSA key is nowhere in reach, so no secret may come back.
  auto opened = decapsulate(sealed->ciphertext, pair->secret_key);
  EXPECT_EQ(failure_of(opened),
            "Crypto error: Decapsulate failed: SphincsKem needs the encapsulator's SLH-DSA public key");
}

// WipeRecord notes what the wipe observer was shown: where the buffer was and whether it held
// only zeros when it was handed back.
struct WipeRecord {
  // An address to compare, never to read through: the buffer may be gone by the time a test looks
  // at the record.
  const std::uint8_t* data;
  std::size_t size;
  bool all_zero;
};
std::vector<WipeRecord> wipes;

// The zero check has to happen here, while the buffer still exists; afterwards the memory goes
// back to the allocator.
void record_wipe(std::span<const std::uint8_t> allocation) {
  wipes.push_back({allocation.data(), allocation.size(),
                   std::all_of(allocation.begin(), allocation.end(), [](std::uint8_t b) { return b == 0; })});
}

class KyberWipe : public ::testing::Test {
 protected:
  // Clearing comes before installing, so the list starts empty and takes only wipes seen during
  // the current test.
  void SetUp() override {
    wipes.clear();
    detail::set_wipe_observer(record_wipe);
  }
  void TearDown() override { detail::set_wipe_observer(nullptr); }

  // wiped_at finds the record of the buffer at `data`, if it was wiped.
  static std::optional<WipeRecord> wiped_at(const std::uint8_t* data) {
    // Returns the oldest match. If an address was used and wiped twice, the later record stays
    // hidden.
    for (const WipeRecord& record : wipes) {
      if (record.data == data) return record;
    }
    return std::nullopt;
  }
};

TEST_F(KyberWipe, destroyed_secrets_leave_zeros_in_their_whole_buffer) {
  const Bytes secret(64, 0xA5);
  const std::uint8_t* key_buffer = nullptr;
  const std::uint8_t* shared_buffer = nullptr;
  {
    // Both objects live in this block so that its end destroys them. Their addresses are taken
    // inside it, since the objects cannot be asked afterwards.
    const KyberSecretKey key(secret, KemAlgorithm::Kyber768);
    const KyberSharedSecret shared(ByteView(secret).first(32));
    key_buffer = key.bytes().data();
    shared_buffer = shared.bytes().data();
    // No record may exist yet; otherwise the lookup below could find an earlier wipe at this
    // address instead of the destructor's.
    EXPECT_FALSE(wiped_at(key_buffer).has_value());
  }
  for (const auto* buffer : {key_buffer, shared_buffer}) {
    const auto record = wiped_at(buffer);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->all_zero);
  }
  // The allocation may be larger than its content, hence the lower bounds. Both records exist at
  // this point because the loop has asserted it.
  EXPECT_GE(wiped_at(key_buffer)->size, 64u);
  EXPECT_GE(wiped_at(shared_buffer)->size, 32u);
}

TEST_F(KyberWipe, overwritten_and_generated_secrets_are_wiped) {
  KyberSecretKey target(Bytes(64, 0x11), KemAlgorithm::Kyber512);
  // Taken before the assignment replaces the buffer. The old secret must be zeroed at that moment,
  // not left until the target is destroyed.
  const std::uint8_t* overwritten = target.bytes().data();
  target = KyberSecretKey(Bytes(64, 0x22), KemAlgorithm::Kyber512);
  const auto record = wiped_at(overwritten);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->all_zero);

  // The key pair and the secrets of a real exchange go the same way. (Forget the records so
  // far: the allocator may hand the same addresses out again.)
  wipes.clear();
  const std::uint8_t* secret_key = nullptr;
  const std::uint8_t* shared = nullptr;
  {
    auto pair = generate_keypair(KemAlgorithm::Kyber512);
    ASSERT_TRUE(pair.has_value()) << failure_of(pair);
    auto sealed = encapsulate(pair->public_key);
    ASSERT_TRUE(sealed.has_value()) << failure_of(sealed);
    secret_key = pair->secret_key.bytes().data();
    shared = sealed->shared_secret.bytes().data();
  }
  for (const auto* buffer : {secret_key, shared}) {
    const auto wiped = wiped_at(buffer);
    ASSERT_TRUE(wiped.has_value());
    EXPECT_TRUE(wiped->all_zero);
  }
}

}  // namespace
}  // namespace tarn::crypto::kyber
