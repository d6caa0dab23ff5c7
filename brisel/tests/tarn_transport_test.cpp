#include "brisel/tarn_transport.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "brisel/client.hpp"
#include "tarn/connection.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;

// The far end of an in-memory link, held by the test: it pushes what the bridge is to
// receive and reads what the bridge sent. It outlives the link, which the bridge owns.
class Peer {
 public:
  void deliver(Bytes message) { push(tarn::Result<Bytes>(std::move(message))); }
  void fail_receive(tarn::TarnError error) { push(tarn::Result<Bytes>(std::unexpected(std::move(error)))); }
  // fail_next_send makes the next send fail with the error; later sends go through.
  void fail_next_send(tarn::TarnError error) {
    std::lock_guard lock(mutex_);
    send_failure_ = std::move(error);
  }

  // wait_sent waits until the bridge has sent n messages and returns them all.
  std::vector<Bytes> wait_sent(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, velantra_testing::kPatience, [&] { return sent_.size() >= n; });
    return sent_;
  }
  bool link_destroyed() const { return link_destroyed_.load(); }

  // What the link does, on the runtime's workers.
  // next_for_bridge polls: the peer holds no object of the runtime, so it may outlive it.
  asio::awaitable<tarn::Result<Bytes>> next_for_bridge() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!to_bridge_.empty()) {
          tarn::Result<Bytes> item = std::move(to_bridge_.front());
          to_bridge_.pop_front();
          co_return item;
        }
      }
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  tarn::Result<void> take(Bytes message) {
    std::lock_guard lock(mutex_);
    if (send_failure_) {
      tarn::TarnError error = std::move(*send_failure_);
      send_failure_.reset();
      return std::unexpected(std::move(error));
    }
    sent_.push_back(std::move(message));
    arrived_.notify_all();
    return {};
  }
  void mark_destroyed() { link_destroyed_ = true; }

 private:
  void push(tarn::Result<Bytes> item) {
    std::lock_guard lock(mutex_);
    to_bridge_.push_back(std::move(item));
  }

  std::deque<tarn::Result<Bytes>> to_bridge_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> sent_;
  std::optional<tarn::TarnError> send_failure_;
  std::atomic<bool> link_destroyed_{false};
};

class FakeLink final : public MessageLink {
 public:
  explicit FakeLink(std::shared_ptr<Peer> peer) : peer_(std::move(peer)) {}
  ~FakeLink() override { peer_->mark_destroyed(); }
  asio::awaitable<tarn::Result<void>> send(Bytes message) override {
    co_return peer_->take(std::move(message));
  }
  asio::awaitable<tarn::Result<Bytes>> recv() override { return peer_->next_for_bridge(); }
  std::optional<tarn::crypto::CipherSuite> cipher_suite() const override {
    return tarn::crypto::CipherSuite::Kyber768Falcon512Aes256;
  }

 private:
  std::shared_ptr<Peer> peer_;
};

Frame message_frame(std::string_view channel, std::string_view body) {
  return msg_frame(channel, ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// A bridge over an in-memory link, as setup leaves it after a successful connect.
class BridgeOverLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto runtime = BridgeRuntime::start();
    ASSERT_TRUE(runtime);
    peer_ = std::make_shared<Peer>();
    auto transport = TarnTransport::setup(std::make_unique<FakeLink>(peer_), std::move(*runtime));
    ASSERT_TRUE(transport) << transport.error().text();
    transport_ = std::move(*transport);
  }
  // TearDown ends the connection, so that no pump outlives the test.
  void TearDown() override {
    transport_.reset();
    peer_->fail_receive(tarn::TarnError::connection_closed());
    EXPECT_TRUE(velantra_testing::eventually([&] { return peer_->link_destroyed(); }));
  }

  std::shared_ptr<Peer> peer_;
  std::unique_ptr<TarnTransport> transport_;
};

void expect_error(const Result<Frame>& got, IoErrorKind kind, std::string_view text) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, kind) << io_error_kind_name(got.error().kind);
  EXPECT_EQ(got.error().text(), text);
}

TEST_F(BridgeOverLink, reports_a_secure_transport_with_the_agreed_suite) {
  EXPECT_EQ(transport_->info(), (TransportInfo{.secure = true, .cipher_suite = "Kyber768Falcon512Aes256"}));
  EXPECT_EQ(transport_->clone_transport()->info(), transport_->info());
}

TEST_F(BridgeOverLink, sends_each_frame_as_one_message_also_from_two_threads) {
  const Frame first = message_frame("kelvor", "from one thread");
  const Frame second = message_frame("news", "and from another");
  std::unique_ptr<TarnTransport> clone = transport_->clone_transport();
  std::thread other([&] { EXPECT_TRUE(clone->send_frame(second)); });
  EXPECT_TRUE(transport_->send_frame(first));
  other.join();

  const std::vector<Bytes> sent = peer_->wait_sent(2);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<Frame> decoded;
  for (const Bytes& message : sent) {
    auto frame = Frame::decode(message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(message.size(), frame->payload.size() + kFrameOverhead)
        << "one frame per message, nothing more";
    decoded.push_back(*frame);
  }
  EXPECT_TRUE(std::ranges::count(decoded, first) == 1 && std::ranges::count(decoded, second) == 1);
}

TEST_F(BridgeOverLink, decodes_one_frame_per_message_and_ignores_what_follows_it) {
  const Frame frame = message_frame("kelvor", "hello");
  Bytes message = frame.encode();
  message.insert(message.end(), {0xde, 0xad});
  peer_->deliver(message);
  auto got = transport_->recv_frame();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, frame);
}

TEST_F(BridgeOverLink, a_malformed_message_is_an_error_of_its_own_and_the_next_one_still_arrives) {
  struct Row {
    const char* name;
    Bytes message;
    std::string text;
  };
  Bytes bad_version = message_frame("c", "b").encode();
  bad_version[0] = 2;
  const Row rows[] = {
      {"empty", {}, "frame too short"},
      {"37 bytes", Bytes(37, 0x01), "frame too short"},
      {"unsupported version", bad_version, "unsupported version: 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_->deliver(row.message);
    expect_error(transport_->recv_frame(), IoErrorKind::InvalidData, row.text);
  }
  const Frame frame = message_frame("kelvor", "after the bad ones");
  peer_->deliver(frame.encode());
  auto got = transport_->recv_frame();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, frame);
}

TEST_F(BridgeOverLink, a_receive_error_is_reported_once_then_nothing_more_arrives) {
  const Frame frame = message_frame("kelvor", "last words");
  peer_->deliver(frame.encode());
  peer_->fail_receive(tarn::TarnError::io(tarn::IoErrorKind::UnexpectedEof, "early eof"));

  auto got = transport_->recv_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame) << "messages before the error are delivered first";
  const std::string closed =
      "TARN recv: " + tarn::TarnError::io(tarn::IoErrorKind::UnexpectedEof, "early eof").display();
  expect_error(transport_->recv_frame(), IoErrorKind::BrokenPipe, closed);
  expect_error(transport_->recv_frame(), IoErrorKind::BrokenPipe, "TARN recv gone");
  expect_error(transport_->recv_frame(), IoErrorKind::BrokenPipe, "TARN recv gone");
}

// expect_sends_fail_once_the_runtime_is_down: after a receive error the receive pump shuts
// the runtime down. A send that reaches the send pump before that may still go out; once it
// has, every send fails at once (none hangs): the one the pump holds with its reply channel
// closed, later ones finding no pump.
void expect_sends_fail_once_the_runtime_is_down(TarnTransport& transport) {
  const auto send_fails_as_the_end_of_the_pump = [&] {
    const auto sent = transport.send_frame(message_frame("kelvor", "too late"));
    if (sent) return false;
    EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe);
    EXPECT_TRUE(sent.error().text() == "TARN send reply closed" ||
                sent.error().text() == "TARN event loop gone")
        << sent.error().text();
    return true;
  };
  ASSERT_TRUE(velantra_testing::eventually(send_fails_as_the_end_of_the_pump));
  EXPECT_TRUE(send_fails_as_the_end_of_the_pump());
  // Once the pump has let go of the command channel, nothing even reaches it.
  ASSERT_TRUE(velantra_testing::eventually([&] {
    const auto sent = transport.send_frame(message_frame("kelvor", "later"));
    return !sent && sent.error().text() == "TARN event loop gone";
  }));
}

TEST_F(BridgeOverLink, sends_after_the_connection_ended_fail_instead_of_hanging) {
  peer_->fail_receive(tarn::TarnError::io(tarn::IoErrorKind::UnexpectedEof, "early eof"));
  ASSERT_FALSE(transport_->recv_frame());
  expect_sends_fail_once_the_runtime_is_down(*transport_);
}

TEST_F(BridgeOverLink, a_clone_sends_but_receives_nothing) {
  std::unique_ptr<TarnTransport> clone = transport_->clone_transport();
  expect_error(clone->recv_frame(), IoErrorKind::BrokenPipe, "TARN recv gone");

  const Frame frame = message_frame("kelvor", "through the clone");
  ASSERT_TRUE(clone->send_frame(frame));
  const std::vector<Bytes> sent = peer_->wait_sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], frame.encode());

  // What arrives goes to the transport connect returned, not to the clone.
  peer_->deliver(frame.encode());
  auto got = transport_->recv_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame);
}

TEST_F(BridgeOverLink, a_failed_send_is_reported_and_the_connection_goes_on) {
  const tarn::TarnError refused = tarn::TarnError::protocol("Record too large");
  peer_->fail_next_send(refused);
  const auto failed = transport_->send_frame(message_frame("kelvor", "refused"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(failed.error().text(), "TARN send: " + refused.display());

  EXPECT_TRUE(transport_->send_frame(message_frame("kelvor", "accepted")));
  EXPECT_EQ(peer_->wait_sent(1).size(), 1u);
}

TEST_F(BridgeOverLink, refuses_a_payload_the_length_field_cannot_hold_before_sending) {
  Frame huge = message_frame("kelvor", "");
  huge.payload.resize(kMaxFramePayload + 1);
  const auto sent = transport_->send_frame(huge);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoErrorKind::InvalidInput);
  EXPECT_TRUE(transport_->send_frame(message_frame("kelvor", "small")));
  EXPECT_EQ(peer_->wait_sent(1).size(), 1u);
}

TEST_F(BridgeOverLink, close_succeeds_and_changes_nothing) {
  EXPECT_TRUE(transport_->close());
  EXPECT_TRUE(transport_->close());
  const Frame frame = message_frame("kelvor", "still here");
  ASSERT_TRUE(transport_->send_frame(frame));
  EXPECT_EQ(peer_->wait_sent(1).size(), 1u);
  peer_->deliver(frame.encode());
  auto got = transport_->recv_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame);
}

TEST_F(BridgeOverLink, the_connection_is_let_go_once_every_transport_is_gone_and_a_message_arrives) {
  std::unique_ptr<TarnTransport> clone = transport_->clone_transport();
  transport_.reset();
  // The clone still sends over the connection.
  ASSERT_TRUE(clone->send_frame(message_frame("kelvor", "from the clone")));
  clone.reset();
  // The receive pump waits in the receive until something arrives; with nobody to take it,
  // it lets go of the connection.
  EXPECT_FALSE(peer_->link_destroyed());
  peer_->deliver(message_frame("kelvor", "for nobody").encode());
  EXPECT_TRUE(velantra_testing::eventually([&] { return peer_->link_destroyed(); }));
}

// --- connect ---

asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> throw_in_connect(std::string) {
  throw std::runtime_error("broken invariant");
  co_return std::unexpected(tarn::TarnError::internal("unreachable"));
}

TEST(TarnTransportConnect, an_exception_while_connecting_is_reported_as_a_fault) {
  auto got = TarnTransport::connect("127.0.0.1:9", throw_in_connect);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::Other);
  EXPECT_EQ(got.error().text(), "TARN connect thread panicked");
}

TEST(TarnTransportConnect, a_refused_connection_is_connection_refused_with_the_tarn_text) {
  velantra_testing::RefusingPort refusing;
  auto got = TarnTransport::connect("127.0.0.1:" + std::to_string(refusing.port()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(got.error().text(), "TARN: IO error: Connection refused (os error 111)");
}

TEST(TarnTransportConnect, a_listener_that_never_answers_times_out_after_five_seconds) {
  // The kernel completes the TCP connection from the backlog; nobody ever reads or answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = velantra_testing::bind_loopback(listener);
  ASSERT_EQ(::listen(listener, 4), 0);

  const auto started = std::chrono::steady_clock::now();
  auto got = TarnTransport::connect("127.0.0.1:" + std::to_string(port));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(got.error().text(), "TARN handshake timeout (5s)");
  EXPECT_GE(waited, kTarnHandshakeTimeout);
  // The attempt is abandoned, not waited for.
  EXPECT_LT(waited, kTarnHandshakeTimeout + velantra_testing::kPatience);
}

// The relay's side of one Tarn connection, driven by the test: accepts one connection,
// answers its handshake, then sends, receives or closes when told.
class TarnResponder {
 public:
  TarnResponder() : runtime_(start_runtime()), acceptor_(runtime_->context(), loopback()) {}
  ~TarnResponder() {
    if (accepting_.joinable()) accepting_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // accept_in_background answers the next connection's handshake on a thread of its own, so
  // that the test's thread can block in the bridge's connect meanwhile.
  void accept_in_background() {
    accepting_ = std::thread([this] {
      auto accepted = runtime_->run(accept_one());
      ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().display() : "runtime gone");
      connection_.emplace(std::move(**accepted));
    });
  }
  void wait_accepted() {
    if (accepting_.joinable()) accepting_.join();
    ASSERT_TRUE(connection_.has_value());
  }

  void send(Bytes message) {
    auto sent = runtime_->run(connection_->send(std::move(message)));
    ASSERT_TRUE(sent && *sent);
  }
  tarn::Result<Bytes> recv() { return *runtime_->run(connection_->recv()); }
  // close ends the connection: the bridge sees the end of the stream.
  void close() { connection_.reset(); }
  // binding: the responder's handshake transcript digest.
  [[nodiscard]] Bytes binding() const {
    const auto digest = connection_->transcript_digest();
    return Bytes(digest.begin(), digest.end());
  }

 private:
  static std::shared_ptr<BridgeRuntime> start_runtime() {
    auto runtime = BridgeRuntime::start();
    EXPECT_TRUE(runtime);
    return std::move(*runtime);
  }
  static asio::ip::tcp::endpoint loopback() { return {asio::ip::address_v4::loopback(), 0}; }

  asio::awaitable<tarn::Result<tarn::TarnConnection>> accept_one() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(tarn::TarnError::io(tarn::IoError::from_error_code(ec)));
    co_return co_await tarn::TarnConnection::accept(std::move(socket));
  }

  // Declared first: the acceptor and the connection are bound to its io_context and go first.
  std::shared_ptr<BridgeRuntime> runtime_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<tarn::TarnConnection> connection_;
  std::thread accepting_;
};

class BridgeOverTarn : public ::testing::Test {
 protected:
  void SetUp() override {
    responder_.accept_in_background();
    auto connected = TarnTransport::connect(responder_.address());
    ASSERT_TRUE(connected) << connected.error().text();
    transport_ = std::move(*connected);
    responder_.wait_accepted();
  }

  TarnResponder responder_;
  std::unique_ptr<TarnTransport> transport_;
};

TEST_F(BridgeOverTarn, carries_frames_both_ways_one_message_each_and_names_the_suite) {
  EXPECT_EQ(transport_->info(), (TransportInfo{.secure = true, .cipher_suite = "Kyber768Falcon512Aes256"}));

  const Frame first = message_frame("kelvor", "one");
  const Frame second = message_frame("kelvor", "two");
  std::unique_ptr<TarnTransport> clone = transport_->clone_transport();
  std::thread other([&] { EXPECT_TRUE(clone->send_frame(second)); });
  EXPECT_TRUE(transport_->send_frame(first));
  other.join();
  std::vector<Frame> arrived;
  for (int i = 0; i < 2; ++i) {
    auto message = responder_.recv();
    ASSERT_TRUE(message) << message.error().display();
    auto frame = Frame::decode(*message);
    ASSERT_TRUE(frame);
    EXPECT_EQ(message->size(), frame->payload.size() + kFrameOverhead);
    arrived.push_back(*frame);
  }
  EXPECT_TRUE(std::ranges::count(arrived, first) == 1 && std::ranges::count(arrived, second) == 1);

  responder_.send(first.encode());
  auto got = transport_->recv_frame();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, first);
}

// Identity proofs over Tarn sign the handshake's transcript digest; the bridge hands the one
// both ends agreed on to its reader and to every clone.
TEST_F(BridgeOverTarn, binds_to_the_handshake_both_ends_agreed_on) {
  const Bytes binding = transport_->channel_binding();
  EXPECT_EQ(binding.size(), 48u);
  EXPECT_EQ(binding, responder_.binding());
  EXPECT_EQ(transport_->clone_transport()->channel_binding(), binding);
}

// The largest frame one record holds goes out; one byte more is a fault of that frame alone,
// refused before it reaches the record layer, and the connection carries the next one.
TEST_F(BridgeOverTarn, a_frame_larger_than_a_record_is_refused_alone) {
  Frame largest = message_frame("kelvor", "");
  largest.payload.resize(kMaxDeliverablePayload, 'a');
  Frame too_large = largest;
  too_large.payload.push_back('b');

  const auto refused = transport_->send_frame(too_large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().text(), "frame too large for one Tarn record: 16357 bytes (limit 16356)");

  ASSERT_TRUE(transport_->send_frame(largest));
  auto message = responder_.recv();
  ASSERT_TRUE(message) << message.error().display();
  EXPECT_EQ(*message, largest.encode()) << "nothing of the refused frame went out";
}

TEST_F(BridgeOverTarn, a_short_message_is_frame_too_short) {
  responder_.send(Bytes(37, 0x01));
  expect_error(transport_->recv_frame(), IoErrorKind::InvalidData, "frame too short");
}

TEST_F(BridgeOverTarn, the_relay_closing_is_reported_once_then_nothing_more_arrives) {
  responder_.close();
  expect_error(transport_->recv_frame(), IoErrorKind::BrokenPipe, "TARN recv: IO error: early eof");
  expect_error(transport_->recv_frame(), IoErrorKind::BrokenPipe, "TARN recv gone");
  expect_sends_fail_once_the_runtime_is_down(*transport_);
}

}  // namespace
}  // namespace brisel

namespace brisel {
namespace {

std::size_t entries_in(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The relay drops the link while several threads send through one client: every send
// returns, the writer lock is free again, the loss reaches the reader, and once the client is
// gone no thread or socket of the connection is left.
TEST(BridgeLinkDropped, every_sender_returns_and_nothing_of_the_connection_is_left) {
  TarnResponder responder;
  const std::size_t threads_before = entries_in("/proc/self/task");
  const std::size_t files_before = entries_in("/proc/self/fd");
  responder.accept_in_background();
  auto reader = TarnTransport::connect(responder.address());
  ASSERT_TRUE(reader) << reader.error().text();
  responder.wait_accepted();
  std::unique_ptr<TarnTransport> writer = (*reader)->clone_transport();
  auto client = std::make_shared<Client>(Identity{}, std::move(writer), std::move(*reader));

  constexpr int kSenders = 4;
  std::mutex mutex;
  std::condition_variable finished;
  int returned = 0;
  std::atomic<int> delivered{0};
  std::vector<std::thread> senders;
  const Bytes body(4000, 'x');
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      while (client->send_msg("kelvor", body)) ++delivered;
      std::lock_guard lock(mutex);
      ++returned;
      finished.notify_all();
    });
  }
  ASSERT_TRUE(velantra_testing::eventually([&] { return delivered.load() >= 8; }));
  responder.close();  // with unread records waiting, the relay's end resets the connection

  bool all_returned = false;
  {
    std::unique_lock lock(mutex);
    all_returned = finished.wait_for(lock, velantra_testing::kPatience, [&] { return returned == kSenders; });
  }
  for (std::thread& sender : senders) {
    if (all_returned) {
      sender.join();
    } else {
      sender.detach();
    }
  }
  ASSERT_TRUE(all_returned) << "a send waits on the dropped link";

  // Nobody holds the writer lock: one more send returns, with an error.
  EXPECT_FALSE(client->send_msg("kelvor", body));
  auto lost = client->recv();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, IoErrorKind::BrokenPipe) << lost.error().text();

  client.reset();
  EXPECT_TRUE(velantra_testing::eventually([&] { return entries_in("/proc/self/task") <= threads_before; }))
      << entries_in("/proc/self/task") << " threads, " << threads_before << " before";
  EXPECT_TRUE(velantra_testing::eventually([&] { return entries_in("/proc/self/fd") <= files_before; }))
      << entries_in("/proc/self/fd") << " descriptors, " << files_before << " before";
}

}  // namespace
}  // namespace brisel
