/*
 * Runs Client against a real loopback socket whose other end the test plays itself, and checks
 * both the events that recv returns and the frames the client writes. The fixture connects first
 * and accepts second, on one thread; after that the peer's sends wait in the kernel until the
 * client reads them, and the reverse. Since recv blocks when nothing is reportable, tests of
 * dropped or silently recorded frames send a notice behind them. Tests that need two calls at once
 * start a second thread, and failures of the transport itself are played by a stub without a
 * socket.
 */
#include "brisel/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "velantra_pqc/kem.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace brisel {
namespace {

// A relay stand-in: one listening socket on an ephemeral loopback port and the one
// connection it accepted, driven byte by byte by the test.
class SocketPeer {
 public:
  SocketPeer()
      : listen_fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(velantra_testing::bind_loopback(listen_fd_)) {
    // Once the socket listens, the kernel completes a handshake by itself. That is why a client
    // can finish connecting on the same thread before accept is called.
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
  }
  ~SocketPeer() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    ::close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Blocks until a client has connected, so call it after the connect. The accepted connection
  // becomes the one that the read and write helpers use.
  void accept() { conn_fd_ = ::accept(listen_fd_, nullptr, nullptr); }

  // Expects one send to take all the bytes, which holds for the small frames used here. A failed
  // ASSERT leaves only this helper; the calling test goes on.
  void write(const Bytes& bytes) {
    ASSERT_EQ(::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(const Frame& f) { write(f.encode()); }

  // Blocks until a whole frame has arrived. It parses with the same read_frame as the client's
  // transport, so a malformed frame comes back as that function's error, while both a closed
  // connection and a failed recv are reported as UnexpectedEof.
  Result<Frame> read() {
    return read_frame([this](std::span<std::uint8_t> out) -> Result<void> {
      std::size_t got = 0;
      while (got < out.size()) {
        const ssize_t n = ::recv(conn_fd_, out.data() + got, out.size() - got, 0);
        if (n <= 0) return io_error(IoErrorKind::UnexpectedEof, "closed");
        got += static_cast<std::size_t>(n);
      }
      return {};
    });
  }

  void close_connection() {
    ::close(conn_fd_);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another open file.
    conn_fd_ = -1;
  }

 private:
  // Declared before port_ because members are initialized in this order and bind_loopback needs
  // the socket to exist.
  int listen_fd_;
  std::uint16_t port_;
  int conn_fd_ = -1;
};

// Repeats one byte through the whole identity, so identities made from different fills differ and
// are easy to tell apart in a failure message.
Identity identity_of(std::uint8_t fill) {
  Identity id;
  id.fill(fill);
  return id;
}

// Takes any type number and payload, so a test can send frames that the regular builders would not
// produce, such as a direct message that is too short.
Frame raw(std::uint8_t type, Bytes payload) {
  Frame f;
  f.frame_type = type;
  f.payload = std::move(payload);
  return f;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ClientOverTcp : public ::testing::Test {
 protected:
  // The connect returns while the connection is still in the listen queue; accept then picks it
  // up. A failed ASSERT here makes gtest skip the test body, so client_ is set in every test that
  // runs.
  void SetUp() override {
    auto c = Client::connect_tcp(peer_.address(), me_);
    ASSERT_TRUE(c) << c.error().message;
    client_ = *c;
    peer_.accept();
  }

  // Members are destroyed in reverse order, so the fixture drops its client before the peer closes
  // its sockets.
  SocketPeer peer_;
  Identity me_ = identity_of(0xA1);
  std::shared_ptr<Client> client_;
};

TEST_F(ClientOverTcp, dispatches_each_frame_type_and_drops_malformed_ones) {
  const Identity other = identity_of(0xB2);
  // A dropped frame yields no event, and recv would then block for good. This notice follows each
  // row's frame so that recv has something to return.
  const Frame sentinel = raw(5, Bytes{'e', 'n', 'd'});
  struct Row {
    const char* name;
    Frame frame;
    std::optional<Event> expected;  // nullopt: dropped, the sentinel comes next
  };
  // A channel message splits at its first zero byte: 00 41 is an empty channel with body 41, and
  // 'a' 'b' has no split and is dropped. A bad byte in the channel turns into U+FFFD, while the
  // same byte in the body is kept. A direct message starts with two 32-byte identities, recipient
  // then writer, so 64 bytes are an empty body and 63 are too few. A key announcement needs at
  // least one byte after its 32-byte owner, so 32 is dropped and 33 accepted.
  const Row rows[] = {
      {"empty channel name", raw(1, Bytes{0x00, 0x41}), Event{Event::Message{"", Bytes{0x41}, {}}}},
      {"channel message", msg_frame(std::string_view("room"), Bytes{'h', 'i'}),
       Event{Event::Message{"room", Bytes{'h', 'i'}, {}}}},
      {"channel message naming its writer", msg_frame(std::string_view("room"), Bytes{'h', 'i'}, other),
       Event{Event::Message{"room", Bytes{'h', 'i'}, other}}},
      {"invalid UTF-8 in channel", raw(1, Bytes{'a', 0xFF, 'b', 0x00, 0xFF}),
       Event{Event::Message{"a\xEF\xBF\xBD"
                            "b",
                            Bytes{0xFF},
                            {}}}},
      {"message without separator", raw(1, Bytes{'a', 'b'}), std::nullopt},
      {"empty message payload", raw(1, Bytes{}), std::nullopt},
      {"dm of exactly 64 bytes", dm_frame(me_, other, Bytes{}), Event{Event::Dm{other, Bytes{}}}},
      {"dm with body", dm_frame(me_, other, Bytes{1, 2}), Event{Event::Dm{other, Bytes{1, 2}}}},
      {"dm of 63 bytes", raw(2, Bytes(63, 0xA1)), std::nullopt},
      {"dm for someone else", dm_frame(other, other, Bytes{1}), std::nullopt},
      {"key of 32 bytes", raw(3, Bytes(32, 0xB2)), std::nullopt},
      {"key of 33 bytes", raw(3, concat({other, Bytes{9}})), Event{Event::PeerKey{other, Bytes{9}}}},
      {"notice", raw(5, Bytes{'x'}), Event{Event::Notice{Bytes{'x'}}}},
      {"type 4", raw(4, Bytes{1}), std::nullopt},
      {"type 6", raw(6, Bytes{1}), std::nullopt},
      {"type 7", raw(7, Bytes{1}), std::nullopt},
      {"type 8", raw(8, Bytes{1}), std::nullopt},
      {"type 17", raw(17, Bytes{}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_.send(row.frame);
    peer_.send(sentinel);
    auto first = client_->recv();
    ASSERT_TRUE(first) << first.error().message;
    // With an event expected, the sentinel must come second, which shows that the frame gave
    // exactly one event. Otherwise the sentinel comes first. Either way the connection is empty
    // again for the next row.
    if (row.expected) {
      EXPECT_EQ(*first, *row.expected);
      auto second = client_->recv();
      ASSERT_TRUE(second);
      EXPECT_EQ(*second, Event{Event::Notice{sentinel.payload}});
    } else {
      EXPECT_EQ(*first, Event{Event::Notice{sentinel.payload}});
    }
  }
}

// Reading a frame decides nothing by itself: a ping is only reported (the pong is the
// caller's), a challenge comes back as its nonce, and a proof or anything unframed is nothing.
TEST(EventFromFrame, hands_back_what_the_caller_must_act_on) {
  const Identity me = identity_of(0xA1);
  ChallengeNonce nonce{};
  nonce.fill(0x5C);
  const Inbound challenge = event_from_frame(challenge_frame(nonce), me);
  ASSERT_TRUE(std::holds_alternative<ChallengeNonce>(challenge));
  EXPECT_EQ(std::get<ChallengeNonce>(challenge), nonce);

  const Inbound ping = event_from_frame(ping_frame(), me);
  ASSERT_TRUE(std::holds_alternative<Event>(ping));
  EXPECT_EQ(std::get<Event>(ping), Event{Event::Ping{}});

  const Inbound proof = event_from_frame(proof_frame(IdentityProof{me, ProofSignature{}}), me);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(proof));
  Frame unknown;
  unknown.frame_type = 9;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(event_from_frame(unknown, me)));
  // A subscription is something a client sends; arriving at one it yields nothing, even when it
  // carries the client's own identity.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(event_from_frame(subscribe_inbox_frame(me), me)));
}

TEST_F(ClientOverTcp, ping_is_answered_with_exactly_one_pong) {
  peer_.send(ping_frame());
  // The test makes no call to answer the ping. The pong that the peer reads below is written by
  // the client on its own, and the ping is still reported as an event.
  auto event = client_->recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<Event::Ping>(event->value));
  auto pong = peer_.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->encode(), pong_frame().encode());
  // Nothing else follows the pong: the next frame the peer reads is the one sent next.
  ASSERT_TRUE(client_->send_msg("after", Bytes{}));
  auto next = peer_.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->frame_type, 1);
}

TEST_F(ClientOverTcp, later_key_announcement_replaces_the_earlier) {
  const Identity owner = identity_of(0xC3);
  peer_.send(publish_key_frame(owner, Bytes{1, 1}));
  peer_.send(publish_key_frame(owner, Bytes{2, 2, 2}));
  // Each announcement is reported as its own event, so two calls are needed before the second key
  // can have replaced the first.
  ASSERT_TRUE(client_->recv());
  ASSERT_TRUE(client_->recv());
  EXPECT_EQ(client_->peer_key(owner), (Bytes{2, 2, 2}));
  // One entry shows that the second key took the first one's place instead of being added beside
  // it.
  EXPECT_EQ(client_->peer_keys().size(), 1u);
  EXPECT_EQ(client_->peer_key(identity_of(0x01)), std::nullopt);
}

TEST_F(ClientOverTcp, sends_the_frames_the_relay_expects) {
  const Identity to = identity_of(0xD4);
  ASSERT_TRUE(client_->subscribe_channel("kelvor"));
  ASSERT_TRUE(client_->subscribe_dm());
  ASSERT_TRUE(client_->publish_key(Bytes{5, 5}));
  ASSERT_TRUE(client_->send_msg("kelvor", Bytes{'h'}));
  ASSERT_TRUE(client_->send_dm(to, Bytes{'s'}));
  const Frame expected[] = {
      subscribe_channel_frame("kelvor"), subscribe_inbox_frame(me_), publish_key_frame(me_, Bytes{5, 5}),
      msg_frame(std::string_view("kelvor"), Bytes{'h'}, me_), dm_frame(to, me_, Bytes{'s'})};
  // The five calls above have already returned, and their frames wait in the socket in call order.
  // Reading them back one at a time checks that order as well as the bytes.
  for (const Frame& want : expected) {
    auto got = peer_.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->encode(), want.encode());
    // Only the channel message names its writer in the trailer; the others name theirs in the
    // payload, or have none, and keep it empty.
    EXPECT_EQ(got->trailer, got->is(FrameType::Msg) ? me_ : Trailer{}) << int{got->frame_type};
  }
  // Only the two subscriptions leave a filter, in the order they were made; publishing a key and
  // sending messages add none. The direct message filter holds the client's own identity.
  EXPECT_EQ(client_->filters(),
            (std::vector<Filter>{Filter{Filter::Channel{Bytes{'k', 'e', 'l', 'v', 'o', 'r'}}},
                                 Filter{Filter::Dm{me_}}}));
  EXPECT_FALSE(client_->transport_info().secure);
}

// asleep tells whether thread `tid` of this process is asleep in the kernel.
bool asleep(pid_t tid) {
  // If the thread is gone the file cannot be opened, the line stays empty and the answer is false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may itself hold any byte.
  const auto name_end = line.rfind(')');
  // Skips the parenthesis and one space. In "7 (a) b) S 1" the last parenthesis is at index 7 and
  // the state at 9; searching for the first one would stop inside the name.
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

TEST_F(ClientOverTcp, send_completes_while_another_thread_waits_in_recv) {
  // Zero means that the receiver has not started yet; no thread has that id.
  std::atomic<pid_t> receiver_tid{0};
  auto receiver = std::async(std::launch::async, [this, &receiver_tid] {
    receiver_tid = ::gettid();
    return client_->recv();
  });
  // The receiver is blocked on a silent connection; a send must not wait for it. The thread
  // notes its id just before recv, so once it sleeps it sleeps inside recv.
  ASSERT_TRUE(velantra_testing::eventually([&] {
    const pid_t tid = receiver_tid.load();
    return tid != 0 && asleep(tid);
  }));
  // If sending and receiving shared a lock, this call would never return: the receiver holds its
  // place in recv until the peer writes, and the peer writes only further down.
  ASSERT_TRUE(client_->send_msg("kelvor", Bytes{'x'}));
  auto got = peer_.read();
  ASSERT_TRUE(got);
  // The payload is the channel name, the zero byte that ends it, and the body.
  EXPECT_EQ(got->payload, (Bytes{'k', 'e', 'l', 'v', 'o', 'r', 0, 'x'}));
  // Releases the receiver. Without a frame to return, its recv would go on waiting and get() with
  // it.
  peer_.send(raw(5, Bytes{}));
  EXPECT_TRUE(receiver.get());
}

TEST_F(ClientOverTcp, stream_errors_reach_the_caller) {
  // The leading 2 is read as the frame's version and refused, so recv returns an error instead of
  // an event.
  peer_.write({2, 1, 0, 0, 0, 0});
  auto bad = client_->recv();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unsupported version: 2");

  peer_.close_connection();
  // A failed recv does not bar the next one: this call goes back to the socket, finds it closed,
  // and reports the end of the stream as its own kind of error.
  auto eof = client_->recv();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, IoErrorKind::UnexpectedEof);
}

TEST_F(ClientOverTcp, oversized_payload_is_refused_before_anything_is_written) {
  Bytes huge(kMaxFramePayload + 1, 0x55);
  auto r = client_->send_msg("", ByteView(huge).subspan(1));  // channel "" + zero byte makes it exactly +1
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  // The refused message must leave no bytes in the stream. If part of it had been written, the
  // peer would read that here in place of the "ok" frame.
  ASSERT_TRUE(client_->send_msg("ok", Bytes{}));
  auto got = peer_.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, (Bytes{'o', 'k', 0}));
}

// A transport whose sends always fail, to watch what the client records.
class FailingTransport final : public Transport {
 public:
  // Both directions fail with the same kind and text, so a test can recognize the error after it
  // has passed through the client.
  Result<void> send_frame(const Frame&) override { return io_error(IoErrorKind::BrokenPipe, "gone"); }
  Result<Frame> recv_frame() override { return io_error(IoErrorKind::BrokenPipe, "gone"); }
  Result<void> close() override { return {}; }
  TransportInfo info() const override { return {}; }
};

// Delivery records: positions go to the next channel or direct message of their length only,
// acknowledgements and the end of a replay are events, and the hello's answer is kept.
TEST_F(ClientOverTcp, pairs_positions_with_the_message_they_describe) {
  const Identity other = identity_of(0xB2);
  const Frame room = msg_frame(std::string_view("room"), Bytes{'h', 'i'});
  // A position is matched by payload length. The room frame has 7 bytes, "room" plus a zero byte
  // plus "hi"; the direct message has 65, two identities of 32 and one byte of body. So dm_at does
  // not fit the room message.
  const auto len = [](const Frame& f) { return static_cast<std::uint32_t>(f.payload.size()); };
  const DeliveredAt at{{5, 9}, true, MessageId{1}, len(room)};
  const Frame dm = dm_frame(me_, other, Bytes{7});
  const DeliveredAt dm_at{{5, 10}, false, MessageId{}, len(dm)};
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    Event expected;
  };
  // The rows share one connection and run in order, so a position wrongly kept from one row would
  // show up in the next message that has its length.
  const std::vector<Row> rows = {
      {"position then message", {delivery_frame(at), room}, Event{Event::Message{"room", Bytes{'h', 'i'}, {}, at}}},
      {"a ping between them", {delivery_frame(at), ping_frame(), room},
       Event{Event::Message{"room", Bytes{'h', 'i'}, {}, at}}},
      {"direct message", {delivery_frame(dm_at), dm}, Event{Event::Dm{other, Bytes{7}, dm_at}}},
      {"position of another length", {delivery_frame(dm_at), room}, Event{Event::Message{"room", Bytes{'h', 'i'}}}},
      {"message without a position", {room}, Event{Event::Message{"room", Bytes{'h', 'i'}}}},
      {"acknowledgement", {delivery_frame(SendAck{MessageId{3}, AckStatus::Refused, {}, "dm_not_proven"})},
       Event{Event::Ack{SendAck{MessageId{3}, AckStatus::Refused, {}, "dm_not_proven"}}}},
      {"end of a replay", {delivery_frame(ReplayDone{4})}, Event{Event::ReplayEnd{4}}},
      {"other uses of type 6", {raw(6, Bytes{1}), room}, Event{Event::Message{"room", Bytes{'h', 'i'}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Frame& f : row.frames) peer_.send(f);
    auto event = client_->recv();
    ASSERT_TRUE(event) << event.error().message;
    // The ping is reported ahead of the message, so its pong is read off and recv called again.
    // The message must still have its position: a ping in between does not use it up.
    if (std::holds_alternative<Event::Ping>(event->value)) {
      ASSERT_TRUE(peer_.read());  // the pong
      event = client_->recv();
      ASSERT_TRUE(event);
    }
    EXPECT_EQ(*event, row.expected);
  }
  // A position is used once: the next message has none.
  peer_.send(delivery_frame(at));
  // The first of two equal messages takes the position. Both have the matching length, so only the
  // rule of single use can leave the second without one.
  peer_.send(room);
  peer_.send(room);
  ASSERT_TRUE(client_->recv());
  EXPECT_EQ(*client_->recv(), (Event{Event::Message{"room", Bytes{'h', 'i'}}}));
}

TEST_F(ClientOverTcp, tagged_sends_and_replay_requests_go_right_before_their_frame) {
  const Identity other = identity_of(0xB2);
  const MessageId id{9, 9};
  const ReplaySince since{{3, 4}, 10};
  ASSERT_TRUE(client_->say_delivery_hello());
  ASSERT_TRUE(client_->send_msg_tagged("room", Bytes{'x'}, id));
  ASSERT_TRUE(client_->send_dm_tagged(other, Bytes{'y'}, id));
  ASSERT_TRUE(client_->subscribe_channel_since("room", since));
  ASSERT_TRUE(client_->subscribe_dm_since(since));
  // Five calls give nine frames: one for the hello and two for each other call. The companion must
  // come directly before the frame it belongs to, and the same id may tag both a channel message
  // and a direct one.
  const std::vector<Frame> expected = {
      delivery_frame(DeliveryHello{}),       delivery_frame(MessageTag{id}),
      msg_frame(std::string_view("room"), Bytes{'x'}, me_),
      delivery_frame(MessageTag{id}),        dm_frame(other, me_, Bytes{'y'}),
      delivery_frame(since),                 subscribe_channel_frame("room"),
      delivery_frame(since),                 subscribe_inbox_frame(me_),
  };
  for (const Frame& f : expected) {
    auto got = peer_.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->encode(), f.encode());
  }
  // A subscription with a replay point is recorded like a plain one, one filter for the channel
  // and one for the inbox.
  EXPECT_EQ(client_->filters().size(), 2u);
}

// A signature goes with the next message only, whatever comes between; the client hands it
// on unchecked, so nothing about it is trusted before the application verifies it.
TEST_F(ClientOverTcp, pairs_signatures_with_the_next_message) {
  const Identity other = identity_of(0xB2);
  const Frame room = msg_frame(std::string_view("room"), Bytes{'h', 'i'});
  const MessageSignature signature{.writer = other, .id = MessageId{1}, .signature = {}};
  const SignatureRecord record = signature;
  // The rest is filler, because the client hands a sealed signature on without opening it. Bytes 2
  // and 3 hold the ciphertext length, low byte first, so 1 and 0 mean one byte.
  Bytes sealed_bytes(40, 0x50);
  sealed_bytes[1] = 0x51;
  sealed_bytes[2] = 1;  // a one-byte ciphertext: the smallest sealed message
  sealed_bytes[3] = 0;
  const SignatureRecord sealed_record = SealedSignature{sealed_bytes};
  const Frame dm = dm_frame(me_, other, Bytes{7});
  Event::Message signed_room{"room", Bytes{'h', 'i'}};
  signed_room.signature = record;
  Event::Dm signed_dm{other, Bytes{7}};
  signed_dm.signature = sealed_record;
  struct Row {
    const char* name;
    std::vector<Frame> frames;
    Event expected;
  };
  // The order of the rows matters. The second row sends three frames but reads only the notice,
  // and the third sends none and reads the message left over, which must still have its signature.
  // "used once" relies on the row before it having used the signature up. In "the later of two"
  // the second record replaces the first. The malformed record is a bare label with nothing behind
  // it, so the message after it has no signature.
  const std::vector<Row> rows = {
      {"signature then message", {signature_frame(record), room}, Event{signed_room}},
      {"a notice between them",
       {signature_frame(record), notice_frame("n"), room},
       Event{Event::Notice{Bytes{'n'}}}},
      {"message after the notice", {}, Event{signed_room}},
      {"sealed signature then direct message", {signature_frame(sealed_record), dm}, Event{signed_dm}},
      {"the later of two",
       {signature_frame(SealedSignature{sealed_bytes}), signature_frame(record), room},
       Event{signed_room}},
      {"used once", {room}, Event{Event::Message{"room", Bytes{'h', 'i'}}}},
      {"malformed record",
       {raw(6, Bytes(kSignatureLabel.begin(), kSignatureLabel.end())), room},
       Event{Event::Message{"room", Bytes{'h', 'i'}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Frame& f : row.frames) peer_.send(f);
    auto event = client_->recv();
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(*event, row.expected);
  }
}

// Signatures go only to a relay that answered the hello, each right before its message and
// tag, and cover what the digest names; a direct message's only when its key is given.
TEST_F(ClientOverTcp, signs_what_it_sends_once_the_relay_answered_the_hello) {
  const Identity other = identity_of(0xB2);
  // Declared before the client because the signing callback refers to both of them and must not
  // outlive them.
  std::vector<ProofDigest> signed_digests;
  std::mutex signed_mutex;
  auto c = Client::connect_tcp(peer_.address(), me_, [&](const ProofDigest& digest) {
    std::lock_guard lock(signed_mutex);
    signed_digests.push_back(digest);
    // The same bytes are returned for any digest, so the frames can be compared with fixed values,
    // while the digests are collected and checked on their own at the end.
    ProofSignature s{};
    s.fill(0xEE);
    return std::optional<ProofSignature>(s);
  });
  ASSERT_TRUE(c);
  std::shared_ptr<Client> signer = *c;
  // From here the peer talks to this second client; the fixture's own client takes no further
  // part.
  peer_.accept();
  // Before the hello: nothing but the message.
  ASSERT_TRUE(signer->send_msg("room", Bytes{'a'}));
  auto first = peer_.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->encode(), msg_frame(std::string_view("room"), Bytes{'a'}, me_).encode());

  peer_.send(delivery_frame(DeliveryHello{1}));
  // The hello's answer gives no event of its own. The notice behind it lets recv return, and by
  // then the answer has been taken in and the epoch is set.
  peer_.send(notice_frame("n"));
  ASSERT_TRUE(signer->recv());
  ASSERT_TRUE(signer->delivery_epoch());

  // The test keeps the secret key, so it can open the sealed signature the way a recipient would.
  auto kem = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
  ASSERT_TRUE(kem);
  const MessageId id{5};
  ASSERT_TRUE(signer->send_msg_tagged("room", Bytes{'b'}, id));
  // Sent without the recipient's key, so no signature goes with it, although the relay has
  // answered the hello. The next message passes the key and gets one.
  ASSERT_TRUE(signer->send_dm(other, Bytes{'c'}));
  ASSERT_TRUE(signer->send_dm(other, Bytes{'d'}, kem->public_key.bytes));

  ProofSignature fixed{};
  fixed.fill(0xEE);
  const MessageSignature channel_signature{.writer = me_, .id = id, .signature = fixed};
  const std::vector<Frame> expected_channel = {signature_frame(channel_signature),
                                               delivery_frame(MessageTag{id}),
                                               msg_frame(std::string_view("room"), Bytes{'b'}, me_)};
  for (const Frame& f : expected_channel) {
    auto got = peer_.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->encode(), f.encode());
  }
  // Nothing may precede this message: a signature frame for it would be read here and fail the
  // comparison.
  auto unsigned_dm = peer_.read();
  ASSERT_TRUE(unsigned_dm);
  EXPECT_EQ(unsigned_dm->encode(), dm_frame(other, me_, Bytes{'c'}).encode());
  auto sealed = peer_.read();
  ASSERT_TRUE(sealed);
  const ReadSignature read = read_signature(sealed->payload);
  ASSERT_EQ(read.kind, SignaturePayload::Record);
  // This message was sent without a tag, so the opened signature has no id, unlike the channel
  // signature above, which names the tagged one.
  EXPECT_EQ(open_signature(std::get<SealedSignature>(read.record), kem->secret_key.bytes()),
            (MessageSignature{.writer = me_, .id = std::nullopt, .signature = fixed}));
  auto dm = peer_.read();
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->encode(), dm_frame(other, me_, Bytes{'d'}).encode());

  const Bytes b{'b'}, d{'d'};
  std::lock_guard lock(signed_mutex);
  // Exactly two digests, for 'b' and 'd' in sending order. The message sent before the hello and
  // the direct message without a key never reached the signing callback.
  EXPECT_EQ(
      signed_digests,
      (std::vector<ProofDigest>{
          message_digest(
              {.direct = false, .channel = "room", .recipient = {}, .writer = me_, .id = id, .body = b}),
          message_digest(
              {.direct = true, .channel = {}, .recipient = other, .writer = me_, .id = {}, .body = d})}));
}

TEST_F(ClientOverTcp, keeps_the_relays_answer_to_the_hello) {
  EXPECT_EQ(client_->delivery_epoch(), std::nullopt);
  peer_.send(delivery_frame(DeliveryHello{77}));
  peer_.send(raw(5, Bytes{'e'}));
  // The reader's recv takes in the hello while this thread waits for it. The notice sent behind
  // the hello lets that recv return, so the join does not hang.
  std::thread reader([&] { (void)client_->recv(); });
  EXPECT_EQ(client_->wait_for_delivery_hello(velantra_testing::kPatience), std::optional<std::uint64_t>(77));
  reader.join();
  EXPECT_EQ(client_->delivery_epoch(), std::optional<std::uint64_t>(77));
}

TEST_F(ClientOverTcp, nobody_waits_for_a_hello_once_the_connection_ended) {
  // It does not matter whether the close comes before or after this recv starts, since a closed
  // connection reads as ended in both cases. Once recv has failed, the wait must give up with no
  // epoch.
  std::thread reader([&] { EXPECT_FALSE(client_->recv()); });
  peer_.close_connection();
  EXPECT_EQ(client_->wait_for_delivery_hello(velantra_testing::kPatience), std::nullopt);
  reader.join();
}

TEST(Client, failed_subscription_is_not_recorded) {
  Client client(identity_of(1), std::make_unique<FailingTransport>(), std::make_unique<FailingTransport>());
  auto r = client.subscribe_channel("kelvor");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "gone");
  EXPECT_FALSE(client.subscribe_dm());
  // A filter may be recorded only after its frame was sent. Both subscriptions failed here, so the
  // list must be empty.
  EXPECT_TRUE(client.filters().empty());
}

TEST(Client, connection_errors) {
  const velantra_testing::RefusingPort refusing;
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());

  struct Row {
    std::string address;
    IoErrorKind kind;
  };
  const Row rows[] = {
      {refused, IoErrorKind::ConnectionRefused},      {"no-port", IoErrorKind::InvalidInput},
      {"127.0.0.1:99999", IoErrorKind::InvalidInput}, {"127.0.0.1:", IoErrorKind::InvalidInput},
      {"[::1:80", IoErrorKind::InvalidInput},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto c = Client::connect_tcp(row.address, identity_of(1));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, row.kind) << c.error().message;
  }
}

TEST(Client, secure_transport_is_not_available_yet) {
  auto tarn = Client::connect_tarn("127.0.0.1:4433", identity_of(1));
  ASSERT_FALSE(tarn);
  EXPECT_EQ(tarn.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(Transport, split_host_port_accepts_names_and_bracketed_v6) {
  // Splitting is text work and resolves nothing, so the name need not exist. The port stays a
  // string, and the brackets around a v6 address are not part of the host.
  auto a = split_host_port("relay.example:7780");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "relay.example");
  EXPECT_EQ(a->port, "7780");
  auto b = split_host_port("[::1]:4433");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, "4433");
}

}  // namespace
}  // namespace brisel
