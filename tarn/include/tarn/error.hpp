#pragma once

// TarnError, the single error type of the secure transport; socket failures travel in it as
// the shared I/O error.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "tarn/core/handshake_state.hpp"
#include "tarn/io_error.hpp"

namespace tarn {

// Members in their fixed order; the order is part of how the error is described elsewhere.
enum class TarnErrorKind {
  Io,
  Crypto,
  Protocol,
  HandshakeFailed,
  InvalidStateTransition,
  UnsupportedCipherSuite,
  CertificateValidation,
  SessionNotFound,
  Alert,
  ConnectionClosed,
  Timeout,
  WouldBlock,
  Internal,
};

struct StateTransition {
  core::HandshakeState from;
  core::HandshakeState to;
  friend bool operator==(const StateTransition&, const StateTransition&) = default;
};

struct AlertInfo {
  std::uint8_t level;
  std::uint8_t description;
  friend bool operator==(const AlertInfo&, const AlertInfo&) = default;
};

class TarnError {
 public:
  using Payload =
      std::variant<std::monostate, IoError, std::string, StateTransition, std::uint16_t, AlertInfo>;

  static TarnError io(IoError error) { return {TarnErrorKind::Io, std::move(error)}; }
  static TarnError io(IoErrorKind kind, std::string message) { return io(IoError{kind, std::move(message)}); }
  static TarnError crypto(std::string text) { return {TarnErrorKind::Crypto, std::move(text)}; }
  static TarnError protocol(std::string text) { return {TarnErrorKind::Protocol, std::move(text)}; }
  static TarnError handshake_failed(std::string text) {
    return {TarnErrorKind::HandshakeFailed, std::move(text)};
  }
  static TarnError invalid_state_transition(core::HandshakeState from, core::HandshakeState to) {
    return {TarnErrorKind::InvalidStateTransition, StateTransition{from, to}};
  }
  static TarnError unsupported_cipher_suite(std::uint16_t code) {
    return {TarnErrorKind::UnsupportedCipherSuite, code};
  }
  static TarnError certificate_validation(std::string text) {
    return {TarnErrorKind::CertificateValidation, std::move(text)};
  }
  static TarnError session_not_found() { return {TarnErrorKind::SessionNotFound, std::monostate{}}; }
  static TarnError alert(std::uint8_t level, std::uint8_t description) {
    return {TarnErrorKind::Alert, AlertInfo{level, description}};
  }
  static TarnError connection_closed() { return {TarnErrorKind::ConnectionClosed, std::monostate{}}; }
  static TarnError timeout() { return {TarnErrorKind::Timeout, std::monostate{}}; }
  static TarnError would_block() { return {TarnErrorKind::WouldBlock, std::monostate{}}; }
  static TarnError internal(std::string text) { return {TarnErrorKind::Internal, std::move(text)}; }

  [[nodiscard]] TarnErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

  // text is the payload of the members that carry one (Crypto, Protocol, ...), empty otherwise.
  [[nodiscard]] const std::string& text() const noexcept;
  // io_error is the payload of an Io error; nullptr for every other member.
  [[nodiscard]] const IoError* io_error() const noexcept { return std::get_if<IoError>(&payload_); }

  // display is the text a user finally reads, e.g. "Protocol error: Record too large".
  [[nodiscard]] std::string display() const;

  friend bool operator==(const TarnError&, const TarnError&) = default;

 private:
  TarnError(TarnErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  TarnErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = std::expected<T, TarnError>;

// TARN_TRY(var, expr) evaluates expr (any std::expected), returns its error unchanged from
// the enclosing function on failure, and otherwise leaves the result in `var`.
#define TARN_TRY(var, expr)                         \
  auto var = (expr);                                \
  if (!var) {                                       \
    return std::unexpected(std::move(var.error())); \
  }

}  // namespace tarn
