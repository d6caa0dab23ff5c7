#pragma once

// The relay client library's error: an I/O error kind plus a message text.

#include <expected>
#include <string>
#include <utility>

namespace brisel {

enum class IoErrorKind {
  InvalidData,
  InvalidInput,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  WouldBlock,
  PermissionDenied,
  NotFound,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // from_errno builds the error for a failed system call: the kind that errno maps to and
  // the operating system's text for it.
  static IoError from_errno(int errnum);

  // text is what users read: the message alone.
  [[nodiscard]] const std::string& text() const noexcept { return message; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// kind_name gives a short stable name for logs and tests ("invalid data", "broken pipe", ...).
[[nodiscard]] const char* kind_name(IoErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, IoError>;

inline std::unexpected<IoError> io_error(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

}  // namespace brisel
