// Fuzzes signature verification for every algorithm with public keys, messages and signatures
// from outside. Input: the algorithm byte, the public key's and the message's lengths (16-bit
// little-endian each), the key, the message, and the rest as the signature. Verification must
// give a verdict or one of the documented errors (Falcon: always a verdict); a signature that
// verifies must stop verifying when one bit of the message changes.

#include <string>

#include "velantra_pqc/sign.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using namespace velantra_pqc;
using velantra_testing::fuzz::require;

bool is_falcon(SignAlgorithm a) {
  return a == SignAlgorithm::Falcon512 || a == SignAlgorithm::Falcon1024;
}
bool is_mldsa(SignAlgorithm a) {
  return a == SignAlgorithm::MlDsa44 || a == SignAlgorithm::MlDsa65 || a == SignAlgorithm::MlDsa87;
}

bool documented_error(SignAlgorithm a, const PqcError& e) {
  if (e.kind != PqcErrorKind::Verify) return false;
  if (is_mldsa(a)) {
    return e.text == "invalid signature size" || e.text == "signature decode failed" ||
           e.text == "invalid verifying key size";
  }
  return e.text == "invalid verifying key" || e.text == "invalid signature";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velantra_testing::fuzz::Input in(data, size);
  const SignAlgorithm algorithm = kSignAlgorithms[in.u8() % kSignAlgorithms.size()];
  const std::size_t key_len = in.u16();
  const std::size_t message_len = in.u16();
  const SignPublicKey key{in.vec(key_len), algorithm};
  Bytes message = in.vec(message_len);
  // The signature's own tag is not consulted; a foreign one shows that.
  const Signature signature{in.vec(in.remaining()), SignAlgorithm::MlDsa44};

  const auto verdict = sign::verify(key, message, signature);
  if (!verdict) {
    require(!is_falcon(algorithm), "Falcon verification raised an error");
    require(documented_error(algorithm, verdict.error()), "an undocumented verification error");
    return 0;
  }
  if (!*verdict) return 0;
  if (message.empty()) message.push_back(0);
  message[0] ^= 1;
  const auto other = sign::verify(key, message, signature);
  require(other && !*other, "a signature verifies for two messages");
  return 0;
}
