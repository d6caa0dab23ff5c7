/*
 * Encodes and decodes the messages that nodes exchange over Redis, and works out which topics a
 * node has to subscribe to. An envelope is a version byte, a kind byte, the sending node's id and
 * a body, and the builders and decode_incoming must agree on that layout. Decoding touches no
 * shared state: it returns one typed result, or Rejected with a reason, after checking that the
 * topic fits what the body names. TopicPlan compares the topics wanted with those last requested
 * and returns the difference as commands; its caller does the locking.
 */
#include "kelvor_relay/cluster.hpp"

#include <algorithm>

#include "kelvor_relay/frame_reader.hpp"
#include "kelvor_relay/routing.hpp"
#include <velantra_pqc/secure.hpp>

namespace kelvor_relay::cluster {
namespace {

constexpr std::size_t kId = std::tuple_size_v<Identity>;

std::string_view as_text(ByteView bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// decode_incoming reads the node id at offset 2 and the body at kEnvelopeHeader, so that constant
// has to equal 2 plus the size of an id.
Bytes envelope(EnvelopeKind kind, const NodeId& node, ByteView body) {
  Bytes out;
  out.reserve(kEnvelopeHeader + body.size());
  out.push_back(kEnvelopeVersion);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), node.begin(), node.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Copies the first bytes and ignores the rest, so callers may pass the remainder of a longer span.
// It does not check the length: the span must hold at least a whole T.
template <class T>
T array_at(ByteView bytes) noexcept {
  T out;
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

// The name goes in as raw bytes and may contain a zero byte, so a topic must be passed on with its
// length. The "ch:" and "dm:" tags keep a channel named like an inbox's hex from sharing its
// topic.
std::string channel_topic(ByteView name) {
  return std::string(kTopicPrefix) + "ch:" + std::string(as_text(name));
}

std::string inbox_topic(const Identity& inbox) {
  return std::string(kTopicPrefix) + "dm:" + velantra_pqc::to_hex(inbox);
}

std::string lease_key(const Identity& owner) {
  return std::string(kTopicPrefix) + "id:" + velantra_pqc::to_hex(owner);
}

Bytes envelope_frame(const NodeId& node, ByteView wire) {
  return envelope(EnvelopeKind::Frame, node, wire);
}

Bytes envelope_withdrawal(const NodeId& node, const Identity& owner) {
  return envelope(EnvelopeKind::KeyWithdrawn, node, owner);
}

Bytes envelope_keys_wanted(const NodeId& node) {
  return envelope(EnvelopeKind::KeysWanted, node, {});
}

// Differs from envelope_frame only in the kind byte, which decode_incoming turns into the vouched
// flag. The receiving node checks unvouched frames against the identities it knows to be proven.
Bytes envelope_vouched_frame(const NodeId& node, ByteView wire) {
  return envelope(EnvelopeKind::VouchedFrame, node, wire);
}

// Must be published directly before the message it signs, on the same topic: the receiver holds it
// by topic and origin until that message comes.
Bytes envelope_signature(const NodeId& node, ByteView wire) {
  return envelope(EnvelopeKind::Signature, node, wire);
}

// The body carries no count; the receiver derives it from the length, so three identities make 96
// bytes. The limit is not checked here: an empty list, or more than kMaxProofsPerEnvelope, would
// be rejected by the other nodes.
Bytes envelope_proofs(const NodeId& node, std::span<const Identity> proven) {
  Bytes body;
  body.reserve(proven.size() * kId);
  for (const Identity& id : proven) body.insert(body.end(), id.begin(), id.end());
  return envelope(EnvelopeKind::Proven, node, body);
}

Bytes envelope_proof_withdrawn(const NodeId& node, const Identity& owner) {
  return envelope(EnvelopeKind::ProofWithdrawn, node, owner);
}

Incoming decode_incoming(const NodeId& self, std::string_view topic, ByteView message,
                         std::size_t max_payload) {
  // Comes first so that the two byte reads and the copy of the node id below stay within the
  // message.
  if (message.size() < kEnvelopeHeader) return Rejected{"envelope shorter than its header"};
  if (message[0] != kEnvelopeVersion) return Rejected{"envelope of an unknown version"};
  const NodeId origin = array_at<NodeId>(message.subspan(2));
  // A node hears what it publishes on every topic it listens to; its own clients were served
  // when the frame arrived.
  if (origin == self) return OwnEcho{};
  const ByteView body = message.subspan(kEnvelopeHeader);

  switch (static_cast<EnvelopeKind>(message[1])) {
    case EnvelopeKind::KeyWithdrawn:
      if (topic != kKeysTopic) return Rejected{"key withdrawal off the keys topic"};
      if (body.size() != kId) return Rejected{"key withdrawal without a 32-byte owner"};
      return KeyWithdrawn{origin, array_at<Identity>(body)};
    case EnvelopeKind::KeysWanted:
      if (topic != kKeysTopic) return Rejected{"request for keys off the keys topic"};
      if (!body.empty()) return Rejected{"request for keys with a body"};
      // No origin is kept because the answer is published on the keys topic for all nodes, not
      // sent to the one that asked.
      return KeysWanted{};
    case EnvelopeKind::Proven: {
      if (topic != kKeysTopic) return Rejected{"proofs off the keys topic"};
      // An empty body needs its own test, since 0 also divides evenly. 64 bytes are two
      // identities, while 70 leave a remainder and are rejected.
      if (body.empty() || body.size() % kId != 0 || body.size() / kId > kMaxProofsPerEnvelope) {
        return Rejected{"proofs that are not 1 to 1024 identities of 32 bytes"};
      }
      ProofsAnnounced proofs{origin, {}};
      for (std::size_t at = 0; at < body.size(); at += kId) {
        proofs.proven.push_back(array_at<Identity>(body.subspan(at)));
      }
      return proofs;
    }
    case EnvelopeKind::ProofWithdrawn:
      if (topic != kKeysTopic) return Rejected{"proof withdrawal off the keys topic"};
      if (body.size() != kId) return Rejected{"proof withdrawal without a 32-byte identity"};
      return ProofWithdrawn{origin, array_at<Identity>(body)};
    case EnvelopeKind::Signature: {
      // Channel and inbox topics both carry signatures, so only the keys topic is ruled out. Which
      // message a signature belongs to is settled later, by topic and origin.
      if (topic == kKeysTopic) return Rejected{"signature on the keys topic"};
      auto frame = frame_in_record(body, max_payload);
      if (!frame || !std::holds_alternative<SignMessage>(classify_frame(frame->frame_type, frame->payload))) {
        return Rejected{"signature envelope without one signature record"};
      }
      return SignatureArrived{origin, frame->wire};
    }
    case EnvelopeKind::Frame:
    case EnvelopeKind::VouchedFrame: break;
    default: return Rejected{"envelope of an unknown kind"};
  }
  const bool vouched = static_cast<EnvelopeKind>(message[1]) == EnvelopeKind::VouchedFrame;

  // The same checks a frame from a secure-transport record meets: one whole frame, nothing
  // after it, a known version and type, a payload within this node's limit.
  auto frame = frame_in_record(body, max_payload);
  if (!frame) return Rejected{"envelope does not hold exactly one valid frame"};
  const Action action = classify_frame(frame->frame_type, frame->payload);
  if (const auto* m = std::get_if<PublishToChannel>(&action)) {
    // The topic is rebuilt from the channel the frame names. Without this comparison, a message
    // published on one channel's topic would be handed to the subscribers of another.
    if (topic != channel_topic(m->channel)) return Rejected{"channel message on another channel's topic"};
    // The writer is the last kId bytes of the frame, the same bytes the receiving node blanks when
    // it refuses the name.
    return ChannelMessage{m->channel, frame->wire, array_at<Identity>(frame->wire.last(kId)), vouched,
                          origin};
  }
  if (const auto* d = std::get_if<DeliverToInbox>(&action)) {
    if (topic != inbox_topic(d->inbox)) return Rejected{"direct message on another inbox's topic"};
    // The payload starts with the inbox and then the sender (classify_frame checked its length).
    return DirectMessage{d->inbox, frame->wire, array_at<Identity>(frame->payload.subspan(kId)), vouched,
                         origin};
  }
  if (const auto* k = std::get_if<AnnounceKey>(&action)) {
    if (topic != kKeysTopic) return Rejected{"key announcement off the keys topic"};
    return KeyAnnounced{origin, k->owner, frame->wire, vouched};
  }
  if (std::holds_alternative<Malformed>(action)) return Rejected{"frame a client would be closed for"};
  // Subscriptions, pongs and the types that mean nothing to a relay are a client's business
  // with its own node; another node has no reason to send them.
  return Rejected{"frame type that does not travel between nodes"};
}

void TopicPlan::drop(std::string_view topic) {
  // The keys topic stays wanted for good, because key announcements, withdrawals and proofs from
  // other nodes arrive only there.
  if (topic == kKeysTopic) return;
  if (const auto it = wanted_.find(topic); it != wanted_.end()) wanted_.erase(it);
}

// With a and b wanted and b and c in Redis, this returns unsubscribe c, then subscribe a. A topic
// wanted and dropped again between two calls produces no command.
std::vector<TopicPlan::Command> TopicPlan::take_commands() {
  std::vector<Command> out;
  for (const std::string& t : in_redis_) {
    if (!wanted_.contains(t)) out.push_back({false, t});
  }
  for (const std::string& t : wanted_) {
    if (!in_redis_.contains(t)) out.push_back({true, t});
  }
  // Records the commands as done before they are sent, so the caller must send them all. If the
  // connection fails first, connection_lost has to be called before the next round, as
  // subscriber_loop does on reconnecting.
  in_redis_ = wanted_;
  return out;
}

}  // namespace kelvor_relay::cluster
