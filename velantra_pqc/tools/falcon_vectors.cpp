// Known-answer records for Falcon: `falcon-keypair` (an encoded private key decodes and gives
// exactly the given public key) and `verify` (a verdict on given bytes, in any of Falcon's
// signature encodings). Falcon signatures are randomised, so gen writes `verify` records
// (valid = 1) signed by our own key generation and signing, for other implementations to check.

#include <array>
#include <ostream>
#include <string>

#include "falcon.hpp"
#include "vectors.hpp"
#include "velantra_pqc/sign.hpp"

namespace velantra_pqc::vectors {
namespace {

constexpr unsigned logn_of(SignAlgorithm algorithm) {
  return algorithm == SignAlgorithm::Falcon1024 ? falcon::kFalcon1024.logn : falcon::kFalcon512.logn;
}

template <SignAlgorithm A>
CheckResult check_keypair(const Record& r) {
  const SignParams& params = sign_params(A);
  const auto sk = hex_field(r, "sk", params.secret_key_bytes);
  const auto pk = hex_field(r, "pk", params.public_key_bytes);
  for (const auto* field : {&sk, &pk}) {
    if (!*field) return std::unexpected(field->error());
  }
  const auto computed = falcon::public_key_from_private(logn_of(A), *sk);
  if (!computed) return std::unexpected("sk refused: " + computed.error().display());
  if (*computed != *pk) return std::unexpected(std::string("public key computed from sk differs"));
  return {};
}

template <SignAlgorithm A>
CheckResult check_verify(const Record& r) {
  const auto c = read_verify_case(r);
  if (!c) return std::unexpected(c.error());
  // Through the public wrapper, as callers verify; Falcon answers every input with a verdict.
  const auto got = sign::verify(SignPublicKey{c->pk, A}, c->msg, Signature{c->sig, A});
  if (!got) return std::unexpected("verification raised an error: " + got.error().display());
  if (*got != c->valid) return std::unexpected(std::string(*got ? "verified as true" : "verified as false"));
  return {};
}

template <SignAlgorithm A>
void gen_verify(std::ostream& out, std::size_t count) {
  const SignParams& params = sign_params(A);
  out << "# " << params.name << " verify records (valid = 1): fresh key pairs and random messages,\n"
      << "# signed in the fixed-width encoding.\n";
  for (std::size_t i = 0; i < count; ++i) {
    const SignKeypair pair = sign::keypair(A).value();
    const Bytes msg = random_message();
    const Signature signature = sign::sign(pair.secret_key, msg).value();
    put_record_start(out, params.name, "verify", i);
    put_field(out, "pk", pair.public_key.bytes);
    put_field(out, "msg", msg);
    put_field(out, "sig", signature.bytes);
    out << "valid = 1\n";
  }
}

constexpr std::array kChecks = {
    CheckHandler{sign_params(SignAlgorithm::Falcon512).name, "falcon-keypair",
                 check_keypair<SignAlgorithm::Falcon512>},
    CheckHandler{sign_params(SignAlgorithm::Falcon1024).name, "falcon-keypair",
                 check_keypair<SignAlgorithm::Falcon1024>},
    CheckHandler{sign_params(SignAlgorithm::Falcon512).name, "verify",
                 check_verify<SignAlgorithm::Falcon512>},
    CheckHandler{sign_params(SignAlgorithm::Falcon1024).name, "verify",
                 check_verify<SignAlgorithm::Falcon1024>},
};

constexpr std::array kGens = {
    GenHandler{sign_params(SignAlgorithm::Falcon512).name, gen_verify<SignAlgorithm::Falcon512>},
    GenHandler{sign_params(SignAlgorithm::Falcon1024).name, gen_verify<SignAlgorithm::Falcon1024>},
};

}  // namespace

std::span<const CheckHandler> falcon_check_handlers() {
  return kChecks;
}
std::span<const GenHandler> falcon_gen_handlers() {
  return kGens;
}

}  // namespace velantra_pqc::vectors
