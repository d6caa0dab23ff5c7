#pragma once

// The key-encapsulation interface of the post-quantum wrapper: ML-KEM-512/768/1024 behind three
// stateless free functions that take and return byte strings tagged with their level.
//
// Names: the key and ciphertext types live in velantra_pqc and carry the Kem prefix; the
// operations live in velantra_pqc::kem (kem::keypair, kem::encapsulate, kem::decapsulate), so
// they read apart from the signature module's functions of the same names.
//
// Secret keys are the 64-byte key-generation seed d ‖ z; every decapsulation expands the full
// key from it again, so no expanded secret key is ever stored or returned. All functions are
// safe to call from any number of threads at once. A failing operating-system random source
// ends the process (it is not reported as an error).

#include <cstddef>
#include <cstdint>

#include "velantra_pqc/error.hpp"
#include "velantra_pqc/kem_params.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc {

// KemPublicKey is an ML-KEM encapsulation key in its standard encoding (384·k + 32 bytes).
struct KemPublicKey {
  Bytes bytes;
  KemLevel level = KemLevel::MlKem768;

  friend bool operator==(const KemPublicKey&, const KemPublicKey&) = default;
};

// KemCiphertext is an ML-KEM ciphertext; level is copied from the public key it was made with
// and is not consulted by decapsulation.
struct KemCiphertext {
  Bytes bytes;
  KemLevel level = KemLevel::MlKem768;

  friend bool operator==(const KemCiphertext&, const KemCiphertext&) = default;
};

// KemSecretKey is the 64-byte seed d ‖ z (d first) a key pair was generated from. It is a value
// type: copies are deep, and every copy wipes its bytes when it is destroyed or overwritten.
// A moved-from key is empty.
class KemSecretKey {
 public:
  KemSecretKey() = default;
  // KemSecretKey copies bytes; any length is accepted here and checked where the key is used.
  KemSecretKey(ByteView bytes, KemLevel level) : bytes_(bytes), level_(level) {}
  KemSecretKey(const KemSecretKey& other) : bytes_(other.bytes_.view()), level_(other.level_) {}
  KemSecretKey& operator=(const KemSecretKey& other) {
    if (this != &other) {
      bytes_ = SecretBytes(other.bytes_.view());
      level_ = other.level_;
    }
    return *this;
  }
  KemSecretKey(KemSecretKey&&) noexcept = default;
  KemSecretKey& operator=(KemSecretKey&&) noexcept = default;
  ~KemSecretKey() = default;

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }
  [[nodiscard]] KemLevel level() const noexcept { return level_; }

  // Equality compares the bytes in constant time.
  friend bool operator==(const KemSecretKey& a, const KemSecretKey& b) noexcept {
    return a.level_ == b.level_ && ct_equal(a.bytes_.view(), b.bytes_.view());
  }

 private:
  SecretBytes bytes_;
  KemLevel level_ = KemLevel::MlKem768;
};

// KemSharedSecret is the 32-byte shared secret of an encapsulation, used directly as input
// keying material. Copies are deep; every copy wipes its bytes when destroyed or overwritten.
class KemSharedSecret {
 public:
  KemSharedSecret() = default;
  explicit KemSharedSecret(ByteView bytes) : bytes_(bytes) {}
  KemSharedSecret(const KemSharedSecret& other) : bytes_(other.bytes_.view()) {}
  KemSharedSecret& operator=(const KemSharedSecret& other) {
    if (this != &other) bytes_ = SecretBytes(other.bytes_.view());
    return *this;
  }
  KemSharedSecret(KemSharedSecret&&) noexcept = default;
  KemSharedSecret& operator=(KemSharedSecret&&) noexcept = default;
  ~KemSharedSecret() = default;

  [[nodiscard]] ByteView bytes() const noexcept { return bytes_.view(); }

  // Equality compares the bytes in constant time.
  friend bool operator==(const KemSharedSecret& a, const KemSharedSecret& b) noexcept {
    return ct_equal(a.bytes_.view(), b.bytes_.view());
  }

 private:
  SecretBytes bytes_;
};

struct KemKeypair {
  KemPublicKey public_key;
  KemSecretKey secret_key;  // same level as public_key
};

struct KemEncapsulation {
  KemCiphertext ciphertext;
  KemSharedSecret shared_secret;
};

namespace kem {

// keypair generates a key pair at level from a fresh 64-byte seed drawn from the operating
// system: the encapsulation key and, as the secret key, the seed itself. It cannot fail in
// practice; see keypair_from_seed for its error.
[[nodiscard]] Result<KemKeypair> keypair(KemLevel level);

// keypair_from_seed returns the key pair that seed (d ‖ z, 64 bytes) generates at level; with a
// seed of any other length there is no seed to hand back as the secret key, and it fails with
// KeyGen "no seed". Deterministic: for known-answer tests and for recovering the public key of
// a stored secret key. Fresh keys come from keypair.
[[nodiscard]] Result<KemKeypair> keypair_from_seed(KemLevel level, ByteView seed);

// encapsulate draws a fresh 32-byte message and encapsulates it to public_key at the key's
// level, returning the ciphertext (tagged with that level) and the 32-byte shared secret.
// A key of the wrong length for its level, or with a coefficient not below q = 3329, fails with
// Encapsulate "invalid key"; the cases are not told apart.
[[nodiscard]] Result<KemEncapsulation> encapsulate(const KemPublicKey& public_key);

// encapsulate_with_message is encapsulate with the 32-byte message given instead of drawn:
// the deterministic core, for known answers and for callers that take their randomness as an
// argument. m must be fresh secret randomness, never reused. Errors: those of encapsulate, and
// Encapsulate "invalid message size" for a message that is not 32 bytes.
[[nodiscard]] Result<KemEncapsulation> encapsulate_with_message(const KemPublicKey& public_key, ByteView m);

// decapsulate returns the shared secret of ciphertext under secret_key, at the secret key's
// level (the ciphertext's level tag is not consulted). A secret key that is not 64 bytes fails
// with Decapsulate "invalid secret key size", checked before the ciphertext; a ciphertext of
// the wrong size for the level fails with Decapsulate "invalid ciphertext". A ciphertext of the
// right size that was altered is not an error: it yields the 32-byte implicit-rejection secret
// derived from z, so an attacker cannot tell rejection from success.
[[nodiscard]] Result<KemSharedSecret> decapsulate(const KemSecretKey& secret_key,
                                                  const KemCiphertext& ciphertext);

}  // namespace kem
}  // namespace velantra_pqc
