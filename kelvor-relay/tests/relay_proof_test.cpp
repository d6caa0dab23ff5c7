// Identity proofs end to end: a relay on loopback ports, clients that prove their identity or
// do not, and squatters that claim identities they cannot prove.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "kelvor_relay/relay.hpp"
#include "proof_support.hpp"
#include "tarn_client.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;
using brisel::Client;
using brisel::Event;
using velantra_testing::eventually;

// Runs a relay per test, with the parameter as its thread count. A test calls start before it uses
// any other helper, since they reach through relay_. Frames cross real sockets, so a test calls
// sync on the sending connection before it judges what others received or what the counters say.
class ProofRelayTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // Port 0 lets the system pick a free port, which the tests then read back from relay_. A failed
  // ASSERT_TRUE leaves only this function, with relay_ still null, which is why TearDown tests it.
  void start(Options options = {}) {
    options.host = "127.0.0.1";
    options.tcp_port = 0;
    options.tarn_port = 0;
    options.tarn.identity_pool = 2;
    options.threads = GetParam();
    auto relay = Relay::start(options, std::make_shared<spdlog::logger>("proof-test", log_));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  std::unique_ptr<RawSocket> connect() {
    auto socket = std::make_unique<RawSocket>(relay_->tcp_port());
    EXPECT_TRUE(socket->connected());
    return socket;
  }
  // challenge_of reads the relay's first frame, which must be its challenge.
  static brisel::ChallengeNonce challenge_of(RawSocket& socket) {
    // The checks here are EXPECT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. After a failed read the caller gets a default nonce and carries on with the
    // failure recorded.
    auto frame = socket.read_any_frame();
    EXPECT_TRUE(frame) << frame.error().message;
    if (!frame) return {};
    EXPECT_EQ(frame->frame_type, 8);
    const auto nonce = brisel::read_challenge(frame->payload);
    EXPECT_TRUE(nonce);
    return nonce.value_or(brisel::ChallengeNonce{});
  }
  // proven: a connection that proved key's identity and listens to its inbox and channels.
  std::unique_ptr<RawSocket> proven(const TestKey& key, std::vector<std::string> channels = {}) {
    auto socket = connect();
    // The proof goes out before the subscriptions. Where proofs are required, an inbox
    // subscription sent first would be refused, and the sync inside listen would wait for a marker
    // that cannot arrive.
    EXPECT_TRUE(socket->send(brisel::proof_frame(key.proof(challenge_of(*socket)))));
    listen(*socket, key.identity(), channels);
    return socket;
  }
  // unproven: a connection that ignores the challenge, listening as its own identity.
  std::unique_ptr<RawSocket> unproven(const Identity& own, std::vector<std::string> channels = {}) {
    auto socket = connect();
    listen(*socket, own, channels);
    return socket;
  }
  // The inbox subscription is what lets sync get its marker back. That closing sync also discards
  // what the subscription brought, such as replayed keys, so later calls to sync return only newer
  // frames.
  void listen(RawSocket& socket, const Identity& own, const std::vector<std::string>& channels) {
    EXPECT_TRUE(socket.send(brisel::subscribe_inbox_frame(own)));
    for (const std::string& c : channels) EXPECT_TRUE(socket.send(brisel::subscribe_channel_frame(c)));
    (void)sync(socket, own);
  }
  // sync makes a round trip through the socket's own inbox and returns the frames that came
  // first, so everything sent before has been routed.
  std::vector<Frame> sync(RawSocket& socket, const Identity& own) {
    // A direct message from own to own comes back because the relay delivers to the inbox's
    // subscribers, the sender included. The counter makes the text differ from call to call ("sync
    // 1", "sync 2"), so one marker is not mistaken for another.
    const Frame marker = brisel::dm_frame(own, own, bytes_of("sync " + std::to_string(++syncs_)));
    std::vector<Frame> before;
    EXPECT_TRUE(socket.send(marker));
    for (;;) {
      auto frame = socket.read_frame();
      EXPECT_TRUE(frame) << frame.error().message;
      // A failed read ends the loop as well, returning what had arrived so far.
      if (!frame || *frame == marker) return before;
      // Pings depend on timing, so they would make exact comparisons of the result unstable.
      if (!frame->is(brisel::FrameType::Ping)) before.push_back(*frame);
    }
  }
  // The count covers the whole relay since it started, not one connection.
  std::uint64_t refused(Refusal kind) const { return relay_->stats().proofs.refused(kind); }

  // Handed to the relay's logger as its sink, so tests can search what the relay logged.
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<Relay> relay_;
  int syncs_ = 0;
};

using Frames = std::vector<Frame>;

// The writer named here need not be the connection that sends the frame; the tests use that to
// make false claims.
Frame msg_with_trailer(std::string_view channel, std::string_view body, const Identity& writer) {
  return brisel::msg_frame(channel, bytes_of(body), writer);
}

// The user is the only proven connection of the three. The rows try false claims in both
// directions: the squatter posing as the user, and the user posing as an observer who has proved
// nothing.
TEST_P(ProofRelayTest, nobody_else_may_claim_an_identity_a_connection_proved) {
  start();
  const TestKey user_key(7);
  const Identity user = user_key.identity();
  const Identity observer = id_of(0x0B);
  const Identity squatter = id_of(0x5A);
  auto u = proven(user_key, {"room"});
  auto o = unproven(observer, {"room"});
  auto s = unproven(squatter, {"room"});
  ASSERT_TRUE(u->send(brisel::publish_key_frame(user, bytes_of("user key"))));
  (void)sync(*u, user);
  // Announcing a key reaches other connections without a subscription to the user's inbox. The
  // squatter's copy is drained next, so it does not turn up in the rows.
  EXPECT_EQ(sync(*o, observer), Frames{brisel::publish_key_frame(user, bytes_of("user key"))});
  (void)sync(*s, squatter);

  // from_id is the inbox that from listens to and is needed to sync it; the identity claimed
  // inside frame may be another. The last two fields are the exact frames expected, so an empty
  // list means nothing was delivered.
  struct Row {
    const char* what;
    RawSocket* from;
    Identity from_id;
    Frame frame;
    Refusal refusal;
    Frames observer_sees;
    Frames user_sees;
  };
  const Frame dm_to_user = brisel::dm_frame(user, observer, bytes_of("for the user only"));
  // A false sender drops a direct message, but a channel message still goes out with its writer
  // removed. In the last row user_sees is empty because a channel does not echo to its sender. The
  // user's claims fail although nobody proved the observer's identity: a proven connection may
  // name only itself.
  const Row rows[] = {
      {"squatter announces a key for the user", s.get(), squatter,
       brisel::publish_key_frame(user, bytes_of("squatter key")), Refusal::KeyProvenByAnother, {}, {}},
      {"squatter subscribes to the user's inbox", s.get(), squatter, brisel::subscribe_inbox_frame(user),
       Refusal::InboxProvenByAnother, {}, {}},
      {"squatter sends a direct message as the user", s.get(), squatter,
       brisel::dm_frame(observer, user, bytes_of("from the user, honestly")), Refusal::DmSenderProvenByAnother, {},
       {}},
      {"squatter writes to the channel as the user", s.get(), squatter, msg_with_trailer("room", "hi", user),
       Refusal::TrailerZeroed, {brisel::msg_frame("room", bytes_of("hi"))}, {brisel::msg_frame("room", bytes_of("hi"))}},
      {"user sends a direct message as the observer", u.get(), user,
       brisel::dm_frame(squatter, observer, bytes_of("from the observer")), Refusal::DmWrongSender, {}, {}},
      {"user writes to the channel as the observer", u.get(), user, msg_with_trailer("room", "yo", observer),
       Refusal::TrailerZeroed, {brisel::msg_frame("room", bytes_of("yo"))}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Compared as a difference because two rows share TrailerZeroed: the count goes from 0 to 1 in
    // one and from 1 to 2 in the other.
    const std::uint64_t before = refused(row.refusal);
    ASSERT_TRUE(row.from->send(row.frame));
    // The squatter is synced first so that its frames are kept. In most rows it is also row.from,
    // and the sync after this one throws its result away.
    const Frames squatter_saw = sync(*s, squatter);
    (void)sync(*row.from, row.from_id);
    EXPECT_EQ(refused(row.refusal), before + 1);
    EXPECT_EQ(sync(*o, observer), row.observer_sees);
    EXPECT_EQ(sync(*u, user), row.user_sees);
    // Whatever the squatter tried, the user's inbox stays the user's.
    ASSERT_TRUE(o->send(dm_to_user));
    (void)sync(*o, observer);
    EXPECT_EQ(sync(*u, user), Frames{dm_to_user});
    // The observer has synced by now, so a copy of the message for the squatter would come before
    // its marker and show up here.
    for (const Frame& f : sync(*s, squatter)) EXPECT_NE(f, dm_to_user);
    for (const Frame& f : squatter_saw) EXPECT_NE(f, dm_to_user);
  }
  // One line per kind and connection, however many refusals.
  EXPECT_EQ(log_->count("forwarded without its writer"), 2u);
}

TEST_P(ProofRelayTest, a_returning_user_takes_its_identity_back_from_a_squatter) {
  start();
  const TestKey user_key(7);
  const Identity user = user_key.identity();
  const Identity squatter = id_of(0x5A);
  const Identity observer = id_of(0x0B);
  // While the user is away, the squatter takes its identity.
  auto s = unproven(squatter);
  ASSERT_TRUE(s->send(brisel::subscribe_inbox_frame(user)));
  ASSERT_TRUE(s->send(brisel::publish_key_frame(user, bytes_of("squatter key"))));
  (void)sync(*s, squatter);
  EXPECT_EQ(relay_->stats().registry.keys, 1u);

  // Proving takes away both things the squatter holds for this identity, its key and its one inbox
  // subscription; the log line must mention both.
  auto u = proven(user_key);
  ASSERT_TRUE(log_->wait_for({"proven", "an unproven key for it forgotten", "1 unproven inbox subscription"}))
      << log_->all();
  ASSERT_TRUE(u->send(brisel::publish_key_frame(user, bytes_of("user key"))));
  (void)sync(*u, user);
  // The squatter lost the inbox but is still connected, so it hears the new key like other
  // connections.
  EXPECT_EQ(sync(*s, squatter), Frames{brisel::publish_key_frame(user, bytes_of("user key"))});

  // A newcomer learns the user's key only, and what it seals reaches the user only.
  auto o = connect();
  // Subscribes by hand instead of through unproven, whose own sync would swallow the replayed key
  // that the next line checks.
  ASSERT_TRUE(o->send(brisel::subscribe_inbox_frame(observer)));
  EXPECT_EQ(sync(*o, observer), Frames{brisel::publish_key_frame(user, bytes_of("user key"))});
  const Frame sealed = brisel::dm_frame(user, observer, bytes_of("sealed to the user"));
  ASSERT_TRUE(o->send(sealed));
  (void)sync(*o, observer);
  EXPECT_EQ(sync(*u, user), Frames{sealed});
  EXPECT_EQ(sync(*s, squatter), Frames{});

  ASSERT_TRUE(s->send(brisel::publish_key_frame(user, bytes_of("squatter key"))));
  (void)sync(*s, squatter);
  EXPECT_EQ(refused(Refusal::KeyProvenByAnother), 1u);
  // The refused key was not forwarded either; the observer had already read everything sent before
  // it.
  EXPECT_EQ(sync(*o, observer), Frames{});
}

TEST_P(ProofRelayTest, a_client_without_proofs_keeps_chatting_when_proofs_are_optional) {
  Options options;
  // Short, so that both clients run past the deadline early and everything below happens after it.
  options.proofs.timeout = std::chrono::milliseconds(200);
  start(options);
  auto plain = connect_client(relay_->tcp_port(), id_of(0xA));
  auto other = connect_client(relay_->tcp_port(), id_of(0xB));
  ASSERT_TRUE(plain && other);
  // Past its time to answer, it counts as unproven and is kept.
  ASSERT_TRUE(eventually([&] { return refused(Refusal::ProofTimeout) == 2; })) << log_->all();
  for (auto* c : {plain.get(), other.get()}) {
    ASSERT_TRUE(c->subscribe_dm());
    ASSERT_TRUE(c->subscribe_channel("room"));
    ASSERT_TRUE(c->publish_key(bytes_of("key")));
  }
  // The same round trip as sync, made through the client: once other reads its own message, its
  // subscriptions are in place and it cannot miss what plain sends next.
  ASSERT_TRUE(other->send_dm(id_of(0xB), bytes_of("sync")));
  for (;;) {
    auto e = other->recv();
    ASSERT_TRUE(e) << e.error().message;
    if (std::holds_alternative<Event::Dm>(e->value)) break;
  }
  ASSERT_TRUE(plain->send_msg("room", bytes_of("hello")));
  ASSERT_TRUE(plain->send_dm(id_of(0xB), bytes_of("direct")));
  std::vector<Event> got;
  while (got.size() < 2) {
    auto e = other->recv();
    ASSERT_TRUE(e) << e.error().message;
    // The key announced by plain may arrive before or after other's own message, so it is skipped
    // wherever it falls.
    if (std::holds_alternative<Event::PeerKey>(e->value)) continue;
    got.push_back(*e);
  }
  // The writer survives although plain proved nothing, since no connection has proved 0xA.
  EXPECT_EQ(got[0], (Event{Event::Message{"room", bytes_of("hello"), id_of(0xA)}}));
  EXPECT_EQ(got[1], (Event{Event::Dm{id_of(0xA), bytes_of("direct")}}));
  EXPECT_EQ(relay_->stats().connections, 2u);
}

TEST_P(ProofRelayTest, required_proofs_refuse_a_client_without_one_and_close_it) {
  Options options;
  options.proofs.policy = ProofPolicy::Required;
  // Must leave time for the prover's round trip and for the four frames from plain to be handled,
  // because plain is closed once it runs out.
  options.proofs.timeout = std::chrono::milliseconds(500);
  start(options);
  const TestKey key(7);
  auto prover = proven(key);  // its own inbox and direct messages work
  auto plain = connect();
  (void)challenge_of(*plain);
  ASSERT_TRUE(plain->send(brisel::subscribe_inbox_frame(id_of(0xA))));
  ASSERT_TRUE(plain->send(brisel::publish_key_frame(id_of(0xA), bytes_of("key"))));
  ASSERT_TRUE(plain->send(brisel::dm_frame(key.identity(), id_of(0xA), bytes_of("hi"))));
  // Sent last, because the wait below takes its refusal as the sign that the three frames before
  // it were handled.
  ASSERT_TRUE(plain->send(msg_with_trailer("room", "named", id_of(0xA))));
  // Frames are handled in order: once the last is counted, so are the others.
  ASSERT_TRUE(eventually([&] { return refused(Refusal::TrailerZeroed) == 1; }));
  EXPECT_EQ(refused(Refusal::InboxNotProven), 1u);
  EXPECT_EQ(refused(Refusal::KeyNotProven), 1u);
  EXPECT_EQ(refused(Refusal::DmNotProven), 1u);
  EXPECT_EQ(sync(*prover, key.identity()), Frames{});
  // A refused proof spends the connection's one chance: where proofs are required it goes.
  const TestKey liar_key(9);
  auto liar = connect();
  const auto liar_nonce = challenge_of(*liar);
  // The nonce and the claimed identity in the digest are right; only the signing key does not
  // belong to that identity.
  ASSERT_TRUE(liar->send(brisel::proof_frame(
      {key.identity(), liar_key.sign(brisel::proof_digest(liar_nonce, key.identity(), {}))})));
  EXPECT_TRUE(liar->closed_by_peer());
  EXPECT_TRUE(log_->wait_for({"close", "identity proof refused"})) << log_->all();
  // Unlike the liar, plain never answered, so it is closed by the timeout and not by a refusal.
  EXPECT_TRUE(plain->closed_by_peer());
  EXPECT_TRUE(log_->wait_for({"close", "no identity proof within 500 ms"})) << log_->all();
  // Only plain ran out of time: the prover answered, and the liar's answer was refused.
  EXPECT_EQ(refused(Refusal::ProofTimeout), 1u);
  EXPECT_EQ(relay_->stats().proofs.proven, 1u);
}

TEST_P(ProofRelayTest, proofs_that_do_not_answer_this_connection_are_refused) {
  start();
  const TestKey user_key(7);
  const TestKey other_key(9);
  // Stays open for the whole test, so its nonce is a real challenge from this relay, merely one
  // given to a different connection.
  auto elsewhere = connect();
  const brisel::ChallengeNonce elsewhere_nonce = challenge_of(*elsewhere);
  struct Row {
    const char* what;
    // A function, since the nonce to answer is known only once the row's own connection has read
    // its challenge.
    std::function<brisel::IdentityProof(const brisel::ChallengeNonce&)> answer;
  };
  const Row rows[] = {
      {"wrong signature",
       [&](const brisel::ChallengeNonce& nonce) {
         auto p = user_key.proof(nonce);
         // Flips a single bit and leaves the identity untouched.
         p.signature[10] ^= 0x40;
         return p;
       }},
      {"signed by another identity",
       [&](const brisel::ChallengeNonce& nonce) {
         return brisel::IdentityProof{user_key.identity(),
                                      other_key.sign(brisel::proof_digest(nonce, user_key.identity(), {}))};
       }},
      {"answer to another connection's challenge",
       [&](const brisel::ChallengeNonce&) { return user_key.proof(elsewhere_nonce); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint64_t before = refused(Refusal::ProofBadSignature);
    auto socket = connect();
    ASSERT_TRUE(socket->send(brisel::proof_frame(row.answer(challenge_of(*socket)))));
    // A refused proof leaves the connection unproven; its one chance is spent.
    ASSERT_TRUE(socket->send(brisel::proof_frame(user_key.proof(elsewhere_nonce))));
    // Proofs are optional here, so the unproven connection may still subscribe, which sync needs.
    ASSERT_TRUE(socket->send(brisel::subscribe_inbox_frame(id_of(0x33))));
    (void)sync(*socket, id_of(0x33));
    // Two proofs were sent but the count rises by one: the second is refused as a repeat, so its
    // signature is not counted as bad.
    EXPECT_EQ(refused(Refusal::ProofBadSignature), before + 1);
    EXPECT_EQ(relay_->stats().registry.proven, 0u);
  }
  // One repeat for each of the three rows.
  EXPECT_EQ(refused(Refusal::ProofRepeated), std::size(rows));
  EXPECT_EQ(relay_->stats().proofs.proven, 0u);
}

TEST_P(ProofRelayTest, a_late_proof_is_refused_and_the_connection_stays_unproven) {
  Options options;
  options.proofs.timeout = std::chrono::milliseconds(100);
  start(options);
  const TestKey key(7);
  auto socket = connect();
  const auto nonce = challenge_of(*socket);
  ASSERT_TRUE(eventually([&] { return refused(Refusal::ProofTimeout) == 1; }));
  // Correct in signature and nonce, so lateness is the only ground for refusing it.
  ASSERT_TRUE(socket->send(brisel::proof_frame(key.proof(nonce))));
  ASSERT_TRUE(socket->send(brisel::subscribe_inbox_frame(id_of(0x33))));
  (void)sync(*socket, id_of(0x33));
  EXPECT_EQ(refused(Refusal::ProofLate), 1u);
  EXPECT_EQ(relay_->stats().registry.proven, 0u);
}

TEST_P(ProofRelayTest, a_proof_over_tarn_is_bound_to_its_handshake) {
  start();
  const TestKey key(7);
  struct Row {
    const char* what;
    // bind chooses what the client signs; proven is the outcome expected from that.
    bool bind;
    bool proven;
  };
  const Row rows[] = {{"bound to the handshake", true, true}, {"signed as over plain TCP", false, false}};
  std::uint64_t answered = 0;
  std::uint64_t proven = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto client = TarnClient::connect(relay_->tarn_port());
    ASSERT_TRUE(client) << client.error();
    auto challenge = (*client)->recv_frame();
    ASSERT_TRUE(challenge) << challenge.error();
    const auto nonce = brisel::read_challenge(challenge->payload);
    ASSERT_TRUE(nonce);
    // With an empty binding both rows would sign the same digest, and the test could not tell them
    // apart.
    ASSERT_FALSE((*client)->binding().empty());
    const brisel::ByteView binding = row.bind ? (*client)->binding() : brisel::ByteView{};
    ASSERT_TRUE((*client)->send(brisel::proof_frame(key.proof(*nonce, binding))));
    ++answered;
    proven += row.proven ? 1 : 0;
    ASSERT_TRUE(eventually([&] {
      // An answer ends as proven or as a bad signature, so the sum shows when the relay has
      // decided without presuming which. After the first row it is 1 + 0, after the second 1 + 1,
      // while proven stays at 1.
      const auto stats = relay_->stats().proofs;
      return stats.proven + stats.refused(Refusal::ProofBadSignature) == answered;
    }));
    EXPECT_EQ(relay_->stats().proofs.proven, proven);
  }
}

TEST_P(ProofRelayTest, a_client_with_a_signer_proves_itself_over_both_transports) {
  start();
  const TestKey key(7);
  auto tcp = Client::connect_tcp(relay_->tcp_address(), key.identity(), key.signer());
  ASSERT_TRUE(tcp) << tcp.error().message;
  auto tarn = Client::connect_tarn(relay_->tarn_address(), key.identity(), key.signer());
  ASSERT_TRUE(tarn) << tarn.error().message;
  for (auto& client : {*tcp, *tarn}) {
    // recv runs on its own thread so that this one can wait for the challenge to be answered in
    // the meantime.
    std::thread reader([&] { (void)client->recv(); });
    EXPECT_EQ(client->wait_for_challenge(kPatience), brisel::ChallengeState::Answered);
    ASSERT_TRUE(client->subscribe_dm());
    ASSERT_TRUE(client->send_dm(key.identity(), bytes_of("to myself")));
    reader.join();  // the direct message to itself ends the read
  }
  // The same identity is proved on two connections, and both count.
  EXPECT_EQ(relay_->stats().proofs.proven, 2u);
  EXPECT_EQ(refused(Refusal::ProofBadSignature), 0u);
}

// Runs the whole suite with one relay thread and again with two, under names such as "2_threads".
INSTANTIATE_TEST_SUITE_P(Threads, ProofRelayTest, ::testing::Values(1u, 2u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
}  // namespace kelvor_relay
