#pragma once

// The KEM adapters of the handshake: key generation, encapsulation and decapsulation for every
// KemAlgorithm, dispatching to ML-KEM-512/768/1024 through the primitive wrapper or to the
// signature-based SphincsKem. Keys and ciphertexts carry the KemAlgorithm they belong to.
//
//   algorithm   public key   secret key   ciphertext   shared secret
//   Kyber512        800          64           768           32
//   Kyber768       1184          64          1088           32
//   Kyber1024      1568          64          1568           32
//   SphincsKem       32          64         18049           32
//
// ML-KEM secret keys are the 64-byte key-generation seed; SphincsKem keys are an
// SLH-DSA-SHAKE-128f key pair. Every error is TarnError::Crypto.

#include <velantra_pqc/secure.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tarn/crypto/suites.hpp"
#include "tarn/error.hpp"

namespace tarn::crypto::kyber {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

inline constexpr std::size_t kSharedSecretLen = 32;
// The randomness of one ML-KEM operation when the caller supplies it: a key pair is made from
// a 64-byte seed (d ‖ z, kept as the secret key), an encapsulation from a 32-byte message.
inline constexpr std::size_t kKeySeedLen = 64;
inline constexpr std::size_t kMessageLen = 32;

namespace detail {

// WipedBytes owns a secret heap buffer. On destruction and on reassignment it overwrites the
// live bytes, then the whole allocation (a shrunk buffer still holds old bytes), before the
// memory goes back to the allocator. Move-only; a moved-from buffer is empty.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  WipedBytes& operator=(WipedBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe(); }

  [[nodiscard]] ByteView view() const noexcept { return bytes_; }

 private:
  void wipe() noexcept;

  Bytes bytes_;
};

// WipeObserver is a test hook. When one is installed, every WipedBytes shows it the whole
// former allocation right after wiping it and before freeing it, so a test can check the
// zeros without reading freed memory. Pass nullptr to remove it. Not for production use.
using WipeObserver = void (*)(std::span<const std::uint8_t> wiped_allocation);
void set_wipe_observer(WipeObserver observer) noexcept;

}  // namespace detail

struct KyberPublicKey {
  Bytes bytes;
  KemAlgorithm algorithm = KemAlgorithm::Kyber768;

  friend bool operator==(const KyberPublicKey&, const KyberPublicKey&) = default;
};

struct KyberCiphertext {
  Bytes bytes;
  KemAlgorithm algorithm = KemAlgorithm::Kyber768;  // the algorithm of the public key it was made for

  friend bool operator==(const KyberCiphertext&, const KyberCiphertext&) = default;
};

// KyberSecretKey is move-only and wiped when destroyed or overwritten.
class KyberSecretKey {
 public:
  // KyberSecretKey copies `bytes`; any length is accepted here and checked where it is used.
  KyberSecretKey(ByteView bytes, KemAlgorithm algorithm) : bytes_(bytes), algorithm_(algorithm) {}

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }
  [[nodiscard]] KemAlgorithm algorithm() const noexcept { return algorithm_; }

 private:
  detail::WipedBytes bytes_;
  KemAlgorithm algorithm_;
};

// KyberSharedSecret is the 32-byte secret both sides obtain; move-only and wiped when
// destroyed or overwritten.
class KyberSharedSecret {
 public:
  explicit KyberSharedSecret(ByteView bytes) : bytes_(bytes) {}

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }

 private:
  detail::WipedBytes bytes_;
};

struct KyberKeypair {
  KyberPublicKey public_key;
  KyberSecretKey secret_key;  // same algorithm as public_key
};

struct KyberEncapsulation {
  KyberCiphertext ciphertext;
  KyberSharedSecret shared_secret;
};

// generate_keypair returns a fresh key pair for `algorithm`, both keys tagged with it. For
// SphincsKem it is the SLH-DSA-SHAKE-128f key pair of a fresh SphincsKem. Errors: "Keygen
// failed: " followed by the wrapper's text; for SphincsKem, the errors of SphincsKem::create.
[[nodiscard]] Result<KyberKeypair> generate_keypair(KemAlgorithm algorithm);

// encapsulate returns a ciphertext tagged with the public key's algorithm and the shared
// secret. For SphincsKem a fresh SphincsKem encapsulates to the key (whose secret only a peer
// that knows the fresh SLH-DSA public key could recover). Errors: "Encapsulate failed: "
// followed by the wrapper's text, e.g. "encapsulation failed: invalid key" for a key whose
// length does not suit its algorithm; for SphincsKem, the errors of SphincsKem.
[[nodiscard]] Result<KyberEncapsulation> encapsulate(const KyberPublicKey& public_key);

// generate_keypair_from_seed and encapsulate_with_message are the two operations above with
// their randomness given (kKeySeedLen and kMessageLen bytes), so a caller that takes its
// randomness as an argument stays deterministic. SphincsKem takes no such input: it draws
// from the system's generator whatever is given. Errors: those of the operations above;
// "Keygen failed: " or "Encapsulate failed: " followed by the wrapper's text for randomness
// of the wrong size.
[[nodiscard]] Result<KyberKeypair> generate_keypair_from_seed(KemAlgorithm algorithm, ByteView seed);
[[nodiscard]] Result<KyberEncapsulation> encapsulate_with_message(const KyberPublicKey& public_key,
                                                                  ByteView message);

// decapsulate returns the shared secret of `ciphertext` under `secret_key`. Errors, in the order
// checked: "Algorithm mismatch" when the two carry different algorithms, before any length or
// content is looked at; for SphincsKem, "Decapsulate failed: SphincsKem needs the
// encapsulator's SLH-DSA public key" (neither argument carries that key, so no secret can be
// recovered); otherwise "Decapsulate failed: " followed by the wrapper's text. An altered
// ML-KEM ciphertext of the right length is not an error: it yields the implicit-rejection
// secret.
[[nodiscard]] Result<KyberSharedSecret> decapsulate(const KyberCiphertext& ciphertext,
                                                    const KyberSecretKey& secret_key);

}  // namespace tarn::crypto::kyber
