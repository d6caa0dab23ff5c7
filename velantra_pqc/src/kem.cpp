/*
 * Wraps the mlkem primitives in calls that check sizes and report failures as PqcError values. The
 * two random entry points only draw bytes and hand them to their deterministic counterparts, which
 * do the work. A secret key is stored as its seed, and decapsulation starts from that seed again.
 */
#include "velantra_pqc/kem.hpp"

#include "mlkem.hpp"

namespace velantra_pqc::kem {

Result<KemKeypair> keypair(KemLevel level) {
  SecretArray<mlkem::kSeedBytes> seed;
  random_bytes(seed.span());
  return keypair_from_seed(level, seed.view());
}

Result<KemKeypair> keypair_from_seed(KemLevel level, ByteView seed) {
  if (seed.size() != mlkem::kSeedBytes) {
    return std::unexpected(PqcError::key_gen("no seed"));
  }
  // first<N>() is undefined on a shorter span, so the size check has to come before it.
  const mlkem::KeySeed fixed = seed.first<mlkem::kSeedBytes>();
  return KemKeypair{
      .public_key = {mlkem::generate_key(level, fixed), level},
      .secret_key = KemSecretKey(seed, level),
  };
}

Result<KemEncapsulation> encapsulate(const KemPublicKey& public_key) {
  SecretArray<mlkem::kMessageBytes> m;
  random_bytes(m.span());
  return encapsulate_with_message(public_key, m.view());
}

// The shared secret follows from the key and m alone, so outside of fixed test vectors m must be
// fresh and secret.
Result<KemEncapsulation> encapsulate_with_message(const KemPublicKey& public_key, ByteView m) {
  // Checked before any use: a key whose coefficients are not reduced would be encapsulated to
  // as a different key than the one its owner holds.
  if (!mlkem::check_encapsulation_key(public_key.level, public_key.bytes)) {
    return std::unexpected(PqcError::encapsulate("invalid key"));
  }
  if (m.size() != mlkem::kMessageBytes) {
    return std::unexpected(PqcError::encapsulate("invalid message size"));
  }
  mlkem::Encapsulation e =
      mlkem::encapsulate(public_key.level, public_key.bytes, m.first<mlkem::kMessageBytes>());
  return KemEncapsulation{
      .ciphertext = {std::move(e.ciphertext), public_key.level},
      .shared_secret = KemSharedSecret(e.shared_secret.view()),
  };
}

Result<KemSharedSecret> decapsulate(const KemSecretKey& secret_key, const KemCiphertext& ciphertext) {
  if (secret_key.bytes().size() != mlkem::kSeedBytes) {
    return std::unexpected(PqcError::decapsulate("invalid secret key size"));
  }
  // The secret key's level sets the expected length.
  if (ciphertext.bytes.size() != kem_params(secret_key.level()).ciphertext_bytes) {
    return std::unexpected(PqcError::decapsulate("invalid ciphertext"));
  }
  // No error path follows: an altered ciphertext of the right length still yields a secret, just
  // not the sender's.
  const SecretArray<kKemSharedSecretBytes> ss =
      mlkem::decapsulate(secret_key.level(), secret_key.bytes().first<mlkem::kSeedBytes>(), ciphertext.bytes);
  return KemSharedSecret(ss.view());
}

}  // namespace velantra_pqc::kem
