// Every owner of a secret wipes it before its memory goes back: checked with a watch on freed
// heap blocks for owners that keep their bytes on the heap, and by inspecting the storage
// after the destructor for the fixed-size ones.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <new>

#include "velantra_pqc/kem.hpp"
#include "velantra_pqc/secure.hpp"
#include "velantra_pqc/sign.hpp"
#include "velantra_testing/freed_memory.hpp"

namespace velantra_pqc {
namespace {

using velantra_testing::FreedMemoryWatch;

template <std::size_t N>
std::array<std::uint8_t, N> fresh_secret() {
  std::array<std::uint8_t, N> s{};
  random_bytes(s);
  return s;
}

TEST(Wipe, watch_sees_a_buffer_freed_with_the_secret_inside) {
  const auto secret = fresh_secret<32>();
  FreedMemoryWatch watch(secret);
  { const Bytes plain(secret.begin(), secret.end()); }
  EXPECT_EQ(watch.found(), 1u);
}

TEST(Wipe, secret_bytes_wipe_on_destruction_move_and_reassignment) {
  const auto secret = fresh_secret<32>();
  FreedMemoryWatch watch(secret);
  {
    SecretBytes a{ByteView(secret)};
    SecretBytes b = std::move(a);
    SecretBytes c{ByteView(secret)};
    c = std::move(b);                   // c's own buffer is released here
    c = SecretBytes(ByteView(secret));  // and again
  }
  EXPECT_GE(watch.frees(), 3u);
  EXPECT_EQ(watch.found(), 0u);
}

// The fixed-size owners keep their bytes inline: build one in raw storage, destroy it, and
// read the storage.
template <class Owner, class Fill>
void expect_inline_storage_wiped(Fill fill) {
  alignas(Owner) std::array<std::uint8_t, sizeof(Owner)> storage{};
  Owner* owner = new (storage.data()) Owner();
  fill(*owner);
  owner->~Owner();
  EXPECT_EQ(storage, (std::array<std::uint8_t, sizeof(Owner)>{}));
}

TEST(Wipe, secret_array_wipes_on_destruction_and_move) {
  const auto secret = fresh_secret<32>();
  expect_inline_storage_wiped<SecretArray<32>>([&](SecretArray<32>& a) {
    std::copy(secret.begin(), secret.end(), a.data());
  });
  SecretArray<32> source;
  std::copy(secret.begin(), secret.end(), source.data());
  expect_inline_storage_wiped<SecretArray<32>>([&](SecretArray<32>& a) { a = std::move(source); });
  EXPECT_EQ(std::vector<std::uint8_t>(source.data(), source.data() + 32), std::vector<std::uint8_t>(32, 0));
}

TEST(Wipe, key_objects_wipe_every_copy) {
  const auto secret = fresh_secret<64>();
  FreedMemoryWatch watch(secret);
  {
    const KemSecretKey kem_key(secret, KemLevel::MlKem1024);
    KemSecretKey kem_copy = kem_key;
    kem_copy = kem_key;
    KemSecretKey kem_moved = std::move(kem_copy);
    const KemSharedSecret shared(ByteView(secret).first(32));
    KemSharedSecret shared_copy = shared;
    shared_copy = shared;
    const SignSecretKey sign_key(secret, SignAlgorithm::SlhDsaShake128f);
    SignSecretKey sign_copy = sign_key;
    sign_copy = sign_key;
  }
  EXPECT_GE(watch.frees(), 8u);
  EXPECT_EQ(watch.found(), 0u);
}

// The operations themselves leave no copy of a secret key or shared secret behind.
TEST(Wipe, kem_operations_release_no_copy_of_the_seed_or_shared_secret) {
  for (const KemLevel level : kKemLevels) {
    const auto seed = fresh_secret<kKemSecretKeyBytes>();
    KemPublicKey public_key;
    {
      FreedMemoryWatch watch(seed);
      {
        auto pair = kem::keypair_from_seed(level, seed);
        ASSERT_TRUE(pair.has_value());
        public_key = pair->public_key;
      }
      EXPECT_EQ(watch.found(), 0u) << kem_params(level).name << " key generation";
    }
    std::array<std::uint8_t, kKemSharedSecretBytes> shared{};
    KemCiphertext ciphertext;
    {
      auto sent = kem::encapsulate(public_key);
      ASSERT_TRUE(sent.has_value());
      std::copy(sent->shared_secret.bytes().begin(), sent->shared_secret.bytes().end(), shared.begin());
      ciphertext = sent->ciphertext;
    }
    {
      FreedMemoryWatch watch(shared);
      {
        const KemSecretKey key(seed, level);
        auto received = kem::decapsulate(key, ciphertext);
        ASSERT_TRUE(received.has_value());
        EXPECT_TRUE(ct_equal(received->bytes(), shared));
      }
      EXPECT_EQ(watch.found(), 0u) << kem_params(level).name << " decapsulation";
    }
  }
}

TEST(Wipe, signing_releases_no_copy_of_the_secret_key) {
  const Bytes message = {'w', 'i', 'p', 'e'};
  for (const SignAlgorithm algorithm :
       {SignAlgorithm::MlDsa44, SignAlgorithm::SlhDsaShake128f, SignAlgorithm::Falcon512}) {
    auto pair = sign::keypair(algorithm);
    ASSERT_TRUE(pair.has_value());
    // SLH-DSA keys end in PK.seed and PK.root, which are public; watch the secret half.
    const ByteView key = pair->secret_key.bytes();
    const Bytes watched(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(key.size(), 32)));
    FreedMemoryWatch watch(watched);
    {
      const SignSecretKey copy = pair->secret_key;
      auto signature = sign::sign(copy, message);
      ASSERT_TRUE(signature.has_value());
    }
    EXPECT_EQ(watch.found(), 0u) << sign_params(algorithm).name;
  }
}

}  // namespace
}  // namespace velantra_pqc
