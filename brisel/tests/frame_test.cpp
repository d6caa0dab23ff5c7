/*
 * Pins the wire format of frames and of their payloads. A frame is a 6-byte header (version, type,
 * flags and a 3-byte length with the low byte first), then the payload, then a 32-byte trailer.
 * The tests run it through the three ways it is handled: encoding, decoding from a complete
 * buffer, and reading piecemeal from a stream, which reports some errors differently from the
 * buffer decoder. The rest checks the frame builders against hand-made payloads, the payload
 * decoders at their length limits, and the rule for channel names.
 */
#include "brisel/frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brisel {
namespace {

// Completes a header that declares an empty payload: 6 bytes become 38, the smallest whole frame.
Bytes with_zero_trailer(Bytes head) {
  head.resize(head.size() + kFrameTrailerLen, 0);
  return head;
}

TEST(Frame, decode_table) {
  struct Row {
    const char* name;
    Bytes input;
    const char* error;  // nullptr: decodes
  };
  // Declares 10 payload bytes in a 40-byte buffer, while the frame needs 6 + 10 + 32 = 48.
  Bytes incomplete(40, 0);
  incomplete[0] = 1;
  incomplete[1] = 1;
  incomplete[3] = 10;
  // Several rows fix the order of the checks. The 37-byte row is one short of the smallest frame
  // and fails on size before its contents count, and the version is judged before the type, so a
  // header wrong in both reports the version.
  const Row rows[] = {
      {"empty channel message", with_zero_trailer({1, 1, 0, 0, 0, 0}), nullptr},
      {"37 bytes", Bytes(37, 1), "frame too short"},
      {"version 2 beats a bad type", with_zero_trailer({2, 9, 0, 0, 0, 0}), "unsupported version: 2"},
      {"version 0", with_zero_trailer({0, 1, 0, 0, 0, 0}), "unsupported version: 0"},
      {"type 0", with_zero_trailer({1, 0, 0, 0, 0, 0}), "unknown frame type: 0"},
      {"type 9", with_zero_trailer({1, 9, 0, 0, 0, 0}), "unknown frame type: 9"},
      {"type 15", with_zero_trailer({1, 15, 0, 0, 0, 0}), "unknown frame type: 15"},
      {"type 18", with_zero_trailer({1, 18, 0, 0, 0, 0}), "unknown frame type: 18"},
      {"type 255", with_zero_trailer({1, 255, 0, 0, 0, 0}), "unknown frame type: 255"},
      {"type 4 accepted", with_zero_trailer({1, 4, 0, 0, 0, 0}), nullptr},
      {"type 6 accepted", with_zero_trailer({1, 6, 0, 0, 0, 0}), nullptr},
      {"type 8 accepted", with_zero_trailer({1, 8, 0, 0, 0, 0}), nullptr},
      {"type 17 accepted", with_zero_trailer({1, 17, 0, 0, 0, 0}), nullptr},
      {"length 10 in 40 bytes", incomplete, "incomplete frame: have 40, need 48"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = Frame::decode(row.input);
    if (row.error == nullptr) {
      ASSERT_TRUE(f.has_value()) << f.error().message;
      EXPECT_EQ(f->frame_type, row.input[1]);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind, IoErrorKind::InvalidData);
      EXPECT_EQ(f.error().message, row.error);
    }
  }
}

TEST(Frame, msg_frame_layout_and_round_trip) {
  // The writer goes after the payload, where the trailer is; the header and the payload stay
  // as a client that names no writer sends them.
  Identity writer{};
  // The bytes run from 0xC0 to 0xDF, all different, so a shifted or reversed trailer would show.
  for (std::size_t i = 0; i < writer.size(); ++i) writer[i] = static_cast<std::uint8_t>(0xC0 + i);
  // Naming no writer and naming the all-zero identity give the same bytes, so a receiver cannot
  // tell them apart.
  const struct {
    const char* name;
    Frame frame;
    Bytes trailer;
  } rows[] = {
      {"no writer", msg_frame(std::string_view("room"), Bytes{'h', 'i'}), Bytes(32, 0)},
      {"zero writer", msg_frame(std::string_view("room"), Bytes{'h', 'i'}, Identity{}), Bytes(32, 0)},
      {"named writer", msg_frame(std::string_view("room"), Bytes{'h', 'i'}, writer),
       Bytes(writer.begin(), writer.end())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.frame.payload, (Bytes{0x72, 0x6F, 0x6F, 0x6D, 0x00, 0x68, 0x69}));
    const Bytes wire = row.frame.encode();
    // 6 header bytes, 7 of payload (room, a zero byte, hi) and 32 of trailer.
    ASSERT_EQ(wire.size(), 45u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 6), (Bytes{1, 1, 0, 7, 0, 0}));
    // The trailer starts at 13, right after the 6 header and 7 payload bytes.
    EXPECT_EQ(Bytes(wire.begin() + 13, wire.end()), row.trailer);
    auto back = Frame::decode(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, row.frame);
    EXPECT_EQ(Bytes(back->trailer.begin(), back->trailer.end()), row.trailer);
  }
}

TEST(Frame, length_is_24_bit_little_endian) {
  // Three different length bytes, so that a wrong order gives a wrong size: 1 + 2 * 256 + 3 *
  // 65536 = 197121.
  Bytes wire = {1, 5, 0, 0x01, 0x02, 0x03};
  wire.resize(6 + 197121 + 32, 0xAB);
  auto f = Frame::decode(wire);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 197121u);
  // The same length in the other direction, since encode and decode could each be wrong on their
  // own.
  Frame big;
  big.frame_type = 5;
  big.payload.resize(197121);
  const Bytes encoded = big.encode();
  EXPECT_EQ(Bytes(encoded.begin() + 3, encoded.begin() + 6), (Bytes{0x01, 0x02, 0x03}));
}

TEST(Frame, extra_bytes_after_a_frame_are_ignored) {
  Bytes wire = msg_frame(std::string_view("a"), Bytes{'b'}).encode();
  // The declared length ends the frame, so a buffer may hold more than one frame's bytes and
  // decode still takes just the first.
  wire.push_back(0xEE);
  wire.push_back(0xFF);
  auto f = Frame::decode(wire);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, (Bytes{'a', 0, 'b'}));
}

TEST(Frame, builders_set_type_flags_and_payload) {
  Identity me{}, you{};
  me.fill(0x11);
  you.fill(0x22);
  const Bytes body = {7, 8};
  struct Row {
    const char* name;
    Frame frame;
    std::uint8_t type;
    std::uint8_t flags;
    Bytes payload;
  };
  // The recipient comes first, then the sender, then the body: 32 + 32 + 2 bytes. Swapping the two
  // identities would still have the right length, so they are given different fills.
  Bytes dm_payload(you.begin(), you.end());
  dm_payload.insert(dm_payload.end(), me.begin(), me.end());
  dm_payload.insert(dm_payload.end(), body.begin(), body.end());
  Bytes key_payload(me.begin(), me.end());
  key_payload.insert(key_payload.end(), body.begin(), body.end());
  // A subscription payload opens with a kind byte, 2 for an inbox and 1 for a channel, and the
  // identity or name follows.
  Bytes inbox_payload{2};
  inbox_payload.insert(inbox_payload.end(), me.begin(), me.end());
  const Row rows[] = {
      {"direct message", dm_frame(you, me, body), 2, 2, dm_payload},
      {"key publication", publish_key_frame(me, body), 3, 0, key_payload},
      {"channel subscription", subscribe_channel_frame("kelvor"), 7, 0,
       Bytes{1, 'k', 'e', 'l', 'v', 'o', 'r'}},
      {"inbox subscription", subscribe_inbox_frame(me), 7, 0, inbox_payload},
      {"pong", pong_frame(), 17, 0, Bytes{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.frame.version, 1);
    EXPECT_EQ(row.frame.frame_type, row.type);
    EXPECT_EQ(row.frame.flags, row.flags);
    EXPECT_EQ(row.frame.payload, row.payload);
    EXPECT_EQ(row.frame.trailer, Trailer{});
    // Checks the flags on the wire as well, where they are the third byte.
    EXPECT_EQ(row.frame.encode()[2], row.flags);
  }
  // 0x11 is the type 17 of the row above; with no payload, the pong is a bare header and trailer.
  EXPECT_EQ(pong_frame().encode(), with_zero_trailer({1, 0x11, 0, 0, 0, 0}));
}

// A stream made of one buffer, read front to back.
struct BufferStream {
  Bytes data;
  std::size_t at = 0;
  Result<void> operator()(std::span<std::uint8_t> out) {
    // Gives the full span or an error, never a part. On a short read the rest counts as consumed,
    // like a connection that ends in the middle of a frame. Subtracting cannot wrap, as at never
    // passes the size.
    if (data.size() - at < out.size()) {
      at = data.size();
      return io_error(IoErrorKind::UnexpectedEof, "early eof");
    }
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    at += out.size();
    return {};
  }
};

TEST(Frame, stream_reader_keeps_flags_and_trailer_and_reports_errors) {
  Frame sent = msg_frame(std::string_view("c"), Bytes{1, 2, 3});
  // Values that no builder sets, so they can reach the result only by being carried over
  // unchanged.
  sent.flags = 0x5A;
  sent.trailer.fill(0x77);
  BufferStream stream{sent.encode()};
  auto got = read_frame(stream);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sent);

  BufferStream bad_version{with_zero_trailer({2, 9, 0, 0, 0, 0})};
  auto v = read_frame(bad_version);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "unsupported version: 2");
  // The six bytes read are the header alone. After such an error the stream is not at the start of
  // a frame, so a reader cannot simply go on with the next one.
  EXPECT_EQ(bad_version.at, 6u) << "the rest of a bad frame stays unread";

  BufferStream bad_type{with_zero_trailer({1, 9, 0, 0, 0, 0})};
  auto t = read_frame(bad_type);
  ASSERT_FALSE(t);
  // Unlike Frame::decode, the stream reader does not add the type number to this message.
  EXPECT_EQ(t.error().message, "unknown frame type");
  EXPECT_EQ(t.error().kind, IoErrorKind::InvalidData);

  Bytes cut = sent.encode();
  // Just the last trailer byte is missing, and even so no partial frame is handed out.
  cut.resize(cut.size() - 1);
  BufferStream short_stream{cut};
  auto s = read_frame(short_stream);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, IoErrorKind::UnexpectedEof);
}

// The payload decoders the client and the relay share: each accepts exactly its layout, and
// the views it gives cover the right bytes of the payload.
TEST(FramePayload, decoders_accept_their_layout_and_name_what_is_wrong) {
  Identity a{};
  a.fill(0xA1);
  Identity b{};
  b.fill(0xB2);

  // The body contains a zero byte of its own: the name ends at the first zero, and later ones
  // belong to the body. The frame is held in a variable because the decoded parts are views into
  // its payload.
  const Frame msg = msg_frame(std::string_view("room"), Bytes{'h', 'i', 0, '!'});
  const auto decoded_msg = decode_msg(msg.payload);
  ASSERT_TRUE(decoded_msg);
  EXPECT_EQ(Bytes(decoded_msg->channel.begin(), decoded_msg->channel.end()), (Bytes{'r', 'o', 'o', 'm'}));
  EXPECT_EQ(Bytes(decoded_msg->body.begin(), decoded_msg->body.end()), (Bytes{'h', 'i', 0, '!'}));
  // The shortest payload that decodes: a lone separator with an empty name before it and an empty
  // body after it.
  const Bytes empty_name{0};
  ASSERT_TRUE(decode_msg(empty_name));
  EXPECT_TRUE(decode_msg(empty_name)->channel.empty());
  EXPECT_TRUE(decode_msg(empty_name)->body.empty());
  EXPECT_EQ(decode_msg(Bytes{'a', 'b'}).error(), "channel message without a zero byte after the channel name");

  const Frame dm = dm_frame(a, b, Bytes{7});
  const auto decoded_dm = decode_dm(dm.payload);
  ASSERT_TRUE(decoded_dm);
  EXPECT_EQ(decoded_dm->recipient, a);
  EXPECT_EQ(decoded_dm->sender, b);
  EXPECT_EQ(Bytes(decoded_dm->body.begin(), decoded_dm->body.end()), Bytes{7});
  // The header is the two identities, so exactly 64 bytes is a message with an empty body and 63
  // is refused.
  ASSERT_TRUE(decode_dm(Bytes(kDmHeaderLen, 1)));
  EXPECT_TRUE(decode_dm(Bytes(kDmHeaderLen, 1))->body.empty());
  EXPECT_EQ(decode_dm(Bytes(kDmHeaderLen - 1, 1)).error(), "direct message shorter than 64 bytes");

  const Frame key = publish_key_frame(a, Bytes{9, 8});
  const auto decoded_key = decode_publish_key(key.payload);
  ASSERT_TRUE(decoded_key);
  EXPECT_EQ(decoded_key->owner, a);
  EXPECT_EQ(Bytes(decoded_key->kem_public_key.begin(), decoded_key->kem_public_key.end()), (Bytes{9, 8}));
  // An identity alone is refused; at least one key byte must follow it.
  EXPECT_EQ(decode_publish_key(Bytes(kIdentityLen, 1)).error(), "key announcement without a key");

  const Frame subscription = subscribe_channel_frame("room");
  const auto channel = decode_subscribe(subscription.payload);
  ASSERT_TRUE(channel);
  const auto name = std::get<SubscribeChannelPayload>(*channel).name;
  EXPECT_EQ(Bytes(name.begin(), name.end()), (Bytes{'r', 'o', 'o', 'm'}));
  const auto inbox = decode_subscribe(subscribe_inbox_frame(b).payload);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(std::get<SubscribeInboxPayload>(*inbox).inbox, b);
  struct Row {
    const char* name;
    Bytes payload;
    std::string_view error;
  };
  // In the row that is one byte too long, filling 34 bytes with the inbox kind sets the kind byte
  // and leaves 33 bytes where an identity has 32.
  const Row refused[] = {
      {"empty", {}, "empty subscription"},
      {"inbox without identity", {kSubscribeInbox}, "inbox subscription without a 32-byte identity"},
      {"inbox with one byte too many", Bytes(kIdentityLen + 2, kSubscribeInbox),
       "inbox subscription without a 32-byte identity"},
      {"kind 0", {0, 'a'}, "subscription of unknown kind"},
      {"kind 3", {3}, "subscription of unknown kind"},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    const auto got = decode_subscribe(row.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
  }
}

TEST(FramePayload, channel_name_rule) {
  struct Row {
    std::string name;
    // Empty when the name is acceptable, otherwise the text that says why it is not.
    std::optional<std::string_view> problem;
  };
  // The limit counts bytes, not characters: 1024 pass and 1025 do not. The name with a zero byte
  // is built with an explicit length of 3, since a plain literal would stop at the zero and test
  // just the a. The lone 0xC3 opens a two-byte sequence that never ends, whereas C3 A9 is
  // complete.
  const Row rows[] = {
      {"kelvor", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"", "a channel name cannot be empty"},
      {std::string(kMaxChannelName, 'x'), std::nullopt},
      {std::string(kMaxChannelName + 1, 'x'), "a channel name is at most 1024 bytes"},
      {std::string("a\0b", 3), "a channel name is one word without control characters"},
      {"two words", "a channel name is one word without control characters"},
      {"tab\there", "a channel name is one word without control characters"},
      {"del\x7F", "a channel name is one word without control characters"},
      {"bad\xC3", "a channel name must be valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(channel_name_problem(row.name), row.problem);
  }
}

}  // namespace
}  // namespace brisel
