// Constant-time checks of the secret-key operations, run under valgrind memcheck by the
// constant-time check build (label "ct"). Every secret input is marked undefined; memcheck
// fails the run on any branch or memory index that depends on it. What is public by design is
// declassified inside the library where it becomes public, and here for the outputs a caller
// hands out (public keys, ciphertexts, signatures).
//
//   velantra_pqc_ct_check mlkem | mldsa | slhdsa | falcon | canary

#include <cstdio>
#include <cstring>
#include <string_view>

#include "falcon.hpp"
#include "mlkem.hpp"
#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/kem.hpp"
#include "velantra_pqc/sign.hpp"

namespace {

using namespace velantra_pqc;

// A few rounds each: memcheck sees every instruction, so one run per input is a full check of
// that input's path; more rounds only vary the secrets.
constexpr int kRounds = 2;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ct check: %s\n", what);
  std::exit(2);
}

void check_mlkem() {
  for (const KemLevel level : kKemLevels) {
    for (int round = 0; round < kRounds; ++round) {
      SecretArray<kKemSecretKeyBytes> seed;
      random_bytes(seed.span());
      ct::classify(seed.view());
      auto pair = kem::keypair_from_seed(level, seed.view());
      if (!pair) die("ML-KEM key generation failed");
      ct::declassify(std::span(pair->public_key.bytes));

      // Encapsulation with a secret message, through the deterministic core.
      SecretArray<mlkem::kMessageBytes> m;
      random_bytes(m.span());
      ct::classify(m.view());
      auto sent = mlkem::encapsulate(level, pair->public_key.bytes, m.view());
      ct::declassify(std::span(sent.ciphertext));

      // Decapsulation of the honest ciphertext and of an altered one: implicit rejection
      // must not show which of the two it was.
      ct::classify(pair->secret_key.bytes().data(), pair->secret_key.bytes().size());
      KemCiphertext ciphertext{sent.ciphertext, level};
      if (!kem::decapsulate(pair->secret_key, ciphertext)) die("ML-KEM decapsulation failed");
      ciphertext.bytes[round] ^= 1;
      if (!kem::decapsulate(pair->secret_key, ciphertext)) die("ML-KEM decapsulation failed");
    }
  }
}

bool is_falcon(SignAlgorithm algorithm) {
  return algorithm == SignAlgorithm::Falcon512 || algorithm == SignAlgorithm::Falcon1024;
}

// The public tail of a compact secret key or key seed: SLH-DSA keeps PK.seed (and, in the key,
// PK.root) beside its secrets.
std::size_t public_tail(SignAlgorithm algorithm, std::size_t size) {
  if (algorithm != SignAlgorithm::SlhDsaShake128f && algorithm != SignAlgorithm::SlhDsaShake256s) return 0;
  const std::size_t n = sign_params(algorithm).public_key_bytes / 2;
  return size - 2 * n;
}

void classify_secret_part(SignAlgorithm algorithm, ByteView bytes) {
  ct::classify(bytes.data(), bytes.size() - public_tail(algorithm, bytes.size()));
}

void check_signing(std::span<const SignAlgorithm> algorithms) {
  const std::uint8_t message[] = {'c', 'o', 'n', 's', 't', 'a', 'n', 't'};
  for (const SignAlgorithm algorithm : algorithms) {
    for (int round = 0; round < kRounds; ++round) {
      SecretBytes seed(sign_params(algorithm).key_seed_bytes);
      random_bytes(seed.span());
      // Falcon's key generation works on big integers (GMP) and is known not to run in
      // constant time (see the README); only its signing is checked.
      if (!is_falcon(algorithm)) classify_secret_part(algorithm, seed.view());
      auto pair = sign::keypair_from_seed(algorithm, seed.view());
      if (!pair) die("key generation failed");
      ct::declassify(std::span(pair->public_key.bytes));

      classify_secret_part(algorithm, pair->secret_key.bytes());
      auto signature = sign::sign(pair->secret_key, message);
      if (!signature) die("signing failed");
      ct::declassify(std::span(signature->bytes));
      const auto verdict = sign::verify(pair->public_key, message, *signature);
      if (!verdict || !*verdict) die("a fresh signature does not verify");
    }
  }
}

// check_falcon signs through the deterministic core, so that the sampler's seed, which the
// wrapper draws inside, is marked secret along with the private key. Only the nonce is public.
void check_falcon() {
  const std::uint8_t message[] = {'c', 'o', 'n', 's', 't', 'a', 'n', 't'};
  for (const SignAlgorithm algorithm : {SignAlgorithm::Falcon512, SignAlgorithm::Falcon1024}) {
    const unsigned logn = algorithm == SignAlgorithm::Falcon512 ? 9 : 10;
    for (int round = 0; round < kRounds; ++round) {
      // Key generation works on big integers (GMP) and is known not to run in constant time
      // (see the README); only signing is checked.
      SecretArray<falcon::kSeedBytes> key_seed;
      random_bytes(key_seed.span());
      auto pair = falcon::keygen(logn, key_seed.view());
      if (!pair) die("Falcon key generation failed");

      SecretArray<falcon::kSeedBytes> rng_seed;
      std::array<std::uint8_t, falcon::kNonceBytes> nonce{};
      random_bytes(rng_seed.span());
      random_bytes(nonce);
      ct::classify(pair->private_key.view());
      ct::classify(rng_seed.view());
      for (const falcon::SignatureFormat format :
           {falcon::SignatureFormat::FixedWidth, falcon::SignatureFormat::Compressed}) {
        auto signature =
            falcon::sign(logn, pair->private_key.view(), message, rng_seed.view(), nonce, format);
        if (!signature) die("Falcon signing failed");
        ct::declassify(std::span(*signature));
        if (!falcon::verify(logn, pair->public_key, message, *signature)) {
          die("a fresh Falcon signature does not verify");
        }
      }
    }
  }
}

// branch_on_a_secret is a deliberate leak: the check must catch it, or the build does not
// check anything (valgrind missing its client requests, a hook compiled out).
int branch_on_a_secret() {
  SecretArray<1> secret;
  random_bytes(secret.span());
  ct::classify(secret.view());
  volatile int taken = 0;
  if (secret[0] & 1) taken = 1;
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "mlkem") {
    check_mlkem();
  } else if (what == "mldsa") {
    constexpr SignAlgorithm algorithms[] = {SignAlgorithm::MlDsa44, SignAlgorithm::MlDsa65,
                                            SignAlgorithm::MlDsa87};
    check_signing(algorithms);
  } else if (what == "slhdsa") {
    // The fast parameter set only: the small one takes minutes under memcheck and runs the
    // same code with other sizes.
    constexpr SignAlgorithm algorithms[] = {SignAlgorithm::SlhDsaShake128f};
    check_signing(algorithms);
  } else if (what == "falcon") {
    // Through the wrapper too, which draws its own seed (left public there).
    constexpr SignAlgorithm algorithms[] = {SignAlgorithm::Falcon512};
    check_signing(algorithms);
    check_falcon();
  } else if (what == "canary") {
    (void)branch_on_a_secret();
  } else {
    std::fprintf(stderr, "usage: velantra_pqc_ct_check mlkem|mldsa|slhdsa|falcon|canary\n");
    return 2;
  }
  std::printf("%s: no secret-dependent branch or index reported\n", argv[1]);
  return 0;
}
