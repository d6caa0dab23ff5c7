/*
 * Checks the digest that message signatures cover and the records that carry those signatures,
 * clear or sealed. Digests are compared with answers from a data file, then with digests of
 * messages that differ in one part. Records go through signature_frame and read_signature; a
 * sealed one is first made by seal_signature with the recipient's public key and, once read,
 * opened by open_signature with the secret key.
 */
#include "brisel/message_signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "brisel/envelope.hpp"
#include "velantra_pqc/kem.hpp"
#include "velantra_pqc/secure.hpp"

namespace brisel {
namespace {

Identity filled(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A dash stands for an empty field, because extraction with >> skips whitespace and a blank column
// would shift the later ones. Bad hex marks the test failed but returns empty bytes, as ASSERT
// cannot be used in a function that returns a value.
Bytes hex_or_empty(const std::string& field) {
  if (field == "-") return {};
  auto read = velantra_pqc::from_hex(field);
  EXPECT_TRUE(read) << field;
  return read.value_or(Bytes{});
}

TEST(MessageDigest, matches_the_independently_computed_answers) {
  std::ifstream in(std::string(VELANTRA_TEST_DATA_DIR) + "/message_digest.txt");
  ASSERT_TRUE(in);
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, scope, conversation, writer, id, body, digest;
    // The column order is fixed. A row with too few columns leaves the last strings empty, so its
    // digest comparison fails.
    fields >> name >> scope >> conversation >> writer >> id >> body >> digest;
    SCOPED_TRACE(name);
    const Bytes conv = hex_or_empty(conversation);
    const Bytes writer_bytes = hex_or_empty(writer);
    const Bytes id_bytes = hex_or_empty(id);
    const Bytes body_bytes = hex_or_empty(body);
    SignedMessage message;
    // A scope other than "direct" is taken as a channel message.
    message.direct = scope == "direct";
    const std::string channel(conv.begin(), conv.end());
    if (message.direct) {
      // The size is checked before the copy because std::copy would write past the fixed-size
      // recipient if the field were longer.
      ASSERT_EQ(conv.size(), kIdentityLen);
      std::copy(conv.begin(), conv.end(), message.recipient.begin());
    } else {
      message.channel = channel;
    }
    ASSERT_EQ(writer_bytes.size(), kIdentityLen);
    std::copy(writer_bytes.begin(), writer_bytes.end(), message.writer.begin());
    // A dash leaves the id unset, which is not the same message as one with an id of zeros; that
    // one has to be spelled out in hex.
    if (!id_bytes.empty()) {
      ASSERT_EQ(id_bytes.size(), kMessageIdLen);
      MessageId mid{};
      std::copy(id_bytes.begin(), id_bytes.end(), mid.begin());
      message.id = mid;
    }
    message.body = body_bytes;
    // Compared as text, so the file's hex digits must use the same letter case as to_hex.
    EXPECT_EQ(velantra_pqc::to_hex(message_digest(message)), digest);
    ++rows;
  }
  // Without this, a file holding only comments and blank lines would pass.
  EXPECT_GT(rows, 0);
}

// Each part of what identifies a message changes the digest, so a signature cannot be taken
// to another conversation, recipient, writer or message.
TEST(MessageDigest, every_part_of_the_message_counts) {
  const Bytes body = bytes_of("hello");
  const SignedMessage base{
      .direct = false, .channel = "room", .recipient = {}, .writer = filled(1), .id = {}, .body = body};
  const Bytes other_body = bytes_of("hellp");
  struct Row {
    const char* name;
    SignedMessage changed;
  };
  // Only the scope flag changes here; the channel name stays and the recipient remains all zero,
  // so the flag has to count by itself.
  SignedMessage direct = base;
  direct.direct = true;
  SignedMessage other_channel = base;
  other_channel.channel = "roon";
  SignedMessage longer_channel = base;
  // Extends the base name instead of altering it, so a digest that took in only the first four
  // characters would be caught.
  longer_channel.channel = "room2";
  SignedMessage writer = base;
  writer.writer = filled(2);
  SignedMessage with_id = base;
  // Sets the optional to an id of 16 zero bytes, while the base has none: presence must change the
  // digest even when the value is zero.
  with_id.id = MessageId{};
  SignedMessage other_body_row = base;
  other_body_row.body = other_body;
  const std::vector<Row> rows = {
      {"a direct message with no recipient", direct},
      {"another channel", other_channel},
      {"a longer channel name", longer_channel},
      {"another writer", writer},
      {"an id, even all zero", with_id},
      {"another body", other_body_row},
  };
  const MessageDigest reference = message_digest(base);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(message_digest(row.changed), reference);
  }

  // The base has neither recipient nor id, so a second starting message with both is needed to
  // vary their values.
  SignedMessage dm = base;
  dm.direct = true;
  dm.channel = {};
  dm.recipient = filled(7);
  dm.id = MessageId{1};
  SignedMessage other_recipient = dm;
  other_recipient.recipient = filled(8);
  SignedMessage other_id = dm;
  other_id.id = MessageId{2};
  EXPECT_NE(message_digest(other_recipient), message_digest(dm));
  EXPECT_NE(message_digest(other_id), message_digest(dm));
}

TEST(SignatureRecord, clear_records_read_back_as_written) {
  MessageSignature with_id{.writer = filled(3), .id = MessageId{4, 5}, .signature = {}};
  with_id.signature.fill(0x5A);
  MessageSignature without_id = with_id;
  // Reset after the signature was filled in, so the two records differ in the id alone.
  without_id.id.reset();
  for (const MessageSignature& signature : {with_id, without_id}) {
    SCOPED_TRACE(signature.id ? "with an id" : "without an id");
    const Frame frame = signature_frame(signature);
    // Delivery records travel in the same frame type, so the label at the start of the payload is
    // what tells them apart.
    EXPECT_EQ(frame.frame_type, 6);
    EXPECT_EQ(frame.flags, 0);
    EXPECT_EQ(frame.trailer, Trailer{});
    const ReadSignature read = read_signature(frame.payload);
    ASSERT_EQ(read.kind, SignaturePayload::Record);
    EXPECT_EQ(std::get<MessageSignature>(read.record), signature);
  }
  // The layout itself: label, kind 1, writer, marker, id, signature.
  const Bytes payload = signature_frame(with_id).payload;
  // The fields after the label add up to 114 bytes. The kind sits right after the label, the
  // marker 33 bytes after the label's end and the id at 34, where the first byte of MessageId{4,
  // 5} is 4.
  ASSERT_EQ(payload.size(), kSignatureLabel.size() + 1 + 32 + 1 + 16 + 64);
  EXPECT_EQ(payload[kSignatureLabel.size()], 1);
  EXPECT_EQ(payload[kSignatureLabel.size() + 1 + 32], 1);
  EXPECT_EQ(payload[kSignatureLabel.size() + 1 + 32 + 1], 4);
}

TEST(SignatureRecord, malformed_records_are_not_taken) {
  MessageSignature signature{.writer = filled(3), .id = MessageId{4}, .signature = {}};
  // The refused variants below that keep the whole label and more are this payload with one thing
  // changed, and the first row shows that it is accepted unchanged.
  const Bytes good = signature_frame(signature).payload;
  const std::size_t marker_at = kSignatureLabel.size() + 1 + 32;
  Bytes bad_marker = good;
  bad_marker[marker_at] = 2;
  Bytes no_id_but_long = good;
  // Marker 0 promises no id, so the 16 id bytes still present make the record too long.
  no_id_but_long[marker_at] = 0;
  Bytes unknown_kind = good;
  unknown_kind[kSignatureLabel.size()] = 3;
  Bytes sealed_not_sealed = good;
  // Kind 2 is the sealed record; the clear fields left behind it do not parse as one.
  sealed_not_sealed[kSignatureLabel.size()] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes label_only = bytes_of(kSignatureLabel);
  struct Row {
    const char* name;
    Bytes payload;
    SignaturePayload expected;
  };
  const std::vector<Row> rows = {
      {"the record", good, SignaturePayload::Record},
      {"cut short by a byte", Bytes(good.begin(), good.end() - 1), SignaturePayload::Malformed},
      {"a byte left over", trailing, SignaturePayload::Malformed},
      {"an unknown id marker", bad_marker, SignaturePayload::Malformed},
      {"no id marked, an id's length given", no_id_but_long, SignaturePayload::Malformed},
      {"an unknown kind", unknown_kind, SignaturePayload::Malformed},
      {"sealed kind, bytes no sealed message", sealed_not_sealed, SignaturePayload::Malformed},
      {"the label alone", label_only, SignaturePayload::Malformed},
      {"a delivery record", bytes_of("kelvor-delivery-v1\x01"), SignaturePayload::NotSignature},
      {"a label cut short", bytes_of(kSignatureLabel.substr(0, 10)), SignaturePayload::NotSignature},
      {"empty", Bytes{}, SignaturePayload::NotSignature},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_signature(row.payload).kind, row.expected);
  }
}

TEST(SignatureRecord, sealed_records_open_for_their_recipient_alone) {
  auto recipient = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
  auto stranger = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
  ASSERT_TRUE(recipient && stranger);
  MessageSignature signature{.writer = filled(9), .id = std::nullopt, .signature = {}};
  signature.signature.fill(0x33);
  auto sealed = seal_signature(signature, recipient->public_key.bytes);
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Nothing of the writer or the signature shows in what travels.
  const Bytes payload = signature_frame(*sealed).payload;
  // A result of end means the 32 writer bytes appear nowhere in a row in the payload.
  EXPECT_EQ(std::search(payload.begin(), payload.end(), signature.writer.begin(), signature.writer.end()),
            payload.end());
  const ReadSignature read = read_signature(payload);
  ASSERT_EQ(read.kind, SignaturePayload::Record);
  const auto& got = std::get<SealedSignature>(read.record);
  EXPECT_EQ(open_signature(got, recipient->secret_key.bytes()), signature);
  // A wrong key gives nullopt, not a signature with garbage in it.
  EXPECT_EQ(open_signature(got, stranger->secret_key.bytes()), std::nullopt);
  SealedSignature flipped = got;
  // One flipped bit in the last sealed byte is enough for the right key to be turned down too.
  flipped.sealed.back() ^= 1;
  EXPECT_EQ(open_signature(flipped, recipient->secret_key.bytes()), std::nullopt);
  // Ten bytes are no ML-KEM-1024 public key; sealing reports that through its result.
  EXPECT_FALSE(seal_signature(signature, Bytes(10, 1)));
}

}  // namespace
}  // namespace brisel
