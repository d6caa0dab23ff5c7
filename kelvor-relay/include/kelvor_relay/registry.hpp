#pragma once

// The relay's shared tables: which connection listens to which channel and inbox, and the
// latest key announced for each owner. Every routing decision that involves other connections
// is made here. Changes to the tables take the registry's lock alone; deliveries share it, each
// also holding the lock of the one channel or inbox it delivers to, so messages on different
// channels go out on every thread at once while the messages of one channel still reach all
// its subscribers in the same order.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor_relay/options.hpp"

namespace kelvor_relay {

using brisel::ByteView;
using brisel::Identity;

// NodeId names one relay node of a cluster sharing one Redis; made at random at every start.
using NodeId = std::array<std::uint8_t, 16>;

// TopicObserver hears when the node's clients start and stop needing something from other
// nodes: a channel or inbox gets its first local subscriber or loses its last, or a local
// connection lets go of an identity whose key it announced. It is called with the registry's
// lock held, so it must not block or call back into the registry.
class TopicObserver {
 public:
  virtual void channel_needed(ByteView name, bool needed) = 0;
  virtual void inbox_needed(const Identity& inbox, bool needed) = 0;
  virtual void key_released(const Identity& owner) = 0;
  // identity_proven: a local connection proved identity, the first of this node's to hold it;
  // proof_released: the last local connection holding a proof of identity is gone.
  virtual void identity_proven(const Identity& /*identity*/) {}
  virtual void proof_released(const Identity& /*identity*/) {}

 protected:
  ~TopicObserver() = default;
};

// A frame on its way to one or more connections, exactly as it arrived, shared rather than
// copied per recipient.
struct SharedFrame {
  std::shared_ptr<const std::uint8_t[]> data;
  std::size_t size = 0;

  [[nodiscard]] ByteView bytes() const noexcept { return {data.get(), size}; }
};

// make_shared_frame copies wire into one new shared buffer.
[[nodiscard]] SharedFrame make_shared_frame(ByteView wire);

enum class Delivery {
  Live,    // routed traffic: counts against the recipient's send-queue bound
  Replay,  // remembered keys sent once on a connection's first inbox subscription; bounded
           // by the key table instead, so a large table cannot get newcomers closed
};

// Peer is a connection as the registry sees it.
class Peer {
 public:
  // deliver queues frame for writing. It runs with the registry's lock held, so it must not
  // block or call back into the registry.
  virtual void deliver(const SharedFrame& frame, Delivery how) = 0;
  // deliver_paired queues frame, just after records (the records describing it: its
  // signature, its position) when the connection asked for such records. Same rules as deliver.
  virtual void deliver_paired(std::span<const SharedFrame> records, const SharedFrame& frame) {
    (void)records;
    deliver(frame, Delivery::Live);
  }

 protected:
  ~Peer() = default;
};

enum class SubscribeResult {
  Added,
  AlreadySubscribed,  // nothing changes; not counted again
  LimitReached,       // the connection holds the maximum number of subscriptions
  NameTooLong,        // the channel name is longer than the limit
  NameRefused,        // the channel name breaks the clients' rule (brisel::channel_name_problem)
  NotRegistered,      // the peer was never added or has been removed
  NotProven,          // proofs are required and the peer has not proven this inbox's identity
  ProvenByAnother,    // another live connection has proven this inbox's identity
  OverBudget,         // the connection's remembered bytes would pass max_connection_memory
};

enum class AnnounceResult {
  Accepted,         // remembered and forwarded
  HeldByAnother,    // another live connection announced this owner first; dropped
  LimitReached,     // the connection announced the maximum number of owners; dropped
  NotRegistered,    // the peer was never added or has been removed
  NotProven,        // proofs are required and the peer has not proven this owner's identity
  ProvenByAnother,  // another live connection has proven this owner's identity
  Unchanged,        // the key remembered already; nothing is forwarded again
  TooSoon,          // a different key within key_change_interval of the last change; dropped
  OverBudget,       // the connection's remembered bytes would pass max_connection_memory
};

// What a proof took away from connections that had claimed the identity without one.
struct ProveOutcome {
  bool key_displaced = false;         // their key for it was forgotten
  std::size_t inboxes_displaced = 0;  // their subscriptions to its inbox were dropped
};

struct RegistryStats {
  std::size_t peers = 0;
  std::size_t channels = 0;
  std::size_t inboxes = 0;
  std::size_t keys = 0;
  std::size_t proven = 0;         // distinct identities proven by live connections
  std::size_t proven_remote = 0;  // identities proven by connections on other nodes
};

// Registry is safe to use from several threads. A registered Peer must be removed before it
// is destroyed; once remove returns, the registry never touches it again.
class Registry {
 public:
  explicit Registry(const Limits& limits, ProofPolicy policy = ProofPolicy::Optional)
      : limits_(limits), policy_(policy) {}
  // observer, when set, hears about every change of need from then on; set it before the
  // first peer is added.
  void set_observer(TopicObserver* observer) noexcept { observer_ = observer; }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void add(Peer* peer);
  // remove drops the peer's subscriptions and forgets every key it announced.
  void remove(Peer* peer);

  [[nodiscard]] SubscribeResult subscribe_channel(Peer* peer, ByteView name);
  // subscribe_inbox: on the peer's first inbox subscription every remembered key is delivered
  // to it at once (Delivery::Replay), before any frame routed after this call. An inbox whose
  // identity another live connection has proven is refused, and so, when proofs are
  // required, is any inbox the peer has not proven.
  [[nodiscard]] SubscribeResult subscribe_inbox(Peer* peer, const Identity& inbox);

  // publish delivers a channel message to the channel's subscribers other than from; the
  // result is the number of recipients.
  std::size_t publish(const Peer* from, ByteView channel, ByteView wire);
  // deliver_dm delivers a direct message to every subscriber of the inbox, the sender
  // included when it listens there; the result is the number of recipients.
  std::size_t deliver_dm(const Identity& inbox, ByteView wire);
  // publish_paired and deliver_dm_paired route a frame already shared with the records that
  // describe it (Peer::deliver_paired); otherwise as publish and deliver_dm.
  std::size_t publish_paired(const Peer* from, ByteView channel, const SharedFrame& frame,
                             std::span<const SharedFrame> records);
  std::size_t deliver_dm_paired(const Identity& inbox, const SharedFrame& frame,
                                std::span<const SharedFrame> records);
  // announce_key remembers wire as owner's key and forwards it to every other connection.
  // Among connections that have not proven owner, the first live one to announce it keeps it:
  // letting anyone replace a connected user's key would let them read the direct messages
  // sealed to it. A connection that has proven owner may always announce it (taking it over
  // from an older connection of the same owner); no other may once one has, nor, when proofs
  // are required, may any connection that has not.
  // In a cluster, a key remembered from another node stands for a connection there in the same
  // way; cluster_lease says this node has just won the owner's lease, so that node has let go
  // and its key is replaced.
  // The same key again is not forwarded (Unchanged), and a different one is taken at most
  // once per key_change_interval (at `now`).
  [[nodiscard]] AnnounceResult announce_key(
      Peer* from, const Identity& owner, ByteView wire, bool cluster_lease = false,
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // announce_remote remembers a key that a connection on another node (origin) announced, for
  // replay to this node's newcomers, and forwards it to every local connection unless it is the
  // very frame remembered already (nodes send their keys again when another node starts). A key held by
  // a local connection is kept and the remote one dropped (false): the cluster's lease gives an
  // identity to one node at a time, so this only happens while Redis was unreachable.
  bool announce_remote(const NodeId& origin, const Identity& owner, ByteView wire);
  // local_keys: the key frames this node's own connections hold.
  [[nodiscard]] std::vector<SharedFrame> local_keys() const;
  // withdraw_remote forgets owner's key when origin is the node that announced it.
  void withdraw_remote(const NodeId& origin, const Identity& owner);

  // prove records that peer holds identity for as long as it stays registered. Claims other
  // connections made to the identity without proving it are dropped: their key for it is
  // forgotten and their subscriptions to its inbox end. Call at most once per peer.
  ProveOutcome prove(Peer* peer, const Identity& identity);
  // proven_elsewhere: whether a registered connection other than asking has proven identity,
  // here or, in a cluster, on another node.
  [[nodiscard]] bool proven_elsewhere(const Identity& identity, const Peer* asking) const;

  // In a cluster a proof made on any node counts on every node: prove_remote records that a
  // connection on origin proved identity (as of now) and drops the claims this node's
  // unproven connections made to it, as prove does, and a key for it remembered from any
  // other node. Beyond kMaxRemoteProofs identities further ones are not recorded (false).
  bool prove_remote(const NodeId& origin, const Identity& identity, std::chrono::steady_clock::time_point now,
                    ProveOutcome* outcome = nullptr);
  // unprove_remote forgets origin's proof of identity (a proof from another node stays).
  void unprove_remote(const NodeId& origin, const Identity& identity);
  // expire_remote_proofs forgets proofs last heard of before `before`; the number forgotten.
  std::size_t expire_remote_proofs(std::chrono::steady_clock::time_point before);
  // proven_anywhere: whether any connection, here or on another node, has proven identity.
  [[nodiscard]] bool proven_anywhere(const Identity& identity) const;
  // locally_proven: the identities this node's connections have proven.
  [[nodiscard]] std::vector<Identity> locally_proven() const;
  // local_key: the key frame a local connection holds for owner, if any.
  [[nodiscard]] std::optional<SharedFrame> local_key(const Identity& owner) const;

  [[nodiscard]] RegistryStats stats() const;

  // Keys from other nodes remembered at most; beyond it they are still forwarded live.
  static constexpr std::size_t kMaxRemoteKeys = 65536;
  // Identities proven on other nodes remembered at most.
  static constexpr std::size_t kMaxRemoteProofs = 262144;
  // Identities held for their provers' return at most (see Limits::proven_hold); beyond it
  // the oldest is let go.
  static constexpr std::size_t kMaxHeldIdentities = 65536;

 private:
  struct PeerState {
    std::set<std::string, std::less<>> channels;
    std::set<Identity> inboxes;
    std::vector<Identity> keys;  // owners this peer announced
    bool keys_replayed = false;
    std::optional<Identity> proven;  // the identity this peer proved
    std::size_t bytes = 0;           // channel names, inboxes and key frames remembered for it
  };
  struct KeyEntry {
    SharedFrame frame;
    Peer* holder = nullptr;                           // null: held on another node
    NodeId origin{};                                  // that node, when holder is null
    std::chrono::steady_clock::time_point changed{};  // when the key last changed
  };

  [[nodiscard]] bool at_subscription_limit(const PeerState& state) const noexcept;
  // proof_refusal: why peer (in state) may not claim identity, or nothing when it may.
  enum class Claim { Allowed, NotProven, ProvenByAnother };
  [[nodiscard]] Claim claim(const PeerState& state, const Identity& identity) const;
  [[nodiscard]] bool proved(Peer* peer, const Identity& identity) const;
  // drop_unproven_key forgets a key for identity that a local connection without its proof
  // announced (true when there was one); drop_unproven_listeners ends the subscriptions to
  // its inbox of connections without its proof, giving their number. The lock is held.
  bool drop_unproven_key(const Identity& identity);
  // hold_for_prover reserves identity for its prover's return (Limits::proven_hold), letting
  // the oldest hold go when the table is full. The lock is held.
  void hold_for_prover(const Identity& identity);
  std::size_t drop_unproven_listeners(const Identity& identity);

  // The connections on one channel or inbox, and the lock a delivery to them holds. Members
  // change only under the registry's exclusive lock, when no delivery is running.
  struct Members {
    std::vector<Peer*> peers;
    std::unique_ptr<std::mutex> delivering = std::make_unique<std::mutex>();
  };

  const Limits limits_;
  const ProofPolicy policy_;
  TopicObserver* observer_ = nullptr;
  std::size_t remote_keys_ = 0;
  // Exclusive for every change; shared for deliveries and questions.
  mutable std::shared_mutex mutex_;
  std::unordered_map<Peer*, PeerState> peers_;
  // Ordered maps: names and identities come from clients, and a tree cannot be pushed into a
  // degenerate state by chosen collisions the way a hash table can.
  std::map<std::string, Members, std::less<>> channels_;
  std::map<Identity, Members> inboxes_;
  std::map<Identity, KeyEntry> keys_;
  std::map<Identity, std::vector<Peer*>> provers_;
  struct RemoteProof {
    NodeId origin{};
    std::chrono::steady_clock::time_point heard{};
  };
  std::map<Identity, RemoteProof> remote_provers_;
  // Identities whose last prover left, and when: reserved for proof until proven_hold after.
  std::map<Identity, std::chrono::steady_clock::time_point> held_for_prover_;
  [[nodiscard]] bool held_for_return(const Identity& identity) const;
};

}  // namespace kelvor_relay
