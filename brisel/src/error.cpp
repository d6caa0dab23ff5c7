/*
 * Turns operating system error numbers into IoError values and gives error kinds a printable name.
 * from_errno chooses a kind that callers can branch on and keeps the system's text and number in
 * the message, while kind_name works from the kind alone.
 */
#include "brisel/error.hpp"

#include <cerrno>
#include <cstring>

namespace brisel {

// A number without a case keeps the kind Other, yet still reaches the message. On Linux
// ECONNREFUSED is 111, so the result is ConnectionRefused with text ending in "(os error 111)".
IoError IoError::from_errno(int errnum) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (errnum) {
    case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoErrorKind::ConnectionReset; break;
    case ECONNABORTED: kind = IoErrorKind::ConnectionAborted; break;
    case ENOTCONN: kind = IoErrorKind::NotConnected; break;
    case EADDRINUSE: kind = IoErrorKind::AddrInUse; break;
    case EADDRNOTAVAIL: kind = IoErrorKind::AddrNotAvailable; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    // Linux gives EWOULDBLOCK the same value, so a second label for it would not compile there.
    case EAGAIN: kind = IoErrorKind::WouldBlock; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return IoError{kind, std::string(text) + " (os error " + std::to_string(errnum) + ")"};
}

// Returns string literals, so the pointer stays valid for the whole run. Leaving out a default
// lets compilers warn about an enumerator without a name.
const char* kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::InvalidInput: return "invalid input";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "interrupted";
    case IoErrorKind::WouldBlock: return "would block";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::NotFound: return "not found";
    case IoErrorKind::Other: return "other";
  }
  // Reached only by a value outside the cases, such as one cast from an integer.
  return "other";
}

}  // namespace brisel
