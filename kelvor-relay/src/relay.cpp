#include "kelvor_relay/relay.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "session.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept (out of file descriptors, say) the listener pauses instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

std::string format_endpoint(const asio::ip::tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

brisel::IoError to_io_error(const asio::error_code& ec, std::string_view context) {
  brisel::IoError error{brisel::IoErrorKind::Other, ec.message()};
  if (ec.category() == asio::system_category()) error = brisel::IoError::from_errno(ec.value());
  error.message = std::string(context) + ": " + error.message;
  return error;
}

}  // namespace

struct Relay::Impl final : SessionHost {
  Impl(const Options& opts, std::shared_ptr<spdlog::logger> logger)
      : options_(opts),
        log_(std::move(logger)),
        io(static_cast<int>(opts.threads)),
        acceptor(connection_executor()),
        registry_(opts.limits) {}

  // connection_executor: a strand per connection when several threads run the loop; with one
  // thread every handler is serialised already and the strand would only add a lock.
  asio::any_io_executor connection_executor() {
    if (options_.threads == 1) return io.get_executor();
    return asio::make_strand(io);
  }

  Registry& registry() noexcept override { return registry_; }
  const Options& options() const noexcept override { return options_; }
  spdlog::logger& log() noexcept override { return *log_; }

  void session_closed(std::uint64_t id, std::string_view transport, std::string_view remote,
                      std::string_view reason) override {
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions_mutex);
      sessions.erase(id);
      open = sessions.size();
    }
    log_->info("close #{} {} {}: {} ({} open)", id, transport, remote, reason, open);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(connection_executor(), kAwait);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        log_->warn("accept failed: {}", ec.message());
        asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
        co_await pause.async_wait(kAwait);
        continue;
      }
      try {
        admit(std::move(socket));
      } catch (const std::exception& e) {
        // Out of memory for one more session: refuse it, keep serving the others.
        log_->error("accept failed: {}", e.what());
      }
    }
  }

  void admit(asio::ip::tcp::socket socket) {
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string remote = ec ? std::string("unknown peer") : format_endpoint(peer);
    // The relay batches its own writes; Nagle's delay would only add latency on top.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);

    std::shared_ptr<Session> session;
    std::uint64_t id = 0;
    std::size_t open = 0;
    {
      std::lock_guard lock(sessions_mutex);
      if (stopping) return;
      open = sessions.size();
      if (open < options_.limits.max_connections) {
        id = ++last_id;
        session = std::make_shared<Session>(
            *this, make_tcp_link(std::move(socket), options_.limits.max_frame_payload), id, remote);
        sessions.emplace(id, session);
        ++open;
      }
    }
    if (!session) {
      log_->warn("refuse {}: connection limit of {} reached", remote, options_.limits.max_connections);
      socket.close(ec);
      return;
    }
    log_->info("accept #{} from {} (tcp, {} open)", id, remote, open);
    session->start();
  }

  void stop() {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lock(sessions_mutex);
      if (stopping) return;
      stopping = true;
      for (auto& [id, s] : sessions) open.push_back(s);
    }
    asio::post(acceptor.get_executor(), [this] {
      asio::error_code ignored;
      acceptor.close(ignored);
    });
    for (auto& s : open) s->shutdown("relay stopping");
  }

  const Options options_;
  std::shared_ptr<spdlog::logger> log_;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  Registry registry_;
  std::uint16_t port = 0;
  std::string address;

  std::mutex sessions_mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::uint64_t last_id = 0;
  bool stopping = false;

  std::vector<std::thread> threads;
};

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  stop();
}

brisel::Result<std::unique_ptr<Relay>> Relay::start(const Options& options,
                                                    std::shared_ptr<spdlog::logger> log) {
  auto impl = std::make_unique<Impl>(options, std::move(log));
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl->io);
  const auto results =
      resolver.resolve(options.host, std::to_string(options.tcp_port),
                       asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, "cannot resolve host " + options.host + ": " +
                                                                   (ec ? ec.message() : "no address"));
  }
  const asio::ip::tcp::endpoint wanted = results.begin()->endpoint();
  auto& acceptor = impl->acceptor;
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
  impl->port = bound.port();
  impl->address = format_endpoint(bound);

  impl->log().info("listening on {} (tcp)", impl->address);

  Impl* raw = impl.get();
  asio::co_spawn(acceptor.get_executor(), raw->accept_loop(), [raw](std::exception_ptr error) {
    if (error) raw->log().critical("listener stopped by an internal error; no new connections are accepted");
  });
  for (unsigned i = 0; i < options.threads; ++i) {
    raw->threads.emplace_back([raw] {
      for (;;) {
        try {
          raw->io.run();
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
  return impl_->port;
}

std::string Relay::tcp_address() const {
  return impl_->address;
}

void Relay::stop() {
  impl_->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
}

RelayStats Relay::stats() const {
  RelayStats s;
  {
    std::lock_guard lock(impl_->sessions_mutex);
    s.connections = impl_->sessions.size();
  }
  s.registry = impl_->registry_.stats();
  return s;
}

}  // namespace kelvor_relay
