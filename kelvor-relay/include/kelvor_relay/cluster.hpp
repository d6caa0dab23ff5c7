#pragma once

// What relay nodes that share one Redis say to each other, decided without any I/O: the
// Redis channel ("topic") each relay channel, inbox and the key announcements travel on, the
// envelope a node wraps a client's frame in, how a message that comes back from Redis is
// checked before anything is delivered, and which topics a node must SUBSCRIBE to or
// UNSUBSCRIBE from as its own clients come and go. The Redis connections themselves live in
// cluster_node.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay::cluster {

using brisel::Bytes;
using brisel::ByteView;
using brisel::Identity;

// Every key a node touches in Redis starts with this, so a Redis shared with other programs
// keeps them apart.
inline constexpr std::string_view kTopicPrefix = "kelvor:";
// Key announcements and their withdrawals: every node listens here all the time.
inline constexpr std::string_view kKeysTopic = "kelvor:keys";

// channel_topic: "kelvor:ch:" and the channel name's bytes, unchanged (Redis channel names are
// byte strings).
[[nodiscard]] std::string channel_topic(ByteView name);
// inbox_topic: "kelvor:dm:" and the identity in 64 lowercase hexadecimal digits.
[[nodiscard]] std::string inbox_topic(const Identity& inbox);
// lease_key: "kelvor:id:" and the identity in hex; the Redis key whose holder owns the
// identity across the cluster.
[[nodiscard]] std::string lease_key(const Identity& owner);

// Envelope on the wire: version (1), kind, the sending node's 16-byte id, then the body.
inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::size_t kEnvelopeHeader = 2 + std::tuple_size_v<NodeId>;
enum class EnvelopeKind : std::uint8_t {
  Frame = 1,         // body: one client frame, byte for byte as the client sent it
  KeyWithdrawn = 2,  // body: the 32-byte owner whose key the sending node no longer holds
  KeysWanted = 3,    // body: empty; a node that just started listening asks the others for
                     // the keys their connections hold, to replay them to its own newcomers
  Proven = 4,        // body: one or more 32-byte identities a connection on the sending node
                     // has proven; sent when the proof is made, again with every lease refresh,
                     // and in answer to KeysWanted
  ProofWithdrawn = 5,  // body: the 32-byte identity no connection on the sending node holds
                       // a proof of any more
  VouchedFrame = 6,  // body: one client frame, as for Frame, from a connection that proved the
                     // identity the frame names (a direct message's sender, a channel
                     // message's writer, a key's owner)
  Signature = 7,     // body: a message's signature record (a type-6 frame), byte for byte as
                     // the client sent it; it belongs to the next Frame or VouchedFrame the
                     // same node publishes on the same topic, which goes right after it
};
// Identities in one Proven envelope at most, so that a node with many proven users sends
// them in messages of bounded size.
inline constexpr std::size_t kMaxProofsPerEnvelope = 1024;

// envelope_frame wraps a client's frame for publishing; envelope_withdrawal says that node
// let go of owner's key.
[[nodiscard]] Bytes envelope_frame(const NodeId& node, ByteView wire);
[[nodiscard]] Bytes envelope_withdrawal(const NodeId& node, const Identity& owner);
[[nodiscard]] Bytes envelope_keys_wanted(const NodeId& node);
// envelope_vouched_frame wraps a frame whose named identity its sending connection proved.
[[nodiscard]] Bytes envelope_vouched_frame(const NodeId& node, ByteView wire);
// envelope_signature wraps the signature record that came with the message published next.
[[nodiscard]] Bytes envelope_signature(const NodeId& node, ByteView wire);
// envelope_proofs says which identities connections on node have proven (at most
// kMaxProofsPerEnvelope, at least one); envelope_proof_withdrawn that node holds no proof of
// owner any more.
[[nodiscard]] Bytes envelope_proofs(const NodeId& node, std::span<const Identity> proven);
[[nodiscard]] Bytes envelope_proof_withdrawn(const NodeId& node, const Identity& owner);

// What a message from Redis turns out to be. Views point into the message. vouched: the
// sending node says the connection that sent the frame proved the identity it names.
struct ChannelMessage {
  ByteView channel;
  ByteView wire;
  Identity writer{};  // the frame's trailer: all zero when it names nobody
  bool vouched = false;
  NodeId origin{};
};
struct DirectMessage {
  Identity inbox{};
  ByteView wire;
  Identity sender{};
  bool vouched = false;
  NodeId origin{};
};
// The signature of origin's next message on the same topic.
struct SignatureArrived {
  NodeId origin{};
  ByteView wire;
};
struct KeyAnnounced {
  NodeId origin{};
  Identity owner{};
  ByteView wire;
  bool vouched = false;
};
struct ProofsAnnounced {
  NodeId origin{};
  std::vector<Identity> proven;
};
struct ProofWithdrawn {
  NodeId origin{};
  Identity owner{};
};
struct KeyWithdrawn {
  NodeId origin{};
  Identity owner{};
};
struct KeysWanted {};
// This node's own publication coming back: already delivered locally, so dropped.
struct OwnEcho {};
// Anything a client could not have sent on that topic; reason is a fixed text.
struct Rejected {
  std::string_view reason;
};

using Incoming = std::variant<ChannelMessage, DirectMessage, KeyAnnounced, KeyWithdrawn, KeysWanted,
                              ProofsAnnounced, ProofWithdrawn, SignatureArrived, OwnEcho, Rejected>;

// decode_incoming checks message, received on topic, the way a client's frame is checked
// (version, type, payload limit, the payload's layout) and also that the frame belongs on
// that topic: a channel message on its channel's topic, a direct message on its inbox's, a
// key announcement on the keys topic. Nothing is delivered from a Rejected message.
[[nodiscard]] Incoming decode_incoming(const NodeId& self, std::string_view topic, ByteView message,
                                       std::size_t max_payload);

// TopicPlan tracks which topics the node's clients need and which the subscriber connection
// has asked Redis for, and says what to send to bring the second in line with the first.
// Wanting a topic that is wanted already, or dropping one that is not, changes nothing.
class TopicPlan {
 public:
  struct Command {
    bool subscribe = true;  // false: unsubscribe
    std::string topic;
    friend bool operator==(const Command&, const Command&) = default;
  };

  // The keys topic is always wanted.
  TopicPlan() { wanted_.emplace(kKeysTopic); }

  void want(std::string topic) { wanted_.insert(std::move(topic)); }
  void drop(std::string_view topic);
  // connection_lost: a new connection starts with no subscriptions, so everything wanted must
  // be asked for again.
  void connection_lost() { in_redis_.clear(); }

  // take_commands gives what to send now (unsubscriptions first, then subscriptions, each in
  // topic order) and counts it as sent.
  [[nodiscard]] std::vector<Command> take_commands();

  [[nodiscard]] const std::set<std::string, std::less<>>& wanted() const noexcept { return wanted_; }

 private:
  std::set<std::string, std::less<>> wanted_;
  std::set<std::string, std::less<>> in_redis_;
};

}  // namespace kelvor_relay::cluster
