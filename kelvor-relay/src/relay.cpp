#include "kelvor_relay/relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <tarn/connection.hpp>
#include <tarn/init.hpp>

#include "kelvor_relay/admission.hpp"
#include "kelvor_relay/identity_key.hpp"
#include "kelvor_relay/metrics_server.hpp"
#include "kelvor_relay/ready_pool.hpp"
#include "session.hpp"
#include "velantra_pqc/secure.hpp"
#include "tarn_link.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept (out of file descriptors, say) the listener pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Threads that make signing identities when the pool has none ready. Never the event loop's:
// a Falcon key takes milliseconds, and every session on that thread would wait for it.
constexpr int kKeygenThreads = 2;

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

brisel::IoError to_io_error(const asio::error_code& ec, std::string_view context) {
  brisel::IoError error = brisel::IoError::from_error_code(ec);
  error.message = std::string(context) + ": " + error.message;
  return error;
}

std::string remote_of(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? std::string("unknown peer") : format_endpoint(peer);
}

// peer_source is where the places of a connection are counted. Peers whose address cannot be
// read share one entry.
Source peer_source(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return Source{"unknown", "unknown"};
  return source_of(peer.address());
}

HandshakeLimits handshake_limits(const TarnSettings& tarn) {
  HandshakeLimits limits;
  limits.capacity = tarn.max_handshakes;
  limits.per_address = tarn.max_handshakes_per_ip;
  // The whole handshake is bounded by handshake_timeout; the hello cannot take longer.
  limits.hello_timeout = std::min(tarn.hello_timeout, tarn.handshake_timeout);
  limits.stall_after = limits.hello_timeout;
  limits.silent_grace = std::min(limits.silent_grace, limits.hello_timeout);
  return limits;
}

// A made identity travels back from the key-generation threads in an optional: the
// coroutine machinery needs a result type it can default-construct.
using MadeIdentity = std::optional<tarn::Result<tarn::SigningIdentity>>;

asio::awaitable<MadeIdentity> make_identity() {
  co_return MadeIdentity(tarn::make_signing_identity());
}

}  // namespace

struct Relay::Impl final : SessionHost {
  Impl(const Options& opts, std::shared_ptr<spdlog::logger> logger)
      : options_(opts),
        log_(std::move(logger)),
        loops(make_loops(opts.threads)),
        io(*loops.front()),
        tcp_acceptor(connection_executor()),
        tarn_acceptor(connection_executor()),
        metrics_acceptor(connection_executor()),
        slot_timer(tarn_acceptor.get_executor()),
        hello_timer(tarn_acceptor.get_executor()),
        registry_(opts.limits, opts.proofs.policy),
        connection_places({opts.limits.max_connections, opts.limits.max_connections_per_ip,
                           opts.limits.max_connections_per_net}),
        handshake_places(handshake_limits(opts.tarn)) {
    if (opts.history.enabled() && !opts.cluster.enabled()) {
      journal_.emplace(opts.history, draw_epoch());
      if (!opts.inbox_store.path.empty()) open_inbox_store(opts.inbox_store);
    }
  }

  // open_inbox_store attaches the store to the log. A store that cannot be opened or read is
  // left alone and the relay runs without it: refusing to start would take every live
  // conversation down for what only returning identities miss.
  void open_inbox_store(const InboxStoreSettings& settings) {
    std::uint64_t epoch = draw_epoch();
    // Distinct from the in-memory log's, so no position can be taken for the other log's.
    while (epoch == journal_->log.epoch()) epoch = draw_epoch();
    auto store = InboxStore::open(settings.path, settings.limits, epoch, WallClock::now());
    if (!store) {
      log_->error("{}; direct messages are kept in memory only", store.error().message);
      return;
    }
    const StoreStats held = (*store)->stats();
    log_->info("inbox store {}: {} identities, {} messages ({} bytes)", settings.path, held.inboxes,
               held.messages, held.bytes);
    journal_->log.attach_store(
        std::move(*store), [] { return WallClock::now(); },
        [logger = log_](const std::string& why) { logger->error("{}", why); });
  }

  // draw_epoch: a fresh nonzero epoch, so positions handed out before a restart name a log
  // that is gone.
  static std::uint64_t draw_epoch() {
    std::array<std::uint8_t, 8> raw{};
    std::uint64_t epoch = 0;
    while (epoch == 0) {
      velantra_pqc::random_bytes(raw);
      for (const std::uint8_t b : raw) epoch = (epoch << 8) | b;
    }
    return epoch;
  }

  // Each thread runs an event loop of its own, and each connection lives on one of them, taken
  // in turn: the loop's one thread serialises the connection's handlers as a strand would.
  // Threads sharing one loop would share its queue, its lock and its wake-ups, and spend their
  // time handing work to each other instead of doing it.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(unsigned threads) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  asio::any_io_executor connection_executor() {
    const std::size_t next = next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size();
    return loops[next]->get_executor();
  }

  Registry& registry() noexcept override { return registry_; }
  const Options& options() const noexcept override { return options_; }
  ClusterNode* cluster() noexcept override { return cluster_.get(); }
  RelayCounters& counters() noexcept override { return counters_; }
  spdlog::logger& log() noexcept override { return *log_; }
  ProofCounters& proof_counters() noexcept override { return proof_counters_; }
  Journal* journal() noexcept override { return journal_ ? &*journal_ : nullptr; }
  bool allow_key_bytes(std::string_view remote, std::size_t bytes) override {
    const Source source = remote_source(remote);
    std::lock_guard lock(key_budget_mutex);
    return key_budget.try_spend(source.prefix, bytes, std::chrono::steady_clock::now());
  }

  void session_closed(std::uint64_t id, std::string_view transport, std::string_view remote,
                      std::string_view reason) override {
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions_mutex);
      sessions.erase(id);
      release_place_locked(id);
      open = open_locked();
    }
    log_->info("close #{} {} {}: {} ({} open)", id, transport, remote, reason, open);
  }

  // open_locked counts the connections that hold a place: sessions and handshakes.
  std::size_t open_locked() const { return sessions.size() + handshakes.size(); }

  // release_place_locked gives back the connection place of `id`; once only.
  void release_place_locked(std::uint64_t id) {
    if (auto node = places.extract(id)) connection_places.release(node.mapped());
  }

  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, bool tarn) {
    for (;;) {
      if (tarn) {
        // With every handshake place held by one that is making progress, connections wait
        // in the kernel's queue, unaccepted, and cost the relay nothing; a handshake that ends
        // wakes the loop (see end_handshake), and so does the time a held place may be given
        // away.
        for (;;) {
          std::optional<asio::steady_timer::time_point> next;
          {
            std::lock_guard lock(sessions_mutex);
            const auto now = asio::steady_timer::clock_type::now();
            if (handshake_places.has_place(now)) break;
            next = handshake_places.next_place(now);
          }
          slot_timer.expires_at(next.value_or(asio::steady_timer::time_point::max()));
          co_await slot_timer.async_wait(kAwait);
          if (!acceptor.is_open()) co_return;
        }
      }
      auto [ec, socket] = co_await acceptor.async_accept(connection_executor(), kAwait);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        log_->warn("accept failed: {}", ec.message());
        asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
        co_await pause.async_wait(kAwait);
        continue;
      }
      try {
        if (tarn) {
          admit_tarn(std::move(socket));
        } else {
          admit_tcp(std::move(socket));
        }
      } catch (const std::exception& e) {
        // Out of memory for one more session: refuse it, keep serving the others.
        log_->error("accept failed: {}", e.what());
      }
    }
  }

  // hello_sweep closes every handshake whose peer has not said hello in time. It runs on the
  // Tarn listener's executor; an admission wakes it to look at the new deadline.
  asio::awaitable<void> hello_sweep() {
    for (;;) {
      std::optional<asio::steady_timer::time_point> next;
      {
        std::lock_guard lock(sessions_mutex);
        if (stopping) co_return;
        for (std::uint64_t id : handshake_places.take_overdue(asio::steady_timer::clock_type::now())) {
          drop_handshake_locked(
              id,
              "no hello within " + std::to_string(handshake_places.limits().hello_timeout.count()) + " ms");
        }
        next = handshake_places.next_overdue();
      }
      hello_timer.expires_at(next.value_or(asio::steady_timer::time_point::max()));
      co_await hello_timer.async_wait(kAwait);
    }
  }

  // drop_handshake_locked ends handshake `id`, whose place admission has already taken back;
  // its close line gives `why`.
  void drop_handshake_locked(std::uint64_t id, std::string why) {
    auto it = handshakes.find(id);
    if (it == handshakes.end()) return;
    it->second.dropped = std::move(why);
    it->second.watch.shut_down();
  }

  // take_place reserves a place for a new connection and gives its number, or 0 when the relay
  // is stopping or the source may have no more (the socket is then closed and the refusal logged).
  std::uint64_t take_place(asio::ip::tcp::socket& socket, const std::string& remote) {
    const Source source = peer_source(socket);
    ConnectionAdmission::Verdict verdict = ConnectionAdmission::Verdict::Full;
    {
      std::lock_guard lock(sessions_mutex);
      if (stopping) return 0;
      verdict = connection_places.admit(source);
      if (verdict == ConnectionAdmission::Verdict::Admitted) {
        places.emplace(++last_id, source);
        return last_id;
      }
    }
    log_->warn("refuse {}: {}", remote, refusal_text(verdict, connection_places.limits()));
    asio::error_code ignored;
    socket.close(ignored);
    return 0;
  }

  void admit_tcp(asio::ip::tcp::socket socket) {
    const std::string remote = remote_of(socket);
    asio::error_code ec;
    // The relay batches its own writes; Nagle's delay would only add latency on top.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    const std::uint64_t id = take_place(socket, remote);
    if (id == 0) return;
    auto session = std::make_shared<Session>(
        *this, make_tcp_link(std::move(socket), options_.limits.max_frame_payload), id, remote);
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions_mutex);
      sessions.emplace(id, session);
      open = open_locked();
    }
    RelayCounters::add(counters_.accepted_tcp);
    log_->info("accept #{} from {} (tcp, {} open)", id, remote, open);
    session->start();
  }

  void admit_tarn(asio::ip::tcp::socket socket) {
    const std::string remote = remote_of(socket);
    asio::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The watch lets stop() end a handshake still waiting for its peer, and the session end
    // its connection later; a connection the relay could not end is not taken at all.
    SocketWatch watch = SocketWatch::of(socket);
    if (!watch.valid()) {
      log_->warn("refuse {}: out of file descriptors", remote);
      socket.close(ec);
      return;
    }
    const Source source = peer_source(socket);
    std::uint64_t id = 0;
    std::string refusal;
    std::optional<std::uint64_t> evicted;
    {
      std::lock_guard lock(sessions_mutex);
      if (stopping) return;
      const auto verdict = connection_places.admit(source);
      if (verdict != ConnectionAdmission::Verdict::Admitted) {
        refusal = refusal_text(verdict, connection_places.limits());
      } else {
        const auto decision =
            handshake_places.admit(last_id + 1, source, asio::steady_timer::clock_type::now());
        if (!decision.admitted) {
          connection_places.release(source);
          refusal = "every handshake place is taken, none fairly by this network";
        } else {
          id = ++last_id;
          places.emplace(id, source);
          handshakes.emplace(id, PendingHandshake{std::move(watch), {}});
          if (decision.evicted) {
            evicted = decision.evicted;
            drop_handshake_locked(*evicted, "handshake place given to a new connection");
          }
        }
      }
    }
    if (id == 0) {
      log_->warn("refuse {}: {}", remote, refusal);
      socket.close(ec);
      return;
    }
    if (evicted) log_->info("drop #{}: its handshake place goes to #{} from {}", *evicted, id, remote);
    // The sweep may be waiting for no deadline at all; it looks again.
    hello_timer.cancel();
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, handshake(std::move(socket), id, remote),
                   [this, id, remote](std::exception_ptr error) {
                     if (!error) return;
                     // Only resource exhaustion lands here; the handshake's own failures are values.
                     (void)end_handshake(id);
                     release_place(id);
                     log_->error("close #{} tarn {}: internal error during the handshake", id, remote);
                   });
  }

  // signing_identity gives a handshake a ready identity from the pool, or makes one on the
  // key-generation threads (never the event loop's) when the pool has none ready.
  asio::awaitable<tarn::Result<tarn::SigningIdentity>> signing_identity() {
    if (identities) {
      if (auto ready = identities->take()) co_return std::move(*ready);
    }
    // Awaitables are named before they are awaited: GCC 12 destroys temporaries that live
    // across a co_await's suspension twice.
    auto making = asio::co_spawn(keygen_threads, make_identity(), asio::use_awaitable);
    MadeIdentity made = co_await std::move(making);
    if (!made) co_return std::unexpected(tarn::TarnError::crypto("no signing identity made"));
    co_return std::move(*made);
  }

  // handshake runs the responder's side on an accepted socket and, once it succeeds, hands the
  // connection to a session. Every way out of it ends the handshake's place exactly once.
  asio::awaitable<void> handshake(asio::ip::tcp::socket socket, std::uint64_t id, std::string remote) {
    const auto executor = socket.get_executor();
    tarn::AcceptOptions accept_options;
    accept_options.handshake_timeout = options_.tarn.handshake_timeout;
    // The key pair is taken only once the peer's hello has been read: a connection that sends
    // garbage or nothing at all costs no key generation and leaves the pool for real clients.
    // It is also the sign that the peer has said hello, which keeps its handshake place.
    accept_options.identity_source = [this, id] {
      {
        std::lock_guard lock(sessions_mutex);
        handshake_places.spoke(id);
      }
      return signing_identity();
    };
    accept_options.relay_key = relay_key;
    auto accepting = tarn::TarnConnection::accept(std::move(socket), std::move(accept_options));
    auto connection = co_await std::move(accepting);
    auto [watch, dropped] = end_handshake(id);
    if (!connection) {
      RelayCounters::add(counters_.handshakes_failed);
      release_place(id);
      const tarn::TarnError& e = connection.error();
      const std::string why = !dropped.empty() ? dropped
                              : e.kind() == tarn::TarnErrorKind::Timeout
                                  ? "handshake not finished within " +
                                        std::to_string(options_.tarn.handshake_timeout.count()) + " ms"
                                  : "handshake failed: " + e.display();
      log_->info("close #{} tarn {}: {} ({} open)", id, remote, why, open_count());
      co_return;
    }
    RelayCounters::add(counters_.handshakes_done);
    RelayCounters::add(counters_.accepted_tarn);
    auto session = std::make_shared<Session>(
        *this,
        make_tarn_link(std::move(*connection), std::move(watch), executor, options_.limits.max_frame_payload),
        id, remote);
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions_mutex);
      // A relay that began stopping during the handshake lets the connection go with it.
      if (stopping) {
        release_place_locked(id);
        co_return;
      }
      sessions.emplace(id, session);
      open = open_locked();
    }
    log_->info("accept #{} from {} ({}, {} open)", id, remote, session->transport(), open);
    session->start();
  }

  // ---- metrics ----

  MetricsSnapshot snapshot() {
    MetricsSnapshot m;
    {
      std::lock_guard lock(sessions_mutex);
      for (const auto& [id, session] : sessions) {
        if (session->transport().starts_with("tarn")) {
          ++m.open_tarn;
        } else {
          ++m.open_tcp;
        }
      }
      m.handshakes_in_progress = handshakes.size();
    }
    const auto load = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    m.accepted_tcp = load(counters_.accepted_tcp);
    m.accepted_tarn = load(counters_.accepted_tarn);
    m.handshakes_done = load(counters_.handshakes_done);
    m.handshakes_failed = load(counters_.handshakes_failed);
    for (std::size_t i = 0; i < m.frames_in.size(); ++i) {
      m.frames_in[i] = counters_.frames_in_total(i);
      m.frames_out[i] = counters_.frames_out_total(i);
    }
    m.bytes_in = counters_.bytes_in_total();
    m.bytes_out = counters_.bytes_out_total();
    m.slow_consumers_closed = load(counters_.slow_consumers_closed);
    if (cluster_) {
      const ClusterStats c = cluster_->stats();
      m.clustered = true;
      m.redis_up = c.publisher_up && c.subscriber_up;
      m.redis_published = c.published;
      m.redis_publish_failures = c.publish_failures;
      m.redis_received = c.received;
      m.redis_rejected = c.rejected;
      m.redis_refused_unproven = c.refused_unproven;
      m.redis_publish_unconfirmed = c.publish_unconfirmed;
      m.redis_leases_reclaimed = c.leases_reclaimed;
    }
    return m;
  }

  std::size_t open_count() {
    std::lock_guard lock(sessions_mutex);
    return open_locked();
  }

  void release_place(std::uint64_t id) {
    std::lock_guard lock(sessions_mutex);
    release_place_locked(id);
  }

  struct EndedHandshake {
    SocketWatch watch;    // empty if stop() has already taken it
    std::string dropped;  // why the relay ended it, if it did
  };
  // end_handshake gives the handshake's place back and wakes the listener if it waits for one.
  [[nodiscard]] EndedHandshake end_handshake(std::uint64_t id) {
    EndedHandshake ended;
    {
      std::lock_guard lock(sessions_mutex);
      if (auto node = handshakes.extract(id)) {
        ended.watch = std::move(node.mapped().watch);
        ended.dropped = std::move(node.mapped().dropped);
      }
      handshake_places.end(id);
    }
    asio::post(tarn_acceptor.get_executor(), [this] { slot_timer.cancel(); });
    return ended;
  }

  void stop() {
    std::vector<std::shared_ptr<Session>> open;
    std::vector<SocketWatch> waiting;
    {
      std::lock_guard lock(sessions_mutex);
      if (stopping) return;
      stopping = true;
      for (auto& [id, s] : sessions) open.push_back(s);
      // Handshakes waiting for a silent peer would otherwise hold the event loop until their
      // time runs out.
      for (auto& [id, pending] : handshakes) pending.watch.shut_down();
    }
    for (asio::ip::tcp::acceptor* acceptor : {&tcp_acceptor, &tarn_acceptor, &metrics_acceptor}) {
      asio::post(acceptor->get_executor(), [this, acceptor] {
        asio::error_code ignored;
        acceptor->close(ignored);
        if (acceptor == &metrics_acceptor) metrics_server.close_all();
        if (acceptor == &tarn_acceptor) {
          slot_timer.cancel();
          hello_timer.cancel();
        }
      });
    }
    for (auto& s : open) s->shutdown("relay stopping");
    // Each loop ends once what it still has to do (the closing connections) is done.
    for (auto& guard : keep_running) guard.reset();
  }

  const Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // one per thread
  asio::io_context& io;  // the first loop: listeners, name resolution
  std::atomic<std::size_t> next_loop{0};
  // Keep every loop running while the relay is up, also one that holds no connection yet.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running = [this] {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops) guards.push_back(asio::make_work_guard(*loop));
    return guards;
  }();
  asio::ip::tcp::acceptor tcp_acceptor;
  asio::ip::tcp::acceptor tarn_acceptor;
  asio::ip::tcp::acceptor metrics_acceptor;
  MetricsServer metrics_server{[this] { return render_metrics(snapshot()); }};
  std::uint16_t metrics_port = 0;
  RelayCounters counters_;
  asio::steady_timer slot_timer;   // the Tarn listener waits on it for a handshake place
  asio::steady_timer hello_timer;  // hello_sweep waits on it for the next hello deadline
  Registry registry_;
  ProofCounters proof_counters_;
  // The log of routed messages; none when it is turned off, or in a cluster, whose other nodes
  // route what this one never sees.
  std::optional<Journal> journal_;
  // After the registry: the node delivers into it until it stops.
  std::unique_ptr<ClusterNode> cluster_;
  std::uint16_t tcp_port = 0;
  std::string tcp_address;
  std::uint16_t tarn_port = 0;
  std::string tarn_address;

  mutable std::mutex sessions_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
  // A handshake in progress: its socket watch, and why the relay ended it, once it has.
  struct PendingHandshake {
    SocketWatch watch;
    std::string dropped;
  };
  std::unordered_map<std::uint64_t, PendingHandshake> handshakes;
  // Guarded by sessions_mutex, like the tables above: where each connection's place is
  // counted, and the places per source.
  std::unordered_map<std::uint64_t, Source> places;
  ConnectionAdmission connection_places;
  HandshakeAdmission handshake_places;
  // Its own lock: every key announcement asks it, on any session's strand.
  std::mutex key_budget_mutex;
  NetworkKeyBudget key_budget;
  std::uint64_t last_id = 0;
  bool stopping = false;

  // Destroyed before the event loop: a key generation in progress completes into it.
  asio::thread_pool keygen_threads{kKeygenThreads};
  std::unique_ptr<ReadyPool<tarn::SigningIdentity>> identities;
  // The long-lived identity key every handshake proves, when the relay was given one.
  std::shared_ptr<const velantra_pqc::SignKeypair> relay_key;

  std::vector<std::thread> threads;
};

namespace {

// default_node_name: the host's name and the node's TCP port, which a node keeps across its
// restarts unless it is moved.
std::string default_node_name(std::uint16_t tcp_port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "node");
  std::string name;
  for (const char* p = host; *p != '\0' && name.size() < 100; ++p) {
    name.push_back(*p > ' ' && *p < 0x7F && *p != '|' ? *p : '_');
  }
  return name + ":" + std::to_string(tcp_port);
}

// listen opens acceptor on host:port. Errors: the host does not resolve, or the port cannot be
// bound. Returns the address actually bound.
brisel::Result<asio::ip::tcp::endpoint> listen(asio::ip::tcp::acceptor& acceptor, asio::io_context& io,
                                               const std::string& host, std::uint16_t port) {
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  const auto results =
      resolver.resolve(host, std::to_string(port),
                       asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput,
                            "cannot resolve host " + host + ": " + (ec ? ec.message() : "no address"));
  }
  const asio::ip::tcp::endpoint wanted = results.begin()->endpoint();
  const std::string where = format_endpoint(wanted);
  if (acceptor.open(wanted.protocol(), ec); ec) return std::unexpected(to_io_error(ec, "open " + where));
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return std::unexpected(to_io_error(ec, "set option on " + where));
  }
  if (acceptor.bind(wanted, ec); ec) return std::unexpected(to_io_error(ec, "bind " + where));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(to_io_error(ec, "listen on " + where));
  }
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(to_io_error(ec, "local address of " + where));
  return bound;
}

}  // namespace

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  stop();
}

brisel::Result<std::unique_ptr<Relay>> Relay::start(const Options& options,
                                                    std::shared_ptr<spdlog::logger> log) {
  auto impl = std::make_unique<Impl>(options, std::move(log));
  if (!options.tarn.identity_key_file.empty()) {
    // Before anything listens: a relay that cannot prove who it is must not answer as if
    // it could.
    auto key = load_identity_key(options.tarn.identity_key_file);
    if (!key) return brisel::io_error(brisel::IoErrorKind::InvalidInput, key.error());
    impl->relay_key = std::move(*key);
    impl->log().info(
        "identity key fingerprint {}",
        tarn::core::fingerprint_hex(tarn::core::relay_fingerprint(impl->relay_key->public_key.bytes)));
  }
  auto tcp = listen(impl->tcp_acceptor, impl->io, options.host, options.tcp_port);
  if (!tcp) return std::unexpected(std::move(tcp.error()));
  impl->tcp_port = tcp->port();
  impl->tcp_address = format_endpoint(*tcp);
  if (options.tarn_port) {
    auto tarn = listen(impl->tarn_acceptor, impl->io, options.host, *options.tarn_port);
    if (!tarn) return std::unexpected(std::move(tarn.error()));
    impl->tarn_port = tarn->port();
    impl->tarn_address = format_endpoint(*tarn);
    // Seeds this thread's random generator and sets up the transport's own diagnostics.
    if (auto ready = tarn::init(); !ready) {
      return brisel::io_error(brisel::IoErrorKind::Other, "secure transport: " + ready.error().display());
    }
    impl->identities = std::make_unique<ReadyPool<tarn::SigningIdentity>>(
        options.tarn.identity_pool,
        [raw = impl.get()]() -> std::optional<tarn::SigningIdentity> {
          auto made = tarn::make_signing_identity();
          if (!made) {
            raw->log().error("signing identity not made ahead: {}", made.error().display());
            return std::nullopt;
          }
          return std::move(*made);
        },
        [raw = impl.get()] {
          raw->log().info("signing identities ready: {} made ahead", raw->options_.tarn.identity_pool);
        });
  }

  if (options.metrics_port) {
    auto metrics = listen(impl->metrics_acceptor, impl->io, options.metrics_host, *options.metrics_port);
    if (!metrics) return std::unexpected(std::move(metrics.error()));
    impl->metrics_port = metrics->port();
    impl->log().info("metrics on http://{}/metrics", format_endpoint(*metrics));
  }
  if (options.cluster.enabled()) {
    ClusterSettings cluster = options.cluster;
    if (cluster.node_name.empty()) cluster.node_name = default_node_name(impl->tcp_port);
    impl->cluster_ = std::make_unique<ClusterNode>(cluster, options.limits.max_frame_payload, impl->registry_,
                                                   impl->log_);
    impl->registry_.set_observer(impl->cluster_.get());
  }

  impl->log().info("listening on {} (tcp)", impl->tcp_address);
  if (options.tarn_port) {
    impl->log().info("listening on {} (tarn)", impl->tarn_address);
  } else {
    impl->log().info("tarn port off: secure transport not served");
  }

  Impl* raw = impl.get();
  auto on_listener_end = [raw](std::exception_ptr error) {
    if (error) raw->log().critical("listener stopped by an internal error; no new connections are accepted");
  };
  asio::co_spawn(raw->tcp_acceptor.get_executor(), raw->accept_loop(raw->tcp_acceptor, false),
                 on_listener_end);
  if (options.tarn_port) {
    asio::co_spawn(raw->tarn_acceptor.get_executor(), raw->accept_loop(raw->tarn_acceptor, true),
                   on_listener_end);
    asio::co_spawn(raw->tarn_acceptor.get_executor(), raw->hello_sweep(), on_listener_end);
  }
  if (options.metrics_port) {
    asio::co_spawn(raw->metrics_acceptor.get_executor(), raw->metrics_server.serve(raw->metrics_acceptor),
                   on_listener_end);
  }
  for (unsigned i = 0; i < raw->loops.size(); ++i) {
    raw->threads.emplace_back([raw, i] {
      for (;;) {
        try {
          raw->loops[i]->run();
          return;
        } catch (const std::exception& e) {
          raw->log().error("event loop: {}", e.what());
        }
      }
    });
  }
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::uint16_t Relay::tcp_port() const noexcept {
  return impl_->tcp_port;
}

std::string Relay::tcp_address() const {
  return impl_->tcp_address;
}

std::uint16_t Relay::metrics_port() const noexcept {
  return impl_->metrics_port;
}

std::string Relay::metrics_text() const {
  return render_metrics(impl_->snapshot());
}

std::uint16_t Relay::tarn_port() const noexcept {
  return impl_->tarn_port;
}

std::string Relay::tarn_address() const {
  return impl_->tarn_address;
}

void Relay::stop() {
  impl_->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  // Last: the connections closing above gave their identities back, and the node passes that
  // on to Redis before it goes.
  if (impl_->cluster_) impl_->cluster_->stop();
}

RelayStats Relay::stats() const {
  RelayStats s;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    s.connections = impl_->sessions.size();
    s.handshakes = impl_->handshakes.size();
  }
  s.registry = impl_->registry_.stats();
  s.proofs = impl_->proof_counters_.snapshot();
  if (impl_->journal_) {
    std::lock_guard lock(impl_->journal_->mutex);
    s.history = impl_->journal_->log.stats();
    if (const InboxStore* store = impl_->journal_->log.store()) s.inbox_store = store->stats();
  }
  s.identities_ready = impl_->identities ? impl_->identities->ready() : 0;
  if (impl_->cluster_) s.cluster = impl_->cluster_->stats();
  return s;
}

}  // namespace kelvor_relay
