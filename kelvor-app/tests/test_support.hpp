#pragma once

// Shared pieces of the application tests: recording stand-ins for the clipboard and the
// subscription threads, and an App over fresh cells.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel/client.hpp"
#include "brisel/transport.hpp"
#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"

namespace kelvor::test {

class RecordingClipboard final : public Clipboard {
 public:
  void set_text(const std::string& text) override { texts_.push_back(text); }
  [[nodiscard]] const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::vector<std::string> texts_;
};

// Records every subscription asked for and, when forward is set, makes it for real on a
// subscription thread.
class RecordingSubscriber final : public ChannelSubscriber {
 public:
  explicit RecordingSubscriber(bool forward = false) : forward_(forward) {}
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                 std::optional<brisel::ReplaySince> since) override {
    {
      std::lock_guard lock(mutex_);
      names_.push_back(channel);
      sinces_.push_back(since);
    }
    if (forward_) threads_.subscribe(std::move(client), std::move(channel), since);
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  // What each subscription asked the relay's log for, in the order of names().
  [[nodiscard]] std::vector<std::optional<brisel::ReplaySince>> sinces() const {
    std::lock_guard lock(mutex_);
    return sinces_;
  }

 private:
  bool forward_;
  ThreadSubscriber threads_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<std::optional<brisel::ReplaySince>> sinces_;
};

inline ChatMessage message_on(const std::string& channel, const std::string& text) {
  return ChatMessage{.sender = "00000000", .text = text, .time = "12:00", .channel = channel};
}

// The connection worker on its own thread, as the program runs it, but joined at the end:
// a thread still winding down when the test process exits would leave the random source's
// per-thread state behind for the leak checker.
class WorkerThread {
 public:
  WorkerThread(const RelayConfig& config, const SharedCells& cells)
      : thread_([config, cells] { run_connection_worker(config, cells); }) {}
  ~WorkerThread() { thread_.join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

 private:
  std::thread thread_;
};

// A reconnecting connection worker on its own thread, as App::start runs it, stopped and
// joined at the end. By default it retries quickly: a test waits for a reconnect, not for
// the usual backoff.
inline ReconnectSettings quick_reconnect(std::chrono::milliseconds first = std::chrono::milliseconds(20)) {
  return ReconnectSettings{
      .enabled = true,
      .backoff = {.first = first, .cap = std::max(first, std::chrono::milliseconds(200)), .jitter = 0.0},
      .jitter = [] { return 0.0; }};
}

class ReconnectingWorker {
 public:
  ReconnectingWorker(const RelayConfig& config, const SharedCells& cells,
                     ReconnectSettings settings = quick_reconnect())
      : link_(cells.link), thread_([config, cells, settings = std::move(settings)] {
          run_connection_worker(config, cells, TransportPolicy::SecureThenPlain, make_kem_keypair, settings);
        }) {}
  ~ReconnectingWorker() {
    link_->stop();
    thread_.join();
  }
  ReconnectingWorker(const ReconnectingWorker&) = delete;
  ReconnectingWorker& operator=(const ReconnectingWorker&) = delete;

 private:
  std::shared_ptr<LinkControl> link_;
  std::thread thread_;
};

// A connection without a network: frames sent are recorded, and receiving hands out the
// frames queued for it, then fails as a closed connection would.
class ScriptedLink {
 public:
  struct State {
    std::mutex mutex;
    std::vector<brisel::Frame> sent;
    std::deque<brisel::Frame> incoming;
    // What the connection says it runs over (plain, by default).
    brisel::TransportInfo info{};
  };

  class Side final : public brisel::Transport {
   public:
    explicit Side(std::shared_ptr<State> state) : state_(std::move(state)) {}
    brisel::Result<void> send_frame(const brisel::Frame& frame) override {
      std::lock_guard lock(state_->mutex);
      state_->sent.push_back(frame);
      return {};
    }
    brisel::Result<brisel::Frame> recv_frame() override {
      std::lock_guard lock(state_->mutex);
      if (state_->incoming.empty()) return brisel::io_error(brisel::IoErrorKind::UnexpectedEof, "closed");
      brisel::Frame frame = std::move(state_->incoming.front());
      state_->incoming.pop_front();
      return frame;
    }
    brisel::Result<void> close() override { return {}; }
    brisel::TransportInfo info() const override { return state_->info; }

   private:
    std::shared_ptr<State> state_;
  };

  explicit ScriptedLink(const brisel::Identity& identity, brisel::TransportInfo info = {})
      : state_(make_state(std::move(info))),
        client(std::make_shared<brisel::Client>(identity, std::make_unique<Side>(state_),
                                                std::make_unique<Side>(state_))) {}

  // announce has the relay announce a peer's key, and lets the client take it in.
  void announce(const brisel::Identity& owner, brisel::ByteView key) {
    {
      std::lock_guard lock(state_->mutex);
      state_->incoming.push_back(brisel::publish_key_frame(owner, key));
    }
    EXPECT_TRUE(client->recv().has_value());
  }
  // receive has the relay send a frame that yields no event (a delivery record, say), and
  // lets the client take it in: recv reads it and then meets the end of the script.
  void receive(brisel::Frame frame) {
    queue(std::move(frame));
    EXPECT_FALSE(client->recv().has_value());
  }
  // queue puts a frame in the script for the client to receive later.
  void queue(brisel::Frame frame) {
    std::lock_guard lock(state_->mutex);
    state_->incoming.push_back(std::move(frame));
  }
  [[nodiscard]] std::vector<brisel::Frame> sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
  }

 private:
  static std::shared_ptr<State> make_state(brisel::TransportInfo info) {
    auto state = std::make_shared<State>();
    state->info = std::move(info);
    return state;
  }
  std::shared_ptr<State> state_;

 public:
  std::shared_ptr<brisel::Client> client;
};

struct Fixture {
  explicit Fixture(std::string relay_host = "127.0.0.1", bool forward_subscriptions = false,
                   TransportPolicy policy = TransportPolicy::SecureThenPlain,
                   std::function<SteadyTime()> clock = {}, std::shared_ptr<SendQueue> send_queue = {},
                   std::uint32_t history_on_join = 0)
      : subscriber(std::make_shared<RecordingSubscriber>(forward_subscriptions)),
        app(cells, std::move(relay_host),
            AppServices{.clipboard = clipboard,
                        .subscriber = subscriber,
                        .clock = std::move(clock),
                        .send_queue = std::move(send_queue),
                        .history_on_join = history_on_join},
            policy) {}

  SharedCells cells = SharedCells::make();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingSubscriber> subscriber;
  App app;
};

}  // namespace kelvor::test
