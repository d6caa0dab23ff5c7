#pragma once

// Sealed envelopes: a message body that only the holder of one ML-KEM-1024 secret key can
// open. A fresh encapsulation to the recipient's key gives a shared secret, HKDF-SHA-256 turns
// it into an AES-256-GCM key, the body is encrypted, and the authenticated ciphertext is
// shared out with Shamir's scheme.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brisel/error.hpp"
#include "brisel/frame.hpp"
#include "brisel/shamir.hpp"
#include "velantra_pqc/kem.hpp"
#include "velantra_pqc/secure.hpp"

namespace brisel::envelope {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// The first two bytes of a sealed message: the ASCII letters P and Q.
inline constexpr std::array<std::uint8_t, 2> kSealedMagic = {0x50, 0x51};
// Magic, ciphertext length, nonce: what precedes the share in a sealed message.
inline constexpr std::size_t kSealedHeaderBytes = 2 + 2 + kNonceBytes;

// How the AES-GCM output is shared: threshold k of n shares.
struct EnvelopeParams {
  std::uint8_t k = 1;
  std::uint8_t n = 1;
};

struct SealedEnvelope {
  Bytes kem_ciphertext;               // ML-KEM-1024 ciphertext, 1568 bytes
  Nonce nonce{};                      // drawn at random for this envelope
  std::vector<shamir::Share> shares;  // of the AES-GCM output (ciphertext ‖ tag), x = 1..n
};

// hkdf_sha256 derives the 32-byte AES key from the KEM shared secret with the envelope's
// fixed salt and info.
[[nodiscard]] velantra_pqc::SecretArray<32> hkdf_sha256(ByteView ikm);

// seal encrypts plaintext to the recipient's ML-KEM-1024 public key. With k = n = 1 the
// output travels whole as the one share x = 1 (which is what the one-share message format
// carries); with k >= 2 it is split as shamir::split does. Errors: kind other with
// "ML-KEM encapsulate: ...", the random source's error or "AES-GCM encrypt: ..."; split's
// error unchanged.
[[nodiscard]] Result<SealedEnvelope> seal(ByteView plaintext, ByteView recipient_public_key,
                                          EnvelopeParams params);

// seal_with is seal with its randomness passed in: the KEM encapsulation to the recipient
// (ciphertext and shared secret) and the AES-GCM nonce. With k = n = 1 the envelope follows
// from these alone, which is what lets a known answer pin a sealed message; with k >= 2 the
// shares still come from shamir::split. The nonce must never be used twice with one shared
// secret. Errors are seal's, without the encapsulation and random-source ones.
[[nodiscard]] Result<SealedEnvelope> seal_with(ByteView plaintext, velantra_pqc::KemEncapsulation encapsulated,
                                               const Nonce& nonce, EnvelopeParams params);

// unseal rebuilds the AES-GCM output from the shares, decapsulates with the 64-byte secret
// key seed and decrypts. Errors: reconstruct's unchanged; kind other with
// "ML-KEM decapsulate: ..." or "AES-GCM decrypt: ...". A wrong key or any altered byte of
// ciphertext, nonce or shares surfaces as the decrypt error.
[[nodiscard]] Result<Bytes> unseal(std::span<const shamir::Share> shares, ByteView kem_ciphertext,
                                   const Nonce& nonce, ByteView secret_key);

// write_sealed_message: magic, the ciphertext length as 16-bit little-endian, the
// ciphertext, the nonce, then the first share's y (nothing when there is no share).
[[nodiscard]] Bytes write_sealed_message(const SealedEnvelope& envelope);

// A sealed message as read from a body: the one share it carries has x = 1.
struct SealedMessage {
  Bytes kem_ciphertext;
  Nonce nonce{};
  shamir::Share share;
};

// read_sealed_message takes a body as a sealed message only if it holds the magic, the
// declared ciphertext, the nonce and at least one share byte; anything else is plain text.
[[nodiscard]] std::optional<SealedMessage> read_sealed_message(ByteView body);

}  // namespace brisel::envelope
