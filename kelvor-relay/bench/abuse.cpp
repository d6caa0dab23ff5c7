#include "abuse.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "abuse_attack.hpp"
#include "abuse_link.hpp"
#include "abuse_relay.hpp"
#include "brisel/frame.hpp"
#include "kelvor_relay/decimal.hpp"

namespace kelvor_abuse {
namespace {

using namespace std::chrono_literals;
using brisel::Bytes;
using brisel::ByteView;
using brisel::Identity;
using Clock = std::chrono::steady_clock;

// Message bodies carry who sent them, on which stream and the stream's sequence number, so
// each receiver can tell loss, duplication and reordering apart.
enum class Stream : std::uint8_t { Channel = 1, Direct = 2, Ready = 3, Fresh = 4 };
constexpr std::uint8_t kMagic[4] = {'A', 'B', 'U', 'S'};
constexpr std::size_t kBodyHead = 13;

struct Stamp {
  Stream stream{};
  std::uint32_t sender = 0;
  std::uint32_t seq = 0;
};

Bytes make_body(Stamp s, std::size_t padding) {
  Bytes body(kMagic, kMagic + 4);
  body.push_back(static_cast<std::uint8_t>(s.stream));
  for (const std::uint32_t v : {s.sender, s.seq}) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  body.resize(kBodyHead + padding, '.');
  return body;
}

std::optional<Stamp> read_body(ByteView body) {
  if (body.size() < kBodyHead || !std::equal(kMagic, kMagic + 4, body.begin())) return std::nullopt;
  Stamp s;
  s.stream = static_cast<Stream>(body[4]);
  for (int i = 0; i < 4; ++i) {
    s.sender |= static_cast<std::uint32_t>(body[5 + i]) << (8 * i);
    s.seq |= static_cast<std::uint32_t>(body[9 + i]) << (8 * i);
  }
  return s;
}

// stamp_of: the stamp in a channel message or direct message frame, nothing for any other.
std::optional<Stamp> stamp_of(const brisel::Frame& frame) {
  if (frame.is(brisel::FrameType::Msg)) {
    const auto zero = std::find(frame.payload.begin(), frame.payload.end(), std::uint8_t{0});
    if (zero == frame.payload.end()) return std::nullopt;
    return read_body(
        ByteView(frame.payload).subspan(static_cast<std::size_t>(zero - frame.payload.begin()) + 1));
  }
  if (frame.is(brisel::FrameType::Dm) && frame.payload.size() >= 64) {
    return read_body(ByteView(frame.payload).subspan(64));
  }
  return std::nullopt;
}

// What the receivers saw, over all well-behaved clients.
struct Tally {
  std::uint64_t sent = 0;       // copies addressed to well-behaved clients
  std::uint64_t delivered = 0;  // arrived once, in order
  std::uint64_t duplicated = 0;
  std::uint64_t out_of_order = 0;  // arrived after a later one of the same stream
  std::uint64_t lost = 0;          // never arrived (counted at the end)
  std::uint64_t stray = 0;         // a message no well-behaved client was owed
};

// A connection's outgoing frames: one writer coroutine drains the queue, so the reader can
// queue pongs while the sender queues messages.
class Outbox {
 public:
  explicit Outbox(asio::io_context& io) : wake_(io, Clock::time_point::max()) {}
  void push(Bytes wire) {
    queue_.push_back(std::move(wire));
    wake_.cancel();
  }
  asio::awaitable<void> drain(FrameLink& link, const bool& closing, bool& broken) {
    while (!closing && !broken) {
      if (queue_.empty()) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      Bytes next = std::move(queue_.front());
      queue_.pop_front();
      // Made first, awaited after: GCC 12 may destroy a temporary of a co_await expression twice.
      auto sending = link.send(std::move(next));
      if (!co_await std::move(sending)) broken = true;
    }
  }
  void close() { wake_.cancel(); }

 private:
  std::deque<Bytes> queue_;
  asio::steady_timer wake_;
};

// A well-behaved client: subscribed to its room's channel and its own inbox, it sends channel
// messages to the room and direct messages to the next member, and accounts for what it gets.
struct Member {
  Member(asio::io_context& io, std::size_t i) : index(i), outbox(io) {}
  std::size_t index;
  bool tarn = false;
  Identity identity{};
  std::string room;
  std::size_t dm_to = 0;  // the member its direct messages go to
  std::unique_ptr<FrameLink> link;
  Outbox outbox;
  bool ready = false;   // its own readiness message came back: subscriptions are in place
  bool broken = false;  // the connection failed
  std::string failure;
  std::uint32_t channel_sent = 0;
  std::uint32_t direct_sent = 0;
  std::map<std::uint64_t, std::uint32_t> next;  // per (sender, stream): the next sequence expected
};

std::uint64_t stream_key(std::uint32_t sender, Stream stream) {
  return (static_cast<std::uint64_t>(sender) << 8) | static_cast<std::uint8_t>(stream);
}

class Run {
 public:
  Run(const Config& config, asio::io_context& io, RelayChild& relay)
      : config_(config),
        io_(io),
        relay_(relay),
        attack_(io, relay.tcp_port(), relay.tarn_port(), config.seed),
        rng_(config.seed) {}

  int go();

 private:
  asio::awaitable<void> connect_member(Member& m);
  asio::awaitable<void> read_member(Member& m);
  asio::awaitable<void> send_member(Member& m, Clock::time_point until);
  asio::awaitable<void> fresh_client(bool tarn, std::size_t n);
  // sleep waits on the loop the calling coroutine runs on.
  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // wait_until runs the loop until done() or the deadline; false on the deadline or when the
  // relay died.
  template <class F>
  bool wait_until(F done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() > deadline || !relay_.alive()) return false;
      if (io_.stopped()) io_.restart();
      io_.run_for(20ms);
      peak_rss_ = std::max(peak_rss_, relay_.peak_rss_kib());
    }
    return true;
  }
  void account(Member& receiver, const Stamp& s);
  void report(bool relay_alive, bool ready_in_time, bool drained);

  const Config& config_;
  asio::io_context& io_;
  RelayChild& relay_;
  Attack attack_;
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Member>> members_;
  std::map<std::string, std::size_t> room_members_;  // rooms hold room_size or a few more
  Tally tally_;
  bool closing_ = false;
  std::size_t tarn_connecting_ = 0;  // secure handshakes of well-behaved clients in progress
  std::size_t tarn_retries_ = 0;
  std::size_t senders_running_ = 0;
  std::size_t peak_rss_ = 0;
  std::size_t held_peak_ = 0;
  std::size_t bad = 0;  // misbehaving clients
  // Fresh clients: connect-to-message times in milliseconds, per transport, and failures.
  // They run on a thread and loop of their own, so that the time measured is the relay's and
  // not the wait for this program's busy loop.
  std::mutex fresh_mutex_;
  std::vector<double> fresh_tcp_ms_, fresh_tarn_ms_;
  std::size_t fresh_failed_ = 0;
  std::atomic<std::size_t> fresh_running_{0};
  std::chrono::milliseconds setup_time_{};
};

// Secure handshakes of well-behaved clients in flight at once: they all come from 127.0.0.1,
// which the relay lets hold only so many handshakes; the rest wait their turn here.
constexpr std::size_t kTarnConnectAtOnce = 6;

asio::awaitable<void> Run::connect_member(Member& m) {
  std::string error;
  for (int attempt = 0; attempt < 20 && !closing_; ++attempt) {
    if (m.tarn) {
      while (tarn_connecting_ >= kTarnConnectAtOnce) co_await sleep(5ms);
      ++tarn_connecting_;
      m.link = co_await connect_tarn_link(relay_.tarn_port(), error);
      --tarn_connecting_;
    } else {
      m.link = co_await connect_tcp_link(relay_.tcp_port(), error);
    }
    if (m.link) break;
    ++tarn_retries_;
    co_await sleep(std::chrono::milliseconds(50 + rng_() % 200));
  }
  if (!m.link) {
    m.broken = true;
    m.failure = "could not connect: " + error;
    co_return;
  }
  asio::co_spawn(io_, read_member(m), asio::detached);
  asio::co_spawn(io_, m.outbox.drain(*m.link, closing_, m.broken), asio::detached);
  m.outbox.push(brisel::subscribe_channel_frame(m.room).encode());
  m.outbox.push(brisel::subscribe_inbox_frame(m.identity).encode());
  // Frames of one connection are handled in order, so once this comes back from the inbox,
  // both subscriptions are in place.
  const Stamp ready{Stream::Ready, static_cast<std::uint32_t>(m.index), 0};
  m.outbox.push(brisel::dm_frame(m.identity, m.identity, make_body(ready, 0)).encode());
}

asio::awaitable<void> Run::read_member(Member& m) {
  while (!closing_) {
    auto frame = co_await m.link->recv();
    if (!frame) {
      if (!closing_ && !m.broken) {
        m.broken = true;
        m.failure = "the relay closed the connection";
      }
      co_return;
    }
    if (frame->is(brisel::FrameType::Ping)) {
      m.outbox.push(brisel::pong_frame().encode());
      continue;
    }
    const auto stamp = stamp_of(*frame);
    if (!stamp) continue;  // the identity challenge, notices
    if (stamp->stream == Stream::Ready) {
      if (stamp->sender == m.index) m.ready = true;
      continue;
    }
    account(m, *stamp);
  }
}

void Run::account(Member& receiver, const Stamp& s) {
  const bool owed = s.sender < members_.size() &&
                    ((s.stream == Stream::Channel && members_[s.sender]->room == receiver.room &&
                      s.sender != receiver.index) ||
                     (s.stream == Stream::Direct && members_[s.sender]->dm_to == receiver.index));
  if (!owed) {
    ++tally_.stray;
    return;
  }
  std::uint32_t& next = receiver.next[stream_key(s.sender, s.stream)];
  if (s.seq == next) {
    ++tally_.delivered;
    ++next;
  } else if (s.seq < next) {
    ++tally_.duplicated;
  } else {
    // Skipped ahead: the ones in between are missing now, and count as lost at the end.
    ++tally_.out_of_order;
    ++tally_.delivered;
    next = s.seq + 1;
  }
}

asio::awaitable<void> Run::send_member(Member& m, Clock::time_point until) {
  ++senders_running_;
  // One message a second, channel and direct in turn, from a random phase.
  co_await sleep(std::chrono::milliseconds(rng_() % 1000));
  bool channel = m.index % 2 == 0;
  while (Clock::now() < until && !m.broken && !closing_) {
    const std::size_t padding = rng_() % 512;
    if (channel) {
      const Stamp s{Stream::Channel, static_cast<std::uint32_t>(m.index), m.channel_sent++};
      m.outbox.push(brisel::msg_frame(m.room, make_body(s, padding), m.identity).encode());
    } else {
      const Stamp s{Stream::Direct, static_cast<std::uint32_t>(m.index), m.direct_sent++};
      const Member& to = *members_[m.dm_to];
      m.outbox.push(brisel::dm_frame(to.identity, m.identity, make_body(s, padding)).encode());
    }
    channel = !channel;
    co_await sleep(1000ms);
  }
  --senders_running_;
}

// The connection that sends a fresh client its message; shared with the coroutine that sends,
// which may outlive the client's by a send.
struct FreshHelper {
  std::unique_ptr<FrameLink> link;
  std::string channel;
  bool done = false;
};

// fresh_client: a new client connects while the relay is under attack, subscribes to a channel
// of its own and waits for a message on it, which a helper connection sends again and again
// until it arrives. The time runs from the start of the connect.
asio::awaitable<void> Run::fresh_client(bool tarn, std::size_t n) {
  ++fresh_running_;
  const auto start = Clock::now();
  const auto give_up = start + std::max<std::chrono::milliseconds>(10s, config_.fresh_limit * 3);
  std::string error;
  // Not a conditional expression: GCC 12 mishandles co_await inside one.
  std::unique_ptr<FrameLink> link;
  if (tarn) {
    link = co_await connect_tarn_link(relay_.tarn_port(), error);
  } else {
    link = co_await connect_tcp_link(relay_.tcp_port(), error);
  }
  auto helper = std::make_shared<FreshHelper>();
  helper->link = co_await connect_tcp_link(relay_.tcp_port(), error);
  helper->channel = "fresh-" + std::to_string(n);
  bool got = false;
  bool subscribed = false;
  if (link && helper->link) {
    auto subscribing = link->send(brisel::subscribe_channel_frame(helper->channel).encode());
    subscribed = co_await std::move(subscribing);
  }
  if (subscribed) {
    // The helper keeps sending until the new client has its message.
    asio::co_spawn(
        io_,
        [this, helper, give_up]() -> asio::awaitable<void> {
          const Bytes wire =
              brisel::msg_frame(helper->channel, make_body(Stamp{Stream::Fresh, 0, 0}, 0)).encode();
          while (!helper->done && Clock::now() < give_up) {
            auto sending = helper->link->send(wire);
            if (!co_await std::move(sending)) break;
            co_await sleep(20ms);
          }
        },
        asio::detached);
    while (!got && Clock::now() < give_up) {
      auto frame = co_await link->recv();
      if (!frame) break;
      if (const auto s = stamp_of(*frame); s && s->stream == Stream::Fresh) got = true;
    }
  }
  helper->done = true;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::lock_guard lock(fresh_mutex_);
  if (got) {
    (tarn ? fresh_tarn_ms_ : fresh_tcp_ms_).push_back(ms);
  } else {
    ++fresh_failed_;
    std::fprintf(stderr, "fresh %s client %zu got nothing through in %.0f ms%s%s\n", tarn ? "tarn" : "tcp", n,
                 ms, error.empty() ? "" : ": ", error.c_str());
  }
  --fresh_running_;
}

int Run::go() {
  const std::size_t total = config_.connections;
  // Every kind of misdeed at least once, unless the run is asked for none (a baseline).
  bad = config_.misbehaving_percent == 0
            ? 0
            : std::max<std::size_t>(kMisdeeds, total * config_.misbehaving_percent / 100);
  const std::size_t good = total > bad ? total - bad : 0;
  if (good < 2 * config_.room_size) {
    std::fprintf(stderr, "too few connections for %zu misbehaving ones and two rooms of %zu\n", bad,
                 config_.room_size);
    return 2;
  }
  const auto t0 = Clock::now();
  // The attack starts first and lasts the whole run.
  // The flooders all share one address; together they keep more handshakes going than the
  // relay lets one address hold.
  const std::size_t flooders = bad / kMisdeeds;
  for (std::size_t i = 0; i < bad; ++i) {
    const auto kind = static_cast<Misdeed>(config_.only_misdeed.value_or(i % kMisdeeds));
    if (kind != Misdeed::HandshakeFlood) {
      attack_.launch(kind, i);
    } else if (i == static_cast<std::size_t>(kind)) {
      attack_.launch(kind, i, std::max(flooders, kFloodParallel));
    }
    if (kind == Misdeed::SilentFlood && i == static_cast<std::size_t>(kind)) {
      attack_.launch(kind, i, kSilentParallel - 1);
    }
  }

  members_.reserve(good);
  const std::size_t rooms = good / config_.room_size;
  for (std::size_t i = 0; i < good; ++i) {
    auto m = std::make_unique<Member>(io_, i);
    m->tarn = i % 2 == 1;
    for (auto& b : m->identity) b = static_cast<std::uint8_t>(rng_());
    const std::size_t room = i % rooms;
    m->room = "room-" + std::to_string(room);
    ++room_members_[m->room];
    members_.push_back(std::move(m));
  }
  // Direct messages go round each room: to the next member of the same room.
  for (std::size_t i = 0; i < good; ++i) {
    const std::size_t next = i + rooms < good ? i + rooms : i % rooms;
    members_[i]->dm_to = next;
  }
  for (auto& m : members_) asio::co_spawn(io_, connect_member(*m), asio::detached);

  // Setting up: the secure handshakes take most of it.
  const auto setup_deadline = Clock::now() + 60s + std::chrono::milliseconds(100 * good);
  const bool ready = wait_until(
      [&] {
        return std::all_of(members_.begin(), members_.end(),
                           [](const auto& m) { return m->ready || m->broken; });
      },
      setup_deadline);
  setup_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  const bool all_ready =
      ready && std::all_of(members_.begin(), members_.end(), [](const auto& m) { return m->ready; });
  std::fprintf(stderr, "set up %zu well-behaved clients in %.1f s (%zu attacking connections open)\n", good,
               static_cast<double>(setup_time_.count()) / 1000.0, attack_.stats().open);

  bool drained = false;
  if (all_ready) {
    held_peak_ = good + attack_.stats().open;
    const auto until = Clock::now() + config_.seconds;
    for (auto& m : members_) asio::co_spawn(io_, send_member(*m, until), asio::detached);
    asio::io_context fresh_io(1);
    auto fresh_work = asio::make_work_guard(fresh_io);
    std::thread fresh_thread([&fresh_io] { fresh_io.run(); });
    // Fresh clients, TCP and secure in turn, one every second or so while the messages flow.
    std::size_t fresh = 0;
    while (Clock::now() < until && relay_.alive()) {
      asio::co_spawn(fresh_io, fresh_client(fresh % 2 == 1, fresh), asio::detached);
      ++fresh;
      const auto next = Clock::now() + 900ms + std::chrono::milliseconds(rng_() % 200);
      wait_until([] { return false; }, std::min(next, until));
      held_peak_ = std::max(held_peak_, good + attack_.stats().open);
    }
    // Every message sent must reach its receivers; allow the queues time to drain.
    const auto expected = [&] {
      std::uint64_t owed = 0;
      for (const auto& m : members_)
        owed += static_cast<std::uint64_t>(m->channel_sent) * (room_members_[m->room] - 1) + m->direct_sent;
      return owed;
    };
    wait_until([&] { return senders_running_ == 0 && fresh_running_ == 0; }, Clock::now() + 30s);
    fresh_work.reset();
    fresh_io.stop();
    fresh_thread.join();
    drained =
        wait_until([&] { return tally_.delivered + tally_.duplicated >= expected(); }, Clock::now() + 30s);
    // A little longer, so that late duplicates are seen too.
    wait_until([] { return false; }, Clock::now() + 300ms);
  }
  const bool alive = relay_.alive();
  peak_rss_ = std::max(peak_rss_, relay_.peak_rss_kib());

  // What the receivers were owed: every channel message once for each other member of its
  // room, every direct message once. Each arrival counted as delivered was a distinct one, so
  // what is owed and never counted never arrived.
  for (const auto& m : members_) {
    tally_.sent +=
        static_cast<std::uint64_t>(m->channel_sent) * (room_members_[m->room] - 1) + m->direct_sent;
  }
  tally_.lost = tally_.sent > tally_.delivered ? tally_.sent - tally_.delivered : 0;

  closing_ = true;
  attack_.stop();
  for (auto& m : members_) m->outbox.close();
  wait_until([&] { return attack_.running() == 0; }, Clock::now() + 5s);
  report(alive, all_ready, drained);

  const double worst_fresh = [&] {
    double w = 0;
    for (double v : fresh_tcp_ms_) w = std::max(w, v);
    for (double v : fresh_tarn_ms_) w = std::max(w, v);
    return w;
  }();
  const bool fresh_ok = fresh_failed_ == 0 && !fresh_tcp_ms_.empty() && !fresh_tarn_ms_.empty() &&
                        worst_fresh < static_cast<double>(config_.fresh_limit.count());
  const bool broken = std::any_of(members_.begin(), members_.end(), [](const auto& m) { return m->broken; });
  // The silent flood must have been cut short by the relay, or the run showed nothing about it.
  const bool flood_capped =
      bad == 0 ||
      (config_.only_misdeed && *config_.only_misdeed != static_cast<std::size_t>(Misdeed::SilentFlood)) ||
      relay_.lines_with("no hello within") + relay_.lines_with("its handshake place goes to") +
              relay_.lines_with("none fairly by this network") >
          0;
  if (!flood_capped) std::printf("the relay never cut the silent handshakes short\n");
  const bool ok = alive && all_ready && !broken && tally_.lost == 0 && tally_.duplicated == 0 &&
                  tally_.out_of_order == 0 && fresh_ok && flood_capped;
  std::printf("\nresult: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

void Run::report(bool relay_alive, bool ready_in_time, bool drained) {
  const AttackStats& a = attack_.stats();
  std::size_t broken = 0, tarn = 0;
  for (const auto& m : members_) {
    if (m->broken) {
      if (++broken <= 5)
        std::fprintf(stderr, "client %zu (%s): %s\n", m->index, m->tarn ? "tarn" : "tcp", m->failure.c_str());
    }
    if (m->tarn) ++tarn;
  }
  const auto summary = [](std::vector<double> v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    char buf[128];
    std::snprintf(buf, sizeof buf, "%zu, median %.1f ms, worst %.1f ms", v.size(), v[v.size() / 2], v.back());
    return std::string(buf);
  };
  std::printf("relay abuse run: %zu connections, %zu%% misbehaving, %lld s of messages\n",
              config_.connections, config_.misbehaving_percent,
              static_cast<long long>(config_.seconds.count()));
  std::printf("well-behaved clients     %zu (%zu tcp, %zu tarn), %zu failed; set up in %.1f s%s\n",
              members_.size(), members_.size() - tarn, tarn, broken,
              static_cast<double>(setup_time_.count()) / 1000.0,
              ready_in_time ? "" : " (NOT all ready in time)");
  std::printf("connections held         %zu at once (well-behaved plus attacking), attackers' peak %zu\n",
              held_peak_, a.peak_open);
  std::printf("messages owed            %llu\n", static_cast<unsigned long long>(tally_.sent));
  std::printf("  delivered              %llu%s\n", static_cast<unsigned long long>(tally_.delivered),
              drained ? "" : " (did not all arrive within the drain time)");
  std::printf("  lost                   %llu\n", static_cast<unsigned long long>(tally_.lost));
  std::printf("  duplicated             %llu\n", static_cast<unsigned long long>(tally_.duplicated));
  std::printf("  out of order           %llu\n", static_cast<unsigned long long>(tally_.out_of_order));
  std::printf("  stray                  %llu\n", static_cast<unsigned long long>(tally_.stray));
  std::printf("attacks (connections opened / closed by the relay):\n");
  for (std::size_t k = 0; k < kMisdeeds; ++k) {
    std::printf("  %-34s %6zu / %zu\n", misdeed_name(static_cast<Misdeed>(k)), a.by_kind[k].connections,
                a.by_kind[k].closed_by_relay);
  }
  std::printf("handshake flood from %s: %zu completed, %zu refused\n", kFloodSource, a.flood_handshakes_done,
              a.flood_refused);
  std::printf(
      "silent handshakes closed by the relay: %zu without a hello in time, %zu for a new connection's "
      "place, %zu refused with every place taken\n",
      relay_.lines_with("no hello within"), relay_.lines_with("its handshake place goes to"),
      relay_.lines_with("none fairly by this network"));
  std::printf(
      "relay closed for a full send queue: %zu, for flooding messages: %zu, refused at the connection "
      "limit: %zu\n",
      relay_.lines_with("send queue full"), relay_.lines_with("over its rate"),
      relay_.lines_with("connection limit"));
  std::printf("fresh clients under attack (limit %lld ms): tcp %s; tarn %s; failed %zu\n",
              static_cast<long long>(config_.fresh_limit.count()), summary(fresh_tcp_ms_).c_str(),
              summary(fresh_tarn_ms_).c_str(), fresh_failed_);
  const std::size_t max_connections = config_.connections + config_.connections / 4 + 64 + kSilentParallel;
  std::printf(
      "relay peak RSS           %.1f MiB (%s); limits: --max-connections %zu, --max-send-queue %zu KiB, "
      "--max-frame 64 KiB, --max-handshakes %zu, --max-handshakes-per-ip %zu\n",
      static_cast<double>(peak_rss_) / 1024.0, relay_alive ? "alive at the end" : "DIED", max_connections,
      config_.max_send_queue / 1024, config_.max_handshakes, config_.max_handshakes_per_ip);
  std::printf(
      "  = %.1f KiB per connection held; the queues alone may reach %zu MiB at the connection limit\n",
      held_peak_ ? static_cast<double>(peak_rss_) / static_cast<double>(held_peak_) : 0.0,
      max_connections * (config_.max_send_queue + 64 * 1024) / (1024 * 1024));
  if (!relay_alive) std::printf("relay's last words:\n%s", relay_.tail().c_str());
}

// The relay takes "0" as no secure transport at all rather than a port of the kernel's
// choosing, so its port comes from this range: the first one free at the moment.
constexpr std::pair<unsigned, unsigned> kPortRange{47100, 47199};

std::optional<std::uint16_t> free_port() {
  const unsigned span = kPortRange.second - kPortRange.first + 1;
  const unsigned start = static_cast<unsigned>(::getpid()) % span;
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(kPortRange.first + (start + i) % span);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return std::nullopt;
}

// raise_fd_limit lifts the soft limit on open files to the hard one; the relay, started
// afterwards, inherits it. False when even that is too low for the run.
bool raise_fd_limit(std::size_t needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < needed) {
    std::fprintf(stderr,
                 "open-file limit %llu is below the %zu this run needs (raise the hard limit: ulimit -Hn)\n",
                 static_cast<unsigned long long>(lim.rlim_cur), needed);
    return false;
  }
  return true;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --abuse [--relay-binary PATH] [--connections N] [--seconds S]\n"
               "          [--fresh-limit-ms MS] [--misbehaving-percent P] [--seed N]\n"
               "Starts the relay at PATH on loopback and attacks it while well-behaved clients talk.\n",
               program);
  return 2;
}

}  // namespace

int run(const Config& config) {
  // The tool's connections, the relay's side of each, and some spare.
  if (!raise_fd_limit(config.connections * 3 + 256)) return 2;
  asio::io_context io(1);
  const auto tarn_port = free_port();
  if (!tarn_port) {
    std::fprintf(stderr, "no free port in %u-%u for the secure transport\n", kPortRange.first,
                 kPortRange.second);
    return 1;
  }
  // The silent flood comes on top of the connections asked for.
  const std::size_t max_connections = config.connections + config.connections / 4 + 64 + kSilentParallel;
  const std::vector<std::string> flags = {
      "--tcp-port", "0", "--tarn-port", std::to_string(*tarn_port), "--max-connections",
      std::to_string(max_connections), "--max-send-queue", std::to_string(config.max_send_queue),
      "--max-handshakes", std::to_string(config.max_handshakes), "--max-handshakes-per-ip",
      std::to_string(config.max_handshakes_per_ip),
      // Every well-behaved client comes from 127.0.0.1, like users behind one NAT address.
      "--max-connections-per-ip", std::to_string(max_connections), "--max-connections-per-net",
      std::to_string(max_connections)};
  std::unique_ptr<RelayChild> relay;
  if (auto error = RelayChild::start(config.relay_binary, flags, relay)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  Run run(config, io, *relay);
  int code = run.go();
  const auto stopping = Clock::now();
  const int exit_status = relay->stop();
  std::printf("relay stopped on SIGTERM in %.2f s\n",
              std::chrono::duration<double>(Clock::now() - stopping).count());
  if (exit_status != 0) {
    std::fprintf(stderr, "the relay exited with status %d on SIGTERM\n", exit_status);
    code = code == 0 ? 1 : code;
  }
  // The event loop still holds a thousand clients' coroutines in the middle of reads; ending
  // the process here closes every socket at once, which is all tearing them down would do.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

int main_abuse(int argc, char** argv) {
  Config config;
#ifdef KELVOR_RELAY_BINARY
  config.relay_binary = KELVOR_RELAY_BINARY;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--abuse") continue;
    if (i + 1 >= argc) return usage(argv[0]);
    const std::string_view value = argv[++i];
    const auto n = kelvor_relay::parse_decimal(value);
    if (flag == "--relay-binary") {
      config.relay_binary = value;
    } else if (flag == "--connections" && n && *n >= 50 && *n <= 100'000) {
      config.connections = *n;
    } else if (flag == "--seconds" && n && *n >= 1 && *n <= 3600) {
      config.seconds = std::chrono::seconds(*n);
    } else if (flag == "--fresh-limit-ms" && n && *n >= 1) {
      config.fresh_limit = std::chrono::milliseconds(*n);
    } else if (flag == "--only-misdeed" && n && *n < kMisdeeds) {
      config.only_misdeed = *n;
    } else if (flag == "--misbehaving-percent" && n && *n <= 50) {
      config.misbehaving_percent = *n;
    } else if (flag == "--seed" && n) {
      config.seed = *n;
    } else {
      return usage(argv[0]);
    }
  }
  if (config.relay_binary.empty()) return usage(argv[0]);
  return run(config);
}

}  // namespace kelvor_abuse
