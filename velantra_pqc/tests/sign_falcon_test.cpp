// Falcon through the signature wrapper: what the Tarn handshake and certificates rely on.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "falcon.hpp"
#include "vectors.hpp"
#include "velantra_pqc/sign.hpp"

namespace velantra_pqc {
namespace {

constexpr SignAlgorithm kFalcons[] = {SignAlgorithm::Falcon512, SignAlgorithm::Falcon1024};

const Bytes kMessage = {'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 't', 'e'};

// Runs the whole path for both degrees: make a pair, sign, verify. The algorithm tag has to travel
// with the key and signature, since later calls read it from the public or secret key.
TEST(SignFalcon, keys_and_signatures_have_the_table_sizes) {
  for (const SignAlgorithm algorithm : kFalcons) {
    const SignParams& p = sign_params(algorithm);
    SCOPED_TRACE(p.name);
    auto pair = sign::keypair(algorithm);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->public_key.bytes.size(), p.public_key_bytes);
    EXPECT_EQ(pair->public_key.algorithm, algorithm);
    EXPECT_EQ(pair->secret_key.bytes().size(), p.secret_key_bytes);
    EXPECT_EQ(pair->secret_key.algorithm(), algorithm);
    auto signature = sign::sign(pair->secret_key, kMessage);
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->bytes.size(), p.signature_bytes);
    EXPECT_EQ(signature->algorithm, algorithm);
    auto ok = sign::verify(pair->public_key, kMessage, *signature);
    // The outer result says whether the check could run, the inner bool whether the signature
    // holds. Both need testing, because a result holding false still has a value.
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
  }
}

// Falcon signing draws a fresh nonce for each signature, so equal bytes from two calls would mean
// the nonce was reused. Callers must not compare or cache Falcon signatures by their bytes.
TEST(SignFalcon, signatures_differ_between_calls_and_both_verify) {
  const SignKeypair pair = sign::keypair(SignAlgorithm::Falcon512).value();
  const Signature a = sign::sign(pair.secret_key, kMessage).value();
  const Signature b = sign::sign(pair.secret_key, kMessage).value();
  EXPECT_NE(a.bytes, b.bytes);
  // Comparing with Result<bool>(true) rules out an error and a false answer in one step.
  EXPECT_EQ(sign::verify(pair.public_key, kMessage, a), Result<bool>(true));
  EXPECT_EQ(sign::verify(pair.public_key, kMessage, b), Result<bool>(true));
}

// Falcon verification answers false even for empty or badly sized input. The ML-DSA and SLH-DSA
// paths differ here: they return a Verify error for wrong sizes.
TEST(SignFalcon, every_failure_is_false_not_an_error) {
  const SignKeypair pair = sign::keypair(SignAlgorithm::Falcon512).value();
  const Signature signature = sign::sign(pair.secret_key, kMessage).value();
  Bytes changed = kMessage;
  changed[3] ^= 1;
  Bytes cut = signature.bytes;
  cut.pop_back();
  struct Row {
    const char* name;
    Bytes key;
    SignAlgorithm key_algorithm;
    Bytes message;
    Bytes signature;
  };
  const Bytes& pk = pair.public_key.bytes;
  const Bytes& sig = signature.bytes;
  const Row rows[] = {
      {"empty public key", {}, SignAlgorithm::Falcon512, kMessage, sig},
      {"another message", pk, SignAlgorithm::Falcon512, Bytes{'o', 't', 'h', 'e', 'r'}, sig},
      {"one message byte changed", pk, SignAlgorithm::Falcon512, changed, sig},
      {"signature cut short", pk, SignAlgorithm::Falcon512, kMessage, cut},
      {"empty signature", pk, SignAlgorithm::Falcon512, kMessage, {}},
      {"key read as the other degree", pk, SignAlgorithm::Falcon1024, kMessage, sig},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The signature's tag stays Falcon512 in each row, so the last row differs from a valid call
    // only in the key's tag: 897 key bytes are read as Falcon-1024, which needs 1793.
    const auto ok = sign::verify(SignPublicKey{row.key, row.key_algorithm}, row.message,
                                 Signature{row.signature, SignAlgorithm::Falcon512});
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_FALSE(*ok);
  }
}

TEST(SignFalcon, the_key_decides_the_algorithm_not_the_signature_tag) {
  const SignKeypair pair = sign::keypair(SignAlgorithm::Falcon512).value();
  Signature signature = sign::sign(pair.secret_key, kMessage).value();
  // The signature bytes stay valid and only the label is wrong, so a verifier that chose its
  // algorithm by this label would fail the check below.
  signature.algorithm = SignAlgorithm::SlhDsaShake128f;
  EXPECT_EQ(sign::verify(pair.public_key, kMessage, signature), Result<bool>(true));
}

TEST(SignFalcon, unusable_secret_keys_are_sign_errors) {
  const SignKeypair pair = sign::keypair(SignAlgorithm::Falcon512).value();
  // One byte short of the 1281 that a Falcon-512 secret key takes.
  Bytes short_key(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end() - 1);
  Bytes wrong_header(pair.secret_key.bytes().begin(), pair.secret_key.bytes().end());
  // The length stays right, so only the header can give this key away. A Falcon private key starts
  // with 0x50 plus logn: 0x59 for degree 512, while 0x5a belongs to degree 1024.
  wrong_header[0] = 0x5a;
  for (const Bytes& key : {short_key, wrong_header, Bytes{}}) {
    const auto signature = sign::sign(SignSecretKey(key, SignAlgorithm::Falcon512), kMessage);
    ASSERT_FALSE(signature.has_value());
    // The three faults share one text, so callers can't tell from the error what was wrong with
    // the key.
    EXPECT_EQ(signature.error(), PqcError::sign("invalid private key"));
  }
  // A Falcon-512 key presented as Falcon-1024 has the wrong size for it.
  const auto crossed =
      sign::sign(SignSecretKey(pair.secret_key.bytes(), SignAlgorithm::Falcon1024), kMessage);
  ASSERT_FALSE(crossed.has_value());
  EXPECT_EQ(crossed.error().kind, PqcErrorKind::Sign);
}

TEST(SignFalcon, seeded_key_generation_is_the_engines) {
  Bytes seed(falcon::kSeedBytes);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
  const SignKeypair a = sign::keypair_from_seed(SignAlgorithm::Falcon512, seed).value();
  // The 9 is logn, as 2^9 = 512. first<> turns the run-time sized span into the fixed-size one the
  // engine takes, and needs at least kSeedBytes bytes in seed.
  const auto engine = falcon::keygen(9, std::span<const std::uint8_t>(seed).first<falcon::kSeedBytes>());
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(a.public_key.bytes, engine->public_key);
  // Matching both halves shows that the wrapper passes the seed on unchanged and adds no
  // randomness of its own.
  EXPECT_TRUE(ct_equal(a.secret_key.bytes(), engine->private_key.view()));
  const auto wrong = sign::keypair_from_seed(SignAlgorithm::Falcon512, Bytes(47, 1));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, PqcErrorKind::KeyGen);
}

// Keys made by another implementation (the known-answer file's key pairs) sign, and the
// signatures verify under their public keys, in every encoding the verifier accepts.
TEST(SignFalcon, keys_made_elsewhere_sign_and_verify) {
  std::ifstream in(std::string(VELANTRA_TEST_DATA_DIR) + "/falcon.rsp");
  ASSERT_TRUE(in.good());
  const auto records = vectors::read_records(in, "falcon.rsp");
  int keys = 0;
  for (const auto& record : records) {
    const std::string* op = record.find("op");
    // The file may hold other kinds of record; those, and records with no op, are skipped and not
    // counted.
    if (op == nullptr || *op != "falcon-keypair") continue;
    // A key pair record must carry alg and count, as both are dereferenced without a test. Any alg
    // other than Falcon-1024 is taken as Falcon-512.
    const SignAlgorithm algorithm =
        *record.find("alg") == "Falcon-1024" ? SignAlgorithm::Falcon1024 : SignAlgorithm::Falcon512;
    SCOPED_TRACE(*record.find("alg") + " " + *record.find("count"));
    const auto sk = vectors::hex_field(record, "sk");
    const auto pk = vectors::hex_field(record, "pk");
    ASSERT_TRUE(sk && pk);
    const auto signature = sign::sign(SignSecretKey(*sk, algorithm), kMessage);
    ASSERT_TRUE(signature.has_value()) << signature.error().display();
    EXPECT_EQ(sign::verify(SignPublicKey{*pk, algorithm}, kMessage, *signature), Result<bool>(true));

    const unsigned logn = algorithm == SignAlgorithm::Falcon1024 ? 10 : 9;
    falcon::DecodedSignature decoded;
    // Splits the wrapper's signature into nonce and s2, so that the same signature can be written
    // again in other formats without signing afresh.
    ASSERT_TRUE(falcon::decode_signature(logn, signature->bytes, decoded));
    for (const auto format : {falcon::SignatureFormat::Compressed, falcon::SignatureFormat::Padded}) {
      Bytes encoded;
      // Only the first 2^logn coefficients belong to the signature: 512 for logn 9, 1024 for logn
      // 10. The span cuts s2 to that length.
      ASSERT_TRUE(falcon::encode_signature(
          logn, format, decoded.nonce,
          std::span<const std::int16_t>(decoded.s2.data(), std::size_t{1} << logn), encoded));
      EXPECT_EQ(sign::verify(SignPublicKey{*pk, algorithm}, kMessage, Signature{encoded, algorithm}),
                Result<bool>(true));
    }
    ++keys;
  }
  // Without this count, a data file with no matching records would skip the loop body and pass.
  // Change the number together with the file.
  EXPECT_EQ(keys, 6);
}

}  // namespace
}  // namespace velantra_pqc
