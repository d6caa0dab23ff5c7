/*
 * Computes plain digests and HKDF key material through OpenSSL, selected by the library's own
 * algorithm enumeration. Small switches turn that enumeration into OpenSSL objects, digest names,
 * lengths and display names. Plain hashing has no error result and ends the process on failure,
 * while HKDF reports its failures to the caller. HKDF accepts the SHA-2 members only.
 */
#include "tarn/crypto/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>

#include "openssl_util.hpp"

namespace tarn::crypto {
namespace {

// Fetched once, like the ciphers: fetched objects are immutable and shared by all threads.
const EVP_MD* digest_for(HashAlgorithm algorithm) noexcept {
  // The first call fetches all five digests, whichever one was asked for. A fetch that fails
  // leaves a null pointer that stays for the life of the process, so callers must check the
  // result.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA2-384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  static EVP_MD* const sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  static EVP_MD* const sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  switch (algorithm) {
    case HashAlgorithm::Sha256: return sha256;
    case HashAlgorithm::Sha384: return sha384;
    case HashAlgorithm::Sha512: return sha512;
    case HashAlgorithm::Sha3_256: return sha3_256;
    case HashAlgorithm::Sha3_512: return sha3_512;
  }
  return nullptr;
}

// OpenSSL's HKDF names its digest by these strings.
const char* hkdf_digest_name(HashAlgorithm algorithm) noexcept {
  // The SHA-3 members break out to the null return, which hkdf turns into an error before it
  // touches OpenSSL.
  switch (algorithm) {
    case HashAlgorithm::Sha256: return "SHA256";
    case HashAlgorithm::Sha384: return "SHA384";
    case HashAlgorithm::Sha512: return "SHA512";
    case HashAlgorithm::Sha3_256:
    case HashAlgorithm::Sha3_512: break;
  }
  return nullptr;
}

// An OCTET_STRING parameter must not point at null even when empty.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  static const unsigned char kEmpty = 0;
  const unsigned char* data = bytes.empty() ? &kEmpty : bytes.data();
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(data), bytes.size());
}

}  // namespace

// These lengths size the output buffer in hash and set the output limit in hkdf, so they must
// agree with what the digests really produce. A value outside the enumeration gives 0.
std::size_t digest_length(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case HashAlgorithm::Sha256:
    case HashAlgorithm::Sha3_256: return 32;
    case HashAlgorithm::Sha384: return 48;
    case HashAlgorithm::Sha512:
    case HashAlgorithm::Sha3_512: return 64;
  }
  return 0;
}

std::string_view hash_name(HashAlgorithm algorithm) noexcept {
  switch (algorithm) {
    case HashAlgorithm::Sha256: return "SHA-256";
    case HashAlgorithm::Sha384: return "SHA-384";
    case HashAlgorithm::Sha512: return "SHA-512";
    case HashAlgorithm::Sha3_256: return "SHA3-256";
    case HashAlgorithm::Sha3_512: return "SHA3-512";
  }
  return "unknown hash";
}

// A missing digest or a failed run ends the process, because the return type has no room for an
// error. Empty data is valid input and yields the digest of zero bytes.
Bytes hash(HashAlgorithm algorithm, ByteView data) {
  const EVP_MD* md = digest_for(algorithm);
  if (md == nullptr) {
    detail::fatal("hash algorithm unavailable");
  }
  Bytes digest(digest_length(algorithm));
  unsigned int written = 0;
  static const unsigned char kEmpty = 0;
  if (EVP_Digest(data.empty() ? &kEmpty : data.data(), data.size(), digest.data(), &written, md, nullptr) !=
          1 ||
      written != digest.size()) {
    detail::fatal("hashing failed");
  }
  return digest;
}

Result<SecretBytes> hkdf(HashAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info,
                         std::size_t length) {
  const char* digest_name = hkdf_digest_name(algorithm);
  if (digest_name == nullptr) {
    return std::unexpected(TarnError::crypto("HKDF not supported for SHA3"));
  }
  // HKDF numbers its output blocks with one byte, so it can produce at most 255 of them. For
  // Sha256 that is 255 * 32 = 8160 bytes, for Sha512 255 * 64 = 16320.
  const std::size_t max_length = 255 * digest_length(algorithm);
  if (length > max_length) {
    return std::unexpected(TarnError::crypto("HKDF failed: requested " + std::to_string(length) +
                                             " bytes, at most " + std::to_string(max_length) + " possible"));
  }
  SecretBytes okm(length);
  // Nothing is to be derived, so OpenSSL is never handed a zero-size output buffer. The digest
  // check has already run, so a SHA-3 request fails even at length 0.
  if (length == 0) {
    return okm;
  }

  // Fetched once: the algorithm object is immutable and safe to share between threads.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) {
    return std::unexpected(
        TarnError::crypto("HKDF failed: " + detail::take_openssl_error("HKDF unavailable")));
  }
  detail::KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (ctx == nullptr) {
    return std::unexpected(TarnError::crypto("HKDF failed: " + detail::take_openssl_error("out of memory")));
  }
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  // The entries hold pointers to mode, digest_name and the caller's views, all of which must stay
  // alive until the derive call returns. A length of 0 for the digest name lets OpenSSL measure
  // the string, and the end marker is what stops it reading past the array.
  std::array<OSSL_PARAM, 6> params = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params.data()) != 1) {
    return std::unexpected(
        TarnError::crypto("HKDF failed: " + detail::take_openssl_error("derivation failed")));
  }
  return okm;
}

}  // namespace tarn::crypto
