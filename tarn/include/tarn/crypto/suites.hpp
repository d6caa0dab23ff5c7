#pragma once

// Cipher-suite and algorithm identifiers, and what each suite selects.
//
// A suite has two numbers that must not be confused: its 16-bit code (the in-memory value,
// the key of the lookups, the value shown to users) and its wire index (the position in
// declaration order, which is what the handshake messages carry). They differ for every
// suite.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn/crypto/hash.hpp"
#include "tarn/crypto/symmetric.hpp"

namespace tarn::crypto {

enum class CipherSuite : std::uint16_t {
  SphincsKemFalcon512Aes128 = 0x0010,
  SphincsKemFalcon512Aes256 = 0x0011,
  SphincsKemFalcon1024Aes256 = 0x0012,
  SphincsKemSphincs256fAes256 = 0x0013,
  SphincsKemFalcon512ChaCha20 = 0x0014,
  Kyber512Falcon512Aes128 = 0x0001,
  Kyber768Falcon512Aes256 = 0x0002,
  Kyber1024Falcon1024Aes256 = 0x0003,
  Kyber512Sphincs128fAes128 = 0x0004,
  Kyber768Sphincs256fAes256 = 0x0005,
  Kyber1024Dilithium3Aes256 = 0x0006,
  Kyber768Falcon512ChaCha20 = 0x0007,
};

// Every suite in wire-index order: kCipherSuites[i] has wire index i.
inline constexpr std::array<CipherSuite, 12> kCipherSuites = {
    CipherSuite::SphincsKemFalcon512Aes128,   CipherSuite::SphincsKemFalcon512Aes256,
    CipherSuite::SphincsKemFalcon1024Aes256,  CipherSuite::SphincsKemSphincs256fAes256,
    CipherSuite::SphincsKemFalcon512ChaCha20, CipherSuite::Kyber512Falcon512Aes128,
    CipherSuite::Kyber768Falcon512Aes256,     CipherSuite::Kyber1024Falcon1024Aes256,
    CipherSuite::Kyber512Sphincs128fAes128,   CipherSuite::Kyber768Sphincs256fAes256,
    CipherSuite::Kyber1024Dilithium3Aes256,   CipherSuite::Kyber768Falcon512ChaCha20,
};

enum class KemAlgorithm : std::uint8_t {
  SphincsKem = 0,  // the signature-based key-encapsulation construction
  Kyber512 = 1,    // ML-KEM-512
  Kyber768 = 2,    // ML-KEM-768
  Kyber1024 = 3,   // ML-KEM-1024
};
inline constexpr std::size_t kKemAlgorithmCount = 4;

// Signature identifiers travel only in the client's signature-algorithms extension, by index;
// nothing attaches further meaning to them.
enum class SignatureAlgorithm : std::uint8_t {
  Falcon512 = 0,
  Falcon1024 = 1,
  Dilithium2 = 2,
  Dilithium3 = 3,
  Dilithium5 = 4,
  Sphincs128f = 5,
  Sphincs256f = 6,
};
inline constexpr std::size_t kSignatureAlgorithmCount = 7;

// suite_code gives the suite's 16-bit code, e.g. 0x0002 for Kyber768Falcon512Aes256.
[[nodiscard]] constexpr std::uint16_t suite_code(CipherSuite suite) noexcept {
  return static_cast<std::uint16_t>(suite);
}

// suite_from_code finds the suite with this code; nullopt for 0 (no suite yet) and for codes
// no suite has.
[[nodiscard]] std::optional<CipherSuite> suite_from_code(std::uint16_t code) noexcept;

// wire_index gives the suite's position in declaration order, the number the handshake sends.
[[nodiscard]] std::uint32_t wire_index(CipherSuite suite) noexcept;

// suite_from_wire_index is the inverse of wire_index; nullopt for 12 and above.
[[nodiscard]] std::optional<CipherSuite> suite_from_wire_index(std::uint32_t index) noexcept;

// suite_name gives the display name, which is the member name ("Kyber768Falcon512Aes256").
[[nodiscard]] std::string_view suite_name(CipherSuite suite) noexcept;
// suite_display_name gives what a user reads, one part per algorithm
// ("Kyber768 + Falcon512 + AES256").
[[nodiscard]] std::string_view suite_display_name(CipherSuite suite) noexcept;
// suite_from_name is the inverse of suite_name; nullopt for a text no suite has as its name.
[[nodiscard]] std::optional<CipherSuite> suite_from_name(std::string_view name) noexcept;

// The per-suite lookups. A suite value outside the enumeration is a programming error and
// ends the process.
[[nodiscard]] KemAlgorithm kem_algorithm(CipherSuite suite) noexcept;
[[nodiscard]] HashAlgorithm hash_algorithm(CipherSuite suite) noexcept;
[[nodiscard]] AeadAlgorithm aead_algorithm(CipherSuite suite) noexcept;

// kem_name and signature_name give the member names, for diagnostics.
[[nodiscard]] std::string_view kem_name(KemAlgorithm kem) noexcept;
[[nodiscard]] std::string_view signature_name(SignatureAlgorithm algorithm) noexcept;

}  // namespace tarn::crypto
