#pragma once

// Identity proofs: how a client shows the relay that it holds the secret key of the identity
// it names, so that nobody else can announce a key, listen at an inbox or send in that name
// while it is connected.
//
// Both messages travel in frames of type 8, which a receiver that does not know them ignores:
//   challenge (relay to client): "kelvor-challenge-v1" || 32 random bytes
//   proof (client to relay):     "kelvor-proof-v1" || identity (32) || signature (64)
// The signature is BIP-340 Schnorr, by the identity's secp256k1 key, over
//   SHA-256("kelvor-proof-v1" || the challenge's random bytes || identity || binding)
// where binding is the Tarn handshake's transcript digest over the secure transport and empty
// over plain TCP. The random bytes make a proof good for one connection only; the binding
// makes a proof seen inside one secure connection useless inside another.
//
// Everything here is pure: building, reading and the digest. Signing stays with the holder
// of the secret key and verifying with the relay.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "brisel/frame.hpp"

namespace brisel {

inline constexpr std::string_view kChallengeLabel = "kelvor-challenge-v1";
inline constexpr std::string_view kProofLabel = "kelvor-proof-v1";
inline constexpr std::size_t kChallengeNonceLen = 32;
inline constexpr std::size_t kProofSignatureLen = 64;
inline constexpr std::size_t kChallengePayloadLen = kChallengeLabel.size() + kChallengeNonceLen;
inline constexpr std::size_t kProofPayloadLen = kProofLabel.size() + 32 + kProofSignatureLen;

using ChallengeNonce = std::array<std::uint8_t, kChallengeNonceLen>;
using ProofSignature = std::array<std::uint8_t, kProofSignatureLen>;
using ProofDigest = std::array<std::uint8_t, 32>;

struct IdentityProof {
  Identity identity{};
  ProofSignature signature{};
  friend bool operator==(const IdentityProof&, const IdentityProof&) = default;
};

// challenge_frame: a type-8 frame carrying the challenge label and nonce; flags 0, zero trailer.
[[nodiscard]] Frame challenge_frame(const ChallengeNonce& nonce);
// proof_frame: a type-8 frame carrying the proof label, the identity and the signature.
[[nodiscard]] Frame proof_frame(const IdentityProof& proof);

// read_challenge: the nonce of a type-8 payload that is a challenge (the label, then exactly
// 32 bytes); nothing for any other payload, which the client ignores as it ignores type 8.
[[nodiscard]] std::optional<ChallengeNonce> read_challenge(ByteView payload) noexcept;

// What a type-8 payload from a client is to the relay.
enum class ProofPayload {
  NotAProof,  // does not start with the proof label: some other use of type 8, ignored
  Malformed,  // starts with the label but is not exactly label + 96 bytes
  Proof,
};
struct ReadProof {
  ProofPayload kind = ProofPayload::NotAProof;
  IdentityProof proof{};  // filled for ProofPayload::Proof
};
[[nodiscard]] ReadProof read_proof(ByteView payload) noexcept;

// proof_digest: the 32 bytes the identity's key signs. binding: the Tarn transcript digest, or
// empty over plain TCP.
[[nodiscard]] ProofDigest proof_digest(const ChallengeNonce& nonce, const Identity& identity, ByteView binding);

}  // namespace brisel
