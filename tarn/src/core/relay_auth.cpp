/*
 * Lets a relay prove that it holds a pinned signing key and answered this very handshake.
 * make_relay_proof signs a label, the transcript and the KEM ciphertext, then packs the public key
 * with the signature; check_relay_proof rebuilds the same bytes from its own transcript and the
 * answer's ciphertext. The pin is only the SHA-256 of the public key, which is why the key itself
 * has to travel in the proof.
 */
#include "tarn/core/relay_auth.hpp"

#include <algorithm>
#include <utility>

#include "tarn/crypto/hash.hpp"
#include "velantra_pqc/secure.hpp"

namespace tarn::core {
namespace {

// All refusals in check_relay_proof use this one message, so the caller cannot tell which check
// failed.
std::unexpected<TarnError> auth_failed() {
  return std::unexpected(TarnError::protocol(std::string(kRelayAuthFailed)));
}

}  // namespace

Bytes RelayProof::encode() const {
  serial::Writer w;
  w.put_bytes(public_key);
  w.put_bytes(signature);
  return std::move(w).finish();
}

serial::DecodeResult<RelayProof> RelayProof::decode(ByteView bytes) {
  serial::Reader r(bytes);
  auto public_key = r.read_bytes();
  if (!public_key) return std::unexpected(public_key.error());
  auto signature = r.read_bytes();
  if (!signature) return std::unexpected(signature.error());
  return RelayProof{std::move(*public_key), std::move(*signature)};
}

RelayFingerprint relay_fingerprint(ByteView public_key) {
  const Bytes digest = crypto::hash(crypto::HashAlgorithm::Sha256, public_key);
  RelayFingerprint fingerprint{};
  // The copy has no bound of its own. It fits because SHA-256 yields 32 bytes and a fingerprint
  // holds 32, the 64 hex digits parse_fingerprint asks for.
  std::copy(digest.begin(), digest.end(), fingerprint.begin());
  return fingerprint;
}

std::string fingerprint_hex(const RelayFingerprint& fingerprint) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(fingerprint.size() * 2);
  for (const std::uint8_t byte : fingerprint) {
    // High half first: 0xA7 gives index 10, 'a', then index 7, '7'.
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

Result<RelayFingerprint> parse_fingerprint(std::string_view hex) {
  RelayFingerprint fingerprint{};
  const std::optional<Bytes> bytes = velantra_pqc::from_hex(hex);
  // The size must be tested before the copy into the fixed array. Text of 62 digits would decode
  // to 31 bytes and is refused, not padded with zeros.
  if (!bytes || bytes->size() != fingerprint.size()) {
    return std::unexpected(TarnError::protocol("Relay pin must be 64 hexadecimal digits"));
  }
  std::copy(bytes->begin(), bytes->end(), fingerprint.begin());
  return fingerprint;
}

// Signer and checker both build their message here, so any change to the label or the order makes
// proofs from peers without that change fail.
Bytes relay_signed_bytes(ByteView transcript, ByteView kem_ciphertext) {
  // Sized once and filled in place (appending to a vector made from the label trips a false
  // bounds warning in GCC 12).
  Bytes message(kRelayAuthLabel.size() + transcript.size() + kem_ciphertext.size());
  auto at = std::copy(kRelayAuthLabel.begin(), kRelayAuthLabel.end(), message.begin());
  at = std::copy(transcript.begin(), transcript.end(), at);
  std::copy(kem_ciphertext.begin(), kem_ciphertext.end(), at);
  return message;
}

Result<Bytes> make_relay_proof(const velantra_pqc::SignKeypair& key, ByteView transcript,
                               ByteView kem_ciphertext) {
  auto signature = velantra_pqc::sign::sign(key.secret_key, relay_signed_bytes(transcript, kem_ciphertext));
  if (!signature)
    return std::unexpected(TarnError::crypto("Relay signing failed: " + signature.error().display()));
  return RelayProof{key.public_key.bytes, std::move(signature->bytes)}.encode();
}

Result<void> check_relay_proof(const RelayFingerprint& pin, ByteView transcript, const KeyExchange& answer) {
  // Both fields are optional in KeyExchange and are dereferenced below, so this test has to come
  // first.
  if (!answer.signature || !answer.kem_ciphertext) return auth_failed();
  const auto proof = RelayProof::decode(*answer.signature);
  if (!proof || proof->public_key.size() != kRelayPublicKeyBytes) return auth_failed();
  // The pin is checked before the signature: a key the client never trusted is refused
  // however well it signs.
  if (!velantra_pqc::ct_equal(relay_fingerprint(proof->public_key), pin)) return auth_failed();
  const velantra_pqc::SignPublicKey public_key{proof->public_key, velantra_pqc::SignAlgorithm::Falcon512};
  const velantra_pqc::Signature signature{proof->signature, velantra_pqc::SignAlgorithm::Falcon512};
  const auto verified = velantra_pqc::sign::verify(
      public_key, relay_signed_bytes(transcript, *answer.kem_ciphertext), signature);
  // The outer result says whether verification could run, the inner bool whether the signature
  // matched; either one failing refuses the relay.
  if (!verified || !*verified) return auth_failed();
  return {};
}

}  // namespace tarn::core
