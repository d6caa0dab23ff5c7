#pragma once

// Shared pieces of the application tests: recording stand-ins for the clipboard and the
// subscription threads, and an App over fresh cells.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel) override {
    {
      std::lock_guard lock(mutex_);
      names_.push_back(channel);
    }
    if (forward_) threads_.subscribe(std::move(client), std::move(channel));
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  bool forward_;
  ThreadSubscriber threads_;
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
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

struct Fixture {
  explicit Fixture(std::string relay_host = "127.0.0.1", bool forward_subscriptions = false)
      : subscriber(std::make_shared<RecordingSubscriber>(forward_subscriptions)),
        app(cells, std::move(relay_host), AppServices{.clipboard = clipboard, .subscriber = subscriber}) {}

  SharedCells cells = SharedCells::make();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingSubscriber> subscriber;
  App app;
};

}  // namespace kelvor::test
