/*
 * Tests sealing a plaintext to an ML-KEM public key and opening it again. Sealing yields a KEM
 * ciphertext, a nonce and one or more shares of the AES-GCM output; unsealing needs enough shares
 * and the secret key. An envelope with one share can also be written as a single message body,
 * which is parsed back before it is unsealed. The tests cover both paths, then alter bytes, keys,
 * share counts and lengths to pin which error results, and finally compare against a stored
 * message.
 */
#include "brisel/envelope.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <fstream>
#include <string>
#include <string_view>

#include "velantra_pqc/kem.hpp"

namespace brisel::envelope {
namespace {

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct Recipient {
  Bytes public_key;
  Bytes secret_key;
};

Recipient new_recipient() {
  auto pair = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
  EXPECT_TRUE(pair);
  // The secret key is copied into plain bytes, the form in which unseal takes it.
  return {pair->public_key.bytes, Bytes(pair->secret_key.bytes().begin(), pair->secret_key.bytes().end())};
}

// Follows the receiving path, parse and then unseal, and turns a failed parse into an error so
// that tests can treat both failures alike. The one share is passed as a span of length 1 over the
// local message, which outlives the call.
Result<Bytes> open_message(ByteView body, const Recipient& r) {
  auto message = read_sealed_message(body);
  if (!message) return io_error(IoErrorKind::InvalidData, "not a sealed message");
  return unseal(std::span(&message->share, 1), message->kem_ciphertext, message->nonce, r.secret_key);
}

TEST(Envelope, hkdf_is_rfc5869_with_the_envelope_salt_and_info) {
  const Bytes ikm = text("any shared secret of any length");
  // Extract and one expand block, written out with plain HMAC.
  unsigned char prk[32], okm[32];
  unsigned int len = 0;
  const std::string_view salt = "zebra-quilt-7731";
  // Extract step: the salt is the HMAC key and the shared secret is the message, not the other way
  // round.
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk, &len);
  Bytes info = text("brisel-envelope-v1");
  // The block counter that HKDF appends to the info. The 32-byte key is exactly one SHA-256
  // output, so counter 1 is enough and no second block is chained.
  info.push_back(0x01);
  HMAC(EVP_sha256(), prk, 32, info.data(), info.size(), okm, &len);
  const auto key = hkdf_sha256(ikm);
  EXPECT_EQ(Bytes(key.view().begin(), key.view().end()), Bytes(okm, okm + 32));
}

TEST(Envelope, one_share_message_round_trips) {
  const Recipient bob = new_recipient();
  // The empty plaintext shows that a body holding nothing but the tag still opens, and the long
  // one that the plaintext is not limited to a few blocks.
  for (const Bytes& plaintext : {text("hello bob"), Bytes{}, Bytes(5000, 0x42)}) {
    auto sealed = seal(plaintext, bob.public_key, {1, 1});
    ASSERT_TRUE(sealed) << sealed.error().message;
    ASSERT_EQ(sealed->shares.size(), 1u);
    EXPECT_EQ(sealed->shares[0].x, 1);
    EXPECT_EQ(sealed->shares[0].y.size(), plaintext.size() + kTagBytes);
    EXPECT_EQ(sealed->kem_ciphertext.size(), 1568u);
    const Bytes body = write_sealed_message(*sealed);
    // The 16 fixed bytes are two of magic, two of ciphertext length and a 12-byte nonce. For the 9
    // bytes of "hello bob" the body is 16 + 1568 + 9 plus the tag.
    EXPECT_EQ(body.size(), 16 + 1568 + plaintext.size() + kTagBytes);
    EXPECT_EQ(open_message(body, bob), plaintext);
  }
}

TEST(Envelope, three_of_five_shares_open) {
  const Recipient bob = new_recipient();
  const Bytes plaintext = text("split me");
  auto sealed = seal(plaintext, bob.public_key, {3, 5});
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->shares.size(), 5u);
  // Picked out of order and with gaps, since any three distinct shares should do, in whatever
  // order they come.
  const std::vector<shamir::Share> some = {sealed->shares[4], sealed->shares[1], sealed->shares[2]};
  EXPECT_EQ(unseal(some, sealed->kem_ciphertext, sealed->nonce, bob.secret_key), plaintext);
  const std::vector<shamir::Share> two = {sealed->shares[0], sealed->shares[3]};
  // Two shares get no error of their own. They combine to wrong bytes, and it is the AES-GCM tag
  // check that refuses them.
  auto too_few = unseal(two, sealed->kem_ciphertext, sealed->nonce, bob.secret_key);
  ASSERT_FALSE(too_few);
  EXPECT_TRUE(too_few.error().message.starts_with("AES-GCM decrypt: ")) << too_few.error().message;
}

TEST(Envelope, sealing_twice_differs) {
  const Recipient bob = new_recipient();
  auto a = seal(text("same"), bob.public_key, {1, 1});
  auto b = seal(text("same"), bob.public_key, {1, 1});
  ASSERT_TRUE(a && b);
  // Each call draws a new encapsulation and a new nonce, so equal plaintexts cannot be recognised
  // by comparing envelopes.
  EXPECT_NE(a->kem_ciphertext, b->kem_ciphertext);
  EXPECT_NE(a->nonce, b->nonce);
}

TEST(Envelope, every_altered_byte_fails_to_open) {
  const Recipient bob = new_recipient();
  auto sealed = seal(text("tamper with me"), bob.public_key, {1, 1});
  ASSERT_TRUE(sealed);
  const Bytes body = write_sealed_message(*sealed);
  // The untouched body has to open first, or the failures below would prove nothing about the
  // altered byte.
  ASSERT_TRUE(open_message(body, bob));
  // Ciphertext, nonce and share bytes: always the decrypt error (a wrong KEM ciphertext yields
  // another secret, not an error).
  for (std::size_t i = 4; i < body.size(); ++i) {
    // A fresh copy for each position, so exactly one bit differs from the valid body.
    Bytes altered = body;
    altered[i] ^= 0x01;
    auto opened = open_message(altered, bob);
    ASSERT_FALSE(opened) << "byte " << i;
    ASSERT_TRUE(opened.error().message.starts_with("AES-GCM decrypt: "))
        << i << ": " << opened.error().message;
  }
  // Header bytes: the body is no longer a sealed message, or its ciphertext has the wrong size.
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes altered = body;
    altered[i] ^= 0x01;
    // The failures differ here, so no message is compared. The length 1568 is stored as 0x20,
    // 0x06: flipping the low byte gives 1569, which still parses but is no ML-KEM-1024 ciphertext,
    // and flipping the high byte gives 1824, more than the body holds.
    EXPECT_FALSE(open_message(altered, bob)) << "byte " << i;
  }
}

TEST(Envelope, wrong_key_and_bad_inputs) {
  const Recipient bob = new_recipient();
  const Recipient eve = new_recipient();
  auto sealed = seal(text("for bob"), bob.public_key, {1, 1});
  ASSERT_TRUE(sealed);

  // Decapsulating with another valid key gives a different secret instead of an error, so the
  // mismatch shows up at the tag check.
  auto wrong = unseal(sealed->shares, sealed->kem_ciphertext, sealed->nonce, eve.secret_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, IoErrorKind::Other);
  EXPECT_TRUE(wrong.error().message.starts_with("AES-GCM decrypt: "));

  auto short_key = unseal(sealed->shares, sealed->kem_ciphertext, sealed->nonce, Bytes(63, 1));
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().message.starts_with("ML-KEM decapsulate: decapsulation failed: "));

  // Both the shares and the key are bad here, so the error that comes back tells which is checked
  // first.
  auto no_shares = unseal({}, sealed->kem_ciphertext, sealed->nonce, Bytes(63, 1));
  ASSERT_FALSE(no_shares);
  EXPECT_EQ(no_shares.error().message, "no shares") << "share errors come before key errors";

  // One byte short of the 1568 bytes of an ML-KEM-1024 public key.
  auto bad_pk = seal(text("x"), Bytes(1567, 0), {1, 1});
  ASSERT_FALSE(bad_pk);
  EXPECT_EQ(bad_pk.error().kind, IoErrorKind::Other);
  EXPECT_EQ(bad_pk.error().message, "ML-KEM encapsulate: encapsulation failed: invalid key");

  // One share of one is accepted in the tests above although k is below 2, but a threshold of 1
  // with more shares is not.
  auto bad_params = seal(text("x"), bob.public_key, {1, 2});
  ASSERT_FALSE(bad_params);
  EXPECT_EQ(bad_params.error().message, "need 2 <= k <= n <= 255");
}

TEST(Envelope, sealed_message_parse_rules) {
  struct Row {
    const char* name;
    Bytes body;
    bool sealed;
  };
  // Builds a body with valid magic and a declared ciphertext length n, low byte first, whatever
  // the real size is. with_n(10, 27) is just long enough: 4 header bytes, 10 of ciphertext, 12 of
  // nonce and 1 of share.
  auto with_n = [](std::uint16_t n, std::size_t total) {
    Bytes b(total, 0xAA);
    b[0] = 0x50;
    b[1] = 0x51;
    b[2] = static_cast<std::uint8_t>(n);
    b[3] = static_cast<std::uint8_t>(n >> 8);
    return b;
  };
  // 40 bytes would be plenty for an empty ciphertext, so the magic is the one thing wrong.
  Bytes wrong_magic = with_n(0, 40);
  wrong_magic[1] = 0x52;
  // Text that begins with PQ has the right magic, 0x50 0x51, and is refused by its length: the
  // next bytes, a space and an i, read as 0x6920, or 26912, far beyond the body. At N + 16 bytes
  // no share byte is left, so N + 17 is the minimum.
  const Row rows[] = {
      {"15 bytes", Bytes{0x50, 0x51, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false},
      {"wrong magic", wrong_magic, false},
      {"plain text starting with PQ", text("PQ is a fine pair of letters"), false},
      {"N + 16 bytes", with_n(10, 26), false},
      {"N + 17 bytes", with_n(10, 27), true},
      {"empty ciphertext", with_n(0, 17), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = read_sealed_message(row.body);
    ASSERT_EQ(m.has_value(), row.sealed);
  }
  auto m = read_sealed_message(with_n(10, 27));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kem_ciphertext.size(), 10u);
  EXPECT_EQ(m->share.x, 1);
  EXPECT_EQ(m->share.y.size(), 1u);
}

// A sealed message pinned byte for byte. The recipient's key pair comes from a fixed seed; the
// KEM ciphertext is the one stored (the encapsulation draws its own randomness), so its shared
// secret is what the seeded key decapsulates from it. Sealing the same plaintext with that
// encapsulation and the stored nonce must give the stored message again, and opening the
// stored message must give the plaintext.
TEST(Envelope, sealed_message_known_answer) {
  std::ifstream in(std::string(VELANTRA_TEST_DATA_DIR) + "/sealed_message.hex");
  ASSERT_TRUE(in) << "missing known answer";
  std::string hex;
  in >> hex;
  const std::optional<Bytes> read = velantra_pqc::from_hex(hex);
  ASSERT_TRUE(read) << "the known answer is not hexadecimal";
  const Bytes& pinned = *read;

  Bytes seed(64);
  // The seed is the bytes 1 to 64; changing it gives another key pair, which would no longer open
  // the stored message.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  auto pair = velantra_pqc::kem::keypair_from_seed(velantra_pqc::KemLevel::MlKem1024, seed);
  ASSERT_TRUE(pair);
  const Bytes plaintext = text("pinned: one sealed message, byte for byte");

  auto message = read_sealed_message(pinned);
  ASSERT_TRUE(message);
  Nonce expected_nonce{};
  for (std::size_t i = 0; i < expected_nonce.size(); ++i) expected_nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(message->nonce, expected_nonce);

  const velantra_pqc::KemCiphertext ciphertext{message->kem_ciphertext, velantra_pqc::KemLevel::MlKem1024};
  auto shared = velantra_pqc::kem::decapsulate(pair->secret_key, ciphertext);
  ASSERT_TRUE(shared);
  // seal_with takes the encapsulation and the nonce from the caller, where seal draws them at
  // random, and that makes the output repeatable.
  auto sealed = seal_with(plaintext, velantra_pqc::KemEncapsulation{ciphertext, *shared}, message->nonce, {});
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Compared as text, so the stored file has to use the same letter case as to_hex.
  EXPECT_EQ(velantra_pqc::to_hex(write_sealed_message(*sealed)), hex);

  auto opened = unseal(std::span(&message->share, 1), message->kem_ciphertext, message->nonce,
                       Bytes(pair->secret_key.bytes().begin(), pair->secret_key.bytes().end()));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, plaintext);
}

}  // namespace
}  // namespace brisel::envelope
