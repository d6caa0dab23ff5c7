#pragma once

// The user's identity: a secp256k1 key pair made afresh at every start, of which only the
// 32-byte x-only public key (BIP-340 form) is kept. The relay client uses it as the inbox
// address and as the sender of direct messages.

#include <string>

#include "brisel/frame.hpp"

namespace kelvor {

// make_identity draws 32 random bytes until libsecp256k1 accepts them as a secret key,
// builds its key pair and returns the x-only public key. The secret key and the key pair are
// wiped before returning; nothing else keeps them. A failing random source is fatal.
[[nodiscard]] brisel::Identity make_identity();

// identity_text: the identity as 64 lowercase hexadecimal characters.
[[nodiscard]] std::string identity_text(const brisel::Identity& identity);

}  // namespace kelvor
