#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "kelvor_relay/routing.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// What one queued frame costs against the send-queue bound besides its bytes, so a flood of
// tiny frames is bounded by the memory it really takes.
constexpr std::size_t kQueueEntryCost = 64;
// Frames are copied into one buffer of about this size and written with one system call;
// under load a writer sends many frames per call instead of one.
constexpr std::size_t kWriteBatch = 64 * 1024;

const SharedFrame& ping_wire() {
  static const SharedFrame ping = make_shared_frame(brisel::ping_frame().encode());
  return ping;
}

std::string short_hex(const Identity& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0xF]);
  }
  return out + "...";
}

}  // namespace

Session::Session(SessionHost& host, asio::ip::tcp::socket socket, std::uint64_t id, std::string remote)
    : host_(host),
      socket_(std::move(socket)),
      wake_timer_(socket_.get_executor()),
      ping_timer_(socket_.get_executor()),
      pace_timer_(socket_.get_executor()),
      id_(id),
      remote_(std::move(remote)),
      flood_(host.options().flood, FloodClock::now()) {}

void Session::start() {
  // On the strand, so a shutdown that raced ahead of the start is seen here and the session
  // never joins the registry after leaving it.
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->stopped_) return;
    asio::error_code ignored;
    self->socket_.non_blocking(true, ignored);  // lets the writer try a write without waiting
    self->host_.registry().add(self.get());
    self->spawn(self->read_loop());
    self->spawn(self->write_loop());
    self->spawn(self->ping_loop());
  });
}

void Session::spawn(asio::awaitable<void> loop) {
  asio::co_spawn(socket_.get_executor(), std::move(loop),
                 [self = shared_from_this()](std::exception_ptr error) {
                   if (!error) return;
                   // Only resource exhaustion can land here (the loops take every I/O error as a value):
                   // give up this connection and keep the relay running.
                   std::string what = "internal error";
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     what += std::string(": ") + e.what();
                   } catch (...) {
                   }
                   self->close(what);
                 });
}

void Session::shutdown(std::string reason) {
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), reason = std::move(reason)] { self->close(reason); });
}

void Session::deliver(const SharedFrame& frame, Delivery how) {
  const bool counted = how == Delivery::Live;
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (closing_) return;
    if (counted) {
      const std::size_t cost = frame.size + kQueueEntryCost;
      if (queued_cost_ + cost > host_.options().limits.max_send_queue) {
        // The client reads slower than it is sent to. Dropping frames would lose messages
        // silently and waiting would hold up the sender, so this connection goes.
        closing_ = true;
        queue_.clear();
        queued_cost_ = 0;
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
          self->close("send queue full: the client reads too slowly");
        });
        return;
      }
      queued_cost_ += cost;
    }
    queue_.push_back(Queued{frame, counted});
    wake = std::exchange(writer_idle_, false);
  }
  if (!wake) return;
  if (host_.options().threads == 1) {
    // With one loop thread, deliver runs on the thread that owns the timer.
    wake_timer_.cancel();
  } else {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->wake_timer_.cancel(); });
  }
}

asio::awaitable<void> Session::read_loop() {
  FrameReader reader(host_.options().limits.max_frame_payload);
  for (;;) {
    const auto space = reader.write_space();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kAwait);
    if (stopped_) co_return;
    if (ec) {
      if (ec == asio::error::eof) {
        close(reader.buffered() == 0 ? "closed by the client"
                                     : "closed by the client in the middle of a frame");
      } else {
        close("read failed: " + ec.message());
      }
      co_return;
    }
    reader.commit(n);
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        close("bad frame: " + frame.error().message);
        co_return;
      }
      if (!*frame) break;
      if (!co_await pace(**frame)) co_return;
      handle(**frame);
      if (stopped_) co_return;
    }
  }
}

asio::awaitable<bool> Session::pace(const RawFrame& frame) {
  const auto type = static_cast<brisel::FrameType>(frame.frame_type);
  if (type != brisel::FrameType::Msg && type != brisel::FrameType::Dm) co_return true;
  for (;;) {
    const PaceDecision decision = flood_.admit(FloodClock::now());
    switch (decision.pace) {
      case Pace::Go: co_return true;
      case Pace::Close: close(flood_close_reason(host_.options().flood)); co_return false;
      case Pace::Wait: break;
    }
    // The frame stays in the reader's buffer meanwhile; other connections go on as usual.
    pace_timer_.expires_after(decision.wait);
    co_await pace_timer_.async_wait(kAwait);
    if (stopped_) co_return false;
  }
}

void Session::handle(const RawFrame& frame) {
  Registry& registry = host_.registry();
  const Action action = classify_frame(frame.frame_type, frame.payload);
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, PublishToChannel>) {
          registry.publish(this, a.channel, frame.wire);
        } else if constexpr (std::is_same_v<A, DeliverToInbox>) {
          registry.deliver_dm(a.inbox, frame.wire);
        } else if constexpr (std::is_same_v<A, AnnounceKey>) {
          switch (registry.announce_key(this, a.owner, frame.wire)) {
            case AnnounceResult::HeldByAnother:
              refuse_once(logged_key_refusal_,
                          "key for " + short_hex(a.owner) + " refused: another connection announced it");
              break;
            case AnnounceResult::LimitReached:
              refuse_once(logged_key_refusal_, "key refused: limit of " +
                                                   std::to_string(host_.options().limits.max_keys) +
                                                   " owners per connection reached");
              break;
            default: break;
          }
        } else if constexpr (std::is_same_v<A, SubscribeChannel> || std::is_same_v<A, SubscribeInbox>) {
          SubscribeResult result;
          if constexpr (std::is_same_v<A, SubscribeChannel>) {
            result = registry.subscribe_channel(this, a.name);
          } else {
            result = registry.subscribe_inbox(this, a.inbox);
          }
          const Limits& limits = host_.options().limits;
          if (result == SubscribeResult::LimitReached) {
            refuse_once(
                logged_subscription_refusal_,
                "subscription refused: limit of " + std::to_string(limits.max_subscriptions) + " reached");
          } else if (result == SubscribeResult::NameTooLong) {
            refuse_once(logged_subscription_refusal_, "subscription refused: channel name longer than " +
                                                          std::to_string(limits.max_channel_name) + " bytes");
          }
        } else if constexpr (std::is_same_v<A, Pong>) {
          ping_outstanding_ = false;
          missed_pings_ = 0;
        } else if constexpr (std::is_same_v<A, Malformed>) {
          close("malformed frame: " + std::string(a.reason));
        }
      },
      action);
}

void Session::refuse_once(bool& logged, std::string_view what) {
  // A client may repeat a refused request endlessly; one line per kind keeps the log bounded.
  if (std::exchange(logged, true)) return;
  host_.log().warn("#{} {}: {} (further refusals of this kind are not logged)", id_, remote_, what);
}

asio::awaitable<void> Session::write_loop() {
  std::vector<Queued> pending;  // taken from queue_, written in order from next
  std::size_t next = 0;
  brisel::Bytes batch;
  for (;;) {
    if (next == pending.size()) {
      pending.clear();
      next = 0;
      bool idle = false;
      {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) {
          writer_idle_ = true;
          idle = true;
        } else {
          pending.swap(queue_);
        }
      }
      if (idle) {
        // deliver() cancels the timer (through the strand) once it queues something.
        wake_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_timer_.async_wait(kAwait);
        if (stopped_) co_return;
        continue;
      }
    }

    // Gather as many queued frames as fit in one batch; a frame larger than a batch goes
    // out on its own, straight from its shared buffer.
    std::size_t cost = 0;
    asio::const_buffer out;
    const SharedFrame& first = pending[next].frame;
    if (first.size >= kWriteBatch) {
      out = asio::buffer(first.data.get(), first.size);
      if (pending[next].counted) cost += first.size + kQueueEntryCost;
      ++next;
    } else {
      batch.clear();
      while (next < pending.size() && batch.size() + pending[next].frame.size <= kWriteBatch) {
        const Queued& q = pending[next];
        batch.insert(batch.end(), q.frame.data.get(), q.frame.data.get() + q.frame.size);
        if (q.counted) cost += q.frame.size + kQueueEntryCost;
        pending[next].frame = {};  // release the shared buffer as soon as it is copied
        ++next;
      }
      out = asio::buffer(batch);
    }
    // Most batches fit in the socket buffer at once; a direct attempt saves the round trip
    // through the event loop that an asynchronous write completes with.
    asio::error_code ec;
    const std::size_t direct = socket_.write_some(out, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && direct < out.size()) {
      auto [async_ec, written] = co_await asio::async_write(socket_, out + direct, kAwait);
      (void)written;
      ec = async_ec;
      if (stopped_) co_return;
    }
    if (ec) {
      close("write failed: " + ec.message());
      co_return;
    }
    std::lock_guard lock(queue_mutex_);
    queued_cost_ -= std::min(cost, queued_cost_);
  }
}

asio::awaitable<void> Session::ping_loop() {
  const auto interval = host_.options().ping_interval;
  for (;;) {
    ping_timer_.expires_after(interval);
    co_await ping_timer_.async_wait(kAwait);
    if (stopped_) co_return;
    if (ping_outstanding_ && ++missed_pings_ >= 2) {
      close("no answer to two pings in a row");
      co_return;
    }
    ping_outstanding_ = true;
    deliver(ping_wire(), Delivery::Live);
  }
}

void Session::close(std::string_view reason) {
  if (std::exchange(stopped_, true)) return;
  {
    std::lock_guard lock(queue_mutex_);
    closing_ = true;
    queue_.clear();
    queued_cost_ = 0;
  }
  host_.registry().remove(this);
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_timer_.cancel();
  ping_timer_.cancel();
  pace_timer_.cancel();
  host_.session_closed(id_, remote_, reason);
}

}  // namespace kelvor_relay
