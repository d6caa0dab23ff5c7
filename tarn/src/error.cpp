#include "tarn/error.hpp"

#include <cerrno>

namespace tarn {
namespace {

IoErrorKind kind_from_errno(int errnum) noexcept {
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
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case ENOENT: return IoErrorKind::NotFound;
    case EINVAL: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return IoError{kind_from_errno(ec.value()),
                   ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
  }
  return IoError{IoErrorKind::Other, ec.message()};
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

const std::string& TarnError::text() const noexcept {
  static const std::string kNone;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : kNone;
}

std::string TarnError::display() const {
  switch (kind_) {
    case TarnErrorKind::Io: {
      const IoError* io = io_error();
      return "IO error: " + (io != nullptr ? io->message : std::string());
    }
    case TarnErrorKind::Crypto: return "Crypto error: " + text();
    case TarnErrorKind::Protocol: return "Protocol error: " + text();
    case TarnErrorKind::HandshakeFailed: return "Handshake failed: " + text();
    case TarnErrorKind::InvalidStateTransition: {
      const auto& t = std::get<StateTransition>(payload_);
      return "Invalid state transition from " + std::string(core::handshake_state_name(t.from)) + " to " +
             std::string(core::handshake_state_name(t.to));
    }
    case TarnErrorKind::UnsupportedCipherSuite:
      return "Unsupported cipher suite: " + std::to_string(std::get<std::uint16_t>(payload_));
    case TarnErrorKind::CertificateValidation: return "Certificate validation failed: " + text();
    case TarnErrorKind::SessionNotFound: return "Session not found";
    case TarnErrorKind::Alert: {
      const auto& a = std::get<AlertInfo>(payload_);
      return "Alert: level " + std::to_string(a.level) + ", description " + std::to_string(a.description);
    }
    case TarnErrorKind::ConnectionClosed: return "Connection closed";
    case TarnErrorKind::Timeout: return "Timeout";
    case TarnErrorKind::WouldBlock: return "Would block";
    case TarnErrorKind::Internal: return "Internal error: " + text();
  }
  return "Internal error: unknown error";
}

}  // namespace tarn
