/*
 * Translates operating system errors into the library's own kinds plus a message. Callers can
 * branch on the kind, while the text keeps the original number for diagnosis.
 */
#include "tarn/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarn {

// Numbers without a case become Other. UnexpectedEof, WriteZero and InvalidData have no errno
// here, so they never come from this mapping.
IoErrorKind io_error_kind_from_errno(int errnum) noexcept {
  switch (errnum) {
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case EAGAIN: return IoErrorKind::WouldBlock;
    // Both refusals share one kind; the number in the message still tells them apart.
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EINVAL: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

const char* io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::InvalidInput: return "invalid input";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::WouldBlock: return "would block";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::Other: return "other";
  }
  return "other";
}

// On Linux, ECONNREFUSED is 111 and gives the kind ConnectionRefused with a text like "Connection
// refused (os error 111)".
IoError IoError::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return IoError{io_error_kind_from_errno(errnum), std::string(text) + " (os error " + std::to_string(errnum) + ")"};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only these two categories hold errno values on POSIX systems. Another category may use the
  // same numbers for different meanings, so its errors become Other and keep just their message,
  // without an "os error" number.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError{io_error_kind_from_errno(ec.value()),
                   ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  }
  return IoError{IoErrorKind::Other, ec.message()};
}

}  // namespace tarn
