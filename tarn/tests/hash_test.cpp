/*
 * Checks the hash function against published digests and HKDF against a vector file, then pins
 * down HKDF's edges: prefix behaviour, the output length limit and the refusal of SHA-3. Expected
 * bytes are written as hex and converted before comparison. hkdf returns either the key material
 * or an error, so the tests assert which one they have before reading it.
 */
#include "tarn/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace tarn::crypto {
namespace {

using test::from_hex;
using test::text_bytes;

// Maps the hash name of a vector to its enum value. An unknown name records a failure without
// stopping the test, because ADD_FAILURE is non-fatal; the Sha512 returned afterwards only
// satisfies the return type.
HashAlgorithm parse_hash(const std::string& name) {
  if (name == "SHA-256") return HashAlgorithm::Sha256;
  if (name == "SHA-384") return HashAlgorithm::Sha384;
  ADD_FAILURE() << "unknown hash " << name;
  return HashAlgorithm::Sha512;
}

TEST(Hash, digests_of_abc) {
  struct Row {
    HashAlgorithm algorithm;
    const char* digest;
  };
  // FIPS 180-4 and FIPS 202 example digests of "abc".
  const Row rows[] = {
      {HashAlgorithm::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgorithm::Sha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HashAlgorithm::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {HashAlgorithm::Sha3_256, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {HashAlgorithm::Sha3_512,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057"
       "340b4cf408d5a56592f8274eec53f0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(hash_name(row.algorithm)));
    const Bytes digest = hash(row.algorithm, text_bytes("abc"));
    EXPECT_EQ(digest, from_hex(row.digest));
    EXPECT_EQ(digest.size(), digest_length(row.algorithm));
  }
  EXPECT_EQ(hash(HashAlgorithm::Sha256, {}),
            from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(Hkdf, rfc5869_vectors) {
  for (const test::Vector& v : test::load_vectors("hkdf_vectors.txt")) {
    SCOPED_TRACE(v.at("name"));
    auto okm = hkdf(parse_hash(v.at("hash")), from_hex(v.at("ikm")), from_hex(v.at("salt")),
                    from_hex(v.at("info")), std::stoul(v.at("length")));
    ASSERT_TRUE(okm.has_value()) << okm.error().display();
    EXPECT_EQ(Bytes(okm->view().begin(), okm->view().end()), from_hex(v.at("okm")));
  }
}

// The requested length is no input to HKDF's expansion, so asking for less cuts the same stream
// earlier. Here 16 and 32 bytes both come out of the first 48-byte SHA-384 block.
TEST(Hkdf, shorter_output_is_a_prefix) {
  const Bytes ikm = text_bytes("input keying material");
  auto long_okm = hkdf(HashAlgorithm::Sha384, ikm, text_bytes("salt"), text_bytes("info"), 32);
  auto short_okm = hkdf(HashAlgorithm::Sha384, ikm, text_bytes("salt"), text_bytes("info"), 16);
  ASSERT_TRUE(long_okm && short_okm);
  EXPECT_TRUE(std::equal(short_okm->view().begin(), short_okm->view().end(), long_okm->view().begin()));
}

TEST(Hkdf, output_length_limit) {
  const Bytes ikm(32, 7);
  struct Row {
    HashAlgorithm algorithm;
    std::size_t length;
    bool ok;
  };
  // HKDF numbers its output blocks with one byte starting at 1, which caps the output at 255
  // digests: 255 * 32 = 8160 bytes for SHA-256, 12240 for SHA-384 and 16320 for SHA-512. One byte
  // more must fail, while zero bytes is a valid request.
  const Row rows[] = {
      {HashAlgorithm::Sha256, 0, true},
      {HashAlgorithm::Sha256, 8160, true},
      {HashAlgorithm::Sha256, 8161, false},
      {HashAlgorithm::Sha384, 255 * 48, true},
      {HashAlgorithm::Sha384, 255 * 48 + 1, false},
      {HashAlgorithm::Sha512, 255 * 64 + 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(hash_name(row.algorithm)) + " " + std::to_string(row.length));
    auto okm = hkdf(row.algorithm, ikm, {}, {}, row.length);
    ASSERT_EQ(okm.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(okm->size(), row.length);
    } else {
      EXPECT_EQ(okm.error().kind(), TarnErrorKind::Crypto);
      EXPECT_TRUE(okm.error().text().starts_with("HKDF failed: ")) << okm.error().text();
      EXPECT_GT(okm.error().text().size(), std::string("HKDF failed: ").size());
    }
  }
}

TEST(Hkdf, refuses_sha3) {
  for (const HashAlgorithm algorithm : {HashAlgorithm::Sha3_256, HashAlgorithm::Sha3_512}) {
    SCOPED_TRACE(std::string(hash_name(algorithm)));
    // 32 bytes lies far below the length limit, so the refusal can come from the algorithm alone.
    auto okm = hkdf(algorithm, Bytes(32, 1), {}, {}, 32);
    ASSERT_FALSE(okm.has_value());
    EXPECT_EQ(okm.error(), TarnError::crypto("HKDF not supported for SHA3"));
  }
}

}  // namespace
}  // namespace tarn::crypto
