/*
 * Checks how identities and their signing keys behave, using libsecp256k1 directly as the
 * independent judge. Generated identities must parse as x-only public keys and print as 64
 * lower-case hex digits. Signing is tested in two ways: with fixed auxiliary randomness the output
 * must equal known signatures, and with fresh randomness it must differ on each call yet still
 * verify. The hex helpers turn the vectors' text into bytes and bring the results to the vectors'
 * upper case.
 */
#include "kelvor/identity.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <secp256k1_schnorrsig.h>

#include <gtest/gtest.h>

#include <string_view>

#include "text_checks.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {
namespace {

TEST(Identity, is_a_fresh_valid_x_only_key_each_time) {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const brisel::Identity first = make_identity();
  const brisel::Identity second = make_identity();
  EXPECT_NE(first, second);
  // Expectations inside this loop are non-fatal, so a failure still reaches the context's destroy
  // call below.
  for (const brisel::Identity& identity : {first, second}) {
    secp256k1_xonly_pubkey parsed;
    // Parsing returns 1 only if the 32 bytes are the x coordinate of a curve point. Only about
    // half of all values are, so two plain random fills would both pass about one time in four.
    EXPECT_EQ(secp256k1_xonly_pubkey_parse(context, &parsed, identity.data()), 1);
    EXPECT_TRUE(test::is_lower_hex(identity_text(identity), 64));
  }
  secp256k1_context_destroy(context);
}

// Needs 2 * N hex digits and does not validate them; digits past that are ignored, and substr
// throws once 2 * i lies beyond the end.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    unsigned value = 0;
    // Setting bit 0x20 folds upper case to lower, so both cases decode alike. For "F9", F gives
    // 15, then 15 * 16 + 9 = 249, which is 0xF9.
    for (char c : hex.substr(2 * i, 2)) value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    out[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

std::string upper(std::string text) {
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The signing cases of the BIP-340 test vectors: secret key, public key, auxiliary
// randomness, message and the signature expected.
struct SigningVector {
  int index;
  std::string_view secret;
  std::string_view public_key;
  // Fixing this input makes the signature deterministic, which is what allows an exact comparison.
  std::string_view aux;
  std::string_view message;
  std::string_view signature;
};
constexpr SigningVector kSigning[] = {
    {0, "0000000000000000000000000000000000000000000000000000000000000003",
     "F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0"},
    {1, "B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF",
     "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "0000000000000000000000000000000000000000000000000000000000000001",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A"},
    {2, "C90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B14E5C9",
     "DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8",
     "C87AA53824B4D7AE2EB035A2B5BBBCCC080E76CDC6D1692C4B0B62D798E6D906",
     "7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C",
     "5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7"},
    {3, "0B432B2677937381AEF05BB02A66ECD012773062CF3FA2549E44F58ED2401710",
     "25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3"},
};

TEST(IdentityKey, signs_as_the_bip340_vectors_say) {
  for (const SigningVector& v : kSigning) {
    SCOPED_TRACE(v.index);
    const auto key = IdentityKey::from_secret(from_hex<32>(v.secret));
    // Fatal, because the next lines dereference the key; it also ends the test, so later vectors
    // are not run.
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(upper(identity_text(key->identity())), v.public_key);
    // Message first, then auxiliary randomness. Both have the same type, so a swap would compile;
    // only vectors 1 and 2 would expose it, as the two values are equal in 0 and 3.
    const auto signature = key->sign_with(from_hex<32>(v.message), from_hex<32>(v.aux));
    ASSERT_TRUE(signature);
    EXPECT_EQ(upper(velantra_pqc::to_hex(*signature)), v.signature);
  }
}

TEST(IdentityKey, signs_with_fresh_randomness_and_verifies) {
  const auto key = IdentityKey::make();
  ASSERT_NE(key, nullptr);
  const brisel::ProofDigest digest = from_hex<32>("243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89");
  const auto first = key->sign(digest);
  const auto second = key->sign(digest);
  ASSERT_TRUE(first && second);
  // The auxiliary randomness changes the nonce, and with it the whole signature.
  EXPECT_NE(*first, *second);
  secp256k1_xonly_pubkey parsed;
  // Verification takes the parsed form of the key, not its 32 bytes. The static context is enough
  // for parsing and verifying, neither of which needs a context made for signing.
  ASSERT_EQ(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &parsed, key->identity().data()), 1);
  for (const auto& signature : {*first, *second}) {
    EXPECT_EQ(secp256k1_schnorrsig_verify(secp256k1_context_static, signature.data(), digest.data(), digest.size(),
                                          &parsed),
              1);
  }
  // Two keys made in one run are two identities.
  EXPECT_NE(IdentityKey::make()->identity(), key->identity());
}

// Valid secrets run from 1 to the group order minus 1, so the two values tried are the nearest
// ones outside each end. Refusal shows as a null pointer, which callers must check before use.
TEST(IdentityKey, refuses_secrets_that_are_not_keys) {
  const std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(IdentityKey::from_secret(zero), nullptr);
  // The group order itself is out of range.
  EXPECT_EQ(IdentityKey::from_secret(from_hex<32>("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141")), nullptr);
}

}  // namespace
}  // namespace kelvor
