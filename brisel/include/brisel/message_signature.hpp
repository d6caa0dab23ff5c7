#pragma once

// Message signatures: what lets a reader know that a message was written by the holder of the
// identity it names, whatever the relay or anyone posing as it claims.
//
// The writer signs, with its identity key (BIP-340), a digest of everything that tells one
// message from another: whether it is a channel or a direct message, the conversation (the
// channel's name, or the recipient), the writer, the message id when the writer gave one and
// the body exactly as it travels (for a direct message the sealed body). A signature thus
// holds for one message in one conversation and nowhere else.
//
// The signature travels in a frame of type 6 of its own, just before the message frame it
// belongs to on the same connection (frames of other types may come between), so that a
// receiver that does not know it, or a relay that drops it, sees the message exactly as an
// unsigned one. A receiver accepts a signature only if it verifies over the message it came
// with: one lost, moved or reordered leaves a message unproven, never proves another.
//
// Payload: "kelvor-signature-v1", one kind byte, then the kind's fields:
//
//   kind 1 clear   fields: writer (32), id marker (1: 0 no id, 1 id follows), message id
//                  (16, only with marker 1), BIP-340 signature (64). For channel messages.
//   kind 2 sealed  the sealed-message format of an envelope to the recipient's ML-KEM-1024
//                  key whose plaintext is the fields of kind 1. For direct messages: only the
//                  recipient learns who signed, so the relay gains no proof of who wrote to
//                  whom.
//
// The digest is SHA-256(T || T || m), T = SHA-256("velantra/message-signature/v1"), where m is
//   scope (1: 1 channel, 2 direct), conversation, writer (32), id marker (1), [id (16)],
//   body length (4, big-endian), body
// and the conversation is, for a channel, the name's length (4, big-endian) and its bytes,
// and for a direct message the recipient (32).
//
// Everything here is pure apart from sealing's randomness. Signing stays with the holder of
// the identity key and verifying with the reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"
#include "brisel/proof.hpp"

namespace brisel {

inline constexpr std::string_view kSignatureLabel = "kelvor-signature-v1";
inline constexpr std::string_view kSignatureDigestTag = "velantra/message-signature/v1";
inline constexpr std::size_t kMessageSignatureLen = 64;

using MessageSignatureBytes = std::array<std::uint8_t, kMessageSignatureLen>;
using MessageDigest = std::array<std::uint8_t, 32>;

// What a signature is over. Views point into the caller's message.
struct SignedMessage {
  bool direct = false;
  std::string_view channel;  // for a channel message
  Identity recipient{};      // for a direct message
  Identity writer{};
  std::optional<MessageId> id;
  ByteView body;
};

// message_digest: the 32 bytes the writer's identity key signs for message.
[[nodiscard]] MessageDigest message_digest(const SignedMessage& message);

// The fields of a signature record.
struct MessageSignature {
  Identity writer{};
  std::optional<MessageId> id;
  MessageSignatureBytes signature{};
  friend bool operator==(const MessageSignature&, const MessageSignature&) = default;
};

// A sealed signature as it travels: the sealed-message bytes, opened by the recipient alone.
struct SealedSignature {
  Bytes sealed;
  friend bool operator==(const SealedSignature&, const SealedSignature&) = default;
};

using SignatureRecord = std::variant<MessageSignature, SealedSignature>;

// write_signature_fields / read_signature_fields: the fields of kind 1 alone, as they are
// also sealed in kind 2. The reader takes exactly the fields: anything short, left over or an
// id marker other than 0 and 1 gives nothing.
[[nodiscard]] Bytes write_signature_fields(const MessageSignature& signature);
[[nodiscard]] std::optional<MessageSignature> read_signature_fields(ByteView fields) noexcept;

// signature_frame: a type-6 frame carrying the record; flags 0, zero trailer.
[[nodiscard]] Frame signature_frame(const SignatureRecord& record);

// What a type-6 payload is to a reader of signatures.
enum class SignaturePayload {
  NotSignature,  // does not start with the label: some other use of type 6
  Malformed,     // starts with the label but fits no record; the message goes unproven
  Record,
};
struct ReadSignature {
  SignaturePayload kind = SignaturePayload::NotSignature;
  SignatureRecord record;
};
// read_signature reads a type-6 payload. A sealed record is taken only if its bytes are a
// sealed message (envelope::read_sealed_message); what it seals is read once opened.
[[nodiscard]] ReadSignature read_signature(ByteView payload);

// seal_signature: the sealed record of signature, sealed to the recipient's ML-KEM-1024
// public key. Errors: envelope::seal's.
[[nodiscard]] Result<SealedSignature> seal_signature(const MessageSignature& signature,
                                                     ByteView recipient_kem_key);
// open_signature: the fields a sealed record holds, opened with the own KEM secret key (the
// 64-byte seed); nothing when it does not open or what it holds is not the fields.
[[nodiscard]] std::optional<MessageSignature> open_signature(const SealedSignature& sealed,
                                                             ByteView secret_key);

}  // namespace brisel
