// Direct messages in the model: opening received bodies, the direct send's address rules and
// recipient keys, and starting a direct conversation.

#include "kelvor/direct.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "brisel/utf8.hpp"
#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {
namespace {

brisel::Bytes bytes_of(std::string_view text) {
  return brisel::Bytes(text.begin(), text.end());
}

// Makes a new ML-KEM pair on each call. Tests rely on two calls giving unrelated keys, one as the
// own key and one as somebody else's.
velantra_pqc::KemKeypair new_keypair() {
  auto keypair = make_kem_keypair();
  EXPECT_TRUE(keypair.has_value());
  return std::move(*keypair);
}

// Seals with the parameters of direct messages and returns the serialized form, the same bytes a
// received body would hold. Tests can therefore cut or alter the result like incoming data.
brisel::Bytes sealed_to(brisel::ByteView plaintext, const velantra_pqc::KemPublicKey& key) {
  auto sealed = brisel::envelope::seal(plaintext, key.bytes, kDirectSealing);
  EXPECT_TRUE(sealed.has_value());
  return brisel::envelope::write_sealed_message(*sealed);
}

brisel::Identity identity_from(std::uint8_t first) {
  brisel::Identity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Whatever stage turns a body down, be it length, magic, key or text encoding, the result is the
// same empty optional. Callers can't tell the reasons apart and need only one fallback.
TEST(Direct, received_bodies_open_only_when_sealed_to_the_own_key) {
  const velantra_pqc::KemKeypair own = new_keypair();
  const velantra_pqc::KemKeypair other = new_keypair();
  const brisel::Bytes sealed = sealed_to(bytes_of("meet at nine \u2026"), own.public_key);
  // N is the ciphertext size, 1568 bytes for ML-KEM-1024. The truncated rows count from it,
  // because a body needs N + 17 bytes before it holds even one byte of the share.
  const std::size_t n = velantra_pqc::kem_params(velantra_pqc::KemLevel::MlKem1024).ciphertext_bytes;
  const auto first = [&](std::size_t count) { return brisel::Bytes(sealed.begin(), sealed.begin() + count); };
  // Only byte 1 changes, from the Q of the "PQ" magic to an R, so this body differs in nothing
  // else from the one that opens.
  brisel::Bytes wrong_magic = sealed;
  wrong_magic[1] = 0x52;
  // Plain text that happens to start with "PQ": "PQ  " declares N = 0x2020, so a text at
  // least that long passes the length check and is turned down by unseal instead.
  const std::string long_pq = "PQ  " + std::string(0x2020 + 13, 'x');

  // The rows follow the checks from the outside in. The long plain text is 4 + 8224 + 13 = 8241
  // bytes, exactly N + 17 for the N of 8224 that its two blanks declare, so it is the shortest
  // text to get past the length check.
  const struct {
    const char* name;
    brisel::Bytes body;
    std::optional<std::string> opened;
  } cases[] = {
      {"sealed to the own key", sealed, "meet at nine \u2026"},
      {"sealed to another key", sealed_to(bytes_of("not for you"), other.public_key), std::nullopt},
      {"empty body", {}, std::nullopt},
      {"15 bytes", first(15), std::nullopt},
      {"wrong magic", wrong_magic, std::nullopt},
      {"N + 16 bytes: no share byte", first(n + 16), std::nullopt},
      {"N + 17 bytes: a one-byte share, too short to open", first(n + 17), std::nullopt},
      {"the last byte missing", first(sealed.size() - 1), std::nullopt},
      {"short plain text starting with PQ", bytes_of("PQ rocks"), std::nullopt},
      {"long plain text starting with PQ", bytes_of(long_pq), std::nullopt},
      {"sealed plaintext that is not UTF-8", sealed_to(brisel::Bytes{'o', 'k', 0xFF, 0xFE}, own.public_key),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row is sealed to the right key and still gives nothing, because the plaintext must
    // also be valid UTF-8. The fallback then shows the sealed body decoded with replacement
    // characters, not the plaintext that was refused.
    EXPECT_EQ(try_decrypt_envelope(c.body, own.secret_key.bytes()), c.opened);
    // What is not opened is shown as the body's own text, never as nothing.
    EXPECT_EQ(body_text(c.body, own.secret_key.bytes()),
              c.opened ? *c.opened : brisel::decode_utf8_lossy(c.body));
  }
}

// Opening depends on the body and the secret key, not on the kind of event: the same sealed bytes
// read "psst" whether they arrive as a Dm or in a channel. Only the conversation key and is_dm
// differ.
TEST(Direct, events_open_sealed_bodies_of_channel_and_direct_messages) {
  const velantra_pqc::KemKeypair own = new_keypair();
  const brisel::Identity peer = identity_from(1);
  const brisel::Bytes sealed = sealed_to(bytes_of("psst"), own.public_key);

  const auto dm = message_from_event(brisel::Event{brisel::Event::Dm{peer, sealed}}, own.secret_key.bytes());
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(*dm, (ChatMessage{.sender = "01020304",
                              .text = "psst",
                              .time = "",
                              .channel = dm_key(peer),
                              .own = false,
                              .is_dm = true,
                              .sender_identity = identity_text(peer)}));
  const auto channel =
      message_from_event(brisel::Event{brisel::Event::Message{"news", sealed, {}}}, own.secret_key.bytes());
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->text, "psst");
  EXPECT_FALSE(channel->is_dm);
}

// The two errors separate text that is not hex from hex of the wrong size. An odd count such as 63
// cannot form whole bytes and is bad hex, as is a foreign character. 62 digits decode to 31 bytes,
// one short of an identity, and 66 to 33, so both are a bad pubkey.
TEST(Direct, addresses_are_64_hex_digits_after_every_dm_part) {
  const brisel::Identity peer = identity_from(0xA0);
  const std::string hex = identity_text(peer);
  std::string upper = hex;
  // Subtracting 32 turns an ASCII lower-case letter into its capital: 'b' is 98 and 'B' is 66.
  // Digits lie below 'a' and pass through unchanged.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });

  const struct {
    const char* name;
    std::string key;
    std::optional<std::string_view> error;
  } cases[] = {
      {"lower case", "dm:" + hex, std::nullopt},
      {"upper case", "dm:" + upper, std::nullopt},
      {"every dm: part is dropped", "dm:" + hex.substr(0, 10) + "dm:" + hex.substr(10), std::nullopt},
      {"63 characters", "dm:" + hex.substr(0, 63), kBadHex},
      {"62 valid characters", "dm:" + hex.substr(0, 62), kBadPubkey},
      {"66 valid characters", "dm:" + hex + "00", kBadPubkey},
      {"nothing after dm:", "dm:", kBadPubkey},
      {"a character outside the hex digits", "dm:" + hex.substr(0, 62) + "g0", kBadHex},
      {"a blank inside", "dm:" + hex.substr(0, 62) + " 0", kBadHex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto address = dm_address(c.key);
    if (!c.error) {
      ASSERT_TRUE(address.has_value()) << address.error().text();
      EXPECT_EQ(*address, peer);
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().kind, brisel::IoErrorKind::InvalidInput);
      EXPECT_EQ(address.error().text(), *c.error);
    }
  }
}

// An App connected through a scripted link: what it sends is recorded, nothing goes out.
class DirectSend : public ::testing::Test {
 protected:
  // Puts the app into the connected state without a worker by filling the cells directly.
  // begin_frame comes last, so the app's first frame already finds the client, the identity, the
  // own key and the connected flag in place.
  DirectSend() {
    f.cells.client_slot->set(link.client);
    f.cells.identity_slot->set(identity_text(own_identity));
    f.cells.own_kem_public_key->set(own.public_key.bytes);
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  // send_in types a text into the conversation with the key and presses Enter.
  void send_in(const std::string& key, const std::string& text) {
    f.app.current_channel = key;
    f.app.input = text;
    f.app.send();
  }
  // Keeps only Dm frames, since the link records frames of other kinds too. Without the filter a
  // test could not claim that exactly one direct message, or none, went out.
  std::vector<brisel::Frame> dm_frames() const {
    std::vector<brisel::Frame> frames;
    for (const brisel::Frame& frame : link.sent()) {
      if (frame.is(brisel::FrameType::Dm)) frames.push_back(frame);
    }
    return frames;
  }

  // The order of these members matters. The link is built from own_identity, so the identity must
  // be declared before it. The fixture comes last and is therefore destroyed first, while the link
  // whose client it holds still exists.
  const brisel::Identity own_identity = identity_from(0x10);
  const velantra_pqc::KemKeypair own = new_keypair();
  test::ScriptedLink link{own_identity};
  test::Fixture f;
};

TEST_F(DirectSend, sends_one_sealed_message_that_only_the_recipient_opens) {
  const brisel::Identity peer = identity_from(0xA0);
  const velantra_pqc::KemKeypair peer_keys = new_keypair();
  // The key has to be announced before the send, because the message is sealed to it. A recipient
  // without an announced key ends in "no key for recipient", as the failure test shows.
  link.announce(peer, peer_keys.public_key.bytes);
  std::string upper = "dm:" + identity_text(peer);
  // Starts after the three characters of "dm:", so the prefix stays in lower case and only the
  // digits change.
  std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3,
                 [](char c) { return c >= 'a' ? c - 32 : c; });

  send_in(upper, "for your eyes");
  const auto frames = dm_frames();
  ASSERT_EQ(frames.size(), 1u);
  // A Dm payload holds the recipient in bytes 0 to 31, the sender in bytes 32 to 63 and the sealed
  // body from byte 64 on. This must stop the test when it fails, as the reads below rely on that
  // length.
  ASSERT_GT(frames[0].payload.size(), 64u);
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), frames[0].payload.begin()));
  EXPECT_TRUE(std::equal(own_identity.begin(), own_identity.end(), frames[0].payload.begin() + 32));
  const brisel::ByteView body = brisel::ByteView(frames[0].payload).subspan(64);
  EXPECT_EQ(try_decrypt_envelope(body, peer_keys.secret_key.bytes()), "for your eyes");
  // Not in clear, and not to the sender's own key.
  EXPECT_EQ(brisel::decode_utf8_lossy(body).find("for your eyes"), std::string::npos);
  EXPECT_EQ(try_decrypt_envelope(body, own.secret_key.bytes()), std::nullopt);

  // The status describes the link, not the message: the body is sealed while the transport under
  // it is plain. It also shows that no failure text was set.
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  // The history is filed under the key as it was typed, here in upper case, even though the
  // address in the frame was decoded to the same bytes as the lower-case form.
  const auto& list = f.app.history.at(upper);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "for your eyes");
  EXPECT_TRUE(list[0].is_dm);
  EXPECT_FALSE(list[0].not_sent);
}

TEST_F(DirectSend, failures_send_nothing_and_keep_the_message_marked) {
  const brisel::Identity known = identity_from(0xA0);
  link.announce(known, new_keypair().public_key.bytes);
  const brisel::Identity broken_key_owner = identity_from(0xB0);
  // 1568 bytes is the right length for an ML-KEM-1024 public key, so the refusal has to come from
  // the content: each packed 12-bit coefficient reads 0xFFF = 4095, and q is 3329.
  link.announce(broken_key_owner, brisel::Bytes(1568, 0xFF));  // no coefficient below q
  const std::string hex = identity_text(known);

  const struct {
    const char* name;
    std::string key;
    std::string status;
  } cases[] = {
      {"63 characters", "dm:" + hex.substr(0, 63), "Send failed: bad hex"},
      {"62 valid characters", "dm:" + hex.substr(0, 62), "Send failed: bad pubkey"},
      {"a character outside the hex digits", "dm:" + hex.substr(0, 63) + "x", "Send failed: bad hex"},
      {"nobody announced a key", dm_key(identity_from(0xC0)), "Send failed: no key for recipient"},
      {"the announced key is not a key", dm_key(broken_key_owner),
       "Send failed: ML-KEM encapsulate: encapsulation failed: invalid key"},
  };
  // Each row has a key of its own, so its conversation must hold exactly one message. The link is
  // shared by all rows, so the empty frame list also covers the rows before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_in(c.key, "hello?");
    EXPECT_EQ(f.app.status_detail, c.status);
    EXPECT_TRUE(dm_frames().empty());
    ASSERT_EQ(f.app.history[c.key].size(), 1u);
    EXPECT_TRUE(f.app.history[c.key][0].not_sent);
    EXPECT_TRUE(f.app.history[c.key][0].own);
    EXPECT_EQ(f.app.history[c.key][0].text, "hello?");
  }
}

// The test announces no key for own_identity. The fixture stores the own public key in
// own_kem_public_key, and the body has to open with the secret key of that same pair.
TEST_F(DirectSend, a_note_to_oneself_is_sealed_to_the_own_key) {
  send_in(dm_key(own_identity), "remember the milk");
  const auto frames = dm_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(try_decrypt_envelope(brisel::ByteView(frames[0].payload).subspan(64), own.secret_key.bytes()),
            "remember the milk");
}

// The text starts with the two letters of the envelope magic on purpose: a channel message is sent
// as typed, whatever it looks like.
TEST_F(DirectSend, channel_messages_go_out_as_their_text) {
  send_in("kelvor", "PQ is here");
  const auto sent = link.sent();
  ASSERT_FALSE(sent.empty());
  // Named as written by this user, so that the other users can tell who wrote.
  EXPECT_EQ(sent.back(), brisel::msg_frame("kelvor", bytes_of("PQ is here"), own_identity));
  EXPECT_FALSE(f.app.history.at("kelvor").back().not_sent);
}

TEST(OpenDirect, checks_the_identity_then_opens_and_selects_its_conversation) {
  test::Fixture f;
  const brisel::Identity peer = identity_from(0xAB);
  const std::string hex = identity_text(peer);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });

  // Failed attempts must leave no trace, which the channel count and the selection confirm after
  // the loop. "not an identity!" has 16 characters, an even count, so its error comes from the
  // characters and not from the length.
  for (const auto& [text, error] :
       {std::pair{hex.substr(0, 63), kBadHex}, std::pair{hex.substr(0, 62), kBadPubkey},
        std::pair{std::string("not an identity!"), kBadHex}}) {
    SCOPED_TRACE(text);
    const auto opened = f.app.open_direct(text);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), error);
  }
  EXPECT_EQ(f.app.channels.size(), 1u);
  EXPECT_EQ(f.app.current_channel, "kelvor");

  // Pasted with blanks around it, in upper case: the key is the identity in lower case.
  const auto opened = f.app.open_direct("  " + upper + "\n");
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, "dm:" + hex);
  EXPECT_EQ(f.app.current_channel, "dm:" + hex);
  ASSERT_EQ(f.app.channels.size(), 2u);
  // The title is made of the first eight hex digits, from bytes AB AC AD AE, and an ellipsis. The
  // key keeps all 64, so peers with the same beginning still get separate conversations.
  EXPECT_EQ(f.app.channels[1], (Channel{"dm:" + hex, "DM abacadae\u2026", 0, true}));
  EXPECT_TRUE(f.app.history.at("dm:" + hex).empty());

  // Opening it again, also by its conversation key, returns to the same conversation.
  f.app.select_channel("kelvor");
  ASSERT_TRUE(f.app.open_direct("dm:" + hex).has_value());
  EXPECT_EQ(f.app.channels.size(), 2u);
  EXPECT_EQ(f.app.current_channel, "dm:" + hex);
  // A direct conversation is not a channel to subscribe to, so neither opening nor selecting one
  // may reach the subscriber.
  EXPECT_TRUE(f.subscriber->names().empty());
}

// A refused text stays in the input so that the user can correct it, and the reason goes to
// status_detail. Only success empties the input, and it selects the conversation as well.
TEST(OpenDirect, the_dm_button_shows_what_is_wrong_and_clears_what_worked) {
  test::Fixture f;
  f.app.identity_input = "abc";
  EXPECT_FALSE(f.app.open_direct_input());
  EXPECT_EQ(f.app.status_detail, "bad hex");
  EXPECT_EQ(f.app.identity_input, "abc");

  f.app.identity_input = std::string(62, 'a');
  EXPECT_FALSE(f.app.open_direct_input());
  EXPECT_EQ(f.app.status_detail, "bad pubkey");

  f.app.identity_input = std::string(64, 'a');
  EXPECT_TRUE(f.app.open_direct_input());
  EXPECT_EQ(f.app.identity_input, "");
  EXPECT_EQ(f.app.current_channel, "dm:" + std::string(64, 'a'));
}

}  // namespace
}  // namespace kelvor
