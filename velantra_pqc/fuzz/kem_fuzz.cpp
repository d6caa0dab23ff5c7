// Fuzzes ML-KEM at every level with keys and ciphertexts from outside. The first byte picks
// the level and the operation:
// - encapsulate to arbitrary public-key bytes: it must succeed exactly when the key has the
//   level's length and every 12-bit coefficient is below q, and then give a ciphertext of the
//   level's length and a 32-byte secret;
// - decapsulate arbitrary ciphertext bytes under a fixed key: a 32-byte secret exactly when the
//   length is right, the same one each time;
// - a key pair from a fuzzer-chosen seed: encapsulation to it and decapsulation agree.

#include "velantra_pqc/kem.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using namespace velantra_pqc;
using velantra_testing::fuzz::require;

constexpr unsigned kQ = 3329;

// The encapsulation-key check, written out independently of the library: every pair of
// coefficients packed in three bytes must be below q.
bool coefficients_below_q(ByteView key, const KemParams& p) {
  for (std::size_t i = 0; i + 3 <= 384 * p.k; i += 3) {
    const unsigned a = key[i] | ((key[i + 1] & 0x0Fu) << 8);
    const unsigned b = (key[i + 1] >> 4) | (static_cast<unsigned>(key[i + 2]) << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

void encapsulate_arbitrary(KemLevel level, ByteView bytes) {
  const KemParams& p = kem_params(level);
  const auto result = kem::encapsulate(KemPublicKey{Bytes(bytes.begin(), bytes.end()), level});
  const bool valid = bytes.size() == p.public_key_bytes && coefficients_below_q(bytes, p);
  require(result.has_value() == valid, "encapsulate accepts exactly the valid keys");
  if (!result) {
    require(result.error().display() == "encapsulation failed: invalid key", "encapsulate error text");
    return;
  }
  require(result->ciphertext.bytes.size() == p.ciphertext_bytes && result->ciphertext.level == level,
          "ciphertext length and level");
  require(result->shared_secret.bytes().size() == kKemSharedSecretBytes, "shared secret length");
}

void decapsulate_arbitrary(KemLevel level, ByteView bytes) {
  Bytes seed(kKemSecretKeyBytes, 0x42);
  const KemSecretKey key(seed, level);
  const KemCiphertext ciphertext{Bytes(bytes.begin(), bytes.end()), level};
  const auto first = kem::decapsulate(key, ciphertext);
  require(first.has_value() == (bytes.size() == kem_params(level).ciphertext_bytes),
          "decapsulate accepts exactly the ciphertexts of the right length");
  if (!first) return;
  require(first->bytes().size() == kKemSharedSecretBytes, "shared secret length");
  const auto again = kem::decapsulate(key, ciphertext);
  require(again && *again == *first, "decapsulation is not deterministic");
}

void round_trip(KemLevel level, ByteView seed_bytes) {
  Bytes seed(seed_bytes.begin(), seed_bytes.end());
  seed.resize(kKemSecretKeyBytes, 0);
  const auto pair = kem::keypair_from_seed(level, seed);
  require(pair.has_value(), "a 64-byte seed makes a key pair");
  const auto sent = kem::encapsulate(pair->public_key);
  require(sent.has_value(), "encapsulation to a generated key");
  const auto received = kem::decapsulate(pair->secret_key, sent->ciphertext);
  require(received && *received == sent->shared_secret, "the two sides derive different secrets");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velantra_testing::fuzz::Input in(data, size);
  const std::uint8_t selector = in.u8();
  const KemLevel level = kKemLevels[selector % kKemLevels.size()];
  switch ((selector / kKemLevels.size()) % 3) {
    case 0: encapsulate_arbitrary(level, in.rest()); break;
    case 1: decapsulate_arbitrary(level, in.rest()); break;
    default: round_trip(level, in.rest()); break;
  }
  return 0;
}
