#include "tarn/crypto/kyber.hpp"

#include <velantra_pqc/kem.hpp>

#include <atomic>
#include <cstdlib>
#include <string>

#include "tarn/quantum_native/sphincs_kem.hpp"

namespace tarn::crypto::kyber {
namespace detail {
namespace {

std::atomic<WipeObserver> wipe_observer{nullptr};

}  // namespace

void set_wipe_observer(WipeObserver observer) noexcept {
  wipe_observer.store(observer, std::memory_order_release);
}

void WipedBytes::wipe() noexcept {
  if (bytes_.capacity() == 0) {
    return;
  }
  // The live bytes first, then the whole allocation: a buffer that once held a longer value
  // keeps its old bytes beyond the current length.
  velantra_pqc::secure_wipe(std::span<std::uint8_t>(bytes_.data(), bytes_.size()));
  const std::span<std::uint8_t> allocation(bytes_.data(), bytes_.capacity());
  velantra_pqc::secure_wipe(allocation);
  if (const WipeObserver observer = wipe_observer.load(std::memory_order_acquire)) {
    observer(allocation);
  }
  bytes_.clear();
}

}  // namespace detail

namespace {

using quantum_native::sphincs_kem::SphincsKem;
using velantra_pqc::KemLevel;

std::unexpected<TarnError> crypto_error(std::string text) {
  return std::unexpected(TarnError::crypto(std::move(text)));
}

// kem_level maps the ML-KEM members to the wrapper's levels. SphincsKem has no level, and a
// value outside the enumeration can only come from an unchecked cast.
KemLevel kem_level(KemAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case KemAlgorithm::Kyber512: return KemLevel::MlKem512;
    case KemAlgorithm::Kyber768: return KemLevel::MlKem768;
    case KemAlgorithm::Kyber1024: return KemLevel::MlKem1024;
    case KemAlgorithm::SphincsKem: break;
  }
  std::abort();
}

void require_known(KemAlgorithm algorithm) noexcept {
  if (static_cast<std::size_t>(algorithm) >= kKemAlgorithmCount) {
    std::abort();
  }
}

}  // namespace

Result<KyberKeypair> generate_keypair(KemAlgorithm algorithm) {
  velantra_pqc::SecretArray<kKeySeedLen> seed;
  velantra_pqc::random_bytes(seed.span());
  return generate_keypair_from_seed(algorithm, seed.view());
}

Result<KyberKeypair> generate_keypair_from_seed(KemAlgorithm algorithm, ByteView seed) {
  require_known(algorithm);
  if (algorithm == KemAlgorithm::SphincsKem) {
    // The Falcon keys of this SphincsKem go with it: the adapters carry only the SLH-DSA pair.
    TARN_TRY(kem, SphincsKem::create());
    return KyberKeypair{KyberPublicKey{kem->sphincs_public_key().bytes, algorithm},
                        KyberSecretKey(kem->sphincs_secret_key().bytes(), algorithm)};
  }
  auto pair = velantra_pqc::kem::keypair_from_seed(kem_level(algorithm), seed);
  if (!pair) {
    return crypto_error("Keygen failed: " + pair.error().display());
  }
  return KyberKeypair{KyberPublicKey{std::move(pair->public_key.bytes), algorithm},
                      KyberSecretKey(pair->secret_key.bytes(), algorithm)};
}

Result<KyberEncapsulation> encapsulate(const KyberPublicKey& public_key) {
  velantra_pqc::SecretArray<kMessageLen> message;
  velantra_pqc::random_bytes(message.span());
  return encapsulate_with_message(public_key, message.view());
}

Result<KyberEncapsulation> encapsulate_with_message(const KyberPublicKey& public_key, ByteView message) {
  require_known(public_key.algorithm);
  if (public_key.algorithm == KemAlgorithm::SphincsKem) {
    TARN_TRY(kem, SphincsKem::create());
    TARN_TRY(sealed, kem->encapsulate(public_key.bytes));
    return KyberEncapsulation{KyberCiphertext{std::move(sealed->ciphertext), public_key.algorithm},
                              KyberSharedSecret(sealed->shared_secret.view())};
  }
  const velantra_pqc::KemPublicKey key{public_key.bytes, kem_level(public_key.algorithm)};
  auto sealed = velantra_pqc::kem::encapsulate_with_message(key, message);
  if (!sealed) {
    return crypto_error("Encapsulate failed: " + sealed.error().display());
  }
  return KyberEncapsulation{KyberCiphertext{std::move(sealed->ciphertext.bytes), public_key.algorithm},
                            KyberSharedSecret(sealed->shared_secret.bytes())};
}

Result<KyberSharedSecret> decapsulate(const KyberCiphertext& ciphertext, const KyberSecretKey& secret_key) {
  // Before anything else: a ciphertext made for another algorithm must not reach a
  // decapsulation that would read it at the wrong sizes.
  if (ciphertext.algorithm != secret_key.algorithm()) {
    return crypto_error("Algorithm mismatch");
  }
  require_known(secret_key.algorithm());
  if (secret_key.algorithm() == KemAlgorithm::SphincsKem) {
    // The construction checks the encapsulator's signature with its SLH-DSA public key, which
    // neither the ciphertext (it carries a Falcon key) nor the secret key provides. Making up a
    // secret would only fail later and less clearly.
    return crypto_error("Decapsulate failed: SphincsKem needs the encapsulator's SLH-DSA public key");
  }
  const KemLevel level = kem_level(secret_key.algorithm());
  // The wrapper's copies wipe themselves when this call ends.
  const velantra_pqc::KemSecretKey key(secret_key.bytes(), level);
  const velantra_pqc::KemCiphertext wrapped{ciphertext.bytes, level};
  auto shared = velantra_pqc::kem::decapsulate(key, wrapped);
  if (!shared) {
    return crypto_error("Decapsulate failed: " + shared.error().display());
  }
  return KyberSharedSecret(shared->bytes());
}

}  // namespace tarn::crypto::kyber
