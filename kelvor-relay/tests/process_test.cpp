// The relay program as a process: its flags, exit statuses and stop signals.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;

// A child process running the relay binary, with its stdout and stderr captured.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    args.insert(args.begin(), KELVOR_RELAY_BINARY);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KELVOR_RELAY_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~RelayProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // wait_exit: the exit status, or -1 if the process was killed by a signal or outlived
  // the patience.
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // read_err_until reads standard error until it contains text (or the stream ends) and
  // returns everything read so far.
  std::string read_err_until(std::string_view text) {
    while (err_text_.find(text) == std::string::npos) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      err_text_.append(buf, static_cast<std::size_t>(n));
    }
    return err_text_;
  }
  std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  std::string out() { return read_all(out_); }
  std::string err() { return err_text_ + read_all(err_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string err_text_;
};

// listening_port reads the port from the relay's "listening on 127.0.0.1:PORT" line.
std::uint16_t listening_port(const std::string& log) {
  const std::string marker = "listening on 127.0.0.1:";
  const auto at = log.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
}

TEST(RelayProcess, bad_flags_exit_2_with_usage_on_stderr) {
  const std::vector<std::string> cases[] = {{"--bogus"}, {"--tcp-port", "70000"}, {"--max-frame"}, {"extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    RelayProcess relay(args);
    EXPECT_EQ(relay.wait_exit(), 2);
    const std::string err = relay.err();
    EXPECT_NE(err.find("usage:"), std::string::npos) << err;
    EXPECT_EQ(relay.out(), "");
  }
}

TEST(RelayProcess, help_exits_0_with_usage_on_stdout) {
  RelayProcess relay({"--help"});
  EXPECT_EQ(relay.wait_exit(), 0);
  const std::string out = relay.out();
  EXPECT_NE(out.find("--tcp-port"), std::string::npos) << out;
  EXPECT_NE(out.find("--max-send-queue"), std::string::npos) << out;
}

TEST(RelayProcess, serves_clients_and_stops_cleanly_on_each_signal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    RelayProcess relay({"--tcp-port", "0"});
    const std::uint16_t port = listening_port(relay.read_err_until("(tcp)"));
    ASSERT_NE(port, 0) << relay.err();

    auto client = connect_client(port, id_of(0xA));
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->subscribe_dm());
    ASSERT_TRUE(client->send_dm(id_of(0xA), bytes_of("echo")));
    auto e = client->recv();
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*e, (brisel::Event{brisel::Event::Dm{id_of(0xA), bytes_of("echo")}}));

    relay.signal(sig);
    EXPECT_EQ(relay.wait_exit(), 0);
    EXPECT_FALSE(client->recv());  // the relay closed the connection on its way out
    const std::string err = relay.err();
    EXPECT_NE(err.find("accept #1"), std::string::npos) << err;
    EXPECT_NE(err.find("close #1"), std::string::npos) << err;
  }
}

TEST(RelayProcess, port_in_use_exits_1) {
  RelayProcess first({"--tcp-port", "0"});
  const std::uint16_t port = listening_port(first.read_err_until("(tcp)"));
  ASSERT_NE(port, 0);
  RelayProcess second({"--tcp-port", std::to_string(port)});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("cannot start: bind 127.0.0.1:" + std::to_string(port)), std::string::npos);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
}  // namespace kelvor_relay
