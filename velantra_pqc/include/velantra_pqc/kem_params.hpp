#pragma once

// Everything that differs between the three ML-KEM parameter sets, in one place: the sizes
// callers see on keys and ciphertexts, and the lattice parameters the implementation uses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velantra_pqc {

// KemLevel selects an ML-KEM parameter set. The values only select; they are never written
// to a wire or a file.
enum class KemLevel : std::uint8_t {
  MlKem512 = 0,
  MlKem768 = 1,
  MlKem1024 = 2,
};

inline constexpr std::array<KemLevel, 3> kKemLevels = {KemLevel::MlKem512, KemLevel::MlKem768,
                                                       KemLevel::MlKem1024};

// Sizes in bytes shared by every level: the secret key is the key-generation seed d ‖ z.
inline constexpr std::size_t kKemSecretKeyBytes = 64;
inline constexpr std::size_t kKemSharedSecretBytes = 32;

struct KemParams {
  std::string_view name;         // the parameter set's standard name, "ML-KEM-768"
  unsigned k;                    // module rank: polynomials per vector
  unsigned eta1;                 // noise width of the secret and of the encryption randomness
  unsigned eta2;                 // noise width of the encryption errors
  unsigned du;                   // bits per coefficient of the ciphertext's vector part
  unsigned dv;                   // bits per coefficient of the ciphertext's last polynomial
  std::size_t public_key_bytes;  // 384·k + 32
  std::size_t ciphertext_bytes;  // 32·(du·k + dv)
};

inline constexpr std::array<KemParams, 3> kKemParams = {{
    {"ML-KEM-512", 2, 3, 2, 10, 4, 800, 768},
    {"ML-KEM-768", 3, 2, 2, 10, 4, 1184, 1088},
    {"ML-KEM-1024", 4, 2, 2, 11, 5, 1568, 1568},
}};

// kem_params returns the parameters of level. A value outside the three enumerators can only
// come from an unchecked cast, a broken invariant of the caller, and ends the process.
constexpr const KemParams& kem_params(KemLevel level) noexcept {
  const auto index = static_cast<std::size_t>(level);
  if (index >= kKemParams.size()) std::abort();
  return kKemParams[index];
}

// The sizes follow from the lattice parameters; a typo in the table breaks the build.
constexpr bool kem_sizes_consistent() noexcept {
  for (const KemParams& p : kKemParams) {
    if (p.public_key_bytes != 384 * p.k + 32) return false;
    if (p.ciphertext_bytes != 32 * (p.du * p.k + p.dv)) return false;
  }
  return true;
}
static_assert(kem_sizes_consistent());

}  // namespace velantra_pqc
