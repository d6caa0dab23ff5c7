/*
 * Decides what a connection may do under an identity, given what it has proven. check_proof reads
 * a proof payload, rebuilds the digest it should have signed and verifies the signature.
 * dm_refusal and keep_trailer then apply the connection's standing to single messages. They keep
 * no state, so the caller must supply the standing and whether another connection has proven the
 * identity.
 */
#include "kelvor_relay/identity_proof.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

namespace kelvor_relay {

bool verify_signature(const Identity& key, const brisel::ProofDigest& digest,
                      const brisel::ProofSignature& signature) noexcept {
  // Verifying touches no secret, so the library's static context serves every thread at once
  // with nothing to set up or blind.
  secp256k1_xonly_pubkey parsed;
  // Not every 32-byte string is the x coordinate of a curve point, so a key can fail here before
  // its signature is looked at.
  if (secp256k1_xonly_pubkey_parse(secp256k1_context_static, &parsed, key.data()) != 1) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_static, signature.data(), digest.data(), digest.size(),
                                     &parsed) == 1;
}

std::string_view refusal_name(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::ProofMalformed: return "proof_malformed";
    case Refusal::ProofBadSignature: return "proof_bad_signature";
    case Refusal::ProofRepeated: return "proof_repeated";
    case Refusal::ProofLate: return "proof_late";
    case Refusal::ProofTimeout: return "proof_timeout";
    case Refusal::KeyNotProven: return "key_not_proven";
    case Refusal::KeyProvenByAnother: return "key_proven_by_another";
    case Refusal::InboxNotProven: return "inbox_not_proven";
    case Refusal::InboxProvenByAnother: return "inbox_proven_by_another";
    case Refusal::DmNotProven: return "dm_not_proven";
    case Refusal::DmWrongSender: return "dm_wrong_sender";
    case Refusal::DmSenderProvenByAnother: return "dm_sender_proven_by_another";
    case Refusal::TrailerZeroed: return "trailer_zeroed";
    case Refusal::kCount: break;
  }
  // Reached for kCount and for values outside the enum.
  return "unknown";
}

ProofStats ProofCounters::snapshot() const noexcept {
  ProofStats out;
  out.proven = proven_.load(std::memory_order_relaxed);
  // Each counter is loaded on its own, so while others are counting, the values may come from
  // slightly different moments.
  for (std::size_t i = 0; i < kRefusalKinds; ++i) out.refusals[i] = refusals_[i].load(std::memory_order_relaxed);
  return out;
}

// The digest covers this connection's nonce and channel binding, so a proof signed over other
// values fails. With ProofBadSignature the returned identity is merely claimed; a malformed
// payload gives an empty one.
ProofCheck check_proof(ByteView payload, const brisel::ChallengeNonce& nonce, ByteView binding) {
  const brisel::ReadProof read = brisel::read_proof(payload);
  if (read.kind != brisel::ProofPayload::Proof) return {Refusal::ProofMalformed, {}};
  const brisel::ProofDigest digest = brisel::proof_digest(nonce, read.proof.identity, binding);
  if (!verify_signature(read.proof.identity, digest, read.proof.signature)) {
    return {Refusal::ProofBadSignature, read.proof.identity};
  }
  return {std::nullopt, read.proof.identity};
}

// A proven connection is judged by its own identity alone; sender_proven_elsewhere matters only
// for an unproven one under a policy other than Required.
std::optional<Refusal> dm_refusal(const Standing& standing, const Identity& sender,
                                  bool sender_proven_elsewhere) noexcept {
  if (standing.own) {
    if (sender != *standing.own) return Refusal::DmWrongSender;
    return std::nullopt;
  }
  if (standing.policy == ProofPolicy::Required) return Refusal::DmNotProven;
  if (sender_proven_elsewhere) return Refusal::DmSenderProvenByAnother;
  return std::nullopt;
}

bool keep_trailer(const Standing& standing, const brisel::Trailer& trailer, bool trailer_proven_elsewhere) noexcept {
  // An all-zero trailer names no writer, so there is nothing to check, even where proofs are
  // required.
  if (trailer == brisel::Trailer{}) return true;
  if (standing.own) return trailer == *standing.own;
  // Where proofs are required, the relay vouches for no writer that has not proven itself.
  if (standing.policy == ProofPolicy::Required) return false;
  return !trailer_proven_elsewhere;
}

}  // namespace kelvor_relay
