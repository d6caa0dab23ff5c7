#pragma once

// The signature interface of the post-quantum wrapper: ML-DSA, SLH-DSA (SHAKE) and Falcon
// behind three stateless free functions that take and return byte strings tagged with their
// algorithm. The operations live in velantra_pqc::sign (sign::keypair, sign::sign,
// sign::verify), beside the KEM's in velantra_pqc::kem.
//
// Secret keys are compact: the seed xi for ML-DSA, SK.seed || SK.prf || PK.seed || PK.root for
// SLH-DSA, the encoded private key for Falcon. Every signing call rebuilds whatever expanded
// form the algorithm needs and wipes it before returning. ML-DSA and SLH-DSA sign
// deterministically (the same key and message give the same bytes); Falcon signatures differ
// from call to call. Messages are signed as pure messages with an empty context. All functions
// are safe to call from any number of threads at once.

#include "velantra_pqc/error.hpp"
#include "velantra_pqc/secure.hpp"
#include "velantra_pqc/sign_params.hpp"

namespace velantra_pqc {

// SignPublicKey is a verifying key in its standard encoding.
struct SignPublicKey {
  Bytes bytes;
  SignAlgorithm algorithm = SignAlgorithm::MlDsa44;
};

// SignSecretKey is a compact signing key. It is a value type: copies are deep, and every copy
// wipes its bytes when it is destroyed or overwritten. A moved-from key is empty.
class SignSecretKey {
 public:
  SignSecretKey() = default;
  // SignSecretKey copies bytes; any length is accepted here and checked where the key is used.
  SignSecretKey(ByteView bytes, SignAlgorithm algorithm) : bytes_(bytes), algorithm_(algorithm) {}
  SignSecretKey(const SignSecretKey& other) : bytes_(other.bytes_.view()), algorithm_(other.algorithm_) {}
  SignSecretKey& operator=(const SignSecretKey& other) {
    if (this != &other) {
      bytes_ = SecretBytes(other.bytes_.view());
      algorithm_ = other.algorithm_;
    }
    return *this;
  }
  SignSecretKey(SignSecretKey&&) noexcept = default;
  SignSecretKey& operator=(SignSecretKey&&) noexcept = default;
  ~SignSecretKey() = default;

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }
  [[nodiscard]] SignAlgorithm algorithm() const noexcept { return algorithm_; }

  // Equality compares the bytes in constant time.
  friend bool operator==(const SignSecretKey& a, const SignSecretKey& b) noexcept {
    return a.algorithm_ == b.algorithm_ && ct_equal(a.bytes_.view(), b.bytes_.view());
  }

 private:
  SecretBytes bytes_;
  SignAlgorithm algorithm_ = SignAlgorithm::MlDsa44;
};

// Signature carries the algorithm of the secret key that made it.
struct Signature {
  Bytes bytes;
  SignAlgorithm algorithm = SignAlgorithm::MlDsa44;
};

struct SignKeypair {
  SignPublicKey public_key;
  SignSecretKey secret_key;
};

namespace sign {

// keypair generates a key pair from fresh randomness of the operating system. A failing random
// source gives KeyGen("random source failed"); a failing Falcon key generation gives KeyGen with
// Falcon's text.
[[nodiscard]] Result<SignKeypair> keypair(SignAlgorithm algorithm);

// keypair_from_seed returns the key pair that seed generates: xi for ML-DSA, SK.seed || SK.prf
// || PK.seed for SLH-DSA, the generator seed for Falcon. It is the deterministic core of
// keypair, for known answers. A seed of the wrong size gives KeyGen("invalid seed size").
[[nodiscard]] Result<SignKeypair> keypair_from_seed(SignAlgorithm algorithm, ByteView seed);

// sign signs message with the secret key. The key's algorithm decides; the wrong key size gives
// Sign("invalid seed size") for ML-DSA and Sign("invalid signing key") for SLH-DSA, checked
// before any work. A Falcon key that does not decode gives Sign with Falcon's text.
[[nodiscard]] Result<Signature> sign(const SignSecretKey& secret_key, ByteView message);

// verify reports whether signature is valid for message under public_key. The algorithm is the
// key's; the signature's own tag is not consulted. False means the signature does not verify;
// an error means the inputs cannot be used at all:
// - ML-DSA, in this order: Verify("invalid signature size"), Verify("signature decode failed")
//   for a hint encoding that does not decode, Verify("invalid verifying key size");
// - SLH-DSA: Verify("invalid verifying key"), then Verify("invalid signature").
// Falcon reports every failure, malformed inputs included, as false.
[[nodiscard]] Result<bool> verify(const SignPublicKey& public_key, ByteView message,
                                  const Signature& signature);

}  // namespace sign
}  // namespace velantra_pqc
