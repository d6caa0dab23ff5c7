/*
 * Builds a key exchange out of signatures: the sender signs its Falcon public key and a random
 * value r with its SLH-DSA key, and both ends hash r with the two SLH-DSA public keys into the
 * shared secret. create makes both key pairs, and encapsulate draws r and hands over to
 * encapsulate_with_random, which signs and lays out the ciphertext. decapsulate checks the
 * signature before it uses r. Both directions end in derive_shared_secret, so a change to the hash
 * input changes both sides at once.
 */
#include "tarn/quantum_native/sphincs_kem.hpp"

#include <velantra_pqc/keccak.hpp>

#include <algorithm>
#include <string>

namespace tarn::quantum_native::sphincs_kem {
namespace {

using velantra_pqc::SignAlgorithm;

std::unexpected<TarnError> crypto_error(std::string text) {
  return std::unexpected(TarnError::crypto(std::move(text)));
}

}  // namespace

SphincsKem::SphincsKem(velantra_pqc::SignKeypair sphincs, velantra_pqc::SignKeypair falcon) noexcept
    : sphincs_secret_key_(std::move(sphincs.secret_key)),
      sphincs_public_key_(std::move(sphincs.public_key)),
      falcon_secret_key_(std::move(falcon.secret_key)),
      falcon_public_key_(std::move(falcon.public_key)) {}

// The constructor is reached only after both key generations succeed; otherwise the first failure
// is returned with its cause.
Result<SphincsKem> SphincsKem::create() {
  auto sphincs = velantra_pqc::sign::keypair(SignAlgorithm::SlhDsaShake128f);
  if (!sphincs) {
    return crypto_error("SLH-DSA keygen failed: " + sphincs.error().display());
  }
  auto falcon = velantra_pqc::sign::keypair(SignAlgorithm::Falcon512);
  if (!falcon) {
    return crypto_error("Falcon keygen failed: " + falcon.error().display());
  }
  return SphincsKem(std::move(*sphincs), std::move(*falcon));
}

// r is drawn anew on each call, while encapsulate_with_random takes r from its caller and so can
// be run with a known value.
Result<Encapsulation> SphincsKem::encapsulate(ByteView peer_sphincs_public_key) const {
  velantra_pqc::SecretArray<kRandomLen> random;
  velantra_pqc::random_bytes(random.span());
  return encapsulate_with_random(peer_sphincs_public_key, random.view());
}

Result<Encapsulation> SphincsKem::encapsulate_with_random(ByteView peer_sphincs_public_key,
                                                          RandomView random) const {
  // m = Falcon public key || r. It holds r, so it lives in a wiped owner until the
  // ciphertext (which carries r in the clear by design) is assembled.
  velantra_pqc::SecretBytes message(falcon_public_key_.bytes.size() + kRandomLen);
  std::copy(falcon_public_key_.bytes.begin(), falcon_public_key_.bytes.end(), message.data());
  std::copy(random.begin(), random.end(), message.data() + falcon_public_key_.bytes.size());

  // The signature covers the key and r as one message. decapsulate verifies the same span of the
  // ciphertext, so the two layouts have to change together.
  auto signature = velantra_pqc::sign::sign(sphincs_secret_key_, message.view());
  if (!signature) {
    return crypto_error("Sign failed: " + signature.error().display());
  }

  Encapsulation out;
  // The ciphertext is Falcon key || r || signature. With the 897-byte Falcon-512 key, r starts at
  // offset 897 and the signature at 897 + kRandomLen, running to the end.
  out.ciphertext.reserve(message.size() + signature->bytes.size());
  out.ciphertext.assign(message.view().begin(), message.view().end());
  out.ciphertext.insert(out.ciphertext.end(), signature->bytes.begin(), signature->bytes.end());
  out.shared_secret = derive_shared_secret(sphincs_public_key_.bytes, random, peer_sphincs_public_key);
  return out;
}

Result<SharedSecret> SphincsKem::decapsulate(ByteView ciphertext, ByteView peer_sphincs_public_key) const {
  // The receiver's own Falcon key serves here only for its length, which equals that of the peer's
  // key because both are Falcon-512.
  const std::size_t random_at = falcon_public_key_.bytes.size();
  const std::size_t signature_at = random_at + kRandomLen;
  // The comparison also refuses a ciphertext that stops right after r, and it keeps the slices
  // below in range.
  if (ciphertext.size() <= signature_at) {
    return crypto_error("Invalid ciphertext size: got " + std::to_string(ciphertext.size()));
  }

  // The algorithm is fixed by this code on both objects, not read from the ciphertext.
  const velantra_pqc::SignPublicKey peer_key{
      Bytes(peer_sphincs_public_key.begin(), peer_sphincs_public_key.end()), SignAlgorithm::SlhDsaShake128f};
  const velantra_pqc::Signature signature{Bytes(ciphertext.begin() + signature_at, ciphertext.end()),
                                          SignAlgorithm::SlhDsaShake128f};
  auto verified = velantra_pqc::sign::verify(peer_key, ciphertext.first(signature_at), signature);
  // An error means the check could not be carried out, for example because of a malformed key; a
  // false value means it ran and the signature did not match.
  if (!verified) {
    return crypto_error("Verify failed: " + verified.error().display());
  }
  if (!*verified) {
    return crypto_error("Signature verification failed");
  }

  // The Falcon key in front of r is covered by the signature and otherwise unused.
  const RandomView random(ciphertext.subspan(random_at).first<kRandomLen>());
  return derive_shared_secret(sphincs_public_key_.bytes, random, peer_sphincs_public_key);
}

SharedSecret SphincsKem::derive_shared_secret(ByteView own_sphincs_public_key, RandomView random,
                                              ByteView peer_sphincs_public_key) noexcept {
  // Ordering the keys makes the encapsulator's (own, peer) and the decapsulator's (own, peer)
  // views of the same pair hash alike.
  const bool own_first =
      std::lexicographical_compare(own_sphincs_public_key.begin(), own_sphincs_public_key.end(),
                                   peer_sphincs_public_key.begin(), peer_sphincs_public_key.end());
  // For keys starting 01 and 02, both ends hash the 01 key first. Equal keys make own_first false,
  // which changes nothing because both views then hold the same bytes.
  const ByteView first = own_first ? own_sphincs_public_key : peer_sphincs_public_key;
  const ByteView second = own_first ? peer_sphincs_public_key : own_sphincs_public_key;

  // The sponge wipes its state on destruction; the digest holds the secret and is wiped too.
  velantra_pqc::keccak::Sha3_512 sponge;
  const auto* label = reinterpret_cast<const std::uint8_t*>(kDomainLabel.data());
  sponge.absorb(ByteView(label, kDomainLabel.size()));
  sponge.absorb(random);
  sponge.absorb(first);
  sponge.absorb(second);
  velantra_pqc::SecretArray<64> digest;
  sponge.squeeze(digest.span());

  SharedSecret secret;
  std::copy_n(digest.data(), kSharedSecretLen, secret.data());
  return secret;
}

}  // namespace tarn::quantum_native::sphincs_kem
