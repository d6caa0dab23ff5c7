// Sends through the network side: the front end's calls never wait for the relay, each
// message shows "sending…" until its outcome comes back, and an outcome marks it sent, not
// sent (a fault of that message alone) or puts it back in the outbox (a broken connection).

#include "kelvor/send_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor/app.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

// A connection whose writes wait at a gate the test opens, and fail as scripted.
class GatedLink {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    bool closing = false;
    std::size_t waiting = 0;  // writes held at the gate
    std::deque<brisel::IoError> failures;
    // The texts of the channel messages written, and "subscribe NAME" for subscriptions.
    std::vector<std::string> sent;
  };

  class Side final : public brisel::Transport {
   public:
    explicit Side(std::shared_ptr<State> state) : state_(std::move(state)) {}
    brisel::Result<void> send_frame(const brisel::Frame& frame) override {
      std::unique_lock lock(state_->mutex);
      ++state_->waiting;
      state_->changed.notify_all();
      // Bounded only so that a failing test ends; the gate opens long before.
      state_->changed.wait_for(lock, velantra_testing::kPatience,
                               [&] { return state_->open || state_->closing; });
      --state_->waiting;
      if (!state_->failures.empty()) {
        brisel::IoError error = std::move(state_->failures.front());
        state_->failures.pop_front();
        return std::unexpected(std::move(error));
      }
      const auto zero = std::find(frame.payload.begin(), frame.payload.end(), 0);
      if (frame.is(brisel::FrameType::Msg) && zero != frame.payload.end()) {
        state_->sent.emplace_back(zero + 1, frame.payload.end());
      } else if (frame.is(brisel::FrameType::Subscribe) && !frame.payload.empty()) {
        state_->sent.push_back("subscribe " + std::string(frame.payload.begin() + 1, frame.payload.end()));
      }
      return {};
    }
    brisel::Result<brisel::Frame> recv_frame() override {
      return brisel::io_error(brisel::IoErrorKind::UnexpectedEof, "closed");
    }
    brisel::Result<void> close() override { return {}; }
    brisel::TransportInfo info() const override { return {}; }

   private:
    std::shared_ptr<State> state_;
  };

  explicit GatedLink(const brisel::Identity& identity)
      : client(std::make_shared<brisel::Client>(identity, std::make_unique<Side>(state_),
                                                std::make_unique<Side>(state_))) {}
  ~GatedLink() {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
  }

  void close_gate() { set_open(false); }
  void open_gate() { set_open(true); }
  void fail_next(brisel::IoError error) {
    std::lock_guard lock(state_->mutex);
    state_->failures.push_back(std::move(error));
  }
  // wait_held: true once a write waits at the closed gate.
  bool wait_held() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, velantra_testing::kPatience, [&] { return state_->waiting > 0; });
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }

 private:
  void set_open(bool open) {
    std::lock_guard lock(state_->mutex);
    state_->open = open;
    state_->changed.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  std::shared_ptr<brisel::Client> client;
};

brisel::Identity identity_of(std::uint8_t fill) {
  brisel::Identity id{};
  id.fill(fill);
  return id;
}

// An App adopted over a gated connection of a reconnecting worker, sending through a queue.
class SendThroughQueue : public ::testing::Test {
 protected:
  SendThroughQueue() {
    f.cells.link->set_reconnects(true);
    f.cells.identity_slot->set(identity_text(own));
    f.cells.client_slot->set(link.client);
    f.cells.link->hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  // settled runs frames until nothing is in flight (true) or the patience runs out.
  bool settled() {
    return velantra_testing::eventually([&] {
      f.app.begin_frame();
      return f.app.sending() == 0;
    });
  }
  const ChatMessage& shown(std::size_t i) { return f.app.history.at("kelvor").at(i); }

  std::shared_ptr<SendQueue> queue = SendQueue::start();
  test::Fixture f{"127.0.0.1", false, TransportPolicy::SecureThenPlain, {}, queue};
  brisel::Identity own = identity_of(0x11);
  GatedLink link{own};
};

TEST_F(SendThroughQueue, a_stuck_relay_holds_up_no_call_of_the_front_end) {
  link.close_gate();
  for (const char* text : {"one", "two", "three"}) {
    const auto sent = f.app.send_to("kelvor", text);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, Delivery::Queued);
  }
  ASSERT_TRUE(link.wait_held());
  // The write is stuck; frames still run, and the messages show as on their way.
  f.app.begin_frame();
  f.app.input = "typed meanwhile";
  f.app.send();
  f.app.begin_frame();
  ASSERT_EQ(f.app.history.at("kelvor").size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(shown(i).pending);
    EXPECT_FALSE(shown(i).not_sent);
  }
  EXPECT_EQ(f.app.outbox_size(), 4u);

  link.open_gate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(link.sent(), (std::vector<std::string>{"one", "two", "three", "typed meanwhile"}));
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(shown(i).pending);
    EXPECT_FALSE(shown(i).not_sent);
  }
  EXPECT_EQ(f.app.outbox_size(), 0u);
}

TEST_F(SendThroughQueue, more_than_the_queue_holds_waits_in_the_outbox_and_keeps_its_order) {
  link.close_gate();
  std::vector<std::string> typed;
  for (std::size_t i = 0; i < kSendQueueCapacity + 10; ++i) {
    typed.push_back("message " + std::to_string(i));
    ASSERT_TRUE(f.app.send_to("kelvor", typed.back()));
  }
  f.app.begin_frame();
  EXPECT_EQ(f.app.outbox_size(), typed.size());
  link.open_gate();
  ASSERT_TRUE(velantra_testing::eventually([&] {
    f.app.begin_frame();
    return f.app.outbox_size() == 0;
  }));
  EXPECT_EQ(link.sent(), typed);
}

// A subscription made through the queue reaches the relay before a message sent after it,
// so the relay routes that message to the new channel.
TEST_F(SendThroughQueue, a_subscription_through_the_queue_goes_ahead_of_later_messages) {
  test::Fixture app_f{"127.0.0.1", false, TransportPolicy::SecureThenPlain, {}, queue};
  AppServices services{.clipboard = nullptr,
                       .subscriber = std::make_shared<QueueSubscriber>(queue),
                       .clock = {},
                       .send_queue = queue};
  App app(app_f.cells, "127.0.0.1", services);
  app_f.cells.identity_slot->set(identity_text(own));
  app_f.cells.client_slot->set(link.client);
  app_f.cells.link->hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
  app_f.cells.connected->store(true);
  app.begin_frame();

  link.close_gate();
  ASSERT_TRUE(app.send_to("kelvor", "before"));
  app.select_channel("news");
  ASSERT_TRUE(app.send_to("news", "after"));
  link.open_gate();
  ASSERT_TRUE(velantra_testing::eventually([&] {
    app.begin_frame();
    return app.outbox_size() == 0 && queue->idle();
  }));
  EXPECT_EQ(link.sent(), (std::vector<std::string>{"before", "subscribe news", "after"}));
}

// What one failed write means for its message and for the ones behind it.
TEST_F(SendThroughQueue, an_outcome_marks_only_its_own_message) {
  struct Row {
    const char* name;
    brisel::IoError error;
    bool connection_broken;
  };
  const Row rows[] = {
      // A frame the transport cannot carry (over Tarn: larger than one record) is a fault of
      // that message alone.
      {"too large for a record",
       {brisel::IoErrorKind::InvalidInput, "frame too large for one Tarn record: 16357 bytes (limit 16356)"},
       false},
      {"broken connection",
       {brisel::IoErrorKind::BrokenPipe, "TARN send: IO error: Broken pipe (os error 32)"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Fixture app_f{"127.0.0.1", false, TransportPolicy::SecureThenPlain, {}, SendQueue::start()};
    GatedLink gated{own};
    app_f.cells.link->set_reconnects(true);
    app_f.cells.identity_slot->set(identity_text(own));
    app_f.cells.client_slot->set(gated.client);
    app_f.cells.link->hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
    app_f.cells.connected->store(true);
    App& app = app_f.app;
    app.begin_frame();

    gated.close_gate();
    gated.fail_next(row.error);
    ASSERT_TRUE(app.send_to("kelvor", "first"));
    ASSERT_TRUE(app.send_to("kelvor", "second"));
    gated.open_gate();
    ASSERT_TRUE(velantra_testing::eventually([&] {
      app.begin_frame();
      return app.sending() == 0;
    }));
    const auto& kept = app.history.at("kelvor");
    ASSERT_EQ(kept.size(), 2u);
    if (row.connection_broken) {
      // The loss is reported, and both wait, in order and still "sending…", for the next
      // connection; nothing is marked not sent.
      EXPECT_TRUE(app.reconnecting);
      EXPECT_EQ(app.cells.link->loss_of(1), row.error.text());
      EXPECT_EQ(app.outbox_size(), 2u);
      EXPECT_TRUE(kept[0].pending && kept[1].pending);
      EXPECT_FALSE(kept[0].not_sent || kept[1].not_sent);
    } else {
      // Marked not sent with the reason; the connection stays and the next one goes out.
      EXPECT_FALSE(app.reconnecting);
      EXPECT_FALSE(app.cells.link->loss_of(1));
      EXPECT_TRUE(kept[0].not_sent);
      EXPECT_FALSE(kept[0].pending);
      EXPECT_EQ(app.status_detail, "Send failed: " + row.error.text());
      EXPECT_FALSE(kept[1].not_sent || kept[1].pending);
      EXPECT_EQ(gated.sent(), (std::vector<std::string>{"second"}));
    }
  }
}

}  // namespace
}  // namespace kelvor
