// Opening and sealing envelopes leave no copy of the recipient's secret key, the KEM shared
// secret or the message key in memory given back to the allocator; nor does Shamir sharing
// leave its secret behind.

#include <gtest/gtest.h>

#include <array>

#include "brisel/envelope.hpp"
#include "brisel/shamir.hpp"
#include "velantra_pqc/kem.hpp"
#include "velantra_testing/freed_memory.hpp"

namespace brisel::envelope {
namespace {

using velantra_testing::FreedMemoryWatch;

struct Recipient {
  velantra_pqc::KemKeypair pair;
  Recipient() {
    auto p = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
    EXPECT_TRUE(p.has_value());
    pair = std::move(*p);
  }
};

TEST(Wipe, unseal_leaves_no_secret_key_shared_secret_or_message_key_behind) {
  const Recipient recipient;
  // An encapsulation made here, so its shared secret and the message key derived from it are
  // known; the envelope's body need not open for unseal to derive both.
  auto sent = velantra_pqc::kem::encapsulate(recipient.pair.public_key);
  ASSERT_TRUE(sent.has_value());
  const Bytes shared(sent->shared_secret.bytes().begin(), sent->shared_secret.bytes().end());
  const auto key = hkdf_sha256(shared);
  const Bytes message_key(key.view().begin(), key.view().end());
  const ByteView seed = recipient.pair.secret_key.bytes();
  const Bytes secret_key(seed.begin(), seed.end());

  for (const Bytes* watched : {&secret_key, &shared, &message_key}) {
    FreedMemoryWatch watch(*watched);
    {
      const std::vector<shamir::Share> shares = {{1, Bytes(40, 0x5a)}};
      const auto opened = unseal(shares, sent->ciphertext.bytes, Nonce{}, recipient.pair.secret_key.bytes());
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message.rfind("AES-GCM decrypt: ", 0), 0u) << opened.error().message;
    }
    EXPECT_EQ(watch.found(), 0u);
  }
}

TEST(Wipe, sealing_and_opening_a_body_leave_no_secret_key_behind) {
  const Recipient recipient;
  const ByteView seed = recipient.pair.secret_key.bytes();
  const Bytes secret_key(seed.begin(), seed.end());
  FreedMemoryWatch watch(secret_key);
  {
    const Bytes body = {'h', 'e', 'l', 'l', 'o'};
    auto sealed = seal(body, recipient.pair.public_key.bytes, {1, 1});
    ASSERT_TRUE(sealed.has_value());
    const auto message = read_sealed_message(write_sealed_message(*sealed));
    ASSERT_TRUE(message.has_value());
    const auto opened = unseal(std::span(&message->share, 1), message->kem_ciphertext, message->nonce, seed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, body);
  }
  EXPECT_EQ(watch.found(), 0u);
}

TEST(Wipe, split_leaves_no_copy_of_the_secret_behind) {
  std::array<std::uint8_t, 32> secret{};
  velantra_pqc::random_bytes(secret);
  FreedMemoryWatch watch(secret);
  {
    auto shares = shamir::split(secret, 3, 5);
    ASSERT_TRUE(shares.has_value());
  }
  EXPECT_EQ(watch.found(), 0u);
}

}  // namespace
}  // namespace brisel::envelope
