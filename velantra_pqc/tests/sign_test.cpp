/*
 * Takes ML-DSA and SLH-DSA through the signature wrapper, from key generation to signing and
 * verification, and checks the size table for Falcon as well. Many cases start from a key pair
 * made from a fixed seed, so their keys and signatures are the same on each run. Verification has
 * three outcomes that the tests keep apart: true, false for well-formed input that doesn't match,
 * and a Verify error for input of the wrong size or that can't be decoded. The shared message is
 * constant, and tests that alter it work on copies.
 */
#include "velantra_pqc/sign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velantra_pqc {
namespace {

// The families this module implements itself; Falcon has its own tests.
constexpr SignAlgorithm kOwnAlgorithms[] = {
    SignAlgorithm::MlDsa44,         SignAlgorithm::MlDsa65,         SignAlgorithm::MlDsa87,
    SignAlgorithm::SlhDsaShake128f, SignAlgorithm::SlhDsaShake256s,
};

// Signing with SHAKE-256s takes seconds even in an optimised build; the sanitizer build would
// take minutes. Its signing is covered by the known-answer check, its verification below.
constexpr SignAlgorithm kQuickAlgorithms[] = {
    SignAlgorithm::MlDsa44,
    SignAlgorithm::MlDsa65,
    SignAlgorithm::MlDsa87,
    SignAlgorithm::SlhDsaShake128f,
};

// Makes repeatable filler bytes. Each step adds 31 and wraps at 256: start 7 gives 7, 38, 69, and
// index 9 gives 286, stored as 30. As 31 is odd, the first 256 bytes are all different.
Bytes pattern(std::size_t size, std::uint8_t start) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(start + 31 * i);
  return b;
}

const Bytes kMessage = pattern(100, 7);

// The same algorithm gives the same pair on each call, because the seed is fixed and sized from
// the table. EXPECT is used since a failing ASSERT returns without a value, which a function
// returning a key pair can't do.
SignKeypair fixed_keypair(SignAlgorithm algorithm) {
  auto pair = sign::keypair_from_seed(algorithm, pattern(sign_params(algorithm).key_seed_bytes, 1));
  EXPECT_TRUE(pair.has_value());
  return std::move(*pair);
}

// Takes any Result type, whatever value it would hold. A failing ASSERT leaves only this helper
// and not the calling test, so callers that read the error afterwards test the result again first.
void expect_error(const auto& result, PqcErrorKind kind, const std::string& text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().text, text);
}

TEST(Sign, size_table_matches_the_standards) {
  struct Row {
    SignAlgorithm algorithm;
    std::string_view name;
    std::size_t public_key, secret_key, signature;
  };
  const Row rows[] = {
      {SignAlgorithm::MlDsa44, "ML-DSA-44", 1312, 32, 2420},
      {SignAlgorithm::MlDsa65, "ML-DSA-65", 1952, 32, 3309},
      {SignAlgorithm::MlDsa87, "ML-DSA-87", 2592, 32, 4627},
      {SignAlgorithm::SlhDsaShake128f, "SLH-DSA-SHAKE-128f", 32, 64, 17088},
      {SignAlgorithm::SlhDsaShake256s, "SLH-DSA-SHAKE-256s", 64, 128, 29792},
      {SignAlgorithm::Falcon512, "Falcon-512", 897, 1281, 809},
      {SignAlgorithm::Falcon1024, "Falcon-1024", 1793, 2305, 1577},
  };
  // Has to stop the test on a mismatch, because the loop uses one index for both tables. A new
  // algorithm needs a row here.
  ASSERT_EQ(std::size(rows), kSignAlgorithms.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Pins each enumerator to its place in the table, so reordering the enum or kSignAlgorithms
    // fails here: Falcon512 must stay 5.
    EXPECT_EQ(static_cast<std::size_t>(row.algorithm), i);
    EXPECT_EQ(kSignAlgorithms[i], row.algorithm);
    const SignParams& p = sign_params(row.algorithm);
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.public_key_bytes, row.public_key);
    EXPECT_EQ(p.secret_key_bytes, row.secret_key);
    EXPECT_EQ(p.signature_bytes, row.signature);
  }
}

TEST(Sign, keypair_gives_exact_sizes_and_fresh_keys) {
  for (SignAlgorithm algorithm : kOwnAlgorithms) {
    const SignParams& p = sign_params(algorithm);
    SCOPED_TRACE(p.name);
    if (algorithm == SignAlgorithm::SlhDsaShake256s) continue;  // seconds under the sanitizers
    auto a = sign::keypair(algorithm);
    auto b = sign::keypair(algorithm);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->public_key.algorithm, algorithm);
    EXPECT_EQ(a->secret_key.algorithm(), algorithm);
    EXPECT_EQ(a->public_key.bytes.size(), p.public_key_bytes);
    EXPECT_EQ(a->secret_key.bytes().size(), p.secret_key_bytes);
    EXPECT_NE(a->public_key.bytes, b->public_key.bytes);
    // Compares with the key's own operator and reports only true or false, so a failure doesn't
    // print key bytes.
    EXPECT_FALSE(a->secret_key == b->secret_key);
  }
}

TEST(Sign, slh_dsa_keys_are_laid_out_as_seed_then_root) {
  const SignKeypair pair = fixed_keypair(SignAlgorithm::SlhDsaShake128f);
  // Must repeat the seed that fixed_keypair uses. For 128f it is three 16-byte parts, 48 bytes in
  // all.
  const Bytes seed = pattern(48, 1);
  const ByteView sk = pair.secret_key.bytes();
  EXPECT_EQ(Bytes(sk.begin(), sk.begin() + 48), seed);                 // SK.seed || SK.prf || PK.seed
  // Bytes 32 to 63 of the secret key are the whole public key. PK.seed, at 32 to 47, is therefore
  // covered by both checks.
  EXPECT_EQ(Bytes(sk.begin() + 32, sk.end()), pair.public_key.bytes);  // PK.seed || PK.root
}

TEST(Sign, signing_is_deterministic_and_round_trips) {
  for (SignAlgorithm algorithm : kQuickAlgorithms) {
    SCOPED_TRACE(sign_params(algorithm).name);
    const SignKeypair pair = fixed_keypair(algorithm);
    auto first = sign::sign(pair.secret_key, kMessage);
    auto second = sign::sign(pair.secret_key, kMessage);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->algorithm, algorithm);
    EXPECT_EQ(first->bytes.size(), sign_params(algorithm).signature_bytes);
    // Signing draws no randomness here, unlike Falcon, so the same key and message must give
    // identical bytes. Other tests in this file build on that.
    EXPECT_EQ(first->bytes, second->bytes);
    auto ok = sign::verify(pair.public_key, kMessage, *first);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);

    // An empty message is a message like any other.
    auto empty = sign::sign(pair.secret_key, {});
    ASSERT_TRUE(empty.has_value());
    // Guards against a signer that drops the message: verification alone could still pass if both
    // sides ignored it.
    EXPECT_NE(empty->bytes, first->bytes);
    EXPECT_EQ(sign::verify(pair.public_key, {}, *empty), Result<bool>(true));
  }
}

TEST(Sign, tampering_makes_verification_false) {
  for (SignAlgorithm algorithm : kQuickAlgorithms) {
    SCOPED_TRACE(sign_params(algorithm).name);
    const SignKeypair pair = fixed_keypair(algorithm);
    // Comes from fresh randomness and not the fixed seed, otherwise it would be the same key as
    // pair.
    const SignKeypair other = sign::keypair(algorithm).value();
    const Signature good = sign::sign(pair.secret_key, kMessage).value();

    Bytes changed_message = kMessage;
    changed_message[50] ^= 0x01;
    Signature first_byte = good;
    first_byte.bytes[0] ^= 0x01;  // challenge hash / randomiser R
    // The middle lies outside the parts that must decode strictly. For ML-DSA-44 it is byte 1210,
    // inside z, which runs from 32 to 2335; for SHAKE-128f it is byte 8544, past the FORS part
    // that ends at 3712.
    Signature middle_byte = good;
    middle_byte.bytes[good.bytes.size() / 2] ^= 0x10;  // response z / hypertree
    Bytes shorter_message(kMessage.begin(), kMessage.end() - 1);

    // Holds references to avoid copying large signatures for each row. The locals above must
    // therefore outlive the rows, and the table can't hold temporaries.
    struct Row {
      const char* name;
      const SignPublicKey& key;
      const Bytes& message;
      const Signature& signature;
    };
    const Row rows[] = {
        {"message byte flipped", pair.public_key, changed_message, good},
        {"message cut short", pair.public_key, shorter_message, good},
        {"signature first byte flipped", pair.public_key, kMessage, first_byte},
        {"signature middle byte flipped", pair.public_key, kMessage, middle_byte},
        {"another key", other.public_key, kMessage, good},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      auto result = sign::verify(row.key, row.message, row.signature);
      // Lengths and encoding are still valid, so tampering has to give a plain false. An error
      // here would mean that the input was refused before the real check.
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_FALSE(*result);
    }
  }
}

TEST(Sign, verify_takes_the_algorithm_from_the_key) {
  const SignKeypair pair = fixed_keypair(SignAlgorithm::MlDsa44);
  Signature signature = sign::sign(pair.secret_key, kMessage).value();
  // The two algorithms differ in size, 2420 against 17088 bytes, so trusting this label would also
  // make the length check fail.
  signature.algorithm = SignAlgorithm::SlhDsaShake128f;
  EXPECT_EQ(sign::verify(pair.public_key, kMessage, signature), Result<bool>(true));
}

TEST(Sign, wrong_sizes_fail_before_any_work_with_fixed_texts) {
  struct Row {
    const char* name;
    SignAlgorithm algorithm;
    std::size_t secret_key;
    std::string text;
    std::string display;
  };
  const Row rows[] = {
      {"ML-DSA-44 seed one short", SignAlgorithm::MlDsa44, 31, "invalid seed size",
       "signing failed: invalid seed size"},
      {"ML-DSA-87 seed one long", SignAlgorithm::MlDsa87, 33, "invalid seed size",
       "signing failed: invalid seed size"},
      {"ML-DSA-65 empty key", SignAlgorithm::MlDsa65, 0, "invalid seed size",
       "signing failed: invalid seed size"},
      {"SLH-DSA-128f key one short", SignAlgorithm::SlhDsaShake128f, 63, "invalid signing key",
       "signing failed: invalid signing key"},
      {"SLH-DSA-256s key of 128f size", SignAlgorithm::SlhDsaShake256s, 64, "invalid signing key",
       "signing failed: invalid signing key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Building a key of the wrong size is allowed; the size is checked when signing. An ML-DSA
    // secret key is its 32-byte seed, which is why its error text speaks of a seed and the SLH-DSA
    // one of a signing key.
    const SignSecretKey key(pattern(row.secret_key, 3), row.algorithm);
    auto result = sign::sign(key, kMessage);
    expect_error(result, PqcErrorKind::Sign, row.text);
    // expect_error may have failed and returned, and a result holding a value has no error to
    // read.
    if (!result) {
      EXPECT_EQ(result.error().display(), row.display);
    }
  }

  for (SignAlgorithm algorithm : kOwnAlgorithms) {
    SCOPED_TRACE(sign_params(algorithm).name);
    // Both neighbours of the right size are refused: for SHAKE-128f, 47 and 49 bytes. A long seed
    // is not cut to fit.
    const std::size_t size = sign_params(algorithm).key_seed_bytes;
    expect_error(sign::keypair_from_seed(algorithm, pattern(size - 1, 0)), PqcErrorKind::KeyGen,
                 "invalid seed size");
    expect_error(sign::keypair_from_seed(algorithm, pattern(size + 1, 0)), PqcErrorKind::KeyGen,
                 "invalid seed size");
  }
}

TEST(Sign, verify_rejects_unusable_inputs_with_errors) {
  const SignKeypair ml = fixed_keypair(SignAlgorithm::MlDsa44);
  const Signature ml_sig = sign::sign(ml.secret_key, kMessage).value();
  // The SLH-DSA inputs are filler of the right length, not a real key and signature. That is
  // enough, as each row is refused for its size, and it saves the cost of signing.
  const SignPublicKey slh_key{pattern(32, 9), SignAlgorithm::SlhDsaShake128f};
  const Signature slh_sig{pattern(17088, 4), SignAlgorithm::SlhDsaShake128f};
  const SignPublicKey slh256_key{pattern(64, 9), SignAlgorithm::SlhDsaShake256s};

  // Works on a copy. Shrinking drops bytes from the end and growing adds zeros, so the original
  // stays usable for other rows.
  auto resized_key = [](const SignPublicKey& k, std::size_t size) {
    SignPublicKey out = k;
    out.bytes.resize(size);
    return out;
  };
  auto resized_sig = [](const Signature& s, std::size_t size) {
    Signature out = s;
    out.bytes.resize(size);
    return out;
  };

  // Rows where both inputs are bad fix the order of the checks through the text expected: ML-DSA
  // looks at the signature size first, SLH-DSA at the key first. Swapping the checks would change
  // what callers see.
  struct Row {
    const char* name;
    SignPublicKey key;
    Signature signature;
    std::string text;
  };
  const Row rows[] = {
      {"ML-DSA-44 signature one short", ml.public_key, resized_sig(ml_sig, 2419), "invalid signature size"},
      {"ML-DSA-44 signature one long", ml.public_key, resized_sig(ml_sig, 2421), "invalid signature size"},
      {"ML-DSA-44 public key one short", resized_key(ml.public_key, 1311), ml_sig,
       "invalid verifying key size"},
      {"ML-DSA-44 signature checked before key", resized_key(ml.public_key, 1311), resized_sig(ml_sig, 0),
       "invalid signature size"},
      {"SLH-DSA-128f empty public key", resized_key(slh_key, 0), slh_sig, "invalid verifying key"},
      {"SLH-DSA-128f key checked before signature", resized_key(slh_key, 31), resized_sig(slh_sig, 1),
       "invalid verifying key"},
      {"SLH-DSA-128f signature one short", slh_key, resized_sig(slh_sig, 17087), "invalid signature"},
      {"SLH-DSA-256s signature of 128f size", slh256_key, slh_sig, "invalid signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = sign::verify(row.key, kMessage, row.signature);
    expect_error(result, PqcErrorKind::Verify, row.text);
    if (!result) {
      EXPECT_EQ(result.error().display(), "verification failed: " + row.text);
    }
  }
}

// ML-DSA's hint vector has exactly one valid encoding per hint set; anything else would let a
// third party make a second valid signature from the first.
TEST(Sign, ml_dsa_rejects_malformed_hint_encodings) {
  // The hint part ends the signature: 80 slots for indices, then 4 bytes that each give where a
  // row ends in those slots.
  constexpr std::size_t kOmega = 80, kRows = 4;  // ML-DSA-44
  const SignKeypair pair = fixed_keypair(SignAlgorithm::MlDsa44);
  const Signature good = sign::sign(pair.secret_key, kMessage).value();
  // With 2420 bytes this is 2420 - 80 - 4 = 2336, so the slots run from 2336 to 2415 and the row
  // ends from 2416 to 2419.
  const std::size_t hints = good.bytes.size() - kOmega - kRows;
  auto end_of_row = [&](std::size_t r) { return good.bytes[hints + kOmega + r]; };
  // Row ends are running totals, so the last one is the number of slots in use.
  const std::size_t total = end_of_row(kRows - 1);
  // At least one slot must be free for the unused-slot case. If all 80 were taken, hints + total
  // would point at the first row end instead.
  ASSERT_LT(total, kOmega);
  // Slots 0 and 1 must both belong to the first row, or repeating the index would be legal. It
  // also makes the second row's end at least 2, so setting it to 0 really goes back.
  ASSERT_GE(end_of_row(0), 2u) << "the fixed key's first row needs two hints for the cases below";

  struct Row {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  // Each row breaks one rule of the encoding: an end of 81 when 80 is the limit, an end lower than
  // the one before, an index that doesn't increase within its row, and a used value in a free
  // slot.
  const Row rows[] = {
      {"row end past omega", hints + kOmega + kRows - 1, static_cast<std::uint8_t>(kOmega + 1)},
      {"row ends going back", hints + kOmega + 1, 0},
      {"repeated index in a row", hints + 1, good.bytes[hints]},
      {"unused slot not zero", hints + total, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Signature bad = good;
    // If the byte already had this value, the signature would still be good and the row would test
    // nothing.
    ASSERT_NE(bad.bytes[row.at], row.value);
    bad.bytes[row.at] = row.value;
    // The hints are refused while decoding, so this is an error and not the false that a failed
    // check gives.
    expect_error(sign::verify(pair.public_key, kMessage, bad), PqcErrorKind::Verify,
                 "signature decode failed");
  }
}

TEST(Sign, secret_keys_copy_deeply_and_move_out) {
  const SignKeypair pair = fixed_keypair(SignAlgorithm::MlDsa65);
  SignSecretKey copy = pair.secret_key;
  EXPECT_TRUE(copy == pair.secret_key);
  // Equal content at different addresses shows that the copy has its own buffer, so wiping or
  // moving one key can't touch the other.
  EXPECT_NE(copy.bytes().data(), pair.secret_key.bytes().data());
  SignSecretKey moved = std::move(copy);
  EXPECT_TRUE(moved == pair.secret_key);
  EXPECT_TRUE(copy.bytes().empty());  // NOLINT(bugprone-use-after-move): moved-from keys are empty
  // Starts from a default key, so both the bytes and the algorithm must come from the assignment.
  SignSecretKey assigned;
  assigned = moved;
  EXPECT_EQ(assigned.algorithm(), SignAlgorithm::MlDsa65);
  // Comparing signatures is valid because ML-DSA signing is deterministic here. It shows that the
  // assigned key works, not only that it compares equal.
  EXPECT_EQ(sign::sign(assigned, kMessage)->bytes, sign::sign(pair.secret_key, kMessage)->bytes);
}

// One SLH-DSA-SHAKE-256s signature from the known-answer file, checked here so that the
// sanitizer build covers 256s verification (signing it there would take minutes).
TEST(Sign, slh_dsa_256s_verifies_a_known_signature) {
  std::ifstream in(std::string(VELANTRA_TEST_DATA_DIR) + "/slhdsa.rsp");
  ASSERT_TRUE(in) << "missing slhdsa.rsp";
  std::map<std::string, std::string> record;
  std::string line;
  // A missing field reads as an empty string through operator[], so an incomplete record simply
  // doesn't match.
  auto is_256s_sig = [&] { return record["alg"] == "SLH-DSA-SHAKE-256s" && record["op"] == "sig"; };
  while (std::getline(in, line)) {
    if (line.empty()) {
      // A blank line ends a record. The wanted one is kept by leaving the loop before the clear;
      // if the file ends without a blank line, the last record is still in the map.
      if (is_256s_sig()) break;
      record.clear();
      continue;
    }
    if (line[0] == '#') continue;
    // Splits at the first equals sign only, so a value may contain more of them.
    const auto eq = line.find('=');
    ASSERT_NE(eq, std::string::npos);
    // Strips spaces only, so "alg = X" gives "alg" and "X". Text of nothing but spaces becomes
    // empty: npos erases it all, and npos + 1 wraps to 0.
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      s.erase(s.find_last_not_of(' ') + 1);
      return s;
    };
    record[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // The loop also ends at the end of the file, so this confirms that a matching record was found
  // before its fields are used.
  ASSERT_TRUE(is_256s_sig());
  auto hex = [](const std::string& s) {
    Bytes out;
    // Two digits make one byte: "01ab" gives 1 and 171. A lone last digit is dropped, and stoi
    // throws if a pair doesn't start with a hex digit.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
  };
  const SignPublicKey key{hex(record["pk"]), SignAlgorithm::SlhDsaShake256s};
  const Bytes message = hex(record["msg"]);
  Signature signature{hex(record["sig"]), SignAlgorithm::SlhDsaShake256s};
  EXPECT_EQ(sign::verify(key, message, signature), Result<bool>(true));
  // Only the last byte changes and the length stays the same, so the answer must be false and not
  // an error. It also shows that verification reads to the very end.
  signature.bytes[signature.bytes.size() - 1] ^= 0x80;  // top hypertree layer's authentication path
  EXPECT_EQ(sign::verify(key, message, signature), Result<bool>(false));
}

}  // namespace
}  // namespace velantra_pqc
