#include "brisel/tarn_transport.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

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
  EXPECT_EQ(got.error().kind, kind) << kind_name(got.error().kind);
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

TEST_F(BridgeOverLink, sends_after_the_connection_ended_fail_instead_of_hanging) {
  peer_->fail_receive(tarn::TarnError::io(tarn::IoErrorKind::UnexpectedEof, "early eof"));
  ASSERT_FALSE(transport_->recv_frame());
  // The receive pump has shut the runtime down; whichever send reaches the pump first finds
  // it unable to send, and from then on there is no pump.
  for (int i = 0; i < 3; ++i) {
    const auto sent = transport_->send_frame(message_frame("kelvor", "too late"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, IoErrorKind::BrokenPipe);
    EXPECT_TRUE(sent.error().text() == "TARN send reply closed" ||
                sent.error().text() == "TARN event loop gone")
        << sent.error().text();
  }
  EXPECT_EQ(transport_->send_frame(message_frame("kelvor", "later")).error().text(), "TARN event loop gone");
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

asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> refuse(std::string) {
  co_return std::unexpected(
      tarn::TarnError::io(tarn::IoErrorKind::ConnectionRefused, "Connection refused (os error 111)"));
}

asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> throw_in_connect(std::string) {
  throw std::runtime_error("broken invariant");
  co_return std::unexpected(tarn::TarnError::internal("unreachable"));
}

// Waits far longer than the bridge allows, as a peer that never answers the handshake.
asio::awaitable<tarn::Result<std::unique_ptr<MessageLink>>> never_answer(std::string) {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return std::unexpected(tarn::TarnError::timeout());
}

TEST(TarnTransportConnect, turns_a_failed_connection_into_connection_refused_with_the_tarn_text) {
  auto got = TarnTransport::connect("127.0.0.1:9", refuse);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::ConnectionRefused);
  EXPECT_EQ(got.error().text(), "TARN: " + tarn::TarnError::io(tarn::IoErrorKind::ConnectionRefused,
                                                               "Connection refused (os error 111)")
                                               .display());
}

TEST(TarnTransportConnect, an_exception_while_connecting_is_reported_as_a_fault) {
  auto got = TarnTransport::connect("127.0.0.1:9", throw_in_connect);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::Other);
  EXPECT_EQ(got.error().text(), "TARN connect thread panicked");
}

TEST(TarnTransportConnect, gives_up_after_five_seconds_and_abandons_the_attempt) {
  const auto started = std::chrono::steady_clock::now();
  auto got = TarnTransport::connect("127.0.0.1:9", never_answer);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(got.error().text(), "TARN handshake timeout (5s)");
  EXPECT_GE(waited, kTarnHandshakeTimeout);
  // The pending attempt is destroyed with the runtime rather than waited for.
  EXPECT_LT(waited, kTarnHandshakeTimeout + velantra_testing::kPatience);
}

}  // namespace
}  // namespace brisel
