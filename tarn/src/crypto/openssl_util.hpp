#pragma once

// Small helpers for talking to OpenSSL: owning handles and error texts.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace tarn::crypto::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// take_openssl_error returns the text of the oldest queued OpenSSL error, or `fallback` when
// OpenSSL queued none, and empties the queue so a later failure does not report this one.
inline std::string take_openssl_error(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// fatal ends the process for failures that no caller can handle: OpenSSL unable to run an
// operation that has no error path of its own (a missing provider, no memory).
[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, take_openssl_error("unknown error").c_str());
  std::abort();
}

}  // namespace tarn::crypto::detail
