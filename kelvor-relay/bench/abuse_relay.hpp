#pragma once

// The relay under attack, as a child process of the load tool: its own address space gives an
// honest peak resident size (VmHWM), and its death shows as the end of its log.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace kelvor_abuse {

class RelayChild {
 public:
  // start runs `binary` with `flags` and waits for both "listening on ... (tcp)" and "(tarn)"
  // lines. From then on a thread of its own reads the log, so a relay logging every attacking
  // connection never blocks on a full pipe however busy the load is. Error text on failure.
  static std::optional<std::string> start(const std::string& binary,
                                          const std::vector<std::string>& flags,
                                          std::unique_ptr<RelayChild>& out);
  ~RelayChild();
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;

  [[nodiscard]] std::uint16_t tcp_port() const noexcept { return tcp_port_; }
  [[nodiscard]] std::uint16_t tarn_port() const noexcept { return tarn_port_; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // alive: the process has not exited (it is reaped here when it has).
  bool alive();
  // peak_rss_kib: VmHWM from /proc, or 0 once the process is gone.
  [[nodiscard]] std::size_t peak_rss_kib() const;
  [[nodiscard]] std::size_t rss_kib() const;
  // The last lines the relay logged, and how many lines mention a word.
  [[nodiscard]] std::string tail() const;
  [[nodiscard]] std::size_t lines_with(const std::string& word) const;
  // stop sends SIGTERM and waits for the exit; the exit status (or -1).
  int stop();

 private:
  RelayChild(pid_t pid, int log_fd);
  asio::awaitable<void> read_log();
  void take_line(const std::string& line);
  std::size_t status_field(const char* name) const;

  pid_t pid_;
  bool exited_ = false;
  int exit_status_ = -1;
  asio::io_context log_io_{1};
  asio::posix::stream_descriptor log_;
  std::thread log_thread_;
  mutable std::mutex log_mutex_;  // guards what follows, written by the log thread
  std::string partial_;
  std::deque<std::string> tail_;
  std::vector<std::pair<std::string, std::size_t>> counters_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t tarn_port_ = 0;
};

}  // namespace kelvor_abuse
