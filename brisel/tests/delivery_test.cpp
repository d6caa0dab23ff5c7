/*
 * Pins the wire bytes of the delivery records and the line the reader draws between foreign,
 * malformed and valid payloads. Records go through delivery_frame and come back through
 * read_delivery, whose kind decides whether the record variant may be looked at. Expected bytes
 * are joined by hand, so a mistake made alike in writer and reader still shows. Payloads the
 * writer would not produce are built by record_payload instead.
 */
#include "brisel/delivery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel {
namespace {

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Copies the parts into one owned buffer, so temporaries such as Bytes{1, 2} may be passed: they
// live until the full expression ends, and the result no longer refers to them.
Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

MessageId id_of(std::uint8_t value) {
  MessageId id;
  id.fill(value);
  return id;
}

// Checks neither the kind nor the length of the fields, which lets the refusal tests build kind 9
// or a tag of 15 bytes.
Bytes record_payload(std::uint8_t kind, ByteView fields) {
  const Bytes label = text_bytes(kDeliveryLabel);
  const Bytes k{kind};
  return join({label, k, fields});
}

TEST(DeliveryRecords, encode_to_the_documented_bytes) {
  struct Row {
    const char* name;
    DeliveryRecord record;
    Bytes fields;  // after the label
  };
  const MessageId id = id_of(0xAB);
  // Expected fields start with the kind byte, and integers are big-endian: the position {1, 0x100}
  // becomes eight bytes ending in 1, then eight ending in 1, 0. A refused ack still carries its 16
  // position bytes, all zero, and its reason runs to the end of the payload with no length before
  // it.
  const std::vector<Row> rows = {
      {"hello", DeliveryHello{0x0102030405060708}, join({Bytes{1, 1}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}})},
      {"tag", MessageTag{id}, join({Bytes{2}, id})},
      {"ack routed", SendAck{id, AckStatus::Routed, {7, 9}, ""},
       join({Bytes{3}, id, Bytes{0}, Bytes{0, 0, 0, 0, 0, 0, 0, 7}, Bytes{0, 0, 0, 0, 0, 0, 0, 9}})},
      {"ack refused", SendAck{id, AckStatus::Refused, {}, "no"},
       join({Bytes{3}, id, Bytes{1}, Bytes(16, 0), text_bytes("no")})},
      {"position", DeliveredAt{{1, 0x100}, true, id, 0x01020304},
       join({Bytes{4}, Bytes{0, 0, 0, 0, 0, 0, 0, 1}, Bytes{0, 0, 0, 0, 0, 0, 1, 0}, Bytes{1}, id,
             Bytes{1, 2, 3, 4}})},
      {"since", ReplaySince{{2, 3}, 50},
       join({Bytes{5}, Bytes{0, 0, 0, 0, 0, 0, 0, 2}, Bytes{0, 0, 0, 0, 0, 0, 0, 3}, Bytes{0, 0, 0, 50}})},
      {"replayed", ReplayDone{0x10203}, join({Bytes{6}, Bytes{0, 1, 2, 3}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Frame frame = delivery_frame(row.record);
    EXPECT_EQ(frame.frame_type, 6);
    EXPECT_EQ(frame.flags, 0);
    EXPECT_EQ(frame.trailer, Trailer{});
    EXPECT_EQ(frame.payload, join({text_bytes(kDeliveryLabel), row.fields}));
    const ReadDelivery read = read_delivery(frame.payload);
    ASSERT_EQ(read.kind, DeliveryPayload::Record) << read.reason;
    EXPECT_EQ(read.record, row.record);
    // Through the whole frame codec too: what a receiver actually gets.
    const auto decoded = Frame::decode(frame.encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, frame);
  }
}

TEST(DeliveryRecords, ack_reason_is_cut_at_a_character_boundary) {
  // 127 two-byte characters and one more: cutting at 255 bytes would split the last one.
  std::string reason;
  // Gives 256 bytes, one over the limit. The longest cut that keeps whole characters is 127 * 2 =
  // 254; byte 255 would be a lone 0xC3.
  for (int i = 0; i < 128; ++i) reason += "\xC3\xA9";
  const Frame frame = delivery_frame(SendAck{id_of(1), AckStatus::Refused, {}, reason});
  const ReadDelivery read = read_delivery(frame.payload);
  // Must stop the test on a mismatch, since std::get throws when the variant holds another record.
  ASSERT_EQ(read.kind, DeliveryPayload::Record);
  const auto& ack = std::get<SendAck>(read.record);
  EXPECT_EQ(ack.reason.size(), 254u);
  EXPECT_EQ(ack.reason, reason.substr(0, 254));
}

TEST(DeliveryRecords, reader_refuses_what_does_not_fit) {
  const MessageId id = id_of(5);
  const Bytes pos16(16, 0);
  Bytes pos_epoch1(16, 0);
  // The epoch fills the first eight bytes, big-endian, so index 7 is its lowest byte: this is
  // epoch 1, sequence 0.
  pos_epoch1[7] = 1;
  struct Row {
    const char* name;
    Bytes payload;
    DeliveryPayload kind;
  };
  // Only a payload that starts with the whole label counts as a delivery record; from there on a
  // misfit is Malformed. Lengths are exact except for the ack's reason, which may take 0 to 255
  // bytes: a position needs 16 + 1 + 16 + 4 = 37, a replay request 16 + 4 = 20. An epoch of zero
  // is refused in a position but accepted in an ack.
  const std::vector<Row> rows = {
      {"other use of type 6", text_bytes("something else"), DeliveryPayload::NotDelivery},
      {"empty", {}, DeliveryPayload::NotDelivery},
      {"label cut short", text_bytes(kDeliveryLabel.substr(0, 10)), DeliveryPayload::NotDelivery},
      {"label alone", text_bytes(kDeliveryLabel), DeliveryPayload::Malformed},
      {"unknown kind", record_payload(9, {}), DeliveryPayload::Malformed},
      {"kind zero", record_payload(0, {}), DeliveryPayload::Malformed},
      {"hello short", record_payload(1, Bytes{1, 0, 0}), DeliveryPayload::Malformed},
      {"hello long", record_payload(1, Bytes(10, 1)), DeliveryPayload::Malformed},
      {"hello version 0", record_payload(1, Bytes(9, 0)), DeliveryPayload::Malformed},
      {"hello newer version", record_payload(1, join({Bytes{7}, Bytes(8, 0)})), DeliveryPayload::Record},
      {"tag short", record_payload(2, Bytes(15, 0)), DeliveryPayload::Malformed},
      {"tag long", record_payload(2, Bytes(17, 0)), DeliveryPayload::Malformed},
      {"ack without position", record_payload(3, join({id, Bytes{0}})), DeliveryPayload::Malformed},
      {"ack unknown status", record_payload(3, join({id, Bytes{2}, pos16})), DeliveryPayload::Malformed},
      {"ack reason too long", record_payload(3, join({id, Bytes{1}, pos16, Bytes(256, 'x')})),
       DeliveryPayload::Malformed},
      {"ack longest reason", record_payload(3, join({id, Bytes{1}, pos16, Bytes(255, 'x')})),
       DeliveryPayload::Record},
      {"position without epoch", record_payload(4, join({pos16, Bytes{0}, id, Bytes(4, 0)})),
       DeliveryPayload::Malformed},
      {"position short", record_payload(4, join({pos_epoch1, Bytes{0}, id, Bytes(3, 0)})),
       DeliveryPayload::Malformed},
      {"position unknown flag bits", record_payload(4, join({pos_epoch1, Bytes{0xFE}, id, Bytes(4, 0)})),
       DeliveryPayload::Record},
      {"since short", record_payload(5, Bytes(19, 0)), DeliveryPayload::Malformed},
      {"since long", record_payload(5, Bytes(21, 0)), DeliveryPayload::Malformed},
      {"replayed short", record_payload(6, Bytes(3, 0)), DeliveryPayload::Malformed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadDelivery read = read_delivery(row.payload);
    EXPECT_EQ(read.kind, row.kind);
    if (row.kind == DeliveryPayload::Malformed) {
      EXPECT_FALSE(read.reason.empty());
    }
  }
}

TEST(DeliveryRecords, unknown_flag_bits_leave_earlier_unset) {
  Bytes pos(16, 0);
  pos[7] = 3;
  // 0xFE sets every flag bit but the lowest, the one that means earlier, so the record is read and
  // the other bits are ignored.
  const ReadDelivery read =
      read_delivery(record_payload(4, join({pos, Bytes{0xFE}, id_of(0), Bytes{0, 0, 0, 9}})));
  ASSERT_EQ(read.kind, DeliveryPayload::Record);
  const auto& at = std::get<DeliveredAt>(read.record);
  EXPECT_FALSE(at.earlier);
  EXPECT_EQ(at.position, (LogPosition{3, 0}));
  EXPECT_EQ(at.payload_len, 9u);
}

}  // namespace
}  // namespace brisel
