// Known-answer records for ML-DSA and SLH-DSA: `sig` (key generation from a seed, deterministic
// signing and verification of the result) and `verify` (a verdict on given bytes).

#include <array>
#include <ostream>
#include <string>

#include "vectors.hpp"
#include "velantra_pqc/sign.hpp"

namespace velantra_pqc::vectors {
namespace {

// Rebuilds everything from seed and msg and compares byte for byte, which works only because
// signing is deterministic for these algorithms. msg has no expected size and may be empty.
template <SignAlgorithm A>
CheckResult check_sig(const Record& r) {
  const SignParams& params = sign_params(A);
  const auto seed = hex_field(r, "seed", params.key_seed_bytes);
  const auto pk = hex_field(r, "pk", params.public_key_bytes);
  const auto msg = hex_field(r, "msg");
  const auto sig = hex_field(r, "sig", params.signature_bytes);
  // The first field in this order that is missing, not hexadecimal or of the wrong size ends the
  // check, before any of them is dereferenced.
  for (const auto* field : {&seed, &pk, &msg, &sig}) {
    if (!*field) return std::unexpected(field->error());
  }

  const auto pair = sign::keypair_from_seed(A, *seed);
  if (!pair) return std::unexpected("key generation failed: " + pair.error().display());
  if (pair->public_key.bytes != *pk) return std::unexpected("generated pk differs");

  const auto made = sign::sign(pair->secret_key, *msg);
  if (!made) return std::unexpected("signing failed: " + made.error().display());
  if (made->bytes != *sig) return std::unexpected("signature differs");

  // By this point the key and signature equal the record's own pk and sig, so this call also
  // verifies the given bytes.
  const auto ok = sign::verify(pair->public_key, *msg, *made);
  if (!ok) return std::unexpected("verification failed: " + ok.error().display());
  // An error and a false verdict are separate outcomes of verify, and each gets its own message.
  if (!*ok) return std::unexpected(std::string("signature does not verify"));
  return {};
}

// pk and sig come without a size check, because a record may deliberately carry wrong lengths to
// see them rejected.
template <SignAlgorithm A>
CheckResult check_verify(const Record& r) {
  const SignParams& params = sign_params(A);
  const auto c = read_verify_case(r);
  if (!c) return std::unexpected(c.error());

  const auto got = sign::verify(SignPublicKey{c->pk, A}, c->msg, Signature{c->sig, A});
  // A verdict passes when it equals the record's flag: false passes with valid = 0, while false
  // with valid = 1 reports "verified as false".
  if (got) {
    if (*got != c->valid)
      return std::unexpected(std::string(*got ? "verified as true" : "verified as false"));
    return {};
  }
  // An error is a rejection, acceptable only for an invalid record whose bytes cannot be used:
  // wrong sizes, or an ML-DSA hint encoding that does not decode.
  const bool sizes_wrong = c->pk.size() != params.public_key_bytes || c->sig.size() != params.signature_bytes;
  // Compares with the one specific decode error; other errors on bytes of the right size are not
  // excused.
  const bool undecodable = got.error() == PqcError::verify("signature decode failed");
  // With valid = 0, a signature one byte short may end in an error and still pass. With valid = 1
  // an error fails whatever the sizes are.
  if (c->valid || !(sizes_wrong || undecodable))
    return std::unexpected("unexpected error: " + got.error().display());
  return {};
}

// Each record gets a new seed and message. value() throws if key generation or signing fails, so a
// record is written only once both have succeeded.
template <SignAlgorithm A>
void gen_sig(std::ostream& out, std::size_t count) {
  const SignParams& params = sign_params(A);
  out << "# " << params.name << " sig records from fresh random seeds and messages.\n";
  for (std::size_t i = 0; i < count; ++i) {
    // The seed length differs between algorithms and is read from the parameters at run time,
    // hence a sized buffer rather than a fixed array.
    SecretBytes seed(params.key_seed_bytes);
    random_bytes(seed.span());
    const Bytes msg = random_message();
    const SignKeypair pair = sign::keypair_from_seed(A, seed.view()).value();
    const Signature signature = sign::sign(pair.secret_key, msg).value();
    put_record_start(out, params.name, "sig", i);
    put_field(out, "seed", seed.view());
    put_field(out, "pk", pair.public_key.bytes);
    put_field(out, "msg", msg);
    put_field(out, "sig", signature.bytes);
  }
}

// These variable templates take the name and the function from the same A, so a table entry cannot
// pair one algorithm's name with another's check.
template <SignAlgorithm A>
constexpr CheckHandler sig_check{sign_params(A).name, "sig", check_sig<A>};
template <SignAlgorithm A>
constexpr CheckHandler verify_check{sign_params(A).name, "verify", check_verify<A>};
template <SignAlgorithm A>
constexpr GenHandler sig_gen{sign_params(A).name, gen_sig<A>};

// An algorithm needs an entry in both halves to have its sig and its verify records checked; a
// missing one is reported by check_records as having no check.
constexpr std::array kChecks = {
    sig_check<SignAlgorithm::MlDsa44>,
    sig_check<SignAlgorithm::MlDsa65>,
    sig_check<SignAlgorithm::MlDsa87>,
    sig_check<SignAlgorithm::SlhDsaShake128f>,
    sig_check<SignAlgorithm::SlhDsaShake256s>,
    verify_check<SignAlgorithm::MlDsa44>,
    verify_check<SignAlgorithm::MlDsa65>,
    verify_check<SignAlgorithm::MlDsa87>,
    verify_check<SignAlgorithm::SlhDsaShake128f>,
    verify_check<SignAlgorithm::SlhDsaShake256s>,
};

// Only sig records are generated here, since find_gen selects by algorithm and has no op to choose
// with.
constexpr std::array kGens = {
    sig_gen<SignAlgorithm::MlDsa44>,         sig_gen<SignAlgorithm::MlDsa65>,
    sig_gen<SignAlgorithm::MlDsa87>,         sig_gen<SignAlgorithm::SlhDsaShake128f>,
    sig_gen<SignAlgorithm::SlhDsaShake256s>,
};

}  // namespace

std::span<const CheckHandler> sign_check_handlers() {
  return kChecks;
}
// gen_algorithms also walks this span, so the order of the table is the order in which names
// appear in the usage text.
std::span<const GenHandler> sign_gen_handlers() {
  return kGens;
}

}  // namespace velantra_pqc::vectors
