// Users typing through a relay restart: clients that keep what the relay has not acknowledged,
// send it again when they are back and resume the conversation after the last message they
// hold, against an in-process relay stopped and started again on the same port.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brisel/delivery_tracker.hpp"
#include "kelvor_relay/relay.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;
using brisel::Client;
using brisel::Conversation;
using brisel::DeliveryTracker;
using brisel::Event;

const Conversation kRoom{false, "room", {}};

// One user's client: a tracker that outlives connections, and the lines it has shown.
class ModelClient {
 public:
  explicit ModelClient(char name) : name_(name), identity_(id_of(static_cast<std::uint8_t>(name))) {}
  ~ModelClient() { disconnected(); }

  // connect makes a new connection: the delivery hello, the subscription resumed after the
  // last message held, then everything not yet acknowledged, in order.
  bool connect(std::uint16_t port) {
    auto client = connect_client(port, identity_);
    if (client == nullptr) return false;
    reader_ = std::thread([this, client] { receive(client); });
    if (!client->say_delivery_hello()) return false;
    const auto epoch = client->wait_for_delivery_hello(kPatience);
    if (!epoch) return false;
    std::lock_guard lock(mutex_);
    const auto since = tracker_.resume_from(kRoom, 0);
    const bool subscribed = since ? client->subscribe_channel_since("room", *since).has_value()
                                  : client->subscribe_channel("room").has_value();
    if (!subscribed) return false;
    tracker_.joined(kRoom, *epoch);
    for (const brisel::Unacked& u : tracker_.unacked()) {
      if (!client->send_msg_tagged("room", u.body, u.id)) return false;
    }
    client_ = client;
    return true;
  }

  // type: the user sends a line. It is kept until acknowledged and goes out at once if there
  // is a connection, dead or alive.
  void type(std::string line) {
    std::lock_guard lock(mutex_);
    brisel::MessageId id{};
    id[0] = static_cast<std::uint8_t>(name_);
    id[1] = static_cast<std::uint8_t>(++typed_);
    const Bytes body = bytes_of(std::string(1, name_) + line);
    tracker_.track(id, kRoom, body, brisel::DeliveryClock::now());
    // A write into a connection that has died unnoticed may even succeed; the line stays
    // unacknowledged either way.
    if (client_) (void)client_->send_msg_tagged("room", body, id);
  }

  // disconnected: the connection has ended (the relay went away); wait for the reader.
  void disconnected() {
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    client_.reset();
  }

  // wait_for: true once the lines shown hold every one of expected (in any order).
  bool wait_for(const std::vector<std::string>& expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const std::string& e : expected) {
        if (std::find(shown_.begin(), shown_.end(), e) == shown_.end()) return false;
      }
      return true;
    });
  }
  bool wait_until_all_acknowledged() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return tracker_.unacked().empty(); });
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  [[nodiscard]] char name() const { return name_; }

 private:
  void receive(std::shared_ptr<Client> client) {
    for (;;) {
      auto event = client->recv();
      if (!event) return;
      std::lock_guard lock(mutex_);
      if (const auto* m = std::get_if<Event::Message>(&event->value)) {
        if (m->at && !tracker_.received(kRoom, *m->at)) continue;
        shown_.emplace_back(m->body.begin(), m->body.end());
      } else if (const auto* ack = std::get_if<Event::Ack>(&event->value)) {
        (void)tracker_.acknowledged(ack->ack);
      }
      changed_.notify_all();
    }
  }

  const char name_;
  const Identity identity_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  DeliveryTracker tracker_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> shown_;
  int typed_ = 0;
};

// lines_of: the lines a client showed from one writer, in the order shown.
std::vector<std::string> lines_of(const std::vector<std::string>& shown, char writer) {
  std::vector<std::string> out;
  for (const std::string& s : shown) {
    if (!s.empty() && s[0] == writer) out.push_back(s);
  }
  return out;
}

class DeliveryModel : public ::testing::TestWithParam<std::vector<char>> {
 protected:
  void start(std::uint16_t port) {
    Options options;
    options.host = "127.0.0.1";
    options.tcp_port = port;
    options.tarn_port = std::nullopt;
    options.threads = 2;
    auto relay =
        Relay::start(options, std::make_shared<spdlog::logger>("model", std::make_shared<LogCapture>()));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  std::unique_ptr<Relay> relay_;
};

TEST_P(DeliveryModel, lines_typed_during_an_outage_reach_everyone_once_in_order) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  const std::uint16_t port = relay_->tcp_port();
  std::map<char, std::unique_ptr<ModelClient>> clients;
  for (char name : {'A', 'B', 'C'}) {
    clients[name] = std::make_unique<ModelClient>(name);
    ASSERT_TRUE(clients[name]->connect(port));
  }
  // What each writer types, in order: two lines live, then some during the outage.
  const std::map<char, std::vector<std::string>> live = {
      {'A', {"1", "2"}}, {'B', {"1", "2"}}, {'C', {"1", "2"}}};
  const std::map<char, std::vector<std::string>> outage = {
      {'A', {"3", "4"}}, {'B', {"3"}}, {'C', {"3", "4", "5"}}};
  const auto expected_from = [&](char writer, bool with_outage) {
    std::vector<std::string> out;
    for (const std::string& l : live.at(writer)) out.push_back(std::string(1, writer) + l);
    if (with_outage) {
      for (const std::string& l : outage.at(writer)) out.push_back(std::string(1, writer) + l);
    }
    return out;
  };
  const auto others_lines = [&](char reader, bool with_outage) {
    std::vector<std::string> out;
    for (const auto& [writer, _] : live) {
      if (writer == reader) continue;
      for (std::string& l : expected_from(writer, with_outage)) out.push_back(std::move(l));
    }
    return out;
  };

  for (auto& [name, c] : clients) {
    for (const std::string& l : live.at(name)) c->type(l);
  }
  for (auto& [name, c] : clients) {
    ASSERT_TRUE(c->wait_for(others_lines(name, false))) << name;
    ASSERT_TRUE(c->wait_until_all_acknowledged()) << name;
  }

  relay_->stop();
  relay_.reset();
  // The first line of each goes into the connection that has just died, before the client
  // notices; the rest are typed while it is down.
  for (auto& [name, c] : clients) c->type(outage.at(name).front());
  for (auto& [name, c] : clients) c->disconnected();
  for (auto& [name, c] : clients) {
    for (std::size_t i = 1; i < outage.at(name).size(); ++i) c->type(outage.at(name)[i]);
  }

  ASSERT_NO_FATAL_FAILURE(start(port));
  ASSERT_EQ(relay_->tcp_port(), port);
  // Each one back has sent what it kept, and the relay has taken it, before the next returns:
  // the later ones were not there to receive it live.
  for (const char name : GetParam()) {
    ASSERT_TRUE(clients[name]->connect(port)) << name;
    ASSERT_TRUE(clients[name]->wait_until_all_acknowledged()) << name;
  }

  for (auto& [name, c] : clients) {
    ASSERT_TRUE(c->wait_for(others_lines(name, true))) << name;
    ASSERT_TRUE(c->wait_until_all_acknowledged()) << name;
  }
  // A last line from each, after everything else they sent: once it has arrived, so has any
  // copy of what came before it.
  for (auto& [name, c] : clients) c->type("end");
  for (auto& [reader, c] : clients) {
    std::vector<std::string> ends;
    for (const auto& [writer, _] : clients) {
      if (writer != reader) ends.push_back(std::string(1, writer) + "end");
    }
    ASSERT_TRUE(c->wait_for(ends)) << reader;
  }
  for (auto& [reader, c] : clients) {
    const std::vector<std::string> shown = c->shown();
    for (const auto& [writer, _] : clients) {
      SCOPED_TRACE(std::string("reader ") + reader + ", writer " + writer);
      std::vector<std::string> expected;
      if (writer != reader) {
        expected = expected_from(writer, true);
        expected.push_back(std::string(1, writer) + "end");
      }
      EXPECT_EQ(lines_of(shown, writer), expected);
    }
  }
  // Ends every connection, so each client's reader returns at once.
  relay_->stop();
}

INSTANTIATE_TEST_SUITE_P(ReturnOrder, DeliveryModel,
                         ::testing::Values(std::vector<char>{'A', 'B', 'C'}, std::vector<char>{'B', 'C', 'A'},
                                           std::vector<char>{'C', 'A', 'B'}),
                         [](const auto& info) { return std::string(info.param.begin(), info.param.end()); });

}  // namespace
}  // namespace kelvor_relay
