#pragma once

// SLH-DSA (stateless hash-based signatures) with the SHAKE hash family, for the two parameter
// sets the wrapper offers: SHAKE-128f (fast signing, n = 16) and SHAKE-256s (small signatures,
// n = 32). Messages are signed as pure messages with an empty context (representative
// 0x00 0x00 || message) by the deterministic variant (opt_rand = PK.seed).

#include <cstddef>
#include <cstdint>
#include <span>

namespace velantra_pqc::slhdsa {

enum class ParameterSet { Shake128f, Shake256s };

struct Sizes {
  std::size_t n;
  std::size_t seed;        // SK.seed || SK.prf || PK.seed
  std::size_t secret_key;  // SK.seed || SK.prf || PK.seed || PK.root
  std::size_t public_key;  // PK.seed || PK.root
  std::size_t signature;
};

[[nodiscard]] constexpr Sizes sizes(ParameterSet set) noexcept {
  switch (set) {
    case ParameterSet::Shake128f: return {16, 48, 64, 32, 17088};
    case ParameterSet::Shake256s: return {32, 96, 128, 64, 29792};
  }
  return {0, 0, 0, 0, 0};
}

// keygen computes PK.root for seed (SK.seed || SK.prf || PK.seed) and writes the secret and
// public keys; all spans must have the exact sizes of the set.
void keygen(ParameterSet set, std::span<const std::uint8_t> seed, std::span<std::uint8_t> secret_key,
            std::span<std::uint8_t> public_key);

// sign writes the deterministic signature of message; secret_key and signature must have the
// exact sizes of the set.
void sign(ParameterSet set, std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> message,
          std::span<std::uint8_t> signature);

// verify reports whether signature is valid for message under public_key; both must have the
// exact sizes of the set.
[[nodiscard]] bool verify(ParameterSet set, std::span<const std::uint8_t> public_key,
                          std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace velantra_pqc::slhdsa
