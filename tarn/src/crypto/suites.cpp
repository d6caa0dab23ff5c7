/*
 * Holds one compile-time table that ties each cipher suite to its names, KEM, hash and AEAD, and
 * answers lookups from it. Searches by code or name treat an unknown value as normal and return
 * nothing or a placeholder, which suits input from a peer or user. Lookups of a suite's algorithms
 * or wire index end the process instead. A row's position is its wire index, and a compile-time
 * check holds the table to the order of kCipherSuites.
 */
#include "tarn/crypto/suites.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarn::crypto {
namespace {

// The views refer to string literals in the table, so names handed out by the lookups stay valid
// for the whole process.
struct SuiteInfo {
  CipherSuite suite;
  std::string_view name;
  // What a user reads: one part per algorithm.
  std::string_view shown;
  KemAlgorithm kem;
  HashAlgorithm hash;
  AeadAlgorithm aead;
};

// One row per suite, in wire-index order.
constexpr std::array<SuiteInfo, kCipherSuites.size()> kSuiteInfo = {{
    {CipherSuite::SphincsKemFalcon512Aes128, "SphincsKemFalcon512Aes128", "SphincsKem + Falcon512 + AES128",
     KemAlgorithm::SphincsKem, HashAlgorithm::Sha256, AeadAlgorithm::Aes128Gcm},
    {CipherSuite::SphincsKemFalcon512Aes256, "SphincsKemFalcon512Aes256", "SphincsKem + Falcon512 + AES256",
     KemAlgorithm::SphincsKem, HashAlgorithm::Sha384, AeadAlgorithm::Aes256Gcm},
    {CipherSuite::SphincsKemFalcon1024Aes256, "SphincsKemFalcon1024Aes256",
     "SphincsKem + Falcon1024 + AES256", KemAlgorithm::SphincsKem, HashAlgorithm::Sha512,
     AeadAlgorithm::Aes256Gcm},
    {CipherSuite::SphincsKemSphincs256fAes256, "SphincsKemSphincs256fAes256",
     "SphincsKem + Sphincs256f + AES256", KemAlgorithm::SphincsKem, HashAlgorithm::Sha384,
     AeadAlgorithm::Aes256Gcm},
    {CipherSuite::SphincsKemFalcon512ChaCha20, "SphincsKemFalcon512ChaCha20",
     "SphincsKem + Falcon512 + ChaCha20", KemAlgorithm::SphincsKem, HashAlgorithm::Sha384,
     AeadAlgorithm::ChaCha20Poly1305},
    {CipherSuite::Kyber512Falcon512Aes128, "Kyber512Falcon512Aes128", "Kyber512 + Falcon512 + AES128",
     KemAlgorithm::Kyber512, HashAlgorithm::Sha256, AeadAlgorithm::Aes128Gcm},
    {CipherSuite::Kyber768Falcon512Aes256, "Kyber768Falcon512Aes256", "Kyber768 + Falcon512 + AES256",
     KemAlgorithm::Kyber768, HashAlgorithm::Sha384, AeadAlgorithm::Aes256Gcm},
    {CipherSuite::Kyber1024Falcon1024Aes256, "Kyber1024Falcon1024Aes256", "Kyber1024 + Falcon1024 + AES256",
     KemAlgorithm::Kyber1024, HashAlgorithm::Sha512, AeadAlgorithm::Aes256Gcm},
    {CipherSuite::Kyber512Sphincs128fAes128, "Kyber512Sphincs128fAes128", "Kyber512 + Sphincs128f + AES128",
     KemAlgorithm::Kyber512, HashAlgorithm::Sha256, AeadAlgorithm::Aes128Gcm},
    {CipherSuite::Kyber768Sphincs256fAes256, "Kyber768Sphincs256fAes256", "Kyber768 + Sphincs256f + AES256",
     KemAlgorithm::Kyber768, HashAlgorithm::Sha384, AeadAlgorithm::Aes256Gcm},
    {CipherSuite::Kyber1024Dilithium3Aes256, "Kyber1024Dilithium3Aes256", "Kyber1024 + Dilithium3 + AES256",
     KemAlgorithm::Kyber1024, HashAlgorithm::Sha512, AeadAlgorithm::Aes256Gcm},
    {CipherSuite::Kyber768Falcon512ChaCha20, "Kyber768Falcon512ChaCha20", "Kyber768 + Falcon512 + ChaCha20",
     KemAlgorithm::Kyber768, HashAlgorithm::Sha384, AeadAlgorithm::ChaCha20Poly1305},
}};

// wire_index reads a position in kSuiteInfo while suite_from_wire_index reads one in
// kCipherSuites. They are inverses only while both lists have the same order, so a misplaced row
// must stop the build.
constexpr bool rows_follow_wire_order() {
  for (std::size_t i = 0; i < kSuiteInfo.size(); ++i) {
    if (kSuiteInfo[i].suite != kCipherSuites[i]) {
      return false;
    }
  }
  return true;
}
static_assert(rows_follow_wire_order(), "the suite table must list suites in wire-index order");

// Compares against the table's rows, so any value may be passed in, even one cast from an
// arbitrary number. Null means that no row matches.
const SuiteInfo* find(CipherSuite suite) noexcept {
  for (const SuiteInfo& info : kSuiteInfo) {
    if (info.suite == suite) {
      return &info;
    }
  }
  return nullptr;
}

// info is for the lookups, which run only once a suite has been agreed: a value outside the
// enumeration there means the library itself is broken.
const SuiteInfo& info(CipherSuite suite) noexcept {
  const SuiteInfo* found = find(suite);
  if (found == nullptr) {
    std::fprintf(stderr, "fatal: cipher suite lookup for code %u, which is no suite\n",
                 static_cast<unsigned>(suite_code(suite)));
    std::abort();
  }
  return *found;
}

}  // namespace

// The cast alone proves nothing about the code; only a matching row makes it a suite.
std::optional<CipherSuite> suite_from_code(std::uint16_t code) noexcept {
  const SuiteInfo* found = find(static_cast<CipherSuite>(code));
  return found != nullptr ? std::optional(found->suite) : std::nullopt;
}

// The row's distance from the start of the table is the index. Kyber512Falcon512Aes128 is the
// sixth row, so it gives 5, and suite_from_wire_index(5) gives it back. This works because info
// returns a reference into the table and not a copy.
std::uint32_t wire_index(CipherSuite suite) noexcept {
  return static_cast<std::uint32_t>(&info(suite) - kSuiteInfo.data());
}

// The bound check comes before the array access, so an index equal to the number of suites, or
// larger, gives no value.
std::optional<CipherSuite> suite_from_wire_index(std::uint32_t index) noexcept {
  return index < kCipherSuites.size() ? std::optional(kCipherSuites[index]) : std::nullopt;
}

// Uses find and not info, so an unknown suite can still be named, for instance in a message,
// without ending the process.
std::string_view suite_name(CipherSuite suite) noexcept {
  const SuiteInfo* found = find(suite);
  return found != nullptr ? found->name : "Unknown";
}

std::string_view suite_display_name(CipherSuite suite) noexcept {
  const SuiteInfo* found = find(suite);
  return found != nullptr ? found->shown : "Unknown";
}

// Matches the compact name exactly, including case. The spaced form from suite_display_name, such
// as "Kyber768 + Falcon512 + AES256", is not accepted.
std::optional<CipherSuite> suite_from_name(std::string_view name) noexcept {
  for (const SuiteInfo& info : kSuiteInfo) {
    if (info.name == name) {
      return info.suite;
    }
  }
  return std::nullopt;
}

// This and the next two lookups need a suite from the table; info aborts on anything else, so a
// raw code has to pass through suite_from_code first.
KemAlgorithm kem_algorithm(CipherSuite suite) noexcept {
  return info(suite).kem;
}
HashAlgorithm hash_algorithm(CipherSuite suite) noexcept {
  return info(suite).hash;
}
AeadAlgorithm aead_algorithm(CipherSuite suite) noexcept {
  return info(suite).aead;
}

// The fallback after the switch covers values outside the enumeration. With no default label, a
// compiler that checks switches can point out a member that was added but not named here.
std::string_view kem_name(KemAlgorithm kem) noexcept {
  switch (kem) {
    case KemAlgorithm::SphincsKem: return "SphincsKem";
    case KemAlgorithm::Kyber512: return "Kyber512";
    case KemAlgorithm::Kyber768: return "Kyber768";
    case KemAlgorithm::Kyber1024: return "Kyber1024";
  }
  return "Unknown";
}

std::string_view signature_name(SignatureAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case SignatureAlgorithm::Falcon512: return "Falcon512";
    case SignatureAlgorithm::Falcon1024: return "Falcon1024";
    case SignatureAlgorithm::Dilithium2: return "Dilithium2";
    case SignatureAlgorithm::Dilithium3: return "Dilithium3";
    case SignatureAlgorithm::Dilithium5: return "Dilithium5";
    case SignatureAlgorithm::Sphincs128f: return "Sphincs128f";
    case SignatureAlgorithm::Sphincs256f: return "Sphincs256f";
  }
  return "Unknown";
}

}  // namespace tarn::crypto
