#include "brisel/tarn_transport.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <condition_variable>
#include <future>
#include <system_error>
#include <utility>

#include "brisel/thread_name.hpp"
#include "tarn/init.hpp"

namespace brisel {
namespace {

asio::awaitable<tarn::Result<void>> init_library() {
  co_return tarn::init();
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error";
  }
}

// The connection both pumps share. The runtime is declared first so that it is destroyed
// last: the link's sockets must go before the io_context they are bound to.
struct SharedLink {
  std::shared_ptr<BridgeRuntime> runtime;
  std::unique_ptr<MessageLink> link;
};

// Which of the connection attempt and the time limit finished first, decided once.
class ConnectRace {
 public:
  struct TimedOut {};
  using Outcome = std::variant<TimedOut, tarn::Result<std::unique_ptr<MessageLink>>, std::exception_ptr>;

  // settle records the first outcome and wakes the waiter; later ones are dropped (a link
  // that arrives after the time limit is closed here, on the worker that made it).
  void settle(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    decided_.notify_all();
  }

  Outcome wait() {
    std::unique_lock lock(mutex_);
    decided_.wait(lock, [&] { return outcome_.has_value(); });
    return std::move(*outcome_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable decided_;
  std::optional<Outcome> outcome_;
};

// establish runs on the connect thread: the runtime, the library, then the link within the
// time limit, then the pumps. A failure returns with the runtime as the last holder, so it is
// shut down and every operation it still holds (a half-made connection) is destroyed.
Result<std::unique_ptr<TarnTransport>> establish(std::string address, const LinkConnector& connector) {
  auto built = BridgeRuntime::start();
  if (!built) return std::unexpected(std::move(built.error()));
  std::shared_ptr<BridgeRuntime> runtime = std::move(*built);

  auto initialised = runtime->run(init_library());
  if (!initialised) return io_error(IoErrorKind::Other, "TARN init: runtime stopped");
  if (!*initialised) return io_error(IoErrorKind::Other, "TARN init: " + initialised->error().display());

  // The attempt and the timer run on one strand, so their completions never overlap; the
  // timer starts only now, after the initialisation. The strand and the timer are let go
  // inside, before the runtime may be torn down.
  ConnectRace::Outcome outcome = [&] {
    auto race = std::make_shared<ConnectRace>();
    auto strand = asio::make_strand(runtime->context());
    auto timer = std::make_shared<asio::steady_timer>(strand, kTarnHandshakeTimeout);
    timer->async_wait([race](const std::error_code& ec) {
      if (!ec) race->settle(ConnectRace::TimedOut{});
    });
    asio::co_spawn(strand, connector(std::move(address)),
                   [race](std::exception_ptr error, tarn::Result<std::unique_ptr<MessageLink>> link) {
                     if (error) {
                       race->settle(error);
                     } else {
                       race->settle(std::move(link));
                     }
                   });
    ConnectRace::Outcome first = race->wait();
    asio::post(strand, [timer] { timer->cancel(); });
    return first;
  }();

  if (std::holds_alternative<ConnectRace::TimedOut>(outcome)) {
    // The abandoned attempt may sit in a name lookup, which Asio runs on a thread of its own
    // that the runtime's teardown has to join; that can take as long as the lookup does. It
    // is torn down apart, so the caller hears of the time limit when it passes.
    try {
      std::thread([abandoned = std::move(runtime)]() mutable {
        name_this_thread("drop");
        abandoned.reset();
      }).detach();
    } catch (const std::system_error&) {
      runtime.reset();
    }
    return io_error(IoErrorKind::TimedOut, "TARN handshake timeout (5s)");
  }
  if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
  auto& link = std::get<tarn::Result<std::unique_ptr<MessageLink>>>(outcome);
  if (!link) return io_error(IoErrorKind::ConnectionRefused, "TARN: " + link.error().display());
  return TarnTransport::setup(std::move(*link), std::move(runtime));
}

void receive_pump(std::shared_ptr<SharedLink> shared, Channel<TarnTransport::Inbound>::Sender inbound) {
  name_this_thread("recv");
  std::shared_ptr<BridgeRuntime> runtime = shared->runtime;
  for (;;) {
    std::optional<tarn::Result<Bytes>> received;
    try {
      received = runtime->run(shared->link->recv());
    } catch (...) {
      received = tarn::Result<Bytes>(
          std::unexpected(tarn::TarnError::internal(exception_text(std::current_exception()))));
    }
    if (!received) break;  // only this pump shuts the runtime down; kept for completeness
    if (!*received) {
      (void)inbound.send(received->error().display());
      break;
    }
    // Nobody reads any more: the transport returned by connect is gone.
    if (inbound.send(std::move(**received))) break;
  }
  inbound.reset();
  shared.reset();
  runtime->shut_down();
}

void send_pump(std::shared_ptr<SharedLink> shared, Channel<TarnTransport::Command>::Receiver commands) {
  name_this_thread("send");
  std::shared_ptr<BridgeRuntime> runtime = shared->runtime;
  while (auto command = commands.recv()) {
    std::optional<tarn::Result<void>> sent;
    try {
      sent = runtime->run(shared->link->send(std::move(command->frame)));
    } catch (...) {
      sent = tarn::Result<void>(
          std::unexpected(tarn::TarnError::internal(exception_text(std::current_exception()))));
    }
    // The runtime is gone with the receive pump: this command's reply closes unanswered, the
    // queued ones with the command channel, and later sends find no pump.
    if (!sent) break;
    if (*sent) {
      (void)command->reply.send(TarnTransport::Reply{});
    } else {
      (void)command->reply.send(std::unexpected(sent->error().display()));
    }
  }
}

}  // namespace

// --- BridgeRuntime ---

BridgeRuntime::BridgeRuntime() : context_(static_cast<int>(kBridgeWorkerThreads)) {}

Result<std::shared_ptr<BridgeRuntime>> BridgeRuntime::start() {
  std::shared_ptr<BridgeRuntime> runtime(new BridgeRuntime());
  runtime->work_.emplace(runtime->context_.get_executor());
  try {
    for (std::size_t i = 0; i < kBridgeWorkerThreads; ++i) {
      runtime->workers_.emplace_back([context = &runtime->context_] {
        name_this_thread("io");
        context->run();
      });
    }
  } catch (const std::system_error& error) {
    // The destructor stops and joins the workers that did start.
    return io_error(IoErrorKind::Other, std::string("failed to spawn thread: ") + error.what());
  }
  return runtime;
}

BridgeRuntime::~BridgeRuntime() {
  shut_down();
  context_.stop();
  for (std::thread& worker : workers_) {
    // The last holder is a pump or the connect thread, never a worker; a worker cannot join
    // itself, so should that ever change it is let go instead.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
}

void BridgeRuntime::shut_down() noexcept {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  work_.reset();
}

bool BridgeRuntime::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

// --- TarnTransport ---

TarnTransport::TarnTransport(Channel<Command>::Sender commands, Channel<Inbound>::Receiver inbound,
                             TransportInfo info, Bytes binding)
    : commands_(std::move(commands)),
      inbound_(std::move(inbound)),
      info_(std::move(info)),
      binding_(std::move(binding)) {}

Result<std::unique_ptr<TarnTransport>> TarnTransport::connect(std::string_view address,
                                                              LinkConnector connector) {
  std::promise<Result<std::unique_ptr<TarnTransport>>> promise;
  std::future<Result<std::unique_ptr<TarnTransport>>> done = promise.get_future();
  std::thread connect_thread;
  try {
    connect_thread =
        std::thread([&promise, address = std::string(address), connector = std::move(connector)]() mutable {
          try {
            promise.set_value(establish(std::move(address), connector));
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
  } catch (const std::system_error& error) {
    return io_error(IoErrorKind::Other, std::string("failed to spawn thread: ") + error.what());
  }
  connect_thread.join();
  try {
    return done.get();
  } catch (...) {
    return io_error(IoErrorKind::Other, "TARN connect thread panicked");
  }
}

Result<std::unique_ptr<TarnTransport>> TarnTransport::setup(std::unique_ptr<MessageLink> link,
                                                            std::shared_ptr<BridgeRuntime> runtime) {
  TransportInfo info{.secure = true, .cipher_suite = {}};
  if (const auto suite = link->cipher_suite())
    info.cipher_suite = std::string(tarn::crypto::suite_name(*suite));
  Bytes binding = link->transcript_digest();
  info.relay_fingerprint = link->relay_fingerprint();

  auto shared = std::make_shared<SharedLink>(SharedLink{std::move(runtime), std::move(link)});
  auto [command_sender, command_receiver] = Channel<Command>::make();
  auto [inbound_sender, inbound_receiver] = Channel<Inbound>::make();
  try {
    // The send pump goes first: should the receive pump fail to start, dropping the command
    // sender below ends the send pump, and nothing is left running.
    std::thread(send_pump, shared, std::move(command_receiver)).detach();
    std::thread(receive_pump, shared, std::move(inbound_sender)).detach();
  } catch (const std::system_error& error) {
    return io_error(IoErrorKind::Other, std::string("failed to spawn thread: ") + error.what());
  }
  return std::make_unique<TarnTransport>(std::move(command_sender), std::move(inbound_receiver),
                                         std::move(info), std::move(binding));
}

std::unique_ptr<TarnTransport> TarnTransport::clone_transport() const {
  auto [inbound_sender, inbound_receiver] = Channel<Inbound>::make();
  inbound_sender.reset();
  return std::make_unique<TarnTransport>(commands_, std::move(inbound_receiver), info_, binding_);
}

Result<void> TarnTransport::send_frame(const Frame& frame) {
  if (auto ok = check_frame_size(frame); !ok) return ok;
  // Refused here, as a fault of this one frame: handed on, the record layer would refuse it
  // too, and that would read as a broken connection.
  if (frame.payload.size() > kMaxDeliverablePayload) {
    return io_error(
        IoErrorKind::InvalidInput,
        "frame too large for one Tarn record: " + std::to_string(frame.payload.size() + kFrameOverhead) +
            " bytes (limit " + std::to_string(kMaxRecordFrameLen) + ")");
  }
  auto [reply_sender, reply_receiver] = Channel<Reply>::make();
  if (commands_.send(Command{frame.encode(), std::move(reply_sender)})) {
    return io_error(IoErrorKind::BrokenPipe, "TARN event loop gone");
  }
  auto reply = reply_receiver.recv();
  if (!reply) return io_error(IoErrorKind::BrokenPipe, "TARN send reply closed");
  if (!*reply) return io_error(IoErrorKind::BrokenPipe, "TARN send: " + reply->error());
  return {};
}

Result<Frame> TarnTransport::recv_frame() {
  std::optional<Inbound> item;
  {
    // Held for the whole wait: concurrent readers take messages one after the other.
    std::lock_guard lock(inbound_mutex_);
    item = inbound_.recv();
  }
  if (!item) return io_error(IoErrorKind::BrokenPipe, "TARN recv gone");
  if (auto* error = std::get_if<std::string>(&*item)) {
    return io_error(IoErrorKind::BrokenPipe, "TARN recv: " + *error);
  }
  return Frame::decode(std::get<Bytes>(*item));
}

Result<void> TarnTransport::close() {
  return {};
}

}  // namespace brisel
