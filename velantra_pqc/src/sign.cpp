/*
 * Routes key generation, signing and verification to ML-DSA, SLH-DSA or Falcon according to the
 * algorithm tag carried by the keys. Each entry point reduces the tag to a family, then to that
 * engine's own parameter set, so the engines never see the wrapper's enum except through the
 * Falcon hand-off. ML-DSA and SLH-DSA inputs are measured here against the sign_params table
 * before the engine runs, while Falcon inputs go on to its own module to be checked. Failures come
 * back as PqcError values in the Result.
 */
#include "velantra_pqc/sign.hpp"

#include "mldsa.hpp"
#include "sign_falcon.hpp"
#include "slhdsa.hpp"

namespace velantra_pqc {
namespace {

enum class Family { MlDsa, SlhDsa, Falcon };

constexpr Family family_of(SignAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case SignAlgorithm::MlDsa44:
    case SignAlgorithm::MlDsa65:
    case SignAlgorithm::MlDsa87: return Family::MlDsa;
    case SignAlgorithm::SlhDsaShake128f:
    case SignAlgorithm::SlhDsaShake256s: return Family::SlhDsa;
    case SignAlgorithm::Falcon512:
    case SignAlgorithm::Falcon1024: return Family::Falcon;
  }
  return Family::Falcon;
}

// Call this only once family_of has returned MlDsa: the default turns every other tag, even an
// SLH-DSA one, into MlDsa44.
constexpr mldsa::ParameterSet mldsa_set(SignAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case SignAlgorithm::MlDsa65: return mldsa::ParameterSet::MlDsa65;
    case SignAlgorithm::MlDsa87: return mldsa::ParameterSet::MlDsa87;
    default: return mldsa::ParameterSet::MlDsa44;
  }
}

// Anything but SlhDsaShake256s becomes Shake128f, so the family must be settled first here too.
constexpr slhdsa::ParameterSet slhdsa_set(SignAlgorithm algorithm) noexcept {
  return algorithm == SignAlgorithm::SlhDsaShake256s ? slhdsa::ParameterSet::Shake256s
                                                     : slhdsa::ParameterSet::Shake128f;
}

// The wrapper's size table and the primitives' own sizes must never drift apart.
constexpr bool sizes_agree() {
  // An ML-DSA secret key is stored as its seed, which is why both outer sizes must equal
  // kSeedSize.
  for (SignAlgorithm a : {SignAlgorithm::MlDsa44, SignAlgorithm::MlDsa65, SignAlgorithm::MlDsa87}) {
    const auto inner = mldsa::sizes(mldsa_set(a));
    const SignParams& outer = sign_params(a);
    if (inner.public_key != outer.public_key_bytes || inner.signature != outer.signature_bytes ||
        outer.secret_key_bytes != mldsa::kSeedSize || outer.key_seed_bytes != mldsa::kSeedSize)
      return false;
  }
  // SLH-DSA has distinct seed and secret key sizes: the engine appends the n-byte tree root to a
  // 3n-byte seed, so with n = 16 a 48-byte seed gives a 64-byte key.
  for (SignAlgorithm a : {SignAlgorithm::SlhDsaShake128f, SignAlgorithm::SlhDsaShake256s}) {
    const auto inner = slhdsa::sizes(slhdsa_set(a));
    const SignParams& outer = sign_params(a);
    if (inner.public_key != outer.public_key_bytes || inner.signature != outer.signature_bytes ||
        inner.secret_key != outer.secret_key_bytes || inner.seed != outer.key_seed_bytes)
      return false;
  }
  return true;
}
static_assert(sizes_agree());

}  // namespace

namespace sign {

Result<SignKeypair> keypair(SignAlgorithm algorithm) {
  SecretBytes seed(sign_params(algorithm).key_seed_bytes);
  // The non-aborting random call is used so that a failing source reaches the caller as a KeyGen
  // error; it has wiped the buffer by then.
  if (!try_random_bytes(seed.span())) return std::unexpected(PqcError::key_gen("random source failed"));
  return keypair_from_seed(algorithm, seed.view());
}

Result<SignKeypair> keypair_from_seed(SignAlgorithm algorithm, ByteView seed) {
  const SignParams& params = sign_params(algorithm);
  // This must come before seed.first below, whose behaviour is undefined on a span shorter than
  // kSeedSize.
  if (seed.size() != params.key_seed_bytes) return std::unexpected(PqcError::key_gen("invalid seed size"));
  switch (family_of(algorithm)) {
    case Family::MlDsa: {
      Bytes public_key(params.public_key_bytes);
      mldsa::keygen(mldsa_set(algorithm), seed.first<mldsa::kSeedSize>(), public_key);
      // The seed itself is kept as the secret key, and sign hands it back to the engine in that
      // form.
      return SignKeypair{{std::move(public_key), algorithm}, SignSecretKey(seed, algorithm)};
    }
    case Family::SlhDsa: {
      Bytes public_key(params.public_key_bytes);
      SecretBytes secret_key(params.secret_key_bytes);
      slhdsa::keygen(slhdsa_set(algorithm), seed, secret_key.span(), public_key);
      return SignKeypair{{std::move(public_key), algorithm}, SignSecretKey(secret_key.view(), algorithm)};
    }
    case Family::Falcon: {
      auto keys = sign_falcon::falcon_keypair_from_seed(algorithm, seed);
      if (!keys) return std::unexpected(std::move(keys.error()));
      return SignKeypair{{std::move(keys->public_key), algorithm},
                         SignSecretKey(keys->secret_key.view(), algorithm)};
    }
  }
  // Every family returns above, so this only gives the function a result on all paths.
  return std::unexpected(PqcError::key_gen("unknown algorithm"));
}

Result<Signature> sign(const SignSecretKey& secret_key, ByteView message) {
  const SignAlgorithm algorithm = secret_key.algorithm();
  const ByteView key = secret_key.bytes();
  const SignParams& params = sign_params(algorithm);
  Signature signature{{}, algorithm};
  switch (family_of(algorithm)) {
    case Family::MlDsa: {
      if (key.size() != params.secret_key_bytes) return std::unexpected(PqcError::sign("invalid seed size"));
      // The engine writes into a span and cannot grow it, so the buffer gets its full length
      // first.
      signature.bytes.resize(params.signature_bytes);
      mldsa::sign(mldsa_set(algorithm), key.first<mldsa::kSeedSize>(), message, signature.bytes);
      return signature;
    }
    case Family::SlhDsa: {
      // slhdsa::sign checks sizes only by assert, which vanishes under NDEBUG, so this test is
      // what keeps a short key from being read past its end.
      if (key.size() != params.secret_key_bytes)
        return std::unexpected(PqcError::sign("invalid signing key"));
      signature.bytes.resize(params.signature_bytes);
      slhdsa::sign(slhdsa_set(algorithm), key, message, signature.bytes);
      return signature;
    }
    case Family::Falcon: {
      // Falcon returns its own buffer, so nothing is resized here. It draws a fresh nonce per
      // call, so signing one message twice gives different signatures, whereas SLH-DSA repeats the
      // same bytes.
      auto bytes = sign_falcon::falcon_sign(algorithm, key, message);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      signature.bytes = std::move(*bytes);
      return signature;
    }
  }
  return std::unexpected(PqcError::sign("unknown algorithm"));
}

// For ML-DSA and SLH-DSA, an error means the input was malformed, and false means it was well
// formed but did not verify. Callers must test both.
Result<bool> verify(const SignPublicKey& public_key, ByteView message, const Signature& signature) {
  const SignAlgorithm algorithm = public_key.algorithm;
  const SignParams& params = sign_params(algorithm);
  const ByteView sig = signature.bytes;
  const ByteView key = public_key.bytes;
  switch (family_of(algorithm)) {
    case Family::MlDsa: {
      const auto set = mldsa_set(algorithm);
      // The order of these checks decides which error is reported when several apply: signature
      // length, then decoding, then key length. SLH-DSA below looks at the key first.
      if (sig.size() != params.signature_bytes)
        return std::unexpected(PqcError::verify("invalid signature size"));
      if (!mldsa::signature_decodes(set, sig))
        return std::unexpected(PqcError::verify("signature decode failed"));
      if (key.size() != params.public_key_bytes)
        return std::unexpected(PqcError::verify("invalid verifying key size"));
      return mldsa::verify(set, key, message, sig);
    }
    case Family::SlhDsa: {
      if (key.size() != params.public_key_bytes)
        return std::unexpected(PqcError::verify("invalid verifying key"));
      if (sig.size() != params.signature_bytes) return std::unexpected(PqcError::verify("invalid signature"));
      return slhdsa::verify(slhdsa_set(algorithm), key, message, sig);
    }
    case Family::Falcon: return sign_falcon::falcon_verify(algorithm, key, message, sig);
  }
  return std::unexpected(PqcError::verify("unknown algorithm"));
}

}  // namespace sign
}  // namespace velantra_pqc
