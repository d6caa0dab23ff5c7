// Constant-time checks of the relay client library's secret paths, run under valgrind memcheck
// by the constant-time check build (label "ct"): opening a sealed envelope with a secret key,
// and Shamir sharing of a secret. Secrets are marked undefined; memcheck fails the run on any
// branch or memory index that depends on them.
//
//   brisel_ct_check envelope | shamir

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "brisel/envelope.hpp"
#include "brisel/shamir.hpp"
#include "velantra_pqc/ct_check.hpp"
#include "velantra_pqc/kem.hpp"

namespace {

namespace ct = velantra_pqc::ct;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ct check: %s\n", what);
  std::exit(2);
}

void check_envelope() {
  const auto pair = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
  if (!pair) die("key generation failed");
  const brisel::Bytes body = {'m', 'e', 'e', 't', ' ', 'a', 't', ' ', 'n', 'o', 'o', 'n'};
  for (const bool altered : {false, true}) {
    auto sealed = brisel::envelope::seal(body, pair->public_key.bytes, {1, 1});
    if (!sealed) die("sealing failed");
    if (altered) sealed->shares.front().y.back() ^= 1;
    const velantra_pqc::KemSecretKey key = pair->secret_key;
    ct::classify(key.bytes().data(), key.bytes().size());
    // Whether the envelope opens is public (the caller shows a message or treats the body as
    // text); the plaintext is not.
    const auto opened =
        brisel::envelope::unseal(sealed->shares, sealed->kem_ciphertext, sealed->nonce, key.bytes());
    if (ct::public_value(opened.has_value()) == altered) die("the envelope opened when it should not, or not at all");
  }
}

void check_shamir() {
  brisel::Bytes secret(32);
  velantra_pqc::random_bytes(secret);
  brisel::Bytes coefficients(secret.size() * 2);
  velantra_pqc::random_bytes(coefficients);
  ct::classify(std::span(secret));
  ct::classify(std::span(coefficients));
  auto shares = brisel::shamir::split_with_coefficients(secret, 3, 5, coefficients);
  if (!shares) die("split failed");
  // Any three shares rebuild; the x-coordinates are public, the y bytes stay secret.
  const std::vector<brisel::shamir::Share> some = {(*shares)[4], (*shares)[0], (*shares)[2]};
  auto rebuilt = brisel::shamir::reconstruct(some);
  if (!rebuilt) die("reconstruct failed");
  // Comparing with the secret here would branch on it; the library's own tests check values.
  ct::declassify(std::span(*rebuilt));
  ct::declassify(std::span(secret));
  if (*rebuilt != secret) die("the shares rebuild something else");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "envelope") {
    check_envelope();
  } else if (what == "shamir") {
    check_shamir();
  } else {
    std::fprintf(stderr, "usage: brisel_ct_check envelope|shamir\n");
    return 2;
  }
  std::printf("%s: no secret-dependent branch or index reported\n", argv[1]);
  return 0;
}
