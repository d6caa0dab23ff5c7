/*
 * Table test for classify_frame, which maps a frame type and its payload to an action. Each row
 * supplies a type, raw payload bytes and the text expected for the result. The small builders
 * assemble payloads from labels, identities and loose bytes, and describe flattens the returned
 * variant into a string, so a single comparison covers both which action was chosen and the fields
 * it carries. Rows share no state, so their order does not matter.
 */
#include "kelvor_relay/routing.hpp"

#include "brisel/message_signature.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor_relay {
namespace {

using brisel::Bytes;

// Copies just the characters, with no terminating zero, so a label can be followed directly by its
// body: "kelvor-proof-v1" contributes 15 bytes.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The parts are views, so temporaries such as Bytes{1, 2} must live until the copy is done; they
// do, because they last to the end of the full expression containing the call.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every byte gets the same value, so the first byte alone is enough to tell test identities apart
// in describe's output.
Identity id_of(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

std::string text(ByteView bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// describe renders an action as one comparable line.
std::string describe(const Action& action) {
  // One overload per action and no catch-all: std::visit needs a match for every alternative, so
  // an action added to the variant normally needs an overload here before the test compiles.
  struct {
    std::string operator()(const SubscribeChannel& a) { return "subscribe channel '" + text(a.name) + "'"; }
    std::string operator()(const SubscribeInbox& a) {
      // std::to_string promotes the byte to an integer and prints it in decimal, so an identity
      // filled with 0xB2 reads as 178.
      return "subscribe inbox " + std::to_string(a.inbox[0]);
    }
    std::string operator()(const PublishToChannel& a) { return "publish '" + text(a.channel) + "'"; }
    std::string operator()(const DeliverToInbox& a) { return "deliver " + std::to_string(a.inbox[0]); }
    std::string operator()(const AnnounceKey& a) { return "key " + std::to_string(a.owner[0]); }
    // Prints the size of the whole payload, label included: 15 label bytes and three 32-byte
    // identities give 111.
    std::string operator()(const ProveIdentity& a) { return "prove " + std::to_string(a.payload.size()); }
    std::string operator()(const DeliveryHello&) { return "delivery hello"; }
    std::string operator()(const TagMessage& a) { return "tag " + std::to_string(a.id[0]); }
    std::string operator()(const SignMessage&) { return "signature"; }
    std::string operator()(const AskReplay& a) {
      return "replay after " + std::to_string(a.since.after.sequence) + " limit " + std::to_string(a.since.limit);
    }
    std::string operator()(const Pong&) { return "pong"; }
    std::string operator()(const Ignore&) { return "ignore"; }
    std::string operator()(const Malformed& a) { return "malformed: " + std::string(a.reason); }
  } visitor;
  return std::visit(visitor, action);
}

TEST(Routing, classifies_each_frame_type) {
  // The fills appear in the expected texts in decimal: 0xA1 is 161 and 0xB2 is 178.
  const Identity a = id_of(0xA1);
  const Identity b = id_of(0xB2);
  struct Row {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    std::string expected;
  };
  // Many rows sit on either side of a length limit. Two identities make 64 bytes, a valid direct
  // message with an empty body whose inbox is the first identity, while 63 bytes is malformed.
  // Broken type 6 records are expected to be ignored rather than malformed, and a type 8 proof cut
  // to 47 bytes is still classified as a proof.
  const Row rows[] = {
      {"channel message", 1, Bytes{'r', 'o', 'o', 'm', 0, 'h', 'i'}, "publish 'room'"},
      {"channel name ends at the first zero", 1, Bytes{'a', 0, 'b', 0}, "publish 'a'"},
      {"empty channel name", 1, Bytes{0}, "publish ''"},
      {"message without zero byte", 1, Bytes{'r', 'o', 'o', 'm'},
       "malformed: channel message without a zero byte"},
      {"empty message", 1, Bytes{}, "malformed: channel message without a zero byte"},
      {"direct message of 64 bytes", 2, concat({b, a}), "deliver 178"},
      {"direct message with body", 2, concat({a, b, Bytes{1, 2}}), "deliver 161"},
      {"direct message of 63 bytes", 2, Bytes(63, 0xB2), "malformed: direct message shorter than 64 bytes"},
      {"key of 33 bytes", 3, concat({a, Bytes{9}}), "key 161"},
      {"key of 32 bytes", 3, concat({a}), "malformed: key announcement without a key"},
      {"channel subscription", 7, Bytes{1, 'k', 'e', 'l'}, "subscribe channel 'kel'"},
      {"subscription to the empty channel", 7, Bytes{1}, "subscribe channel ''"},
      {"inbox subscription", 7, concat({Bytes{2}, b}), "subscribe inbox 178"},
      {"inbox subscription of 31 bytes", 7, concat({Bytes{2}, ByteView(b).first(31)}),
       "malformed: inbox subscription without a 32-byte identity"},
      {"inbox subscription of 33 bytes", 7, concat({Bytes{2}, b, Bytes{0}}),
       "malformed: inbox subscription without a 32-byte identity"},
      {"empty subscription", 7, Bytes{}, "malformed: empty subscription"},
      {"subscription kind 3", 7, Bytes{3, 'x'}, "malformed: subscription of unknown kind"},
      {"pong", 17, Bytes{}, "pong"},
      {"pong with payload", 17, Bytes{1}, "pong"},
      {"type 4", 4, Bytes{1}, "ignore"},
      {"notice from a client", 5, Bytes{1}, "ignore"},
      {"type 6", 6, Bytes{}, "ignore"},
      {"delivery hello", 6, brisel::delivery_frame(brisel::DeliveryHello{}).payload, "delivery hello"},
      {"message tag", 6, brisel::delivery_frame(brisel::MessageTag{brisel::MessageId{7}}).payload, "tag 7"},
      {"replay request", 6, brisel::delivery_frame(brisel::ReplaySince{{1, 5}, 9}).payload,
       "replay after 5 limit 9"},
      // Records only the relay sends mean nothing coming from a client.
      {"acknowledgement from a client", 6,
       brisel::delivery_frame(brisel::SendAck{{}, brisel::AckStatus::Refused, {}, "x"}).payload, "ignore"},
      {"replay end from a client", 6, brisel::delivery_frame(brisel::ReplayDone{1}).payload, "ignore"},
      {"message signature", 6,
       brisel::signature_frame(brisel::MessageSignature{.writer = a, .id = {}, .signature = {}}).payload,
       "signature"},
      {"message signature cut short", 6,
       concat({bytes_of(brisel::kSignatureLabel), Bytes{1}, a, Bytes{0}}), "ignore"},
      {"malformed delivery record", 6, concat({bytes_of("kelvor-delivery-v1"), Bytes{2, 1}}), "ignore"},
      {"type 8", 8, Bytes{}, "ignore"},
      {"type 8 challenge echoed back", 8, concat({bytes_of("kelvor-challenge-v1"), a}), "ignore"},
      {"type 8 proof", 8, concat({bytes_of("kelvor-proof-v1"), a, a, b}), "prove 111"},
      {"type 8 proof cut short", 8, concat({bytes_of("kelvor-proof-v1"), a}), "prove 47"},
      {"ping from a client", 16, Bytes{}, "ignore"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below; EXPECT_EQ does not stop the loop, so one run
    // reports all failing rows.
    SCOPED_TRACE(row.name);
    // The payload belongs to the row, so it outlives the action even if that action only holds
    // views into it.
    const std::string got = describe(classify_frame(row.type, row.payload));
    // Compares only as many characters as the row gives, so an expected text may stop partway
    // through a malformed reason. substr clamps when the result is shorter, and the full text is
    // printed on failure.
    EXPECT_EQ(got.substr(0, row.expected.size()), row.expected) << got;
  }
}

}  // namespace
}  // namespace kelvor_relay
