// The Falcon side of the signature wrapper: the wrapper's tags mapped onto Falcon's degrees,
// and fresh randomness from the operating system for every signature.

#include "sign_falcon.hpp"

#include <array>

#include "falcon.hpp"

namespace velantra_pqc::sign_falcon {
namespace {

const falcon::Params& params_of(SignAlgorithm algorithm) noexcept {
  return algorithm == SignAlgorithm::Falcon1024 ? falcon::kFalcon1024 : falcon::kFalcon512;
}

}  // namespace

Result<FalconKeys> falcon_keypair_from_seed(SignAlgorithm algorithm, ByteView seed) {
  if (seed.size() != falcon::kSeedBytes) return std::unexpected(PqcError::key_gen("invalid seed size"));
  auto keys = falcon::keygen(params_of(algorithm).logn, seed.first<falcon::kSeedBytes>());
  if (!keys) return std::unexpected(std::move(keys.error()));
  return FalconKeys{std::move(keys->public_key), std::move(keys->private_key)};
}

Result<Bytes> falcon_sign(SignAlgorithm algorithm, ByteView secret_key, ByteView message) {
  const falcon::Params& p = params_of(algorithm);
  // A key of the wrong size is refused before any randomness is drawn.
  if (secret_key.size() != p.private_key_bytes) return std::unexpected(PqcError::sign("invalid private key"));
  // Every signature takes a fresh nonce, so no two signatures hash the same point, and a fresh
  // seed for the sampler.
  SecretArray<falcon::kSeedBytes> rng_seed;
  std::array<std::uint8_t, falcon::kNonceBytes> nonce{};
  if (!try_random_bytes(rng_seed.span()) || !try_random_bytes(nonce)) {
    return std::unexpected(PqcError::sign("random source failed"));
  }
  return falcon::sign(p.logn, secret_key, message, rng_seed.view(), nonce);
}

Result<bool> falcon_verify(SignAlgorithm algorithm, ByteView public_key, ByteView message,
                           ByteView signature) {
  return falcon::verify(params_of(algorithm).logn, public_key, message, signature);
}

}  // namespace velantra_pqc::sign_falcon
