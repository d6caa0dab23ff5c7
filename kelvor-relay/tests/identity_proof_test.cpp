/*
 * Checks the proof by which a client shows that it holds the key of the identity it names, and
 * what the relay allows depending on that proof. The layers are tested from the bottom up. First
 * comes the bare signature check against published vectors, then check_proof, which ties a
 * signature to a nonce, an identity and a connection binding. Last come the decisions on direct
 * messages and trailers, which take the result as a Standing and need no keys at all.
 */
#include "kelvor_relay/identity_proof.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "proof_support.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using kelvor_relay::testing::TestKey;

// Each output byte comes from two digits, the first one as the high half: "F9" gives 15 * 16 + 9 =
// 249. Input that is too short leaves the remaining bytes zero, and digits beyond N bytes are
// ignored. Characters are not validated, since whatever is neither 0-9 nor a-f is treated as an
// upper-case digit, so pass hex digits only.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  auto digit = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  for (std::size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return out;
}

// The verification cases of the BIP-340 test vectors (public key, message, signature, result).
struct Bip340Vector {
  int index;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
  bool valid;
};
// Cases 0 to 4 must verify and 5 to 14 must not. The failing cases all reuse the message of case
// 1, and 6 to 13 its public key as well, so what differs is the signature. Cases 5 and 14 have a
// bad public key instead. The first 64 digits of a signature are the x coordinate of R, and the
// last 64 are s.
constexpr Bip340Vector kBip340[] = {
    {0, "F9308A019258C31049344F85F89D5229B531C845836F99B08601F113BCE036F9",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "E907831F80848D1069A5371B402410364BDF1C5F8307B0084C55F1CE2DCA821525F66A4A85EA8B71E482A74F382D2CE5EBEEE8FDB2172F477DF4900D310536C0",
     true},
    {1, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE33418906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A",
     true},
    {2, "DD308AFEC5777E13121FA72B9CC1B7CC0139715309B086C960E18FD969774EB8",
     "7E2D58D8B3BCDF1ABADEC7829054F90DDA9805AAB56C77333024B9D0A508B75C",
     "5831AAEED7B44BB74E5EAB94BA9D4294C49BCF2A60728D8B4C200F50DD313C1BAB745879A5AD954A72C45A91C3A51D3C7ADEA98D82F8481E0E1E03674A6F3FB7",
     true},
    {3, "25D1DFF95105F5253C4022F628A996AD3A0D95FBF21D468A1B33F8C160D8F517",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "7EB0509757E246F19449885651611CB965ECC1A187DD51B64FDA1EDC9637D5EC97582B9CB13DB3933705B32BA982AF5AF25FD78881EBB32771FC5922EFC66EA3",
     true},  // test fails if msg is reduced modulo p or n
    {4, "D69C3509BB99E412E68B0FE8544E72837DFA30746D8BE2AA65975F29D22DC7B9",
     "4DF3C3F68FCC83B27E9D42C90431A72499F17875C81A599B566C9889B9696703",
     "00000000000000000000003B78CE563F89A0ED9414F5AA28AD0D96D6795F9C6376AFB1548AF603B3EB45C9F8207DEE1060CB71C04E80F593060B07D28308D7F4",
     true},
    {5, "EEFDEA4CDB677750A420FEE807EACF21EB9898AE79B9768766E4FAA04A2D4A34",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false},  // public key not on the curve
    {6, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A14602975563CC27944640AC607CD107AE10923D9EF7A73C643E166BE5EBEAFA34B1AC553E2",
     false},  // R has an odd y
    {7, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "1FA62E331EDBC21C394792D2AB1100A7B432B013DF3F6FF4F99FCB33E0E1515F28890B3EDB6E7189B630448B515CE4F8622A954CFE545735AAEA5134FCCDB2BD",
     false},  // negated message
    {8, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769961764B3AA9B2FFCB6EF947B6887A226E8D7C93E00C5ED0C1834FF0D0C2E6DA6",
     false},  // negated s
    {9, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "0000000000000000000000000000000000000000000000000000000000000000123DDA8328AF9C23A94C1FEECFD123BA4FB73476F0D594DCB65C6425BD186051",
     false},  // sG - eP is infinite
    {10, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "00000000000000000000000000000000000000000000000000000000000000017615FBAF5AE28864013C099742DEADB4DBA87F11AC6754F93780D5A1837CF197",
     false},  // sG - eP is infinite
    {11, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "4A298DACAE57395A15D0795DDBFD1DCB564DA82B0F269BC70A74F8220429BA1D69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false},  // R is not an x coordinate on the curve
    {12, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F69E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false},  // R equals the field size
    {13, "DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E177769FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141",
     false},  // s equals the curve order
    {14, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30",
     "243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89",
     "6CFF5C3BA86C69EA4B7376F31A9BCB4F74C1976089B2D9963DA2E5543E17776969E89B4C5564D00349106B8497785DD7D1D713A8AE82B32FA79D5F7FC407D39B",
     false},  // public key beyond the field size
};

TEST(VerifySignature, agrees_with_the_bip340_vectors) {
  for (const Bip340Vector& v : kBip340) {
    SCOPED_TRACE(v.index);
    // The sizes given to from_hex fix the lengths: 32 bytes for the key, 32 for the message and 64
    // for the signature. Comparing with v.valid catches a verifier that refuses good signatures as
    // well as one that accepts bad ones.
    EXPECT_EQ(verify_signature(from_hex<32>(v.public_key), from_hex<32>(v.message), from_hex<64>(v.signature)),
              v.valid);
  }
}

// The common ground of the proof tests: two different keys, one challenge and one connection
// binding. GoogleTest builds a new fixture for each test, so changes made in one test do not reach
// another.
class CheckProof : public ::testing::Test {
 protected:
  TestKey user_{7};
  TestKey other_{9};
  brisel::ChallengeNonce nonce_ = from_hex<32>("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // The parentheses matter: they make 48 bytes of 0x77, while braces would make a list of the two
  // bytes 48 and 0x77.
  brisel::Bytes binding_ = brisel::Bytes(48, 0x77);
};

TEST_F(CheckProof, accepts_the_answer_to_this_challenge_on_this_connection) {
  ASSERT_TRUE(user_.ok());
  // The empty binding stands for a connection over plain TCP, which has nothing to bind to. The
  // proof is made and checked with the same binding, and both kinds must be accepted.
  for (const brisel::ByteView binding : {brisel::ByteView{}, brisel::ByteView(binding_)}) {
    const ProofCheck check = check_proof(brisel::proof_frame(user_.proof(nonce_, binding)).payload, nonce_, binding);
    EXPECT_FALSE(check.refusal);
    EXPECT_EQ(check.identity, user_.identity());
  }
}

TEST_F(CheckProof, refuses_every_proof_that_does_not_answer_it) {
  // A single changed bit makes it a different challenge, so a proof signed for it must not pass
  // for nonce_.
  brisel::ChallengeNonce other_nonce = nonce_;
  other_nonce[0] ^= 1;
  brisel::IdentityProof flipped = user_.proof(nonce_, binding_);
  flipped.signature[63] ^= 0x01;
  // Signed by another key, but naming the user.
  brisel::IdentityProof foreign{user_.identity(), other_.sign(brisel::proof_digest(nonce_, user_.identity(), binding_))};
  // The proof is valid except for its missing last byte. It has to be reported as malformed, not
  // as a bad signature, so the length is judged separately.
  const brisel::Bytes cut = [&] {
    brisel::Bytes p = brisel::proof_frame(user_.proof(nonce_, binding_)).payload;
    p.pop_back();
    return p;
  }();
  struct Row {
    const char* what;
    brisel::Bytes payload;
    Refusal refusal;
  };
  // The third row differs from the second in what was signed: there the other key signed a digest
  // naming its own identity, and only the name in the payload was swapped. The plain TCP row was
  // signed without a binding and must fail where one is expected, or a proof could be carried from
  // one kind of connection to the other.
  const Row rows[] = {
      {"signature altered", brisel::proof_frame(flipped).payload, Refusal::ProofBadSignature},
      {"signed by another identity", brisel::proof_frame(foreign).payload, Refusal::ProofBadSignature},
      {"another identity's own proof claiming the user's",
       brisel::proof_frame({user_.identity(), other_.proof(nonce_, binding_).signature}).payload,
       Refusal::ProofBadSignature},
      {"answer to another challenge", brisel::proof_frame(user_.proof(other_nonce, binding_)).payload,
       Refusal::ProofBadSignature},
      {"answer made on another connection", brisel::proof_frame(user_.proof(nonce_, binding_)).payload,
       Refusal::ProofBadSignature},
      {"answer made over plain TCP", brisel::proof_frame(user_.proof(nonce_)).payload, Refusal::ProofBadSignature},
      {"one byte short", cut, Refusal::ProofMalformed},
  };
  // The fifth row is checked against another connection's binding than the one it signed.
  const brisel::Bytes another_binding(48, 0x78);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    // Index 4 is the row "answer made on another connection". Its payload is a valid proof for
    // binding_ and is refused only because another binding is used here. A row added before it
    // shifts the index, so the number has to move along with it.
    const brisel::ByteView binding = i == 4 ? brisel::ByteView(another_binding) : brisel::ByteView(binding_);
    const ProofCheck check = check_proof(row.payload, nonce_, binding);
    EXPECT_EQ(check.refusal, row.refusal);
  }
}

TEST(ProofDecisions, direct_messages_and_trailers_follow_the_policy) {
  const Identity me = testing::id_of(1);
  const Identity someone = testing::id_of(2);
  // Used in the table for a message or trailer that names nobody. In a Standing, an empty second
  // member means that the connection has not proven an identity.
  const Identity nobody{};
  using P = ProofPolicy;
  struct Row {
    const char* what;
    Standing standing;
    Identity named;  // the sender field, and the trailer
    // Whether some other connection has proven the named identity. The functions under test are
    // simply told this. It matters only while this connection is unproven: with a proven identity,
    // a foreign name is refused either way.
    bool named_proven_elsewhere;
    std::optional<Refusal> dm;
    bool trailer_kept;
  };
  // For direct messages the rows follow this order. A proven connection may use its own name only.
  // An unproven one is refused outright if proof is required, and otherwise may use any name that
  // no other connection has proven. A trailer is kept in the same cases, with one exception: a
  // trailer that names nobody is kept even where the message is refused, as the last two rows
  // show.
  const Row rows[] = {
      {"proven, own name", {P::Optional, me}, me, false, std::nullopt, true},
      {"proven, another name", {P::Optional, me}, someone, false, Refusal::DmWrongSender, false},
      {"proven, a name proven elsewhere", {P::Optional, me}, someone, true, Refusal::DmWrongSender, false},
      {"required and proven, own name", {P::Required, me}, me, false, std::nullopt, true},
      {"required and proven, another name", {P::Required, me}, someone, false, Refusal::DmWrongSender, false},
      {"unproven, a free name", {P::Optional, {}}, someone, false, std::nullopt, true},
      {"unproven, a name proven elsewhere", {P::Optional, {}}, someone, true, Refusal::DmSenderProvenByAnother,
       false},
      {"required and unproven", {P::Required, {}}, someone, false, Refusal::DmNotProven, false},
      {"unproven, no name", {P::Optional, {}}, nobody, false, std::nullopt, true},
      {"proven, no name", {P::Optional, me}, nobody, false, Refusal::DmWrongSender, true},
      {"required and unproven, no name", {P::Required, {}}, nobody, false, Refusal::DmNotProven, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both functions get the same three inputs, so one row shows where their answers part. For
    // "proven, no name", the message is refused with DmWrongSender while the trailer stays.
    EXPECT_EQ(dm_refusal(row.standing, row.named, row.named_proven_elsewhere), row.dm);
    EXPECT_EQ(keep_trailer(row.standing, row.named, row.named_proven_elsewhere), row.trailer_kept);
  }
}

}  // namespace
}  // namespace kelvor_relay
