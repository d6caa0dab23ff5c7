#pragma once

// The misbehaving side of an abuse run: connections that send garbage, lie about lengths,
// stall half-way, never read, reset mid-frame, stop mid-handshake, and one address flooding
// the secure transport with handshakes. Each keeps attacking (reconnecting when the relay
// closes it) until stopped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace kelvor_abuse {

enum class Misdeed : std::uint8_t {
  Garbage,        // random bytes
  Oversized,      // a length field far beyond the relay's limit
  HalfHeader,     // half a header, then silence
  NeverReads,     // subscribes to a busy channel and never reads (with a companion that fills it)
  ResetMidFrame,  // half a frame, then a reset (SO_LINGER 0)
  StalledHandshake,  // the secure transport's first record cut short, then silence
  HandshakeFlood,    // full handshakes, over and over, all from one address
  SilentFlood,       // Tarn connections that never say hello, from many networks
  KeyChurn,          // large keys for made-up identities, announced twice, then gone
};
inline constexpr std::size_t kMisdeeds = 9;
[[nodiscard]] const char* misdeed_name(Misdeed m) noexcept;

// The address the handshake flood comes from; every other client uses 127.0.0.1, and the
// stalled handshakes spread over 127.0.1.x so that only the flood meets the per-address cap.
inline constexpr const char* kFloodSource = "127.0.0.2";
// Handshakes the flooding address keeps going at once, at the least: more than the relay lets
// one address hold, so the cap is always met.
inline constexpr std::size_t kFloodParallel = 12;
// Silent connections kept going at once from many networks: together, opening one every
// 50 ms each, more than the relay has handshake places.
inline constexpr std::size_t kSilentParallel = 96;

struct AttackCounts {
  std::size_t connections = 0;  // connections opened
  std::size_t closed_by_relay = 0;  // ended by the relay (EOF or reset seen)
};

struct AttackStats {
  std::array<AttackCounts, kMisdeeds> by_kind{};
  std::size_t flood_handshakes_done = 0;  // completed despite the flood
  std::size_t flood_refused = 0;          // closed by the relay before any answer
  std::size_t open = 0;                   // attacking connections open now
  std::size_t peak_open = 0;
};

class Attack {
 public:
  Attack(asio::io_context& io, std::uint16_t tcp_port, std::uint16_t tarn_port, std::uint64_t seed)
      : io_(io), tcp_port_(tcp_port), tarn_port_(tarn_port), rng_(seed) {}

  // launch starts a misbehaving client of this kind, as `loops` connections that each keep
  // attacking; `slot` picks its transport and source address.
  void launch(Misdeed kind, std::size_t slot, std::size_t loops = 1);
  // stop asks every attacker to end; they close their sockets within about half a second.
  void stop() noexcept { stopping_ = true; }
  [[nodiscard]] std::size_t running() const noexcept { return running_; }
  [[nodiscard]] const AttackStats& stats() const noexcept { return stats_; }

 private:
  asio::awaitable<void> attacker(Misdeed kind, std::size_t slot);
  asio::awaitable<void> one_round(Misdeed kind, std::size_t slot);
  asio::awaitable<void> never_reads(std::size_t slot);
  asio::awaitable<void> flood_once();
  // hold waits while the relay keeps the socket open and the run goes on, at most `limit`,
  // discarding what arrives; true when the relay closed it.
  asio::awaitable<bool> hold(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
  asio::awaitable<void> pause(std::chrono::milliseconds how_long);
  void opened(Misdeed kind);
  void closed(Misdeed kind, bool by_relay);
  std::string random_text(std::size_t n);

  asio::io_context& io_;
  std::uint16_t tcp_port_;
  std::uint16_t tarn_port_;
  std::mt19937_64 rng_;
  bool stopping_ = false;
  std::size_t running_ = 0;
  AttackStats stats_;
};

}  // namespace kelvor_abuse
