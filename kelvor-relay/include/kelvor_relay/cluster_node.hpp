#pragma once

// ClusterNode: this relay's membership in a cluster of nodes that share one Redis. It
// publishes what this node's clients send to the topics of cluster.hpp, listens to the topics
// its clients need and hands what arrives (once checked) to the registry, and holds in Redis
// the lease on every identity a local connection announced a key for.
//
// Two Redis connections, each on its own thread: one publishes (and runs the lease commands),
// one listens. Either reconnects on its own with a growing pause, logging one line when Redis
// goes and one when it is back; meanwhile local delivery goes on and what could not be
// published is counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "kelvor_relay/cluster.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay {

enum class LeaseResult {
  Won,            // this node holds the identity now, for the first time
  AlreadyHeld,    // this node held it already
  HeldElsewhere,  // another node holds it: the announcement must be refused
  Unavailable,    // Redis cannot be asked; the node decides alone, as a standalone relay does
};

struct ClusterStats {
  bool publisher_up = false;
  bool subscriber_up = false;
  std::uint64_t published = 0;
  std::uint64_t publish_failures = 0;  // messages that certainly did not reach Redis (it was
                                       // away, or too far behind to queue more for it)
  std::uint64_t publish_unconfirmed = 0;  // messages written to a Redis connection that was
                                          // lost before it confirmed them: perhaps passed on
  std::uint64_t received = 0;          // messages from other nodes delivered here
  std::uint64_t rejected = 0;          // messages from Redis that failed the checks
  std::uint64_t refused_unproven = 0;  // frames from Redis naming an identity proven elsewhere
                                       // by a connection that had not proven it: dropped, or
                                       // for a channel message forwarded without the name
  std::uint64_t leases_reclaimed = 0;  // leases of proven identities taken back after they ran
                                       // out or were taken while this node could not refresh
  std::size_t leases = 0;
  std::size_t proofs = 0;  // identities proven by this node's connections
  std::size_t topics = 0;  // topics Redis confirms the listening connection is subscribed to
};

class ClusterNode final : public TopicObserver {
 public:
  // start begins connecting at once and returns without waiting: a Redis that cannot be
  // reached leaves the node standalone until it can. registry must outlive the node, and the
  // node must be set as its observer before the first peer joins.
  ClusterNode(const ClusterSettings& settings, std::size_t max_payload, Registry& registry,
              std::shared_ptr<spdlog::logger> log);
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // stop releases the leases still held (when Redis is there), ends both threads and waits
  // for them. Safe to call more than once.
  void stop();

  // What this node's clients send, for the other nodes; wire is the client's frame exactly.
  // vouched: the sending connection proved the identity the frame names (the writer, the
  // sender, the key's owner), so other nodes pass the name on even where they know the
  // identity as proven.
  // signature, when not empty, is the signature record that came with the message: it goes
  // out just before it, both or neither, so that no other message comes between them.
  void publish_channel(ByteView channel, ByteView wire, bool vouched = false, ByteView signature = {});
  void publish_dm(const Identity& inbox, ByteView wire, bool vouched = false, ByteView signature = {});
  void publish_key(ByteView wire, bool vouched = false);

  // acquire asks for owner's lease before a local connection's key for it is accepted, and
  // calls done with the answer: at once when the node can tell alone (it holds the lease, or
  // Redis is away), otherwise later on the node's publishing thread once Redis answered (or
  // failed to within its reply timeout). done must not block.
  void acquire(const Identity& owner, std::move_only_function<void(LeaseResult)> done);
  // abandon gives back a lease won by acquire for a key the registry then refused.
  void abandon(const Identity& owner);

  void channel_needed(ByteView name, bool needed) override;
  void inbox_needed(const Identity& inbox, bool needed) override;
  void key_released(const Identity& owner) override;
  // A proof wins: the node takes the identity's lease whoever held it, and tells every node,
  // so that nobody without a proof may use the identity anywhere.
  void identity_proven(const Identity& identity) override;
  void proof_released(const Identity& identity) override;

  [[nodiscard]] ClusterStats stats() const;
  [[nodiscard]] const NodeId& id() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor_relay
