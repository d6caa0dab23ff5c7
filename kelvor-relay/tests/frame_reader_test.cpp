/*
 * Checks how frames are cut out of received bytes, both from a stream that arrives in arbitrary
 * pieces and from a record that must hold exactly one frame. For the stream, feed plays the part
 * of the connection: it asks the FrameReader for space, copies bytes in, commits them and then
 * calls next until no whole frame is left. For records, frame_in_record gets all the bytes at once
 * and keeps no state between calls. Both are held to the same header rules and the same messages
 * for a bad version, a bad type or a payload above the limit.
 */
#include "kelvor_relay/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvor_relay {
namespace {

using brisel::Frame;

// The trailer counts up from 1, so a trailer that is lost, shifted or zeroed changes the wire
// bytes and fails the comparison.
Frame frame_of(std::uint8_t type, Bytes payload, std::uint8_t flags = 0) {
  Frame f;
  f.frame_type = type;
  f.flags = flags;
  f.payload = std::move(payload);
  for (std::size_t i = 0; i < f.trailer.size(); ++i) f.trailer[i] = static_cast<std::uint8_t>(i + 1);
  return f;
}

// feed copies bytes into the reader in pieces of at most chunk bytes and collects every frame
// (as its wire bytes) it hands out; stops at the first error and returns its message.
struct Fed {
  std::vector<Bytes> frames;
  std::string error;
};
// One commit can complete several frames, so next is called until it has nothing more. The wire
// bytes are copied into Fed, which lets the caller compare them without depending on the reader's
// buffer.
Fed feed(FrameReader& reader, ByteView bytes, std::size_t chunk) {
  Fed out;
  while (!bytes.empty()) {
    auto space = reader.write_space();
    EXPECT_FALSE(space.empty());
    // The smallest of the three keeps the copy inside both the reader's space and the remaining
    // input. With a chunk of 4096 and 10 bytes left, for example, 10 are copied.
    const std::size_t n = std::min({chunk, space.size(), bytes.size()});
    std::copy_n(bytes.begin(), n, space.begin());
    reader.commit(n);
    bytes = bytes.subspan(n);
    for (;;) {
      auto f = reader.next();
      // next has three outcomes: an error, a success without a frame, which means that more bytes
      // are needed, and a frame. The error has to be tested first, because only a success may be
      // dereferenced.
      if (!f) {
        out.error = f.error().message;
        return out;
      }
      if (!*f) break;
      EXPECT_EQ((*f)->wire.size(), (*f)->payload.size() + brisel::kFrameOverhead);
      EXPECT_EQ((*f)->frame_type, (*f)->wire[1]);
      out.frames.emplace_back((*f)->wire.begin(), (*f)->wire.end());
    }
  }
  return out;
}

TEST(FrameReader, yields_frames_unchanged_whatever_the_read_sizes) {
  const std::vector<Frame> frames = {frame_of(1, Bytes{'a', 0, 'b'}, 0x5A), frame_of(17, {}),
                                     frame_of(2, Bytes(40'000, 0x33)), frame_of(3, Bytes(33, 1), 0xFF)};
  Bytes stream;
  for (const Frame& f : frames) {
    const Bytes wire = f.encode();
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  // Reads of 1 and 7 bytes split headers as well as payloads, 4096 spreads the 40,000-byte payload
  // over many reads, and the last size offers the whole stream at once.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(64 * 1024);
    const Fed fed = feed(reader, stream, chunk);
    ASSERT_EQ(fed.error, "");
    ASSERT_EQ(fed.frames.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(fed.frames[i], frames[i].encode());
    // Nothing may stay behind once the last frame has been handed out.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FrameReader, refuses_bad_headers) {
  struct Row {
    const char* name;
    Bytes header;
    std::size_t limit;
    const char* error;
  };
  // The six header bytes are version, type, flags and a three-byte length with the lowest byte
  // first: E9 03 00 is 233 + 3 * 256 = 1001. The second row breaks two rules and expects the
  // version message, so the version is checked before the type.
  const Row rows[] = {
      {"version 2", {2, 1, 0, 0, 0, 0}, 1000, "unsupported version: 2"},
      {"version 0 with a bad type too", {0, 9, 0, 0, 0, 0}, 1000, "unsupported version: 0"},
      {"type 0", {1, 0, 0, 0, 0, 0}, 1000, "unknown frame type"},
      {"type 9", {1, 9, 0, 0, 0, 0}, 1000, "unknown frame type"},
      {"type 18", {1, 18, 0, 0, 0, 0}, 1000, "unknown frame type"},
      {"one byte over the limit",
       {1, 1, 0, 0xE9, 0x03, 0x00},
       1000,
       "payload of 1001 bytes above the limit of 1000"},
      {"largest length field",
       {1, 1, 0, 0xFF, 0xFF, 0xFF},
       65536,
       "payload of 16777215 bytes above the limit of 65536"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameReader reader(row.limit);
    // The header alone is enough to refuse: nothing of the payload needs to arrive or be stored.
    const Fed fed = feed(reader, row.header, row.header.size());
    EXPECT_EQ(fed.error, row.error);
    EXPECT_TRUE(fed.frames.empty());
  }
}

TEST(FrameReader, accepts_a_payload_at_the_limit) {
  FrameReader reader(1000);
  // The limit is inclusive: 1000 bytes pass here, while 1001 are refused in the table above.
  const Bytes wire = frame_of(1, Bytes(1000, 0)).encode();
  const Fed fed = feed(reader, wire, 100);
  EXPECT_EQ(fed.error, "");
  ASSERT_EQ(fed.frames.size(), 1u);
}

TEST(FrameReader, frames_before_a_bad_header_come_out_first) {
  Bytes stream = frame_of(1, Bytes{'x', 0}).encode();
  // Type 200 is unknown. The good frame arrived ahead of it and must not be lost to the error
  // behind it.
  stream.insert(stream.end(), {1, 200, 0, 0, 0, 0});
  FrameReader reader(1000);
  const Fed fed = feed(reader, stream, stream.size());
  EXPECT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.error, "unknown frame type");
}

// A secure-transport record carries exactly one frame: anything more or less is the peer's
// fault, however the bytes around the frame look.
TEST(FrameInRecord, takes_exactly_one_whole_frame) {
  // Header and trailer add 38 bytes to the 4 of payload, which gives 42. The messages below follow
  // from that: 41 when cut, 84 for two frames, 43 with a stray byte.
  const Bytes one = frame_of(1, Bytes{'k', 0, 'h', 'i'}, 0x5A).encode();
  const Bytes two = [&] {
    Bytes b = one;
    b.insert(b.end(), one.begin(), one.end());
    return b;
  }();
  const Bytes cut(one.begin(), one.end() - 1);
  const Bytes tail = [&] {
    Bytes b = one;
    b.push_back(0);
    return b;
  }();
  struct Row {
    const char* name;
    Bytes record;
    std::size_t limit;
    const char* error;  // empty: the record's frame comes out
  };
  // The bad version and type rows hold a header alone, also too short for a frame, yet expect the
  // header's error: the header is checked before the record's length is compared.
  const Row rows[] = {
      {"one frame", one, 1000, ""},
      {"empty frame at the limit", frame_of(17, {}).encode(), 0, ""},
      {"empty record", {}, 1000, "record of 0 bytes is shorter than a frame header"},
      {"header cut short", Bytes{1, 1, 0}, 1000, "record of 3 bytes is shorter than a frame header"},
      {"frame cut short", cut, 1000, "record of 41 bytes holds a cut-short frame of 42 bytes"},
      {"two frames", two, 1000, "record of 84 bytes holds 42 bytes after its frame"},
      {"one stray byte after the frame", tail, 1000, "record of 43 bytes holds 1 bytes after its frame"},
      {"version 2", {2, 1, 0, 0, 0, 0}, 1000, "unsupported version: 2"},
      {"type 9", {1, 9, 0, 0, 0, 0}, 1000, "unknown frame type"},
      {"payload above the limit", one, 3, "payload of 4 bytes above the limit of 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto frame = frame_in_record(row.record, row.limit);
    if (*row.error == '\0') {
      ASSERT_TRUE(frame) << frame.error().message;
      // The frame is a view into the record, not a copy, so the record must outlive it.
      EXPECT_EQ(frame->wire.data(), row.record.data());
      EXPECT_EQ(frame->wire.size(), row.record.size());
      EXPECT_EQ(frame->frame_type, row.record[1]);
      EXPECT_EQ(frame->payload.size(), row.record.size() - brisel::kFrameOverhead);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().kind, brisel::IoErrorKind::InvalidData);
      EXPECT_EQ(frame.error().message, row.error);
    }
  }
}

}  // namespace
}  // namespace kelvor_relay
