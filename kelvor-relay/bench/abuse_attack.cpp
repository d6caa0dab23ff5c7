#include "abuse_attack.hpp"

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <tarn/connection.hpp>
#include <tarn/core/handshake.hpp>
#include <tarn/transport.hpp>

#include "abuse_link.hpp"
#include "brisel/frame.hpp"

namespace kelvor_abuse {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using brisel::Bytes;

constexpr auto kSlice = 250ms;  // the longest an attacker waits before looking at the stop flag
// The secure transport's record header: type, version (2 bytes), length (2 bytes, big-endian).
constexpr std::uint8_t kHandshakeRecord = 22;

Bytes record_header(std::uint16_t length) {
  return {kHandshakeRecord, 0x54, 0x10, static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length)};
}

Bytes frame_header(std::uint32_t length) {
  return {brisel::kFrameVersion,
          static_cast<std::uint8_t>(brisel::FrameType::Msg),
          0,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16)};
}

asio::awaitable<bool> write_all(asio::ip::tcp::socket& socket, const Bytes& bytes) {
  asio::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Misbehaving clients of the secure transport each come from an address of their own, as
// attackers elsewhere on the network would: the well-behaved clients on 127.0.0.1 then share
// their address's handshake allowance with no attacker.
std::string attacker_source(std::size_t slot) {
  return "127.0.1." + std::to_string(slot % 250 + 1);
}

// silent_source spreads the silent flood over sixty /24 networks, none the clients' own.
std::string silent_source(std::size_t slot, std::uint64_t random) {
  return "127." + std::to_string(2 + slot % 60) + "." + std::to_string(random % 250) + ".9";
}

}  // namespace

const char* misdeed_name(Misdeed m) noexcept {
  switch (m) {
    case Misdeed::Garbage: return "random garbage";
    case Misdeed::Oversized: return "oversized length field";
    case Misdeed::HalfHeader: return "half a header, then silence";
    case Misdeed::NeverReads: return "subscriber that never reads";
    case Misdeed::ResetMidFrame: return "reset mid-frame";
    case Misdeed::StalledHandshake: return "stopped mid-handshake";
    case Misdeed::HandshakeFlood: return "handshake flood from one address";
    case Misdeed::SilentFlood: return "silent handshakes from many networks";
    case Misdeed::KeyChurn: return "key churn for made-up identities";
  }
  return "?";
}

// The count goes up before the coroutine is spawned and down in its completion handler, which also
// runs when the coroutine ends by an exception. That handler uses this, so the Attack must outlive
// all its coroutines.
void Attack::launch(Misdeed kind, std::size_t slot, std::size_t loops) {
  for (std::size_t i = 0; i < loops; ++i) {
    ++running_;
    asio::co_spawn(io_, attacker(kind, slot), [this](std::exception_ptr) { --running_; });
  }
}

asio::awaitable<void> Attack::attacker(Misdeed kind, std::size_t slot) {
  // Spread the first connections over the first half second.
  co_await pause(std::chrono::milliseconds(rng_() % 500));
  while (!stopping_) {
    if (kind == Misdeed::NeverReads) {
      co_await never_reads(slot);
    } else if (kind == Misdeed::HandshakeFlood) {
      co_await flood_once();
    } else {
      co_await one_round(kind, slot);
    }
  }
}

asio::awaitable<void> Attack::one_round(Misdeed kind, std::size_t slot) {
  const bool silent = kind == Misdeed::SilentFlood;
  const bool tarn = kind == Misdeed::StalledHandshake || silent || (kind != Misdeed::KeyChurn && slot % 2 == 1);
  // Calls are made first and awaited after: GCC 12 may destroy a temporary of a co_await
  // expression twice.
  // The key churn comes from a network of its own: the relay's key budget is per network.
  const std::string source = silent                        ? silent_source(slot, rng_())
                             : kind == Misdeed::KeyChurn ? "127.0.2." + std::to_string(slot % 250 + 1)
                             : tarn                        ? attacker_source(slot)
                                                           : std::string();
  auto connecting = connect_socket(tarn ? tarn_port_ : tcp_port_, source);
  auto socket = co_await std::move(connecting);
  if (!socket) {
    co_await pause(100ms);
    co_return;
  }
  opened(kind);
  bool by_relay = false;
  switch (kind) {
    case Misdeed::Garbage: {
      const std::string noise = random_text(512);
      const Bytes bytes(noise.begin(), noise.end());
      if (co_await write_all(*socket, bytes)) by_relay = co_await hold(*socket, 2s);
      break;
    }
    case Misdeed::Oversized: {
      Bytes lie = tarn ? record_header(0xFFFF) : frame_header(0xFFFFFF);
      const std::string noise = random_text(64);
      lie.insert(lie.end(), noise.begin(), noise.end());
      if (co_await write_all(*socket, lie)) by_relay = co_await hold(*socket, 2s);
      break;
    }
    case Misdeed::HalfHeader: {
      Bytes half = tarn ? record_header(300) : frame_header(300);
      half.resize(3);
      if (co_await write_all(*socket, half)) by_relay = co_await hold(*socket, std::chrono::hours(1));
      break;
    }
    case Misdeed::ResetMidFrame: {
      Bytes start = tarn ? record_header(1000) : frame_header(1000);
      const std::string body = random_text(300);
      start.insert(start.end(), body.begin(), body.end());
      if (co_await write_all(*socket, start)) co_await pause(20ms);
      socket->set_option(asio::socket_base::linger(true, 0));
      break;
    }
    case Misdeed::StalledHandshake: {
      Bytes cut = record_header(1200);
      const std::string body = random_text(200);
      cut.insert(cut.end(), body.begin(), body.end());
      if (co_await write_all(*socket, cut)) by_relay = co_await hold(*socket, std::chrono::hours(1));
      break;
    }
    case Misdeed::SilentFlood: by_relay = co_await hold(*socket, std::chrono::hours(1)); break;
    case Misdeed::KeyChurn: {
      // Four owners with 16 KiB keys each, every announcement twice: the relay forwards each
      // key once, to every connection, and remembers at most its per-connection budget.
      Bytes burst;
      for (int owner = 0; owner < 4; ++owner) {
        brisel::Identity id{};
        for (auto& b : id) b = static_cast<std::uint8_t>(rng_());
        const std::string key = random_text(16 * 1024);
        const Bytes frame = brisel::publish_key_frame(id, Bytes(key.begin(), key.end())).encode();
        for (int twice = 0; twice < 2; ++twice) burst.insert(burst.end(), frame.begin(), frame.end());
      }
      if (co_await write_all(*socket, burst)) by_relay = co_await hold(*socket, 200ms);
      break;
    }
    default: break;
  }
  asio::error_code ignored;
  socket->close(ignored);
  closed(kind, by_relay);
  co_await pause(kind == Misdeed::ResetMidFrame ? 100ms : 50ms);
}

asio::awaitable<void> Attack::never_reads(std::size_t slot) {
  // The sink: a small receive buffer, subscribed, and never read. Its companion fills the
  // channel at a rate the relay's flood control allows, in large messages, so the relay's
  // queue for the sink is what fills up.
  asio::ip::tcp::socket sink(io_);
  asio::error_code ec;
  sink.open(asio::ip::tcp::v4(), ec);
  // Set before connecting, because the receive window offered to the peer is negotiated during the
  // connect.
  sink.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  co_await sink.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), tcp_port_),
                              asio::redirect_error(asio::use_awaitable, ec));
  auto connecting = connect_socket(tcp_port_, std::string());
  auto pusher = co_await std::move(connecting);
  if (ec || !pusher) {
    co_await pause(100ms);
    co_return;
  }
  // The sink and its pusher count as one connection in the statistics.
  opened(Misdeed::NeverReads);
  const std::string channel = "sink-" + std::to_string(slot) + "-" + std::to_string(rng_() % 1'000'000);
  const Bytes subscribe = brisel::subscribe_channel_frame(channel).encode();
  co_await write_all(sink, subscribe);
  // Nothing orders the two connections against each other; the pause lets the subscription take
  // effect before the burst arrives.
  co_await pause(50ms);
  const Bytes body(32 * 1024, 'z');
  const Bytes message = brisel::msg_frame(channel, body).encode();
  // A burst within the relay's allowance, then a steady 40 a second for a few seconds.
  Bytes burst;
  // 300 messages of 32 KiB are about 9.4 MiB, more than the 4 MiB default of max_send_queue in
  // Config.
  for (int i = 0; i < 300; ++i) burst.insert(burst.end(), message.begin(), message.end());
  bool ok = co_await write_all(*pusher, burst);
  // 200 rounds of 25 ms make about five seconds; a failed write to the pusher or the stop flag
  // ends them early.
  for (int i = 0; ok && i < 200 && !stopping_; ++i) {
    co_await pause(25ms);
    ok = co_await write_all(*pusher, message);
  }
  sink.close(ec);
  pusher->close(ec);
  closed(Misdeed::NeverReads, !ok);
}

asio::awaitable<void> Attack::flood_once() {
  auto connecting = connect_socket(tarn_port_, kFloodSource);
  auto socket = co_await std::move(connecting);
  if (!socket) {
    co_await pause(20ms);
    co_return;
  }
  opened(Misdeed::HandshakeFlood);
  auto transport = tarn::TarnTransport::create(std::move(*socket));
  // A handshake the relay neither finishes nor refuses is given up after a while.
  auto watchdog = std::make_shared<asio::steady_timer>(io_, 5s);
  watchdog->async_wait([transport](asio::error_code ec) {
    if (!ec) transport->close();
  });
  tarn::crypto::HandshakeRandom random{};
  velantra_pqc::random_bytes(random);
  auto handshake = tarn::core::Handshake::initiator(random);
  auto driving = tarn::drive_handshake(transport, handshake);
  const auto done = co_await std::move(driving);
  watchdog->cancel();
  transport->close();
  if (done) {
    ++stats_.flood_handshakes_done;
  } else {
    ++stats_.flood_refused;
  }
  closed(Misdeed::HandshakeFlood, !done);
  if (!done) co_await pause(20ms);
}

asio::awaitable<bool> Attack::hold(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::array<std::uint8_t, 4096> sink{};
  asio::steady_timer timer(io_);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    timer.expires_after(kSlice);
    auto got = co_await (
        socket.async_read_some(asio::buffer(sink), asio::experimental::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (got.index() == 0 && std::get<0>(std::get<0>(got))) co_return true;
  }
  co_return false;
}

asio::awaitable<void> Attack::pause(std::chrono::milliseconds how_long) {
  asio::steady_timer timer(io_);
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    timer.expires_at(
        std::min(until, std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(kSlice)));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Each call needs one matching closed with the same kind, or the open count stays too high. The
// kind's value is used directly as the index into by_kind.
void Attack::opened(Misdeed kind) {
  ++stats_.by_kind[static_cast<std::size_t>(kind)].connections;
  ++stats_.open;
  stats_.peak_open = std::max(stats_.peak_open, stats_.open);
}

void Attack::closed(Misdeed kind, bool by_relay) {
  if (by_relay) ++stats_.by_kind[static_cast<std::size_t>(kind)].closed_by_relay;
  --stats_.open;
}

// Every byte value can occur, zero included, so the result is raw data and not printable text.
std::string Attack::random_text(std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng_() & 0xFF);
  return out;
}

}  // namespace kelvor_abuse
