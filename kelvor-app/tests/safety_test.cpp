// Safety codes and the key book: the code both ends compute, and how announced keys are taken
// in, changed, accepted and trusted.

#include "kelvor/safety.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {
namespace {

// Consecutive bytes from first, wrapping at 256: 0xA0 gives A0, A1 up to BF, while 0xFF gives FF,
// 00, 01.
brisel::Identity identity_from(std::uint8_t first) {
  brisel::Identity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// A key-sized byte string that differs with its seed (not a real key: the code hashes bytes).
brisel::Bytes key_from(unsigned seed) {
  brisel::Bytes key(1568);
  // The cast keeps the sum modulo 256, so seed 5 starts with byte 35 and seed 6 with 42. Seeds 256
  // apart would give the same key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 7 + i * 13);
  return key;
}

TEST(SafetyCode, known_pairs_give_fixed_codes_in_either_order) {
  // Expected codes computed with Python's hashlib, outside this code base.
  const struct {
    const char* name;
    std::uint8_t a;
    unsigned a_key;
    std::uint8_t b;
    unsigned b_key;
    const char* code;
  } cases[] = {
      {"adjacent identities", 0x00, 0, 0x01, 1,
       "60532 82176 60114 68556 34661 70606 81005 87042 58638 78847 89499 44860"},
      {"distant identities", 0x10, 3, 0xA0, 5,
       "95950 64111 99812 27027 53187 86738 16534 11721 60712 82743 05628 43889"},
      // Equal identities: the keys decide the order.
      {"same identity, two keys", 0xA0, 5, 0xA0, 6,
       "44349 14581 89012 65078 35134 45389 34943 38939 15584 81919 95527 09193"},
      {"a note to oneself", 0x10, 9, 0x10, 9,
       "04287 09149 29649 28854 29572 36565 48677 57944 95638 04884 37619 52360"},
      // The identity bytes decide before any key byte does.
      {"larger identity first", 0xFF, 200, 0x00, 200,
       "49586 02458 63477 99936 80290 06420 05216 33181 61666 05469 61904 04105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const brisel::Bytes a_key = key_from(c.a_key);
    const brisel::Bytes b_key = key_from(c.b_key);
    const std::string code = safety_code(identity_from(c.a), a_key, identity_from(c.b), b_key);
    EXPECT_EQ(code, c.code);
    // Identity and key swap places as a pair. Each end puts itself first, so without this symmetry
    // two users reading their codes to each other would never match.
    EXPECT_EQ(safety_code(identity_from(c.b), b_key, identity_from(c.a), a_key), code);
    // Twelve groups of five digits and the eleven blanks between them, 71 characters.
    ASSERT_EQ(code.size(), 12u * 5 + 11);
  }
}

// Each variant changes one input and keeps the rest. The flips are in the last byte of the key and
// of the identity, so a code that hashed only the start of either would be caught.
TEST(SafetyCode, any_changed_byte_changes_the_code) {
  const brisel::Identity alice = identity_from(0x10);
  const brisel::Identity bob = identity_from(0xA0);
  const brisel::Bytes alice_key = key_from(1);
  const brisel::Bytes bob_key = key_from(2);
  const std::string code = safety_code(alice, alice_key, bob, bob_key);

  brisel::Bytes last_key_byte = bob_key;
  last_key_byte.back() ^= 0x01;
  brisel::Identity other_identity = bob;
  other_identity[31] ^= 0x80;
  EXPECT_NE(safety_code(alice, alice_key, bob, last_key_byte), code);
  EXPECT_NE(safety_code(alice, alice_key, other_identity, bob_key), code);
  // Both identities stay as they were, but bob now has alice's key: the keys count even when they
  // are equal.
  EXPECT_NE(safety_code(alice, alice_key, bob, alice_key), code);
}

TEST(KeyBook, the_first_key_is_taken_and_a_different_one_waits_for_the_user) {
  KeyBook book;
  const brisel::Identity peer = identity_from(0xA0);
  const brisel::Bytes first = key_from(1);
  const brisel::Bytes second = key_from(2);

  EXPECT_EQ(book.find(peer), nullptr);
  EXPECT_FALSE(book.accept(peer));
  EXPECT_FALSE(book.trust(peer));

  EXPECT_EQ(book.observe(peer, first), KeyNews::FirstSeen);
  EXPECT_EQ(book.observe(peer, first), KeyNews::Unchanged);
  EXPECT_FALSE(book.change_pending(peer));
  ASSERT_TRUE(book.trust(peer));
  EXPECT_TRUE(book.find(peer)->verified);

  EXPECT_EQ(book.observe(peer, second), KeyNews::Changed);
  const PeerKeyRecord* record = book.find(peer);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(book.change_pending(peer));
  EXPECT_FALSE(record->verified);  // the code compared was that of the old key
  EXPECT_EQ(record->accepted, first);
  EXPECT_EQ(record->latest(), second);
  EXPECT_EQ(book.observe(peer, second), KeyNews::Unchanged);

  // The accepted key again withdraws the change: whoever announced the other one (a squatter
  // while the owner was away) had nothing sealed to it, and the verified mark comes back.
  EXPECT_EQ(book.observe(peer, first), KeyNews::Restored);
  EXPECT_FALSE(book.change_pending(peer));
  EXPECT_TRUE(book.find(peer)->verified);
  EXPECT_EQ(book.observe(peer, first), KeyNews::Unchanged);

  EXPECT_EQ(book.observe(peer, second), KeyNews::Changed);
  EXPECT_FALSE(book.find(peer)->verified);
  // A third key while one waits is still a change; only the accepted key restores.
  EXPECT_EQ(book.observe(peer, key_from(3)), KeyNews::Changed);
  EXPECT_EQ(book.observe(peer, second), KeyNews::Changed);
  ASSERT_TRUE(book.accept(peer));
  EXPECT_FALSE(book.change_pending(peer));
  EXPECT_EQ(book.find(peer)->accepted, second);
  EXPECT_FALSE(book.find(peer)->verified);
  EXPECT_EQ(book.observe(peer, second), KeyNews::Unchanged);

  // Other peers are not touched.
  EXPECT_EQ(book.observe(identity_from(0xB0), second), KeyNews::FirstSeen);
  EXPECT_FALSE(book.change_pending(identity_from(0xB0)));
}

// An App on a scripted relay that announces the keys the test gives it.
class KeyChange : public ::testing::Test {
 protected:
  // Fills the cells as a connection worker would, then runs one frame so that the app picks up the
  // client. The cells have to be set before that frame.
  KeyChange() {
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(identity_text(own_identity));
    f.cells.own_kem_public_key->set(own.public_key.bytes);
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which only a void
  // function allows.
  static velantra_pqc::KemKeypair new_keypair() {
    auto keypair = make_kem_keypair();
    EXPECT_TRUE(keypair.has_value());
    return std::move(*keypair);
  }
  // dm_bodies: the sealed bodies of the direct messages sent so far.
  std::vector<brisel::Bytes> dm_bodies() const {
    std::vector<brisel::Bytes> bodies;
    for (const brisel::Frame& frame : link.sent()) {
      // The first 64 bytes of the payload come before the sealed body and are cut off, so that the
      // rest can go straight to try_decrypt_envelope.
      if (frame.is(brisel::FrameType::Dm))
        bodies.emplace_back(frame.payload.begin() + 64, frame.payload.end());
    }
    return bodies;
  }
  const ChatMessage& last_in(const std::string& conversation) {
    return f.app.history.at(conversation).back();
  }

  // Members are initialised in the order declared: conversation is made from peer and link from
  // own_identity, so those two must stay above them.
  const brisel::Identity own_identity = identity_from(0x10);
  const brisel::Identity peer = identity_from(0xA0);
  const std::string conversation = dm_key(peer);
  const velantra_pqc::KemKeypair own = new_keypair();
  // The two keys the peer announces in turn. Their secret halves are kept so that a test can tell
  // which key a message was sealed to by opening it.
  const velantra_pqc::KemKeypair first = new_keypair();
  const velantra_pqc::KemKeypair second = new_keypair();
  test::ScriptedLink link{own_identity};
  test::Fixture f;
};

// Once the user verified a peer, anything that claims the peer as its writer and that no
// signature proves is flagged.
TEST_F(KeyChange, what_no_signature_proves_is_flagged_once_the_peer_is_verified) {
  link.announce(peer, first.public_key.bytes);
  ASSERT_TRUE(f.app.open_direct(identity_text(peer)).has_value());
  f.app.begin_frame();
  const auto line = [&](bool dm, SignatureState state, bool own, std::string writer) {
    ChatMessage m;
    m.channel = dm ? conversation : "kelvor";
    m.is_dm = dm;
    m.own = own;
    m.sender_identity = std::move(writer);
    m.signature = state;
    return m;
  };
  const std::string peer_text = identity_text(peer);
  EXPECT_FALSE(f.app.unproven_from_verified(line(true, SignatureState::NotSigned, false, peer_text)));
  ASSERT_TRUE(f.app.trust(conversation).has_value());
  struct Row {
    const char* name;
    ChatMessage message;
    bool flagged;
  };
  const std::vector<Row> rows = {
      {"unsigned direct message", line(true, SignatureState::NotSigned, false, peer_text), true},
      {"failed direct message", line(true, SignatureState::Failed, false, ""), true},
      {"signed direct message", line(true, SignatureState::Signed, false, peer_text), false},
      {"own direct message", line(true, SignatureState::NotSigned, true, identity_text(own_identity)), false},
      {"unsigned channel message naming the peer", line(false, SignatureState::NotSigned, false, peer_text),
       true},
      {"signed channel message by the peer", line(false, SignatureState::Signed, false, peer_text), false},
      {"unsigned channel message naming another",
       line(false, SignatureState::NotSigned, false, identity_text(identity_from(0xB0))), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(f.app.unproven_from_verified(row.message), row.flagged);
  }
}

TEST_F(KeyChange, a_new_key_warns_clears_the_mark_and_holds_messages_until_accepted) {
  link.announce(peer, first.public_key.bytes);
  // announce only hands the key to the client. The app compares it with its key book later, in a
  // frame, a lookup or a send.
  ASSERT_TRUE(f.app.open_direct(identity_text(peer)).has_value());
  f.app.begin_frame();
  const auto before = f.app.safety(conversation);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->code, safety_code(own_identity, own.public_key.bytes, peer, first.public_key.bytes));
  EXPECT_EQ(before->warning, std::nullopt);
  ASSERT_TRUE(f.app.trust(conversation).has_value());
  EXPECT_TRUE(f.app.is_verified(conversation));
  ASSERT_EQ(f.app.send_to(conversation, "one"), Delivery::Sent);

  link.announce(peer, second.public_key.bytes);
  f.app.begin_frame();
  const std::string warning = identity_text(peer).substr(0, 8) + " announced a new key";
  EXPECT_EQ(f.app.key_warning(conversation), warning);
  EXPECT_FALSE(f.app.is_verified(conversation));
  const auto after = f.app.safety(conversation);
  ASSERT_TRUE(after.has_value());
  // The code is already that of the announced key, although it is not accepted yet, so the user
  // can compare it before deciding.
  EXPECT_EQ(after->code, safety_code(own_identity, own.public_key.bytes, peer, second.public_key.bytes));
  EXPECT_NE(after->code, before->code);
  EXPECT_EQ(after->warning, warning);
  EXPECT_FALSE(after->verified);

  // Held: neither sealed nor sent, and marked so in the conversation.
  ASSERT_EQ(f.app.send_to(conversation, "two"), Delivery::Held);
  ASSERT_EQ(f.app.send_to(conversation, "three"), Delivery::Held);
  // Only "one" has reached the link.
  EXPECT_EQ(dm_bodies().size(), 1u);
  EXPECT_TRUE(last_in(conversation).held);
  // Held is a state of its own: the message waits for a decision and has not failed.
  EXPECT_FALSE(last_in(conversation).not_sent);
  EXPECT_EQ(f.app.held_count(), 2u);

  // Accepted: they go out in order, sealed to the new key, and the warning is gone, but the
  // conversation is not verified until the user says so.
  ASSERT_TRUE(f.app.accept_new_key(identity_text(peer)).has_value());
  const auto bodies = dm_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // "one" opens with the first key and the other two with the second, so the held texts were
  // sealed at acceptance and not when they were typed.
  EXPECT_EQ(try_decrypt_envelope(bodies[0], first.secret_key.bytes()), "one");
  EXPECT_EQ(try_decrypt_envelope(bodies[1], second.secret_key.bytes()), "two");
  EXPECT_EQ(try_decrypt_envelope(bodies[2], second.secret_key.bytes()), "three");
  EXPECT_EQ(f.app.held_count(), 0u);
  EXPECT_EQ(f.app.key_warning(conversation), std::nullopt);
  EXPECT_FALSE(f.app.is_verified(conversation));
  for (const ChatMessage& message : f.app.history.at(conversation)) {
    SCOPED_TRACE(message.text);
    EXPECT_FALSE(message.held);
    EXPECT_FALSE(message.pending);
    EXPECT_FALSE(message.not_sent);
  }
  const auto news = f.app.take_outbox_news();
  // One entry for each message that had been held, "two" and "three". "one" went out directly and
  // leaves no entry.
  ASSERT_EQ(news.size(), 2u);
  EXPECT_FALSE(news[0].error.has_value());
}

// Someone announces its own key for the peer while the peer is away (a squatter in its
// reconnect gap); the peer comes back with the key it had. The warning goes, and what was
// held goes out sealed to the peer's own key, never to the squatter's.
TEST_F(KeyChange, the_accepted_key_back_clears_the_warning_and_sends_what_was_held) {
  link.announce(peer, first.public_key.bytes);
  ASSERT_TRUE(f.app.open_direct(identity_text(peer)).has_value());
  f.app.begin_frame();
  ASSERT_TRUE(f.app.trust(conversation).has_value());
  link.announce(peer, second.public_key.bytes);  // the squatter's
  f.app.begin_frame();
  ASSERT_TRUE(f.app.key_warning(conversation).has_value());
  ASSERT_EQ(f.app.send_to(conversation, "while away"), Delivery::Held);
  EXPECT_TRUE(dm_bodies().empty());

  link.announce(peer, first.public_key.bytes);  // the owner, back
  f.app.begin_frame();
  EXPECT_EQ(f.app.key_warning(conversation), std::nullopt);
  EXPECT_TRUE(f.app.is_verified(conversation));
  EXPECT_EQ(f.app.held_count(), 0u);
  const auto bodies = dm_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(try_decrypt_envelope(bodies[0], first.secret_key.bytes()), "while away");
  EXPECT_FALSE(try_decrypt_envelope(bodies[0], second.secret_key.bytes()).has_value());
}

TEST_F(KeyChange, a_key_changed_since_the_frame_began_is_never_sealed_to) {
  link.announce(peer, first.public_key.bytes);
  // No frame has run since the announcement, so this send also takes in the peer's first key by
  // itself.
  ASSERT_EQ(f.app.send_to(conversation, "one"), Delivery::Sent);
  // No frame in between: the send itself notices.
  link.announce(peer, second.public_key.bytes);
  ASSERT_EQ(f.app.send_to(conversation, "two"), Delivery::Held);
  EXPECT_EQ(dm_bodies().size(), 1u);
  EXPECT_TRUE(f.app.key_warning(conversation).has_value());

  // Trusting accepts and verifies at once.
  ASSERT_TRUE(f.app.trust(conversation).has_value());
  EXPECT_TRUE(f.app.is_verified(conversation));
  const auto bodies = dm_bodies();
  // Trusting also released the held message: one body on the link has become two.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(try_decrypt_envelope(bodies[1], second.secret_key.bytes()), "two");
}

TEST_F(KeyChange, only_the_changed_peer_is_held) {
  const brisel::Identity other = identity_from(0xB0);
  link.announce(peer, first.public_key.bytes);
  // Both peers announce the same key bytes on purpose: the hold must follow the identity, not the
  // key.
  link.announce(other, first.public_key.bytes);
  ASSERT_EQ(f.app.send_to(conversation, "to peer"), Delivery::Sent);
  ASSERT_EQ(f.app.send_to(dm_key(other), "to other"), Delivery::Sent);
  link.announce(peer, second.public_key.bytes);
  EXPECT_EQ(f.app.send_to(conversation, "held"), Delivery::Held);
  EXPECT_EQ(f.app.send_to(dm_key(other), "still goes"), Delivery::Sent);
  // A channel message is not sealed to a peer's key, so a pending change does not stop it.
  EXPECT_EQ(f.app.send_to("kelvor", "channel too"), Delivery::Sent);
  EXPECT_EQ(f.app.key_warning(dm_key(other)), std::nullopt);
  EXPECT_EQ(f.app.key_warning("kelvor"), std::nullopt);
}

TEST_F(KeyChange, safety_and_trust_need_a_known_key_and_a_valid_address) {
  // Each text fails at a different step. The first is a valid identity nobody announced a key for,
  // 63 digits cannot be paired into bytes, and 62 digits decode to 31 bytes, one short of an
  // identity.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"nobody announced a key", identity_text(identity_from(0xC0)), "no key for recipient"},
      {"63 hex digits", identity_text(peer).substr(0, 63), "bad hex"},
      {"31 bytes", identity_text(peer).substr(0, 62), "bad pubkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto safety = f.app.safety(c.text);
    ASSERT_FALSE(safety.has_value());
    EXPECT_EQ(safety.error().text(), c.error);
    // trust has to fail with the same error as safety, so a bad address reads alike whichever the
    // user tries first.
    const auto trusted = f.app.trust(c.text);
    ASSERT_FALSE(trusted.has_value());
    EXPECT_EQ(trusted.error().text(), c.error);
  }
  // A key announced only now is found by the lookup itself, blanks around the identity
  // ignored.
  link.announce(peer, first.public_key.bytes);
  const auto safety = f.app.safety("  " + identity_text(peer) + " ");
  ASSERT_TRUE(safety.has_value());
  // The result names the conversation by its key, not by the text passed in with its blanks.
  EXPECT_EQ(safety->conversation, conversation);
}

}  // namespace
}  // namespace kelvor
