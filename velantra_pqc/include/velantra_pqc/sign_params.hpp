#pragma once

// Everything that differs between the signature parameter sets, as the wrapper's callers see
// it: one table of names and exact byte sizes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velantra_pqc {

// SignAlgorithm selects a signature parameter set. The values only select; they never reach a
// wire from this module (callers map their own identifiers to them).
enum class SignAlgorithm : std::uint8_t {
  MlDsa44 = 0,
  MlDsa65 = 1,
  MlDsa87 = 2,
  SlhDsaShake128f = 3,
  SlhDsaShake256s = 4,
  Falcon512 = 5,
  Falcon1024 = 6,
};

inline constexpr std::array<SignAlgorithm, 7> kSignAlgorithms = {
    SignAlgorithm::MlDsa44,         SignAlgorithm::MlDsa65,         SignAlgorithm::MlDsa87,
    SignAlgorithm::SlhDsaShake128f, SignAlgorithm::SlhDsaShake256s, SignAlgorithm::Falcon512,
    SignAlgorithm::Falcon1024,
};

struct SignParams {
  std::string_view name;         // the standard name, "ML-DSA-65"
  std::size_t public_key_bytes;  // standard encoding
  std::size_t secret_key_bytes;  // the compact form the wrapper stores
  std::size_t signature_bytes;   // Falcon: the fixed-length encoding that signing produces
  std::size_t key_seed_bytes;    // randomness one key generation consumes
};

// Secret keys: ML-DSA keeps the seed xi; SLH-DSA keeps SK.seed || SK.prf || PK.seed || PK.root
// and is generated from the first three; Falcon keeps its encoded private key, generated from a
// 48-byte seed.
inline constexpr std::array<SignParams, 7> kSignParams = {{
    {"ML-DSA-44", 1312, 32, 2420, 32},
    {"ML-DSA-65", 1952, 32, 3309, 32},
    {"ML-DSA-87", 2592, 32, 4627, 32},
    {"SLH-DSA-SHAKE-128f", 32, 64, 17088, 48},
    {"SLH-DSA-SHAKE-256s", 64, 128, 29792, 96},
    {"Falcon-512", 897, 1281, 809, 48},
    {"Falcon-1024", 1793, 2305, 1577, 48},
}};

// sign_params returns the parameters of algorithm. A value outside the enumerators can only
// come from an unchecked cast, a broken invariant of the caller, and ends the process.
constexpr const SignParams& sign_params(SignAlgorithm algorithm) noexcept {
  const auto index = static_cast<std::size_t>(algorithm);
  if (index >= kSignParams.size()) std::abort();
  return kSignParams[index];
}

}  // namespace velantra_pqc
