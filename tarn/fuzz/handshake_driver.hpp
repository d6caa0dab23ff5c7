#pragma once

// Drives one side of a real handshake with bytes chosen by the fuzzer as everything the peer
// sends. The context under test runs over one end of a stream socket pair; the peer's bytes
// are written into the other end up front and that end is then shut for writing, so the
// context reads exactly those bytes, then the end of the stream. What the context sends is
// left unread in the socket buffer (a handshake sends far less than it holds).
//
// A completed handshake is impossible with such input: both Finished messages carry a digest
// of a transcript that includes the context's own fresh ML-KEM public key (initiator) or
// encapsulation (responder), which bytes fixed before the run cannot predict. So the property
// the targets check is that every input ends in an error value, with a stated reason, and the
// context short of Established; a completed handshake means the Finished check was skipped.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "tarn/core/handshake.hpp"
#include "tarn/transport.hpp"

namespace tarn::fuzz {

// The instant every fuzzed handshake lives at, so the seed corpus's certificate stays valid
// and every run sees the same clock: 2026-12-16 00:00:00 UTC.
inline const std::chrono::system_clock::time_point kFuzzNow{std::chrono::seconds(1'797'379'200)};

inline core::HandshakeOptions fuzz_options() {
  core::HandshakeOptions options;
  options.clock = [] { return kFuzzNow; };
  // A fixed own random: an input that fails does so the same way when it is replayed.
  options.random = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  };
  return options;
}

[[noreturn]] inline void handshake_check_failed(const char* what) {
  std::fprintf(stderr, "handshake fuzz check failed: %s\n", what);
  std::abort();
}

// run_against runs the handshake in the role is_server with `peer` as all the peer sends, and
// checks the property above. Inputs beyond what one socket buffer holds are cut short, since
// the peer's end is written before the context runs (the fuzz targets' max_len stays below it).
inline void run_against(bool is_server, std::span<const std::uint8_t> peer, core::HandshakeOptions options) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) handshake_check_failed("no socket pair");
  std::size_t written = 0;
  while (written < peer.size()) {
    const ssize_t n = ::send(fds[1], peer.data() + written, peer.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  asio::io_context io;
  // The transport only reads and writes its stream; a local socket serves like a TCP one.
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (ec) handshake_check_failed("socket not adopted");
  auto transport = TarnTransport::create(std::move(socket));

  std::optional<Result<void>> outcome;
  core::HandshakeState reached = core::HandshakeState::Init;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        core::HandshakeContext context(is_server, transport, std::move(options));
        auto done = co_await context.handshake();
        reached = context.state();
        outcome.emplace(std::move(done));
      },
      asio::detached);
  io.run();
  ::close(fds[1]);

  if (!outcome) handshake_check_failed("the handshake neither finished nor failed");
  if (*outcome) handshake_check_failed("handshake completed with bytes fixed before it began");
  if (outcome->error().display().empty()) handshake_check_failed("an error without a reason");
  if (reached == core::HandshakeState::Established) handshake_check_failed("failed handshake left established");
}

}  // namespace tarn::fuzz
