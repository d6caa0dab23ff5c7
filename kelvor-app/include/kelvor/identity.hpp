#pragma once

// The user's identity: a secp256k1 key pair made afresh at every start, named by its 32-byte
// x-only public key (BIP-340 form). The relay client uses the public key as the inbox address
// and as the sender of direct messages, and the key pair to prove the identity to the relay on
// every connection, reconnections included.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "brisel/frame.hpp"
#include "brisel/proof.hpp"

namespace kelvor {

// make_identity draws 32 random bytes until libsecp256k1 accepts them as a secret key,
// builds its key pair and returns the x-only public key. The secret key and the key pair are
// wiped before returning; nothing else keeps them. A failing random source is fatal.
[[nodiscard]] brisel::Identity make_identity();

// IdentityKey holds the identity's key pair for the whole run. The secret key never leaves
// it: it only signs proof digests, and the key pair is wiped when the object goes. Signing
// only reads, so one IdentityKey may sign on several threads at once.
class IdentityKey {
 public:
  // make: a fresh key pair, as make_identity draws it. A failing random source is fatal.
  [[nodiscard]] static std::unique_ptr<IdentityKey> make();
  // from_secret: the key pair of a given secret key (known-answer tests); nothing when the
  // bytes are not a valid secret key.
  [[nodiscard]] static std::unique_ptr<IdentityKey> from_secret(std::span<const std::uint8_t, 32> secret);

  ~IdentityKey();
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;

  [[nodiscard]] const brisel::Identity& identity() const noexcept { return identity_; }

  // sign: the BIP-340 signature of digest, with 32 bytes of auxiliary randomness fresh from
  // the operating system's CSPRNG, which keeps the nonce safe even against faults and side
  // channels. Nothing when the random source or libsecp256k1 fails.
  [[nodiscard]] std::optional<brisel::ProofSignature> sign(const brisel::ProofDigest& digest) const;
  // sign_with: the signature with the given auxiliary randomness (known-answer tests).
  [[nodiscard]] std::optional<brisel::ProofSignature> sign_with(const brisel::ProofDigest& digest,
                                                                std::span<const std::uint8_t, 32> aux) const;

  struct State;

 private:
  explicit IdentityKey(std::unique_ptr<State> state, const brisel::Identity& identity) noexcept;

  std::unique_ptr<State> state_;
  brisel::Identity identity_{};
};

// identity_text: the identity as 64 lowercase hexadecimal characters.
[[nodiscard]] std::string identity_text(const brisel::Identity& identity);

}  // namespace kelvor
