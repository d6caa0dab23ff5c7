/*
 * Checks the record layer byte by byte: header encoding and parsing, sealing, opening, size
 * limits, key changes and debug logging. Most cases seal records with a RecordSealer, cut the wire
 * bytes into header and payload with split_wire, and hand both to a RecordOpener keyed separately
 * with an equal key. Sealer and opener each keep their own sequence number, which is never passed
 * between them as a value, so records have to be opened in the order they were sealed. Several
 * cases break that order, or one header byte, on purpose and expect the open to fail. Sizes follow
 * from a 5-byte header, a 12-byte nonce in front of the ciphertext and a 16-byte tag.
 */
#include "tarn/record.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/init.hpp"
#include "tarn/log.hpp"
#include "test_support.hpp"

namespace tarn {
namespace {

using crypto::AeadAlgorithm;
using crypto::SymmetricKey;
using test::failure_of;
using test::from_hex;
using test::text_bytes;

// Builds a key by repeating one byte to the length the algorithm needs. Equal arguments give equal
// keys, so a sealer and an opener can each be given their own and still match; a different fill
// gives a key that must not open the other's records.
SymmetricKey key(std::uint8_t fill = 0x24, AeadAlgorithm algorithm = AeadAlgorithm::Aes256Gcm) {
  auto k = SymmetricKey::create(algorithm,
                                velantra_pqc::SecretBytes(Bytes(crypto::aead_key_length(algorithm), fill)));
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

TarnRecord record(RecordType type, Bytes payload) {
  // The length is read before the payload is moved, which holds because a braced list is evaluated
  // left to right. The cast wraps for large payloads: 65536 bytes give a header length of 0, so a
  // size check has to look at the payload itself.
  return TarnRecord{{type, kRecordVersion, static_cast<std::uint16_t>(payload.size())}, std::move(payload)};
}

// Splits sealed wire bytes into the parsed header and the payload, as the transport does.
std::pair<RecordHeader, Bytes> split_wire(const Bytes& wire) {
  auto header = parse_incoming_header(wire);
  EXPECT_TRUE(header.has_value());
  // The wire must hold exactly one record. A sealed empty record, for example, has 33 bytes: 5 of
  // header plus the 28 its length field states.
  EXPECT_EQ(wire.size(), kRecordHeaderLen + header->length);
  return {*header, Bytes(wire.begin() + kRecordHeaderLen, wire.end())};
}

// seal_numbered seals count application-data records "m0", "m1", ... in that order.
std::vector<Bytes> seal_numbered(RecordSealer& sealer, std::size_t count) {
  std::vector<Bytes> wires;
  for (std::size_t i = 0; i < count; ++i) {
    wires.push_back(
        sealer.seal(record(RecordType::ApplicationData, text_bytes(test::numbered("m", i)))).value());
  }
  return wires;
}

TEST(RecordHeader, encodes_big_endian) {
  struct Row {
    RecordHeader header;
    const char* hex;
  };
  // Type takes one byte, version and length two each, high byte first: length 28 becomes 00 1c and
  // 0x4000 becomes 40 00. The last row has values beyond what a real record may carry, since
  // neither direction of the conversion checks version or length.
  const Row rows[] = {
      {{RecordType::Handshake, kRecordVersion, 3}, "16 5410 0003"},
      {{RecordType::ApplicationData, kRecordVersion, 28}, "17 5410 001c"},
      {{RecordType::ChangeCipherSpec, 0x0102, 0x4000}, "14 0102 4000"},
      {{RecordType::Alert, 0xffff, 0xffff}, "15 ffff ffff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    const RecordHeaderBytes bytes = row.header.to_bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), from_hex(row.hex));
    EXPECT_EQ(RecordHeader::from_bytes(bytes).value(), row.header);
  }
}

TEST(RecordHeader, from_bytes_checks_size_and_type_only) {
  struct Row {
    const char* name;
    const char* hex;
    const char* error;  // nullptr: parses
  };
  // Types 20 to 23 are known, so 19 and 24 probe just outside both ends of the range. Version and
  // length are left unchecked, and bytes after the fifth are ignored, which lets a caller pass a
  // buffer that already holds the payload.
  const Row rows[] = {
      {"empty", "", "Protocol error: Invalid record header"},
      {"four bytes", "16541000", "Protocol error: Invalid record header"},
      {"type 19", "13 5410 0000", "Protocol error: Unknown record type"},
      {"type 24", "18 5410 0000", "Protocol error: Unknown record type"},
      {"type 0", "00 5410 0000", "Protocol error: Unknown record type"},
      {"type 20, any version", "14 0000 0000", nullptr},
      {"type 23, odd version", "17 dead 0001", nullptr},
      {"length above the limit", "16 5410 ffff", nullptr},
      {"extra bytes ignored", "16 5410 0003 616263", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto header = RecordHeader::from_bytes(from_hex(row.hex));
    if (row.error == nullptr) {
      EXPECT_TRUE(header.has_value());
    } else {
      EXPECT_EQ(failure_of(header), row.error);
    }
  }
  // The size limit belongs to parse_incoming_header, not from_bytes: 0x4001 is 16385 and refused,
  // while 0x4000 is 16384 and still accepted.
  EXPECT_EQ(failure_of(parse_incoming_header(from_hex("16 5410 4001"))), "Protocol error: Record too large");
  EXPECT_EQ(parse_incoming_header(from_hex("16 5410 4000")).value().length, 16384);
}

TEST(TarnRecord, to_bytes_writes_the_header_as_given) {
  EXPECT_EQ(record(RecordType::Handshake, text_bytes("abc")).to_bytes(), from_hex("16 5410 0003 616263"));
  // One payload byte under a stated length of 9: to_bytes keeps the 9, unlike seal, which writes
  // the real length.
  const TarnRecord odd{{RecordType::Alert, 1, 9}, text_bytes("x")};
  EXPECT_EQ(odd.to_bytes(), from_hex("15 0001 0009 78"));
}

TEST(RecordSealer, plaintext_records_carry_their_real_length) {
  RecordSealer sealer;
  EXPECT_EQ(sealer.seal(record(RecordType::Handshake, text_bytes("abc"))).value(),
            from_hex("16 5410 0003 616263"));
  // A caller's wrong length is not trusted: it would desynchronise the stream.
  const TarnRecord wrong{{RecordType::Handshake, 0x0102, 7}, text_bytes("abc")};
  // Without a key the sealer corrects the length from 7 to 3 but keeps the caller's version
  // 0x0102. With a key it replaces both.
  EXPECT_EQ(sealer.seal(wrong).value(), from_hex("16 0102 0003 616263"));
  // Plaintext records take no sequence number, so the first record sealed after set_key is number
  // 0.
  EXPECT_EQ(sealer.next_seq(), 0u);
}

TEST(RecordSealer, sealed_empty_record_is_28_bytes_of_payload) {
  RecordSealer sealer;
  sealer.set_key(key());
  // The caller's version and length are replaced.
  const Bytes wire = sealer.seal(TarnRecord{{RecordType::ApplicationData, 1, 99}, {}}).value();
  // 33 is 5 bytes of header, 12 of nonce, no ciphertext and 16 of tag. The length field counts the
  // last three, giving 28, or 0x001c.
  ASSERT_EQ(wire.size(), 33u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), from_hex("17 5410 001c"));

  RecordOpener opener;
  opener.set_key(key());
  auto [header, payload] = split_wire(wire);
  auto opened = opener.open(header, payload);
  ASSERT_TRUE(opened.has_value()) << failure_of(opened);
  EXPECT_TRUE(opened->payload.empty());
  // The opened record keeps the header as it came over the wire, so its length is 28 although the
  // payload is empty. Use the payload's size for the plaintext length.
  EXPECT_EQ(opened->header.length, 28);
}

TEST(RecordSealer, sequence_numbers_count_from_zero_per_direction) {
  RecordSealer sealer;
  sealer.set_key(key());
  const std::vector<Bytes> wires = seal_numbered(sealer, 3);
  EXPECT_EQ(sealer.next_seq(), 3u);

  // Each record opens under exactly its own sequence number.
  for (std::size_t i = 0; i < wires.size(); ++i) {
    auto [header, payload] = split_wire(wires[i]);
    // Calls decrypt directly instead of going through an opener, so the number can be chosen here.
    // The nonce is the first 12 payload bytes, the ciphertext with its tag is the rest, and the
    // sequence number goes in through the associated data along with the header.
    auto sealed = crypto::decrypt(key(), ByteView(payload).subspan(12), ByteView(payload).first(12),
                                  associated_data(header.to_bytes(), i));
    EXPECT_TRUE(sealed.has_value()) << "record " << i;
    // Same key, nonce, ciphertext and header; just the number differs, so a failure here shows
    // that the number is bound to the record.
    auto wrong_seq = crypto::decrypt(key(), ByteView(payload).subspan(12), ByteView(payload).first(12),
                                     associated_data(header.to_bytes(), i + 1));
    EXPECT_FALSE(wrong_seq.has_value()) << "record " << i;
  }
}

TEST(RecordOpener, refuses_replayed_reordered_and_dropped_records) {
  struct Row {
    const char* name;
    std::vector<int> order;          // which of the three sealed records arrive, in order
    std::vector<bool> expect_opens;  // outcome per arrival
  };
  // A record opens when its index equals the opener's count at that moment. In "replayed", record
  // 0 opens at count 0, its copy fails at 1, and record 1 then fails at 2. In "swapped", records 1
  // and 0 fail at counts 0 and 1, but record 2 meets count 2 and opens.
  const Row rows[] = {
      {"in order", {0, 1, 2}, {true, true, true}},
      {"replayed", {0, 0, 1}, {true, false, false}},
      {"swapped", {1, 0, 2}, {false, false, true}},
      {"dropped", {0, 2}, {true, false}},
  };
  RecordSealer sealer;
  sealer.set_key(key());
  const std::vector<Bytes> wires = seal_numbered(sealer, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh opener per row starts again at 0, so the three records sealed once above can serve
    // all rows.
    RecordOpener opener;
    opener.set_key(key());
    for (std::size_t i = 0; i < row.order.size(); ++i) {
      auto [header, payload] = split_wire(wires[static_cast<std::size_t>(row.order[i])]);
      auto opened = opener.open(header, payload);
      EXPECT_EQ(opened.has_value(), row.expect_opens[i]) << "arrival " << i;
      if (opened) {
        EXPECT_EQ(opened->payload, text_bytes(test::numbered("m", static_cast<std::size_t>(row.order[i]))));
      } else {
        // Searching backwards from position 0 can match there alone, which makes this a prefix
        // test. The detail after the prefix is not compared.
        EXPECT_EQ(failure_of(opened).rfind("Crypto error: AES-256-GCM decryption failed: ", 0), 0u);
      }
      // Opening or not, every arrival with a full nonce uses up a number.
      EXPECT_EQ(opener.next_seq(), i + 1);
    }
  }
}

TEST(RecordOpener, every_header_byte_is_authenticated) {
  RecordSealer sealer;
  sealer.set_key(key());
  const Bytes wire = sealer.seal(record(RecordType::ApplicationData, text_bytes("payload"))).value();
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // The sealed payload is 7 + 28 = 35 bytes, so the header's length bytes are 00 23. Each row
  // changes its byte to a value that still parses: type 23 becomes 22, and length 35 becomes 291
  // or 34. The refusal therefore has to come from open.
  const Row rows[] = {
      {"type", 0, 22},          {"version high", 1, 0x55}, {"version low", 2, 0x11},
      {"length high", 3, 0x01}, {"length low", 4, 0x22},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes altered = wire;
    altered[row.offset] = row.value;
    auto header = parse_incoming_header(altered);
    ASSERT_TRUE(header.has_value());
    RecordOpener opener;
    opener.set_key(key());
    // The payload is taken from the unaltered wire at its full size, so the header is the one
    // thing that differs from what was sealed.
    auto opened = opener.open(*header, Bytes(wire.begin() + kRecordHeaderLen, wire.end()));
    EXPECT_FALSE(opened.has_value());
  }
}

TEST(RecordOpener, short_payloads) {
  RecordOpener opener;
  opener.set_key(key());
  const RecordHeader eleven{RecordType::ApplicationData, kRecordVersion, 11};
  EXPECT_EQ(failure_of(opener.open(eleven, Bytes(11, 0))), "Protocol error: Invalid encrypted payload");
  EXPECT_EQ(opener.next_seq(), 0u) << "a payload without a full nonce consumes no number";

  // Twelve bytes are a full nonce with nothing behind it. That passes the length check and fails
  // in decryption, so number 0 is used up, unlike with eleven bytes.
  const RecordHeader twelve{RecordType::ApplicationData, kRecordVersion, 12};
  auto opened = opener.open(twelve, Bytes(12, 0));
  EXPECT_EQ(failure_of(opened).rfind("Crypto error: AES-256-GCM decryption failed: ", 0), 0u)
      << failure_of(opened);
  EXPECT_EQ(opener.next_seq(), 1u);
}

TEST(RecordOpener, passes_plaintext_through_without_a_key) {
  RecordOpener opener;
  // Without a key, neither the unusual version nor the payload is touched, and the header comes
  // back equal to the one passed in.
  const RecordHeader header{RecordType::Alert, 0x0303, 2};
  auto opened = opener.open(header, from_hex("0228"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->header, header);
  EXPECT_EQ(opened->payload, from_hex("0228"));
}

TEST(RecordSealer, refuses_payloads_beyond_the_wire_limit) {
  struct Row {
    const char* name;
    bool keyed;
    std::size_t length;
    bool ok;
  };
  // The limit of 16384 applies to the payload on the wire. Sealing adds 28 bytes, so 16356 is the
  // largest plaintext that fits. The 65536 row has a header length that wrapped to 0 and must
  // still be refused.
  const Row rows[] = {
      {"plaintext 16384", false, 16384, true},  {"plaintext 16385", false, 16385, false},
      {"plaintext 65536", false, 65536, false}, {"sealed 16356", true, 16356, true},
      {"sealed 16357", true, 16357, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordSealer sealer;
    if (row.keyed) sealer.set_key(key());
    auto wire = sealer.seal(record(RecordType::ApplicationData, Bytes(row.length, 1)));
    if (row.ok) {
      ASSERT_TRUE(wire.has_value());
      // Both accepted rows fill a record exactly: 16384 bytes of plaintext, or 16356 + 28 sealed.
      EXPECT_EQ(wire->size(), kRecordHeaderLen + kMaxRecordPayload);
      EXPECT_EQ(sealer.next_seq(), row.keyed ? 1u : 0u);
    } else {
      EXPECT_EQ(failure_of(wire), "Protocol error: Record too large");
      EXPECT_EQ(sealer.next_seq(), 0u) << "a refused record consumes no number";
    }
  }
}

// Several records sealed into one buffer, as a writer batches them, read back one after
// another at the peer: same payloads, same order, nothing left over.
TEST(RecordSealer, records_appended_to_one_buffer_open_in_order) {
  for (const AeadAlgorithm algorithm :
       {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    SCOPED_TRACE(std::string(crypto::aead_name(algorithm)));
    RecordSealer sealer;
    sealer.set_key(key(3, algorithm));
    // The length of 0 is a placeholder reused for every record; the real one is written while
    // sealing, and the reading loop below depends on it to find the next record.
    const RecordHeader header{RecordType::ApplicationData, kRecordVersion, 0};
    std::vector<Bytes> sent;
    Bytes wire = text_bytes("already queued");  // what the buffer held before
    const std::size_t before = wire.size();
    // Covers a short record, an empty one, the largest that fits, a single byte and a medium one,
    // so record boundaries fall at uneven offsets.
    for (const std::size_t length : {5u, 0u, 16356u, 1u, 200u}) {
      Bytes payload(length);
      // Counting up from the record's index gives non-empty payloads different first bytes, so a
      // mix-up would show: record 0 begins with 0, record 2 with 2. Values wrap at 256.
      for (std::size_t j = 0; j < length; ++j) payload[j] = static_cast<std::uint8_t>(sent.size() + j);
      ASSERT_TRUE(sealer.seal_append(header, payload, wire).has_value());
      sent.push_back(std::move(payload));
      // One too large for a record in between: refused, and the buffer and numbering untouched.
      const std::size_t size = wire.size();
      EXPECT_EQ(failure_of(sealer.seal_append(header, Bytes(16357, 1), wire)),
                "Protocol error: Record too large");
      EXPECT_EQ(wire.size(), size);
    }
    EXPECT_EQ(sealer.next_seq(), sent.size());
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(before)),
              text_bytes("already queued"));

    RecordOpener opener;
    opener.set_key(key(3, algorithm));
    // A view into the buffer, moved forward by one header and payload per round. The buffer must
    // not grow while it is in use.
    ByteView rest = ByteView(wire).subspan(before);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      auto parsed = parse_incoming_header(rest);
      ASSERT_TRUE(parsed.has_value());
      ASSERT_GE(rest.size(), kRecordHeaderLen + parsed->length);
      const ByteView payload = rest.subspan(kRecordHeaderLen, parsed->length);
      auto opened = opener.open(*parsed, Bytes(payload.begin(), payload.end()));
      ASSERT_TRUE(opened.has_value()) << failure_of(opened);
      EXPECT_EQ(opened->payload, sent[i]);
      rest = rest.subspan(kRecordHeaderLen + parsed->length);
    }
    EXPECT_TRUE(rest.empty());
  }
}

// A replaced key must take effect at once, not linger in a cipher context set up earlier.
TEST(RecordLayer, a_new_key_replaces_the_old_one_from_the_next_record) {
  RecordSealer sealer;
  RecordOpener old_opener;
  RecordOpener new_opener;
  sealer.set_key(key(1));
  old_opener.set_key(key(1));
  auto [h0, p0] = split_wire(sealer.seal(record(RecordType::ApplicationData, text_bytes("old"))).value());
  ASSERT_TRUE(old_opener.open(h0, p0).has_value());

  // Changing the key does not restart the numbering: the first record took 0, so the next one is
  // sealed as 1.
  sealer.set_key(key(2));
  new_opener.set_key(key(2));
  auto [h1, p1] = split_wire(sealer.seal(record(RecordType::ApplicationData, text_bytes("new"))).value());
  // The old opener has opened one record and also stands at 1, so the numbers agree and the key
  // alone explains the failure.
  EXPECT_FALSE(old_opener.open(h1, p1).has_value());
  // The new opener starts at sequence number 0; the sealer is at 1, so line it up first.
  ASSERT_FALSE(new_opener.open(h0, p0).has_value());
  auto opened = new_opener.open(h1, p1);
  ASSERT_TRUE(opened.has_value()) << failure_of(opened);
  EXPECT_EQ(opened->payload, text_bytes("new"));
}

TEST(RecordLayer, works_with_each_aead) {
  for (const AeadAlgorithm algorithm :
       {AeadAlgorithm::Aes128Gcm, AeadAlgorithm::Aes256Gcm, AeadAlgorithm::ChaCha20Poly1305}) {
    SCOPED_TRACE(std::string(crypto::aead_name(algorithm)));
    RecordSealer sealer;
    RecordOpener opener;
    // The same fill byte is stretched to each algorithm's own key length, and both ends must name
    // the same algorithm.
    sealer.set_key(key(7, algorithm));
    opener.set_key(key(7, algorithm));
    auto [header, payload] =
        split_wire(sealer.seal(record(RecordType::Handshake, text_bytes("finished"))).value());
    EXPECT_EQ(opener.open(header, payload).value().payload, text_bytes("finished"));
  }
}

TEST(RecordLayer, logs_sequence_numbers_at_debug_level) {
  // Loggers do not exist until init has run; before that, the lookup below would give null.
  ASSERT_TRUE(init().has_value());
  spdlog::logger* logger = log::logger(log::Target::Transport);
  ASSERT_NE(logger, nullptr);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // Just the logger's name and the message, without time or level, so that the lines can be
  // compared exactly.
  sink->set_pattern("%n: %v");
  logger->sinks().push_back(sink);
  // The logger is shared by the whole process, so its level is saved here and put back, and the
  // extra sink removed, once the records have been opened.
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::debug);

  RecordSealer sealer;
  RecordOpener opener;
  sealer.set_key(key());
  opener.set_key(key());
  for (int i = 0; i < 2; ++i) {
    auto [header, payload] =
        split_wire(sealer.seal(record(RecordType::ApplicationData, text_bytes("x"))).value());
    ASSERT_TRUE(opener.open(header, payload).has_value());
  }
  logger->sinks().pop_back();
  logger->set_level(old_level);

  // Sealer and opener count separately, so each number appears twice, first from sealing and then
  // from opening. The four lines fit in the sink's 16 slots, so none is pushed out.
  EXPECT_EQ(sink->last_formatted(),
            (std::vector<std::string>{
                "tarn::transport: Encrypting record type ApplicationData with seq=0\n",
                "tarn::transport: Decrypting record type ApplicationData with seq=0\n",
                "tarn::transport: Encrypting record type ApplicationData with seq=1\n",
                "tarn::transport: Decrypting record type ApplicationData with seq=1\n",
            }));
}

}  // namespace
}  // namespace tarn
