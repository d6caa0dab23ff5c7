/*
 * Checks the derivation of session keys from a shared secret, two handshake randoms and a
 * transcript. It has two stages: derive_master_secret consumes all four inputs, then derive_keys
 * expands the master secret with the randoms into one write key per direction. run_key_schedule
 * yields the same results in one call and assigns the keys to sending and receiving by role. The
 * tests compare both routes with stored vectors, then check that peers agree, that changed inputs
 * change the keys and that a shorter key is a prefix of a longer one.
 */
#include "tarn/crypto/key_schedule.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace tarn::crypto {
namespace {

using test::from_hex;
using test::text_bytes;

// A wrong length is reported but not fatal, so the copy is bounded by the smaller of both sizes:
// short input leaves zeros at the end, long input is cut.
HandshakeRandom random_from(const Bytes& bytes) {
  HandshakeRandom out{};
  EXPECT_EQ(bytes.size(), out.size());
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), out.size())),
            out.begin());
  return out;
}

Bytes copy_of(ByteView bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

// Finds the suite by comparing the name with suite_name of the entries in kCipherSuites. Without a
// match it records a non-fatal failure and returns a fixed suite, and the vector goes on with that
// one.
CipherSuite parse_suite(const std::string& name) {
  for (const CipherSuite suite : kCipherSuites) {
    if (suite_name(suite) == name) return suite;
  }
  ADD_FAILURE() << "unknown suite " << name;
  return CipherSuite::Kyber768Falcon512Aes256;
}

TEST(KeySchedule, known_answers) {
  for (const test::Vector& v : test::load_vectors("key_schedule_vectors.txt")) {
    SCOPED_TRACE(v.at("name"));
    const CipherSuite suite = parse_suite(v.at("suite"));
    const Bytes shared = from_hex(v.at("shared_secret"));
    const HandshakeRandom client_random = random_from(from_hex(v.at("client_random")));
    const HandshakeRandom server_random = random_from(from_hex(v.at("server_random")));
    const Bytes transcript = from_hex(v.at("transcript"));

    auto master =
        derive_master_secret(hash_algorithm(suite), shared, client_random, server_random, transcript);
    ASSERT_TRUE(master.has_value());
    EXPECT_EQ(copy_of(master->view()), from_hex(v.at("master_secret")));

    // The suite's AEAD sets the key length. The transcript is no longer passed: it reaches the
    // write keys through the master secret.
    auto keys = derive_keys(hash_algorithm(suite), master->view(), client_random, server_random,
                            aead_key_length(aead_algorithm(suite)));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(copy_of(keys->client_write.view()), from_hex(v.at("client_write")));
    EXPECT_EQ(copy_of(keys->server_write.view()), from_hex(v.at("server_write")));

    // An initiator sends with the client key and receives with the server key.
    auto initiator =
        run_key_schedule(suite, Role::Initiator, shared, client_random, server_random, transcript);
    ASSERT_TRUE(initiator.has_value());
    EXPECT_EQ(copy_of(initiator->master_secret.view()), from_hex(v.at("master_secret")));
    EXPECT_EQ(copy_of(initiator->send_key.bytes()), from_hex(v.at("client_write")));
    EXPECT_EQ(copy_of(initiator->recv_key.bytes()), from_hex(v.at("server_write")));
    EXPECT_EQ(initiator->send_key.algorithm(), aead_algorithm(suite));
  }
}

TEST(KeySchedule, peers_derive_mirrored_keys) {
  const Bytes shared(32, 0x11);
  HandshakeRandom client_random{};
  HandshakeRandom server_random{};
  client_random.fill(0xc1);
  server_random.fill(0x5e);
  const Bytes transcript = text_bytes("hello hello certificate key key");

  for (const CipherSuite suite : {CipherSuite::Kyber768Falcon512Aes256, CipherSuite::Kyber512Falcon512Aes128,
                                  CipherSuite::Kyber768Falcon512ChaCha20}) {
    SCOPED_TRACE(std::string(suite_name(suite)));
    auto client = run_key_schedule(suite, Role::Initiator, shared, client_random, server_random, transcript);
    auto server = run_key_schedule(suite, Role::Responder, shared, client_random, server_random, transcript);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->master_secret.size(), kMasterSecretLen);
    EXPECT_EQ(client->send_key.bytes().size(), aead_key_length(aead_algorithm(suite)));
    EXPECT_TRUE(velantra_pqc::ct_equal(client->send_key.bytes(), server->recv_key.bytes()));
    EXPECT_TRUE(velantra_pqc::ct_equal(client->recv_key.bytes(), server->send_key.bytes()));
    // Without this check, a schedule that gave both directions one key would pass the two
    // comparisons above.
    EXPECT_FALSE(velantra_pqc::ct_equal(client->send_key.bytes(), client->recv_key.bytes()));

    // What one side seals the other opens.
    auto sealed = encrypt(client->send_key, text_bytes("ping"));
    ASSERT_TRUE(sealed.has_value());
    auto opened = decrypt(server->recv_key, sealed->ciphertext, sealed->nonce);
    ASSERT_TRUE(opened.has_value());
  }
}

TEST(KeySchedule, every_input_changes_the_keys) {
  const Bytes shared(32, 0x11);
  HandshakeRandom randoms[2] = {};
  randoms[0].fill(1);
  randoms[1].fill(2);
  const Bytes transcript = text_bytes("transcript");
  const CipherSuite suite = CipherSuite::Kyber768Falcon512Aes256;
  auto base = run_key_schedule(suite, Role::Initiator, shared, randoms[0], randoms[1], transcript);
  ASSERT_TRUE(base.has_value());

  Bytes other_shared = shared;
  // One flipped bit, 0x11 to 0x10 in the last byte, must already change both keys.
  other_shared[31] ^= 1;
  HandshakeRandom other_random = randoms[0];
  other_random[0] ^= 1;
  Bytes other_transcript = transcript;
  other_transcript.push_back('!');
  struct Row {
    const char* name;
    Result<SessionKeys> keys;
  };
  // The first four rows change one input each against base. The last keeps the same bytes but
  // exchanges the randoms, so it fails if their order does not matter to the derivation. The
  // server random row reuses the altered client random, 00 followed by 01 bytes, which differs
  // from the base value of all 02.
  Row rows[] = {
      {"shared secret",
       run_key_schedule(suite, Role::Initiator, other_shared, randoms[0], randoms[1], transcript)},
      {"client random",
       run_key_schedule(suite, Role::Initiator, shared, other_random, randoms[1], transcript)},
      {"server random",
       run_key_schedule(suite, Role::Initiator, shared, randoms[0], other_random, transcript)},
      {"transcript",
       run_key_schedule(suite, Role::Initiator, shared, randoms[0], randoms[1], other_transcript)},
      {"randoms swapped",
       run_key_schedule(suite, Role::Initiator, shared, randoms[1], randoms[0], transcript)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.keys.has_value());
    EXPECT_FALSE(velantra_pqc::ct_equal(row.keys->send_key.bytes(), base->send_key.bytes()));
    EXPECT_FALSE(velantra_pqc::ct_equal(row.keys->recv_key.bytes(), base->recv_key.bytes()));
  }
}

// Holds only if the key length is not itself an input to the derivation, so that 16 and 32 bytes
// are cuts of the same stream.
TEST(KeySchedule, aes128_key_is_prefix_of_the_longer_expansion) {
  const Bytes master(48, 0x33);
  HandshakeRandom random{};
  auto short_keys = derive_keys(HashAlgorithm::Sha256, master, random, random, 16);
  auto long_keys = derive_keys(HashAlgorithm::Sha256, master, random, random, 32);
  ASSERT_TRUE(short_keys && long_keys);
  EXPECT_TRUE(std::equal(short_keys->client_write.view().begin(), short_keys->client_write.view().end(),
                         long_keys->client_write.view().begin()));
}

}  // namespace
}  // namespace tarn::crypto
