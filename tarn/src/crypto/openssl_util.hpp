#pragma once

// Small helpers for talking to OpenSSL: owning handles and error texts.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tarn/crypto/openssl_error.hpp"

namespace tarn::crypto::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

using crypto::take_openssl_error;

// fatal ends the process for failures that no caller can handle: OpenSSL unable to run an
// operation that has no error path of its own (a missing provider, no memory).
[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, take_openssl_error("unknown error").c_str());
  std::abort();
}

}  // namespace tarn::crypto::detail
