#pragma once

// SphincsKem, a key-encapsulation construction built from signatures instead of a KEM.
//
// The encapsulator draws a 64-byte random value r, signs its Falcon-512 public key followed by
// r with its SLH-DSA-SHAKE-128f key, and sends
//
//   ciphertext = falcon public key (897) || r (64) || SLH-DSA signature (17088)   = 18049 bytes
//
// Both sides then derive
//
//   shared secret = first 32 bytes of SHA3-512(label || r || min(pk_a, pk_b) || max(pk_a, pk_b))
//
// from r and the two parties' SLH-DSA public keys, ordered so that the result does not depend
// on who computes it. The decapsulator needs the encapsulator's SLH-DSA public key to check the
// signature; the ciphertext does not carry it.
//
// r travels in the clear, so the secret is exactly as private as the two SLH-DSA public keys:
// anyone who sees the ciphertext and knows both keys derives it too. The construction
// authenticates the encapsulator; it does not hide the secret. This library's own peers never
// negotiate it.

#include <velantra_pqc/secure.hpp>
#include <velantra_pqc/sign.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarn/error.hpp"

namespace tarn::quantum_native::sphincs_kem {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

// kDomainLabel separates this construction's digests from every other use of SHA3-512. Both
// parties must use these exact 17 bytes (no terminator).
inline constexpr std::string_view kDomainLabel = "tarn-sphincs-kem1";
static_assert(kDomainLabel.size() == 17);

inline constexpr std::size_t kRandomLen = 64;
inline constexpr std::size_t kSharedSecretLen = 32;
inline constexpr std::size_t kFalconPublicKeyLen = 897;
inline constexpr std::size_t kSphincsPublicKeyLen = 32;
inline constexpr std::size_t kSphincsSecretKeyLen = 64;
inline constexpr std::size_t kSphincsSignatureLen = 17088;
inline constexpr std::size_t kCiphertextLen = kFalconPublicKeyLen + kRandomLen + kSphincsSignatureLen;
static_assert(kCiphertextLen == 18049);

using RandomView = std::span<const std::uint8_t, kRandomLen>;
// SharedSecret is wiped when it is destroyed or overwritten.
using SharedSecret = velantra_pqc::SecretArray<kSharedSecretLen>;

struct Encapsulation {
  Bytes ciphertext;  // kCiphertextLen bytes
  SharedSecret shared_secret;
};

// SphincsKem is one party's key material: an SLH-DSA-SHAKE-128f key pair that signs and
// identifies it, and a Falcon-512 key pair whose public half the ciphertext carries. It is
// move-only; the secret keys are wiped when it is destroyed.
class SphincsKem {
 public:
  // create generates fresh keys. Errors (TarnError::Crypto): "SLH-DSA keygen failed: " or
  // "Falcon keygen failed: " followed by the wrapper's error text.
  [[nodiscard]] static Result<SphincsKem> create();

  SphincsKem(SphincsKem&&) noexcept = default;
  SphincsKem& operator=(SphincsKem&&) noexcept = default;
  SphincsKem(const SphincsKem&) = delete;
  SphincsKem& operator=(const SphincsKem&) = delete;
  ~SphincsKem() = default;

  // encapsulate draws r from the operating system and encapsulates to the peer's SLH-DSA
  // public key; see encapsulate_with_random. A failing random source is fatal.
  [[nodiscard]] Result<Encapsulation> encapsulate(ByteView peer_sphincs_public_key) const;

  // encapsulate_with_random is encapsulate with r supplied by the caller, for known answers.
  // It returns the ciphertext and the secret derived from the own and the peer's SLH-DSA
  // public keys. Errors (TarnError::Crypto): "Sign failed: " followed by the wrapper's text.
  // The working copy of r is wiped on every path; the caller owns `random`.
  [[nodiscard]] Result<Encapsulation> encapsulate_with_random(ByteView peer_sphincs_public_key,
                                                              RandomView random) const;

  // decapsulate checks the encapsulator's signature in `ciphertext` with its SLH-DSA public key
  // `peer_sphincs_public_key` and returns the shared secret. Errors (TarnError::Crypto), in
  // the order checked: "Invalid ciphertext size: got N" for a ciphertext no longer than the
  // Falcon public key and r; "Verify failed: " followed by the wrapper's text for a key or
  // signature the wrapper cannot use; "Signature verification failed" for a signature that
  // does not verify.
  [[nodiscard]] Result<SharedSecret> decapsulate(ByteView ciphertext, ByteView peer_sphincs_public_key) const;

  // derive_shared_secret returns the first 32 bytes of SHA3-512 over the domain label, r and
  // the two SLH-DSA public keys in lexicographic order (a proper prefix sorts first). Swapping
  // the two keys gives the same secret.
  [[nodiscard]] static SharedSecret derive_shared_secret(ByteView own_sphincs_public_key, RandomView random,
                                                         ByteView peer_sphincs_public_key) noexcept;

  [[nodiscard]] const velantra_pqc::SignPublicKey& sphincs_public_key() const noexcept {
    return sphincs_public_key_;
  }
  // sphincs_secret_key exposes the SLH-DSA secret key to the KEM adapters; callers must not
  // keep a copy beyond an owner that wipes it.
  [[nodiscard]] const velantra_pqc::SignSecretKey& sphincs_secret_key() const noexcept {
    return sphincs_secret_key_;
  }
  [[nodiscard]] const velantra_pqc::SignPublicKey& falcon_public_key() const noexcept {
    return falcon_public_key_;
  }

 private:
  SphincsKem(velantra_pqc::SignKeypair sphincs, velantra_pqc::SignKeypair falcon) noexcept;

  velantra_pqc::SignSecretKey sphincs_secret_key_;
  velantra_pqc::SignPublicKey sphincs_public_key_;
  velantra_pqc::SignSecretKey falcon_secret_key_;
  velantra_pqc::SignPublicKey falcon_public_key_;
};

}  // namespace tarn::quantum_native::sphincs_kem
