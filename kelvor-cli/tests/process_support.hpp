#pragma once

// Child processes for the terminal client's tests: the client and the relay as real
// programs, with pipes on their standard streams, and a plain relay client in the test that
// watches channels.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brisel/client.hpp"
#include "brisel/transport.hpp"

extern char** environ;

namespace kelvor_cli::test {

using namespace std::chrono_literals;

// How long a test waits for something that should happen at once; only reached when a test
// fails, so it is generous for loaded machines and sanitizer builds.
inline constexpr std::chrono::milliseconds kPatience = 10s;

// A child process with pipes on standard input, output and error. Killed, if still
// running, when this object goes.
class Child {
 public:
  // argv[0] is the program's path. env names variables to set ("NAME=value") or, without
  // '=', to remove from the test's own environment.
  explicit Child(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    // A child that has exited must show up as a failed write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
        return std::string_view(e).substr(0, e.find('=')) == name;
      });
      if (!replaced) environment.emplace_back(text);
    }
    for (const std::string& e : env) {
      if (e.find('=') != std::string::npos) environment.push_back(e);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    EXPECT_EQ(::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
  }
  ~Child() {
    close_input();
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_.fd);
    ::close(err_.fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // write sends bytes to standard input as they stand; write_line adds the line feed.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // out_line / err_line: the next whole line of standard output / error, without its line
  // feed; nothing if none comes within the patience or the stream ends first.
  std::optional<std::string> out_line() { return out_.line(); }
  std::optional<std::string> err_line() { return err_.line(); }
  // rest_of_out / rest_of_err: everything still unread, up to the end of the stream; call
  // once the process has exited.
  std::string rest_of_out() { return out_.rest(); }
  std::string rest_of_err() { return err_.rest(); }

  // wait_exit: the exit status, or -1 if the process was killed by a signal or outlived the
  // patience.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  void signal(int number) { ::kill(pid_, number); }

 private:
  struct Stream {
    int fd = -1;
    std::string buffer;

    // fill reads what arrives within the time left; false at the end of the stream or time.
    bool fill(std::chrono::steady_clock::time_point deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    std::optional<std::string> line() {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      for (;;) {
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
          std::string text = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          return text;
        }
        if (!fill(deadline)) return std::nullopt;
      }
    }
    std::string rest() {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (fill(deadline)) {
      }
      return std::exchange(buffer, std::string{});
    }
  };

  pid_t pid_ = -1;
  int in_ = -1;
  Stream out_;
  Stream err_;
  std::optional<int> status_;
};

// A loopback port that refuses connections: bound, never listening. It stands for a Tarn
// port with nothing behind it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The relay program on an ephemeral port.
class RelayProcess {
 public:
  RelayProcess() : child_({KELVOR_RELAY_BINARY, "--tcp-port", "0"}) {
    // "... listening on 127.0.0.1:PORT (tcp)"
    const std::string marker = "listening on 127.0.0.1:";
    while (auto line = child_.err_line()) {
      if (const auto at = line->find(marker); at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at + marker.size())));
        return;
      }
    }
    ADD_FAILURE() << "the relay did not say where it listens";
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // stop ends the relay as a signal does, closing every connection; true on a clean exit.
  bool stop() {
    child_.signal(SIGTERM);
    return child_.wait_exit() == 0;
  }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// What the watcher saw.
struct Seen {
  enum class Kind { Message, Dm, Nothing } kind = Kind::Nothing;
  std::string channel;
  brisel::Bytes body;
};

// A plain relay client in the test: it watches channels and sends raw message bodies, with
// a receive time-out so that a message that never comes fails the test instead of hanging
// it.
class Watcher {
 public:
  explicit Watcher(std::uint16_t port) {
    brisel::Identity identity{};
    identity.fill(0x5A);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{
        static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      ADD_FAILURE() << "the watcher could not connect";
      return;
    }
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    client_ = std::make_shared<brisel::Client>(identity, std::make_unique<brisel::TcpTransport>(fd),
                                               std::make_unique<brisel::TcpTransport>(dup));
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

  void send(std::string_view channel, std::string_view body) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
    ASSERT_TRUE(client_->send_msg(channel, std::span(bytes, body.size())));
  }

  [[nodiscard]] const brisel::Identity& identity() const { return client_->identity(); }

 private:
  std::shared_ptr<brisel::Client> client_;
};

}  // namespace kelvor_cli::test
