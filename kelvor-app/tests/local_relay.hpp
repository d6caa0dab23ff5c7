#pragma once

// A real relay for the application's tests: the relay server's core running in the test
// process on an ephemeral loopback port, and a second user connected to it with a plain
// relay client.

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "brisel/client.hpp"
#include "kelvor/relay_config.hpp"
#include "kelvor_relay/relay.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor::test {

inline brisel::Bytes bytes_of(std::string_view text) {
  return brisel::Bytes(text.begin(), text.end());
}
inline std::string text_of(const brisel::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Whether a LocalRelay serves the Tarn secure transport.
enum class Tarn {
  Refused,  // its Tarn port refuses, as a relay without the secure transport does
  Served,   // on a free port, with one signing identity made ahead
};

class LocalRelay {
 public:
  // Ports of 0 are the kernel's choice; velantra_testing::stable_port() gives ones that a
  // restart can take again.
  explicit LocalRelay(Tarn tarn = Tarn::Refused, std::uint16_t tcp_port = 0, std::uint16_t tarn_port = 0)
      : tarn_mode_(tarn) {
    start(tcp_port, tarn_port);
  }
  // LocalRelay on a given TCP port; velantra_testing::stable_port() gives one that a restart
  // can take again.
  explicit LocalRelay(std::uint16_t tcp_port) : tarn_mode_(Tarn::Refused) { start(tcp_port, 0); }
  ~LocalRelay() { stop(); }
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  // stop closes every connection, which ends the receive threads of connected clients.
  void stop() {
    if (relay_) relay_->stop();
  }

  // start_again starts a stopped relay anew on the ports it had, with nothing remembered:
  // no subscriptions, no keys, as after a restart of the relay program.
  void start_again() {
    stop();
    relay_.reset();
    start(port_, tarn_port_);
  }
  // start_again with the secure transport served or not; a Tarn port it had stays the same.
  void start_again(Tarn tarn) {
    tarn_mode_ = tarn;
    start_again();
  }

  // config: where the application finds this relay. Without the secure transport its Tarn
  // port refuses, as a relay without it would.
  [[nodiscard]] RelayConfig config() const {
    const std::uint16_t tarn_port = tarn_port_ != 0 ? tarn_port_ : tarn_.port();
    return RelayConfig{.host = "127.0.0.1", .tcp_port = port_, .tarn_port = tarn_port};
  }
  [[nodiscard]] kelvor_relay::RelayStats stats() const { return relay_->stats(); }

 private:
  void start(std::uint16_t port, std::uint16_t tarn_port) {
    kelvor_relay::Options options;
    options.host = "127.0.0.1";
    options.tcp_port = port;
    if (tarn_mode_ == Tarn::Served) {
      options.tarn_port = tarn_port;
      options.tarn.identity_pool = 1;
    } else {
      options.tarn_port = std::nullopt;
    }
    auto log =
        std::make_shared<spdlog::logger>("test-relay", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto started = kelvor_relay::Relay::start(options, std::move(log));
    if (!started) {
      ADD_FAILURE() << "relay did not start: " << started.error().text();
      return;
    }
    relay_ = std::move(*started);
    port_ = relay_->tcp_port();
    // A relay restarted without Tarn keeps the port for a later restart with it.
    if (relay_->tarn_port() != 0) tarn_port_ = relay_->tarn_port();
  }

  Tarn tarn_mode_;
  velantra_testing::RefusingPort tarn_;
  std::unique_ptr<kelvor_relay::Relay> relay_;
  std::uint16_t port_ = 0;
  std::uint16_t tarn_port_ = 0;
};

// Another user of the relay: a relay client whose received channel and direct messages are
// queued by a reader thread. The reader holds its own shares of the client and the queue, so it may
// outlive this object; it ends when the relay closes the connection.
class OtherUser {
 public:
  explicit OtherUser(const RelayConfig& config, const brisel::Identity& identity = default_identity()) {
    auto connected = brisel::Client::connect_tcp(config.tcp_address(), identity);
    if (!connected) {
      ADD_FAILURE() << "second client did not connect: " << connected.error().text();
      return;
    }
    client = std::move(*connected);
    std::thread([client = client, queue = queue_] {
      for (;;) {
        auto event = client->recv();
        std::lock_guard lock(queue->mutex);
        if (!event) {
          queue->closed = true;
          queue->arrived.notify_all();
          return;
        }
        if (auto* message = std::get_if<brisel::Event::Message>(&event->value)) {
          queue->messages.push_back(std::move(*message));
          queue->arrived.notify_all();
        } else if (auto* dm = std::get_if<brisel::Event::Dm>(&event->value)) {
          if (dm->from == client->identity()) {
            ++queue->own_dms;
          } else {
            queue->dms.push_back(std::move(*dm));
          }
          queue->arrived.notify_all();
        }
      }
    }).detach();
  }

  // join subscribes to a channel and returns once the relay has taken the subscription. The
  // relay handles one connection's frames in order, so a direct message to oneself, sent
  // after the subscriptions, comes back only once they are in.
  void join(std::string_view channel) {
    ASSERT_TRUE(client->subscribe_channel(channel).has_value());
    ASSERT_TRUE(client->subscribe_dm().has_value());
    ASSERT_TRUE(client->send_dm(client->identity(), bytes_of("sync")).has_value());
    std::unique_lock lock(queue_->mutex);
    ASSERT_TRUE(queue_->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return queue_->own_dms > 0; }));
    --queue_->own_dms;
  }

  // next_message waits for the next channel message, or gives nothing after the limit.
  std::optional<brisel::Event::Message> next_message(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return next(queue_->messages, limit);
  }

  // next_dm waits for the next direct message from someone else, or gives nothing after the
  // limit.
  std::optional<brisel::Event::Dm> next_dm(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    return next(queue_->dms, limit);
  }
  [[nodiscard]] std::size_t pending_dms() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->dms.size();
  }

  static brisel::Identity default_identity() {
    brisel::Identity identity{};
    identity.fill(0x77);
    return identity;
  }

  std::shared_ptr<brisel::Client> client;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<brisel::Event::Message> messages;
    std::deque<brisel::Event::Dm> dms;
    bool closed = false;
    int own_dms = 0;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();

  // next waits for the first of entries (one of the queue's lists), or gives nothing after the
  // limit or once the connection has closed with the list empty.
  template <class Entry>
  std::optional<Entry> next(std::deque<Entry>& entries, std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->arrived.wait_for(lock, limit, [&] { return !entries.empty() || queue_->closed; })) {
      return std::nullopt;
    }
    if (entries.empty()) return std::nullopt;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    return entry;
  }
};

}  // namespace kelvor::test
