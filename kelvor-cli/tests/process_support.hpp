#pragma once

// The terminal client's process tests: the client and the relay as real programs, with pipes
// on their standard streams, and a plain relay client in the test that watches channels.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "brisel/client.hpp"
#include "brisel/transport.hpp"
#include "kelvor_relay_testing/client.hpp"
#include "kelvor_relay_testing/relay_process.hpp"
#include "velantra_testing/child.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor_cli::test {

using kelvor_relay::testing::RelayProcess;
using velantra_testing::Child;
using velantra_testing::RefusingPort;

// What the watcher saw.
struct Seen {
  enum class Kind { Message, Dm, Nothing } kind = Kind::Nothing;
  std::string channel;
  brisel::Bytes body;
};

// A plain relay client in the test: it watches channels and sends raw message bodies, with
// a receive time-out so that a message that never comes fails the test instead of hanging
// it. Its channel messages name no writer, as a client that leaves the trailer empty sends
// them, unless sent with send_named.
class Watcher {
 public:
  explicit Watcher(std::uint16_t port) {
    brisel::Identity identity{};
    identity.fill(0x5A);
    const int fd = velantra_testing::connect_loopback(port);
    if (fd < 0) {
      ADD_FAILURE() << "the watcher could not connect";
      return;
    }
    // A third handle on the one connection writes the unnamed frames, so they keep their
    // order with the client's own.
    unnamed_ = std::make_unique<brisel::TcpTransport>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    client_ = std::make_shared<brisel::Client>(
        identity, std::make_unique<brisel::TcpTransport>(fd),
        std::make_unique<brisel::TcpTransport>(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
  }

  // watch subscribes to the channels and returns once the relay has taken the
  // subscriptions: it handles one connection's frames in order, so a direct message to
  // oneself sent after them comes back only once they are in.
  void watch(std::initializer_list<std::string_view> channels) {
    ASSERT_NE(client_, nullptr);
    for (const std::string_view channel : channels) ASSERT_TRUE(client_->subscribe_channel(channel));
    ASSERT_TRUE(client_->subscribe_dm());
    const brisel::Bytes sync = {'s', 'y', 'n', 'c'};
    ASSERT_TRUE(client_->send_dm(client_->identity(), sync));
    const Seen seen = next();
    ASSERT_EQ(seen.kind, Seen::Kind::Dm);
    ASSERT_EQ(seen.body, sync);
  }

  // next: the next channel or direct message, or Kind::Nothing after the patience.
  Seen next() {
    for (;;) {
      auto event = client_->recv();
      if (!event) return {};
      if (auto* message = std::get_if<brisel::Event::Message>(&event->value)) {
        return Seen{Seen::Kind::Message, message->channel, std::move(message->body)};
      }
      if (auto* dm = std::get_if<brisel::Event::Dm>(&event->value)) {
        return Seen{Seen::Kind::Dm, {}, std::move(dm->body)};
      }
    }
  }

  // expect_message: the next thing seen is this text on this channel.
  void expect_message(std::string_view channel, std::string_view text) {
    const Seen seen = next();
    ASSERT_EQ(seen.kind, Seen::Kind::Message) << "waiting for \"" << text << "\"";
    EXPECT_EQ(seen.channel, channel);
    EXPECT_EQ(std::string(seen.body.begin(), seen.body.end()), text);
  }

  // send: a channel message with an empty trailer.
  void send(std::string_view channel, std::string_view body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    ASSERT_TRUE(unnamed_->send_frame(brisel::msg_frame(channel, std::span(bytes, body.size()))));
  }
  // send_named: a channel message naming the watcher's identity, as the clients send them.
  void send_named(std::string_view channel, std::string_view body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    ASSERT_TRUE(client_->send_msg(channel, std::span(bytes, body.size())));
  }

  [[nodiscard]] const brisel::Identity& identity() const { return client_->identity(); }

 private:
  std::unique_ptr<brisel::TcpTransport> unnamed_;
  std::shared_ptr<brisel::Client> client_;
};

}  // namespace kelvor_cli::test
