/*
 * Encrypts and decrypts byte strings through OpenSSL with one of three authenticated ciphers, in a
 * one-shot and a reusable form. One-shot calls go from encrypt through encrypt_with_nonce to
 * aead_seal, or from decrypt to aead_open, and build a cipher context for each message.
 * AeadContext keys one context in create, and its seal and open then change only the nonce. In
 * both forms the tag directly follows a ciphertext as long as the plaintext, and the nonce travels
 * separately. aead_seal and aead_open report bare error texts, which their callers here wrap into
 * a TarnError naming the algorithm.
 */
#include "tarn/crypto/symmetric.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <string>

#include "openssl_util.hpp"

namespace tarn::crypto {
namespace {

// The ciphers are fetched once: an implicit fetch on every record would take OpenSSL's
// provider locks each time. Fetched objects are immutable and live for the whole process.
const EVP_CIPHER* cipher_for(AeadAlgorithm algorithm) noexcept {
  // The first call fetches all three, whichever algorithm it asks for, and the language makes that
  // initialization thread-safe. A failed fetch stays null for the rest of the process, so callers
  // must test the result.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return aes128;
    case AeadAlgorithm::Aes256Gcm: return aes256;
    case AeadAlgorithm::ChaCha20Poly1305: return chacha;
  }
  // Reached only for a value that no case matches; start and AeadContext::create treat null as a
  // setup failure.
  return nullptr;
}

// Gives sealing errors one shape, for example "AES-128-GCM encryption failed: input too large".
std::unexpected<TarnError> seal_failure(AeadAlgorithm algorithm, const std::string& detail) {
  return std::unexpected(
      TarnError::crypto(std::string(aead_name(algorithm)) + " encryption failed: " + detail));
}

std::unexpected<TarnError> open_failure(AeadAlgorithm algorithm, const std::string& detail) {
  return std::unexpected(
      TarnError::crypto(std::string(aead_name(algorithm)) + " decryption failed: " + detail));
}

// start prepares a context for one operation with the key and nonce and feeds it `aad`.
bool start(EVP_CIPHER_CTX* ctx, bool sealing, AeadAlgorithm algorithm, ByteView key, ByteView nonce,
           ByteView aad) {
  const EVP_CIPHER* cipher = cipher_for(algorithm);
  // The order matters: the cipher and direction come first, then the nonce and key lengths, and
  // only then the key and nonce bytes, because OpenSSL reads as many bytes as the lengths in force
  // say. The -1 in the last call keeps the direction chosen by the first.
  if (cipher == nullptr || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, sealing ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceLen), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return false;
  }
  int written = 0;
  // A null output pointer tells OpenSSL that the bytes are associated data, authenticated but not
  // encrypted. Empty aad needs no call and counts as success.
  return aad.empty() ||
         EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1;
}

// OpenSSL takes lengths as int, so larger inputs must be refused before the casts. Subtracting the
// tag length leaves room for a tag as well: with a 32-bit int and a 16-byte tag the largest
// accepted size is 2147483631.
bool fits_int(ByteView bytes) noexcept {
  return bytes.size() <= static_cast<std::size_t>(INT_MAX) - kAeadTagLen;
}

}  // namespace

std::size_t aead_key_length(AeadAlgorithm algorithm) noexcept {
  // AES-256-GCM and ChaCha20-Poly1305 both take 32-byte keys. A value outside the listed
  // algorithms also gets 32 here and is turned down later, when cipher_for returns null.
  return algorithm == AeadAlgorithm::Aes128Gcm ? 16 : 32;
}

std::string_view aead_name(AeadAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case AeadAlgorithm::Aes128Gcm: return "AES-128-GCM";
    case AeadAlgorithm::Aes256Gcm: return "AES-256-GCM";
    case AeadAlgorithm::ChaCha20Poly1305: return "ChaCha20-Poly1305";
  }
  return "unknown AEAD";
}

// Ties the key length to the algorithm before a key object is made: 16 bytes offered for
// ChaCha20-Poly1305 give "Invalid key length: expected 32, got 16". The message carries lengths
// only, no key bytes.
Result<SymmetricKey> SymmetricKey::create(AeadAlgorithm algorithm, SecretBytes key) {
  const std::size_t expected = aead_key_length(algorithm);
  if (key.size() != expected) {
    return std::unexpected(TarnError::crypto("Invalid key length: expected " + std::to_string(expected) +
                                             ", got " + std::to_string(key.size())));
  }
  return SymmetricKey(algorithm, std::move(key));
}

Result<SealedPayload> encrypt(const SymmetricKey& key, ByteView plaintext, ByteView aad) {
  // Nonces are random and never derived from a sequence number: with a 96-bit nonce the
  // chance of a repeat stays negligible for far more records than a connection carries.
  AeadNonce nonce{};
  velantra_pqc::random_bytes(nonce);
  // The nonce comes back inside the SealedPayload, because decrypt needs the same one.
  return encrypt_with_nonce(key, nonce, plaintext, aad);
}

// Returns the ciphertext followed by the tag. The nonce is not part of the result, so the caller
// has to keep it or send it along.
std::expected<Bytes, std::string> aead_seal(AeadAlgorithm algorithm, ByteView key, const AeadNonce& nonce,
                                            ByteView plaintext, ByteView aad) {
  if (key.size() != aead_key_length(algorithm)) {
    return std::unexpected("wrong key length");
  }
  if (!fits_int(plaintext) || !fits_int(aad)) {
    return std::unexpected("input too large");
  }
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || !start(ctx.get(), true, algorithm, key, nonce, aad)) {
    return std::unexpected(detail::take_openssl_error("cipher setup failed"));
  }
  Bytes sealed(plaintext.size() + kAeadTagLen);
  int written = 0;
  // An empty plaintext skips this call and leaves written at 0; the result is then the tag alone,
  // which still authenticates the aad.
  if (!plaintext.empty() && EVP_CipherUpdate(ctx.get(), sealed.data(), &written, plaintext.data(),
                                             static_cast<int>(plaintext.size())) != 1) {
    return std::unexpected(detail::take_openssl_error("encryption failed"));
  }
  int final_written = 0;
  // The tag exists only after the final step, so it is fetched last. The length comparison
  // confirms that the ciphertext fills exactly the space before the tag's place at
  // plaintext.size().
  if (EVP_CipherFinal_ex(ctx.get(), sealed.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen),
                          sealed.data() + plaintext.size()) != 1) {
    return std::unexpected(detail::take_openssl_error("tag computation failed"));
  }
  return sealed;
}

std::expected<Bytes, std::string> aead_open(AeadAlgorithm algorithm, ByteView key, ByteView nonce,
                                            ByteView ciphertext, ByteView aad) {
  if (key.size() != aead_key_length(algorithm)) {
    return std::unexpected("wrong key length");
  }
  if (nonce.size() != kAeadNonceLen) {
    return std::unexpected("wrong nonce length");
  }
  // Must come before the subtraction below, which is unsigned and would wrap to a huge length for
  // a shorter input.
  if (ciphertext.size() < kAeadTagLen) {
    return std::unexpected("ciphertext shorter than the tag");
  }
  if (!fits_int(ciphertext) || !fits_int(aad)) {
    return std::unexpected("input too large");
  }
  // With a 16-byte tag, 20 bytes of input split into 4 of body and 16 of tag. An input of just the
  // tag gives a body of 0 and, if the tag matches, an empty plaintext.
  const std::size_t body_len = ciphertext.size() - kAeadTagLen;
  // OpenSSL reads the expected tag through a non-const pointer; give it a copy.
  std::array<std::uint8_t, kAeadTagLen> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body_len), ciphertext.end(), tag.begin());

  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || !start(ctx.get(), false, algorithm, key, nonce, aad)) {
    return std::unexpected(detail::take_openssl_error("cipher setup failed"));
  }
  // The plaintext is not authentic until the tag has been checked; it is wiped, not
  // returned, if the check fails.
  Bytes plaintext(body_len);
  const auto fail = [&](const char* fallback) {
    velantra_pqc::secure_wipe(plaintext);
    return std::unexpected(detail::take_openssl_error(fallback));
  };
  int written = 0;
  if (body_len > 0 && EVP_CipherUpdate(ctx.get(), plaintext.data(), &written, ciphertext.data(),
                                       static_cast<int>(body_len)) != 1) {
    return fail("decryption failed");
  }
  // The expected tag has to be in the context before the final step, since that is where OpenSSL
  // compares it with the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), tag.data()) != 1) {
    return fail("tag setup failed");
  }
  int final_written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), plaintext.data() + written, &final_written) != 1) {
    // A tag mismatch queues no OpenSSL error, so the fallback is the usual text.
    return fail("authentication failed");
  }
  return plaintext;
}

// The caller must never repeat a nonce under the same key: with these ciphers a repeat reveals
// relations between the plaintexts and lets tags be forged. encrypt meets this by drawing a random
// one.
Result<SealedPayload> encrypt_with_nonce(const SymmetricKey& key, const AeadNonce& nonce, ByteView plaintext,
                                         ByteView aad) {
  auto sealed = aead_seal(key.algorithm(), key.bytes(), nonce, plaintext, aad);
  if (!sealed) {
    return seal_failure(key.algorithm(), sealed.error());
  }
  return SealedPayload{std::move(*sealed), nonce};
}

Result<Bytes> decrypt(const SymmetricKey& key, ByteView ciphertext, ByteView nonce, ByteView aad) {
  // Checked ahead of aead_open, which has its own test, so that this case gets a message without
  // the algorithm name.
  if (nonce.size() != kAeadNonceLen) {
    return std::unexpected(TarnError::crypto("Invalid nonce length"));
  }
  auto opened = aead_open(key.algorithm(), key.bytes(), nonce, ciphertext, aad);
  if (!opened) {
    return open_failure(key.algorithm(), opened.error());
  }
  return std::move(*opened);
}

void AeadContext::Free::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  // Frees the cipher's state through OpenSSL's clearing free, so the key schedule is wiped.
  EVP_CIPHER_CTX_free(ctx);
}

Result<AeadContext> AeadContext::create(const SymmetricKey& key, Direction direction) {
  const bool sealing = direction == Direction::Seal;
  const auto fail = [&](const char* fallback) {
    // A name before :: is looked up among namespaces and types only, so the string being declared
    // here does not hide the namespace detail.
    const std::string detail = detail::take_openssl_error(fallback);
    return sealing ? seal_failure(key.algorithm(), detail) : open_failure(key.algorithm(), detail);
  };
  const EVP_CIPHER* cipher = cipher_for(key.algorithm());
  const ByteView bytes = key.bytes();
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The nonce and key lengths are set once here and kept by the context for every later
  // record. Where they are the cipher's own already they are left alone: setting one makes
  // OpenSSL look it up again on every record.
  if (ctx == nullptr || cipher == nullptr ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, sealing ? 1 : 0) != 1 ||
      (EVP_CIPHER_get_iv_length(cipher) != static_cast<int>(kAeadNonceLen) &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceLen), nullptr) != 1) ||
      (EVP_CIPHER_get_key_length(cipher) != static_cast<int>(bytes.size()) &&
       EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(bytes.size())) != 1) ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes.data(), nullptr, sealing ? 1 : 0) != 1) {
    return fail("cipher setup failed");
  }
  // Until this point ctx frees the context on each failure path; release hands the pointer over
  // without freeing it.
  return AeadContext(key.algorithm(), direction, ctx.release());
}

// Writes ciphertext and tag into out, which must be exactly the plaintext length plus the tag
// length. The nonce must be new for this key. Each call changes the one OpenSSL context, so calls
// on the same object must not overlap.
Result<void> AeadContext::seal(const AeadNonce& nonce, ByteView plaintext, ByteView aad,
                               std::span<std::uint8_t> out) {
  const auto fail = [&](const char* fallback) {
    return seal_failure(algorithm_, detail::take_openssl_error(fallback));
  };
  if (ctx_ == nullptr || direction_ != Direction::Seal || out.size() != plaintext.size() + kAeadTagLen) {
    return seal_failure(algorithm_, "wrong context or output size");
  }
  if (!fits_int(plaintext) || !fits_int(aad)) {
    return seal_failure(algorithm_, "input too large");
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int written = 0;
  // Only the nonce changes: the key schedule set up by create stays.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return fail("cipher setup failed");
  }
  // The aad update stored its own byte count here. Without the reset, 13 bytes of aad and an empty
  // plaintext would leave 13, moving the final write to out + 13 and failing the length comparison
  // below.
  written = 0;
  if (!plaintext.empty() && EVP_CipherUpdate(ctx, out.data(), &written, plaintext.data(),
                                             static_cast<int>(plaintext.size())) != 1) {
    return fail("encryption failed");
  }
  int final_written = 0;
  // Points OpenSSL at the space right behind the ciphertext, so the tag lands in out without
  // another copy. The end entry terminates the array, which carries no length.
  OSSL_PARAM tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                        out.data() + plaintext.size(), kAeadTagLen),
                      OSSL_PARAM_construct_end()};
  if (EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != plaintext.size() ||
      EVP_CIPHER_CTX_get_params(ctx, tag) != 1) {
    return fail("tag computation failed");
  }
  return {};
}

// Writes the plaintext into out, which must be exactly the ciphertext length less the tag. Size
// and context errors return before out is touched; failures after that wipe it. The contents of
// out may be used only when the call succeeds.
Result<void> AeadContext::open(ByteView nonce, ByteView ciphertext, ByteView aad,
                               std::span<std::uint8_t> out) {
  if (nonce.size() != kAeadNonceLen) {
    return std::unexpected(TarnError::crypto("Invalid nonce length"));
  }
  // The tag-length test stands before the subtraction so that a short ciphertext ends the
  // condition early instead of wrapping around.
  if (ctx_ == nullptr || direction_ != Direction::Open || ciphertext.size() < kAeadTagLen ||
      out.size() != ciphertext.size() - kAeadTagLen) {
    return open_failure(algorithm_, ciphertext.size() < kAeadTagLen ? "ciphertext shorter than the tag"
                                                                    : "wrong context or output size");
  }
  if (!fits_int(ciphertext) || !fits_int(aad)) {
    return open_failure(algorithm_, "input too large");
  }
  const std::size_t body_len = out.size();
  // OpenSSL reads the expected tag through a non-const pointer; give it a copy.
  std::array<std::uint8_t, kAeadTagLen> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body_len), ciphertext.end(), tag.begin());
  // The plaintext is not authentic until the tag has been checked; it is wiped, not
  // returned, if the check fails.
  const auto fail = [&](const char* fallback) {
    velantra_pqc::secure_wipe(out);
    return open_failure(algorithm_, detail::take_openssl_error(fallback));
  };
  EVP_CIPHER_CTX* ctx = ctx_.get();
  int written = 0;
  // Setting the nonce starts a new message under the key kept from create, so nothing from an
  // earlier record, even a rejected one, carries over.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      (!aad.empty() &&
       EVP_CipherUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return fail("cipher setup failed");
  }
  // Drops the aad's byte count, as in seal; otherwise an empty body would shift the final write.
  written = 0;
  if (body_len > 0 &&
      EVP_CipherUpdate(ctx, out.data(), &written, ciphertext.data(), static_cast<int>(body_len)) != 1) {
    return fail("decryption failed");
  }
  OSSL_PARAM expected[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kAeadTagLen),
      OSSL_PARAM_construct_end()};
  // Has to precede the final step, which does the comparison.
  if (EVP_CIPHER_CTX_set_params(ctx, expected) != 1) {
    return fail("tag setup failed");
  }
  int final_written = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) != 1) {
    // A tag mismatch queues no OpenSSL error, so the fallback is the usual text.
    return fail("authentication failed");
  }
  return {};
}

}  // namespace tarn::crypto
