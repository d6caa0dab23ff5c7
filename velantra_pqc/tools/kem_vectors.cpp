// Known-answer records for ML-KEM: `kem` (key generation, encapsulation with a given message
// and decapsulation), `kem-reject` (implicit rejection of an altered ciphertext) and
// `kem-bad-ek` (encapsulation keys that must be refused).

#include <array>
#include <ostream>

#include "mlkem.hpp"
#include "vectors.hpp"
#include "velantra_pqc/kem.hpp"

namespace velantra_pqc::vectors {
namespace {

// The seed is d followed by z in equal halves; the checks join them and gen_kem splits them with
// this one size.
constexpr std::size_t kHalfSeedBytes = mlkem::kSeedBytes / 2;

// Callers pass d first and z second. Swapping them would give a seed of the right length but a
// different key.
Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// expect_decapsulation runs the public decapsulation with the seed d ‖ z and compares with ss.
CheckResult expect_decapsulation(KemLevel level, ByteView seed, const Bytes& ct, const Bytes& ss) {
  // An altered ciphertext is not expected to raise an error: implicit rejection still returns a
  // secret, just a different one. That is why one comparison serves both kem and kem-reject
  // records, with ss holding whichever secret is due.
  const auto got = kem::decapsulate(KemSecretKey(seed, level), KemCiphertext{ct, level});
  if (!got) return std::unexpected("decapsulation failed: " + got.error().display());
  if (!ct_equal(got->bytes(), ss)) return std::unexpected("decapsulated ss differs: " + to_hex(got->bytes()));
  return {};
}

// Runs key generation, encapsulation and decapsulation in that order and stops at the first
// difference, so the message names the earliest stage that went wrong.
template <KemLevel L>
CheckResult check_kem(const Record& r) {
  const auto d = hex_field(r, "d", kHalfSeedBytes);
  const auto z = hex_field(r, "z", kHalfSeedBytes);
  // ek and ct are read without an expected size; a wrong length shows up as a difference in the
  // comparisons below.
  const auto ek = hex_field(r, "ek");
  const auto m = hex_field(r, "m", mlkem::kMessageBytes);
  const auto ct = hex_field(r, "ct");
  const auto ss = hex_field(r, "ss", kKemSharedSecretBytes);
  // All fields must hold a value before any is dereferenced, since reading an std::expected that
  // holds an error is undefined. The first bad field in this order is the one reported.
  for (const auto* field : {&d, &z, &ek, &m, &ct, &ss}) {
    if (!*field) return std::unexpected(field->error());
  }
  const Bytes seed = concat(*d, *z);

  const auto pair = kem::keypair_from_seed(L, seed);
  if (!pair) return std::unexpected("key generation failed: " + pair.error().display());
  if (pair->public_key.bytes != *ek) return std::unexpected("generated ek differs");

  // mlkem::encapsulate returns its result directly, with no error to test, so the key is checked
  // before the call.
  if (!mlkem::check_encapsulation_key(L, *ek)) return std::unexpected("ek refused by the modulus check");
  // The lower-level function is used because it accepts the message m, which makes ct and ss
  // reproducible; kem::encapsulate takes only the public key. first needs at least kMessageBytes
  // bytes, which the sized hex_field call for m has ensured.
  const auto e = mlkem::encapsulate(L, *ek, std::span<const std::uint8_t>(*m).first<mlkem::kMessageBytes>());
  if (e.ciphertext != *ct) return std::unexpected("encapsulated ct differs");
  if (!ct_equal(e.shared_secret.view(), *ss)) return std::unexpected("encapsulated ss differs");

  return expect_decapsulation(L, seed, *ct, *ss);
}

// Needs no ek or m: the secret key is rebuilt from d and z alone, and the record's ct is
// decapsulated as it stands.
template <KemLevel L>
CheckResult check_kem_reject(const Record& r) {
  const auto d = hex_field(r, "d", kHalfSeedBytes);
  const auto z = hex_field(r, "z", kHalfSeedBytes);
  const auto ct = hex_field(r, "ct");
  const auto ss = hex_field(r, "ss", kKemSharedSecretBytes);
  for (const auto* field : {&d, &z, &ct, &ss}) {
    if (!*field) return std::unexpected(field->error());
  }
  return expect_decapsulation(L, concat(*d, *z), *ct, *ss);
}

// Here success is the failing case. ek is read without a size so that keys of a wrong length also
// reach the public encapsulation and are refused there.
template <KemLevel L>
CheckResult check_kem_bad_ek(const Record& r) {
  const auto ek = hex_field(r, "ek");
  if (!ek) return std::unexpected(ek.error());
  const auto e = kem::encapsulate(KemPublicKey{*ek, L});
  if (e) return std::unexpected(std::string("encapsulation to a bad ek succeeded"));
  // The exact error is required, so a refusal for some other reason does not count as a pass.
  if (e.error() != PqcError::encapsulate("invalid key")) {
    return std::unexpected("wrong error: " + e.error().display());
  }
  return {};
}

template <KemLevel L>
void gen_kem(std::ostream& out, std::size_t count) {
  const std::string_view alg = kem_params(L).name;
  out << "# " << alg << " kem records from fresh random d, z and m.\n";
  for (std::size_t i = 0; i < count; ++i) {
    std::array<std::uint8_t, mlkem::kSeedBytes> seed;
    std::array<std::uint8_t, mlkem::kMessageBytes> m;
    random_bytes(seed);
    random_bytes(m);
    const Bytes ek = mlkem::generate_key(L, seed);
    const mlkem::Encapsulation e = mlkem::encapsulate(L, ek, m);
    put_record_start(out, alg, "kem", i);
    // The fields are exactly those check_kem reads, with the same halves of the seed, so the
    // output can be fed straight back to the checker.
    put_field(out, "d", std::span(seed).template first<kHalfSeedBytes>());
    put_field(out, "z", std::span(seed).template last<kHalfSeedBytes>());
    put_field(out, "ek", ek);
    put_field(out, "m", m);
    put_field(out, "ct", e.ciphertext);
    put_field(out, "ss", e.shared_secret.view());
  }
}

// find_check matches on name and op together, so each level needs its own entry for each of the
// three ops.
constexpr std::array kChecks = {
    CheckHandler{kem_params(KemLevel::MlKem512).name, "kem", check_kem<KemLevel::MlKem512>},
    CheckHandler{kem_params(KemLevel::MlKem768).name, "kem", check_kem<KemLevel::MlKem768>},
    CheckHandler{kem_params(KemLevel::MlKem1024).name, "kem", check_kem<KemLevel::MlKem1024>},
    CheckHandler{kem_params(KemLevel::MlKem512).name, "kem-reject", check_kem_reject<KemLevel::MlKem512>},
    CheckHandler{kem_params(KemLevel::MlKem768).name, "kem-reject", check_kem_reject<KemLevel::MlKem768>},
    CheckHandler{kem_params(KemLevel::MlKem1024).name, "kem-reject", check_kem_reject<KemLevel::MlKem1024>},
    CheckHandler{kem_params(KemLevel::MlKem512).name, "kem-bad-ek", check_kem_bad_ek<KemLevel::MlKem512>},
    CheckHandler{kem_params(KemLevel::MlKem768).name, "kem-bad-ek", check_kem_bad_ek<KemLevel::MlKem768>},
    CheckHandler{kem_params(KemLevel::MlKem1024).name, "kem-bad-ek", check_kem_bad_ek<KemLevel::MlKem1024>},
};

// find_gen looks up by algorithm name alone, so one generator per level can be reached; it writes
// kem records, not the two rejection kinds.
constexpr std::array kGens = {
    GenHandler{kem_params(KemLevel::MlKem512).name, gen_kem<KemLevel::MlKem512>},
    GenHandler{kem_params(KemLevel::MlKem768).name, gen_kem<KemLevel::MlKem768>},
    GenHandler{kem_params(KemLevel::MlKem1024).name, gen_kem<KemLevel::MlKem1024>},
};

}  // namespace

// The tables are private to this source file and have static storage, so the returned span, and
// pointers to its handlers, stay valid for the whole run.
std::span<const CheckHandler> kem_check_handlers() {
  return kChecks;
}
std::span<const GenHandler> kem_gen_handlers() {
  return kGens;
}

}  // namespace velantra_pqc::vectors
