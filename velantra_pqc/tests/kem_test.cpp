/*
 * Runs key generation, encapsulation and decapsulation together and checks how their results
 * relate, since fresh keys differ on each run and cannot be compared with fixed outputs. The
 * parameterised tests repeat one claim for each level in kKemLevels; the plain tests fix a level
 * and work through edge cases, two of them as tables of rows. Most start from a good key pair or
 * ciphertext, change its bytes, size or level tag, and compare the outcome with an exact PqcError
 * or with the secret first sent. No test depends on another's state or order. PrintTo sits outside
 * the unnamed namespace because gtest finds it by argument-dependent lookup in KemLevel's own
 * namespace.
 */
#include "velantra_pqc/kem.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc {

// Test names and failure messages show the parameter set's name.
void PrintTo(KemLevel level, std::ostream* os) {
  *os << kem_params(level).name;
}

namespace {

KemKeypair make_keypair(KemLevel level) {
  auto pair = kem::keypair(level);
  EXPECT_TRUE(pair.has_value());
  return std::move(*pair);
}

// A valid encapsulation key of level with the 12-bit coefficient at index set to value.
Bytes key_with_coefficient(KemLevel level, std::size_t index, std::uint16_t value) {
  Bytes ek = make_keypair(level).public_key.bytes;
  std::uint8_t* pair = ek.data() + 3 * (index / 2);
  if (index % 2 == 0) {
    pair[0] = static_cast<std::uint8_t>(value);
    // The even coefficient owns only the low nibble of the middle byte; the mask keeps the
    // neighbour's nibble. 3329 is 0xD01, so byte 0 becomes 0x01 and this nibble 0xD.
    pair[1] = static_cast<std::uint8_t>((pair[1] & 0xF0) | (value >> 8));
  } else {
    // The odd coefficient puts its low nibble in the top half of the middle byte and its upper
    // eight bits in the third: 0xD01 gives nibble 0x1 here and 0xD0 in the next byte.
    pair[1] = static_cast<std::uint8_t>((pair[1] & 0x0F) | ((value & 0x0F) << 4));
    pair[2] = static_cast<std::uint8_t>(value >> 4);
  }
  return ek;
}

class KemLevels : public testing::TestWithParam<KemLevel> {};

TEST_P(KemLevels, round_trip_gives_equal_secrets_with_the_level_sizes) {
  const KemLevel level = GetParam();
  const KemParams& p = kem_params(level);
  const KemKeypair pair = make_keypair(level);
  EXPECT_EQ(pair.public_key.bytes.size(), p.public_key_bytes);
  EXPECT_EQ(pair.public_key.level, level);
  EXPECT_EQ(pair.secret_key.bytes().size(), kKemSecretKeyBytes);
  EXPECT_EQ(pair.secret_key.level(), level);

  const auto sent = kem::encapsulate(pair.public_key);
  // ASSERT stops the test before the lines below dereference an empty result. The streamed error()
  // is evaluated only when the assertion fails, which is the only time there is an error to read.
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(sent->ciphertext.bytes.size(), p.ciphertext_bytes);
  EXPECT_EQ(sent->ciphertext.level, level);
  EXPECT_EQ(sent->shared_secret.bytes().size(), kKemSharedSecretBytes);

  const auto received = kem::decapsulate(pair.secret_key, sent->ciphertext);
  ASSERT_TRUE(received.has_value()) << received.error().display();
  EXPECT_EQ(*received, sent->shared_secret);
}

// Two calls with the same arguments must disagree, which shows that both key generation and
// encapsulation draw new randomness each time. An accidental match is too unlikely to matter.
TEST_P(KemLevels, fresh_keys_and_encapsulations_differ) {
  const KemKeypair a = make_keypair(GetParam());
  const KemKeypair b = make_keypair(GetParam());
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_NE(a.secret_key, b.secret_key);

  const auto first = kem::encapsulate(a.public_key);
  const auto second = kem::encapsulate(a.public_key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_NE(first->shared_secret, second->shared_secret);
}

// The message is the whole of an encapsulation's randomness: the same message to the same key
// gives the same ciphertext and secret, which decapsulation recovers; another message gives
// another ciphertext, and a message of the wrong size is refused rather than cut or padded.
TEST_P(KemLevels, a_given_message_fixes_the_encapsulation) {
  const KemKeypair pair = make_keypair(GetParam());
  Bytes m(32, 0x5C);
  const auto first = kem::encapsulate_with_message(pair.public_key, m);
  const auto again = kem::encapsulate_with_message(pair.public_key, m);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->ciphertext, again->ciphertext);
  EXPECT_EQ(first->shared_secret, again->shared_secret);
  const auto received = kem::decapsulate(pair.secret_key, first->ciphertext);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, first->shared_secret);

  // Flips a single bit in the last byte, 0x5C to 0x5D, so a message whose tail was ignored would
  // show up as an unchanged ciphertext.
  m[31] ^= 0x01;
  const auto other = kem::encapsulate_with_message(pair.public_key, m);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ciphertext, first->ciphertext);

  for (const std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    // Comparing the whole result with std::unexpected holds only if the call failed and with
    // exactly this error, so a success fails the check too. Sizes 31 and 33 sit one byte either
    // side of the accepted 32.
    EXPECT_EQ(kem::encapsulate_with_message(pair.public_key, Bytes(size, 0x5C)),
              std::unexpected(PqcError::encapsulate("invalid message size")));
  }
}

// The secret key's bytes are the seed itself, so feeding them back to key generation must rebuild
// both halves of the pair.
TEST_P(KemLevels, seed_regenerates_the_public_key) {
  const KemKeypair pair = make_keypair(GetParam());
  const auto again = kem::keypair_from_seed(GetParam(), pair.secret_key.bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key, pair.public_key);
  EXPECT_EQ(again->secret_key, pair.secret_key);
}

// An altered ciphertext of the right length is not an error: it yields the implicit-rejection
// secret SHAKE256(z ‖ c), the same every time, and unrelated to the encapsulated secret.
TEST_P(KemLevels, altered_ciphertext_yields_the_rejection_secret) {
  const KemLevel level = GetParam();
  const KemKeypair pair = make_keypair(level);
  const auto sent = kem::encapsulate(pair.public_key);
  ASSERT_TRUE(sent.has_value());
  const std::size_t size = sent->ciphertext.bytes.size();

  // One bit in the vector part, one in the last polynomial, and the very last bit.
  for (const std::size_t bit : {std::size_t{3}, 8 * size - 80, 8 * size - 1}) {
    SCOPED_TRACE(bit);
    KemCiphertext altered = sent->ciphertext;
    // Bits count from the lowest bit of byte 0: bit 3 is mask 0x08 in byte 0, 8 * size - 80 is
    // mask 0x01 in byte size - 10, and 8 * size - 1 is mask 0x80 in the final byte.
    altered.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));

    const auto got = kem::decapsulate(pair.secret_key, altered);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->bytes().size(), kKemSharedSecretBytes);
    EXPECT_NE(*got, sent->shared_secret);

    keccak::Shake256 j;
    // z is the last 32 bytes of the seed. It must be absorbed before the ciphertext, and the
    // ciphertext must be the altered one that decapsulate received, or the hash would not match.
    j.absorb(pair.secret_key.bytes().last(32));
    j.absorb(altered.bytes);
    std::array<std::uint8_t, 32> expected;
    j.squeeze(expected);
    EXPECT_EQ(to_hex(got->bytes()), to_hex(expected));
  }
}

INSTANTIATE_TEST_SUITE_P(Kem, KemLevels, testing::ValuesIn(kKemLevels),
                         [](const testing::TestParamInfo<KemLevel>& info) {
                           // gtest accepts only letters, digits and underscores in a parameter
                           // name, so the hyphens have to go.
                           std::string name(kem_params(info.param).name);
                           std::erase(name, '-');
                           return name;
                         });

TEST(Kem, encapsulation_key_check_refuses_wrong_sizes_and_unreduced_coefficients) {
  struct Row {
    const char* name;
    KemPublicKey key;
    bool valid;
  };
  const Bytes key768 = make_keypair(KemLevel::MlKem768).public_key.bytes;
  const Bytes key512 = make_keypair(KemLevel::MlKem512).public_key.bytes;
  const std::size_t last512 = 256 * 2 - 1;
  // The tag decides the expected size, so a sound key under another level's tag fails. Around the
  // modulus 3329, the rows pin both sides of the limit: 3328 passes and 3329 fails, in the first
  // and in the last coefficient of a 512 key. Index 256 * 3 + 77 = 845 is odd and lies in the
  // fourth polynomial, which only the 1024 level has.
  const Row rows[] = {
      {"768 key tagged 512", {key768, KemLevel::MlKem512}, false},
      {"512 key tagged 1024", {key512, KemLevel::MlKem1024}, false},
      {"one byte short", {Bytes(key512.begin(), key512.end() - 1), KemLevel::MlKem512}, false},
      {"one byte long",
       {[&] {
          Bytes b = key512;
          b.push_back(0);
          return b;
        }(),
        KemLevel::MlKem512},
       false},
      {"empty", {Bytes{}, KemLevel::MlKem768}, false},
      {"first coefficient 4095",
       {key_with_coefficient(KemLevel::MlKem512, 0, 4095), KemLevel::MlKem512},
       false},
      {"first coefficient q", {key_with_coefficient(KemLevel::MlKem512, 0, 3329), KemLevel::MlKem512}, false},
      {"first coefficient q-1",
       {key_with_coefficient(KemLevel::MlKem512, 0, 3328), KemLevel::MlKem512},
       true},
      {"last coefficient q",
       {key_with_coefficient(KemLevel::MlKem512, last512, 3329), KemLevel::MlKem512},
       false},
      {"last coefficient q-1",
       {key_with_coefficient(KemLevel::MlKem512, last512, 3328), KemLevel::MlKem512},
       true},
      {"odd coefficient of the last 1024 polynomial 4095",
       {key_with_coefficient(KemLevel::MlKem1024, 256 * 3 + 77, 4095), KemLevel::MlKem1024},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = kem::encapsulate(row.key);
    if (row.valid) {
      // Only success is checked here: overwriting a coefficient breaks the link to the secret key,
      // so there is no shared secret to recover.
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), PqcError::encapsulate("invalid key"));
      EXPECT_EQ(got.error().display(), "encapsulation failed: invalid key");
    }
  }
}

// The order of the checks is visible to callers: when both inputs are bad, the error must name the
// secret key.
TEST(Kem, decapsulation_checks_the_seed_first_then_the_ciphertext_size) {
  const KemKeypair pair = make_keypair(KemLevel::MlKem1024);
  const auto sent = kem::encapsulate(pair.public_key);
  ASSERT_TRUE(sent.has_value());
  // An owned copy of the seed, so that rows can shorten or extend it while the original pair stays
  // intact.
  const Bytes seed(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end());
  const Bytes& ct = sent->ciphertext.bytes;

  struct Row {
    const char* name;
    KemSecretKey key;
    KemCiphertext ciphertext;
    const char* error;  // null: decapsulates to the encapsulated secret
  };
  // The 64-byte seed has the same length at every level, so the 768 row passes the seed check and
  // fails on size: 1568 bytes where that level takes 1088. In the last row the size fits the key's
  // level, and the ciphertext's own wrong tag makes no difference.
  const Row rows[] = {
      {"63-byte seed",
       {ByteView(seed).first(63), KemLevel::MlKem1024},
       {ct, KemLevel::MlKem1024},
       "invalid secret key size"},
      {"65-byte seed, bad ciphertext too",
       {[&] {
          Bytes b = seed;
          b.push_back(1);
          return b;
        }(),
        KemLevel::MlKem1024},
       {Bytes(5), KemLevel::MlKem1024},
       "invalid secret key size"},
      {"1567-byte ciphertext",
       {seed, KemLevel::MlKem1024},
       {Bytes(ct.begin(), ct.end() - 1), KemLevel::MlKem1024},
       "invalid ciphertext"},
      {"1569-byte ciphertext",
       {seed, KemLevel::MlKem1024},
       {[&] {
          Bytes b = ct;
          b.push_back(0);
          return b;
        }(),
        KemLevel::MlKem1024},
       "invalid ciphertext"},
      {"1024 ciphertext for a 768 key",
       {seed, KemLevel::MlKem768},
       {ct, KemLevel::MlKem1024},
       "invalid ciphertext"},
      {"ciphertext tag ignored", {seed, KemLevel::MlKem1024}, {ct, KemLevel::MlKem512}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = kem::decapsulate(row.key, row.ciphertext);
    if (row.error == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, sent->shared_secret);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), PqcError::decapsulate(row.error));
    }
  }
}

TEST(Kem, seed_of_the_wrong_length_has_no_key) {
  // 32 bytes would be just one half of the seed, and 63 and 65 miss the right length by one; none
  // may be padded or cut to fit.
  for (const std::size_t size : {0, 32, 63, 65}) {
    SCOPED_TRACE(size);
    const auto got = kem::keypair_from_seed(KemLevel::MlKem512, Bytes(size, 7));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "key generation failed: no seed");
  }
}

// The rank byte in key generation keeps the keys that one seed makes at different levels
// unrelated: the shared part (rho) of the encapsulation keys differs.
TEST(Kem, one_seed_gives_unrelated_keys_at_each_level) {
  const Bytes seed(64, 0x42);
  const auto a = kem::keypair_from_seed(KemLevel::MlKem512, seed);
  const auto b = kem::keypair_from_seed(KemLevel::MlKem768, seed);
  ASSERT_TRUE(a && b);
  // rho is the last 32 bytes of an encapsulation key at either level, so taking the tail works
  // although the two keys differ in length.
  const ByteView rho_a = ByteView(a->public_key.bytes).last(32);
  const ByteView rho_b = ByteView(b->public_key.bytes).last(32);
  EXPECT_NE(to_hex(rho_a), to_hex(rho_b));
}

TEST(Kem, secret_objects_copy_deeply_and_moves_leave_nothing_behind) {
  const KemKeypair pair = make_keypair(KemLevel::MlKem512);
  KemSecretKey copy = pair.secret_key;
  EXPECT_EQ(copy, pair.secret_key);
  // Equal contents at different addresses: the copy owns its own buffer, so neither object's
  // lifetime affects the other.
  EXPECT_NE(copy.bytes().data(), pair.secret_key.bytes().data());

  KemSecretKey moved = std::move(copy);
  EXPECT_EQ(moved, pair.secret_key);
  EXPECT_TRUE(copy.bytes().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  // Starts with other bytes and another level, so the assignment has to replace both; a level left
  // behind would make the same seed stand for a different key.
  KemSecretKey assigned(Bytes(64, 1), KemLevel::MlKem1024);
  assigned = pair.secret_key;
  EXPECT_EQ(assigned, pair.secret_key);
  EXPECT_EQ(assigned.level(), KemLevel::MlKem512);

  KemSharedSecret secret(Bytes(32, 9));
  // Copied before the move, because secret is empty afterwards and taken needs something to be
  // compared with.
  KemSharedSecret other = secret;
  EXPECT_EQ(other, secret);
  KemSharedSecret taken = std::move(secret);
  EXPECT_TRUE(secret.bytes().empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken, other);
}

}  // namespace
}  // namespace velantra_pqc
