#pragma once

// Transports carry whole relay frames over one connection to the relay. A Client owns two:
// one it writes through and one it reads through, so a thread blocked in a read never holds
// up a sender.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "brisel/error.hpp"
#include "brisel/frame.hpp"

namespace brisel {

// What a transport tells about the connection it runs on, so the application can tell the
// user the truth about it.
struct TransportInfo {
  bool secure = false;       // true over the Tarn secure transport
  std::string cipher_suite;  // the suite agreed in the handshake (display name); empty over TCP
  // The fingerprint (64 hex digits) of the relay key the handshake proved, when the client
  // was pinned to one; empty otherwise: the relay is then not authenticated.
  std::string relay_fingerprint{};

  friend bool operator==(const TransportInfo&, const TransportInfo&) = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // send_frame writes one whole frame. A payload above kMaxFramePayload is refused with kind
  // invalid input before anything is written.
  [[nodiscard]] virtual Result<void> send_frame(const Frame& frame) = 0;
  // recv_frame blocks until one whole frame has arrived.
  [[nodiscard]] virtual Result<Frame> recv_frame() = 0;
  // close shuts the transport down.
  [[nodiscard]] virtual Result<void> close() = 0;
  [[nodiscard]] virtual TransportInfo info() const = 0;
  // channel_binding names this one connection for signatures that must be worth nothing on
  // any other: the secure transport's handshake transcript digest. Empty when the transport
  // has none (plain TCP).
  [[nodiscard]] virtual Bytes channel_binding() const { return {}; }
};

// check_frame_size refuses a payload the 24-bit length field cannot describe (kind invalid
// input), which would otherwise wrap silently and desynchronise the stream.
[[nodiscard]] Result<void> check_frame_size(const Frame& frame);

// A host and port taken from an address text "host:port" or "[v6-address]:port".
struct HostPort {
  std::string host;
  std::string port;
};
// split_host_port: errors are kind invalid input.
[[nodiscard]] Result<HostPort> split_host_port(std::string_view address);

// TcpTransport: one handle of a connected TCP socket in blocking mode. Destroying it closes
// the handle.
class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(int fd) noexcept : fd_(fd) {}
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // connect resolves the address and tries each resolved address in turn; the last error is
  // returned when none connects. The result is the connected socket's pair of transports:
  // the first handle (writer) and a duplicate (reader).
  [[nodiscard]] static Result<std::pair<std::unique_ptr<TcpTransport>, std::unique_ptr<TcpTransport>>>
  connect(std::string_view address);

  [[nodiscard]] Result<void> send_frame(const Frame& frame) override;
  [[nodiscard]] Result<Frame> recv_frame() override;
  [[nodiscard]] Result<void> close() override;
  [[nodiscard]] TransportInfo info() const override { return {}; }

 private:
  int fd_;
};

}  // namespace brisel
