#include "kelvor_relay/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvor_relay {
namespace {

using brisel::Bytes;

// A connection stand-in that records what it was given.
class FakePeer final : public Peer {
 public:
  void deliver(const SharedFrame& frame, Delivery how) override {
    received.emplace_back(std::string(frame.bytes().begin(), frame.bytes().end()), how);
  }
  // take hands out what arrived since the last call, as texts.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& [bytes, how] : received) out.push_back(how == Delivery::Replay ? "replay:" + bytes : bytes);
    received.clear();
    return out;
  }
  std::vector<std::pair<std::string, Delivery>> received;
};

ByteView bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Identity id_of(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

using Texts = std::vector<std::string>;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    limits_.max_subscriptions = 3;
    limits_.max_keys = 2;
    limits_.max_channel_name = 8;
    // Keys change at will here; the tests of the change interval set their own.
    limits_.key_change_interval = std::chrono::milliseconds(0);
    // Nor is a proven identity held for its prover's return; that has a test of its own.
    limits_.proven_hold = std::chrono::milliseconds(0);
    registry_ = std::make_unique<Registry>(limits_);
    for (FakePeer* p : {&a_, &b_, &c_}) registry_->add(p);
  }
  ~RegistryTest() override {
    for (FakePeer* p : {&a_, &b_, &c_}) registry_->remove(p);
  }

  Limits limits_;
  std::unique_ptr<Registry> registry_;
  FakePeer a_, b_, c_;
};

// Each announcement goes to every connection, so a connection that sends its key again, or
// changes it over and over, would multiply its own traffic by their number.
TEST(RegistryKeys, the_same_key_is_forwarded_once_and_changes_are_spaced_out) {
  Limits limits;
  limits.key_change_interval = std::chrono::milliseconds(10'000);
  Registry registry(limits);
  FakePeer a, b;
  registry.add(&a);
  registry.add(&b);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  ASSERT_EQ(registry.announce_key(&a, id_of(0xA), bytes("k1"), false, t0), AnnounceResult::Accepted);
  EXPECT_EQ(b.take(), Texts{"k1"});

  struct Row {
    const char* name;
    const char* key;
    std::chrono::milliseconds after;
    AnnounceResult expected;
    Texts forwarded;
  };
  const Row rows[] = {
      {"the same key again", "k1", std::chrono::milliseconds(1), AnnounceResult::Unchanged, {}},
      {"a new key at once", "k2", std::chrono::milliseconds(2), AnnounceResult::TooSoon, {}},
      {"a new key after the interval",
       "k2",
       std::chrono::milliseconds(10'000),
       AnnounceResult::Accepted,
       {"k2"}},
      {"the new key again", "k2", std::chrono::milliseconds(10'001), AnnounceResult::Unchanged, {}},
      {"another key too soon after it", "k3", std::chrono::milliseconds(19'999), AnnounceResult::TooSoon, {}},
      {"the old key too soon after it", "k1", std::chrono::milliseconds(19'999), AnnounceResult::TooSoon, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(registry.announce_key(&a, id_of(0xA), bytes(row.key), false, t0 + row.after), row.expected);
    EXPECT_EQ(b.take(), row.forwarded);
  }
  registry.remove(&a);
  registry.remove(&b);
}

// Between a proven owner's connections nobody else may claim its identity: a key announced
// or an inbox taken in that gap would reach the owner's contacts, or its messages.
TEST(RegistryKeys, a_proven_identity_is_held_for_its_owners_return) {
  Limits limits;
  limits.proven_hold = std::chrono::hours(1);
  Registry registry(limits);
  FakePeer owner, squatter, returned, other;
  for (FakePeer* p : {&owner, &squatter, &returned, &other}) registry.add(p);
  const Identity user = id_of(0xA);
  registry.prove(&owner, user);
  ASSERT_EQ(registry.announce_key(&owner, user, bytes("real")), AnnounceResult::Accepted);
  ASSERT_EQ(other.take(), Texts{"real"});
  registry.remove(&owner);

  EXPECT_TRUE(registry.proven_elsewhere(user, &squatter));
  EXPECT_EQ(registry.announce_key(&squatter, user, bytes("forged")), AnnounceResult::ProvenByAnother);
  EXPECT_EQ(registry.subscribe_inbox(&squatter, user), SubscribeResult::ProvenByAnother);
  EXPECT_TRUE(other.take().empty());  // nothing forged reached anyone
  // Other identities are not held.
  EXPECT_EQ(registry.announce_key(&squatter, id_of(0xB), bytes("own")), AnnounceResult::Accepted);

  // A proof made on another node is held here the same way once that node says its prover
  // left.
  const Identity remote_user = id_of(0xC);
  NodeId node;
  node.fill(0xAA);
  ASSERT_TRUE(registry.prove_remote(node, remote_user, std::chrono::steady_clock::now()));
  registry.unprove_remote(node, remote_user);
  EXPECT_EQ(registry.announce_key(&squatter, remote_user, bytes("forged")), AnnounceResult::ProvenByAnother);
  EXPECT_EQ(registry.subscribe_inbox(&squatter, remote_user), SubscribeResult::ProvenByAnother);

  // The owner proves again and takes it back; the hold is over.
  registry.prove(&returned, user);
  EXPECT_EQ(registry.announce_key(&returned, user, bytes("real")), AnnounceResult::Accepted);
  EXPECT_EQ(registry.subscribe_inbox(&returned, user), SubscribeResult::Added);
  for (FakePeer* p : {&squatter, &returned, &other}) registry.remove(p);
}

// What the relay remembers for one connection is bounded in bytes, not only in count: long
// channel names and large keys add up.
TEST(RegistryKeys, one_connections_names_and_keys_stay_within_its_memory) {
  Limits limits;
  limits.max_connection_memory = 100;
  limits.key_change_interval = std::chrono::milliseconds(0);
  Registry registry(limits);
  FakePeer a, b;
  registry.add(&a);
  registry.add(&b);
  const std::string name40(40, 'n');
  ASSERT_EQ(registry.subscribe_channel(&a, bytes(name40)), SubscribeResult::Added);
  ASSERT_EQ(registry.subscribe_inbox(&a, id_of(1)), SubscribeResult::Added);  // 72 bytes now
  EXPECT_EQ(registry.subscribe_channel(&a, bytes(std::string(29, 'm'))), SubscribeResult::OverBudget);
  EXPECT_EQ(registry.announce_key(&a, id_of(1), bytes(std::string(29, 'k'))), AnnounceResult::OverBudget);
  ASSERT_EQ(registry.announce_key(&a, id_of(1), bytes(std::string(28, 'k'))), AnnounceResult::Accepted);
  // A replacement pays for itself only: the old key's bytes come back.
  EXPECT_EQ(registry.announce_key(&a, id_of(1), bytes(std::string(28, 'j'))), AnnounceResult::Accepted);
  EXPECT_EQ(registry.announce_key(&a, id_of(1), bytes(std::string(29, 'j'))), AnnounceResult::OverBudget);
  // Another connection has a budget of its own.
  EXPECT_EQ(registry.subscribe_channel(&b, bytes(name40)), SubscribeResult::Added);
  registry.remove(&a);
  registry.remove(&b);
}

TEST_F(RegistryTest, channel_message_goes_to_other_subscribers_once) {
  ASSERT_EQ(registry_->subscribe_channel(&a_, bytes("room")), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_channel(&b_, bytes("room")), SubscribeResult::Added);
  EXPECT_EQ(registry_->subscribe_channel(&b_, bytes("room")), SubscribeResult::AlreadySubscribed);
  ASSERT_EQ(registry_->subscribe_channel(&c_, bytes("hall")), SubscribeResult::Added);

  EXPECT_EQ(registry_->publish(&a_, bytes("room"), bytes("m1")), 1u);
  EXPECT_EQ(b_.take(), Texts{"m1"});
  EXPECT_EQ(a_.take(), Texts{});  // no echo to the sender
  EXPECT_EQ(c_.take(), Texts{});

  // A sender need not listen to the channel it writes to.
  EXPECT_EQ(registry_->publish(&c_, bytes("room"), bytes("m2")), 2u);
  EXPECT_EQ(a_.take(), Texts{"m2"});
  EXPECT_EQ(b_.take(), Texts{"m2"});
  EXPECT_EQ(registry_->publish(&a_, bytes("nobody"), bytes("m3")), 0u);
}

TEST_F(RegistryTest, removed_peer_leaves_every_table) {
  ASSERT_EQ(registry_->subscribe_channel(&a_, bytes("room")), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_inbox(&a_, id_of(1)), SubscribeResult::Added);
  ASSERT_EQ(registry_->announce_key(&a_, id_of(1), bytes("key")), AnnounceResult::Accepted);
  EXPECT_EQ(registry_->stats().channels, 1u);
  registry_->remove(&a_);
  const RegistryStats s = registry_->stats();
  EXPECT_EQ(s.peers, 2u);
  EXPECT_EQ(s.channels, 0u);
  EXPECT_EQ(s.inboxes, 0u);
  EXPECT_EQ(s.keys, 0u);
  EXPECT_EQ(registry_->publish(&b_, bytes("room"), bytes("m")), 0u);
  EXPECT_EQ(registry_->deliver_dm(id_of(1), bytes("dm")), 0u);
  // A removed peer is never registered again through a late request.
  EXPECT_EQ(registry_->subscribe_channel(&a_, bytes("room")), SubscribeResult::NotRegistered);
  EXPECT_EQ(registry_->announce_key(&a_, id_of(1), bytes("key")), AnnounceResult::NotRegistered);
  EXPECT_EQ(registry_->stats().peers, 2u);
}

TEST_F(RegistryTest, direct_message_reaches_every_subscriber_of_the_inbox) {
  ASSERT_EQ(registry_->subscribe_inbox(&a_, id_of(7)), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_inbox(&b_, id_of(7)), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_inbox(&c_, id_of(8)), SubscribeResult::Added);
  EXPECT_EQ(registry_->deliver_dm(id_of(7), bytes("dm")), 2u);
  EXPECT_EQ(a_.take(), Texts{"dm"});  // the sender too, when it listens to that inbox
  EXPECT_EQ(b_.take(), Texts{"dm"});
  EXPECT_EQ(c_.take(), Texts{});
}

TEST_F(RegistryTest, subscriptions_are_bounded) {
  ASSERT_EQ(registry_->subscribe_channel(&a_, bytes("one")), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_inbox(&a_, id_of(1)), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_channel(&a_, bytes("two")), SubscribeResult::Added);
  // Channels and inboxes share the limit; repeating an existing one is still fine.
  EXPECT_EQ(registry_->subscribe_channel(&a_, bytes("three")), SubscribeResult::LimitReached);
  EXPECT_EQ(registry_->subscribe_inbox(&a_, id_of(2)), SubscribeResult::LimitReached);
  EXPECT_EQ(registry_->subscribe_channel(&a_, bytes("one")), SubscribeResult::AlreadySubscribed);
  EXPECT_EQ(registry_->subscribe_inbox(&a_, id_of(1)), SubscribeResult::AlreadySubscribed);
  // The limit is per connection.
  EXPECT_EQ(registry_->subscribe_channel(&b_, bytes("three")), SubscribeResult::Added);
  EXPECT_EQ(registry_->subscribe_channel(&b_, bytes("12345678")), SubscribeResult::Added);
  EXPECT_EQ(registry_->subscribe_channel(&b_, bytes("123456789")), SubscribeResult::NameTooLong);
  EXPECT_EQ(registry_->publish(&c_, bytes("three"), bytes("m")), 1u);
}

TEST_F(RegistryTest, channels_no_client_may_name_take_no_subscribers) {
  const struct {
    const char* why;
    std::string name;
  } refused[] = {
      {"empty", ""},
      {"zero byte", std::string("ab\0c", 4)},
      {"space", "a b"},
      {"escape", "\x1b[2J"},
      {"broken UTF-8", "\xC3"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(registry_->subscribe_channel(&a_, bytes(row.name)), SubscribeResult::NameRefused);
    EXPECT_EQ(registry_->publish(&c_, bytes(row.name), bytes("m")), 0u);
  }
  // Refusals take no place under the subscription limit.
  EXPECT_EQ(registry_->subscribe_channel(&a_, bytes("caf\xC3\xA9")), SubscribeResult::Added);
}

TEST_F(RegistryTest, keys_are_forwarded_remembered_and_replayed_once) {
  ASSERT_EQ(registry_->subscribe_inbox(&b_, id_of(0xB)), SubscribeResult::Added);
  b_.take();
  ASSERT_EQ(registry_->announce_key(&a_, id_of(0xA), bytes("kA1")), AnnounceResult::Accepted);
  // Every other connection hears it, subscribed or not; the announcer does not.
  EXPECT_EQ(a_.take(), Texts{});
  EXPECT_EQ(b_.take(), Texts{"kA1"});
  EXPECT_EQ(c_.take(), Texts{"kA1"});

  ASSERT_EQ(registry_->announce_key(&a_, id_of(0xA), bytes("kA2")), AnnounceResult::Accepted);
  ASSERT_EQ(registry_->announce_key(&b_, id_of(0xB), bytes("kB")), AnnounceResult::Accepted);
  c_.take();
  // A late joiner gets the latest key of every owner on its first inbox subscription only.
  ASSERT_EQ(registry_->subscribe_inbox(&c_, id_of(0xC)), SubscribeResult::Added);
  EXPECT_EQ(c_.take(), (Texts{"replay:kA2", "replay:kB"}));
  ASSERT_EQ(registry_->subscribe_inbox(&c_, id_of(0xD)), SubscribeResult::Added);
  EXPECT_EQ(c_.take(), Texts{});

  registry_->remove(&a_);
  EXPECT_EQ(registry_->stats().keys, 1u);
  FakePeer late;
  registry_->add(&late);
  ASSERT_EQ(registry_->subscribe_inbox(&late, id_of(0xE)), SubscribeResult::Added);
  EXPECT_EQ(late.take(), Texts{"replay:kB"});
  registry_->remove(&late);
}

TEST_F(RegistryTest, first_live_announcer_keeps_the_owner) {
  ASSERT_EQ(registry_->announce_key(&a_, id_of(0xA), bytes("real")), AnnounceResult::Accepted);
  b_.take();
  c_.take();
  // Another connection claiming the same owner is dropped, not forwarded, not remembered.
  EXPECT_EQ(registry_->announce_key(&b_, id_of(0xA), bytes("forged")), AnnounceResult::HeldByAnother);
  EXPECT_EQ(a_.take(), Texts{});
  EXPECT_EQ(c_.take(), Texts{});
  ASSERT_EQ(registry_->subscribe_inbox(&c_, id_of(0xC)), SubscribeResult::Added);
  EXPECT_EQ(c_.take(), Texts{"replay:real"});

  // Once the holder is gone the owner is free again.
  registry_->remove(&a_);
  EXPECT_EQ(registry_->announce_key(&b_, id_of(0xA), bytes("next")), AnnounceResult::Accepted);
  EXPECT_EQ(c_.take(), Texts{"next"});
}

TEST_F(RegistryTest, owners_per_connection_are_bounded) {
  ASSERT_EQ(registry_->announce_key(&a_, id_of(1), bytes("k1")), AnnounceResult::Accepted);
  ASSERT_EQ(registry_->announce_key(&a_, id_of(2), bytes("k2")), AnnounceResult::Accepted);
  b_.take();
  EXPECT_EQ(registry_->announce_key(&a_, id_of(3), bytes("k3")), AnnounceResult::LimitReached);
  EXPECT_EQ(b_.take(), Texts{});
  // Updating an owner already held does not count again.
  EXPECT_EQ(registry_->announce_key(&a_, id_of(2), bytes("k2b")), AnnounceResult::Accepted);
  EXPECT_EQ(registry_->stats().keys, 2u);
}

// Records what a cluster node would be told, as texts.
class RecordingObserver final : public TopicObserver {
 public:
  void channel_needed(ByteView name, bool needed) override {
    seen.push_back((needed ? "+ch:" : "-ch:") + std::string(name.begin(), name.end()));
  }
  void inbox_needed(const Identity& inbox, bool needed) override {
    seen.push_back((needed ? "+dm:" : "-dm:") + std::to_string(inbox[0]));
  }
  void key_released(const Identity& owner) override { seen.push_back("key:" + std::to_string(owner[0])); }
  Texts take() { return std::exchange(seen, {}); }
  Texts seen;
};

TEST(RegistryObserver, hears_first_and_last_subscribers_and_released_keys) {
  Registry registry{Limits{}};
  RecordingObserver observer;
  registry.set_observer(&observer);
  FakePeer a, b;
  registry.add(&a);
  registry.add(&b);

  ASSERT_EQ(registry.subscribe_channel(&a, bytes("room")), SubscribeResult::Added);
  ASSERT_EQ(registry.subscribe_channel(&b, bytes("room")), SubscribeResult::Added);
  ASSERT_EQ(registry.subscribe_channel(&b, bytes("room")), SubscribeResult::AlreadySubscribed);
  ASSERT_EQ(registry.subscribe_inbox(&a, id_of(7)), SubscribeResult::Added);
  ASSERT_EQ(registry.subscribe_inbox(&b, id_of(7)), SubscribeResult::Added);
  ASSERT_EQ(registry.announce_key(&a, id_of(7), bytes("k")), AnnounceResult::Accepted);
  EXPECT_EQ(observer.take(), (Texts{"+ch:room", "+dm:7"}));

  // The channel and inbox are still needed while b listens; a's key goes with a.
  registry.remove(&a);
  EXPECT_EQ(observer.take(), (Texts{"key:7"}));
  registry.remove(&b);
  EXPECT_EQ(observer.take(), (Texts{"-ch:room", "-dm:7"}));
}

const NodeId kNodeX = [] {
  NodeId id;
  id.fill(0xAA);
  return id;
}();
const NodeId kNodeY = [] {
  NodeId id;
  id.fill(0xBB);
  return id;
}();

TEST_F(RegistryTest, keys_from_other_nodes_are_forwarded_replayed_and_withdrawn_by_their_node) {
  ASSERT_TRUE(registry_->announce_remote(kNodeX, id_of(9), bytes("k9")));
  EXPECT_EQ(a_.take(), (Texts{"k9"}));
  EXPECT_EQ(b_.take(), (Texts{"k9"}));
  // Sent again as a node starts: nobody hears it twice.
  ASSERT_TRUE(registry_->announce_remote(kNodeX, id_of(9), bytes("k9")));
  EXPECT_EQ(a_.take(), Texts{});
  // A newcomer's first inbox subscription replays it.
  FakePeer late;
  registry_->add(&late);
  ASSERT_EQ(registry_->subscribe_inbox(&late, id_of(1)), SubscribeResult::Added);
  EXPECT_EQ(late.take(), (Texts{"replay:k9"}));

  // Only the node that announced it withdraws it.
  registry_->withdraw_remote(kNodeY, id_of(9));
  EXPECT_EQ(registry_->stats().keys, 1u);
  registry_->withdraw_remote(kNodeX, id_of(9));
  EXPECT_EQ(registry_->stats().keys, 0u);
  registry_->remove(&late);
}

TEST_F(RegistryTest, key_held_on_another_node_is_taken_only_with_the_lease) {
  ASSERT_TRUE(registry_->announce_remote(kNodeX, id_of(9), bytes("remote")));
  (void)a_.take();
  (void)b_.take();
  // Without the lease (Redis away) the other node's connection keeps it, as a local one would.
  EXPECT_EQ(registry_->announce_key(&a_, id_of(9), bytes("local")), AnnounceResult::HeldByAnother);
  EXPECT_EQ(b_.take(), Texts{});
  // The lease was free: the other node has let go, and its leftover key is replaced.
  EXPECT_EQ(registry_->announce_key(&a_, id_of(9), bytes("local"), true), AnnounceResult::Accepted);
  EXPECT_EQ(b_.take(), (Texts{"local"}));
  // From now on a local connection holds it: another node's announcement loses.
  EXPECT_FALSE(registry_->announce_remote(kNodeY, id_of(9), bytes("late")));
  EXPECT_EQ(b_.take(), Texts{});
  EXPECT_EQ(registry_->local_keys().size(), 1u);
}

}  // namespace
}  // namespace kelvor_relay

namespace kelvor_relay {
namespace {

// Who holds an identity once one connection proved it: a is the owner, b a squatter, c a
// bystander that hears announcements.
TEST_F(RegistryTest, a_proof_drops_unproven_claims_and_holds_the_identity_against_others) {
  const Identity user = id_of(1);
  ASSERT_EQ(registry_->announce_key(&b_, user, bytes("squat")), AnnounceResult::Accepted);
  ASSERT_EQ(registry_->subscribe_inbox(&b_, user), SubscribeResult::Added);
  ASSERT_EQ(registry_->subscribe_inbox(&a_, user), SubscribeResult::Added);  // the owner, not yet proven
  EXPECT_EQ(registry_->announce_key(&a_, user, bytes("real")), AnnounceResult::HeldByAnother);
  c_.take();

  const ProveOutcome outcome = registry_->prove(&a_, user);
  EXPECT_TRUE(outcome.key_displaced);
  EXPECT_EQ(outcome.inboxes_displaced, 1u);
  EXPECT_TRUE(registry_->proven_elsewhere(user, &b_));
  EXPECT_FALSE(registry_->proven_elsewhere(user, &a_));
  EXPECT_EQ(registry_->stats().proven, 1u);

  // The squatter no longer hears the inbox; the owner still does.
  a_.take();
  b_.take();
  EXPECT_EQ(registry_->deliver_dm(user, bytes("dm")), 1u);
  EXPECT_EQ(a_.take(), Texts{"dm"});
  EXPECT_EQ(b_.take(), Texts{});

  EXPECT_EQ(registry_->announce_key(&b_, user, bytes("again")), AnnounceResult::ProvenByAnother);
  EXPECT_EQ(registry_->subscribe_inbox(&b_, user), SubscribeResult::ProvenByAnother);
  EXPECT_EQ(registry_->announce_key(&a_, user, bytes("real")), AnnounceResult::Accepted);
  EXPECT_EQ(c_.take(), Texts{"real"});
  // A newcomer's replay holds the owner's key only.
  EXPECT_EQ(registry_->subscribe_inbox(&c_, id_of(3)), SubscribeResult::Added);
  EXPECT_EQ(c_.take(), Texts{"replay:real"});

  // Once the owner's connection is gone (and no hold keeps it), the identity is free again.
  registry_->remove(&a_);
  EXPECT_FALSE(registry_->proven_elsewhere(user, &b_));
  EXPECT_EQ(registry_->announce_key(&b_, user, bytes("later")), AnnounceResult::Accepted);
  registry_->add(&a_);
}

// A proof made on another node of a cluster holds here as a local one does: b squats, a proves
// nothing, and the owner is on node X.
TEST_F(RegistryTest, a_proof_on_another_node_drops_unproven_claims_here_and_holds_the_identity) {
  const Identity user = id_of(1);
  const auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(registry_->announce_key(&b_, user, bytes("squat")), AnnounceResult::Accepted);
  ASSERT_EQ(registry_->subscribe_inbox(&b_, user), SubscribeResult::Added);
  ASSERT_TRUE(registry_->announce_remote(kNodeY, id_of(2), bytes("k2")));
  c_.take();

  ProveOutcome outcome;
  ASSERT_TRUE(registry_->prove_remote(kNodeX, user, now, &outcome));
  EXPECT_TRUE(outcome.key_displaced);
  EXPECT_EQ(outcome.inboxes_displaced, 1u);
  EXPECT_TRUE(registry_->proven_elsewhere(user, &b_));
  EXPECT_TRUE(registry_->proven_anywhere(user));
  EXPECT_EQ(registry_->stats().proven_remote, 1u);
  EXPECT_EQ(registry_->deliver_dm(user, bytes("dm")), 0u);
  EXPECT_EQ(registry_->announce_key(&b_, user, bytes("again")), AnnounceResult::ProvenByAnother);
  EXPECT_EQ(registry_->subscribe_inbox(&a_, user), SubscribeResult::ProvenByAnother);
  // A proof heard again changes nothing; another node's key for the user is dropped when the
  // proof comes, its own stays.
  ASSERT_TRUE(registry_->announce_remote(kNodeY, id_of(3), bytes("k3")));
  ASSERT_TRUE(registry_->prove_remote(kNodeX, id_of(3), now, &outcome));
  EXPECT_TRUE(outcome.key_displaced);
  ASSERT_TRUE(registry_->prove_remote(kNodeY, id_of(2), now, &outcome));
  EXPECT_FALSE(outcome.key_displaced);
  EXPECT_EQ(registry_->stats().keys, 1u);

  // Only the node that proved it withdraws it; a proof not heard of again runs out.
  registry_->unprove_remote(kNodeY, user);
  EXPECT_TRUE(registry_->proven_anywhere(user));
  registry_->unprove_remote(kNodeX, user);
  EXPECT_FALSE(registry_->proven_anywhere(user));
  EXPECT_EQ(registry_->announce_key(&b_, user, bytes("later")), AnnounceResult::Accepted);
  EXPECT_EQ(registry_->expire_remote_proofs(now), 0u);
  EXPECT_EQ(registry_->expire_remote_proofs(now + std::chrono::seconds(1)), 2u);
  EXPECT_EQ(registry_->stats().proven_remote, 0u);
}

TEST(RegistryObserver, hears_the_first_proof_of_an_identity_and_the_last_one_going) {
  class ProofObserver final : public TopicObserver {
   public:
    void channel_needed(ByteView, bool) override {}
    void inbox_needed(const Identity&, bool) override {}
    void key_released(const Identity&) override {}
    void identity_proven(const Identity& id) override { seen.push_back(std::to_string(id[0]) + " proven"); }
    void proof_released(const Identity& id) override { seen.push_back(std::to_string(id[0]) + " released"); }
    Texts seen;
  } observer;
  Registry registry{Limits{}};
  registry.set_observer(&observer);
  FakePeer first, second;
  registry.add(&first);
  registry.add(&second);
  registry.prove(&first, id_of(4));
  registry.prove(&second, id_of(4));
  registry.remove(&first);
  EXPECT_EQ(observer.seen, (Texts{"4 proven"}));
  registry.remove(&second);
  EXPECT_EQ(observer.seen, (Texts{"4 proven", "4 released"}));
}

TEST_F(RegistryTest, a_newer_connection_of_the_same_owner_takes_its_key_over) {
  const Identity user = id_of(1);
  registry_->prove(&a_, user);
  ASSERT_EQ(registry_->announce_key(&a_, user, bytes("old")), AnnounceResult::Accepted);
  // The owner reconnected before its old connection was noticed gone.
  registry_->prove(&b_, user);
  EXPECT_FALSE(registry_->prove(&b_, user).key_displaced);  // a second call changes nothing
  EXPECT_EQ(registry_->announce_key(&b_, user, bytes("new")), AnnounceResult::Accepted);
  EXPECT_EQ(registry_->subscribe_inbox(&b_, user), SubscribeResult::Added);
  // The old connection leaving takes nothing of the new one's with it.
  registry_->remove(&a_);
  EXPECT_EQ(registry_->stats().keys, 1u);
  EXPECT_EQ(registry_->announce_key(&c_, user, bytes("squat")), AnnounceResult::ProvenByAnother);
  registry_->add(&a_);
}

TEST(RegistryRequired, names_only_what_the_connection_proved) {
  Registry registry(Limits{}, ProofPolicy::Required);
  FakePeer owner, other;
  registry.add(&owner);
  registry.add(&other);
  const Identity user = id_of(1);
  EXPECT_EQ(registry.subscribe_inbox(&owner, user), SubscribeResult::NotProven);
  EXPECT_EQ(registry.announce_key(&owner, user, bytes("k")), AnnounceResult::NotProven);
  EXPECT_EQ(registry.subscribe_channel(&other, bytes("room")), SubscribeResult::Added);
  registry.prove(&owner, user);
  EXPECT_EQ(registry.subscribe_inbox(&owner, user), SubscribeResult::Added);
  EXPECT_EQ(registry.announce_key(&owner, user, bytes("k")), AnnounceResult::Accepted);
  EXPECT_EQ(registry.subscribe_inbox(&owner, id_of(2)), SubscribeResult::NotProven);
  EXPECT_EQ(registry.subscribe_inbox(&other, user), SubscribeResult::NotProven);
  registry.remove(&owner);
  registry.remove(&other);
}

}  // namespace
}  // namespace kelvor_relay

namespace kelvor_relay {
namespace {

// A recipient that several delivering threads may reach at once, as a session's queue is.
class LockedPeer final : public Peer {
 public:
  void deliver(const SharedFrame& frame, Delivery) override {
    std::lock_guard lock(mutex_);
    received_.emplace_back(frame.bytes().begin(), frame.bytes().end());
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// Deliveries on different channels run on several threads at once, while subscriptions come
// and go: every subscriber of a channel still gets that channel's messages complete and in
// one and the same order, whoever published them.
TEST(RegistryThreads, concurrent_publishers_give_every_subscriber_one_order) {
  Registry registry{Limits{}};
  constexpr int kChannels = 2;
  constexpr int kPublishersPerChannel = 3;
  constexpr int kMessages = 400;
  std::vector<std::unique_ptr<LockedPeer>> subscribers;
  std::vector<std::unique_ptr<LockedPeer>> publishers;
  const auto channel = [](int c) { return "ch" + std::to_string(c); };
  for (int c = 0; c < kChannels; ++c) {
    for (int i = 0; i < 3; ++i) {
      subscribers.push_back(std::make_unique<LockedPeer>());
      registry.add(subscribers.back().get());
      ASSERT_EQ(registry.subscribe_channel(subscribers.back().get(), bytes(channel(c))),
                SubscribeResult::Added);
    }
  }
  for (int p = 0; p < kChannels * kPublishersPerChannel; ++p) {
    publishers.push_back(std::make_unique<LockedPeer>());
    registry.add(publishers.back().get());
  }
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kChannels * kPublishersPerChannel; ++p) {
      threads.emplace_back([&, p] {
        const std::string name = channel(p % kChannels);
        for (int m = 0; m < kMessages; ++m) {
          const std::string text = std::to_string(p) + ":" + std::to_string(m);
          registry.publish(publishers[static_cast<std::size_t>(p)].get(), bytes(name), bytes(text));
        }
      });
    }
    // Someone joining and leaving meanwhile changes the tables under the deliveries.
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        LockedPeer passer_by;
        registry.add(&passer_by);
        (void)registry.subscribe_channel(&passer_by, bytes(channel(round % kChannels)));
        registry.remove(&passer_by);
      }
    });
  }
  for (int c = 0; c < kChannels; ++c) {
    SCOPED_TRACE(channel(c));
    const std::vector<std::string> first = subscribers[static_cast<std::size_t>(c * 3)]->received();
    EXPECT_EQ(first.size(), static_cast<std::size_t>(kPublishersPerChannel * kMessages));
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(subscribers[static_cast<std::size_t>(c * 3 + i)]->received(), first) << "subscriber " << i;
    }
    // Each publisher's own messages keep their order.
    std::vector<int> next(kChannels * kPublishersPerChannel, 0);
    for (const std::string& text : first) {
      const auto colon = text.find(':');
      const int p = std::stoi(text.substr(0, colon));
      EXPECT_EQ(p % kChannels, c);
      EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[static_cast<std::size_t>(p)]++);
    }
  }
  for (auto& s : subscribers) registry.remove(s.get());
  for (auto& p : publishers) registry.remove(p.get());
}

}  // namespace
}  // namespace kelvor_relay
