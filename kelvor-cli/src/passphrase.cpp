#include "kelvor_cli/passphrase.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvor_cli {
namespace {

// TerminalFd: where a person answers: standard input when it is a terminal, else the
// controlling terminal (standard input may be a pipe of commands while the person is there).
class TerminalFd {
 public:
  TerminalFd() {
    if (::isatty(STDIN_FILENO) == 1) {
      fd_ = STDIN_FILENO;
      owned_ = false;
    } else {
      fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
  }
  ~TerminalFd() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
  TerminalFd(const TerminalFd&) = delete;
  TerminalFd& operator=(const TerminalFd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// NoEcho turns the terminal's echo off while it lives (dropping what was typed before the
// prompt); the line feed still shows.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  // Echo comes back without dropping what was typed after the passphrase.
  ~NoEcho() {
    if (active_) (void)::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  [[nodiscard]] bool active() const noexcept { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::expected<velantra_pqc::SecretBytes, std::string> read_passphrase_line(int fd) {
  // One byte more than allowed, to tell an overlong line from one that fits exactly.
  velantra_pqc::SecretBytes buffer(kMaxPassphraseBytes + 1);
  std::size_t length = 0;
  for (;;) {
    std::uint8_t byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return std::unexpected(std::string("reading the passphrase failed: ") + std::strerror(errno));
    if (got == 0 || byte == '\n') break;
    if (length == buffer.size()) {
      // Read on to the end of the line, so that what follows it is not taken as a command.
      continue;
    }
    buffer.data()[length++] = byte;
    byte = 0;
  }
  if (length > 0 && buffer.data()[length - 1] == '\r') --length;
  if (length == 0) return std::unexpected(std::string("the passphrase is empty"));
  if (length > kMaxPassphraseBytes) {
    return std::unexpected("the passphrase is longer than " + std::to_string(kMaxPassphraseBytes) + " bytes");
  }
  return velantra_pqc::SecretBytes(buffer.view().first(length));
}

std::expected<velantra_pqc::SecretBytes, std::string> ask_passphrase(std::string_view prompt) {
  const TerminalFd terminal;
  if (terminal.get() < 0) {
    return std::unexpected(std::string("no terminal to ask for the passphrase (use --passphrase-fd N)"));
  }
  const NoEcho quiet(terminal.get());
  if (!quiet.active()) return std::unexpected(std::string("cannot turn off the terminal's echo"));
  if (::write(terminal.get(), prompt.data(), prompt.size()) < 0) {
    return std::unexpected(std::string("writing to the terminal failed: ") + std::strerror(errno));
  }
  return read_passphrase_line(terminal.get());
}

}  // namespace kelvor_cli
