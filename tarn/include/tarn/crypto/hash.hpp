#pragma once

// Hashes and HKDF for the key schedule and the Finished digests.

#include <velantra_pqc/secure.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/error.hpp"

namespace tarn::crypto {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;
using velantra_pqc::SecretBytes;

// The numeric values are the identifiers the cipher suites refer to.
enum class HashAlgorithm : std::uint8_t {
  Sha256 = 0,
  Sha384 = 1,
  Sha512 = 2,
  Sha3_256 = 3,  // hashing only; no HKDF
  Sha3_512 = 4,  // hashing only; no HKDF
};

// digest_length gives the output size in bytes: 32, 48 or 64.
[[nodiscard]] std::size_t digest_length(HashAlgorithm algorithm) noexcept;

// hash_name gives the usual name, e.g. "SHA-384".
[[nodiscard]] std::string_view hash_name(HashAlgorithm algorithm) noexcept;

// hash returns the digest of `data`. A failure inside OpenSSL can only mean a broken
// process (no memory, no provider) and is fatal.
[[nodiscard]] Bytes hash(HashAlgorithm algorithm, ByteView data);

// hkdf returns `length` bytes of HKDF output: extract with `salt` as the HMAC key over `ikm`,
// then expand with `info`. Errors (TarnError::Crypto): "HKDF not supported for SHA3" for the
// SHA-3 hashes; "HKDF failed: ..." when `length` exceeds 255 digests or OpenSSL fails.
[[nodiscard]] Result<SecretBytes> hkdf(HashAlgorithm algorithm, ByteView ikm, ByteView salt, ByteView info,
                                       std::size_t length);

}  // namespace tarn::crypto
