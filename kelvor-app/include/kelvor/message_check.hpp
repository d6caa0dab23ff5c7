#pragma once

// Who wrote a received message, as far as its signature proves. The frame's own claims (a
// channel message's trailer, a direct message's sender field) are whatever the relay passed
// on; only a signature by the writer's identity key over this very message, in this very
// conversation, makes its writer proven.

#include <cstdint>
#include <string>
#include <string_view>

#include "brisel/client.hpp"
#include "brisel/message_signature.hpp"
#include "kelvor/chat.hpp"

namespace kelvor {

struct CheckedWriter {
  SignatureState state = SignatureState::NotSigned;
  // Signed: the proven writer. Otherwise the claimed one (all zero when none is claimed).
  brisel::Identity writer{};
};

// verify_identity_signature: whether signature is identity's BIP-340 signature of digest.
// False for an identity that is no valid x-only public key.
[[nodiscard]] bool verify_identity_signature(const brisel::Identity& identity,
                                             const brisel::MessageDigest& digest,
                                             const brisel::MessageSignatureBytes& signature);

// check_channel_message: a channel message is proven by a clear signature over its channel,
// body and id by the writer the signature names, whoever the trailer names. A sealed
// signature, one whose id differs from the one its position names, or one that does not verify
// fails.
[[nodiscard]] CheckedWriter check_channel_message(const brisel::Event::Message& message);

// check_direct_message: a direct message to own is proven by a signature sealed to own's KEM
// key (kem_secret, the 64-byte seed) naming the sender the frame names, over own as recipient,
// the sealed body as it came and its id. A clear signature, one that does not open, names
// another writer, carries another id than its position or does not verify fails.
[[nodiscard]] CheckedWriter check_direct_message(const brisel::Event::Dm& dm, const brisel::Identity& own,
                                                 brisel::ByteView kem_secret);

// The sender shown on the warning row of a message whose signature failed.
inline constexpr std::string_view kSignatureWarningSender = "warning";

// signature_failure_text: the warning row shown in place of a message whose signature failed;
// claimed is the short form of the writer it claims.
[[nodiscard]] std::string signature_failure_text(std::string_view claimed);

}  // namespace kelvor
