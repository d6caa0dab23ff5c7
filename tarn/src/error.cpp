/*
 * Turns an error value into readable text. The error's kind selects the wording, and its payload,
 * a variant, supplies the details.
 */
#include "tarn/error.hpp"

namespace tarn {

// Returns a reference, so the empty fallback has to be static. A payload of another type yields
// that empty string and does not throw.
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
    // Unlike text, std::get throws if the payload holds another type, so an error of this kind
    // must be built with a StateTransition. The cipher suite and alert cases depend on their
    // payloads in the same way.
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
  // Reached only when kind_ holds a value outside the cases above.
  return "Internal error: unknown error";
}

}  // namespace tarn
