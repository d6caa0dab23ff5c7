#pragma once

// TarnConnection: a secure connection to a Tarn peer, the library's public face.
//
// `connect` opens a TCP connection and runs the handshake as initiator; `accept` runs it as
// responder on a socket a server has accepted. Either way the result carries application
// data as sealed ApplicationData records: one `send` is one record and one `recv` returns the
// payload of one record, so message boundaries are the caller's.
//
// A connection is a movable value. Its transport and state are shared, so operations in flight
// keep the stream open; the TCP connection closes when the last holder lets go. There is no
// close message: the peer sees the end of the stream. At most one send and one receive may be
// in progress at a time; after a failed recv the stream is out of step with the peer, and the
// caller discards the connection.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn/core/handshake.hpp"
#include "tarn/core/handshake_state.hpp"
#include "tarn/core/relay_auth.hpp"
#include "tarn/core/signing_identity.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/error.hpp"
#include "tarn/record.hpp"

namespace tarn {

class TarnTransport;

// IdentitySource hands a responder its signing identity when its handshake first needs one.
using IdentitySource = std::function<asio::awaitable<Result<SigningIdentity>>()>;

// HandshakeSupplies: what the shell hands a handshake besides the peer's records.
struct HandshakeSupplies {
  // clock: the certificate validity check (initiator) and the certificate's dates (responder);
  // empty means the system clock.
  core::WallClock clock;
  // identity: the responder's key pair, made ahead of time. Absent: `identity_source` is asked,
  // or without one a key pair is generated inline, only once the peer's hello has been
  // answered, so that a peer that never sends a valid hello costs no key generation.
  std::optional<SigningIdentity> identity;
  IdentitySource identity_source;
};

// drive_handshake runs `handshake` over `transport` (still in plaintext) to its end: it sends
// the records each step gives, installs the keys a step hands over once its records are out,
// and feeds the handshake every record received and, when it asks, the signing identity. It
// returns success once the handshake is established, or the first error of the handshake, the
// transport or the identity source, unchanged. No time limit: a caller that needs one races it
// (as `accept` does) and closes the transport. The handshake must outlive the call.
[[nodiscard]] asio::awaitable<Result<void>> drive_handshake(std::shared_ptr<TarnTransport> transport,
                                                            core::Handshake& handshake,
                                                            HandshakeSupplies supplies = {});

// kDefaultHandshakeTimeout bounds a responder's handshake unless the caller chooses otherwise.
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};

struct AcceptOptions {
  // handshake_timeout bounds the whole responder handshake; a peer that is silent or slow for
  // longer fails `accept` with TarnError::Timeout and its socket is closed.
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // identity is the key pair (and possibly its certificate) to present, made ahead of time.
  // Absent: the responder generates one inline. Used for this handshake only, then wiped.
  std::optional<SigningIdentity> identity;
  // identity_source: when `identity` is absent, asked for one only once the peer's hello has
  // been read and checked; a connection that never sends a valid hello costs no key pair.
  IdentitySource identity_source;
  // clock dates the responder's certificate; empty means the system clock.
  core::WallClock clock;
  // relay_key: the long-lived identity key the responder proves itself with in its key
  // exchange (relay_auth.hpp); absent, the proof is left out.
  std::shared_ptr<const velantra_pqc::SignKeypair> relay_key;
};

struct ConnectOptions {
  // relay_pin: complete only with a responder that proves the key with this fingerprint;
  // anything else fails with TarnError::Protocol "Relay authentication failed".
  std::optional<core::RelayFingerprint> relay_pin;
};

class TarnConnection {
 public:
  // connect resolves `address` ("host:port"; the name lookup runs away from the calling task),
  // tries every resolved address in order until one accepts, and runs the initiator's
  // handshake. Errors: TarnError::Io (kind InvalidInput) "could not resolve to any address";
  // TarnError::Io with the last attempt's error when no address accepts; any handshake error,
  // unchanged. It has no time limit of its own; abandoning it closes the socket.
  [[nodiscard]] static asio::awaitable<Result<TarnConnection>> connect(std::string address,
                                                                       ConnectOptions options = {});

  // accept runs the responder's handshake on an accepted socket, bounded by
  // options.handshake_timeout. Errors: TarnError::Timeout when the bound expires; any
  // handshake error, unchanged. On failure the socket is closed.
  [[nodiscard]] static asio::awaitable<Result<TarnConnection>> accept(asio::ip::tcp::socket socket,
                                                                      AcceptOptions options = {});

  // A default-made connection (like a moved-from one) is not established: send and recv
  // refuse it with "Handshake not complete". It exists so results can be default-made.
  TarnConnection() noexcept;
  TarnConnection(TarnConnection&&) noexcept = default;
  TarnConnection& operator=(TarnConnection&&) noexcept = default;
  TarnConnection(const TarnConnection&) = delete;
  TarnConnection& operator=(const TarnConnection&) = delete;
  ~TarnConnection();

  // send seals `data` as one ApplicationData record. Errors: TarnError::Protocol "Handshake
  // not complete" unless the connection is established; "Record too large" for data that
  // would not fit a record; the record layer's errors, unchanged.
  [[nodiscard]] asio::awaitable<Result<void>> send(Bytes data);

  // send_all is send for each of `messages` in order, one record each, written together: the
  // peer sees exactly what as many sends would have sent. A message too large for a record
  // fails the call with "Record too large" and nothing is sent; otherwise errors as for send.
  // The bytes the views point at must stay alive until the returned awaitable completes.
  [[nodiscard]] asio::awaitable<Result<void>> send_all(std::vector<ByteView> messages);

  // recv returns the payload of the next record. Errors: "Handshake not complete" as for send;
  // TarnError::Protocol "Expected application data" for a record of any other type (it is
  // discarded); the record layer's errors, unchanged (TarnError::Io "early eof" when the peer
  // closes).
  [[nodiscard]] asio::awaitable<Result<Bytes>> recv();

  // recv_some returns the payloads of the next record and of every later one that has
  // already arrived whole (TarnTransport::recv_some), in order: what that many recv calls
  // would return. A record of another type after the first ends the batch; the next call
  // then fails with "Expected application data".
  [[nodiscard]] asio::awaitable<Result<std::vector<Bytes>>> recv_some();

  // cipher_suite is the suite agreed in the handshake.
  [[nodiscard]] std::optional<crypto::CipherSuite> cipher_suite() const noexcept { return cipher_suite_; }

  // transcript_digest is the Finished value both peers agreed on: the digest of the handshake
  // transcript under the suite's hash. It names this one connection, so a peer can bind a
  // signature to it and the signature is worth nothing on any other connection. Empty for a
  // connection that is not established.
  [[nodiscard]] ByteView transcript_digest() const noexcept { return transcript_digest_; }

  // state is Established for every connection that connect or accept returned, Init for a
  // default-made or moved-from one.
  [[nodiscard]] core::HandshakeState state() const noexcept;

 private:
  struct SharedState;

  TarnConnection(std::shared_ptr<TarnTransport> transport, std::shared_ptr<SharedState> state,
                 std::optional<crypto::CipherSuite> suite, Bytes transcript_digest) noexcept;

  std::shared_ptr<TarnTransport> transport_;
  std::shared_ptr<SharedState> state_;
  std::optional<crypto::CipherSuite> cipher_suite_;
  Bytes transcript_digest_;
};

}  // namespace tarn
