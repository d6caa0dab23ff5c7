/*
 * Checks how a received message's signature decides whom the reader is told wrote it. The fixture
 * makes fresh signing identities and key pairs; the first two tests start from one valid
 * signature, alter one thing per table row, and compare the state and writer that the checking
 * functions return. Channel messages must carry a clear signature, direct ones a signature sealed
 * to the reader's KEM key, and the wrong form counts as failed, not as unsigned. The last test
 * sends events through message_from_event to see what those results become in a chat line.
 */
#include "kelvor/message_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {
namespace {

brisel::Bytes bytes(std::string_view text) {
  return brisel::Bytes(text.begin(), text.end());
}

// Two writers with identity keys, and the reader's identity and KEM key pair; a stranger's KEM
// key to seal to instead.
class MessageCheck : public ::testing::Test {
 protected:
  // Each test gets its own two key pairs. The assertion comes before the results are dereferenced,
  // and a fatal failure in SetUp keeps the test body from running with empty keys.
  void SetUp() override {
    auto own = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
    auto other = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
    ASSERT_TRUE(own && other);
    kem_public_ = own->public_key.bytes;
    kem_secret_.assign(own->secret_key.bytes().begin(), own->secret_key.bytes().end());
    stranger_kem_ = other->public_key.bytes;
  }

  // sign: the clear signature key makes of message.
  static brisel::MessageSignature sign(const IdentityKey& key, const brisel::SignedMessage& message) {
    // The digest covers the message's fields, and the writer in the result is copied from the
    // message, not taken from the key. That lets a test sign with one key while naming another
    // writer.
    const auto signature = key.sign(brisel::message_digest(message));
    // A function that returns a value can't use ASSERT, so a failed signing is recorded here and a
    // default signature is returned instead.
    EXPECT_TRUE(signature);
    return brisel::MessageSignature{.writer = message.writer,
                                    .id = message.id,
                                    .signature = signature.value_or(brisel::ProofSignature{})};
  }
  // The key passed as to decides who can open the result: kem_public_ pairs with the secret the
  // tests check with, stranger_kem_ does not.
  brisel::SignatureRecord sealed(const brisel::MessageSignature& signature, const brisel::Bytes& to) const {
    auto out = brisel::seal_signature(signature, to);
    EXPECT_TRUE(out);
    return out.value_or(brisel::SealedSignature{});
  }

  const std::unique_ptr<IdentityKey> alice_ = IdentityKey::make();
  const std::unique_ptr<IdentityKey> mallory_ = IdentityKey::make();
  const brisel::Identity own_ = make_identity();
  brisel::Bytes kem_public_;
  brisel::Bytes kem_secret_;
  brisel::Bytes stranger_kem_;
};

TEST_F(MessageCheck, channel_messages_are_proven_only_by_a_signature_over_them) {
  const brisel::Identity alice = alice_->identity();
  const brisel::Identity mallory = mallory_->identity();
  const brisel::Bytes body = bytes("hello");
  const brisel::MessageId id{7};
  // The message that good signs. The rows below keep this signature and change what arrives around
  // it, so a Failed state comes from that one difference.
  const brisel::SignedMessage said{
      .direct = false, .channel = "room", .recipient = {}, .writer = alice, .id = id, .body = body};
  const brisel::MessageSignature good = sign(*alice_, said);
  brisel::SignedMessage without_id = said;
  without_id.id.reset();
  // Mallory signs with its own key but names Alice as the writer.
  brisel::MessageSignature forged = sign(*mallory_, said);
  brisel::MessageSignature flipped = good;
  // Inverts the lowest bit of byte 10 and leaves the writer and id intact, so only the signature's
  // own bytes can make the check fail.
  flipped.signature[10] ^= 1;

  // Builds a relay position in which only the named message id varies; the other values are the
  // same in each row that has a position.
  const auto at = [](brisel::MessageId named) { return brisel::DeliveredAt{{1, 1}, false, named, 0}; };
  struct Row {
    const char* name;
    brisel::Event::Message message;
    SignatureState state;
    brisel::Identity writer;
  };
  const auto message = [&](std::string channel, brisel::Bytes b, brisel::Identity trailer,
                           std::optional<brisel::SignatureRecord> signature,
                           std::optional<brisel::DeliveredAt> position = std::nullopt) {
    brisel::Event::Message m{std::move(channel), std::move(b), trailer, position};
    m.signature = std::move(signature);
    return m;
  };
  // The signed id is 7. A position naming 7, one with a default id, or no position at all passes,
  // while one naming 8 fails. A valid signature overrides the trailer: with mallory there and
  // alice signing, the writer is alice. Without a signature the trailer's claim is returned,
  // marked NotSigned.
  const std::vector<Row> rows = {
      {"unsigned: the trailer's claim", message("room", body, mallory, std::nullopt),
       SignatureState::NotSigned, mallory},
      {"signed", message("room", body, alice, good), SignatureState::Signed, alice},
      {"signed, the trailer naming another", message("room", body, mallory, good), SignatureState::Signed,
       alice},
      {"signed, the trailer empty", message("room", body, {}, good), SignatureState::Signed, alice},
      {"its position names the same id", message("room", body, alice, good, at(id)), SignatureState::Signed,
       alice},
      {"its position names no id", message("room", body, alice, good, at({})), SignatureState::Signed, alice},
      {"moved to another channel", message("hall", body, alice, good), SignatureState::Failed, alice},
      {"moved to another message", message("room", bytes("hellp"), alice, good), SignatureState::Failed,
       alice},
      {"its position names another id", message("room", body, alice, good, at(brisel::MessageId{8})),
       SignatureState::Failed, alice},
      {"the id stripped from the signature",
       message("room", body, alice, brisel::MessageSignature{good.writer, std::nullopt, good.signature}),
       SignatureState::Failed, alice},
      {"signed by another key than the writer it names", message("room", body, alice, forged),
       SignatureState::Failed, alice},
      {"a flipped signature bit", message("room", body, alice, flipped), SignatureState::Failed, alice},
      {"a sealed signature", message("room", body, alice, sealed(good, kem_public_)), SignatureState::Failed,
       alice},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckedWriter checked = check_channel_message(row.message);
    EXPECT_EQ(checked.state, row.state);
    EXPECT_EQ(checked.writer, row.writer);
  }
  // Without its id a message is signed too, and proven.
  EXPECT_EQ(check_channel_message(message("room", body, {}, sign(*alice_, without_id))).state,
            SignatureState::Signed);
}

TEST_F(MessageCheck, direct_messages_are_proven_only_by_a_sealed_signature_for_this_recipient) {
  const brisel::Identity alice = alice_->identity();
  const brisel::Identity mallory = mallory_->identity();
  auto sealed_body = seal_direct_payload("psst", kem_public_);
  ASSERT_TRUE(sealed_body);
  // The signature is made over the sealed payload, the same bytes that travel in the event, not
  // over the text "psst".
  const brisel::Bytes body = *sealed_body;
  const brisel::SignedMessage said{
      .direct = true, .channel = {}, .recipient = own_, .writer = alice, .id = std::nullopt, .body = body};
  const brisel::MessageSignature good = sign(*alice_, said);
  brisel::SignedMessage for_another = said;
  for_another.recipient = mallory;
  // Writer and body stay the same; only the direct flag and the recipient change, so this row
  // shows that a signature made for a channel message can't be reused on a direct one.
  brisel::SignedMessage as_channel = said;
  as_channel.direct = false;
  as_channel.recipient = {};
  brisel::SignedMessage other_body = said;
  const brisel::Bytes other = bytes("another body");
  other_body.body = other;
  struct Row {
    const char* name;
    brisel::Identity from;
    std::optional<brisel::SignatureRecord> signature;
    SignatureState state;
  };
  // Every sealed row but one opens with the reader's key, so those that fail do so on the signed
  // content or the sender. The last two fail on the form: sealed to another key, or not sealed at
  // all.
  const std::vector<Row> rows = {
      {"unsigned", alice, std::nullopt, SignatureState::NotSigned},
      {"signed and sealed to us", alice, sealed(good, kem_public_), SignatureState::Signed},
      {"a sender field naming another than the signer", mallory, sealed(good, kem_public_),
       SignatureState::Failed},
      {"signed for another recipient", alice, sealed(sign(*alice_, for_another), kem_public_),
       SignatureState::Failed},
      {"signed as a channel message", alice, sealed(sign(*alice_, as_channel), kem_public_),
       SignatureState::Failed},
      {"signed for another body", alice, sealed(sign(*alice_, other_body), kem_public_),
       SignatureState::Failed},
      {"sealed to another key", alice, sealed(good, stranger_kem_), SignatureState::Failed},
      {"in clear", alice, good, SignatureState::Failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    brisel::Event::Dm dm{row.from, body};
    dm.signature = row.signature;
    const CheckedWriter checked = check_direct_message(dm, own_, kem_secret_);
    EXPECT_EQ(checked.state, row.state);
    // Unlike for channel messages, the writer returned is the event's sender field in every state,
    // so a mismatch with the signer shows only as Failed.
    EXPECT_EQ(checked.writer, row.from);
  }
}

// A failed signature never shows its message as from the writer it claims; a signed channel
// message shows the signer, whoever the trailer names.
TEST_F(MessageCheck, chat_lines_show_the_proven_writer_and_warn_of_failures) {
  const brisel::Identity alice = alice_->identity();
  const brisel::Identity mallory = mallory_->identity();
  const brisel::Bytes body = bytes("hello");
  const brisel::SignedMessage said{
      .direct = false, .channel = "room", .recipient = {}, .writer = alice, .id = std::nullopt, .body = body};
  // The trailer names mallory but alice signed, so the line below must show alice.
  brisel::Event::Message signed_message{"room", body, mallory};
  signed_message.signature = sign(*alice_, said);
  const auto shown = message_from_event(brisel::Event{signed_message}, kem_secret_, own_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->signature, SignatureState::Signed);
  EXPECT_EQ(shown->sender_identity, identity_text(alice));
  EXPECT_EQ(shown->sender, short_sender(alice));
  EXPECT_EQ(shown->text, "hello");

  // Wrong in two ways: mallory's key made the signature while it names alice, and it covers
  // "hello" instead of this body.
  brisel::Event::Message forged{"room", bytes("send money"), alice};
  forged.signature = sign(*mallory_, said);
  const auto warned = message_from_event(brisel::Event{forged}, kem_secret_, own_);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->signature, SignatureState::Failed);
  // The claimed identity is left empty so that nothing can treat the line as alice's; her short
  // name appears only inside the warning text.
  EXPECT_EQ(warned->sender_identity, "");
  EXPECT_EQ(warned->text, "a message claiming to be from " + short_sender(alice) + " failed its signature");
  // The warning replaces the body, so none of the unproven text reaches the reader.
  EXPECT_EQ(warned->text.find("money"), std::string::npos);

  // A clear signature on a direct message: ours are always sealed.
  const brisel::Event::Dm dm{alice, body, std::nullopt, brisel::SignatureRecord{brisel::MessageSignature{}}};
  const auto warned_dm = message_from_event(brisel::Event{dm}, kem_secret_, own_);
  ASSERT_TRUE(warned_dm);
  EXPECT_EQ(warned_dm->signature, SignatureState::Failed);
  // The warning is still filed under the conversation with the claimed sender, though the identity
  // field stays empty.
  EXPECT_EQ(warned_dm->channel, dm_key(alice));
  EXPECT_TRUE(warned_dm->sender_identity.empty());
}

}  // namespace
}  // namespace kelvor
