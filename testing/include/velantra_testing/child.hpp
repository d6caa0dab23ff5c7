#pragma once

// Child processes for tests: the programs under test started as users start them, with their
// environment adjusted, and waited for with a time limit.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "velantra_testing/wait.hpp"

extern char** environ;

namespace velantra_testing {

// environment_with: this process's environment with changes made: "NAME=value" sets NAME,
// a bare "NAME" removes it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool changed = std::any_of(changes.begin(), changes.end(),
                                     [&](const std::string& c) { return name_of(c) == name_of(text); });
    if (!changed) environment.emplace_back(text);
  }
  for (const std::string& c : changes) {
    if (c.find('=') != std::string::npos) environment.push_back(c);
  }
  return environment;
}

// spawn starts the program argv[0] with the arguments argv, this process's environment
// changed as environment_with does, and the file actions. Returns the child's pid, or -1 if
// it could not start.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes,
                   const posix_spawn_file_actions_t& actions) {
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = environment_with(env_changes);
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (std::string& e : environment) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data()) != 0) return -1;
  return pid;
}

// wait_status waits up to limit for the child pid to end and reaps it. Returns its wait
// status, or nothing while it still runs.
inline std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// exit_code: the exit status in a wait status, or -1 for a child ended by a signal.
inline int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process with pipes on standard input, output and error. Killed, if still
// running, when this object goes.
class Child {
 public:
  // argv[0] is the program's path; env_changes as for environment_with.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env_changes = {}) {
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
    pid_ = spawn(argv, env_changes, actions);
    EXPECT_GT(pid_, 0) << "cannot start " << argv.at(0);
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
  // err_until reads standard error until the unread part holds text, the stream ends or the
  // patience runs out, and returns the unread part, which stays unread.
  const std::string& err_until(std::string_view text) { return err_.until(text); }
  // rest_of_out / rest_of_err: everything still unread, up to the end of the stream; call
  // once the process has exited.
  std::string rest_of_out() { return out_.rest(); }
  std::string rest_of_err() { return err_.rest(); }

  // wait_exit: the exit status, or -1 if the process was killed by a signal or outlived the
  // patience.
  int wait_exit() {
    if (pid_ <= 0) return -1;
    if (!status_) status_ = wait_status(pid_, kPatience);
    return status_ ? exit_code(*status_) : -1;
  }

  // signal sends the signal number to the child (never to every process, as pid -1 would).
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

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
    const std::string& until(std::string_view text) {
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (buffer.find(text) == std::string::npos && fill(deadline)) {
      }
      return buffer;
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

}  // namespace velantra_testing
