#include "kelvor/message_check.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

namespace kelvor {
namespace {

// id_agrees: a signature names the id the relay's position names, when both name one. A
// signature for one message must not lend its proof to a position of another.
bool id_agrees(const brisel::MessageSignature& signature, const std::optional<brisel::DeliveredAt>& at) {
  if (!at || at->id == brisel::MessageId{}) return true;
  return signature.id == at->id;
}

}  // namespace

bool verify_identity_signature(const brisel::Identity& identity, const brisel::MessageDigest& digest,
                               const brisel::MessageSignatureBytes& signature) {
  // Verifying needs no secret and no randomised context: the static one serves every thread.
  secp256k1_xonly_pubkey key{};
  if (secp256k1_xonly_pubkey_parse(secp256k1_context_static, &key, identity.data()) != 1) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_static, signature.data(), digest.data(), digest.size(),
                                     &key) == 1;
}

CheckedWriter check_channel_message(const brisel::Event::Message& message) {
  CheckedWriter out{SignatureState::NotSigned, message.from};
  if (!message.signature) return out;
  out.state = SignatureState::Failed;
  const auto* signature = std::get_if<brisel::MessageSignature>(&*message.signature);
  if (signature == nullptr || !id_agrees(*signature, message.at)) return out;
  const brisel::SignedMessage what{.direct = false,
                                   .channel = message.channel,
                                   .recipient = {},
                                   .writer = signature->writer,
                                   .id = signature->id,
                                   .body = message.body};
  if (!verify_identity_signature(signature->writer, brisel::message_digest(what), signature->signature))
    return out;
  return CheckedWriter{SignatureState::Signed, signature->writer};
}

CheckedWriter check_direct_message(const brisel::Event::Dm& dm, const brisel::Identity& own,
                                   brisel::ByteView kem_secret) {
  CheckedWriter out{SignatureState::NotSigned, dm.from};
  if (!dm.signature) return out;
  out.state = SignatureState::Failed;
  // In clear it would tell the relay who wrote to whom; ours never travel so.
  const auto* sealed = std::get_if<brisel::SealedSignature>(&*dm.signature);
  if (sealed == nullptr) return out;
  const auto signature = brisel::open_signature(*sealed, kem_secret);
  if (!signature || signature->writer != dm.from || !id_agrees(*signature, dm.at)) return out;
  const brisel::SignedMessage what{.direct = true,
                                   .channel = {},
                                   .recipient = own,
                                   .writer = dm.from,
                                   .id = signature->id,
                                   .body = dm.body};
  if (!verify_identity_signature(dm.from, brisel::message_digest(what), signature->signature)) return out;
  out.state = SignatureState::Signed;
  return out;
}

std::string signature_failure_text(std::string_view claimed) {
  return concat({"a message claiming to be from ", claimed, " failed its signature"});
}

}  // namespace kelvor
