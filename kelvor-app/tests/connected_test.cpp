// The application against a real relay: the connection worker, the receive thread, the
// adoption and the status texts over plain TCP, direct messages between two applications,
// and what a lost connection does.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "text_checks.hpp"

#include "brisel/transport.hpp"
#include "brisel/utf8.hpp"
#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "local_relay.hpp"
#include "test_support.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using velantra_testing::eventually;

// Puts a running relay, an application model and an optional connection worker around a test.
// Members are destroyed in reverse order, so the worker goes before the cells it was given and
// before the relay; keep the declaration order. Some tests call connect() for a threaded worker,
// others run the worker function themselves and inspect the cells.
class Connected : public ::testing::Test {
 protected:
  // The relay goes first, so that every receive thread sees its connection end.
  ~Connected() override { relay.stop(); }

  // connect starts the worker as the program does and runs frames until it is adopted.
  void connect() {
    // The worker gets the same cells the application reads, which is how a client made on its
    // thread reaches the model.
    worker.emplace(relay.config(), f.cells);
    // Adoption happens inside begin_frame, so the frame has to run within the poll; waiting on the
    // flag alone would never see it change.
    ASSERT_TRUE(eventually([&] {
      f.app.begin_frame();
      return f.app.connection_seen;
    }));
  }

  test::LocalRelay relay;
  // With forwarding on, a channel the model selects is noted by the fixture's subscriber and also
  // subscribed at the relay, so tests can check both ends.
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true};
  // Empty until connect(), so a test that calls run_connection_worker directly has no second
  // worker writing to the same cells.
  std::optional<test::WorkerThread> worker;
};

// This relay is started without Tarn, so the secure attempt fails and the default policy goes on
// to plain TCP.
TEST_F(Connected, worker_falls_back_to_tcp_and_subscribes_channel_and_inbox) {
  // Runs on the test's own thread. When it returns, the outcome is already in the cells, and they
  // can be read without polling.
  run_connection_worker(relay.config(), f.cells);
  ASSERT_TRUE(f.cells.connected->load());
  const auto client = f.cells.client_slot->get();
  ASSERT_NE(client, nullptr);
  EXPECT_FALSE(client->transport_info().secure);
  EXPECT_EQ(f.cells.identity_slot->get(), identity_text(client->identity()));
  EXPECT_FALSE(f.cells.relay_unreachable->load());

  // The comparison is between vectors, so order counts: the default channel first, then the inbox
  // of the client's own identity.
  const std::vector<brisel::Filter> expected = {
      {brisel::Filter::Channel{test::bytes_of("kelvor")}},
      {brisel::Filter::Dm{client->identity()}},
  };
  EXPECT_EQ(client->filters(), expected);
  // The client's filter list is filled locally, while the relay takes the subscriptions in on its
  // own threads, hence the wait for its counters.
  EXPECT_TRUE(eventually([&] {
    const auto stats = relay.stats();
    return stats.registry.channels == 1 && stats.registry.inboxes == 1;
  }));
}

TEST_F(Connected, worker_announces_its_kem_key_after_the_subscriptions) {
  // Connected first, so the relay forwards the worker's announcement to it.
  test::OtherUser other(relay.config());
  other.join("kelvor");
  run_connection_worker(relay.config(), f.cells);
  ASSERT_TRUE(f.cells.connected->load());
  const auto client = f.cells.client_slot->get();
  const auto own_key = f.cells.own_kem_public_key->get();
  ASSERT_TRUE(own_key.has_value());
  EXPECT_EQ(own_key->size(), 1568u);
  // The announcement travels through the relay, so the other client learns the key some time after
  // the worker has returned. It is filed under the worker's identity, and the next check compares
  // it with the key the worker put in its own cell.
  ASSERT_TRUE(eventually([&] { return other.client->peer_key(client->identity()).has_value(); }));
  EXPECT_EQ(other.client->peer_key(client->identity()), own_key);
  // One key in the registry: the other user joined the channel but announced none.
  EXPECT_EQ(relay.stats().registry.keys, 1u);
}

// Swaps in a key generator that fails, to show that the key pair comes before any connection
// attempt: the relay ends up having counted no connection.
TEST_F(Connected, worker_without_a_kem_key_pair_connects_nothing) {
  // Capturing has to start before the worker runs, because the error line is written during the
  // call.
  testing::internal::CaptureStderr();
  run_connection_worker(relay.config(), f.cells, TransportPolicy::SecureThenPlain, [] {
    return velantra_pqc::Result<velantra_pqc::KemKeypair>(
        std::unexpected(velantra_pqc::PqcError::key_gen("no seed")));
  });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "ML-KEM keygen failed: " + velantra_pqc::PqcError::key_gen("no seed").diagnostic() + "\n");
  EXPECT_FALSE(f.cells.connected->load());
  // Not connected, yet not unreachable either: the unreachable flag is about failed connection
  // attempts, and none was made here. With neither flag set, the frame below leaves the status
  // where it started.
  EXPECT_FALSE(f.cells.relay_unreachable->load());
  EXPECT_FALSE(f.cells.own_kem_public_key->get().has_value());
  EXPECT_EQ(relay.stats().connections, 0u);
  // The window keeps saying it is connecting.
  f.app.begin_frame();
  EXPECT_EQ(f.app.status, "CONNECTING");
  EXPECT_EQ(f.app.status_detail, "Connecting via TARN...");
}

TEST_F(Connected, secure_only_worker_never_falls_back_to_tcp) {
  // Plain TCP would connect here; the policy forbids trying it.
  run_connection_worker(relay.config(), f.cells, TransportPolicy::SecureOnly);
  EXPECT_FALSE(f.cells.connected->load());
  EXPECT_EQ(f.cells.client_slot->get(), nullptr);
  // The flag means that no permitted transport worked, not that the host is down: this same relay
  // accepts plain TCP.
  EXPECT_TRUE(f.cells.relay_unreachable->load());
  const std::string failure = f.cells.connect_failure->get();
  EXPECT_TRUE(failure.starts_with(relay.config().tarn_address() + " over Tarn: ")) << failure;
  // With fallback permitted, the text would carry a second part for the TCP attempt. Its absence
  // shows that the attempt was not made, rather than made and failed.
  EXPECT_EQ(failure.find("over TCP"), std::string::npos) << failure;
}

// A working plain connection is still presented as a warning: the status is TCP, but
// status_is_good() stays false.
TEST_F(Connected, adoption_over_tcp_says_plain_tcp_not_encrypted) {
  EXPECT_EQ(f.app.status, "CONNECTING");
  connect();
  EXPECT_EQ(f.app.status, "TCP");
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());
  EXPECT_TRUE(test::is_lower_hex(f.app.own_key_text, 64));
  // The short sender name is the first 8 of the 64 hex digits, that is, the first 4 of the
  // identity's 32 bytes.
  EXPECT_EQ(f.app.own_sender(), f.app.own_key_text.substr(0, 8));
  ASSERT_NE(f.app.client, nullptr);
}

TEST_F(Connected, received_messages_reach_the_conversation_in_order) {
  connect();
  test::OtherUser other(relay.config());
  // In the third body 0xC3 opens a two-byte UTF-8 sequence, but 'x' cannot continue it. The lone
  // byte becomes U+FFFD and 'x' survives, which gives the three characters expected below.
  const std::vector<brisel::Bytes> bodies = {test::bytes_of("one"), test::bytes_of("two"), {'t', 0xC3, 'x'}};
  for (const auto& body : bodies) ASSERT_TRUE(other.client->send_msg("kelvor", body).has_value());

  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.history["kelvor"].size() == bodies.size();
  }));
  // A reference, not a copy: the last part of this test polls the same list until it has grown
  // from three messages to four.
  const auto& list = f.app.history["kelvor"];
  const std::vector<std::string> texts = {"one", "two", "t\uFFFDx"};
  // The other client names itself as the writer of each message.
  const std::string writer = identity_text(other.client->identity());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].text, texts[i]);
    EXPECT_EQ(list[i].sender, writer.substr(0, 8));
    EXPECT_EQ(list[i].sender_identity, writer);
    EXPECT_EQ(list[i].channel, "kelvor");
    EXPECT_FALSE(list[i].own);
    EXPECT_TRUE(test::is_clock_time(list[i].time));
  }
  // Messages that arrive in the conversation on show do not count as unread.
  EXPECT_EQ(f.app.channels[0].unread, 0u);

  // A client that leaves the trailer empty still gets through, with no writer.
  auto unnamed = brisel::TcpTransport::connect(relay.config().tcp_address());
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().text();
  // Goes below brisel::Client, which would name its identity, and writes a bare message frame. The
  // missing writer is shown as eight zeros, while sender_identity stays empty, so the model can
  // tell "nobody named" from a real identity.
  ASSERT_TRUE(unnamed->first->send_frame(brisel::msg_frame("kelvor", test::bytes_of("anyone"))).has_value());
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return list.size() == bodies.size() + 1;
  }));
  EXPECT_EQ(list.back().text, "anyone");
  EXPECT_EQ(list.back().sender, "00000000");
  EXPECT_EQ(list.back().sender_identity, "");
}

TEST_F(Connected, a_selected_channel_is_subscribed_and_counts_unread_when_left) {
  connect();
  f.app.select_channel("news");
  EXPECT_EQ(f.subscriber->names(), (std::vector<std::string>{"news"}));
  // Two channels: the default one and "news". The wait matters because the other user sends next,
  // and a message routed before the subscription was in would not be forwarded live.
  ASSERT_TRUE(eventually([&] { return relay.stats().registry.channels == 2; }));
  // Leaves "news" again so that the headline arrives in a conversation that is not on show; that
  // is what makes its unread count 1 below.
  f.app.select_channel("kelvor");

  test::OtherUser other(relay.config());
  ASSERT_TRUE(other.client->send_msg("news", test::bytes_of("headline")).has_value());
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.channels.size() == 2;
  }));
  EXPECT_EQ(f.app.channels[1], (Channel{"news", "#news", 1, false}));
  EXPECT_EQ(f.app.history["news"].at(0).text, "headline");
}

TEST_F(Connected, send_reaches_the_other_user_and_stays_in_the_conversation) {
  connect();
  test::OtherUser other(relay.config());
  // The other user has to be subscribed before the send, or it would not receive the message.
  other.join("kelvor");

  f.app.input = "hi there";
  f.app.send();
  EXPECT_EQ(f.app.input, "");
  const auto received = other.next_message();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->channel, "kelvor");
  EXPECT_EQ(test::text_of(received->body), "hi there");

  const auto& list = f.app.history["kelvor"];
  // No frame has run since send(), so this entry was put there by send() itself and not by
  // anything coming back from the relay.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "hi there");
  EXPECT_EQ(list[0].sender, f.app.own_key_text.substr(0, 8));
  EXPECT_TRUE(list[0].own);
  EXPECT_FALSE(list[0].is_dm);
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");  // no failure to report

  // A conversation named by the caller, not the current one.
  other.join("news");
  // send_to takes its conversation as an argument and must leave the current one alone, which the
  // check on current_channel below confirms.
  ASSERT_TRUE(f.app.send_to("news", "aside").has_value());
  const auto aside = other.next_message();
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->channel, "news");
  EXPECT_EQ(test::text_of(aside->body), "aside");
  EXPECT_EQ(f.app.current_channel, "kelvor");
  ASSERT_EQ(f.app.history["news"].size(), 1u);
  EXPECT_TRUE(f.app.history["news"][0].own);
}

// A second application on the same relay, started as the program starts.
struct SecondApp {
  explicit SecondApp(const RelayConfig& config) : worker(config, f.cells) {
    // A constructor cannot use the ASSERT macros, since they return from the enclosing function,
    // so a timeout is recorded as a non-fatal failure.
    EXPECT_TRUE(eventually([&] {
      f.app.begin_frame();
      return f.app.connection_seen;
    }));
  }
  // Reads through app.client, which adoption fills in, so it may only be called after the
  // constructor's wait has succeeded.
  [[nodiscard]] brisel::Identity identity() const { return f.app.client->identity(); }

  // Declared before the worker because the worker's initializer uses f.cells; it also outlives the
  // worker on destruction.
  test::Fixture f;
  test::WorkerThread worker;
};

TEST_F(Connected, direct_messages_reach_only_their_recipient) {
  connect();
  SecondApp b(relay.config());
  // Someone else who claims b's inbox: b proved its identity to the relay, which therefore
  // refuses the subscription.
  test::OtherUser eavesdropper(relay.config(), b.identity());
  ASSERT_TRUE(eavesdropper.client->subscribe_dm());
  // Waits until the relay has counted the refusal. Without this, the claimant's later silence
  // could simply mean that its subscription had not been handled yet.
  ASSERT_TRUE(eventually([&] {
    return relay.stats().proofs.refused(kelvor_relay::Refusal::InboxProvenByAnother) == 1;
  }));
  // A direct message is sealed with the recipient's key, and sending without that key fails, so
  // the test first waits for b's announcement to arrive.
  ASSERT_TRUE(eventually([&] { return f.app.client->peer_key(b.identity()).has_value(); }));

  // Opening the direct conversation also makes it the current one, so input and send() below go to
  // b and not to the default channel.
  ASSERT_TRUE(f.app.open_direct(identity_text(b.identity())).has_value());
  f.app.input = "the vault code is 0451";
  f.app.send();
  EXPECT_EQ(f.app.status_detail, "Plain TCP - not encrypted");  // no failure reported

  // On b's side the conversation is filed under the writer's identity, so the key is made from a's
  // identity, not b's.
  const std::string a_key = dm_key(f.app.client->identity());
  ASSERT_TRUE(eventually([&] {
    b.f.app.begin_frame();
    return !b.f.app.history[a_key].empty();
  }));
  const ChatMessage& received = b.f.app.history[a_key].back();
  EXPECT_EQ(received.text, "the vault code is 0451");
  EXPECT_EQ(received.sender, f.app.own_key_text.substr(0, 8));
  EXPECT_TRUE(received.is_dm);
  EXPECT_FALSE(received.own);
  const auto listed = std::find_if(b.f.app.channels.begin(), b.f.app.channels.end(),
                                   [&](const Channel& c) { return c.name == a_key; });
  ASSERT_NE(listed, b.f.app.channels.end());
  // b is still looking at its default channel, so the direct conversation is listed with one
  // unread message.
  EXPECT_EQ(*listed, (Channel{a_key, channel_label(a_key, true), 1, true}));

  // The claimant heard nothing.
  EXPECT_FALSE(eavesdropper.next_dm(std::chrono::milliseconds(200)).has_value());

  // What travels is only the sealed body: a recipient that reads the raw frames (one that
  // proves nothing, as the relay still allows) sees no plain text, and only its own secret
  // key opens it.
  test::OtherUser plain(relay.config());
  plain.join("kelvor");
  const auto plain_keys = make_kem_keypair();
  ASSERT_TRUE(plain_keys.has_value());
  // The test keeps the secret half of this pair, so it can open the envelope itself further down,
  // without an application on the receiving side.
  ASSERT_TRUE(plain.client->publish_key(plain_keys->public_key.bytes));
  ASSERT_TRUE(eventually([&] { return f.app.client->peer_key(plain.client->identity()).has_value(); }));
  ASSERT_TRUE(f.app.open_direct(identity_text(plain.client->identity())).has_value());
  f.app.input = "the vault code is 0451";
  f.app.send();
  const auto overheard = plain.next_dm();
  ASSERT_TRUE(overheard.has_value());
  EXPECT_EQ(overheard->from, f.app.client->identity());
  // The size is tested first so that the two index reads stay within the body.
  EXPECT_TRUE(overheard->body.size() > 2 && overheard->body[0] == 'P' && overheard->body[1] == 'Q');
  EXPECT_EQ(brisel::decode_utf8_lossy(overheard->body).find("0451"), std::string::npos);
  const auto stranger = make_kem_keypair();
  ASSERT_TRUE(stranger.has_value());
  // A key pair unrelated to the message yields nothing, while the right one on the next line
  // yields the text. Together they show that the result depends on the key.
  EXPECT_EQ(try_decrypt_envelope(overheard->body, stranger->secret_key.bytes()), std::nullopt);
  EXPECT_EQ(try_decrypt_envelope(overheard->body, plain_keys->secret_key.bytes()),
            std::optional<std::string>("the vault code is 0451"));

  // And back: b answers in the conversation the message opened.
  b.f.app.select_channel(a_key);
  b.f.app.input = "got it";
  b.f.app.send();
  const std::string b_key = dm_key(b.identity());
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    // Two entries: a's own message, stored when it was sent, and then b's answer, which is
    // therefore at index 1.
    return f.app.history[b_key].size() == 2;
  }));
  EXPECT_EQ(f.app.history[b_key][1].text, "got it");
  EXPECT_FALSE(f.app.history[b_key][1].own);
}

// Our clients sign what they write; a client that speaks only the plain frames, whatever
// identity it names, is shown unproven, and so is ours when the relay drops its signature.
TEST_F(Connected, our_messages_arrive_signed_and_a_plain_clients_unproven) {
  connect();
  SecondApp b(relay.config());
  const std::string a_identity = identity_text(f.app.client->identity());
  // Needed for the direct message later in this test; the channel message just below does not
  // depend on b's key.
  ASSERT_TRUE(eventually([&] { return f.app.client->peer_key(b.identity()).has_value(); }));

  f.app.input = "hello all";
  f.app.send();
  ASSERT_TRUE(eventually([&] {
    b.f.app.begin_frame();
    return !b.f.app.history["kelvor"].empty();
  }));
  const ChatMessage said = b.f.app.history["kelvor"].back();
  EXPECT_EQ(said.text, "hello all");
  EXPECT_EQ(said.signature, SignatureState::Signed);
  EXPECT_EQ(said.sender_identity, a_identity);

  ASSERT_TRUE(f.app.open_direct(identity_text(b.identity())).has_value());
  f.app.input = "just you";
  f.app.send();
  const std::string a_key = dm_key(f.app.client->identity());
  ASSERT_TRUE(eventually([&] {
    b.f.app.begin_frame();
    return !b.f.app.history[a_key].empty();
  }));
  EXPECT_EQ(b.f.app.history[a_key].back().text, "just you");
  EXPECT_EQ(b.f.app.history[a_key].back().signature, SignatureState::Signed);

  // A plain client naming an identity it does not hold: its claim is shown, unproven.
  brisel::Identity claimed{};
  claimed.fill(0x42);
  // The second argument is the identity this client names as its own; it makes no proof of holding
  // it.
  test::OtherUser plain(relay.config(), claimed);
  plain.join("kelvor");
  ASSERT_TRUE(plain.client->send_msg("kelvor", test::bytes_of("plain hello")));
  ASSERT_TRUE(plain.client->send_dm(b.identity(), test::bytes_of("plain psst")));
  const std::string plain_key = dm_key(claimed);
  ASSERT_TRUE(eventually([&] {
    b.f.app.begin_frame();
    // The channel already holds "hello all", so the plain message makes two. Both conversations
    // are awaited because the two messages are checked together afterwards.
    return b.f.app.history["kelvor"].size() == 2 && !b.f.app.history[plain_key].empty();
  }));
  EXPECT_EQ(b.f.app.history["kelvor"].back().text, "plain hello");
  EXPECT_EQ(b.f.app.history["kelvor"].back().signature, SignatureState::NotSigned);
  EXPECT_EQ(b.f.app.history[plain_key].back().text, "plain psst");
  EXPECT_EQ(b.f.app.history[plain_key].back().signature, SignatureState::NotSigned);
  // A missing signature is a state of its own, not a failed check, so the failure counter stays at
  // zero.
  EXPECT_EQ(b.f.app.signature_failures, 0u);
}

TEST_F(Connected, without_the_recipients_key_nothing_leaves) {
  connect();
  test::OtherUser other(relay.config());  // listens at its inbox, never announces a key
  other.join("kelvor");

  ASSERT_TRUE(f.app.open_direct(identity_text(other.client->identity())).has_value());
  f.app.input = "are you there?";
  f.app.send();
  // open_direct succeeds without a key; the lack of one is only reported when something is sent.
  // The text stays in the conversation, marked not_sent.
  EXPECT_EQ(f.app.status_detail, "Send failed: no key for recipient");
  const auto& list = f.app.history[dm_key(other.client->identity())];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].not_sent);
  EXPECT_EQ(list[0].text, "are you there?");

  // The relay passes one connection's frames on in order: had the direct message gone out,
  // it would have arrived before this.
  f.app.select_channel("kelvor");
  f.app.input = "after";
  f.app.send();
  const auto after = other.next_message();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(test::text_of(after->body), "after");
  EXPECT_EQ(other.pending_dms(), 0u);
}

TEST_F(Connected, a_lost_connection_shows_offline_with_the_reason) {
  connect();
  relay.stop();
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    return f.app.status == "OFFLINE";
  }));
  EXPECT_TRUE(f.app.status_detail.starts_with("Connection lost: ")) << f.app.status_detail;
  EXPECT_FALSE(f.app.link_error.empty());
  // The detail line is a fixed prefix followed by link_error, so the reason shown and the one
  // stored are the same text.
  EXPECT_EQ(f.app.status_detail, "Connection lost: " + f.app.link_error);
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_FALSE(f.app.status_is_good());

  // Sending still tries, reports its own failure and keeps the message locally.
  ASSERT_TRUE(eventually([&] {
    f.app.input = "still there?";
    f.app.send();
    return f.app.status_detail.starts_with("Send failed: ");
  }));
  EXPECT_EQ(f.app.history["kelvor"].back().text, "still there?");
  EXPECT_TRUE(f.app.history["kelvor"].back().own);
  // A failed send changes only the detail line; the status still describes the connection.
  EXPECT_EQ(f.app.status, "OFFLINE");
}

TEST(ConnectedOverTarn, the_worker_takes_the_secure_transport_and_the_status_names_the_suite) {
  test::LocalRelay relay(test::Tarn::Served);
  test::Fixture f{"127.0.0.1", /*forward_subscriptions=*/true, TransportPolicy::SecureOnly};
  run_connection_worker(relay.config(), f.cells, TransportPolicy::SecureOnly);
  ASSERT_TRUE(f.cells.connected->load()) << f.cells.connect_failure->get();
  const auto client = f.cells.client_slot->get();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->transport_info(),
            (brisel::TransportInfo{.secure = true, .cipher_suite = "Kyber768Falcon512Aes256"}));

  // A single frame is enough: the worker has already returned, so the client is waiting in its
  // slot.
  f.app.begin_frame();
  EXPECT_EQ(f.app.status, "TARN");
  EXPECT_EQ(f.app.status_detail, "Kyber768 + Falcon512 + AES256");
  EXPECT_FALSE(f.app.detail_is_warning);
  EXPECT_TRUE(f.app.status_is_good());

  // A user on plain TCP and this one on Tarn meet on the same relay, both ways.
  test::OtherUser other(relay.config());
  other.join("kelvor");
  f.app.input = "over tarn";
  f.app.send();
  const auto received = other.next_message();
  ASSERT_TRUE(received.has_value()) << f.app.status_detail;
  EXPECT_EQ(test::text_of(received->body), "over tarn");
  EXPECT_EQ(received->from, client->identity());

  ASSERT_TRUE(other.client->send_msg("kelvor", test::bytes_of("over tcp")).has_value());
  ASSERT_TRUE(eventually([&] {
    f.app.begin_frame();
    const auto& list = f.app.history["kelvor"];
    // Searches the list because it also holds this user's own "over tarn".
    return std::any_of(list.begin(), list.end(), [](const ChatMessage& m) { return m.text == "over tcp"; });
  }));
}

TEST(ConnectedOverTarn, two_clients_sending_and_receiving_at_once_lose_nothing) {
  test::LocalRelay relay(test::Tarn::Served);
  const std::string address = relay.config().tarn_address();
  // The two identities must differ, since the counting below tells the writers apart by them.
  brisel::Identity id_a{};
  id_a.fill(0xA1);
  brisel::Identity id_b{};
  id_b.fill(0xB2);
  auto a = brisel::Client::connect_tarn(address, id_a);
  auto b = brisel::Client::connect_tarn(address, id_b);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  ASSERT_TRUE((*a)->subscribe_channel("load").has_value());
  ASSERT_TRUE((*b)->subscribe_channel("load").has_value());
  // Each learns that its subscription is in by receiving its own message back.
  for (auto* client : {&*a, &*b}) {
    ASSERT_TRUE((*client)->send_msg("load", test::bytes_of("ready")).has_value());
  }

  constexpr int kEach = 300;
  // count_from: the messages the client receives from the other writer, until it has kEach.
  const auto count_from = [](brisel::Client& client, const brisel::Identity& writer) {
    int got = 0;
    while (got < kEach) {
      auto event = client.recv();
      if (!event) return got;
      // get_if gives null for other kinds of event, and those are skipped, as are "ready" and
      // messages from another writer.
      const auto* message = std::get_if<brisel::Event::Message>(&event->value);
      if (message != nullptr && message->from == writer && message->body != test::bytes_of("ready")) {
        EXPECT_EQ(test::text_of(message->body), std::to_string(got));
        ++got;
      }
    }
    return got;
  };
  // std::launch::async forces a real thread. A deferred future would run nothing until get(), and
  // wait_for would never report it ready.
  std::future<int> a_got = std::async(std::launch::async, [&] { return count_from(**a, id_b); });
  std::future<int> b_got = std::async(std::launch::async, [&] { return count_from(**b, id_a); });
  std::thread a_sends([&] {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*a)->send_msg("load", test::bytes_of(std::to_string(i))));
  });
  // This loop runs beside a's sending thread and both receivers, so both connections carry traffic
  // in both directions at the same time.
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE((*b)->send_msg("load", test::bytes_of(std::to_string(i))));
  a_sends.join();
  ASSERT_EQ(a_got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b_got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(a_got.get(), kEach);
  EXPECT_EQ(b_got.get(), kEach);
  relay.stop();
}

}  // namespace
}  // namespace kelvor
