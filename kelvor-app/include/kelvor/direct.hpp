#pragma once

// Direct messages in the application: how a conversation key addresses a peer, how the text
// of a direct message is sealed before it leaves the machine, and how a received body is
// recognised and opened. The window and the terminal client both go through these.
//
// A sealed body proves nothing about who sent it: the envelope hides the text from everyone
// but the holder of the recipient's secret key, and the sender shown is the one the relay
// names.

#include <optional>
#include <string>
#include <string_view>

#include "brisel/envelope.hpp"
#include "brisel/error.hpp"
#include "brisel/frame.hpp"

namespace kelvor {

// Error texts of the direct send, shown after "Send failed: ".
inline constexpr std::string_view kBadHex = "bad hex";
inline constexpr std::string_view kBadPubkey = "bad pubkey";
inline constexpr std::string_view kNoRecipientKey = "no key for recipient";

// The sealing parameters of a direct message: one share at threshold one, which is the one
// share a sealed message carries.
inline constexpr brisel::envelope::EnvelopeParams kDirectSealing{.k = 1, .n = 1};

// dm_address reads the peer's identity from a direct conversation key: every "dm:" removed,
// the rest read as hexadecimal two characters per byte (either case). Errors, kind invalid
// input: "bad hex" for an odd number of characters or a character that is not a hex digit,
// "bad pubkey" when the bytes are not exactly 32.
[[nodiscard]] brisel::Result<brisel::Identity> dm_address(std::string_view key);

// seal_direct_payload is the body of a direct message: text sealed to the recipient's
// ML-KEM-1024 public key, written as a sealed message. Fails with seal's error; there is no
// fallback to sending the text in clear.
[[nodiscard]] brisel::Result<brisel::Bytes> seal_direct_payload(std::string_view text,
                                                                brisel::ByteView recipient_public_key);

// try_decrypt_envelope opens a received body that is a sealed message for the own secret
// key (the 64-byte seed) and holds UTF-8 text. Anything else gives nothing: a body too short
// or without the magic, a ciphertext length the body does not hold, an envelope sealed to
// another key or altered on the way, a plaintext that is not UTF-8.
[[nodiscard]] std::optional<std::string> try_decrypt_envelope(brisel::ByteView body,
                                                              brisel::ByteView secret_key);

}  // namespace kelvor
