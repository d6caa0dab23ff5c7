#pragma once

// The Falcon hand-off of the signature wrapper. The wrapper routes Falcon512 and Falcon1024
// through these three functions only; sign_falcon.cpp implements them over the Falcon engine
// (falcon.hpp), adding the operating system's randomness that signing needs.
//
// Contract:
// - falcon_keypair_from_seed runs Falcon key generation seeded with the 48-byte seed and
//   returns the encoded public and private keys, or KeyGen with the implementation's text. Any
//   copy of the private key it made is wiped before it returns.
// - falcon_sign draws its own randomness (48-byte generator seed, 40-byte nonce), hashes to a
//   point over nonce || 0x00 0x00 || message, and returns the fixed-length encoding; a key that
//   does not decode or a failing signer gives Sign with the implementation's text. The
//   working copy of the private key is wiped in every case.
// - falcon_verify accepts any of Falcon's signature encodings and returns false for every
//   failure, a malformed key or signature included.

#include "velantra_pqc/error.hpp"
#include "velantra_pqc/secure.hpp"
#include "velantra_pqc/sign.hpp"

namespace velantra_pqc::sign_falcon {

struct FalconKeys {
  Bytes public_key;
  SecretBytes secret_key;
};

// algorithm is Falcon512 or Falcon1024 in all three functions.
[[nodiscard]] Result<FalconKeys> falcon_keypair_from_seed(SignAlgorithm algorithm, ByteView seed);
[[nodiscard]] Result<Bytes> falcon_sign(SignAlgorithm algorithm, ByteView secret_key, ByteView message);
[[nodiscard]] Result<bool> falcon_verify(SignAlgorithm algorithm, ByteView public_key, ByteView message,
                                         ByteView signature);

}  // namespace velantra_pqc::sign_falcon
