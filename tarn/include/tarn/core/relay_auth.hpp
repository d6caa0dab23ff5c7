#pragma once

// Relay authentication: a responder with a long-lived Falcon-512 identity key proves, inside
// the ordinary handshake, that it holds that key, and an initiator pinned to the key's
// fingerprint refuses any responder that cannot.
//
// The proof rides in the responder's KeyExchange `signature` field, which the handshake
// otherwise leaves absent and which initiators without a pin never look at, so a keyed
// responder stays compatible with every initiator. Its bytes are the serial encoding of
//
//   record { public_key: byte string (the 897-byte Falcon-512 key), signature: byte string }
//
// where the signature covers kRelayAuthLabel ‖ the transcript up to and including the
// initiator's KeyExchange ‖ the responder's kem_ciphertext. The transcript holds the
// initiator's random, its KEM public key and the agreed suite, and the ciphertext is what the
// shared secret is recovered from, so a proof made for one handshake is worthless in any
// other: an attacker in the middle who replays it cannot have encapsulated to the same key
// with the same ciphertext without also being unable to read the result.
//
// The checks are pure functions of the bytes; the handshake calls them at its key exchange.

#include <velantra_pqc/sign.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/core/messages.hpp"
#include "tarn/error.hpp"
#include "tarn/serial.hpp"

namespace tarn::core {

inline constexpr std::string_view kRelayAuthLabel = "tarn-relay-auth-v1";
// The error text of every failed relay check, whatever the cause: an attacker learns nothing
// from which check refused it.
inline constexpr std::string_view kRelayAuthFailed = "Relay authentication failed";
inline constexpr std::size_t kRelayPublicKeyBytes = 897;
inline constexpr std::size_t kRelayFingerprintBytes = 32;

// RelayFingerprint: SHA-256 of the relay's public key, which a client pins.
using RelayFingerprint = std::array<std::uint8_t, kRelayFingerprintBytes>;

// RelayProof: the decoded content of the responder's KeyExchange signature field.
struct RelayProof {
  Bytes public_key;
  Bytes signature;

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<RelayProof> decode(ByteView bytes);

  friend bool operator==(const RelayProof&, const RelayProof&) = default;
};

// relay_fingerprint returns SHA-256 of the public key.
[[nodiscard]] RelayFingerprint relay_fingerprint(ByteView public_key);
// fingerprint_hex: the fingerprint as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string fingerprint_hex(const RelayFingerprint& fingerprint);
// parse_fingerprint reads 64 hexadecimal digits (either case). Error: TarnError::Protocol
// "Relay pin must be 64 hexadecimal digits".
[[nodiscard]] Result<RelayFingerprint> parse_fingerprint(std::string_view hex);

// relay_signed_bytes: kRelayAuthLabel ‖ transcript ‖ kem_ciphertext, what the proof signs.
// transcript is the handshake transcript up to and including the initiator's KeyExchange.
[[nodiscard]] Bytes relay_signed_bytes(ByteView transcript, ByteView kem_ciphertext);

// make_relay_proof signs for the given handshake with the relay's Falcon-512 key pair and
// returns the encoded proof for the KeyExchange signature field. Error: TarnError::Crypto
// "Relay signing failed: " and the wrapper's text.
[[nodiscard]] Result<Bytes> make_relay_proof(const velantra_pqc::SignKeypair& key, ByteView transcript,
                                             ByteView kem_ciphertext);

// check_relay_proof accepts the responder's KeyExchange only when it carries a ciphertext and
// a proof whose public key hashes to `pin` and whose signature verifies over this handshake's
// transcript (up to the initiator's KeyExchange) and ciphertext. Error: TarnError::Protocol
// "Relay authentication failed" for anything else.
[[nodiscard]] Result<void> check_relay_proof(const RelayFingerprint& pin, ByteView transcript,
                                             const KeyExchange& answer);

}  // namespace tarn::core
