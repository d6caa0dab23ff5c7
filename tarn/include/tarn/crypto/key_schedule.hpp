#pragma once

// The key schedule: from the key exchange's shared secret to one record key per direction.
//
//   master secret = HKDF(h, ikm = shared secret,
//                        salt = client random || server random || transcript,
//                        info = "tarn master secret", 48 bytes)
//   client write  = HKDF(h, ikm = master secret, salt = client random || server random,
//                        info = "tarn client write", key length)
//   server write  = the same with info = "tarn server write"
//
// where h is the suite's hash. The labels are part of the protocol: both peers must use these
// exact bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tarn/crypto/hash.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/crypto/symmetric.hpp"

namespace tarn::crypto {

inline constexpr std::string_view kMasterSecretLabel = "tarn master secret";
inline constexpr std::string_view kClientWriteLabel = "tarn client write";
inline constexpr std::string_view kServerWriteLabel = "tarn server write";
static_assert(kMasterSecretLabel.size() == 18 && kClientWriteLabel.size() == 17 &&
              kServerWriteLabel.size() == 17);

inline constexpr std::size_t kMasterSecretLen = 48;
inline constexpr std::size_t kHandshakeRandomLen = 32;
using HandshakeRandom = std::array<std::uint8_t, kHandshakeRandomLen>;
using RandomView = std::span<const std::uint8_t, kHandshakeRandomLen>;

// derive_master_secret returns the 48-byte master secret; errors are those of hkdf.
[[nodiscard]] Result<SecretBytes> derive_master_secret(HashAlgorithm hash, ByteView shared_secret,
                                                       RandomView client_random, RandomView server_random,
                                                       ByteView transcript);

struct TrafficKeys {
  SecretBytes client_write;
  SecretBytes server_write;
};

// derive_keys returns the client and server write keys, each `key_length` bytes; errors are
// those of hkdf.
[[nodiscard]] Result<TrafficKeys> derive_keys(HashAlgorithm hash, ByteView master_secret,
                                              RandomView client_random, RandomView server_random,
                                              std::size_t key_length);

enum class Role { Initiator, Responder };

struct SessionKeys {
  SecretBytes master_secret;
  SymmetricKey send_key;  // seals what this side sends
  SymmetricKey recv_key;  // opens what this side receives
};

// run_key_schedule derives the master secret and both record keys for `suite` and hands them
// out by role: the initiator sends with the client write key, the responder with the server
// write key. Errors are those of hkdf and SymmetricKey::create.
[[nodiscard]] Result<SessionKeys> run_key_schedule(CipherSuite suite, Role role, ByteView shared_secret,
                                                   RandomView client_random, RandomView server_random,
                                                   ByteView transcript);

}  // namespace tarn::crypto
