/*
 * Checks how relay nodes share frames over Redis topics, without opening any connection. Topic
 * names come from channels and identities, the envelope functions wrap encoded frames or node
 * notices, and decode_incoming turns topic plus bytes into one alternative of a variant. The tests
 * build bytes, decode them as node kSelf, and look at which alternative comes out and what it
 * holds. The TopicPlan tests cover the other half: wants and drops pile up in a stateful plan, and
 * take_commands hands out the subscribe and unsubscribe steps still due, so the order of calls
 * matters there.
 */
#include "kelvor_relay/cluster.hpp"

#include <gtest/gtest.h>

#include "brisel/message_signature.hpp"

#include <string>
#include <vector>

namespace kelvor_relay::cluster {
namespace {

// One repeated byte makes identities easy to tell apart and to spell inside a payload: id_of(3)
// equals the 32 bytes of 0x03 that the key test writes by hand.
Identity id_of(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

NodeId node_of(std::uint8_t fill) {
  NodeId id;
  id.fill(fill);
  return id;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Decoding runs as kSelf, and kOther plays the remote sender. The two must differ, or the messages
// meant to arrive from elsewhere would decode as OwnEcho.
const NodeId kSelf = node_of(0x11);
const NodeId kOther = node_of(0x22);
constexpr std::size_t kMaxPayload = 1024;

TEST(ClusterTopics, name_channels_byte_for_byte_and_identities_in_hex) {
  // The name holds a byte that is not valid UTF-8, a space and the colon that also separates topic
  // parts, so any escaping or cleaning of names would show up here.
  const Bytes odd = {'a', 0xFF, ' ', ':', 'b'};
  // The space also ends the hex escape. With the b straight after \xFF, the compiler would read it
  // as another hex digit.
  EXPECT_EQ(channel_topic(odd), std::string("kelvor:ch:a\xFF :b"));
  EXPECT_EQ(channel_topic(text("kelvor")), "kelvor:ch:kelvor");
  Identity id = id_of(0);
  id[0] = 0xAB;
  id[31] = 0x01;
  // Bytes 1 to 30 are zero and give 60 digits; with two digits each for the first and last byte,
  // that makes 64 lowercase digits for 32 bytes.
  const std::string hex = "ab" + std::string(60, '0') + "01";
  EXPECT_EQ(inbox_topic(id), "kelvor:dm:" + hex);
  EXPECT_EQ(lease_key(id), "kelvor:id:" + hex);
  // A channel can never be mistaken for an inbox or the keys topic.
  EXPECT_NE(channel_topic(text("keys")), std::string(kKeysTopic));
}

TEST(ClusterEnvelope, carries_the_node_and_the_frame_exactly) {
  const Bytes wire = brisel::msg_frame(text("room"), text("hi")).encode();
  const Bytes env = envelope_frame(kOther, wire);
  // An ASSERT, because the checks below index into env and would read past its end if it were
  // short. The layout they pin is version at byte 0, kind at byte 1, node id from byte 2 and the
  // frame from kEnvelopeHeader.
  ASSERT_EQ(env.size(), kEnvelopeHeader + wire.size());
  EXPECT_EQ(env[0], kEnvelopeVersion);
  EXPECT_EQ(env[1], static_cast<std::uint8_t>(EnvelopeKind::Frame));
  EXPECT_TRUE(std::equal(kOther.begin(), kOther.end(), env.begin() + 2));
  EXPECT_TRUE(std::equal(wire.begin(), wire.end(), env.begin() + kEnvelopeHeader));

  // The topic is a temporary that is gone before m->channel is read, while env has to stay alive
  // for the views.
  const Incoming in = decode_incoming(kSelf, channel_topic(text("room")), env, kMaxPayload);
  const auto* m = std::get_if<ChannelMessage>(&in);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m->channel.begin(), m->channel.end()), text("room"));
  EXPECT_EQ(Bytes(m->wire.begin(), m->wire.end()), wire);
}

// Flags and trailer are not the relay's business: a frame crosses nodes with them untouched.
TEST(ClusterEnvelope, keeps_flags_and_trailer_of_a_direct_message) {
  // The first identity is the inbox the message goes to, the second its sender.
  brisel::Frame f = brisel::dm_frame(id_of(1), id_of(2), text("sealed"));
  // Flags and trailer get non-zero values before encoding, so a relay step that reset either of
  // them would change the bytes compared at the end.
  f.flags = 0x7E;
  f.trailer.fill(0x5A);
  const Bytes wire = f.encode();
  // What decode_incoming returns points into the envelope, which therefore outlives it.
  const Bytes env = envelope_frame(kOther, wire);
  const Incoming in = decode_incoming(kSelf, inbox_topic(id_of(1)), env, kMaxPayload);
  const auto* d = std::get_if<DirectMessage>(&in);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->inbox, id_of(1));
  EXPECT_EQ(Bytes(d->wire.begin(), d->wire.end()), wire);
}

TEST(ClusterEnvelope, key_announcements_and_withdrawals_name_their_node) {
  // A key announcement's payload starts with the owner's 32-byte identity, followed by the key
  // itself. That prefix is where the decoded owner, id_of(3), comes from.
  const Bytes key = concat({Bytes(32, 0x03), text("kem public key")});
  const Bytes wire =
      brisel::Frame{1, static_cast<std::uint8_t>(brisel::FrameType::PublishKey), 0, key, {}}.encode();
  const Bytes env = envelope_frame(kOther, wire);
  const Incoming announced = decode_incoming(kSelf, kKeysTopic, env, kMaxPayload);
  const auto* k = std::get_if<KeyAnnounced>(&announced);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->origin, kOther);
  EXPECT_EQ(k->owner, id_of(3));
  EXPECT_EQ(Bytes(k->wire.begin(), k->wire.end()), wire);

  const Incoming withdrawn =
      decode_incoming(kSelf, kKeysTopic, envelope_withdrawal(kOther, id_of(3)), kMaxPayload);
  const auto* w = std::get_if<KeyWithdrawn>(&withdrawn);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->origin, kOther);
  EXPECT_EQ(w->owner, id_of(3));

  EXPECT_TRUE(std::holds_alternative<KeysWanted>(
      decode_incoming(kSelf, kKeysTopic, envelope_keys_wanted(kOther), kMaxPayload)));
}

TEST(ClusterEnvelope, proofs_and_vouched_frames_name_their_node_and_identities) {
  // Two different identities, so that the vector comparison below also pins their order and their
  // number.
  const std::vector<Identity> proven = {id_of(4), id_of(5)};
  const Incoming in = decode_incoming(kSelf, kKeysTopic, envelope_proofs(kOther, proven), kMaxPayload);
  const auto* p = std::get_if<ProofsAnnounced>(&in);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->origin, kOther);
  EXPECT_EQ(p->proven, proven);
  const Incoming gone = decode_incoming(kSelf, kKeysTopic, envelope_proof_withdrawn(kOther, id_of(4)), kMaxPayload);
  const auto* w = std::get_if<ProofWithdrawn>(&gone);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->owner, id_of(4));

  // The sender and writer come out of the frame; vouched says which envelope carried it.
  const Bytes dm = brisel::dm_frame(id_of(1), id_of(2), text("x")).encode();
  // Both rounds wrap the same frame bytes, so the difference in vouched can come from nothing but
  // the envelope's kind.
  for (const bool vouched : {false, true}) {
    SCOPED_TRACE(vouched);
    const Bytes env = vouched ? envelope_vouched_frame(kOther, dm) : envelope_frame(kOther, dm);
    const Incoming got = decode_incoming(kSelf, inbox_topic(id_of(1)), env, kMaxPayload);
    const auto* d = std::get_if<DirectMessage>(&got);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sender, id_of(2));
    EXPECT_EQ(d->vouched, vouched);
  }
  const Bytes msg = brisel::msg_frame("room", text("hi"), id_of(6)).encode();
  // The envelope is a temporary here, so the channel and wire views must not be read after this
  // statement.
  const Incoming got = decode_incoming(kSelf, channel_topic(text("room")), envelope_vouched_frame(kOther, msg), kMaxPayload);
  const auto* m = std::get_if<ChannelMessage>(&got);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->writer, id_of(6));
  EXPECT_TRUE(m->vouched);
}

TEST(ClusterEnvelope, own_publications_come_back_as_echoes) {
  const Bytes wire = brisel::msg_frame(text("room"), text("hi")).encode();
  const std::string topic = channel_topic(text("room"));
  // The node id alone decides this: the same frame in an envelope from kOther decodes as a
  // ChannelMessage.
  EXPECT_TRUE(std::holds_alternative<OwnEcho>(
      decode_incoming(kSelf, topic, envelope_frame(kSelf, wire), kMaxPayload)));
  EXPECT_TRUE(std::holds_alternative<OwnEcho>(
      decode_incoming(kSelf, kKeysTopic, envelope_withdrawal(kSelf, id_of(1)), kMaxPayload)));
}

// Whatever arrives from Redis meets a client frame's checks, and must also belong on its topic.
// A signature crosses nodes byte for byte, naming its node, on a channel's or an inbox's topic.
TEST(ClusterEnvelope, carries_a_signature_for_the_next_message) {
  const Bytes wire =
      brisel::signature_frame(brisel::MessageSignature{.writer = id_of(1), .id = {}, .signature = {}})
          .encode();
  // The writer is id_of(1) while the inbox belongs to id_of(2), so a signature's topic is not tied
  // to its writer.
  for (const std::string& topic : {channel_topic(text("room")), inbox_topic(id_of(2))}) {
    SCOPED_TRACE(topic);
    const Bytes env = envelope_signature(kOther, wire);  // what the decoded views point into
    const Incoming in = decode_incoming(kSelf, topic, env, kMaxPayload);
    const auto* s = std::get_if<SignatureArrived>(&in);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->origin, kOther);
    EXPECT_EQ(Bytes(s->wire.begin(), s->wire.end()), wire);
  }
  const Incoming echo =
      decode_incoming(kSelf, channel_topic(text("room")), envelope_signature(kSelf, wire), kMaxPayload);
  EXPECT_TRUE(std::holds_alternative<OwnEcho>(echo));
}

// Most bad inputs are a valid message with one thing changed, or a valid message on the wrong
// topic, so a rejection points at one rule. The envelopes name kOther, so none can pass as an echo
// instead.
TEST(ClusterEnvelope, rejects_what_a_client_could_not_send_there) {
  const Bytes msg = brisel::msg_frame(text("room"), text("hi")).encode();
  const Bytes dm = brisel::dm_frame(id_of(1), id_of(2), text("x")).encode();
  const Bytes key =
      brisel::Frame{1, static_cast<std::uint8_t>(brisel::FrameType::PublishKey), 0, Bytes(40, 0x03), {}}
          .encode();
  Bytes bad_version = msg;
  bad_version[0] = 2;
  Bytes bad_type = msg;
  bad_type[1] = 9;
  // One byte missing and one byte too many: the frame must fill the rest of the envelope exactly.
  Bytes cut = msg;
  cut.pop_back();
  Bytes extra = msg;
  extra.push_back(0);
  // Without a zero byte in "roomhi", nothing marks where the channel name ends and the text
  // begins.
  const Bytes no_zero = brisel::Frame{1, 1, 0, text("roomhi"), {}}.encode();
  // The text alone uses up all 1024 bytes, so the channel name and its zero byte push the payload
  // over the limit.
  const Bytes too_big = brisel::msg_frame(text("room"), Bytes(kMaxPayload, 'x')).encode();
  const Bytes subscribe = brisel::subscribe_channel_frame("room").encode();
  const Bytes pong = brisel::Frame{1, static_cast<std::uint8_t>(brisel::FrameType::Pong), 0, {}, {}}.encode();
  // Same offsets as in bad_type and bad_version, but one layer further out: these bytes belong to
  // the envelope, and the frame inside stays valid.
  Bytes unknown_kind = envelope_frame(kOther, msg);
  unknown_kind[1] = 9;
  Bytes unknown_version = envelope_frame(kOther, msg);
  unknown_version[0] = 2;
  Bytes long_withdrawal = envelope_withdrawal(kOther, id_of(1));
  long_withdrawal.push_back(0);
  Bytes keys_wanted_body = envelope_keys_wanted(kOther);
  keys_wanted_body.push_back(0);
  // Dropping a byte leaves 31 of the identity's 32, so the list no longer divides into whole
  // identities.
  Bytes cut_proofs = envelope_proofs(kOther, std::vector<Identity>{id_of(1)});
  cut_proofs.pop_back();
  Bytes long_proof_withdrawal = envelope_proof_withdrawn(kOther, id_of(1));
  long_proof_withdrawal.push_back(0);
  const Bytes signature =
      brisel::signature_frame(brisel::MessageSignature{.writer = id_of(1), .id = {}, .signature = {}})
          .encode();
  const Bytes tag = brisel::delivery_frame(brisel::MessageTag{}).encode();
  brisel::Frame cut_signature = brisel::signature_frame(brisel::MessageSignature{});
  // The byte goes before encoding, so the frame stays consistent and just the signature inside is
  // malformed. The cut message above loses its byte after encoding, which breaks the frame itself.
  cut_signature.payload.pop_back();
  const Bytes short_signature = cut_signature.encode();

  const std::string room = channel_topic(text("room"));
  // Each row owns its topic and bytes, so whatever decoding points into lives through the loop.
  const struct {
    const char* what;
    std::string topic;
    Bytes message;
  } cases[] = {
      {"empty message", room, {}},
      {"header cut short", room, Bytes(kEnvelopeHeader - 1, 1)},
      {"unknown envelope version", room, unknown_version},
      {"unknown envelope kind", room, unknown_kind},
      {"frame version 2", room, envelope_frame(kOther, bad_version)},
      {"frame type 9", room, envelope_frame(kOther, bad_type)},
      {"frame cut short", room, envelope_frame(kOther, cut)},
      {"bytes after the frame", room, envelope_frame(kOther, extra)},
      {"no frame at all", room, envelope_frame(kOther, {})},
      {"channel message without its zero byte", room, envelope_frame(kOther, no_zero)},
      {"payload above the limit", room, envelope_frame(kOther, too_big)},
      {"channel message on another channel", channel_topic(text("other")), envelope_frame(kOther, msg)},
      {"channel message on the keys topic", std::string(kKeysTopic), envelope_frame(kOther, msg)},
      {"direct message to another inbox", inbox_topic(id_of(2)), envelope_frame(kOther, dm)},
      {"direct message on a channel", room, envelope_frame(kOther, dm)},
      {"key off the keys topic", inbox_topic(id_of(3)), envelope_frame(kOther, key)},
      {"subscription", room, envelope_frame(kOther, subscribe)},
      {"pong", room, envelope_frame(kOther, pong)},
      {"withdrawal off the keys topic", room, envelope_withdrawal(kOther, id_of(1))},
      {"withdrawal with extra bytes", std::string(kKeysTopic), long_withdrawal},
      {"request for keys with a body", std::string(kKeysTopic), keys_wanted_body},
      {"request for keys off the keys topic", room, envelope_keys_wanted(kOther)},
      {"proofs off the keys topic", room, envelope_proofs(kOther, std::vector<Identity>{id_of(1)})},
      {"proofs of no identity", std::string(kKeysTopic), envelope_proofs(kOther, std::vector<Identity>{})},
      {"proofs of a cut identity", std::string(kKeysTopic), cut_proofs},
      {"proofs of too many identities", std::string(kKeysTopic),
       envelope_proofs(kOther, std::vector<Identity>(kMaxProofsPerEnvelope + 1, id_of(1)))},
      {"proof withdrawal off the keys topic", room, envelope_proof_withdrawn(kOther, id_of(1))},
      {"proof withdrawal with extra bytes", std::string(kKeysTopic), long_proof_withdrawal},
      {"vouched frame that breaks the rules", room, envelope_vouched_frame(kOther, cut)},
      {"signature on the keys topic", std::string(kKeysTopic), envelope_signature(kOther, signature)},
      {"signature envelope holding a message", room, envelope_signature(kOther, msg)},
      {"signature envelope holding a delivery record", room, envelope_signature(kOther, tag)},
      {"signature envelope holding a malformed signature", room, envelope_signature(kOther, short_signature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(std::holds_alternative<Rejected>(decode_incoming(kSelf, c.topic, c.message, kMaxPayload)));
  }
}

using Commands = std::vector<TopicPlan::Command>;

TEST(ClusterTopicPlan, subscribes_to_what_clients_need_and_lets_go_of_the_rest) {
  TopicPlan plan;
  const std::string keys(kKeysTopic);
  // The keys topic is needed from the start and never let go.
  EXPECT_EQ(plan.take_commands(), (Commands{{true, keys}}));
  // Taking commands marks them as done, so a second call with no change in between returns
  // nothing.
  EXPECT_EQ(plan.take_commands(), Commands{});

  // Three wants for two topics: the repeated one must not produce a second subscribe.
  plan.want("kelvor:ch:a");
  plan.want("kelvor:dm:01");
  plan.want("kelvor:ch:a");
  EXPECT_EQ(plan.take_commands(), (Commands{{true, "kelvor:ch:a"}, {true, "kelvor:dm:01"}}));

  // Wanted again before anything was sent: nothing to do either way.
  plan.drop("kelvor:ch:a");
  plan.want("kelvor:ch:a");
  // Dropping a topic that was never wanted, or the keys topic, is ignored and yields no
  // unsubscribe.
  plan.drop("kelvor:ch:never");
  plan.drop(keys);
  EXPECT_EQ(plan.take_commands(), Commands{});

  plan.drop("kelvor:dm:01");
  plan.want("kelvor:ch:b");
  // Comparing vectors pins the order as well: the unsubscribe comes first here. In a command, true
  // means subscribe and false unsubscribe.
  EXPECT_EQ(plan.take_commands(), (Commands{{false, "kelvor:dm:01"}, {true, "kelvor:ch:b"}}));
}

TEST(ClusterTopicPlan, asks_again_for_everything_after_a_lost_connection) {
  TopicPlan plan;
  plan.want("kelvor:ch:a");
  plan.want("kelvor:ch:b");
  (void)plan.take_commands();
  // This leaves an unsubscribe for b pending. Losing the connection before it is taken cancels it,
  // because the plan then counts nothing as subscribed: b disappears, while a and the keys topic
  // are due again.
  plan.drop("kelvor:ch:b");
  plan.connection_lost();
  // Nothing to unsubscribe on a new connection; everything still wanted is asked for again.
  EXPECT_EQ(plan.take_commands(), (Commands{{true, "kelvor:ch:a"}, {true, std::string(kKeysTopic)}}));
}

}  // namespace
}  // namespace kelvor_relay::cluster
