#pragma once

// ML-DSA (module-lattice signatures) for the three standard parameter sets. The secret key is
// the 32-byte seed xi; signing re-expands it every time, so no expanded key outlives a call.
// Messages are signed as pure messages with an empty context: the signed representative is
// 0x00 0x00 followed by the message, and signing is the deterministic variant (rnd = 0^32).

#include <cstddef>
#include <cstdint>
#include <span>

namespace velantra_pqc::mldsa {

enum class ParameterSet { MlDsa44, MlDsa65, MlDsa87 };

inline constexpr std::size_t kSeedSize = 32;

struct Sizes {
  std::size_t public_key;
  std::size_t signature;
};

[[nodiscard]] constexpr Sizes sizes(ParameterSet set) noexcept {
  switch (set) {
    case ParameterSet::MlDsa44: return {1312, 2420};
    case ParameterSet::MlDsa65: return {1952, 3309};
    case ParameterSet::MlDsa87: return {2592, 4627};
  }
  return {0, 0};
}

// keygen writes the encoded public key for the seed xi into public_key, which must be exactly
// sizes(set).public_key bytes long.
void keygen(ParameterSet set, std::span<const std::uint8_t, kSeedSize> xi,
            std::span<std::uint8_t> public_key);

// sign writes the signature of message under the key of seed xi into signature, which must be
// exactly sizes(set).signature bytes long. The same seed and message always give the same bytes.
void sign(ParameterSet set, std::span<const std::uint8_t, kSeedSize> xi,
          std::span<const std::uint8_t> message, std::span<std::uint8_t> signature);

// signature_decodes reports whether a signature of the right size has a well-formed hint
// encoding; other signatures of that size always decode.
[[nodiscard]] bool signature_decodes(ParameterSet set, std::span<const std::uint8_t> signature);

// verify reports whether signature is valid for message under public_key. Both must have the
// exact sizes of the set; a signature that does not decode is simply invalid here.
[[nodiscard]] bool verify(ParameterSet set, std::span<const std::uint8_t> public_key,
                          std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace velantra_pqc::mldsa
