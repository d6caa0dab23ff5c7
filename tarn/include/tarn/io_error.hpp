#pragma once

// The I/O error of every layer that talks to a socket: a kind to branch on and a message for
// people. The transport carries it inside its own error; the relay client returns it as is.

#include <string>
#include <system_error>

namespace tarn {

enum class IoErrorKind {
  NotConnected,
  UnexpectedEof,
  WriteZero,
  InvalidInput,
  InvalidData,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  AddrInUse,
  AddrNotAvailable,
  TimedOut,
  Interrupted,
  WouldBlock,
  PermissionDenied,
  NotFound,
  Other,
};

// io_error_kind_from_errno maps an operating-system error number to its kind; numbers without
// a kind of their own are Other.
[[nodiscard]] IoErrorKind io_error_kind_from_errno(int errnum) noexcept;

// io_error_kind_name gives a short stable name ("unexpected end of file") for diagnostics.
[[nodiscard]] const char* io_error_kind_name(IoErrorKind kind) noexcept;

// IoError is an operating-system I/O failure, or one the transport makes itself ("early eof").
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  // from_errno builds the error for a failed system call: the kind that errno maps to and the
  // operating system's text for it, e.g. "Connection refused (os error 111)".
  static IoError from_errno(int errnum);

  // from_error_code converts a failed socket operation: an operating-system error reads as
  // from_errno does; anything else is kind Other with the error's own message.
  static IoError from_error_code(const std::error_code& ec);

  // text is what users read: the message alone.
  [[nodiscard]] const std::string& text() const noexcept { return message; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace tarn
