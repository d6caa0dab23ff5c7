/*
 * Pins down what callers and logs see of the error types: the display text of each kind of
 * TarnError, the numeric values of its kinds, and how system errors become an IoError. The
 * conversion has two entry points, one taking an errno and one taking a std::error_code, and they
 * must give equal results. The tests need no sockets, as they build each error directly.
 */
#include "tarn/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

namespace tarn {
namespace {

using core::HandshakeState;

TEST(TarnError, display_texts) {
  struct Row {
    TarnError error;
    std::string text;
  };
  // One row for each of the thirteen factories, with a second row where the arguments matter. A
  // transition is given as from, then to, and reads in that order. A cipher suite prints in
  // decimal, so 0x0014 reads as 20.
  const Row rows[] = {
      {TarnError::io(IoErrorKind::NotConnected, "stream closed"), "IO error: stream closed"},
      {TarnError::crypto("Invalid nonce length"), "Crypto error: Invalid nonce length"},
      {TarnError::protocol("Record too large"), "Protocol error: Record too large"},
      {TarnError::handshake_failed("peer left"), "Handshake failed: peer left"},
      {TarnError::invalid_state_transition(HandshakeState::Established, HandshakeState::ClientHello),
       "Invalid state transition from Established to ClientHello"},
      {TarnError::invalid_state_transition(HandshakeState::Init, HandshakeState::CertificateVerify),
       "Invalid state transition from Init to CertificateVerify"},
      {TarnError::unsupported_cipher_suite(2), "Unsupported cipher suite: 2"},
      {TarnError::unsupported_cipher_suite(0x0014), "Unsupported cipher suite: 20"},
      {TarnError::certificate_validation("expired"), "Certificate validation failed: expired"},
      {TarnError::session_not_found(), "Session not found"},
      // Level and description print as numbers, not as characters.
      {TarnError::alert(2, 40), "Alert: level 2, description 40"},
      {TarnError::alert(255, 0), "Alert: level 255, description 0"},
      {TarnError::connection_closed(), "Connection closed"},
      {TarnError::timeout(), "Timeout"},
      {TarnError::would_block(), "Would block"},
      {TarnError::internal("broken"), "Internal error: broken"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.display(), row.text);
  }
}

TEST(TarnError, members_keep_their_order) {
  // Four values are sampled along the enum, so a kind added early shifts those after it: one
  // placed between Io and InvalidStateTransition would make them 5, 9 and 13 instead of 4, 8 and
  // 12.
  EXPECT_EQ(static_cast<int>(TarnErrorKind::Io), 0);
  EXPECT_EQ(static_cast<int>(TarnErrorKind::InvalidStateTransition), 4);
  EXPECT_EQ(static_cast<int>(TarnErrorKind::Alert), 8);
  EXPECT_EQ(static_cast<int>(TarnErrorKind::Internal), 12);
}

TEST(IoError, from_error_code_keeps_kind_and_os_text) {
  const IoError refused = IoError::from_error_code(std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(refused.kind, IoErrorKind::ConnectionRefused);
  // The expected text is put together from the platform's own message and number, so it holds
  // whatever the wording. On Linux it ends in "(os error 111)", the part the connection test looks
  // for.
  EXPECT_EQ(refused.message, std::system_category().message(ECONNREFUSED) + " (os error " +
                                 std::to_string(ECONNREFUSED) + ")");
  EXPECT_EQ(IoError::from_error_code(std::error_code(ECONNRESET, std::system_category())).kind,
            IoErrorKind::ConnectionReset);
  EXPECT_EQ(IoError::from_error_code(std::error_code(EPIPE, std::system_category())).kind,
            IoErrorKind::BrokenPipe);

  // This code belongs to the future category, so its number is not an errno. It must not be
  // matched against errno values, and its message carries no "(os error N)" suffix.
  const IoError other = IoError::from_error_code(std::make_error_code(std::future_errc::no_state));
  EXPECT_EQ(other.kind, IoErrorKind::Other);
  EXPECT_EQ(other.message, std::make_error_code(std::future_errc::no_state).message());
}

// A failed system call (the relay client's sockets) and a failed socket operation (the
// transport's) read alike: the same kind and the same text for the same errno.
TEST(IoError, errno_and_error_code_agree) {
  struct Row {
    int errnum;
    IoErrorKind kind;
  };
  // Two errnos may share a kind, as EACCES and EPERM do. EIO stands for those without a kind of
  // their own, which fall back to Other.
  const Row rows[] = {
      {ECONNREFUSED, IoErrorKind::ConnectionRefused}, {ECONNRESET, IoErrorKind::ConnectionReset},
      {EPIPE, IoErrorKind::BrokenPipe},               {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied},         {EINVAL, IoErrorKind::InvalidInput},
      {EAGAIN, IoErrorKind::WouldBlock},              {ENOENT, IoErrorKind::NotFound},
      {EIO, IoErrorKind::Other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errnum);
    const IoError from_errno = IoError::from_errno(row.errnum);
    EXPECT_EQ(from_errno.kind, row.kind);
    // Compares whole IoError values, so the message has to agree as well as the kind.
    EXPECT_EQ(from_errno, IoError::from_error_code(std::error_code(row.errnum, std::system_category())));
  }
}

}  // namespace
}  // namespace tarn
