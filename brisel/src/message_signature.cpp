/*
 * Computes the digest for a signed message and converts signatures to and from frame payloads.
 * Both forms share the layout of write_signature_fields: a clear record carries those bytes behind
 * the label and a kind byte, while a sealed one carries them encrypted by seal_signature, for
 * open_signature to recover. read_signature sorts an incoming payload by label and kind. Reading
 * or opening a record does not compare its signature with the digest; that is a separate step for
 * the caller.
 */
#include "brisel/message_signature.hpp"

#include <algorithm>

#include "brisel/envelope.hpp"
#include "tarn/crypto/hash.hpp"

namespace brisel {
namespace {

enum class Kind : std::uint8_t { Clear = 1, Sealed = 2 };
enum class Scope : std::uint8_t { Channel = 1, Direct = 2 };

constexpr std::uint8_t kNoId = 0;
constexpr std::uint8_t kWithId = 1;
constexpr std::size_t kFieldsWithoutId = kIdentityLen + 1 + kMessageSignatureLen;
constexpr std::size_t kFieldsWithId = kFieldsWithoutId + kMessageIdLen;

void put(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Most significant byte first, taking the low 32 bits of v: 258 becomes 00 00 01 02.
void put_u32_be(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

bool starts_with(ByteView payload, std::string_view label) noexcept {
  // The length test must come first, since std::equal reads as many payload bytes as the label
  // has.
  return payload.size() >= label.size() &&
         std::equal(label.begin(), label.end(), payload.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Bytes sha256(ByteView bytes) {
  return tarn::crypto::hash(tarn::crypto::HashAlgorithm::Sha256, bytes);
}

}  // namespace

MessageDigest message_digest(const SignedMessage& message) {
  // The tag's hash twice in front, as BIP-340's tagged hashes do: no other use of the identity
  // key (the relay's proofs sign plain SHA-256 of a labelled message) can yield this digest.
  const std::string_view tag = kSignatureDigestTag;
  const Bytes tag_hash = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  Bytes m;
  m.reserve(2 * tag_hash.size() + 1 + 4 + message.channel.size() + 2 * kIdentityLen + 1 + kMessageIdLen + 4 +
            message.body.size());
  put(m, tag_hash);
  put(m, tag_hash);
  // Every variable part is length-prefixed or fixed, so no two messages give the same bytes.
  if (message.direct) {
    // The scope byte keeps the direct and channel layouts apart; the recipient has a fixed length
    // and so needs no prefix, unlike the channel name.
    m.push_back(static_cast<std::uint8_t>(Scope::Direct));
    put(m, message.recipient);
  } else {
    m.push_back(static_cast<std::uint8_t>(Scope::Channel));
    put_u32_be(m, message.channel.size());
    put(m, message.channel);
  }
  put(m, message.writer);
  if (message.id) {
    // The marker goes into the digest with the id, so adding or dropping an id changes what was
    // signed.
    m.push_back(kWithId);
    put(m, *message.id);
  } else {
    m.push_back(kNoId);
  }
  put_u32_be(m, message.body.size());
  put(m, message.body);
  const Bytes digest = sha256(m);
  MessageDigest out{};
  std::copy_n(digest.begin(), std::min(digest.size(), out.size()), out.begin());
  return out;
}

Bytes write_signature_fields(const MessageSignature& signature) {
  Bytes out;
  out.reserve(kFieldsWithId);
  put(out, signature.writer);
  if (signature.id) {
    out.push_back(kWithId);
    put(out, *signature.id);
  } else {
    out.push_back(kNoId);
  }
  put(out, signature.signature);
  return out;
}

std::optional<MessageSignature> read_signature_fields(ByteView fields) noexcept {
  // Equality is refused as well, because the marker is read at index kIdentityLen and needs one
  // byte beyond the identity.
  if (fields.size() <= kIdentityLen) return std::nullopt;
  const std::uint8_t marker = fields[kIdentityLen];
  if (marker != kNoId && marker != kWithId) return std::nullopt;
  // The marker fixes the exact length, so the copies below stay in range and trailing bytes are
  // refused.
  if (fields.size() != (marker == kWithId ? kFieldsWithId : kFieldsWithoutId)) return std::nullopt;
  MessageSignature out;
  auto at = fields.begin();
  std::copy_n(at, kIdentityLen, out.writer.begin());
  at += kIdentityLen + 1;
  if (marker == kWithId) {
    MessageId id{};
    std::copy_n(at, kMessageIdLen, id.begin());
    out.id = id;
    at += kMessageIdLen;
  }
  std::copy_n(at, kMessageSignatureLen, out.signature.begin());
  return out;
}

Frame signature_frame(const SignatureRecord& record) {
  Frame frame;
  frame.frame_type = static_cast<std::uint8_t>(FrameType::Reserved6);
  // Null for a clear record; the else branch below relies on the record then being the sealed
  // type.
  const auto* sealed = std::get_if<SealedSignature>(&record);
  // Built from the label rather than inserted into an empty vector, which g++ 12 at -O3 warns
  // about falsely (-Wstringop-overflow).
  Bytes out(kSignatureLabel.begin(), kSignatureLabel.end());
  out.reserve(kSignatureLabel.size() + 1 + (sealed != nullptr ? sealed->sealed.size() : kFieldsWithId));
  if (const auto* clear = std::get_if<MessageSignature>(&record)) {
    out.push_back(static_cast<std::uint8_t>(Kind::Clear));
    put(out, write_signature_fields(*clear));
  } else {
    out.push_back(static_cast<std::uint8_t>(Kind::Sealed));
    put(out, sealed->sealed);
  }
  frame.payload = std::move(out);
  return frame;
}

ReadSignature read_signature(ByteView payload) {
  if (!starts_with(payload, kSignatureLabel)) return {};
  ReadSignature out;
  // Set in advance, so that the early returns below report a payload that has the label but no
  // usable record; one without the label has already left with the default result.
  out.kind = SignaturePayload::Malformed;
  if (payload.size() == kSignatureLabel.size()) return out;
  const std::uint8_t kind = payload[kSignatureLabel.size()];
  const ByteView fields = payload.subspan(kSignatureLabel.size() + 1);
  if (kind == static_cast<std::uint8_t>(Kind::Clear)) {
    auto read = read_signature_fields(fields);
    if (!read) return out;
    out.record = *read;
  } else if (kind == static_cast<std::uint8_t>(Kind::Sealed)) {
    // Parsed only to test the form; the record keeps the raw bytes, which open_signature parses
    // again.
    if (!envelope::read_sealed_message(fields)) return out;
    out.record = SealedSignature{Bytes(fields.begin(), fields.end())};
  } else {
    return out;  // a kind this reader does not know: as good as none
  }
  out.kind = SignaturePayload::Record;
  return out;
}

Result<SealedSignature> seal_signature(const MessageSignature& signature, ByteView recipient_kem_key) {
  const Bytes fields = write_signature_fields(signature);
  auto sealed = envelope::seal(fields, recipient_kem_key, envelope::EnvelopeParams{1, 1});
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return SealedSignature{envelope::write_sealed_message(*sealed)};
}

std::optional<MessageSignature> open_signature(const SealedSignature& sealed, ByteView secret_key) {
  const auto message = envelope::read_sealed_message(sealed.sealed);
  if (!message) return std::nullopt;
  // A sealed message carries one share, passed to unseal as a span of length one over it.
  const auto opened =
      envelope::unseal(std::span(&message->share, 1), message->kem_ciphertext, message->nonce, secret_key);
  if (!opened) return std::nullopt;
  // Successful opening says nothing about the layout, so the bytes go through the same marker and
  // length checks as clear ones.
  return read_signature_fields(*opened);
}

}  // namespace brisel
