#pragma once

// An identity key for relay tests: a secp256k1 key pair from a fixed secret, signing proof
// digests as a client does.

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <memory>
#include <optional>

#include "brisel/client.hpp"
#include "brisel/proof.hpp"

namespace kelvor_relay::testing {

class TestKey {
 public:
  // TestKey: the key pair whose secret is 31 zero bytes and then seed (seed not 0).
  explicit TestKey(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[31] = seed;
    context_ = std::shared_ptr<secp256k1_context>(secp256k1_context_create(SECP256K1_CONTEXT_NONE),
                                                  secp256k1_context_destroy);
    ok_ = secp256k1_keypair_create(context_.get(), &keypair_, secret.data()) == 1;
    secp256k1_xonly_pubkey xonly;
    ok_ = ok_ && secp256k1_keypair_xonly_pub(context_.get(), &xonly, nullptr, &keypair_) == 1;
    ok_ = ok_ && secp256k1_xonly_pubkey_serialize(context_.get(), identity_.data(), &xonly) == 1;
  }

  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const brisel::Identity& identity() const { return identity_; }

  [[nodiscard]] brisel::ProofSignature sign(const brisel::ProofDigest& digest) const {
    brisel::ProofSignature signature{};
    const std::array<std::uint8_t, 32> aux{};
    (void)secp256k1_schnorrsig_sign32(context_.get(), signature.data(), digest.data(), &keypair_, aux.data());
    return signature;
  }
  // proof answers a challenge as a client does.
  [[nodiscard]] brisel::IdentityProof proof(const brisel::ChallengeNonce& nonce, brisel::ByteView binding = {}) const {
    return {identity_, sign(brisel::proof_digest(nonce, identity_, binding))};
  }
  // signer: for a brisel::Client that answers the relay's challenge with this key.
  [[nodiscard]] brisel::ProofSigner signer() const {
    return [key = *this](const brisel::ProofDigest& digest) -> std::optional<brisel::ProofSignature> {
      return key.sign(digest);
    };
  }

 private:
  std::shared_ptr<secp256k1_context> context_;
  secp256k1_keypair keypair_{};
  brisel::Identity identity_{};
  bool ok_ = false;
};

}  // namespace kelvor_relay::testing
