#pragma once

// Falcon-512 and Falcon-1024: key generation, signing and verification over NTRU lattices
// (q = 12289, ring Z[x]/(x^n + 1), n = 2^logn with logn 9 or 10).
//
// Keys and signatures are byte strings in Falcon's encodings:
//   public key   0x00 + logn, then h at 14 bits per coefficient (897 / 1793 bytes);
//   private key  0x50 + logn, then f and g (6 bits per coefficient at logn 9, 5 at logn 10)
//                and F (8 bits), all signed (1281 / 2305 bytes);
//   signature    0x30 + logn, nonce, compressed s2 (variable length, "compressed"),
//                the same zero-padded to 666 / 1280 bytes ("padded"), or
//                0x50 + logn, nonce, s2 at 12 bits per coefficient (809 / 1577 bytes,
//                "fixed-width"), which is what signing produces by default.
// The signed message representative is the two bytes 0x00 0x00 (no pre-hash, empty context)
// followed by the message; it is hashed to a point together with the 40-byte nonce.
//
// This is the wrapper's engine room: the sign module maps its algorithm tags onto logn and
// calls these functions. Randomness is an argument, so fixed seeds give fixed results.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "velantra_pqc/error.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::falcon {

inline constexpr std::uint32_t kQ = 12289;
inline constexpr std::size_t kSeedBytes = 48;
inline constexpr std::size_t kNonceBytes = 40;

// Params holds the per-degree constants.
struct Params {
  unsigned logn;
  std::size_t n;
  std::size_t public_key_bytes;
  std::size_t private_key_bytes;
  std::size_t signature_bytes;         // fixed-width encoding
  std::size_t padded_signature_bytes;  // padded compressed encoding
  unsigned fg_bits;                    // bits per coefficient of f and g in the private key
  double sigma;                        // signing deviation
  double sigma_min;                    // smallest leaf deviation of the sampling tree
  std::uint32_t bound_sq;              // accepted squared norm of (s1, s2), inclusive
};

inline constexpr Params kFalcon512{
    9, 512, 897, 1281, 809, 666, 6, 165.7366171829776, 1.2778336969128337, 34034726};
inline constexpr Params kFalcon1024{
    10, 1024, 1793, 2305, 1577, 1280, 5, 168.38857144654395, 1.298280334344292, 70265242};

// params_for returns the constants for logn 9 or 10, nullptr for any other degree.
[[nodiscard]] const Params* params_for(unsigned logn) noexcept;

using Seed = std::span<const std::uint8_t, kSeedBytes>;
using Nonce = std::span<const std::uint8_t, kNonceBytes>;

enum class SignatureFormat { Compressed, Padded, FixedWidth };

struct KeyPair {
  Bytes public_key;
  SecretBytes private_key;
};

// keygen derives a key pair for logn 9 or 10 from a 48-byte seed (expanded with SHAKE256).
// Fails with KeyGen for an unsupported degree. The working copies of the key are wiped.
[[nodiscard]] Result<KeyPair> keygen(unsigned logn, Seed seed);

// sign signs message with an encoded private key of degree logn. rng_seed seeds the sampler's
// generator and nonce is the signature's 40-byte nonce; the result is a signature whose norm
// is within the bound, in the requested encoding. Fails with Sign ("invalid private key") when
// the key does not decode at that degree. Every working copy of the key is wiped.
[[nodiscard]] Result<Bytes> sign(unsigned logn, ByteView private_key, ByteView message, Seed rng_seed,
                                 Nonce nonce, SignatureFormat format = SignatureFormat::FixedWidth);

// verify checks signature (any of the three encodings) over message under an encoded public key
// of degree logn. Anything malformed, of the wrong degree or too long gives false.
[[nodiscard]] bool verify(unsigned logn, ByteView public_key, ByteView message, ByteView signature) noexcept;

// public_key_from_private recomputes the encoded public key h = g / f mod q from an encoded
// private key; fails with KeyGen ("invalid private key") if the key does not decode.
[[nodiscard]] Result<Bytes> public_key_from_private(unsigned logn, ByteView private_key);

// Decoded private key: the small polynomials f, g, F and the recomputed G, wiped on destruction.
struct PrivateKey {
  unsigned logn = 0;
  std::array<std::int8_t, 1024> f{}, g{}, big_f{}, big_g{};
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();
};

// decode_private_key parses an encoded private key of degree logn and recomputes G from the
// NTRU equation; false if the header, the length, a coefficient or G is out of range.
[[nodiscard]] bool decode_private_key(unsigned logn, ByteView encoded, PrivateKey& out) noexcept;

// encode_signature writes the nonce and s2 in one of the encodings; false if s2 does not fit it
// (a coefficient outside -2047..2047, or compressed data longer than the padded size).
[[nodiscard]] bool encode_signature(unsigned logn, SignatureFormat format, Nonce nonce,
                                    std::span<const std::int16_t> s2, Bytes& out);

// DecodedSignature is a signature split into its nonce and s2.
struct DecodedSignature {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::array<std::int16_t, 1024> s2{};
};

// decode_signature accepts exactly the three encodings at degree logn; false for anything else.
[[nodiscard]] bool decode_signature(unsigned logn, ByteView signature, DecodedSignature& out) noexcept;

// decode_public_key parses h; false if the header, length or a coefficient (>= q) is wrong.
[[nodiscard]] bool decode_public_key(unsigned logn, ByteView encoded, std::span<std::uint16_t> h) noexcept;

}  // namespace velantra_pqc::falcon
