#pragma once

// Record-protection keys and the AEAD sealing and opening of record payloads.

#include <velantra_pqc/secure.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tarn/error.hpp"

struct evp_cipher_ctx_st;

namespace tarn::crypto {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;
using velantra_pqc::SecretBytes;

// The numeric values are the identifiers the cipher suites refer to.
enum class AeadAlgorithm : std::uint8_t {
  Aes128Gcm = 0,
  Aes256Gcm = 1,
  ChaCha20Poly1305 = 2,
};

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;
using AeadNonce = std::array<std::uint8_t, kAeadNonceLen>;

// aead_key_length gives the key size in bytes: 16 for AES-128-GCM, 32 otherwise.
[[nodiscard]] std::size_t aead_key_length(AeadAlgorithm algorithm) noexcept;

// aead_name gives the name used in error texts: "AES-128-GCM", "AES-256-GCM",
// "ChaCha20-Poly1305".
[[nodiscard]] std::string_view aead_name(AeadAlgorithm algorithm) noexcept;

// aead_seal and aead_open are the AEAD itself on a raw key, for every layer that seals with
// one (record protection below, sealed envelopes above). They return the ciphertext followed
// by its tag, or the plaintext; a failure is the bare reason (OpenSSL's text, or the fallback
// when it queued none), which each caller prefixes with its own error text. aead_open wipes
// what it decrypted before reporting a tag mismatch. Reasons: "wrong key length",
// "input too large", "wrong nonce length", "ciphertext shorter than the tag", or OpenSSL's.
[[nodiscard]] std::expected<Bytes, std::string> aead_seal(AeadAlgorithm algorithm, ByteView key,
                                                          const AeadNonce& nonce, ByteView plaintext,
                                                          ByteView aad);
[[nodiscard]] std::expected<Bytes, std::string> aead_open(AeadAlgorithm algorithm, ByteView key,
                                                          ByteView nonce, ByteView ciphertext,
                                                          ByteView aad);

// SymmetricKey is one direction's record-protection key. It is move-only, never printed, and
// its bytes are wiped when it is destroyed or overwritten.
class SymmetricKey {
 public:
  // create takes ownership of `key`. A key whose length does not suit `algorithm` gives
  // TarnError::Crypto "Invalid key length: expected N, got M" and is wiped.
  [[nodiscard]] static Result<SymmetricKey> create(AeadAlgorithm algorithm, SecretBytes key);

  SymmetricKey(SymmetricKey&&) noexcept = default;
  SymmetricKey& operator=(SymmetricKey&&) noexcept = default;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;
  ~SymmetricKey() = default;

  [[nodiscard]] AeadAlgorithm algorithm() const noexcept { return algorithm_; }
  // bytes exposes the key to the AEAD; callers must not copy it out.
  [[nodiscard]] ByteView bytes() const noexcept { return key_.view(); }

 private:
  SymmetricKey(AeadAlgorithm algorithm, SecretBytes key) noexcept
      : algorithm_(algorithm), key_(std::move(key)) {}

  AeadAlgorithm algorithm_;
  SecretBytes key_;
};

struct SealedPayload {
  Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
  AeadNonce nonce;
};

// encrypt seals `plaintext` under a fresh random nonce, authenticating `aad` as well.
// Errors: TarnError::Crypto "<AEAD> encryption failed: ...". A failing random source is fatal.
[[nodiscard]] Result<SealedPayload> encrypt(const SymmetricKey& key, ByteView plaintext, ByteView aad = {});

// encrypt_with_nonce is encrypt with the nonce supplied by the caller, for known-answer tests.
// A nonce must never be used twice with one key.
[[nodiscard]] Result<SealedPayload> encrypt_with_nonce(const SymmetricKey& key, const AeadNonce& nonce,
                                                       ByteView plaintext, ByteView aad = {});

// decrypt opens `ciphertext` (encrypted bytes and tag) and returns the plaintext only if the
// tag matches `nonce` and `aad`. Errors (TarnError::Crypto): "Invalid nonce length" unless the
// nonce is 12 bytes; "<AEAD> decryption failed: ..." for a wrong key, altered bytes, a
// different aad or an input shorter than a tag.
[[nodiscard]] Result<Bytes> decrypt(const SymmetricKey& key, ByteView ciphertext, ByteView nonce,
                                    ByteView aad = {});

// AeadContext is one direction's AEAD under one key, for a stream of records: the key
// schedule is set up once, and each seal or open only sets its nonce. Setting up a cipher
// context costs as much as sealing a few kilobytes, so doing it per record would tax every
// record, the small ones most. Move-only; OpenSSL wipes the key schedule when the context is
// freed. Not thread-safe: one context serves one direction of one connection.
class AeadContext {
 public:
  enum class Direction { Seal, Open };

  // create sets the context up for `key`. Errors: TarnError::Crypto "<AEAD> encryption
  // failed: ..." (or "decryption failed: ...") when OpenSSL cannot.
  [[nodiscard]] static Result<AeadContext> create(const SymmetricKey& key, Direction direction);

  [[nodiscard]] AeadAlgorithm algorithm() const noexcept { return algorithm_; }

  // seal writes the ciphertext of `plaintext` followed by its tag into `out`, which must be
  // exactly kAeadTagLen bytes longer than `plaintext`. Errors as for encrypt.
  [[nodiscard]] Result<void> seal(const AeadNonce& nonce, ByteView plaintext, ByteView aad,
                                  std::span<std::uint8_t> out);
  // open checks `ciphertext` (encrypted bytes and tag) and writes the plaintext into `out`,
  // which must be exactly kAeadTagLen bytes shorter than `ciphertext`; on any failure `out` is
  // wiped. Errors as for decrypt.
  [[nodiscard]] Result<void> open(ByteView nonce, ByteView ciphertext, ByteView aad,
                                  std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };

  AeadContext(AeadAlgorithm algorithm, Direction direction, evp_cipher_ctx_st* ctx) noexcept
      : algorithm_(algorithm), direction_(direction), ctx_(ctx) {}

  AeadAlgorithm algorithm_;
  Direction direction_;
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
};

}  // namespace tarn::crypto
