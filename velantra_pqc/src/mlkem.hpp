#pragma once

// ML-KEM with every random input passed in: key generation from the 64-byte seed d ‖ z,
// encapsulation with a given 32-byte message m, and decapsulation from the seed. The public
// kem functions draw the randomness and call these; the known-answer checker and the tests call
// them directly.

#include <cstddef>
#include <cstdint>
#include <span>

#include "velantra_pqc/kem_params.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::mlkem {

inline constexpr std::size_t kSeedBytes = kKemSecretKeyBytes;  // d ‖ z
inline constexpr std::size_t kMessageBytes = 32;

using KeySeed = std::span<const std::uint8_t, kSeedBytes>;

// generate_key returns the encapsulation key made from the seed d ‖ z (z does not enter it).
[[nodiscard]] Bytes generate_key(KemLevel level, KeySeed seed);

// check_encapsulation_key tells whether ek has the level's size and passes the modulus check:
// every 12-bit coefficient is below q, so decoding and encoding it again gives ek back.
[[nodiscard]] bool check_encapsulation_key(KemLevel level, ByteView ek) noexcept;

struct Encapsulation {
  Bytes ciphertext;
  SecretArray<kKemSharedSecretBytes> shared_secret;
};

// encapsulate encapsulates to ek with the message m. ek must pass check_encapsulation_key.
[[nodiscard]] Encapsulation encapsulate(KemLevel level, ByteView ek,
                                        std::span<const std::uint8_t, kMessageBytes> m);

// decapsulate regenerates the key pair from the seed and decapsulates ct, which must be exactly
// the level's ciphertext size. A ciphertext that does not re-encrypt to itself yields the
// implicit-rejection secret SHAKE256(z ‖ ct); which of the two was returned is not visible in
// the timing or the memory access pattern.
[[nodiscard]] SecretArray<kKemSharedSecretBytes> decapsulate(KemLevel level, KeySeed seed, ByteView ct);

}  // namespace velantra_pqc::mlkem
