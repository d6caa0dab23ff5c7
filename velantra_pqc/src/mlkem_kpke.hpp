#pragma once

// The public-key encryption scheme inside ML-KEM (K-PKE): key generation from a 32-byte seed,
// deterministic encryption of a 32-byte message with 32 bytes of coins, and decryption.
//
// The public key is kept expanded (t̂ and the matrix Â) so that decapsulation, which generates
// the key and then re-encrypts, samples the matrix only once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mlkem_ntt.hpp"
#include "mlkem_poly.hpp"
#include "velantra_pqc/kem_params.hpp"

namespace velantra_pqc::mlkem {

template <KemLevel L>
inline constexpr std::size_t kRank = kem_params(L).k;

template <KemLevel L>
struct ExpandedPublicKey {
  PolyVec<kRank<L>> t_hat;                        // |c| <= (q-1)/2
  std::array<PolyVec<kRank<L>>, kRank<L>> a_hat;  // a_hat[i][j] from SHAKE128(rho ‖ j ‖ i)
  std::array<std::uint8_t, kSymBytes> rho;
};

template <KemLevel L>
using SecretVector = PolyVec<kRank<L>>;

// kpke_generate derives the key pair from the seed d: pub and the secret ŝ (NTT domain,
// |c| <= (q-1)/2). The caller wipes s_hat.
template <KemLevel L>
void kpke_generate(ExpandedPublicKey<L>& pub, SecretVector<L>& s_hat, Seed d) noexcept;

// kpke_generate_and_hash is kpke_generate that also writes the encapsulation key to ek and
// H(ek) = SHA3-256(ek) to ek_hash, and runs the sponge beside in the same four-way Keccak: the
// hash starts on the first rows of t̂ while the last ones are still being sampled, and beside
// fills the lanes that would idle.
template <KemLevel L>
void kpke_generate_and_hash(ExpandedPublicKey<L>& pub, SecretVector<L>& s_hat, Seed d,
                            std::span<std::uint8_t> ek, std::span<std::uint8_t, kSymBytes> ek_hash,
                            const keccak::LaneJob& beside) noexcept;

// kpke_encode_public writes the encapsulation key t̂ ‖ rho (public_key_bytes bytes).
template <KemLevel L>
void kpke_encode_public(std::span<std::uint8_t> ek, const ExpandedPublicKey<L>& pub) noexcept;

// kpke_decode_public reads an encapsulation key of the right size whose coefficients are all
// below q (checked by the caller), samples its matrix and writes H(ek) = SHA3-256(ek) to ek_hash.
template <KemLevel L>
void kpke_decode_public(ExpandedPublicKey<L>& pub, std::span<const std::uint8_t> ek,
                        std::span<std::uint8_t, kSymBytes> ek_hash) noexcept;

// kpke_check_public tells whether ek has the level's size and every coefficient of t̂ is a
// canonical residue, i.e. whether decoding and re-encoding ek gives ek back.
template <KemLevel L>
[[nodiscard]] bool kpke_check_public(std::span<const std::uint8_t> ek) noexcept;

// kpke_encrypt writes the ciphertext (ciphertext_bytes bytes) of message m under coins r.
template <KemLevel L>
void kpke_encrypt(std::span<std::uint8_t> ct, const ExpandedPublicKey<L>& pub, Seed m, Seed r) noexcept;

// kpke_decrypt recovers the message of a ciphertext of the right size.
template <KemLevel L>
void kpke_decrypt(std::span<std::uint8_t, kSymBytes> m, const SecretVector<L>& s_hat,
                  std::span<const std::uint8_t> ct) noexcept;

}  // namespace velantra_pqc::mlkem
