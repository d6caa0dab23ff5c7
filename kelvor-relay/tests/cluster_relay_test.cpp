// Several relay nodes sharing one Redis, as their clients see them: one relay.
//
// Each test starts its own redis-server on a loopback port and two or three relay nodes (in
// this process, or as a program when a node must die without warning).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "kelvor_relay/cluster.hpp"
#include "kelvor_relay/relay.hpp"
#include "kelvor_relay_testing/relay_process.hpp"
#include "proof_support.hpp"
#include "tarn_client.hpp"
#include "test_support.hpp"
#include "velantra_testing/child.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;
using velantra_testing::eventually;

// redis_server_path: where redis-server is installed, or "" when it is not.
std::string redis_server_path() {
  std::vector<std::string> dirs = {"/usr/bin", "/usr/sbin", "/usr/local/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::string all(path);
    for (std::size_t start = 0; start <= all.size();) {
      const auto end = std::min(all.find(':', start), all.size());
      dirs.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/redis-server";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return candidate;
  }
  return "";
}

// A redis-server of the test's own, without persistence, on a port that stays free while it is
// stopped so that it can come back on the same one.
class RedisServer {
 public:
  explicit RedisServer(std::string path) : path_(std::move(path)), port_(velantra_testing::stable_port()) {}

  bool start() {
    child_ = std::make_unique<velantra_testing::Child>(
        std::vector<std::string>{path_, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--loglevel", "warning"});
    return eventually([&] {
      const int fd = velantra_testing::connect_loopback(port_);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    });
  }
  // pause and resume stop and continue the server, as a Redis busy with a long command or a
  // snapshot stops answering without closing its connections.
  void pause() { child_->signal(SIGSTOP); }
  void resume() { child_->signal(SIGCONT); }
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    child_->wait_exit();
    child_.reset();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // holds: whether Redis holds key now (false when it cannot be asked).
  [[nodiscard]] bool holds(const std::string& key) const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    if (c == nullptr) return false;
    bool held = false;
    if (c->err == 0) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "EXISTS %b", key.data(), key.size()));
      held = r != nullptr && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
      if (r != nullptr) freeReplyObject(r);
    }
    redisFree(c);
    return held;
  }

 private:
  std::string path_;
  std::uint16_t port_;
  std::unique_ptr<velantra_testing::Child> child_;
};

// One client connection, over plain TCP or Tarn, that sends and receives whole frames and
// never answers a ping (the tests end long before the relay would mind).
class Conn {
 public:
  static std::unique_ptr<Conn> tcp(std::uint16_t port) {
    auto c = std::unique_ptr<Conn>(new Conn);
    c->raw_ = std::make_unique<RawSocket>(port);
    if (!c->raw_->connected()) return nullptr;
    return c;
  }
  static std::unique_ptr<Conn> tarn(std::uint16_t port) {
    auto made = TarnClient::connect(port);
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    auto c = std::unique_ptr<Conn>(new Conn);
    c->tarn_ = std::move(*made);
    return c;
  }

  bool send(const Frame& f) { return raw_ ? raw_->send(f) : tarn_->send(f); }

  // prove answers the node's challenge, the connection's first frame, with key.
  bool prove(const TestKey& key) {
    std::expected<Frame, std::string> challenge;
    if (raw_) {
      auto got = raw_->read_any_frame();
      if (!got) return false;
      challenge = *got;
    } else {
      challenge = tarn_->recv_frame();
    }
    if (!challenge || !challenge->is(brisel::FrameType::IdentityProof)) return false;
    const auto nonce = brisel::read_challenge(challenge->payload);
    if (!nonce) return false;
    return send(brisel::proof_frame(key.proof(*nonce, raw_ ? brisel::ByteView{} : tarn_->binding())));
  }

  // next: the next frame other than a ping or the relay's identity challenge, or an error text.
  std::expected<Frame, std::string> next() {
    for (;;) {
      std::expected<Frame, std::string> f;
      if (raw_) {
        auto got = raw_->read_frame();
        if (!got) return std::unexpected(got.error().message);
        f = *got;
      } else {
        f = tarn_->recv_frame();
        if (!f) return f;
      }
      if (!f->is(brisel::FrameType::Ping) && !f->is(brisel::FrameType::IdentityProof)) return f;
    }
  }

 private:
  Conn() = default;
  std::unique_ptr<RawSocket> raw_;
  std::unique_ptr<TarnClient> tarn_;
};

// Frames with their flags and trailer set, so the test sees they cross nodes untouched.
Frame marked(Frame f) {
  f.trailer.fill(0x5A);
  return f;
}
Frame channel_msg(std::string_view channel, std::string_view body) {
  return marked(brisel::msg_frame(bytes_of(channel), bytes_of(body)));
}
Frame dm(const Identity& to, const Identity& from, std::string_view body) {
  return marked(brisel::dm_frame(to, from, bytes_of(body)));
}
Frame key(const Identity& owner, std::string_view kem) {
  Bytes payload(owner.begin(), owner.end());
  const Bytes k = bytes_of(kem);
  payload.insert(payload.end(), k.begin(), k.end());
  return Frame{
      brisel::kFrameVersion, static_cast<std::uint8_t>(brisel::FrameType::PublishKey), 0, payload, {}};
}

std::string describe(const std::expected<Frame, std::string>& f) {
  if (!f) return "error: " + f.error();
  return "type " + std::to_string(f->frame_type) + " payload '" +
         std::string(f->payload.begin(), f->payload.end()) + "'";
}

// expect_next: the connection's next frames are exactly these, in this order.
void expect_next(Conn& c, std::initializer_list<Frame> frames) {
  for (const Frame& want : frames) {
    const auto got = c.next();
    EXPECT_TRUE(got && *got == want) << "wanted '" << std::string(want.payload.begin(), want.payload.end())
                                     << "', got " << describe(got);
  }
}

class ClusterRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = redis_server_path();
    if (path.empty()) GTEST_SKIP() << "redis-server is not installed: the cluster needs one to test against";
    redis_ = std::make_unique<RedisServer>(path);
    ASSERT_TRUE(redis_->start()) << "redis-server did not start on port " << redis_->port();
  }
  void TearDown() override {
    for (auto& n : nodes_) n->stop();
    if (redis_) redis_->stop();
  }

  Options node_options() {
    Options o;
    o.host = "127.0.0.1";
    o.tcp_port = 0;
    o.tarn_port = 0;
    o.tarn.identity_pool = 1;
    o.flood.max_msg_rate = 0;
    o.cluster.redis = RedisEndpoint{"127.0.0.1", redis_->port()};
    o.cluster.lease = kLease;
    o.proofs.policy = policy_;
    return o;
  }

  // start_node starts an in-process node and waits until it hears the cluster.
  Relay& start_node() {
    auto relay = Relay::start(node_options(), std::make_shared<spdlog::logger>("node", log_));
    EXPECT_TRUE(relay) << relay.error().message;
    nodes_.push_back(std::move(*relay));
    Relay& node = *nodes_.back();
    EXPECT_TRUE(wait_topics(node, 1));
    return node;
  }

  // wait_topics: true once Redis confirms the node listens to n topics and can publish.
  static bool wait_topics(Relay& node, std::size_t n) {
    return eventually([&] {
      const auto s = node.stats().cluster;
      return s && s->publisher_up && s->subscriber_up && s->topics == n;
    });
  }

  // join connects a client that listens to its inbox and the channels.
  std::unique_ptr<Conn> join(Relay& node, const Identity& id, std::vector<std::string> channels,
                             bool tarn = false) {
    return join_at(tarn ? node.tarn_port() : node.tcp_port(), id, std::move(channels), tarn);
  }
  // join_proven: join as key's identity, having proven it first.
  std::unique_ptr<Conn> join_proven(Relay& node, const TestKey& key, std::vector<std::string> channels,
                                    bool tarn = false) {
    return join_at(tarn ? node.tarn_port() : node.tcp_port(), key.identity(), std::move(channels), tarn, &key);
  }
  std::unique_ptr<Conn> join_at(std::uint16_t port, const Identity& id, std::vector<std::string> channels,
                                bool tarn = false, const TestKey* key = nullptr) {
    auto c = tarn ? Conn::tarn(port) : Conn::tcp(port);
    EXPECT_NE(c, nullptr);
    if (!c) return nullptr;
    if (key != nullptr) {
      EXPECT_TRUE(c->prove(*key));
    }
    EXPECT_TRUE(c->send(brisel::subscribe_inbox_frame(id)));
    for (const std::string& ch : channels) EXPECT_TRUE(c->send(brisel::subscribe_channel_frame(ch)));
    // A direct message to itself comes back once the node has taken the subscriptions; the
    // keys known by then are replayed ahead of it.
    const Frame marker = dm(id, id, "joined");
    EXPECT_TRUE(c->send(marker));
    for (;;) {
      const auto got = c->next();
      EXPECT_TRUE(got) << got.error();
      if (!got || *got == marker) break;
      if (got->is(brisel::FrameType::PublishKey)) {
        replayed_.push_back(*got);
        continue;
      }
      ADD_FAILURE() << "before the join marker: " << describe(got);
      break;
    }
    return c;
  }

  static constexpr std::chrono::milliseconds kLease{1000};
  ProofPolicy policy_ = ProofPolicy::Optional;

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<RedisServer> redis_;
  std::vector<std::unique_ptr<Relay>> nodes_;
  std::vector<Frame> replayed_;  // keys replayed to clients as they joined
};

const Identity kAlice = id_of(0xA1);
const Identity kBob = id_of(0xB0);
const Identity kCarol = id_of(0xC0);
const Identity kDave = id_of(0xD0);

TEST_F(ClusterRelayTest, clients_on_three_nodes_chat_as_on_one_relay_over_tcp_and_tarn) {
  Relay& a = start_node();
  Relay& b = start_node();
  Relay& c = start_node();
  auto alice = join(a, kAlice, {"room"});
  auto dave = join(a, kDave, {"room"});
  auto bob = join(b, kBob, {"room"}, true);
  auto carol = join(c, kCarol, {"room"});
  ASSERT_TRUE(alice && dave && bob && carol);
  // keys, the channel and one inbox per client on each node
  ASSERT_TRUE(wait_topics(a, 4));
  ASSERT_TRUE(wait_topics(b, 3));
  ASSERT_TRUE(wait_topics(c, 3));

  // A channel message reaches every other subscriber once, byte for byte, on every node and
  // over either transport; in order with what follows it.
  const Frame hello = channel_msg("room", "hello");
  const Frame again = channel_msg("room", "again");
  ASSERT_TRUE(alice->send(hello));
  ASSERT_TRUE(alice->send(again));
  for (Conn* other : {dave.get(), bob.get(), carol.get()}) expect_next(*other, {hello, again});

  // Direct messages reach their inbox on another node, from Tarn to TCP and back.
  const Frame to_carol = dm(kCarol, kBob, "sealed for carol");
  const Frame to_bob = dm(kBob, kCarol, "sealed for bob");
  ASSERT_TRUE(bob->send(to_carol));
  expect_next(*carol, {to_carol});
  ASSERT_TRUE(carol->send(to_bob));
  expect_next(*bob, {to_bob});

  // Nothing came back to alice: her node's own publications return from Redis ahead of
  // carol's message to her, and are dropped.
  const Frame to_alice = dm(kAlice, kCarol, "for alice");
  ASSERT_TRUE(carol->send(to_alice));
  expect_next(*alice, {to_alice});
  // Nor to dave, who is on alice's node, beyond the one copy of each.
  const Frame to_dave = dm(kDave, kCarol, "for dave");
  ASSERT_TRUE(carol->send(to_dave));
  expect_next(*dave, {to_dave});
  EXPECT_EQ(a.stats().cluster->rejected + b.stats().cluster->rejected + c.stats().cluster->rejected, 0u);
}

// A signature crosses nodes right before the message it came with, and goes only to clients
// that said the delivery hello; the messages themselves reach everyone as before.
TEST_F(ClusterRelayTest, a_signature_goes_with_its_message_to_other_nodes) {
  Relay& a = start_node();
  Relay& b = start_node();
  auto alice = join(a, kAlice, {"room"});
  auto bob = join(b, kBob, {"room"});
  auto carol = join(b, kCarol, {"room"});
  ASSERT_TRUE(alice && bob && carol);
  ASSERT_TRUE(wait_topics(a, 3));
  ASSERT_TRUE(wait_topics(b, 4));
  for (Conn* c : {alice.get(), bob.get()}) {
    ASSERT_TRUE(c->send(brisel::delivery_frame(brisel::DeliveryHello{})));
    const auto answer = c->next();
    ASSERT_TRUE(answer && answer->is(brisel::FrameType::Reserved6)) << describe(answer);
  }
  const Frame signature = brisel::signature_frame(
      brisel::MessageSignature{.writer = kAlice, .id = std::nullopt, .signature = {}});
  const Frame signed_msg = channel_msg("room", "signed");
  const Frame plain_msg = channel_msg("room", "plain");
  const Frame to_bob = dm(kBob, kAlice, "sealed for bob");
  for (const Frame& f : {signature, signed_msg, plain_msg, signature, to_bob}) ASSERT_TRUE(alice->send(f));
  expect_next(*bob, {signature, signed_msg, plain_msg, signature, to_bob});
  expect_next(*carol, {signed_msg, plain_msg});
  EXPECT_EQ(a.stats().cluster->rejected + b.stats().cluster->rejected, 0u);
}

TEST_F(ClusterRelayTest, nodes_listen_only_to_what_their_clients_need) {
  Relay& a = start_node();
  {
    auto alice = join(a, kAlice, {"room", "hall"});
    ASSERT_TRUE(alice);
    EXPECT_TRUE(wait_topics(a, 4));
    auto dave = join(a, kDave, {"room"});
    EXPECT_TRUE(wait_topics(a, 5));
    alice.reset();
    // "room" stays for dave; "hall" and alice's inbox go.
    EXPECT_TRUE(wait_topics(a, 3));
  }
  EXPECT_TRUE(wait_topics(a, 1));
}

TEST_F(ClusterRelayTest, keys_reach_every_node_and_an_identity_stays_with_its_first_node) {
  Relay& a = start_node();
  Relay& b = start_node();
  auto alice = join(a, kAlice, {"room"});
  auto bob = join(b, kBob, {"room"});
  auto mallory = join(b, kDave, {"room"});
  ASSERT_TRUE(alice && bob && mallory);
  ASSERT_TRUE(wait_topics(a, 3));
  ASSERT_TRUE(wait_topics(b, 4));

  const Frame alice_key = key(kAlice, "alice's kem key");
  ASSERT_TRUE(alice->send(alice_key));
  expect_next(*bob, {alice_key});
  expect_next(*mallory, {alice_key});

  // Mallory, on the other node, claims alice's identity: refused, nobody hears it.
  const Frame forged = key(kAlice, "mallory's kem key");
  const Frame after = channel_msg("room", "after the forgery");
  ASSERT_TRUE(mallory->send(forged));
  ASSERT_TRUE(mallory->send(after));
  expect_next(*bob, {after});
  expect_next(*alice, {after});
  EXPECT_TRUE(log_->wait_for({"refused: a connection on another relay node holds it"})) << log_->all();

  // A newcomer on a third node is told alice's key on its first inbox subscription.
  Relay& c = start_node();
  auto carol = Conn::tcp(c.tcp_port());
  ASSERT_TRUE(eventually([&] { return c.stats().registry.keys == 1; }));
  ASSERT_TRUE(carol->send(brisel::subscribe_inbox_frame(kCarol)));
  expect_next(*carol, {alice_key});

  // Alice leaves: her identity is free on every node at once, without waiting for the lease.
  alice.reset();
  ASSERT_TRUE(eventually([&] { return a.stats().cluster->leases == 0 && b.stats().registry.keys == 0; }));
  ASSERT_TRUE(mallory->send(forged));
  expect_next(*bob, {forged});
}

TEST_F(ClusterRelayTest, a_killed_node_frees_its_identities_once_the_lease_runs_out) {
  Relay& b = start_node();
  auto bob = join(b, kBob, {});
  auto mallory = join(b, kDave, {"room"});
  ASSERT_TRUE(bob && mallory);

  RelayProcess doomed({"--tcp-port", "0", "--tarn-port", "0", "--redis", redis_->address(),
                       "--redis-lease-ms", std::to_string(kLease.count())});
  const std::uint16_t port = doomed.tcp_port();
  ASSERT_NE(port, 0);
  ASSERT_FALSE(doomed.err_until("connected for publishing").empty());
  auto alice = Conn::tcp(port);
  ASSERT_TRUE(alice);
  const Frame alice_key = key(kAlice, "alice's kem key");
  ASSERT_TRUE(alice->send(alice_key));
  expect_next(*bob, {alice_key});

  // While the node lives, its identity is refused here.
  const Frame forged = key(kAlice, "mallory's kem key");
  ASSERT_TRUE(mallory->send(forged));
  ASSERT_TRUE(mallory->send(dm(kBob, kDave, "after")));
  expect_next(*bob, {dm(kBob, kDave, "after")});

  // The node dies without a word: its lease runs out on its own, and then the identity is
  // free for a connection elsewhere.
  const auto killed = std::chrono::steady_clock::now();
  doomed.signal(SIGKILL);
  EXPECT_EQ(doomed.wait_exit(), -1);
  bool taken = false;
  while (!taken && std::chrono::steady_clock::now() - killed < kLease + kPatience) {
    ASSERT_TRUE(mallory->send(forged));
    const Frame probe = dm(kBob, kDave, "probe");
    ASSERT_TRUE(mallory->send(probe));
    auto got = bob->next();
    ASSERT_TRUE(got) << got.error();
    if (*got == forged) {
      taken = true;
      expect_next(*bob, {probe});
    } else {
      ASSERT_EQ(*got, probe);
      std::this_thread::sleep_for(kLease / 10);
    }
  }
  EXPECT_TRUE(taken);
  EXPECT_GE(std::chrono::steady_clock::now() - killed, kLease / 2);
}

TEST_F(ClusterRelayTest, chat_goes_on_while_redis_is_away_and_crosses_nodes_again_once_it_is_back) {
  Relay& a = start_node();
  Relay& b = start_node();
  auto alice = join(a, kAlice, {"room"});
  auto dave = join(a, kDave, {"room"});
  auto bob = join(b, kBob, {"room"});
  ASSERT_TRUE(alice && dave && bob);
  ASSERT_TRUE(wait_topics(a, 4));
  ASSERT_TRUE(wait_topics(b, 3));
  const Frame before = channel_msg("room", "before");
  ASSERT_TRUE(alice->send(before));
  expect_next(*dave, {before});
  expect_next(*bob, {before});

  redis_->stop();
  EXPECT_TRUE(log_->wait_for({"listening connection lost"}));
  // Local delivery goes on; what cannot reach the other node is counted.
  const Frame during = channel_msg("room", "during");
  ASSERT_TRUE(alice->send(during));
  expect_next(*dave, {during});
  // The message is counted as the publishing connection finds Redis gone: as failed when it
  // could not be written, as unconfirmed when it was written into the connection Redis
  // closed. That Redis is down shows a moment later.
  const auto missed = [&] {
    const auto s = a.stats().cluster;
    return s->publish_failures + s->publish_unconfirmed;
  };
  EXPECT_TRUE(eventually([&] { return missed() >= 1; }));
  EXPECT_TRUE(eventually([&] { return !a.stats().cluster->publisher_up; }));
  // Operators see it too.
  const std::string metrics = a.metrics_text();
  EXPECT_NE(metrics.find("\nkelvor_relay_redis_up 0\n"), std::string::npos) << metrics;
  const bool counted = metrics.find("\nkelvor_relay_redis_publish_failures_total 0\n") == std::string::npos ||
                       metrics.find("\nkelvor_relay_redis_publish_unconfirmed_total 0\n") == std::string::npos;
  EXPECT_TRUE(counted) << metrics;

  ASSERT_TRUE(redis_->start());
  // Both nodes come back on their own and ask again for what their clients need.
  ASSERT_TRUE(wait_topics(a, 4));
  ASSERT_TRUE(wait_topics(b, 3));
  EXPECT_GE(log_->count("connected for listening"), 4u);
  EXPECT_NE(a.metrics_text().find("\nkelvor_relay_redis_up 1\n"), std::string::npos);
  const Frame after = channel_msg("room", "after");
  ASSERT_TRUE(alice->send(after));
  expect_next(*dave, {after});
  expect_next(*bob, {after});
}

TEST_F(ClusterRelayTest, a_stalled_redis_delays_cross_node_messages_but_keeps_them_whole_and_in_order) {
  Relay& a = start_node();
  Relay& b = start_node();
  auto alice = join(a, kAlice, {"room"});
  auto bob = join(b, kBob, {"room"});
  ASSERT_TRUE(alice && bob);
  ASSERT_TRUE(wait_topics(a, 3) && wait_topics(b, 3));

  // Redis stops answering, for longer than a reply used to be waited for, while alice writes.
  redis_->pause();
  std::vector<Frame> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(channel_msg("room", "line " + std::to_string(i)));
    ASSERT_TRUE(alice->send(sent.back()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the stall itself, not a synchronisation
  redis_->resume();
  for (const Frame& f : sent) expect_next(*bob, {f});
  const auto stats = a.stats().cluster;
  EXPECT_EQ(stats->publish_failures, 0u);
  EXPECT_EQ(stats->publish_unconfirmed, 0u);
}

TEST_F(ClusterRelayTest, a_node_starts_without_redis_and_joins_when_it_comes) {
  redis_->stop();
  Options options = node_options();
  options.limits.max_keys = 1;
  auto relay = Relay::start(options, std::make_shared<spdlog::logger>("node", log_));
  ASSERT_TRUE(relay) << relay.error().message;
  Relay& a = **relay;
  nodes_.push_back(std::move(*relay));
  EXPECT_TRUE(log_->wait_for({"unreachable"}));
  // Standalone meanwhile: its own clients chat.
  auto alice = join(a, kAlice, {"room"});
  auto dave = join(a, kDave, {"room"});
  ASSERT_TRUE(alice && dave);
  const Frame alone = channel_msg("room", "alone");
  ASSERT_TRUE(alice->send(alone));
  expect_next(*dave, {alone});
  // Identities are decided alone meanwhile, and claimed in Redis later; one the node refused
  // (over alice's limit of one owner) is not among them.
  const Frame alice_key = key(kAlice, "alice's kem key");
  ASSERT_TRUE(alice->send(alice_key));
  ASSERT_TRUE(alice->send(key(kCarol, "not alice's to announce")));
  expect_next(*dave, {alice_key});
  EXPECT_TRUE(log_->wait_for({"key refused: limit of 1 owners per connection reached"}));
  EXPECT_EQ(a.stats().cluster->leases, 1u);

  ASSERT_TRUE(redis_->start());
  ASSERT_TRUE(wait_topics(a, 4));
  Relay& b = start_node();
  ASSERT_TRUE(eventually([&] { return b.stats().registry.keys == 1; }));
  auto bob = join(b, kBob, {"room"});
  ASSERT_TRUE(wait_topics(b, 3));
  // The key alice announced while the node stood alone reaches a newcomer on the other node.
  EXPECT_EQ(replayed_, std::vector<Frame>{alice_key});
  const Frame together = channel_msg("room", "together");
  ASSERT_TRUE(bob->send(together));
  expect_next(*alice, {together});
  expect_next(*dave, {together});
  // Alice's identity was claimed once Redis came back: another node refuses it.
  const Frame forged = key(kAlice, "bob's forgery");
  ASSERT_TRUE(bob->send(forged));
  ASSERT_TRUE(bob->send(together));
  expect_next(*alice, {together});
  EXPECT_TRUE(log_->wait_for({"refused: a connection on another relay node holds it"}));
}

// The rules of identity proofs hold across nodes: an identity proven on one node is the
// prover's on every node, whatever an unproven connection elsewhere tries.
struct ProofAcrossNodes {
  const char* name;
  ProofPolicy policy;
  bool tarn;  // the owner and the attacker over Tarn rather than plain TCP
};

class ClusterProofTest : public ClusterRelayTest, public ::testing::WithParamInterface<ProofAcrossNodes> {
 protected:
  void SetUp() override {
    policy_ = GetParam().policy;
    ClusterRelayTest::SetUp();
  }
};

TEST_P(ClusterProofTest, an_identity_proven_on_one_node_is_refused_to_squatters_on_the_others) {
  const bool tarn = GetParam().tarn;
  Relay& a = start_node();
  Relay& b = start_node();
  Relay& c = start_node();
  const TestKey owner_key(7);
  const TestKey observer_key(8);
  const Identity owner = owner_key.identity();
  const Identity observer = observer_key.identity();
  auto user = join_proven(a, owner_key, {}, tarn);
  auto watching = join_proven(c, observer_key, {"room"});
  // Where proofs are required the attacker proves an identity of its own, or it could do
  // nothing at all; where they are optional it proves none.
  const bool required = GetParam().policy == ProofPolicy::Required;
  const TestKey attacker_key(9);
  const Identity attacker_id = required ? attacker_key.identity() : kDave;
  auto attacker = required ? join_proven(b, attacker_key, {"room"}, tarn) : join(b, kDave, {"room"}, tarn);
  ASSERT_TRUE(user && watching && attacker);
  // Every node has heard of the proofs made on the others.
  const std::size_t by_attacker = required ? 1 : 0;
  ASSERT_TRUE(eventually([&] {
    return b.stats().registry.proven_remote == 2 && c.stats().registry.proven_remote == 1 + by_attacker &&
           a.stats().registry.proven_remote == 1 + by_attacker;
  }));
  ASSERT_TRUE(wait_topics(a, 2) && wait_topics(b, 3) && wait_topics(c, 3));
  const Frame owner_key_frame = key(owner, "the owner's key");
  ASSERT_TRUE(user->send(owner_key_frame));
  expect_next(*watching, {owner_key_frame});
  expect_next(*attacker, {owner_key_frame});

  struct Row {
    const char* what;
    Frame frame;
    std::vector<Frame> observer_sees;
  };
  const Row rows[] = {
      {"announces a key for the owner", key(owner, "the attacker's key"), {}},
      {"sends a direct message as the owner", dm(observer, owner, "from the owner, honestly"), {}},
      {"writes to the channel as the owner", brisel::msg_frame("room", bytes_of("hi"), owner),
       {brisel::msg_frame("room", bytes_of("hi"))}},
  };
  int marks = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(attacker->send(row.frame));
    // A marker from the attacker after it: what the observer receives before it is all the
    // attempt got through.
    const Frame marker = dm(observer, attacker_id, "marker " + std::to_string(++marks));
    ASSERT_TRUE(attacker->send(marker));
    std::vector<Frame> seen;
    for (;;) {
      auto got = watching->next();
      ASSERT_TRUE(got) << got.error();
      if (*got == marker) break;
      seen.push_back(*got);
    }
    EXPECT_EQ(seen, row.observer_sees);
  }

  // The owner's inbox stays the owner's: the attacker's subscription is refused, and a direct
  // message to the owner reaches the owner alone.
  ASSERT_TRUE(attacker->send(brisel::subscribe_inbox_frame(owner)));
  const Frame after_subscribing = dm(attacker_id, attacker_id, "subscribed?");
  ASSERT_TRUE(attacker->send(after_subscribing));
  expect_next(*attacker, {after_subscribing});
  const Frame to_owner = dm(owner, observer, "for the owner only");
  ASSERT_TRUE(watching->send(to_owner));
  expect_next(*user, {to_owner});
  const Frame to_attacker = dm(attacker_id, observer, "and this for the attacker");
  ASSERT_TRUE(watching->send(to_attacker));
  expect_next(*attacker, {to_attacker});

  // Once the owner leaves, its proof goes with it on every node.
  user.reset();
  ASSERT_TRUE(eventually([&] {
    return b.stats().registry.proven_remote == 1 && c.stats().registry.proven_remote == by_attacker;
  }));
}

INSTANTIATE_TEST_SUITE_P(Policies, ClusterProofTest,
                         ::testing::Values(ProofAcrossNodes{"optional_tcp", ProofPolicy::Optional, false},
                                           ProofAcrossNodes{"optional_tarn", ProofPolicy::Optional, true},
                                           ProofAcrossNodes{"required_tcp", ProofPolicy::Required, false},
                                           ProofAcrossNodes{"required_tarn", ProofPolicy::Required, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClusterRelayTest, proven_users_of_a_killed_node_take_their_identities_on_its_successor_at_once) {
  Relay& b = start_node();
  const TestKey owner_key(7);
  const Identity owner = owner_key.identity();
  auto watching = join(b, kBob, {});
  auto attacker = join(b, kDave, {});
  ASSERT_TRUE(watching && attacker);
  // A lease far longer than the test: the successor must not wait for it to run out.
  const std::vector<std::string> flags = {"--tcp-port", "0", "--tarn-port", "0", "--redis", redis_->address(),
                                          "--redis-lease-ms", "60000"};
  auto doomed = std::make_unique<RelayProcess>(flags);
  ASSERT_FALSE(doomed->err_until("connected for publishing").empty());
  auto user = join_at(doomed->tcp_port(), owner, {}, false, &owner_key);
  ASSERT_TRUE(user);
  const Frame first_key = key(owner, "the owner's key");
  ASSERT_TRUE(user->send(first_key));
  expect_next(*watching, {first_key});

  doomed->signal(SIGKILL);
  EXPECT_EQ(doomed->wait_exit(), -1);
  ASSERT_TRUE(redis_->holds(cluster::lease_key(owner)));
  auto successor = std::make_unique<RelayProcess>(flags);
  ASSERT_FALSE(successor->err_until("connected for publishing").empty());
  user = join_at(successor->tcp_port(), owner, {}, false, &owner_key);
  ASSERT_TRUE(user);
  // The returning user proves its identity again: its key is taken, though the dead node's
  // lease has most of its time left.
  const Frame second_key = key(owner, "the owner's key again");
  ASSERT_TRUE(user->send(second_key));
  expect_next(*watching, {second_key});
  // And the identity is the user's: an attacker elsewhere is refused.
  ASSERT_TRUE(eventually([&] { return b.stats().registry.proven_remote == 1; }));
  ASSERT_TRUE(attacker->send(key(owner, "the attacker's key")));
  const Frame marker = dm(kBob, kDave, "marker");
  ASSERT_TRUE(attacker->send(marker));
  expect_next(*watching, {marker});
}

TEST_F(ClusterRelayTest, a_node_started_again_under_its_name_takes_its_earlier_runs_identities_at_once) {
  Relay& b = start_node();
  auto watching = join(b, kBob, {});
  ASSERT_TRUE(watching);
  // A lease far longer than the test, for users that prove nothing.
  const auto node_flags = [&](std::string name) {
    return std::vector<std::string>{"--tcp-port", "0",     "--tarn-port",        "0",     "--redis",
                                    redis_->address(), "--node-name", std::move(name), "--redis-lease-ms", "60000"};
  };
  auto doomed = std::make_unique<RelayProcess>(node_flags("east-1"));
  ASSERT_FALSE(doomed->err_until("connected for publishing").empty());
  auto user = join_at(doomed->tcp_port(), kAlice, {});
  ASSERT_TRUE(user);
  const Frame first_key = key(kAlice, "alice's key");
  ASSERT_TRUE(user->send(first_key));
  expect_next(*watching, {first_key});
  doomed->signal(SIGKILL);
  EXPECT_EQ(doomed->wait_exit(), -1);

  // Another node may not take it while the dead run's lease lasts ...
  RelayProcess other(node_flags("west-1"));
  ASSERT_FALSE(other.err_until("connected for publishing").empty());
  auto elsewhere = join_at(other.tcp_port(), kDave, {});
  ASSERT_TRUE(elsewhere);
  ASSERT_TRUE(elsewhere->send(key(kAlice, "not alice's")));
  const Frame marker = dm(kBob, kDave, "marker");
  ASSERT_TRUE(elsewhere->send(marker));
  expect_next(*watching, {marker});
  // ... but the node itself, started again under its name, takes it back for its returning
  // user at once.
  RelayProcess again(node_flags("east-1"));
  ASSERT_FALSE(again.err_until("connected for publishing").empty());
  user = join_at(again.tcp_port(), kAlice, {});
  ASSERT_TRUE(user);
  const Frame second_key = key(kAlice, "alice's key again");
  ASSERT_TRUE(user->send(second_key));
  expect_next(*watching, {second_key});
}

TEST_F(ClusterRelayTest, users_of_a_stopped_node_keep_their_identities_against_another_node) {
  Relay& b = start_node();
  const TestKey owner_key(7);
  const Identity owner = owner_key.identity();
  auto watching = join(b, kBob, {});
  auto attacker = join(b, kDave, {});
  ASSERT_TRUE(watching && attacker);
  RelayProcess stopped({"--tcp-port", "0", "--tarn-port", "0", "--redis", redis_->address(), "--redis-lease-ms",
                        std::to_string(kLease.count())});
  ASSERT_FALSE(stopped.err_until("connected for publishing").empty());
  auto user = join_at(stopped.tcp_port(), owner, {}, false, &owner_key);
  ASSERT_TRUE(user);
  const Frame owner_key_frame = key(owner, "the owner's key");
  ASSERT_TRUE(user->send(owner_key_frame));
  expect_next(*watching, {owner_key_frame});
  ASSERT_TRUE(eventually([&] { return b.stats().registry.proven_remote == 1; }));

  // The node stops answering for longer than its lease: the lease runs out in Redis.
  stopped.signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return !redis_->holds(cluster::lease_key(owner)); }, kLease * 10));
  // The user is still connected and proven there; nobody on another node may take over.
  const Frame attempts[] = {key(owner, "the attacker's key"), dm(kBob, owner, "as the owner")};
  for (const Frame& attempt : attempts) ASSERT_TRUE(attacker->send(attempt));
  ASSERT_TRUE(attacker->send(brisel::subscribe_inbox_frame(owner)));
  const Frame marker = dm(kBob, kDave, "marker");
  ASSERT_TRUE(attacker->send(marker));
  expect_next(*watching, {marker});

  // Back: the node takes its user's lease again, and the user's inbox is still the user's.
  stopped.signal(SIGCONT);
  ASSERT_TRUE(eventually([&] { return redis_->holds(cluster::lease_key(owner)); }));
  const Frame to_owner = dm(owner, kBob, "still yours");
  ASSERT_TRUE(watching->send(to_owner));
  expect_next(*user, {to_owner});
  const Frame to_attacker = dm(kDave, kBob, "only this");
  ASSERT_TRUE(watching->send(to_attacker));
  // The node says its user's key again as it takes the lease back, in case someone else
  // announced one meanwhile; nothing else reaches the attacker.
  for (;;) {
    auto got = attacker->next();
    ASSERT_TRUE(got) << got.error();
    if (*got == to_attacker) break;
    EXPECT_EQ(*got, owner_key_frame) << describe(got);
  }
}

}  // namespace
}  // namespace kelvor_relay
