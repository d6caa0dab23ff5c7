#include "abuse_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

extern char** environ;

namespace kelvor_abuse {
namespace {

constexpr std::size_t kTailLines = 20;
constexpr auto kStartPatience = std::chrono::seconds(30);
// Log phrases worth counting in the report.
constexpr std::string_view kCounted[] = {"accept #",
                                         "close #",
                                         "refuse ",
                                         "from this address",
                                         "send queue full",
                                         "over its rate",
                                         "connection limit",
                                         "no hello within",
                                         "its handshake place goes to",
                                         "none fairly by this network"};

// port_after: the port in "listening on HOST:PORT (kind)", or 0.
std::uint16_t port_in(const std::string& line, std::string_view kind) {
  if (line.find("listening on ") == std::string::npos) return 0;
  const auto end = line.find(kind);
  if (end == std::string::npos) return 0;
  const auto colon = line.rfind(':', end);
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

}  // namespace

// The counters are fixed here at zero, one per phrase; take_line only raises them and adds none.
RelayChild::RelayChild(pid_t pid, int log_fd) : pid_(pid), log_(log_io_, log_fd) {
  for (const std::string_view word : kCounted) counters_.emplace_back(std::string(word), 0);
}

RelayChild::~RelayChild() {
  stop();
}

std::optional<std::string> RelayChild::start(const std::string& binary, const std::vector<std::string>& flags,
                                             std::unique_ptr<RelayChild>& out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> args{binary};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return "cannot start " + binary + ": " + std::strerror(spawned);
  }
  out.reset(new RelayChild(pid, pipe_fds[0]));
  RelayChild& child = *out;

  // Until both ports are known the log is read here, blocking with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
  std::string text;
  while (child.tcp_port_ == 0 || child.tarn_port_ == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return "the relay did not say where it listens within " + std::to_string(kStartPatience.count()) +
             " s:\n" + child.tail();
    }
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) return "the relay ended before listening:\n" + child.tail();
    child.partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = child.partial_.find('\n')) != std::string::npos;) {
      const std::string line = child.partial_.substr(0, nl);
      child.partial_.erase(0, nl + 1);
      child.take_line(line);
      if (const auto p = port_in(line, "(tcp)")) child.tcp_port_ = p;
      if (const auto p = port_in(line, "(tarn)")) child.tarn_port_ = p;
      if (line.find("tarn port off") != std::string::npos) return "the relay serves no secure transport";
    }
  }
  asio::co_spawn(child.log_io_, child.read_log(), asio::detached);
  // The loop ends with the log: when the relay has exited.
  child.log_thread_ = std::thread([&child] { child.log_io_.run(); });
  return std::nullopt;
}

asio::awaitable<void> RelayChild::read_log() {
  char buf[16 * 1024];
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await log_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Taken after the await, so the lock is never held while waiting for more log and tail() is
    // not blocked by a quiet relay.
    std::lock_guard lock(log_mutex_);
    partial_.append(buf, n);
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      take_line(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
}

void RelayChild::take_line(const std::string& line) {
  // Counts lines, not occurrences: a phrase appearing twice in a line adds one, while a line with
  // two different phrases raises both counters.
  for (auto& [word, count] : counters_) {
    if (line.find(word) != std::string::npos) ++count;
  }
  tail_.push_back(line);
  if (tail_.size() > kTailLines) tail_.pop_front();
}

bool RelayChild::alive() {
  // Once waitpid has reaped the process its pid may be reused, so exited_ stops any further wait,
  // signal or /proc read on it.
  if (exited_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    exit_status_ = status;
    return false;
  }
  return true;
}

std::size_t RelayChild::status_field(const char* name) const {
  if (exited_) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix))
      return static_cast<std::size_t>(std::strtoull(line.c_str() + prefix.size(), nullptr, 10));
  }
  return 0;
}

std::size_t RelayChild::peak_rss_kib() const {
  return status_field("VmHWM");
}
std::size_t RelayChild::rss_kib() const {
  return status_field("VmRSS");
}

std::string RelayChild::tail() const {
  std::lock_guard lock(log_mutex_);
  std::string out;
  for (const std::string& line : tail_) out += "  | " + line + "\n";
  return out;
}

// Answers only for the phrases counted from the start; any other word gives 0, even if the log
// contains it.
std::size_t RelayChild::lines_with(const std::string& word) const {
  std::lock_guard lock(log_mutex_);
  for (const auto& [w, count] : counters_) {
    if (w == word) return count;
  }
  return 0;
}

// May be called again, as the destructor does: the process is then already reaped and the saved
// status is returned. A child ended by a signal has no exit code and gives -1.
int RelayChild::stop() {
  if (alive()) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // One that does not end within 40 seconds of SIGTERM is killed. (The log thread keeps
    // reading meanwhile: the relay logs every connection it closes on the way out.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        exit_status_ = status;
        break;
      }
      ::usleep(20'000);
    }
    if (!exited_) std::fprintf(stderr, "the relay did not stop within 40 s of SIGTERM:\n%s", tail().c_str());
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exit_status_ = status;
    }
  }
  // Not joinable when start failed before the thread was made.
  if (log_thread_.joinable()) log_thread_.join();
  return WIFEXITED(exit_status_) ? WEXITSTATUS(exit_status_) : -1;
}

}  // namespace kelvor_abuse
