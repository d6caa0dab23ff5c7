/*
 * Seals a message to a recipient's ML-KEM-1024 public key and opens it again. Encapsulation gives
 * a shared secret, HKDF turns that into an AES-256-GCM key, and the encrypted output, not the key,
 * is what gets split into shares. unseal runs the same steps backwards: rebuild the output from
 * shares, decapsulate, derive the key, decrypt. The last two functions write and read the
 * single-share form as one byte string.
 */
#include "brisel/envelope.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarn/crypto/hash.hpp"
#include "tarn/crypto/openssl_error.hpp"
#include "tarn/crypto/symmetric.hpp"
#include "tarn/serial.hpp"
#include "velantra_pqc/kem.hpp"

namespace brisel::envelope {
namespace {

// These three strings are part of the format: sealing and opening must use identical bytes.
// Another salt or info gives another key, and other associated data fails the tag check, so a
// change makes existing envelopes unreadable.
constexpr std::string_view kHkdfSalt = "zebra-quilt-7731";
constexpr std::string_view kHkdfInfo = "brisel-envelope-v1";
constexpr std::string_view kAssociatedData = "brisel-msg";
static_assert(kHkdfSalt.size() == 16 && kHkdfInfo.size() == 18 && kAssociatedData.size() == 10);
static_assert(kNonceBytes == tarn::crypto::kAeadNonceLen && kTagBytes == tarn::crypto::kAeadTagLen);

// The view borrows the characters, so the text must outlive it; the constants above do.
ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<Bytes> aes_gcm_encrypt(ByteView key, const Nonce& nonce, ByteView plaintext) {
  auto sealed =
      tarn::crypto::aead_seal(tarn::crypto::AeadAlgorithm::Aes256Gcm, key, nonce, plaintext, bytes_of(kAssociatedData));
  if (!sealed) return io_error(IoErrorKind::Other, "AES-GCM encrypt: " + sealed.error());
  return std::move(*sealed);
}

// A wrong key or nonce, or a single altered byte, fails the tag check and gives an error, never
// wrong plaintext.
Result<Bytes> aes_gcm_decrypt(ByteView key, const Nonce& nonce, ByteView sealed) {
  auto opened =
      tarn::crypto::aead_open(tarn::crypto::AeadAlgorithm::Aes256Gcm, key, nonce, sealed, bytes_of(kAssociatedData));
  if (!opened) return io_error(IoErrorKind::Other, "AES-GCM decrypt: " + opened.error());
  return std::move(*opened);
}

}  // namespace

velantra_pqc::SecretArray<32> hkdf_sha256(ByteView ikm) {
  auto derived = tarn::crypto::hkdf(tarn::crypto::HashAlgorithm::Sha256, ikm, bytes_of(kHkdfSalt),
                                    bytes_of(kHkdfInfo), velantra_pqc::SecretArray<32>::size());
  // The size check also guards the copy below, which writes exactly as many bytes as were derived
  // into a 32-byte array.
  if (!derived || derived->size() != velantra_pqc::SecretArray<32>::size()) {
    // HKDF-SHA-256 with a 32-byte output cannot fail short of a broken crypto library; going
    // on with a zero key would be worse than stopping.
    std::fprintf(stderr, "fatal: HKDF-SHA-256 failed: %s\n",
                 derived ? "short output" : derived.error().text().c_str());
    std::abort();
  }
  velantra_pqc::SecretArray<32> key;
  std::copy(derived->view().begin(), derived->view().end(), key.data());
  return key;
}

Result<SealedEnvelope> seal(ByteView plaintext, ByteView recipient_public_key, EnvelopeParams params) {
  const velantra_pqc::KemPublicKey public_key{Bytes(recipient_public_key.begin(), recipient_public_key.end()),
                                              velantra_pqc::KemLevel::MlKem1024};
  // Each call encapsulates afresh, so two envelopes to the same recipient get different AES keys.
  auto encapsulated = velantra_pqc::kem::encapsulate(public_key);
  if (!encapsulated) {
    return io_error(IoErrorKind::Other, "ML-KEM encapsulate: " + encapsulated.error().display());
  }
  Nonce nonce{};
  // Must stop on failure: going on would encrypt under a nonce that was never properly filled.
  if (!velantra_pqc::try_random_bytes(nonce)) {
    return io_error(IoErrorKind::Other, "random source failed: " + tarn::crypto::take_openssl_error("no entropy"));
  }
  return seal_with(plaintext, std::move(*encapsulated), nonce, params);
}

Result<SealedEnvelope> seal_with(ByteView plaintext, velantra_pqc::KemEncapsulation encapsulated,
                                 const Nonce& nonce, EnvelopeParams params) {
  const auto key = hkdf_sha256(encapsulated.shared_secret.bytes());
  SealedEnvelope envelope;
  envelope.nonce = nonce;
  auto sealed = aes_gcm_encrypt(key.view(), envelope.nonce, plaintext);
  if (!sealed) return std::unexpected(sealed.error());

  // split refuses k = 1, so this one case is handled apart. With k = 2 and n = 3 the other branch
  // gives three shares, each as long as the encrypted output; k = 1 with n = 3 also goes there and
  // comes back as split's error.
  if (params.k == 1 && params.n == 1) {
    // One share at threshold one is the output itself: exactly what a sealed message
    // carries and what unseal rebuilds from a single share.
    envelope.shares.push_back(shamir::Share{1, std::move(*sealed)});
  } else {
    auto shares = shamir::split(*sealed, params.k, params.n);
    if (!shares) return std::unexpected(shares.error());
    envelope.shares = std::move(*shares);
  }
  envelope.kem_ciphertext = std::move(encapsulated.ciphertext.bytes);
  return envelope;
}

Result<Bytes> unseal(std::span<const shamir::Share> shares, ByteView kem_ciphertext, const Nonce& nonce,
                     ByteView secret_key) {
  // Too few shares do not fail here, they rebuild other bytes. The tag check in aes_gcm_decrypt is
  // what catches that.
  auto sealed = shamir::reconstruct(shares);
  if (!sealed) return std::unexpected(sealed.error());

  const velantra_pqc::KemSecretKey key(secret_key, velantra_pqc::KemLevel::MlKem1024);
  const velantra_pqc::KemCiphertext ciphertext{Bytes(kem_ciphertext.begin(), kem_ciphertext.end()),
                                               velantra_pqc::KemLevel::MlKem1024};
  // ML-KEM answers an altered ciphertext of the right length with an unrelated secret, not an
  // error, so that case too surfaces only as a decryption failure.
  auto shared = velantra_pqc::kem::decapsulate(key, ciphertext);
  if (!shared) return io_error(IoErrorKind::Other, "ML-KEM decapsulate: " + shared.error().display());
  const auto aes_key = hkdf_sha256(shared->bytes());
  return aes_gcm_decrypt(aes_key.view(), nonce, *sealed);
}

// Layout: magic, ciphertext length, KEM ciphertext, nonce, then the share's bytes up to the end.
// Only the first share is written, and without its x, so this form suits envelopes sealed with k =
// n = 1. With no shares the result ends at the nonce, which read_sealed_message rejects.
Bytes write_sealed_message(const SealedEnvelope& envelope) {
  Bytes out;
  const std::size_t share_len = envelope.shares.empty() ? 0 : envelope.shares.front().y.size();
  out.reserve(kSealedHeaderBytes + envelope.kem_ciphertext.size() + share_len);
  out.push_back(kSealedMagic[0]);
  out.push_back(kSealedMagic[1]);
  // The length must fit in 16 bits and goes out low byte first: an ML-KEM-1024 ciphertext of 1568
  // bytes (0x0620) is written as 0x20, 0x06.
  const auto n = static_cast<std::uint16_t>(envelope.kem_ciphertext.size());
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.insert(out.end(), envelope.kem_ciphertext.begin(), envelope.kem_ciphertext.end());
  out.insert(out.end(), envelope.nonce.begin(), envelope.nonce.end());
  if (!envelope.shares.empty()) {
    out.insert(out.end(), envelope.shares.front().y.begin(), envelope.shares.front().y.end());
  }
  return out;
}

std::optional<SealedMessage> read_sealed_message(ByteView body) {
  tarn::serial::Reader reader(body);
  const auto magic = reader.read_fixed(kSealedMagic.size());
  if (!magic || !std::equal(magic->begin(), magic->end(), kSealedMagic.begin())) return std::nullopt;
  const auto ciphertext_len = reader.read_u16_le();
  if (!ciphertext_len) return std::nullopt;
  // A stated length that runs past the end of the body gives nothing.
  const auto ciphertext = reader.read_fixed(*ciphertext_len);
  if (!ciphertext) return std::nullopt;
  const auto nonce = reader.read_array<kNonceBytes>();
  if (!nonce) return std::nullopt;
  // The share has no length field, so extra bytes at the end become part of it and make decryption
  // fail later.
  const ByteView share = reader.read_rest();
  if (share.empty()) return std::nullopt;
  SealedMessage message;
  message.kem_ciphertext.assign(ciphertext->begin(), ciphertext->end());
  message.nonce = *nonce;
  // x is not in the message; 1 is the value seal_with gives its single share.
  message.share.x = 1;
  message.share.y.assign(share.begin(), share.end());
  return message;
}

}  // namespace brisel::envelope
