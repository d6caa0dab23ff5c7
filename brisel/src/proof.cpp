/*
 * Builds and reads the two payloads of the identity handshake and computes the digest that ties
 * them together. Challenge and proof share one frame type, so the label that opens the payload
 * tells them apart. proof_digest combines the challenge's nonce with an identity and a binding;
 * both sides must feed it identical bytes to reach the same digest.
 */
#include "brisel/proof.hpp"

#include <algorithm>

#include "tarn/crypto/hash.hpp"

namespace brisel {
namespace {

constexpr std::uint8_t kIdentityFrameType = static_cast<std::uint8_t>(FrameType::IdentityProof);

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void append(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The size test comes first, so the comparison cannot run past a short payload.
bool starts_with(ByteView payload, std::string_view label) noexcept {
  return payload.size() >= label.size() &&
         std::equal(label.begin(), label.end(), payload.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Frame identity_frame(Bytes payload) {
  Frame frame;
  frame.frame_type = kIdentityFrameType;
  frame.payload = std::move(payload);
  return frame;
}

}  // namespace

Frame challenge_frame(const ChallengeNonce& nonce) {
  Bytes payload;
  payload.reserve(kChallengePayloadLen);
  append(payload, kChallengeLabel);
  append(payload, nonce);
  return identity_frame(std::move(payload));
}

Frame proof_frame(const IdentityProof& proof) {
  Bytes payload;
  payload.reserve(kProofPayloadLen);
  append(payload, kProofLabel);
  append(payload, proof.identity);
  append(payload, proof.signature);
  return identity_frame(std::move(payload));
}

// A wrong length and a wrong label give the same empty result. The exact length also keeps the
// copy below within the payload.
std::optional<ChallengeNonce> read_challenge(ByteView payload) noexcept {
  if (payload.size() != kChallengePayloadLen || !starts_with(payload, kChallengeLabel)) return std::nullopt;
  ChallengeNonce nonce;
  std::copy_n(payload.begin() + kChallengeLabel.size(), nonce.size(), nonce.begin());
  return nonce;
}

ReadProof read_proof(ByteView payload) noexcept {
  // The label is tested before the length, so a payload that is no proof stays distinct from a
  // proof of the wrong size, which is Malformed.
  if (!starts_with(payload, kProofLabel)) return {};
  if (payload.size() != kProofPayloadLen) return {ProofPayload::Malformed, {}};
  ReadProof out{ProofPayload::Proof, {}};
  const auto identity = payload.begin() + kProofLabel.size();
  std::copy_n(identity, out.proof.identity.size(), out.proof.identity.begin());
  // The signature starts right after the 32 identity bytes, in the order proof_frame writes them.
  std::copy_n(identity + 32, out.proof.signature.size(), out.proof.signature.begin());
  return out;
}

// The binding goes last as the one input of variable length; the fixed sizes before it leave no
// doubt where each part ends.
ProofDigest proof_digest(const ChallengeNonce& nonce, const Identity& identity, ByteView binding) {
  Bytes message;
  message.reserve(kProofLabel.size() + nonce.size() + identity.size() + binding.size());
  append(message, kProofLabel);
  append(message, nonce);
  append(message, identity);
  append(message, binding);
  const Bytes digest = tarn::crypto::hash(tarn::crypto::HashAlgorithm::Sha256, message);
  ProofDigest out{};
  std::copy_n(digest.begin(), std::min(digest.size(), out.size()), out.begin());
  return out;
}

}  // namespace brisel
