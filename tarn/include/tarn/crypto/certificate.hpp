#pragma once

// Tarn certificates: a subject name bound to a post-quantum public key, signed with Falcon-512
// or SLH-DSA-SHAKE-128f. The responder of a handshake sends a fresh self-signed certificate
// for its Falcon-512 identity key; the initiator verifies it as self-signed and checks its
// validity window.
//
// Wire encoding (the serial encoding of handshake messages), fields in this order:
//
//   version                 u8 (the builder writes 3)
//   serial_number           u64 count, bytes (the builder writes 16 random bytes)
//   issuer, subject         u64 count, UTF-8 bytes
//   not_before, not_after   u64, seconds since the Unix epoch
//   subject_public_key      u32 algorithm index (0 to 2), u64 count + key bytes,
//                           optional SLH-DSA key (tag 0, or tag 1 + u64 count + bytes)
//   extensions              u64 count, then per extension: id (text), critical (bool 0/1),
//                           value (u64 count + bytes)
//   signature_algorithm     u32 index (0 or 1)
//   signature               u64 count, bytes; absent from the to-be-signed form
//
// The signature covers the encoding of the first nine fields (TbsCertificate), which is
// rebuilt whenever a signature is made or checked, never stored. A self-signed Falcon-512
// certificate with the handshake's subject names is 1848 bytes.
//
// Every error of this module is TarnError::Crypto.

#include <velantra_pqc/secure.hpp>
#include <velantra_pqc/sign_params.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/serial.hpp"

namespace tarn::crypto::certificate {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

inline constexpr std::uint8_t kCertificateVersion = 3;
inline constexpr std::size_t kSerialNumberLen = 16;
inline constexpr std::uint64_t kValiditySeconds = 31'536'000;  // 365 days

// The algorithm of the certified key. Reserved holds wire index 2: it decodes, but nothing
// produces it and self-signed verification refuses it.
enum class PublicKeyAlgorithm : std::uint8_t {
  Falcon512 = 0,
  Sphincs128f = 1,
  Reserved = 2,
};
inline constexpr std::uint32_t kPublicKeyAlgorithmCount = 3;

// The algorithm of the issuer's signature: Falcon-512 or SLH-DSA-SHAKE-128f.
enum class CertificateSignatureAlgorithm : std::uint8_t {
  Falcon512 = 0,
  Sphincs128f = 1,
};
inline constexpr std::uint32_t kCertificateSignatureAlgorithmCount = 2;

struct SubjectPublicKey {
  PublicKeyAlgorithm algorithm = PublicKeyAlgorithm::Falcon512;
  Bytes key;                         // the Falcon-512 public key (897 bytes) for Falcon512
  std::optional<Bytes> sphincs_key;  // the SLH-DSA-SHAKE-128f public key (32 bytes) for Sphincs128f

  friend bool operator==(const SubjectPublicKey&, const SubjectPublicKey&) = default;
};

// Extension is carried and encoded but never interpreted; the builder adds none.
struct Extension {
  std::string id;
  bool critical = false;
  Bytes value;

  friend bool operator==(const Extension&, const Extension&) = default;
};

// EncodeError describes why a value cannot be encoded: a text field that is not valid UTF-8,
// which no peer could decode.
struct EncodeError {
  std::string description;
  friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

template <class T>
using EncodeResult = std::expected<T, EncodeError>;

// TbsCertificate is the signed part of a certificate, made on demand from a certificate or a
// builder.
struct TbsCertificate {
  std::uint8_t version = kCertificateVersion;
  Bytes serial_number;
  std::string issuer;
  std::string subject;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  SubjectPublicKey subject_public_key;
  std::vector<Extension> extensions;
  CertificateSignatureAlgorithm signature_algorithm = CertificateSignatureAlgorithm::Falcon512;

  // encode returns the bytes a signature covers; it fails only for text that is not UTF-8.
  [[nodiscard]] EncodeResult<Bytes> encode() const;

  friend bool operator==(const TbsCertificate&, const TbsCertificate&) = default;
};

// CertificateSigningKey is the issuer's secret key handed to the builder: Falcon-512 or
// SLH-DSA-SHAKE-128f secret key bytes. Move-only; the bytes are wiped on destruction.
class CertificateSigningKey {
 public:
  enum class Kind : std::uint8_t { Falcon, Sphincs };

  [[nodiscard]] static CertificateSigningKey falcon(ByteView secret_key) {
    return CertificateSigningKey(Kind::Falcon, secret_key);
  }
  [[nodiscard]] static CertificateSigningKey sphincs(ByteView secret_key) {
    return CertificateSigningKey(Kind::Sphincs, secret_key);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }

 private:
  CertificateSigningKey(Kind kind, ByteView secret_key) : kind_(kind), bytes_(secret_key) {}

  Kind kind_;
  velantra_pqc::SecretBytes bytes_;
};

// CertificateVerifyingKey is the issuer's public key handed to verification.
struct CertificateVerifyingKey {
  enum class Kind : std::uint8_t { Falcon, Sphincs };

  Kind kind = Kind::Falcon;
  Bytes key;

  [[nodiscard]] static CertificateVerifyingKey falcon(ByteView public_key) {
    return {Kind::Falcon, Bytes(public_key.begin(), public_key.end())};
  }
  [[nodiscard]] static CertificateVerifyingKey sphincs(ByteView public_key) {
    return {Kind::Sphincs, Bytes(public_key.begin(), public_key.end())};
  }

  friend bool operator==(const CertificateVerifyingKey&, const CertificateVerifyingKey&) = default;
};

struct TarnCertificate {
  std::uint8_t version = kCertificateVersion;
  Bytes serial_number;
  std::string issuer;
  std::string subject;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  SubjectPublicKey subject_public_key;
  std::vector<Extension> extensions;
  CertificateSignatureAlgorithm signature_algorithm = CertificateSignatureAlgorithm::Falcon512;
  Bytes signature;

  // tbs returns a copy of the signed fields.
  [[nodiscard]] TbsCertificate tbs() const;

  // encode returns the wire form; it fails only for text that is not UTF-8.
  [[nodiscard]] EncodeResult<Bytes> encode() const;

  // decode reads a certificate from the front of `bytes`; bytes after it are ignored. It fails
  // with a description for input that ends early, an algorithm index out of range, a
  // `critical` byte or option tag other than 0 and 1, and text that is not UTF-8.
  [[nodiscard]] static serial::DecodeResult<TarnCertificate> decode(ByteView bytes);

  // verify checks the signature over the encoded TbsCertificate and returns whether it holds.
  // With `issuer_key`, the key must suit signature_algorithm (Falcon for Falcon512, Sphincs for
  // Sphincs128f) and the certificate's own key is not used. Without it the certificate is taken
  // as self-signed: the subject key verifies, chosen by its algorithm, and signature_algorithm
  // is not consulted. The validity window is not looked at. Errors, in the order checked:
  // "Failed to serialize TBS: ..."; "Algorithm mismatch"; "Missing SPHINCS+ key" (Sphincs128f
  // subject key without sphincs_key); "Unsupported self-signed algorithm" (Reserved); then the
  // errors of verify_with_algo.
  [[nodiscard]] Result<bool> verify(
      const std::optional<CertificateVerifyingKey>& issuer_key = std::nullopt) const;

  // verify_with_algo checks `signature` over `message` with `public_key` under `algorithm`.
  // Errors: "Verify failed: " followed by the wrapper's text when the wrapper cannot use the
  // inputs at all (an SLH-DSA key or signature of the wrong size); Falcon answers false instead.
  [[nodiscard]] static Result<bool> verify_with_algo(ByteView signature, ByteView message,
                                                     ByteView public_key,
                                                     velantra_pqc::SignAlgorithm algorithm);

  // is_valid_at tells whether `now` (seconds since the Unix epoch) lies within not_before and
  // not_after, both inclusive. No time (a clock that reads before the epoch) lies in any window.
  [[nodiscard]] bool is_valid_at(std::optional<std::uint64_t> now) const noexcept;

  friend bool operator==(const TarnCertificate&, const TarnCertificate&) = default;
};

// unix_seconds gives the whole seconds from the Unix epoch to `time`, rounded down; nullopt for
// a time before the epoch, which has no unsigned answer.
[[nodiscard]] std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point time) noexcept;

// CertificateBuilder holds the fields of a certificate before it is signed. Its operations
// consume it; on an error the builder is gone.
class CertificateBuilder {
 public:
  // create returns a builder with version 3, a 16-byte random serial number, empty issuer and
  // subject, validity from the current second for 365 days, an empty Falcon512 subject key
  // without an SLH-DSA key, no extensions and signature algorithm Falcon512. Error: "System
  // clock before the Unix epoch". A failing random source is fatal.
  [[nodiscard]] static Result<CertificateBuilder> create();

  // create_at is create with the current time given by the caller, so tests and callers with
  // their own clock can fix it; errors as for create.
  [[nodiscard]] static Result<CertificateBuilder> create_at(std::chrono::system_clock::time_point now);

  // subject returns the builder with the subject name replaced.
  [[nodiscard]] CertificateBuilder subject(std::string name) &&;

  // self_sign makes the issuer the subject, certifies the Falcon-512 public key and signs with
  // its secret key under Falcon512; errors are those of sign_and_build.
  [[nodiscard]] Result<TarnCertificate> self_sign(ByteView falcon_secret_key, ByteView falcon_public_key) &&;

  // sign_and_build signs the encoded TbsCertificate and returns the certificate. Errors, in the
  // order checked: "Failed to serialize TBS: ..."; "Signing key doesn't match algorithm" unless
  // a Falcon key meets Falcon512 or a Sphincs key meets Sphincs128f; "Sign failed: " followed by
  // the wrapper's text.
  [[nodiscard]] Result<TarnCertificate> sign_and_build(const CertificateSigningKey& key) &&;

  // tbs returns a copy of the fields as they would be signed.
  [[nodiscard]] TbsCertificate tbs() const;

  // The fields, open to change before signing.
  std::uint8_t version = kCertificateVersion;
  Bytes serial_number;
  std::string issuer;
  std::string subject_name;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  SubjectPublicKey subject_public_key;
  std::vector<Extension> extensions;
  CertificateSignatureAlgorithm signature_algorithm = CertificateSignatureAlgorithm::Falcon512;

 private:
  CertificateBuilder() = default;
};

}  // namespace tarn::crypto::certificate
