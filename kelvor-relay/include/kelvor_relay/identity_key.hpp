#pragma once

// The relay's long-lived identity key: a Falcon-512 key pair kept in a file that only the
// relay's user may read. With it the relay proves itself in every Tarn handshake, and clients
// pinned to its fingerprint refuse anyone else (tarn/core/relay_auth.hpp).
//
// File layout (all counts big-endian):
//   "kelvor-relay-identity-v1\n"   the magic line
//   u16 n, n bytes                 the public key (897 bytes)
//   u16 m, m bytes                 the encoded Falcon-512 private key
// Nothing may follow.

#include <velantra_pqc/sign.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/core/relay_auth.hpp"

namespace kelvor_relay {

inline constexpr std::string_view kIdentityKeyMagic = "kelvor-relay-identity-v1\n";

// create_identity_key makes a fresh key pair and writes it to a new file at path, created with
// mode 0600 (never over an existing file, never through a symbolic link). Returns the key's
// fingerprint. Errors are one-line texts naming the path and the cause.
[[nodiscard]] std::expected<tarn::core::RelayFingerprint, std::string> create_identity_key(
    const std::string& path);

// load_identity_key reads the key pair from path. It refuses a file that its group or others
// may read (the secret key would not be secret) or write (the key would not be the relay's),
// one that is not a regular file (a FIFO is refused without waiting for a writer), one whose
// layout is wrong, and a pair whose halves do not belong together (checked by a signature).
// Errors are one-line texts naming the path and the cause.
[[nodiscard]] std::expected<std::shared_ptr<const velantra_pqc::SignKeypair>, std::string> load_identity_key(
    const std::string& path);

// encode_identity_key / decode_identity_key: the file's bytes and back; decode checks the
// layout and sizes only. Error of decode: what is wrong with the layout.
[[nodiscard]] velantra_pqc::SecretBytes encode_identity_key(const velantra_pqc::SignKeypair& key);
[[nodiscard]] std::expected<velantra_pqc::SignKeypair, std::string> decode_identity_key(
    velantra_pqc::ByteView bytes);

}  // namespace kelvor_relay
