/*
 * Pins the cipher suite registry to a literal table, so that a changed code, index, name or
 * algorithm choice fails here. Each row is looked up by code, by wire index and by name, and must
 * lead to the same suite, whose properties are then compared with the row. The remaining tests
 * cover values just outside the table and the numbers behind the algorithm enums.
 */
#include "tarn/crypto/suites.hpp"

#include <gtest/gtest.h>

namespace tarn::crypto {
namespace {

struct SuiteRow {
  // Index and code are separate numberings and neither follows from the other: index 0 has code
  // 0x0010, while index 5 has code 0x0001.
  std::uint32_t index;
  std::uint16_t code;
  const char* name;
  KemAlgorithm kem;
  HashAlgorithm hash;
  AeadAlgorithm aead;
  std::size_t key_length;
};

// The identifiers peers exchange; any difference here breaks interoperability.
constexpr SuiteRow kSuites[] = {
    {0, 0x0010, "SphincsKemFalcon512Aes128", KemAlgorithm::SphincsKem, HashAlgorithm::Sha256,
     AeadAlgorithm::Aes128Gcm, 16},
    {1, 0x0011, "SphincsKemFalcon512Aes256", KemAlgorithm::SphincsKem, HashAlgorithm::Sha384,
     AeadAlgorithm::Aes256Gcm, 32},
    {2, 0x0012, "SphincsKemFalcon1024Aes256", KemAlgorithm::SphincsKem, HashAlgorithm::Sha512,
     AeadAlgorithm::Aes256Gcm, 32},
    {3, 0x0013, "SphincsKemSphincs256fAes256", KemAlgorithm::SphincsKem, HashAlgorithm::Sha384,
     AeadAlgorithm::Aes256Gcm, 32},
    {4, 0x0014, "SphincsKemFalcon512ChaCha20", KemAlgorithm::SphincsKem, HashAlgorithm::Sha384,
     AeadAlgorithm::ChaCha20Poly1305, 32},
    {5, 0x0001, "Kyber512Falcon512Aes128", KemAlgorithm::Kyber512, HashAlgorithm::Sha256,
     AeadAlgorithm::Aes128Gcm, 16},
    {6, 0x0002, "Kyber768Falcon512Aes256", KemAlgorithm::Kyber768, HashAlgorithm::Sha384,
     AeadAlgorithm::Aes256Gcm, 32},
    {7, 0x0003, "Kyber1024Falcon1024Aes256", KemAlgorithm::Kyber1024, HashAlgorithm::Sha512,
     AeadAlgorithm::Aes256Gcm, 32},
    {8, 0x0004, "Kyber512Sphincs128fAes128", KemAlgorithm::Kyber512, HashAlgorithm::Sha256,
     AeadAlgorithm::Aes128Gcm, 16},
    {9, 0x0005, "Kyber768Sphincs256fAes256", KemAlgorithm::Kyber768, HashAlgorithm::Sha384,
     AeadAlgorithm::Aes256Gcm, 32},
    {10, 0x0006, "Kyber1024Dilithium3Aes256", KemAlgorithm::Kyber1024, HashAlgorithm::Sha512,
     AeadAlgorithm::Aes256Gcm, 32},
    {11, 0x0007, "Kyber768Falcon512ChaCha20", KemAlgorithm::Kyber768, HashAlgorithm::Sha384,
     AeadAlgorithm::ChaCha20Poly1305, 32},
};

TEST(Suites, codes_indexes_names_and_lookups) {
  for (const SuiteRow& row : kSuites) {
    SCOPED_TRACE(row.name);
    // These lookups return optionals, so presence is asserted before the dereference; a missing
    // row ends the test at that suite's trace.
    const auto by_code = suite_from_code(row.code);
    ASSERT_TRUE(by_code.has_value());
    const auto by_index = suite_from_wire_index(row.index);
    ASSERT_TRUE(by_index.has_value());
    EXPECT_EQ(*by_code, *by_index);

    const CipherSuite suite = *by_code;
    EXPECT_EQ(suite_code(suite), row.code);
    EXPECT_EQ(wire_index(suite), row.index);
    EXPECT_EQ(suite_name(suite), row.name);
    EXPECT_EQ(suite_from_name(row.name), suite);
    EXPECT_EQ(kem_algorithm(suite), row.kem);
    EXPECT_EQ(hash_algorithm(suite), row.hash);
    EXPECT_EQ(aead_algorithm(suite), row.aead);
    EXPECT_EQ(aead_key_length(aead_algorithm(suite)), row.key_length);
  }
}

TEST(Suites, unknown_codes_and_indexes_find_nothing) {
  // The assigned codes form two runs, 0x0001 to 0x0007 and 0x0010 to 0x0014. These values sit at
  // their outer edges, inside the gap and at the top of the 16-bit range.
  for (const std::uint16_t code : {0x0000, 0x0008, 0x000F, 0x0015, 0xFFFF}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(suite_from_code(code).has_value());
  }
  // Names are matched whole and exactly: no prefix, no other case.
  for (const std::string_view name :
       {"", "Kyber768", "kyber768falcon512aes256", "Kyber768Falcon512Aes256 "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(suite_from_name(name).has_value());
  }
  // Indexes run from 0 to 11, so 12 is the first one past the end. 16 equals 0x0010, a valid code,
  // and so catches a code being accepted as an index.
  for (const std::uint32_t index : {12u, 16u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(suite_from_wire_index(index).has_value());
  }
}

TEST(Suites, lookup_of_no_suite_is_a_programming_error) {
  // The lookup runs in a child process whose stderr must contain "no suite", so the abort does not
  // end the test run.
  EXPECT_DEATH(static_cast<void>(hash_algorithm(static_cast<CipherSuite>(0))), "no suite");
}

TEST(Suites, algorithm_identifiers) {
  // An enumerator inserted ahead of one of these without an explicit number would shift its value
  // and fail here.
  EXPECT_EQ(static_cast<int>(KemAlgorithm::SphincsKem), 0);
  EXPECT_EQ(static_cast<int>(KemAlgorithm::Kyber1024), 3);
  EXPECT_EQ(static_cast<int>(HashAlgorithm::Sha512), 2);
  EXPECT_EQ(static_cast<int>(AeadAlgorithm::ChaCha20Poly1305), 2);
  EXPECT_EQ(kSignatureAlgorithmCount, 7u);
  EXPECT_EQ(kem_name(KemAlgorithm::Kyber768), "Kyber768");
}

}  // namespace
}  // namespace tarn::crypto
