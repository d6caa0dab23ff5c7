#include "tarn/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "velantra_testing/wait.hpp"

namespace tarn {
namespace {

using asio::ip::tcp;
using crypto::AeadAlgorithm;
using crypto::SymmetricKey;
using test::failure_of;
using test::from_hex;
using test::text_bytes;

// Builds a 32-byte AES-256-GCM key from one repeated byte, so the fill value alone tells two keys
// apart.
SymmetricKey key(std::uint8_t fill) {
  auto k = SymmetricKey::create(AeadAlgorithm::Aes256Gcm, velantra_pqc::SecretBytes(Bytes(32, fill)));
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

constexpr std::uint8_t kAtoB = 0xAB;  // key for records from the first socket to the second
constexpr std::uint8_t kBtoA = 0xBA;

// Fills in the header length from the payload before the payload is moved away. The braces
// evaluate left to right, which makes size() run before the move.
TarnRecord record(RecordType type, Bytes payload) {
  return TarnRecord{{type, kRecordVersion, static_cast<std::uint16_t>(payload.size())}, std::move(payload)};
}

// A connected loopback pair on an ephemeral port: `ours` becomes a transport, `peer` stays a
// raw socket (or becomes a second transport) so tests can see and forge exact wire bytes.
class TransportTest : public testing::Test {
 protected:
  void SetUp() override { connect(); }

  void connect() {
    // Port 0 lets the system choose a free port. The blocking connect finishes before accept is
    // called because the listening socket queues the connection, so one thread can do both.
    tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ours_socket_ = tcp::socket(ctx_);
    ours_socket_.connect(acceptor.local_endpoint());
    peer_ = acceptor.accept();
  }

  // run drives the io_context until `work` has finished and returns its result.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(ctx_, std::move(work), asio::use_future);
    // run() leaves the context stopped once it is out of work, and a stopped context returns at
    // once. Without the restart, a second call in the same test would do nothing and future.get()
    // would block forever.
    ctx_.restart();
    ctx_.run();
    return future.get();
  }

  // Moves the socket out of the fixture, so this works once per connect().
  std::shared_ptr<TarnTransport> ours() { return TarnTransport::create(std::move(ours_socket_)); }
  std::shared_ptr<TarnTransport> peer_transport() { return TarnTransport::create(std::move(peer_)); }

  // The order is the sending key, then the receiving key. The far end needs the same two the other
  // way round.
  void install_keys(TarnTransport& transport, std::uint8_t send, std::uint8_t recv) {
    run(transport.set_keys(key(send), key(recv)));
  }

  // The peer's raw side: forge exactly these bytes, or read exactly n bytes.
  void peer_writes(const Bytes& bytes) { asio::write(peer_, asio::buffer(bytes)); }
  // Blocks until n bytes have arrived, so asking for more than was sent hangs the test while the
  // connection stays open.
  Bytes peer_reads(std::size_t n) {
    Bytes out(n);
    asio::read(peer_, asio::buffer(out));
    return out;
  }

  // Declared before the sockets so that it is destroyed after them; they refer to it.
  asio::io_context ctx_;
  tcp::socket ours_socket_{ctx_};
  tcp::socket peer_{ctx_};
};

TEST_F(TransportTest, plaintext_record_goes_out_unchanged) {
  auto transport = ours();
  ASSERT_TRUE(run(transport->send_record(record(RecordType::Handshake, text_bytes("abc")))).has_value());
  // One type byte, two version bytes and a two-byte big-endian length of 3, followed by "abc".
  EXPECT_EQ(peer_reads(8), from_hex("16 5410 0003 616263"));
}

TEST_F(TransportTest, plaintext_records_round_trip_between_transports) {
  auto a = ours();
  auto b = peer_transport();
  // The version here is not the 0x5410 used elsewhere, and the record must still arrive equal, so
  // a plaintext header passes through with its version kept.
  const TarnRecord sent{{RecordType::Alert, 0x0303, 2}, from_hex("0228")};
  ASSERT_TRUE(run(a->send_record(sent)).has_value());
  auto received = run(b->recv_record());
  ASSERT_TRUE(received.has_value()) << failure_of(received);
  EXPECT_EQ(*received, sent);
}

TEST_F(TransportTest, sealed_records_use_sequence_numbers_from_zero) {
  auto transport = ours();
  install_keys(*transport, kAtoB, kBtoA);
  ASSERT_TRUE(run(transport->send_record(record(RecordType::ApplicationData, {}))).has_value());
  ASSERT_TRUE(
      run(transport->send_record(record(RecordType::ApplicationData, text_bytes("two")))).has_value());

  // The opener counts records itself, so both must go through this same object in the order they
  // were sent.
  RecordOpener opener;
  opener.set_key(key(kAtoB));
  // An empty payload still costs 28 bytes, a 12-byte nonce and a 16-byte tag. With the 5-byte
  // header that is 33, and the header announces 28 as 0x001c.
  const Bytes first = peer_reads(33);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 5), from_hex("17 5410 001c"));
  auto opened = opener.open(parse_incoming_header(first).value(), Bytes(first.begin() + 5, first.end()));
  ASSERT_TRUE(opened.has_value()) << failure_of(opened);
  EXPECT_TRUE(opened->payload.empty());

  const Bytes second = peer_reads(5 + 3 + 28);
  opened = opener.open(parse_incoming_header(second).value(), Bytes(second.begin() + 5, second.end()));
  ASSERT_TRUE(opened.has_value()) << "second record opens under sequence number 1";
  EXPECT_EQ(opened->payload, text_bytes("two"));
}

TEST_F(TransportTest, both_directions_sealed_between_transports) {
  auto a = ours();
  auto b = peer_transport();
  install_keys(*a, kAtoB, kBtoA);
  // The keys are crossed: what a sends under kAtoB, b must receive under kAtoB.
  install_keys(*b, kBtoA, kAtoB);
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes message = text_bytes(test::numbered("message ", i));
    ASSERT_TRUE(run(a->send_record(record(RecordType::ApplicationData, message))).has_value());
    auto at_b = run(b->recv_record());
    ASSERT_TRUE(at_b.has_value()) << failure_of(at_b);
    EXPECT_EQ(at_b->payload, message);
    // The header keeps the sealed length while the payload is already opened: "message 0" has 9
    // bytes, but the header says 37.
    EXPECT_EQ(at_b->header.length, message.size() + kSealOverhead);

    ASSERT_TRUE(run(b->send_record(record(RecordType::ApplicationData, message))).has_value());
    auto at_a = run(a->recv_record());
    ASSERT_TRUE(at_a.has_value()) << failure_of(at_a);
    EXPECT_EQ(at_a->payload, message);
  }
}

// A batch goes out in one write but stays a sequence of ordinary records: the peer reads the
// same records, in order, as from sends one by one, and the numbering runs on across batches.
TEST_F(TransportTest, batched_records_arrive_as_separate_records_in_order) {
  auto a = ours();
  auto b = peer_transport();
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plaintext");
    if (sealed) {
      install_keys(*a, kAtoB, kBtoA);
      install_keys(*b, kBtoA, kAtoB);
    }
    const std::size_t largest = sealed ? kMaxRecordPayload - kSealOverhead : kMaxRecordPayload;
    std::vector<Bytes> messages;
    for (const std::size_t length : {3u, 0u, 1000u})
      messages.push_back(Bytes(length, static_cast<std::uint8_t>(length)));
    messages.push_back(Bytes(largest, 7));
    messages.push_back(text_bytes("last"));
    std::vector<ByteView> views(messages.begin(), messages.end());
    ASSERT_TRUE(run(a->send_records(RecordType::ApplicationData, views)).has_value());

    // One payload too large refuses the whole batch: nothing written, no number used.
    const Bytes too_big(largest + 1, 1);
    EXPECT_EQ(failure_of(run(a->send_records(RecordType::ApplicationData, {views[0], too_big}))),
              "Protocol error: Record too large");
    ASSERT_TRUE(run(a->send_records(RecordType::ApplicationData, {})).has_value());
    ASSERT_TRUE(run(a->send_record(record(RecordType::ApplicationData, text_bytes("after")))).has_value());
    messages.push_back(text_bytes("after"));

    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      auto got = run(b->recv_record());
      ASSERT_TRUE(got.has_value()) << failure_of(got);
      EXPECT_EQ(got->header.record_type, RecordType::ApplicationData);
      EXPECT_EQ(got->header.length, messages[i].size() + (sealed ? kSealOverhead : 0));
      EXPECT_EQ(got->payload, messages[i]);
    }
  }
}

// The peer seals records itself so a test can replay, reorder or alter them on the wire.
class ForgedRecords : public TransportTest {
 protected:
  // The base SetUp must run first, since ours() takes the socket it connects. The sealer holds
  // kBtoA, the key this transport receives with, and seals in order, so wires_[i] carries sequence
  // number i.
  void SetUp() override {
    TransportTest::SetUp();
    transport_ = ours();
    install_keys(*transport_, kAtoB, kBtoA);
    sealer_.set_key(key(kBtoA));
    for (std::size_t i = 0; i < 3; ++i) {
      wires_.push_back(
          sealer_.seal(record(RecordType::ApplicationData, text_bytes(test::numbered("m", i)))).value());
    }
  }

  // Folds success and failure into one string, so a test can state either outcome in a single
  // comparison.
  std::string receive() {
    auto received = run(transport_->recv_record());
    return received ? std::string("opened ") + std::string(received->payload.begin(), received->payload.end())
                    : failure_of(received);
  }

  std::shared_ptr<TarnTransport> transport_;
  RecordSealer sealer_;
  std::vector<Bytes> wires_;
};

constexpr const char* kOpenFailure = "Crypto error: AES-256-GCM decryption failed: authentication failed";

// recv_some returns what recv_record would, call after call: the records that arrived whole
// together in one go, an incomplete one left for later, and an error behind good records
// held back for the next receive rather than costing those records.
TEST_F(ForgedRecords, receiving_some_gives_what_arrived_whole_and_holds_errors_back) {
  const auto names = [](const Result<std::vector<TarnRecord>>& got) {
    std::string out;
    if (!got) return failure_of(got);
    for (const TarnRecord& r : *got) out += std::string(r.payload.begin(), r.payload.end()) + " ";
    return out;
  };
  Bytes both = wires_[0];
  both.insert(both.end(), wires_[1].begin(), wires_[1].end());
  both.insert(both.end(), wires_[2].begin(), wires_[2].begin() + 10);  // the third is cut short
  peer_writes(both);
  EXPECT_EQ(names(run(transport_->recv_some())), "m0 m1 ");
  peer_writes(Bytes(wires_[2].begin() + 10, wires_[2].end()));
  EXPECT_EQ(names(run(transport_->recv_some())), "m2 ");

  // A good record, then one altered in transit, then another: the good one comes out, the
  // failure with the next call, and after it the stream is out of step as usual.
  Bytes bad = sealer_.seal(record(RecordType::ApplicationData, text_bytes("m3"))).value();
  Bytes altered = sealer_.seal(record(RecordType::ApplicationData, text_bytes("m4"))).value();
  altered.back() ^= 0x01;
  Bytes after = sealer_.seal(record(RecordType::ApplicationData, text_bytes("m5"))).value();
  bad.insert(bad.end(), altered.begin(), altered.end());
  bad.insert(bad.end(), after.begin(), after.end());
  peer_writes(bad);
  EXPECT_EQ(names(run(transport_->recv_some())), "m3 ");
  EXPECT_EQ(names(run(transport_->recv_some())), kOpenFailure);
}

TEST_F(ForgedRecords, in_order) {
  // The three records are on the wire before the first receive, so each read has to stop exactly
  // at a record boundary.
  for (const Bytes& wire : wires_) peer_writes(wire);
  EXPECT_EQ(receive(), "opened m0");
  EXPECT_EQ(receive(), "opened m1");
  EXPECT_EQ(receive(), "opened m2");
}

TEST_F(ForgedRecords, replayed_record_fails_and_so_does_everything_after) {
  peer_writes(wires_[0]);
  peer_writes(wires_[0]);
  // This is the genuine m1, sealed under number 1, yet it is refused as well: after a failed open
  // the receiver does not fall back into step.
  peer_writes(wires_[1]);
  EXPECT_EQ(receive(), "opened m0");
  EXPECT_EQ(receive(), kOpenFailure);
  EXPECT_EQ(receive(), kOpenFailure);
}

TEST_F(ForgedRecords, reordered_records_fail) {
  // m1 was sealed under number 1 but arrives where number 0 is expected. m0 then comes too late to
  // match.
  peer_writes(wires_[1]);
  peer_writes(wires_[0]);
  EXPECT_EQ(receive(), kOpenFailure);
  EXPECT_EQ(receive(), kOpenFailure);
}

TEST_F(ForgedRecords, altered_type_or_version_fails) {
  Bytes altered_type = wires_[0];
  // The sealed bytes are left alone and just the header changes, which shows that the header is
  // authenticated along with the payload.
  altered_type[0] = static_cast<std::uint8_t>(RecordType::Handshake);
  Bytes altered_version = wires_[1];
  // Byte 2 is the low half of the version, so 0x5410 becomes 0x5411.
  altered_version[2] ^= 0x01;
  peer_writes(altered_type);
  peer_writes(altered_version);
  EXPECT_EQ(receive(), kOpenFailure);
  EXPECT_EQ(receive(), kOpenFailure);
}

TEST_F(ForgedRecords, shortened_length_fails) {
  // One byte less announced and sent: the tag no longer matches the header.
  Bytes shortened(wires_[0].begin(), wires_[0].end() - 1);
  // "m0" seals to 30 bytes, so the low length byte goes from 0x1e to 0x1d with no borrow from the
  // high byte.
  shortened[4] = static_cast<std::uint8_t>(shortened[4] - 1);
  peer_writes(shortened);
  EXPECT_EQ(receive(), kOpenFailure);
}

TEST_F(ForgedRecords, payload_without_a_full_nonce) {
  // The length 0x000b announces 11 bytes, one short of the 12-byte nonce.
  peer_writes(from_hex("17 5410 000b 0000000000000000000000"));
  EXPECT_EQ(receive(), "Protocol error: Invalid encrypted payload");
  // No sequence number was used, so the first real record still opens.
  peer_writes(wires_[0]);
  EXPECT_EQ(receive(), "opened m0");
}

TEST_F(TransportTest, receive_limit_is_checked_before_the_payload_is_read) {
  auto transport = ours();
  Bytes largest = from_hex("16 5410 4000");
  // The header announces 0x4000, which is 16384 and the largest length accepted. resize keeps
  // those five bytes and fills the rest with 'a'.
  largest.resize(5 + 16384, 0x61);
  peer_writes(largest);
  auto received = run(transport->recv_record());
  ASSERT_TRUE(received.has_value()) << failure_of(received);
  EXPECT_EQ(received->payload.size(), 16384u);

  // The oversized header is refused; the bytes after it are the next record, unread.
  peer_writes(from_hex("16 5410 4001  16 5410 0001 7a"));
  EXPECT_EQ(failure_of(run(transport->recv_record())), "Protocol error: Record too large");
  received = run(transport->recv_record());
  ASSERT_TRUE(received.has_value()) << failure_of(received);
  EXPECT_EQ(received->payload, text_bytes("z"));
}

// Records read ahead of their turn: many in one segment, large ones straddling what one read
// takes in, and one split across two writes, all come out whole and in order.
TEST_F(TransportTest, records_arriving_together_or_in_pieces_come_out_whole) {
  auto transport = ours();
  std::vector<Bytes> payloads;
  Bytes wire;
  for (std::size_t i = 0; i < 12; ++i) {
    Bytes payload(i % 3 == 0 ? kMaxRecordPayload : i * 7, static_cast<std::uint8_t>(i));
    const Bytes record_wire = record(RecordType::ApplicationData, payload).to_bytes();
    wire.insert(wire.end(), record_wire.begin(), record_wire.end());
    payloads.push_back(std::move(payload));
  }
  const std::size_t cut = wire.size() - 3;  // the last record's payload comes later
  peer_writes(Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    auto received = run(transport->recv_record());
    ASSERT_TRUE(received.has_value()) << failure_of(received);
    EXPECT_EQ(received->payload, payloads[i]);
  }
  peer_writes(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()));
  auto last = run(transport->recv_record());
  ASSERT_TRUE(last.has_value()) << failure_of(last);
  EXPECT_EQ(last->payload, payloads.back());
}

TEST_F(TransportTest, send_limit_refuses_without_writing) {
  auto transport = ours();
  ASSERT_TRUE(run(transport->send_record(record(RecordType::ApplicationData, Bytes(16384, 1)))).has_value());
  EXPECT_EQ(peer_reads(5 + 16384).size(), 5u + 16384u);

  // The header claims a length of 1 while the payload has 16385 bytes, so the refusal must rest on
  // the real payload size.
  const TarnRecord too_big{{RecordType::ApplicationData, kRecordVersion, 1}, Bytes(16385, 1)};
  EXPECT_EQ(failure_of(run(transport->send_record(too_big))), "Protocol error: Record too large");
  ASSERT_TRUE(run(transport->send_record(record(RecordType::Handshake, text_bytes("ok")))).has_value());
  EXPECT_EQ(peer_reads(7), from_hex("16 5410 0002 6f6b")) << "nothing of the refused record was written";
}

TEST_F(TransportTest, sealed_send_limit_keeps_the_sequence) {
  auto transport = ours();
  install_keys(*transport, kAtoB, kBtoA);
  // Sealing adds 28 bytes, so 16357 would become 16385 and is refused, while 16356 becomes exactly
  // 16384 and is sent.
  EXPECT_EQ(failure_of(run(transport->send_record(record(RecordType::ApplicationData, Bytes(16357, 1))))),
            "Protocol error: Record too large");
  ASSERT_TRUE(run(transport->send_record(record(RecordType::ApplicationData, Bytes(16356, 2)))).has_value());

  const Bytes wire = peer_reads(5 + 16384);
  // A new opener starts at number 0, so it can open this record only if the refused one before it
  // did not advance the sender's count.
  RecordOpener opener;
  opener.set_key(key(kAtoB));
  auto opened = opener.open(parse_incoming_header(wire).value(), Bytes(wire.begin() + 5, wire.end()));
  ASSERT_TRUE(opened.has_value()) << "the refused record used no sequence number";
  EXPECT_EQ(opened->payload, Bytes(16356, 2));
}

TEST_F(TransportTest, stream_that_ends_inside_a_record) {
  struct Row {
    const char* name;
    Bytes bytes;
  };
  const Row rows[] = {
      {"no bytes at all", {}},
      {"inside the header", from_hex("16 54 10")},
      {"inside the payload", from_hex("16 5410 000a 01020304")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row needs a fresh pair, because the previous one gave its socket to a transport and
    // closed the peer.
    connect();
    auto transport = ours();
    if (!row.bytes.empty()) peer_writes(row.bytes);
    // Closing after the write lets the transport read the bytes first and then meet the end of the
    // stream. In the last row it gets 4 of the 10 announced bytes.
    peer_.close();
    auto received = run(transport->recv_record());
    ASSERT_FALSE(received.has_value());
    ASSERT_NE(received.error().io_error(), nullptr);
    EXPECT_EQ(*received.error().io_error(), (IoError{IoErrorKind::UnexpectedEof, "early eof"}));
    EXPECT_EQ(received.error().display(), "IO error: early eof");
  }
}

TEST_F(TransportTest, transport_without_an_open_stream) {
  // This socket was never opened; the pair connected by SetUp stays unused here.
  auto transport = TarnTransport::create(tcp::socket(ctx_));
  const IoError closed{IoErrorKind::NotConnected, "stream closed"};

  auto received = run(transport->recv_record());
  ASSERT_FALSE(received.has_value());
  ASSERT_NE(received.error().io_error(), nullptr);
  EXPECT_EQ(*received.error().io_error(), closed);

  // Sending reports the missing stream too, rather than claiming a record went out.
  auto sent = run(transport->send_record(record(RecordType::ApplicationData, text_bytes("lost"))));
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().io_error(), nullptr);
  EXPECT_EQ(*sent.error().io_error(), closed);
}

TEST_F(TransportTest, write_to_a_reset_connection_reports_the_os_error) {
  auto transport = ours();
  // Closing with a zero linger time resets the connection.
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();
  Result<void> sent;
  // A default Result<void> holds success, which lets the loop start. The system may accept a write
  // before it notices the reset, so sending is repeated up to 50 times until one fails.
  for (int i = 0; i < 50 && sent.has_value(); ++i) {
    sent = run(transport->send_record(record(RecordType::ApplicationData, Bytes(1000, 1))));
  }
  ASSERT_FALSE(sent.has_value());
  ASSERT_NE(sent.error().io_error(), nullptr);
  // The exact error may vary with when the reset is noticed, so the test asks just for a kind more
  // specific than Other.
  EXPECT_NE(sent.error().io_error()->kind, IoErrorKind::Other) << sent.error().display();
  EXPECT_NE(sent.error().display().find("(os error "), std::string::npos) << sent.error().display();
}

// After a write has failed the socket is dead, and the reactor may never report it ready
// again: a send that waited for it would wait for ever and hold up every send behind it.
TEST_F(TransportTest, a_failed_write_fails_every_later_send_at_once_and_ends_the_receive) {
  auto transport = ours();
  auto receiving = asio::co_spawn(ctx_, transport->recv_record(), asio::use_future);
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();  // a zero linger time resets the connection
  struct Outcome {
    std::optional<TarnError> first;
    std::vector<TarnError> later;
  };
  auto sender = [&]() -> asio::awaitable<Outcome> {
    Outcome outcome;
    for (int i = 0; i < 50 && !outcome.first; ++i) {
      auto sent = co_await transport->send_record(record(RecordType::ApplicationData, Bytes(1000, 1)));
      if (!sent) outcome.first = sent.error();
    }
    for (int i = 0; outcome.first && i < 8; ++i) {
      auto sent = co_await transport->send_record(record(RecordType::ApplicationData, Bytes(1000, 1)));
      outcome.later.push_back(sent ? TarnError::internal("sent into a dead socket") : sent.error());
    }
    co_return outcome;
  };
  auto sending = asio::co_spawn(ctx_, sender(), asio::use_future);
  ctx_.restart();
  std::thread loop([this] { ctx_.run(); });
  const bool sends_returned = sending.wait_for(velantra_testing::kPatience) == std::future_status::ready;
  const bool receive_returned = receiving.wait_for(velantra_testing::kPatience) == std::future_status::ready;
  if (!sends_returned || !receive_returned) ctx_.stop();
  loop.join();
  ASSERT_TRUE(sends_returned) << "a send waits on the dead socket";
  ASSERT_TRUE(receive_returned) << "the receive did not see the end of the stream";

  const Outcome outcome = sending.get();
  ASSERT_TRUE(outcome.first.has_value()) << "writes into a reset connection kept succeeding";
  ASSERT_NE(outcome.first->io_error(), nullptr) << outcome.first->display();
  for (const TarnError& later : outcome.later) EXPECT_EQ(later, *outcome.first) << later.display();
  EXPECT_FALSE(receiving.get().has_value());
}

TEST_F(TransportTest, one_send_and_one_receive_at_the_same_time) {
  auto a = ours();
  auto b = peer_transport();
  install_keys(*a, kAtoB, kBtoA);
  install_keys(*b, kBtoA, kAtoB);
  run(a->split());
  run(b->split());

  // A waits for a record while it sends; B answers only after it has received A's record.
  // If a waiting receive held up sending, this would never finish.
  auto b_side = [&]() -> asio::awaitable<std::string> {
    auto got = co_await b->recv_record();
    if (!got) co_return failure_of(got);
    auto sent = co_await b->send_record(record(RecordType::ApplicationData, text_bytes("pong")));
    co_return sent ? "answered" : failure_of(sent);
  };
  // The receive is started first, so it is already waiting when the send begins.
  auto a_received = asio::co_spawn(ctx_, a->recv_record(), asio::use_future);
  auto a_sent = asio::co_spawn(ctx_, a->send_record(record(RecordType::ApplicationData, text_bytes("ping"))),
                               asio::use_future);
  auto b_done = asio::co_spawn(ctx_, b_side(), asio::use_future);
  ctx_.restart();
  // Returns once the three coroutines have finished. The futures are read afterwards because this
  // thread drives the context, and a get() before it would block for good.
  ctx_.run();
  EXPECT_TRUE(a_sent.get().has_value());
  EXPECT_EQ(b_done.get(), "answered");
  auto pong = a_received.get();
  ASSERT_TRUE(pong.has_value()) << failure_of(pong);
  EXPECT_EQ(pong->payload, text_bytes("pong"));
}

TEST_F(TransportTest, overlapping_sends_still_reach_the_wire_in_sequence_order) {
  auto a = ours();
  auto b = peer_transport();
  install_keys(*a, kAtoB, kBtoA);
  install_keys(*b, kBtoA, kAtoB);
  constexpr int kRecords = 40;
  std::vector<std::future<Result<void>>> sends;
  for (int i = 0; i < kRecords; ++i) {
    // Large enough that writes do not complete at once and the sends really overlap.
    Bytes payload(12000, static_cast<std::uint8_t>(i));
    sends.push_back(
        asio::co_spawn(ctx_, a->send_record(record(RecordType::ApplicationData, payload)), asio::use_future));
  }
  // Records open only under consecutive sequence numbers, so two written in the wrong order would
  // show up here as a failed open. That is why a set is enough and arrival order is not compared.
  auto receiver = [&]() -> asio::awaitable<std::set<int>> {
    std::set<int> seen;
    for (int i = 0; i < kRecords; ++i) {
      auto got = co_await b->recv_record();
      if (!got) {
        ADD_FAILURE() << "record " << i << ": " << failure_of(got);
        // Stops at the first failure, since waiting for further records could leave the context
        // running forever.
        break;
      }
      seen.insert(got->payload.front());
    }
    co_return seen;
  };
  auto seen = asio::co_spawn(ctx_, receiver(), asio::use_future);
  // Two threads run the io_context, as in the connection's runtime.
  ctx_.restart();
  // With two threads in run(), completions of different sends can be handled in parallel, which
  // puts the ordering of sealing and writing under real contention.
  std::thread second_thread([this] { ctx_.run(); });
  ctx_.run();
  second_thread.join();
  for (auto& send : sends) EXPECT_TRUE(send.get().has_value());
  // 40 distinct numbers in the set mean that no record was lost and none was delivered twice.
  EXPECT_EQ(seen.get().size(), static_cast<std::size_t>(kRecords));
}

}  // namespace
}  // namespace tarn
