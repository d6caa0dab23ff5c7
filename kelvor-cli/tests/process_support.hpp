#pragma once

// The terminal client's process tests: the client and the relay as real programs, with pipes
// on their standard streams, and a plain relay client in the test that watches channels.

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  explicit Watcher(std::uint16_t port) : Watcher(port, filled(0x5A)) {}
  Watcher(std::uint16_t port, const brisel::Identity& identity) {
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

  static brisel::Identity filled(std::uint8_t byte) {
    brisel::Identity identity{};
    identity.fill(byte);
    return identity;
  }

 private:
  std::unique_ptr<brisel::TcpTransport> unnamed_;
  std::shared_ptr<brisel::Client> client_;
};

// What a terminal shows of the bytes a program writes to it, for the few controls a line
// editor uses: carriage return, line feed, backspace, erase to the end of the line, cursor
// left and right; other escape sequences change nothing that is checked here. One column per
// byte, so the texts typed in tests are ASCII.
class Screen {
 public:
  void feed(std::string_view bytes) {
    for (const char c : bytes) take(c);
  }
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // The line the cursor is on, as shown.
  [[nodiscard]] const std::string& current() const { return lines_[row_]; }
  [[nodiscard]] bool shows_line(std::string_view text) const {
    for (const std::string& line : lines_) {
      if (line == text) return true;
    }
    return false;
  }
  // Every line shown, for failure messages.
  [[nodiscard]] std::string dump() const {
    std::string all;
    for (const std::string& line : lines_) all += "|" + line + "|\n";
    return all;
  }

 private:
  void take(char c) {
    if (escape_ == Escape::Start) {
      escape_ = c == '[' ? Escape::Csi : Escape::None;
      params_.clear();
      return;
    }
    if (escape_ == Escape::Csi) {
      if ((c >= '0' && c <= '9') || c == ';' || c == '?') {
        params_ += c;
        return;
      }
      escape_ = Escape::None;
      const std::size_t n = params_.empty() || params_[0] == '?' ? 1 : std::stoul(params_);
      std::string& line = lines_[row_];
      if (c == 'K' && params_.empty() && line.size() > column_) line.resize(column_);
      if (c == 'C') column_ += n;
      if (c == 'D') column_ -= std::min(column_, n);
      return;
    }
    switch (c) {
      case '\x1b': escape_ = Escape::Start; return;
      case '\r': column_ = 0; return;
      case '\n':
        if (++row_ == lines_.size()) lines_.emplace_back();
        return;
      case '\b':
        if (column_ > 0) --column_;
        return;
      case '\a': return;
      default: break;
    }
    std::string& line = lines_[row_];
    if (line.size() <= column_) line.resize(column_ + 1, ' ');
    line[column_++] = c;
  }

  enum class Escape { None, Start, Csi } escape_ = Escape::None;
  std::string params_;
  std::vector<std::string> lines_{std::string()};
  std::size_t row_ = 0;
  std::size_t column_ = 0;
};

// A program on a pseudo-terminal, as a person runs it: standard input, output and error are
// the terminal, 80 columns wide. Killed, if still running, when this object goes.
class TerminalChild {
 public:
  TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes) {
    int terminal = -1;
    winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &terminal, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, terminal, fd);
    pid_ = velantra_testing::spawn(argv, env_changes, actions);
    EXPECT_GT(pid_, 0) << "cannot start " << argv.at(0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(terminal);
  }
  ~TerminalChild() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  // type sends keys as a person types them (a carriage return is Enter).
  bool type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return false;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // shows reads what the program writes until the screen satisfies pred; false when the
  // patience runs out or the terminal closes first.
  template <class Predicate>
  bool shows(Predicate pred) {
    const auto deadline = std::chrono::steady_clock::now() + velantra_testing::kPatience;
    while (!pred(screen_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return false;
      screen_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    return true;
  }
  [[nodiscard]] const Screen& screen() const { return screen_; }

  int wait_exit() {
    if (pid_ <= 0) return -1;
    // The program may block writing to a terminal nobody reads: keep reading it.
    const auto deadline = std::chrono::steady_clock::now() + velantra_testing::kPatience;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      (void)shows([](const Screen&) { return false; });
      status_ = velantra_testing::wait_status(pid_, std::chrono::milliseconds(0));
    }
    return status_ ? velantra_testing::exit_code(*status_) : -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  Screen screen_;
  std::optional<int> status_;
};

}  // namespace kelvor_cli::test
