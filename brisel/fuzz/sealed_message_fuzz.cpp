// Fuzzes the receive path of a direct message: reading a body as a sealed message and opening
// it with the recipient's key. A body read as a sealed message must write back to exactly the
// same bytes; opening it must fail with one of unseal's errors unless it really was sealed to
// the key (the seed corpus holds such a message).

#include <string>

#include "brisel/envelope.hpp"
#include "velantra_pqc/kem.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using velantra_testing::fuzz::require;
using velantra_testing::fuzz::starts_with;

// The recipient's key comes from a fixed seed, so seeds sealed to it stay valid.
const velantra_pqc::KemKeypair& recipient() {
  static const velantra_pqc::KemKeypair pair = [] {
    velantra_pqc::Bytes seed(velantra_pqc::kKemSecretKeyBytes);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto p = velantra_pqc::kem::keypair_from_seed(velantra_pqc::KemLevel::MlKem1024, seed);
    if (!p) velantra_testing::fuzz::fail("cannot make the recipient's key");
    return std::move(*p);
  }();
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const brisel::ByteView body(data, size);
  const auto message = brisel::envelope::read_sealed_message(body);
  if (!message) return 0;

  brisel::envelope::SealedEnvelope envelope;
  envelope.kem_ciphertext = message->kem_ciphertext;
  envelope.nonce = message->nonce;
  envelope.shares.push_back(message->share);
  const brisel::Bytes written = brisel::envelope::write_sealed_message(envelope);
  require(written == brisel::Bytes(body.begin(), body.end()), "a sealed message writes back differently");
  require(message->share.x == 1 && !message->share.y.empty(), "the share of a sealed message");

  const auto opened = brisel::envelope::unseal(std::span(&message->share, 1), message->kem_ciphertext,
                                               message->nonce, recipient().secret_key.bytes());
  if (!opened) {
    const std::string& why = opened.error().message;
    require(opened.error().kind == brisel::IoErrorKind::Other, "unseal error of the wrong kind");
    require(starts_with(why, "ML-KEM decapsulate: ") || starts_with(why, "AES-GCM decrypt: "),
            "an unexpected unseal error");
    // Only a ciphertext of the wrong length fails before decryption.
    require(starts_with(why, "AES-GCM decrypt: ") ==
                (message->kem_ciphertext.size() == velantra_pqc::kem_params(velantra_pqc::KemLevel::MlKem1024).ciphertext_bytes),
            "decapsulation failed on a ciphertext of the right length");
    return 0;
  }
  require(opened->size() + brisel::envelope::kTagBytes == message->share.y.size(), "plaintext length");
  return 0;
}
