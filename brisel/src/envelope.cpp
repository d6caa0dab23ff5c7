#include "brisel/envelope.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "velantra_pqc/kem.hpp"

namespace brisel::envelope {
namespace {

constexpr std::string_view kHkdfSalt = "zebra-quilt-7731";
constexpr std::string_view kHkdfInfo = "brisel-envelope-v1";
constexpr std::string_view kAssociatedData = "brisel-msg";
static_assert(kHkdfSalt.size() == 16 && kHkdfInfo.size() == 18 && kAssociatedData.size() == 10);

ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<Bytes> aes_gcm_encrypt(ByteView key, const Nonce& nonce, ByteView plaintext) {
  auto fail = [](const char* what) {
    return io_error(IoErrorKind::Other, "AES-GCM encrypt: " + openssl_error(what));
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return fail("cipher setup failed");
  }
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAssociatedData).data(),
                        static_cast<int>(kAssociatedData.size())) != 1) {
    return fail("associated data rejected");
  }
  Bytes out(plaintext.size() + kTagBytes);
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return fail("encryption failed");
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) != 1) {
    return fail("encryption failed");
  }
  return out;
}

Result<Bytes> aes_gcm_decrypt(ByteView key, const Nonce& nonce, ByteView sealed) {
  auto fail = [](const char* what) {
    return io_error(IoErrorKind::Other, "AES-GCM decrypt: " + openssl_error(what));
  };
  if (sealed.size() < kTagBytes) return fail("ciphertext shorter than its tag");
  const std::size_t body = sealed.size() - kTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return fail("cipher setup failed");
  }
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(kAssociatedData).data(),
                        static_cast<int>(kAssociatedData.size())) != 1) {
    return fail("associated data rejected");
  }
  // The plaintext is only handed out after the tag checks; until then it is scratch.
  velantra_pqc::SecretBytes plain(body);
  if (body > 0 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data(), static_cast<int>(body)) != 1) {
    return fail("decryption failed");
  }
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + body, &len) != 1) {
    return fail("authentication failed");
  }
  return Bytes(plain.view().begin(), plain.view().end());
}

}  // namespace

velantra_pqc::SecretArray<32> hkdf_sha256(ByteView ikm) {
  velantra_pqc::SecretArray<32> key;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kHkdfSalt.data()),
                                        kHkdfSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kHkdfInfo.data()),
                                        kHkdfInfo.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    // HKDF-SHA-256 with a 32-byte output cannot fail short of a broken crypto library; going
    // on with a zero key would be worse than stopping.
    std::fprintf(stderr, "fatal: HKDF-SHA-256 failed: %s\n", openssl_error("unavailable").c_str());
    std::abort();
  }
  return key;
}

Result<SealedEnvelope> seal(ByteView plaintext, ByteView recipient_public_key, EnvelopeParams params) {
  const velantra_pqc::KemPublicKey public_key{Bytes(recipient_public_key.begin(), recipient_public_key.end()),
                                              velantra_pqc::KemLevel::MlKem1024};
  auto encapsulated = velantra_pqc::kem::encapsulate(public_key);
  if (!encapsulated) {
    return io_error(IoErrorKind::Other, "ML-KEM encapsulate: " + encapsulated.error().display());
  }
  const auto key = hkdf_sha256(encapsulated->shared_secret.bytes());

  SealedEnvelope envelope;
  if (!velantra_pqc::try_random_bytes(envelope.nonce)) {
    return io_error(IoErrorKind::Other, "random source failed: " + openssl_error("no entropy"));
  }
  auto sealed = aes_gcm_encrypt(key.view(), envelope.nonce, plaintext);
  if (!sealed) return std::unexpected(sealed.error());

  if (params.k == 1 && params.n == 1) {
    // One share at threshold one is the output itself: exactly what a sealed message
    // carries and what unseal rebuilds from a single share.
    envelope.shares.push_back(shamir::Share{1, std::move(*sealed)});
  } else {
    auto shares = shamir::split(*sealed, params.k, params.n);
    if (!shares) return std::unexpected(shares.error());
    envelope.shares = std::move(*shares);
  }
  envelope.kem_ciphertext = std::move(encapsulated->ciphertext.bytes);
  return envelope;
}

Result<Bytes> unseal(std::span<const shamir::Share> shares, ByteView kem_ciphertext, const Nonce& nonce,
                     ByteView secret_key) {
  auto sealed = shamir::reconstruct(shares);
  if (!sealed) return std::unexpected(sealed.error());

  const velantra_pqc::KemSecretKey key(secret_key, velantra_pqc::KemLevel::MlKem1024);
  const velantra_pqc::KemCiphertext ciphertext{Bytes(kem_ciphertext.begin(), kem_ciphertext.end()),
                                               velantra_pqc::KemLevel::MlKem1024};
  auto shared = velantra_pqc::kem::decapsulate(key, ciphertext);
  if (!shared) return io_error(IoErrorKind::Other, "ML-KEM decapsulate: " + shared.error().display());
  const auto aes_key = hkdf_sha256(shared->bytes());
  return aes_gcm_decrypt(aes_key.view(), nonce, *sealed);
}

Bytes write_sealed_message(const SealedEnvelope& envelope) {
  Bytes out;
  const std::size_t share_len = envelope.shares.empty() ? 0 : envelope.shares.front().y.size();
  out.reserve(kSealedHeaderBytes + envelope.kem_ciphertext.size() + share_len);
  out.push_back(kSealedMagic[0]);
  out.push_back(kSealedMagic[1]);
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
  if (body.size() < kSealedHeaderBytes || body[0] != kSealedMagic[0] || body[1] != kSealedMagic[1]) {
    return std::nullopt;
  }
  const std::size_t n = static_cast<std::size_t>(body[2]) | (static_cast<std::size_t>(body[3]) << 8);
  if (body.size() < n + kSealedHeaderBytes + 1) return std::nullopt;
  SealedMessage message;
  message.kem_ciphertext.assign(body.begin() + 4, body.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  std::copy_n(body.begin() + 4 + static_cast<std::ptrdiff_t>(n), kNonceBytes, message.nonce.begin());
  message.share.x = 1;
  message.share.y.assign(body.begin() + static_cast<std::ptrdiff_t>(n + kSealedHeaderBytes), body.end());
  return message;
}

}  // namespace brisel::envelope
