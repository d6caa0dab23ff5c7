// The Tarn library's owners of secrets (record keys, the master secret and the traffic keys
// derived from it, certificate signing keys, SphincsKem's secret keys and shared secrets)
// leave no copy of them in memory they give back to the allocator.

#include <gtest/gtest.h>

#include <array>

#include "tarn/crypto/certificate.hpp"
#include "tarn/crypto/key_schedule.hpp"
#include "tarn/crypto/symmetric.hpp"
#include "tarn/quantum_native/sphincs_kem.hpp"
#include "velantra_pqc/secure.hpp"
#include "velantra_testing/freed_memory.hpp"

namespace tarn::crypto {
namespace {

using velantra_testing::FreedMemoryWatch;

// Random bytes keep a match in a freed block from being chance. A std::array holds them inline, so
// the test's own copy does not pass through operator delete and cannot add to found().
template <std::size_t N>
std::array<std::uint8_t, N> fresh_secret() {
  std::array<std::uint8_t, N> s{};
  velantra_pqc::random_bytes(s);
  return s;
}

TEST(Wipe, record_keys_wipe_when_released_or_refused) {
  const auto secret = fresh_secret<32>();
  // Opened before the first key exists and read after the inner block closes, because the
  // destructors that must wipe run at that closing brace.
  FreedMemoryWatch watch(secret);
  {
    auto key = SymmetricKey::create(AeadAlgorithm::Aes256Gcm, SecretBytes(ByteView(secret)));
    ASSERT_TRUE(key.has_value());
    // Puts a moved-from key and its new owner under the watch, as both are destroyed in this
    // block.
    SymmetricKey moved = std::move(*key);
    const std::array<std::uint8_t, 3> data = {1, 2, 3};
    auto sealed = encrypt(moved, data);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(decrypt(moved, sealed->ciphertext, sealed->nonce).has_value());
    // A key of the wrong length is refused and wiped too.
    EXPECT_FALSE(SymmetricKey::create(AeadAlgorithm::Aes128Gcm, SecretBytes(ByteView(secret))).has_value());
  }
  EXPECT_EQ(watch.found(), 0u);
}

TEST(Wipe, key_schedule_leaves_no_master_secret_or_traffic_key_behind) {
  const auto shared = fresh_secret<32>();
  const auto client_random = fresh_secret<kHandshakeRandomLen>();
  const auto server_random = fresh_secret<kHandshakeRandomLen>();
  const std::array<std::uint8_t, 4> transcript = {9, 8, 7, 6};

  // The values a run of the schedule produces, copied out to watch for them.
  velantra_pqc::Bytes master;
  velantra_pqc::Bytes send;
  {
    // This unwatched run only learns the values. The same inputs must give them again in the
    // watched runs below; master and send stay allocated throughout, so their own buffers are not
    // counted.
    auto keys = run_key_schedule(CipherSuite::Kyber768Falcon512Aes256, Role::Initiator, shared, client_random,
                                 server_random, transcript);
    ASSERT_TRUE(keys.has_value());
    master.assign(keys->master_secret.view().begin(), keys->master_secret.view().end());
    send.assign(keys->send_key.bytes().begin(), keys->send_key.bytes().end());
  }

  for (const velantra_pqc::Bytes* watched : {&master, &send}) {
    FreedMemoryWatch watch(*watched);
    {
      auto again = run_key_schedule(CipherSuite::Kyber768Falcon512Aes256, Role::Initiator, shared,
                                    client_random, server_random, transcript);
      ASSERT_TRUE(again.has_value());
      // Shows that the rerun repeated the first run; had its secrets differed, a count of zero
      // would mean nothing.
      ASSERT_TRUE(velantra_pqc::ct_equal(again->master_secret.view(), master));
    }
    EXPECT_EQ(watch.found(), 0u) << (watched == &master ? "master secret" : "send key");
  }
}

TEST(Wipe, certificate_signing_keys_and_sphincs_kem_wipe_their_secrets) {
  const auto secret = fresh_secret<64>();
  {
    // Scoped so that this watch ends before the next begins, as both use the same global counters.
    FreedMemoryWatch watch(secret);
    {
      auto key = certificate::CertificateSigningKey::sphincs(secret);
      certificate::CertificateSigningKey moved = std::move(key);
    }
    EXPECT_EQ(watch.found(), 0u);
  }

  auto kem = quantum_native::sphincs_kem::SphincsKem::create();
  ASSERT_TRUE(kem.has_value());
  const ByteView sk = kem->sphincs_secret_key().bytes();
  const velantra_pqc::Bytes watched(sk.begin(), sk.begin() + 32);  // SK.seed and SK.prf
  FreedMemoryWatch watch(watched);
  {
    // Only moved is destroyed before the count is read; the moved-from kem lives until the test
    // ends.
    quantum_native::sphincs_kem::SphincsKem moved = std::move(*kem);
  }
  EXPECT_EQ(watch.found(), 0u);
}

TEST(Wipe, sphincs_kem_decapsulation_leaves_no_shared_secret_behind) {
  auto alice = quantum_native::sphincs_kem::SphincsKem::create();
  auto bob = quantum_native::sphincs_kem::SphincsKem::create();
  ASSERT_TRUE(alice.has_value() && bob.has_value());
  auto sent = alice->encapsulate(bob->sphincs_public_key().bytes);
  ASSERT_TRUE(sent.has_value());
  const velantra_pqc::Bytes shared(sent->shared_secret.view().begin(), sent->shared_secret.view().end());
  // Starts after encapsulation, which supplies the bytes to look for, so only bob's decapsulation
  // is measured; sent keeps its copy until the test ends.
  FreedMemoryWatch watch(shared);
  {
    auto received = bob->decapsulate(sent->ciphertext, alice->sphincs_public_key().bytes);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(velantra_pqc::ct_equal(received->view(), shared));
  }
  EXPECT_EQ(watch.found(), 0u);
}

}  // namespace
}  // namespace tarn::crypto
