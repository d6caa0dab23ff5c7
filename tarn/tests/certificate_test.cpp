/*
 * Tests building, signing, verifying and encoding certificates. CertificateTest makes its key
 * pairs once and shares them read-only; its tests sign with Falcon-512 or SLH-DSA and check which
 * key verifies, which changes break a signature and which error each refusal gives. The
 * CertificateEncoding tests need no keys: they use SmallCertificate, whose expected bytes are
 * written out by hand, and patch or cut single bytes at known offsets. Tests change copies, so
 * they do not depend on the order in which they run.
 */
#include "tarn/crypto/certificate.hpp"

#include <velantra_pqc/sign.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace tarn::crypto::certificate {
namespace {

using std::chrono::system_clock;
using test::failure_of;
using test::from_hex;
using velantra_pqc::SignAlgorithm;
using velantra_pqc::SignKeypair;
using velantra_pqc::to_hex;

constexpr const char* kServerSubject = "CN=tarn.server,O=TARN,C=US";
// A fixed time keeps the validity fields the same on each run; a test that needs the real clock
// calls create instead.
constexpr std::uint64_t kNow = 1'700'000'000;

system_clock::time_point at_seconds(std::int64_t seconds) {
  return system_clock::time_point(std::chrono::seconds(seconds));
}

// The time is passed in, so not_before can be compared exactly. The check is EXPECT because the
// ASSERT macros return without a value and cannot be used in a function that returns one.
CertificateBuilder builder_at(std::uint64_t now) {
  auto builder = CertificateBuilder::create_at(at_seconds(static_cast<std::int64_t>(now)));
  EXPECT_TRUE(builder.has_value()) << failure_of(builder);
  return std::move(*builder);
}

// Key generation is slow, so the keys are made once for the suite.
class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each algorithm is paired with the address of the slot it fills. The second Falcon pair
    // exists to show that a valid key of the right kind, but not the signer's, is turned down.
    for (auto [algorithm, pair] :
         {std::pair{SignAlgorithm::Falcon512, &falcon_}, std::pair{SignAlgorithm::Falcon512, &other_falcon_},
          std::pair{SignAlgorithm::SlhDsaShake128f, &sphincs_}}) {
      auto made = velantra_pqc::sign::keypair(algorithm);
      ASSERT_TRUE(made.has_value()) << made.error().display();
      pair->emplace(std::move(*made));
    }
  }
  // The keys are released when the suite ends and not left to the destruction of static objects.
  static void TearDownTestSuite() {
    falcon_.reset();
    other_falcon_.reset();
    sphincs_.reset();
  }

  // The accessors dereference the optionals unchecked, so they may be used only between
  // SetUpTestSuite and TearDownTestSuite.
  static const SignKeypair& falcon() { return *falcon_; }
  static const SignKeypair& other_falcon() { return *other_falcon_; }
  static const SignKeypair& sphincs() { return *sphincs_; }

  // handshake_certificate is what a responder sends: self-signed for its Falcon-512 key.
  static TarnCertificate handshake_certificate() {
    auto cert = builder_at(kNow)
                    .subject(kServerSubject)
                    .self_sign(falcon().secret_key.bytes(), falcon().public_key.bytes);
    EXPECT_TRUE(cert.has_value()) << failure_of(cert);
    // A failed build is recorded above and an empty certificate returned, so the calling test goes
    // on and reports its own mismatches too.
    return cert ? std::move(*cert) : TarnCertificate{};
  }

  // sphincs_signed is signed with SLH-DSA-SHAKE-128f, its subject key being `subject_key`.
  static TarnCertificate sphincs_signed(SubjectPublicKey subject_key) {
    CertificateBuilder builder = builder_at(kNow).subject("CN=sphincs");
    // The subject key and the signature algorithm are set independently: the first says whose
    // certificate it is, the second how the issuer signs it. That lets callers have a Falcon
    // subject signed by an SLH-DSA issuer.
    builder.subject_public_key = std::move(subject_key);
    builder.signature_algorithm = CertificateSignatureAlgorithm::Sphincs128f;
    auto cert =
        std::move(builder).sign_and_build(CertificateSigningKey::sphincs(sphincs().secret_key.bytes()));
    EXPECT_TRUE(cert.has_value()) << failure_of(cert);
    return cert ? std::move(*cert) : TarnCertificate{};
  }

 private:
  static inline std::optional<SignKeypair> falcon_;
  static inline std::optional<SignKeypair> other_falcon_;
  static inline std::optional<SignKeypair> sphincs_;
};

TEST_F(CertificateTest, builder_starts_from_the_defaults) {
  const CertificateBuilder builder = builder_at(kNow);
  EXPECT_EQ(builder.version, 3);
  EXPECT_EQ(builder.serial_number.size(), 16u);
  EXPECT_EQ(builder.issuer, "");
  EXPECT_EQ(builder.subject_name, "");
  EXPECT_EQ(builder.not_before, kNow);
  // The default lifetime is 365 days: 365 * 86,400 = 31,536,000 seconds.
  EXPECT_EQ(builder.not_after - builder.not_before, 31'536'000u);
  EXPECT_EQ(builder.subject_public_key, SubjectPublicKey{});
  EXPECT_EQ(builder.subject_public_key.algorithm, PublicKeyAlgorithm::Falcon512);
  EXPECT_TRUE(builder.extensions.empty());
  EXPECT_EQ(builder.signature_algorithm, CertificateSignatureAlgorithm::Falcon512);

  // Two builders made for the same instant must still differ in serial number, so the serial
  // cannot be derived from the clock alone.
  EXPECT_NE(to_hex(builder_at(kNow).serial_number), to_hex(builder.serial_number));
}

TEST_F(CertificateTest, builder_reads_the_system_clock) {
  // The clock is read on both sides of the call and not_before must lie between the readings.
  // Comparing with a single reading would fail whenever a second ticks over in between.
  const auto before = unix_seconds(system_clock::now());
  auto builder = CertificateBuilder::create();
  const auto after = unix_seconds(system_clock::now());
  ASSERT_TRUE(builder.has_value()) << failure_of(builder);
  ASSERT_TRUE(before && after);
  EXPECT_GE(builder->not_before, *before);
  EXPECT_LE(builder->not_before, *after);
}

TEST_F(CertificateTest, builder_refuses_a_clock_before_the_epoch) {
  const system_clock::time_point epoch;
  struct Row {
    const char* name;
    system_clock::time_point now;
    std::optional<std::uint64_t> seconds;  // nullopt: refused
  };
  // The first row is the telling one: rounding toward zero would turn one tick before the epoch
  // into second 0, yet it has to be refused. From the epoch on, fractions are dropped, so 999 ms
  // gives 0 and 1999 ms gives 1.
  const Row rows[] = {
      {"one tick before", epoch - system_clock::duration(1), std::nullopt},
      {"one second before", epoch - std::chrono::seconds(1), std::nullopt},
      {"fifty years before", epoch - std::chrono::hours(24 * 365 * 50), std::nullopt},
      {"the epoch itself", epoch, 0},
      {"just under a second after", epoch + std::chrono::milliseconds(999), 0},
      {"rounded down to whole seconds", epoch + std::chrono::milliseconds(1999), 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unix_seconds(row.now), row.seconds);
    // The builder has to agree with unix_seconds on each row, taking its value as not_before or
    // failing where it gives nothing.
    auto builder = CertificateBuilder::create_at(row.now);
    if (row.seconds) {
      ASSERT_TRUE(builder.has_value()) << failure_of(builder);
      EXPECT_EQ(builder->not_before, *row.seconds);
    } else {
      EXPECT_EQ(failure_of(builder), "Crypto error: System clock before the Unix epoch");
    }
  }
}

TEST_F(CertificateTest, self_signed_certificate_is_1848_bytes_and_verifies) {
  const TarnCertificate cert = handshake_certificate();
  // Only the subject was given to the builder; self_sign has to copy it into the issuer.
  EXPECT_EQ(cert.issuer, kServerSubject);
  EXPECT_EQ(cert.subject, kServerSubject);
  EXPECT_EQ(cert.subject_public_key.key, falcon().public_key.bytes);
  EXPECT_FALSE(cert.subject_public_key.sphincs_key.has_value());
  EXPECT_EQ(cert.signature.size(), 809u);

  const auto encoded = cert.encode();
  ASSERT_TRUE(encoded.has_value());
  // The sum is version 1, serial 8 + 16, issuer and subject 8 + 26 each, two times of 8, key
  // algorithm 4, key 8 + 897, absent SLH-DSA key 1, extension count 8, signature algorithm 4 and
  // signature 8 + 809, which makes 1848. A change to any field's encoding shows up here.
  EXPECT_EQ(encoded->size(), 1848u);

  // Without an argument, verify takes the key from the certificate itself, as for a self-signed
  // one.
  auto verified = cert.verify();
  ASSERT_TRUE(verified.has_value()) << failure_of(verified);
  EXPECT_TRUE(*verified);

  // The Falcon issuer key verifies it as well; another Falcon key does not.
  EXPECT_EQ(cert.verify(CertificateVerifyingKey::falcon(falcon().public_key.bytes)), Result<bool>(true));
  // A wrong key of the right algorithm is a completed check with a negative answer, so the result
  // is false and not an error.
  EXPECT_EQ(cert.verify(CertificateVerifyingKey::falcon(other_falcon().public_key.bytes)),
            Result<bool>(false));
}

TEST_F(CertificateTest, any_change_to_a_signed_field_breaks_the_signature) {
  struct Row {
    const char* name;
    std::function<void(TarnCertificate&)> change;
  };
  // Each row alters one thing and keeps the text valid UTF-8, so encoding still works and the
  // answer has to be false instead of an error. First, middle and last bytes are tried to catch a
  // field that is signed only in part: index 448 is the exact middle of the 897-byte key. Flipping
  // bit 56 of not_after reaches its top byte, which an encoder that cut the number short would
  // lose.
  const Row rows[] = {
      {"version", [](TarnCertificate& c) { c.version = 4; }},
      {"first serial byte", [](TarnCertificate& c) { c.serial_number.front() ^= 0x01; }},
      {"last serial byte", [](TarnCertificate& c) { c.serial_number.back() ^= 0x80; }},
      {"issuer", [](TarnCertificate& c) { c.issuer[3] = 'X'; }},
      {"first subject byte", [](TarnCertificate& c) { c.subject.front() = 'D'; }},
      {"last subject byte", [](TarnCertificate& c) { c.subject.back() = 'K'; }},
      {"not_before", [](TarnCertificate& c) { c.not_before -= 1; }},
      {"not_after", [](TarnCertificate& c) { c.not_after += 1; }},
      {"high byte of not_after", [](TarnCertificate& c) { c.not_after ^= std::uint64_t{1} << 56; }},
      {"key header byte", [](TarnCertificate& c) { c.subject_public_key.key.front() ^= 0x01; }},
      {"key middle byte", [](TarnCertificate& c) { c.subject_public_key.key[448] ^= 0x01; }},
      {"last key byte", [](TarnCertificate& c) { c.subject_public_key.key.back() ^= 0x01; }},
      {"an added SLH-DSA key", [](TarnCertificate& c) { c.subject_public_key.sphincs_key = Bytes(32, 0); }},
      {"an added extension",
       [](TarnCertificate& c) {
         // The extension value is empty, but the extension count goes from 0 to 1 and the id and
         // flag are added to the signed bytes.
         c.extensions.push_back({"x", false, {}});
       }},
      {"signature algorithm",
       [](TarnCertificate& c) { c.signature_algorithm = CertificateSignatureAlgorithm::Sphincs128f; }},
      {"signature byte", [](TarnCertificate& c) { c.signature[100] ^= 0x01; }},
  };
  const TarnCertificate original = handshake_certificate();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh copy, so a change cannot carry over and hide a later row that
    // has no effect.
    TarnCertificate cert = original;
    row.change(cert);
    auto verified = cert.verify();
    // The key rows alter the verifying key as well, since the certificate is self-signed; even
    // then a value is expected here.
    ASSERT_TRUE(verified.has_value()) << failure_of(verified);
    EXPECT_FALSE(*verified);
  }
}

TEST_F(CertificateTest, sphincs_signed_certificates_verify) {
  // Issued by the SLH-DSA key for some Falcon key: the issuer's key decides.
  const TarnCertificate issued = sphincs_signed(
      SubjectPublicKey{PublicKeyAlgorithm::Falcon512, falcon().public_key.bytes, std::nullopt});
  // 17088 bytes is the fixed signature length of SLH-DSA-SHAKE-128f.
  EXPECT_EQ(issued.signature.size(), 17088u);
  EXPECT_EQ(issued.verify(CertificateVerifyingKey::sphincs(sphincs().public_key.bytes)), Result<bool>(true));
  // Taken as self-signed, the Falcon subject key does not verify an SLH-DSA signature.
  EXPECT_EQ(issued.verify(), Result<bool>(false));

  // Self-signed with the SLH-DSA key as subject key: the SLH-DSA key verifies, the Falcon
  // field is not consulted.
  TarnCertificate self = sphincs_signed(SubjectPublicKey{
      PublicKeyAlgorithm::Sphincs128f, falcon().public_key.bytes, sphincs().public_key.bytes});
  EXPECT_EQ(self.verify(), Result<bool>(true));
  // A flipped bit leaves a key of the right length, so the check runs and answers false. Removing
  // a byte below leaves 31 of 32, which is no key at all, and that is reported as an error.
  self.subject_public_key.sphincs_key->back() ^= 0x01;
  EXPECT_EQ(self.verify(), Result<bool>(false));
  self.subject_public_key.sphincs_key->pop_back();
  EXPECT_EQ(failure_of(self.verify()),
            "Crypto error: Verify failed: verification failed: invalid verifying key");
}

TEST_F(CertificateTest, refusals_name_their_cause) {
  const TarnCertificate falcon_cert = handshake_certificate();
  // This is a Falcon-signed certificate relabelled as SLH-DSA, so its signature could not verify.
  // The rows that use it expect a refusal before the signature is looked at.
  TarnCertificate sphincs_cert = falcon_cert;
  sphincs_cert.signature_algorithm = CertificateSignatureAlgorithm::Sphincs128f;

  struct Row {
    const char* name;
    std::function<std::string()> run;
    std::string error;  // as displayed
  };
  // Each row runs one call and gives the displayed error in full, so a refusal for a different
  // reason fails the test. The lambdas capture the certificates above by reference and copy them
  // before making changes.
  const Row rows[] = {
      {"SLH-DSA algorithm, Falcon signing key",
       [&] {
         CertificateBuilder builder = builder_at(kNow);
         builder.signature_algorithm = CertificateSignatureAlgorithm::Sphincs128f;
         return failure_of(
             std::move(builder).sign_and_build(CertificateSigningKey::falcon(falcon().secret_key.bytes())));
       },
       "Crypto error: Signing key doesn't match algorithm"},
      {"Falcon algorithm, SLH-DSA signing key",
       [&] {
         // The builder's default algorithm is Falcon512, so passing an SLH-DSA key is enough to
         // cause the mismatch.
         return failure_of(
             builder_at(kNow).sign_and_build(CertificateSigningKey::sphincs(sphincs().secret_key.bytes())));
       },
       "Crypto error: Signing key doesn't match algorithm"},
      {"SLH-DSA certificate, Falcon issuer key",
       [&] {
         return failure_of(sphincs_cert.verify(CertificateVerifyingKey::falcon(falcon().public_key.bytes)));
       },
       "Crypto error: Algorithm mismatch"},
      {"Falcon certificate, SLH-DSA issuer key",
       [&] {
         return failure_of(falcon_cert.verify(CertificateVerifyingKey::sphincs(sphincs().public_key.bytes)));
       },
       "Crypto error: Algorithm mismatch"},
      {"self-signed SLH-DSA key without the key",
       [&] {
         // The handshake certificate has no SLH-DSA key, so changing the subject algorithm alone
         // leaves verify without the key it should use.
         TarnCertificate cert = falcon_cert;
         cert.subject_public_key.algorithm = PublicKeyAlgorithm::Sphincs128f;
         return failure_of(cert.verify());
       },
       "Crypto error: Missing SPHINCS+ key"},
      {"self-signed with the reserved algorithm",
       [&] {
         TarnCertificate cert = falcon_cert;
         cert.subject_public_key.algorithm = PublicKeyAlgorithm::Reserved;
         return failure_of(cert.verify());
       },
       "Crypto error: Unsupported self-signed algorithm"},
      {"the encoding is checked before the issuer key",
       [&] {
         // Two things are wrong here: the text, and the issuer key that the earlier row shows to
         // be an algorithm mismatch. Getting the encoding error proves which is checked first.
         // 0xC3 opens a two-byte sequence and nothing follows it.
         TarnCertificate cert = sphincs_cert;
         cert.subject.assign(1, static_cast<char>(0xC3));
         return failure_of(cert.verify(CertificateVerifyingKey::falcon(falcon().public_key.bytes)));
       },
       "Crypto error: Failed to serialize TBS: invalid UTF-8 in text"},
      {"a subject that is not UTF-8 is never signed",
       [&] {
         // The byte FF does not occur in UTF-8 at all, so the subject cannot be encoded, and
         // signing stops before a signature exists.
         return failure_of(builder_at(kNow)
                               .subject("bad \xFF")
                               .self_sign(falcon().secret_key.bytes(), falcon().public_key.bytes));
       },
       "Crypto error: Failed to serialize TBS: invalid UTF-8 in text"},
      {"an extension id that is not UTF-8 is never signed",
       [&] {
         CertificateBuilder builder = builder_at(kNow);
         builder.extensions.push_back({"\xED\xA0\x80", false, {}});  // an encoded surrogate
         return failure_of(
             std::move(builder).sign_and_build(CertificateSigningKey::falcon(falcon().secret_key.bytes())));
       },
       "Crypto error: Failed to serialize TBS: invalid UTF-8 in text"},
      {"a truncated SLH-DSA signing key",
       [&] {
         // The full key for this parameter set is 64 bytes, so the first 63 are one short.
         CertificateBuilder builder = builder_at(kNow);
         builder.signature_algorithm = CertificateSignatureAlgorithm::Sphincs128f;
         return failure_of(std::move(builder).sign_and_build(
             CertificateSigningKey::sphincs(sphincs().secret_key.bytes().first(63))));
       },
       "Crypto error: Sign failed: signing failed: invalid signing key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(), row.error);
  }

  const std::string garbage_key =
      failure_of(builder_at(kNow).self_sign(Bytes(10, 0xFF), falcon().public_key.bytes));
  // Only the start of the message is compared, which leaves the signing library's own wording for
  // this key open.
  EXPECT_TRUE(garbage_key.starts_with("Crypto error: Sign failed: signing failed: ")) << garbage_key;
}

TEST_F(CertificateTest, validity_window_includes_both_ends) {
  // The window is tested on a certificate that was never signed, since is_valid_at looks at the
  // times and not at the signature.
  TarnCertificate cert;
  cert.not_before = 100;
  cert.not_after = 200;
  struct Row {
    std::optional<std::uint64_t> now;
    bool valid;
  };
  // Both limits count as valid, so 100 and 200 pass while 99 and 201 fail. The empty value is what
  // unix_seconds gives for a clock before the epoch, and it must count as not valid.
  const Row rows[] = {{std::nullopt, false}, {0, false},  {99, false}, {100, true},
                      {150, true},           {200, true}, {201, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now ? std::to_string(*row.now) : "clock before the epoch");
    EXPECT_EQ(cert.is_valid_at(row.now), row.valid);
  }
}

// A small certificate with every optional part present, laid out by hand.
struct SmallCertificate {
  TarnCertificate value{
      3,
      {0x01, 0x02},
      "I",
      "S",
      10,
      20,
      SubjectPublicKey{PublicKeyAlgorithm::Falcon512, {0xAA}, Bytes{0xBB}},
      {Extension{"x", true, {0xCC}}},
      CertificateSignatureAlgorithm::Sphincs128f,
      {0xDD},
  };
  // Counts and times are 8 bytes, enum indices 4, all little-endian: not_before 10 is 0a and
  // not_after 20 is 14, each followed by seven zero bytes. The whole is 108 bytes. Because it is
  // written by hand, a mistake made alike in encode and decode still shows.
  Bytes encoding = from_hex(
      "03"
      "0200000000000000 0102"   // serial number
      "0100000000000000 49"     // issuer
      "0100000000000000 53"     // subject
      "0a00000000000000"        // not_before
      "1400000000000000"        // not_after
      "00000000"                // key algorithm
      "0100000000000000 aa"     // key
      "01 0100000000000000 bb"  // SLH-DSA key
      "0100000000000000"        // one extension
      "0100000000000000 78"     //   id
      "01"                      //   critical
      "0100000000000000 cc"     //   value
      "01000000"                // signature algorithm
      "0100000000000000 dd");   // signature

  // Offsets of single bytes in `encoding`.
  static constexpr std::size_t kSerialCount = 1;
  // Version 1, serial 8 + 2, issuer 8 + 1 and the subject's count 8 come first, so its single
  // letter is at 28. These offsets have to be worked out again whenever the layout above changes.
  static constexpr std::size_t kSubject = 28;
  // The subject ends at 28 and the two 8-byte times fill 29 to 44.
  static constexpr std::size_t kKeyAlgorithm = 45;
  // The 4-byte algorithm, the 8-byte count and the one key byte come before it: 45 + 13 = 58.
  static constexpr std::size_t kSphincsTag = 58;
  // After the tag come the SLH-DSA key with its count (9 bytes), the extension count (8) and the
  // id's count (8), so the id is at 59 + 25 = 84 and the critical flag right behind it.
  static constexpr std::size_t kExtensionId = 84;
  static constexpr std::size_t kCritical = 85;
  // The extension value follows the flag with 8 + 1 bytes, from 86 to 94.
  static constexpr std::size_t kSignatureAlgorithm = 95;
};

TEST(CertificateEncoding, round_trips_through_its_layout) {
  const SmallCertificate small;
  const auto encoded = small.value.encode();
  ASSERT_TRUE(encoded.has_value());
  // Comparing as hex makes a mismatch readable in the failure message.
  EXPECT_EQ(to_hex(*encoded), to_hex(small.encoding));

  auto decoded = TarnCertificate::decode(small.encoding);
  ASSERT_TRUE(decoded.has_value()) << failure_of(decoded);
  EXPECT_EQ(*decoded, small.value);

  // The signed part is the same bytes without the signature.
  const auto tbs = small.value.tbs().encode();
  ASSERT_TRUE(tbs.has_value());
  // The signature takes 8 bytes of count and 1 of data, so the first 108 - 9 = 99 bytes are
  // signed. They include the signature algorithm, which is why changing it breaks the signature.
  EXPECT_EQ(to_hex(*tbs), to_hex(ByteView(small.encoding).first(small.encoding.size() - 9)));

  // Bytes after the certificate are ignored.
  Bytes trailing = small.encoding;
  trailing.push_back(0x00);
  trailing.push_back(0xFF);
  // The same variable is decoded into again, so the checks that follow are about the longer input.
  decoded = TarnCertificate::decode(trailing);
  ASSERT_TRUE(decoded.has_value()) << failure_of(decoded);
  EXPECT_EQ(*decoded, small.value);
}

TEST_F(CertificateTest, handshake_certificate_survives_the_wire) {
  const TarnCertificate cert = handshake_certificate();
  const auto encoded = cert.encode();
  ASSERT_TRUE(encoded.has_value());
  auto decoded = TarnCertificate::decode(*encoded);
  ASSERT_TRUE(decoded.has_value()) << failure_of(decoded);
  EXPECT_EQ(*decoded, cert);
  // Verifying after decoding shows that the decoded fields encode to the very bytes that were
  // signed; equality of the fields alone would not prove that.
  EXPECT_EQ(decoded->verify(), Result<bool>(true));
}

TEST(CertificateEncoding, decoding_is_strict) {
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    std::string error;  // empty: decodes
  };
  using S = SmallCertificate;
  // Each row overwrites one byte. For an enum that is the low byte of a little-endian index, so
  // writing 3 makes the whole index 3. Key algorithm 2 decodes while signature algorithm 2 does
  // not, because the first enum has three members and the second has two. A serial count of 255
  // fails because only 99 bytes follow it.
  const Row rows[] = {
      {"critical byte 2", S::kCritical, 2, "invalid bool value 2"},
      {"key algorithm index 3", S::kKeyAlgorithm, 3, "invalid variant index 3 for PublicKeyAlgorithm"},
      {"key algorithm index 2 is the reserved member", S::kKeyAlgorithm, 2, ""},
      {"signature algorithm index 2", S::kSignatureAlgorithm, 2,
       "invalid variant index 2 for CertificateSignatureAlgorithm"},
      {"option tag 2", S::kSphincsTag, 2, "invalid option tag 2"},
      {"subject not UTF-8", S::kSubject, 0xFF, "invalid UTF-8 in text"},
      {"extension id a lone lead byte", S::kExtensionId, 0xC3, "invalid UTF-8 in text"},
      {"serial count beyond the input", S::kSerialCount, 0xFF, "unexpected end of input"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new certificate is made for each row, so just one byte differs from the valid encoding.
    SmallCertificate small;
    small.encoding[row.offset] = row.value;
    auto decoded = TarnCertificate::decode(small.encoding);
    if (row.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << failure_of(decoded);
    } else {
      // The expected text only has to appear somewhere in the message, so added context around it
      // would not fail the test.
      EXPECT_NE(failure_of(decoded).find(row.error), std::string::npos) << failure_of(decoded);
    }
  }

  // A count near 2^64 fails at the end of the input, without an allocation to match it.
  const SmallCertificate small;
  Bytes huge_count = small.encoding;
  // Eight FF bytes make the count 2^64 - 1. A bounds check that added it to the position would
  // wrap around: 9 + (2^64 - 1) comes out as 8 and looks in range.
  std::fill_n(huge_count.begin() + SmallCertificate::kSerialCount, 8, 0xFF);
  EXPECT_EQ(failure_of(TarnCertificate::decode(huge_count)), "unexpected end of input");
}

TEST(CertificateEncoding, every_truncation_fails) {
  const SmallCertificate small;
  // The loop runs over lengths 0 to 107 and stops short of the full 108, which decodes. Whether
  // the cut falls inside a count, a number or the data itself, the error has to be the same.
  for (std::size_t length = 0; length < small.encoding.size(); ++length) {
    SCOPED_TRACE(test::numbered("length ", length));
    EXPECT_EQ(failure_of(TarnCertificate::decode(ByteView(small.encoding).first(length))),
              "unexpected end of input");
  }
}

}  // namespace
}  // namespace tarn::crypto::certificate
