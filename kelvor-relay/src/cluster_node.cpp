/*
 * Links a relay to the other nodes of its cluster through Redis, with one thread that sends and
 * another that listens, each on its own connection. Local callers turn publications, lease
 * requests and releases into work items on a bounded queue, which the publisher thread sends in
 * pipelined batches. The subscriber thread follows the topic plan and hands decoded messages to
 * the registry. While Redis is away, identities are accepted locally as unconfirmed leases and
 * claimed after reconnecting. stop() joins both threads, and the destructor calls it before the
 * shared state goes away.
 */
#include "kelvor_relay/cluster_node.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include <hiredis/hiredis.h>
#include <velantra_pqc/secure.hpp>

namespace kelvor_relay {

using brisel::Bytes;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pauses after failed attempts run 100, 200, 400, 800, 1600, 3200 and then 5000 ms.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5s;
constexpr auto kConnectTimeout = 1s;
// A reply that takes longer than this means the connection is gone.
constexpr auto kReplyTimeout = 2s;
// How long a connection waits for its lease before deciding alone.
constexpr auto kLeaseWait = 2s;
// Publications waiting for the publisher at most; beyond it they count as failed, so a Redis
// that stalls cannot make the node hoard memory.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// Compare-and-act on a lease: only the holder's own value refreshes or removes it, so a lease
// that expired and was taken by another node is never touched.
constexpr std::string_view kRefreshScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end "
    "return 0";
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";

struct ContextFree {
  void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Splits because tv_usec must stay below one million: 2500 ms becomes 2 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// connect_redis: a connection, or the reason there is none.
std::variant<Context, std::string> connect_redis(const RedisEndpoint& at) {
  // hiredis returns null only when it cannot allocate; other failures leave a context with err
  // set. The error text is copied into a string before the context that holds it is freed.
  Context c(redisConnectWithTimeout(at.host.c_str(), at.port, to_timeval(kConnectTimeout)));
  if (!c) return std::string("out of memory");
  if (c->err != 0) return std::string(c->errstr);
  redisEnableKeepAlive(c.get());
  if (redisSetTimeout(c.get(), to_timeval(kReplyTimeout)) != REDIS_OK) return std::string(c->errstr);
  return c;
}

// Command builds one binary-safe command.
struct Command {
  std::vector<std::string> args;
  // argv and lens borrow from args only for this call, because hiredis formats the command into
  // its own output buffer. Explicit lengths let zero bytes in an envelope pass through intact.
  void append_to(redisContext* c) const {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // Nothing is sent here. The bytes leave with the next redisGetReply or redisBufferWrite, which
    // is what lets several commands share one pipeline.
    redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data());
  }
};

std::string as_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

NodeId random_node_id() {
  std::random_device random;
  NodeId id;
  for (auto& b : id) b = static_cast<std::uint8_t>(random());
  return id;
}

// Backoff doubles the pause between attempts up to a ceiling, and starts over once one works.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    const auto now = current_;
    current_ = std::min<std::chrono::milliseconds>(current_ * 2, kMaxBackoff);
    return now;
  }
  void reset() { current_ = kFirstBackoff; }

 private:
  std::chrono::milliseconds current_{kFirstBackoff};
};

}  // namespace

// State shared between callers and the two threads sits behind three mutexes or in atomics. No
// method holds two of the mutexes at once, and none is held while waiting for a Redis reply; keep
// both rules to avoid deadlocks and stalled callers.
struct ClusterNode::Impl {
  struct Publish {
    std::string topic;
    Bytes message;
  };
  struct Acquire {
    Identity owner;
    // Shared so that the promise outlives a caller that stopped waiting; the publisher can still
    // set it.
    std::shared_ptr<std::promise<LeaseResult>> reply;
  };
  struct Release {
    Identity owner;
  };
  using Work = std::variant<Publish, Acquire, Release>;

  Impl(const ClusterSettings& s, std::size_t payload, Registry& r, std::shared_ptr<spdlog::logger> l)
      : endpoint(s.redis),
        where(s.redis.host + ":" + std::to_string(s.redis.port)),
        lease(s.lease),
        max_payload(payload),
        registry(r),
        log(std::move(l)),
        self(random_node_id()),
        self_hex(velantra_pqc::to_hex(self)),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- publisher side -------------------------------------------------------------------

  void enqueue(Work work, std::size_t bytes) {
    {
      std::lock_guard lock(work_mutex);
      // A Publish is refused while the publisher is down, but Acquire and Release are queued even
      // then.
      if (!stopping && (publisher_up.load() || !std::holds_alternative<Publish>(work))) {
        // Acquire and Release are queued with 0 bytes, so the limit does not turn them away. With
        // 60 MiB queued, a 4 MiB publication still fits and a 5 MiB one counts as failed.
        if (queued_bytes + bytes <= kMaxQueuedBytes) {
          queued_bytes += bytes;
          work_queue.push_back(std::move(work));
          work_ready.notify_one();
          return;
        }
      }
    }
    // Redis is away (or too far behind): the other nodes miss this one.
    if (std::holds_alternative<Publish>(work)) publish_failures.fetch_add(1);
  }

  void publish(std::string topic, Bytes message) {
    // The sizes must be read before the moves below empty both values.
    const std::size_t bytes = message.size() + topic.size();
    enqueue(Publish{std::move(topic), std::move(message)}, bytes);
  }

  void request_keys() {
    // The exchange lets just one thread send the request. The subscriber raises want_keys and then
    // checks publisher_up, while the publisher raises publisher_up and then checks want_keys, so
    // at least one of them sees the other's flag.
    if (want_keys.exchange(false)) {
      publish(std::string(cluster::kKeysTopic), cluster::envelope_keys_wanted(self));
    }
  }

  void fail(Work& work) {
    // A Release needs no handling here, as no caller waits for its outcome.
    if (std::holds_alternative<Publish>(work)) {
      publish_failures.fetch_add(1);
    } else if (auto* a = std::get_if<Acquire>(&work)) {
      a->reply->set_value(LeaseResult::Unavailable);
    }
  }

  std::deque<Work> take_all() {
    std::lock_guard lock(work_mutex);
    // The byte count is reset under the same lock that empties the queue, so the two stay in step.
    queued_bytes = 0;
    return std::exchange(work_queue, {});
  }

  void publisher_loop() {
    Backoff backoff;
    bool logged_down = false;
    Context c;
    // Refreshing at a third of the lease leaves room for a late round: a 30 s lease is refreshed
    // about every 10 s.
    auto next_refresh = Clock::now() + lease / 3;
    for (;;) {
      if (!c) {
        auto made = connect_redis(endpoint);
        if (auto* error = std::get_if<std::string>(&made)) {
          if (!std::exchange(logged_down, true)) {
            log->warn("cluster: redis {} unreachable ({}): local delivery only, retrying", where, *error);
          }
          // Answers queued Acquires with Unavailable at once instead of letting their callers sit
          // out kLeaseWait.
          for (Work& w : take_all()) fail(w);
          std::unique_lock lock(work_mutex);
          if (stopping) return;
          // The predicate looks at stopping alone, so newly queued work does not cut the backoff
          // short, while stop() does.
          work_ready.wait_for(lock, backoff.next(), [&] { return stopping; });
          if (stopping) return;
          continue;
        }
        c = std::move(std::get<Context>(made));
        backoff.reset();
        logged_down = false;
        // Raised before the claims below, so that acquire() now queues its requests instead of
        // deciding alone.
        publisher_up.store(true);
        log->info("cluster: redis {} connected for publishing as node {}: cross-node delivery on", where,
                  self_hex);
        if (!claim_unconfirmed(c.get())) {
          lost(c, "claiming identities");
          continue;
        }
        request_keys();
      }

      std::deque<Work> batch;
      bool refresh = false;
      bool stop_now = false;
      {
        std::unique_lock lock(work_mutex);
        work_ready.wait_until(lock, next_refresh, [&] { return stopping || !work_queue.empty(); });
        // Queue and stopping are read under one lock, and enqueue() accepts nothing once stopping
        // is set. A batch taken with stop_now true is therefore the last one.
        batch = std::exchange(work_queue, {});
        queued_bytes = 0;
        stop_now = stopping;
      }
      if (Clock::now() >= next_refresh) {
        refresh = true;
        next_refresh = Clock::now() + lease / 3;
      }
      // run_batch() has already dropped the connection here, so the next pass reconnects. During a
      // stop, that pass returns if connecting fails.
      if (!run_batch(c, batch, refresh)) continue;
      if (stop_now) {
        // Frees the keys right away, so other nodes need not wait for the leases to expire.
        release_all(c.get());
        return;
      }
    }
  }

  void lost(Context& c, std::string_view during) {
    // Logged before the reset because errstr lives inside the context.
    log->warn("cluster: redis {} connection lost ({}{}{}): local delivery only, reconnecting", where,
              c && c->err ? c->errstr : "no reply", during.empty() ? "" : " while ", during);
    c.reset();
    publisher_up.store(false);
  }

  // run_batch sends the batch as one pipeline and reads the replies; false when the connection
  // failed (the rest of the batch then counts as failed).
  bool run_batch(Context& c, std::deque<Work>& batch, bool refresh) {
    // The owners are copied out so that lease_mutex is free during the network round trip.
    // Unconfirmed leases are left to claim_unconfirmed(), since this node may have no key to
    // extend.
    std::vector<Identity> refreshing;
    if (refresh) {
      std::lock_guard lock(lease_mutex);
      for (const auto& [owner, confirmed] : leases) {
        if (confirmed) refreshing.push_back(owner);
      }
    }
    if (batch.empty() && refreshing.empty()) return true;
    const std::string ms = std::to_string(lease.count());
    for (Work& w : batch) {
      if (auto* p = std::get_if<Publish>(&w)) {
        Command{{"PUBLISH", p->topic, as_string(p->message)}}.append_to(c.get());
      } else if (auto* a = std::get_if<Acquire>(&w)) {
        // NX sets the key only if it does not exist, and PX gives it an expiry in the same
        // command, so a node that dies cannot hold an identity forever. Redis answers with a
        // status when the key was set and with nil when it was not.
        Command{{"SET", cluster::lease_key(a->owner), self_hex, "NX", "PX", ms}}.append_to(c.get());
      } else {
        const auto& r = std::get<Release>(w);
        // A Release appends two commands, so the reading loop below must take two replies for it.
        // The key is deleted before the withdrawal is announced.
        Command{{"EVAL", std::string(kReleaseScript), "1", cluster::lease_key(r.owner), self_hex}}.append_to(
            c.get());
        Command{{"PUBLISH", std::string(cluster::kKeysTopic),
                 as_string(cluster::envelope_withdrawal(self, r.owner))}}
            .append_to(c.get());
      }
    }
    for (const Identity& owner : refreshing) {
      Command{{"EVAL", std::string(kRefreshScript), "1", cluster::lease_key(owner), self_hex, ms}}.append_to(
          c.get());
    }

    std::size_t done = 0;
    auto reply = [&]() -> Reply {
      void* r = nullptr;
      // The first call flushes the whole pipeline, then each call waits for one reply. Replies
      // come in command order, so the loops below must mirror the order of the appends exactly.
      if (redisGetReply(c.get(), &r) != REDIS_OK) return nullptr;
      return Reply(static_cast<redisReply*>(r));
    };
    for (; done < batch.size(); ++done) {
      Work& w = batch[done];
      Reply r = reply();
      if (!r) break;
      if (std::holds_alternative<Publish>(w)) {
        // An error reply fails this publication only; the connection remains usable and the batch
        // goes on.
        if (r->type == REDIS_REPLY_ERROR) {
          publish_failures.fetch_add(1);
        } else {
          published.fetch_add(1);
        }
      } else if (auto* a = std::get_if<Acquire>(&w)) {
        a->reply->set_value(settle_acquire(a->owner, r->type == REDIS_REPLY_STATUS));
      } else if (!reply()) {  // the withdrawal's PUBLISH
        break;
      }
    }
    if (done < batch.size()) {
      // Starts at the first item without a complete answer. Items before it are settled, and
      // setting an Acquire's promise a second time would throw.
      for (std::size_t i = done; i < batch.size(); ++i) fail(batch[i]);
      lost(c, "");
      return false;
    }
    for (const Identity& owner : refreshing) {
      Reply r = reply();
      if (!r) {
        lost(c, "refreshing leases");
        return false;
      }
      if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) {
        // The lease ran out (Redis was away longer than the lease, or restarted empty): claim
        // it again as a fresh one.
        {
          std::lock_guard lock(lease_mutex);
          // The owner may have been released since the list was copied, so it is looked up again
          // and not re-created.
          if (auto it = leases.find(owner); it != leases.end()) it->second = false;
        }
      }
    }
    // Claims the leases just marked unconfirmed on the same connection, without waiting for a
    // reconnect.
    if (!refreshing.empty() && !claim_unconfirmed(c.get())) {
      lost(c, "claiming identities");
      return false;
    }
    return true;
  }

  LeaseResult settle_acquire(const Identity& owner, bool set) {
    std::lock_guard lock(lease_mutex);
    if (set) {
      // Overwrites an unconfirmed entry too, which turns it into a confirmed one.
      leases[owner] = true;
      return LeaseResult::Won;
    }
    // Two local connections asked at once and the other one won: the node holds it.
    return leases.contains(owner) ? LeaseResult::AlreadyHeld : LeaseResult::HeldElsewhere;
  }

  // claim_unconfirmed asks for the leases of identities accepted while Redis could not be
  // asked. One another node holds by now stays with its local connection too (both were
  // accepted while the nodes could not agree); that is logged.
  bool claim_unconfirmed(redisContext* c) {
    std::vector<Identity> claims;
    {
      std::lock_guard lock(lease_mutex);
      for (const auto& [owner, confirmed] : leases) {
        if (!confirmed) claims.push_back(owner);
      }
    }
    if (claims.empty()) return true;
    const std::string ms = std::to_string(lease.count());
    // All claims are sent before any reply is read, so many identities cost about one round trip.
    for (const Identity& owner : claims) {
      Command{{"SET", cluster::lease_key(owner), self_hex, "NX", "PX", ms}}.append_to(c);
    }
    for (const Identity& owner : claims) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) return false;
      Reply r(static_cast<redisReply*>(raw));
      const bool won = r->type == REDIS_REPLY_STATUS;
      // Taken anew for each reply, so callers are not blocked while redisGetReply waits.
      std::lock_guard lock(lease_mutex);
      auto it = leases.find(owner);
      // Released while the claim was under way. Its reply has already been consumed, so the
      // replies after it still match their owners.
      if (it == leases.end()) continue;
      if (won) {
        it->second = true;
      } else {
        // The entry stays unconfirmed, so a later claim pass asks again. Four bytes give eight hex
        // digits in the log.
        log->warn("cluster: identity {}... is also held on another node",
                  velantra_pqc::to_hex(ByteView(owner).first(4)));
      }
    }
    return true;
  }

  void release_all(redisContext* c) {
    std::vector<Identity> owners;
    {
      std::lock_guard lock(lease_mutex);
      for (const auto& [owner, confirmed] : leases) owners.push_back(owner);
      leases.clear();
    }
    for (const Identity& owner : owners) {
      Command{{"EVAL", std::string(kReleaseScript), "1", cluster::lease_key(owner), self_hex}}.append_to(c);
    }
    // Reading the replies is what sends the commands; without this loop they would stay in the
    // output buffer. A failure ends the attempt, and the remaining keys are left to expire.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) return;
      freeReplyObject(raw);
    }
  }

  // ---- subscriber side ------------------------------------------------------------------

  void wake() {
    // An eventfd takes 8-byte writes and adds them to a counter, so several wakes before a read
    // merge into one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  // Runs change under plan_mutex and wakes the subscriber afterwards, so the new plan is in place
  // when listen_once() next takes commands.
  void plan_change(auto change) {
    {
      std::lock_guard lock(plan_mutex);
      change(plan);
    }
    wake();
  }

  // Runs on a connection of its own, because a RESP2 connection with subscriptions accepts hardly
  // any commands beyond subscribing and unsubscribing.
  void subscriber_loop() {
    Backoff backoff;
    bool logged_down = false;
    Context c;
    while (!stop_flag.load()) {
      if (!c) {
        auto made = connect_redis(endpoint);
        if (auto* error = std::get_if<std::string>(&made)) {
          if (!std::exchange(logged_down, true)) {
            log->warn("cluster: redis {} unreachable ({}): not hearing other nodes, retrying", where, *error);
          }
          // Waits on wake_fd instead of sleeping, so stop() ends the pause; a plan change also
          // ends it and brings the next attempt forward.
          pause(backoff.next());
          continue;
        }
        c = std::move(std::get<Context>(made));
        backoff.reset();
        logged_down = false;
        {
          std::lock_guard lock(plan_mutex);
          // Redis ties subscriptions to a connection and this one has none yet, so the plan must
          // hear of it before commands are taken from it.
          plan.connection_lost();
        }
        subscriber_up.store(true);
        log->info("cluster: redis {} connected for listening: hearing other nodes", where);
      }
      if (!listen_once(c.get())) {
        log->warn("cluster: redis {} listening connection lost ({}): not hearing other nodes, reconnecting",
                  where, c->err ? c->errstr : "unexpected reply");
        c.reset();
        subscriber_up.store(false);
        // The count comes from Redis replies for a connection that is now gone.
        topics.store(0);
      }
    }
  }

  // pause waits, waking early for stop.
  void pause(std::chrono::milliseconds how_long) {
    pollfd p{wake_fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(how_long.count()));
    // The eventfd stays readable until it is read, so leaving it would make the next poll return
    // at once.
    drain_wake();
  }

  void drain_wake() {
    std::uint64_t n = 0;
    // The descriptor is non-blocking, so this returns immediately even if the pause ended by
    // timeout and nothing was written.
    [[maybe_unused]] const auto r = ::read(wake_fd, &n, sizeof n);
  }

  bool listen_once(redisContext* c) {
    std::vector<cluster::TopicPlan::Command> commands;
    {
      std::lock_guard lock(plan_mutex);
      // A change made after this point still gets noticed: its wake makes the poll below return,
      // and the next round takes its commands.
      commands = plan.take_commands();
    }
    for (const auto& cmd : commands) {
      Command{{cmd.subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE", cmd.topic}}.append_to(c);
    }
    // One call may write just part of the buffer, so it repeats until hiredis reports done.
    // Without commands there is nothing to write.
    for (int done = 0; !commands.empty() && done == 0;) {
      if (redisBufferWrite(c, &done) != REDIS_OK) return false;
    }
    // Replies already read with an earlier batch come first.
    if (!drain_replies(c)) return false;
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // The 1000 ms limit returns control to subscriber_loop() for its stop_flag check even without
    // traffic. A signal counts as a quiet round, not as a lost connection.
    if (::poll(fds, 2, 1000) < 0) return errno == EINTR;
    if (fds[1].revents != 0) drain_wake();
    // Any event counts, including hang-up and error, so that redisBufferRead meets the failure and
    // reports it.
    if (fds[0].revents != 0) {
      if (redisBufferRead(c) != REDIS_OK) return false;
      if (!drain_replies(c)) return false;
    }
    return true;
  }

  bool drain_replies(redisContext* c) {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) return false;
      // A null reply means that the reader holds no further complete one; a partial reply stays
      // there until more bytes arrive.
      if (raw == nullptr) return true;
      Reply r(static_cast<redisReply*>(raw));
      // Subscribe confirmations and messages both arrive as three elements: kind, topic, then a
      // count or the body. Other shapes are skipped.
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
      const redisReply* kind = r->element[0];
      const redisReply* topic = r->element[1];
      if (kind->type != REDIS_REPLY_STRING || topic->type != REDIS_REPLY_STRING) continue;
      const std::string_view what(kind->str, kind->len);
      if ((what == "subscribe" || what == "unsubscribe") && r->element[2]->type == REDIS_REPLY_INTEGER) {
        topics.store(static_cast<std::size_t>(r->element[2]->integer));
      }
      if (what == "subscribe" && std::string_view(topic->str, topic->len) == cluster::kKeysTopic) {
        // Listening to announcements from now on: ask for those made before (once the
        // publishing connection is there to ask).
        want_keys.store(true);
        if (publisher_up.load()) request_keys();
        continue;
      }
      if (what != "message") continue;
      const redisReply* body = r->element[2];
      if (body->type != REDIS_REPLY_STRING) continue;
      // Both views point into r, which is freed at the end of this pass, so they must not be kept.
      deliver(std::string_view(topic->str, topic->len),
              ByteView(reinterpret_cast<const std::uint8_t*>(body->str), body->len));
    }
  }

  void deliver(std::string_view topic, ByteView message) {
    const cluster::Incoming in = cluster::decode_incoming(self, topic, message, max_payload);
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, cluster::ChannelMessage>) {
            registry.publish(nullptr, m.channel, m.wire);
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::DirectMessage>) {
            registry.deliver_dm(m.inbox, m.wire);
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::KeyAnnounced>) {
            registry.announce_remote(m.origin, m.owner, m.wire);
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::KeyWithdrawn>) {
            registry.withdraw_remote(m.origin, m.owner);
          } else if constexpr (std::is_same_v<M, cluster::KeysWanted>) {
            // Answers a node that began listening later by announcing each local key again, one
            // envelope per key. publish() only queues them, so this thread does not wait for
            // Redis.
            for (const SharedFrame& key : registry.local_keys()) {
              publish(std::string(cluster::kKeysTopic), cluster::envelope_frame(self, key.bytes()));
            }
          } else if constexpr (std::is_same_v<M, cluster::Rejected>) {
            // fetch_add returns the earlier value, so only the first drop is logged and a stream
            // of bad messages cannot flood the log.
            if (rejected.fetch_add(1) == 0) {
              log->warn("cluster: dropped a message from redis on {}: {} (further drops are only counted)",
                        topic.substr(0, 80), m.reason);
            }
          }
        },
        in);
  }

  const RedisEndpoint endpoint;
  const std::string where;
  const std::chrono::milliseconds lease;
  const std::size_t max_payload;
  Registry& registry;
  std::shared_ptr<spdlog::logger> log;
  // Must stay declared before self_hex, which is computed from it: members are initialized in
  // declaration order.
  const NodeId self;
  const std::string self_hex;
  const int wake_fd;

  // Guards work_queue, queued_bytes and stopping.
  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<Work> work_queue;
  std::size_t queued_bytes = 0;
  bool stopping = false;

  std::mutex lease_mutex;
  std::map<Identity, bool> leases;  // owner -> confirmed in Redis

  std::mutex plan_mutex;
  cluster::TopicPlan plan;

  // Counterpart of stopping for the subscriber, which checks it without taking work_mutex.
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> publisher_up{false};
  std::atomic<bool> subscriber_up{false};
  std::atomic<bool> want_keys{false};
  std::atomic<std::size_t> topics{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> publish_failures{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> rejected{0};

  std::thread publisher;
  std::thread subscriber;
};

ClusterNode::ClusterNode(const ClusterSettings& settings, std::size_t max_payload, Registry& registry,
                         std::shared_ptr<spdlog::logger> log)
    : impl_(std::make_unique<Impl>(settings, max_payload, registry, std::move(log))) {
  // Started only once impl_ is assigned, because both threads reach their state through it. They
  // capture this, so the node must stay at its address while they run.
  impl_->publisher = std::thread([this] { impl_->publisher_loop(); });
  impl_->subscriber = std::thread([this] { impl_->subscriber_loop(); });
}

ClusterNode::~ClusterNode() {
  stop();
}

void ClusterNode::stop() {
  {
    // Setting stopping under the lock keeps the publisher from missing it between testing its
    // predicate and going to sleep.
    std::lock_guard lock(impl_->work_mutex);
    impl_->stopping = true;
  }
  impl_->work_ready.notify_all();
  impl_->stop_flag.store(true);
  impl_->wake();
  if (impl_->publisher.joinable()) impl_->publisher.join();
  if (impl_->subscriber.joinable()) impl_->subscriber.join();
  // The publisher may have returned with work still queued, for instance while backing off; this
  // answers any Acquire among it. It must follow the joins, so that nothing else is taking work.
  for (auto& w : impl_->take_all()) impl_->fail(w);
}

// The calling thread only encodes and queues. Failures show up in stats(), not here.
void ClusterNode::publish_channel(ByteView channel, ByteView wire) {
  impl_->publish(cluster::channel_topic(channel), cluster::envelope_frame(impl_->self, wire));
}

void ClusterNode::publish_dm(const Identity& inbox, ByteView wire) {
  impl_->publish(cluster::inbox_topic(inbox), cluster::envelope_frame(impl_->self, wire));
}

void ClusterNode::publish_key(ByteView wire) {
  impl_->publish(std::string(cluster::kKeysTopic), cluster::envelope_frame(impl_->self, wire));
}

// Called from a connection's side: it hands the question to the publisher thread and blocks for at
// most kLeaseWait. Unavailable means that Redis gave no answer in time.
LeaseResult ClusterNode::acquire(const Identity& owner) {
  {
    std::lock_guard lock(impl_->lease_mutex);
    if (impl_->leases.contains(owner)) return LeaseResult::AlreadyHeld;
  }
  auto reply = std::make_shared<std::promise<LeaseResult>>();
  auto answer = reply->get_future();
  if (!impl_->publisher_up.load()) {
    // Decided alone, as a standalone relay would; the lease is claimed once Redis is back.
    std::lock_guard lock(impl_->lease_mutex);
    // try_emplace leaves an existing entry alone, so a lease confirmed in the meantime is not set
    // back to unconfirmed.
    impl_->leases.try_emplace(owner, false);
    return LeaseResult::Unavailable;
  }
  impl_->enqueue(Impl::Acquire{owner, std::move(reply)}, 0);
  // A timeout does not withdraw the request. The publisher may settle it later, and a lease won
  // then still enters the map.
  if (answer.wait_for(kLeaseWait) != std::future_status::ready) return LeaseResult::Unavailable;
  const LeaseResult result = answer.get();
  if (result == LeaseResult::Unavailable) {
    std::lock_guard lock(impl_->lease_mutex);
    impl_->leases.try_emplace(owner, false);
  }
  return result;
}

void ClusterNode::abandon(const Identity& owner) {
  key_released(owner);
}

void ClusterNode::channel_needed(ByteView name, bool needed) {
  std::string topic = cluster::channel_topic(name);
  impl_->plan_change([&](cluster::TopicPlan& plan) {
    if (needed) {
      // The lambda runs once, before plan_change() returns, so moving from the captured reference
      // is fine.
      plan.want(std::move(topic));
    } else {
      plan.drop(topic);
    }
  });
}

void ClusterNode::inbox_needed(const Identity& inbox, bool needed) {
  std::string topic = cluster::inbox_topic(inbox);
  impl_->plan_change([&](cluster::TopicPlan& plan) {
    if (needed) {
      plan.want(std::move(topic));
    } else {
      plan.drop(topic);
    }
  });
}

void ClusterNode::key_released(const Identity& owner) {
  {
    std::lock_guard lock(impl_->lease_mutex);
    // Only an identity in the map leads to a Release, so a repeated call, or one for an identity
    // held elsewhere, sends no withdrawal.
    if (impl_->leases.erase(owner) == 0) return;
  }
  impl_->enqueue(Impl::Release{owner}, 0);
}

ClusterStats ClusterNode::stats() const {
  ClusterStats s;
  s.publisher_up = impl_->publisher_up.load();
  s.subscriber_up = impl_->subscriber_up.load();
  s.published = impl_->published.load();
  s.publish_failures = impl_->publish_failures.load();
  s.received = impl_->received.load();
  s.rejected = impl_->rejected.load();
  s.topics = impl_->topics.load();
  // The values above are loaded one by one and may be from slightly different moments. The lease
  // count includes unconfirmed ones.
  std::lock_guard lock(impl_->lease_mutex);
  s.leases = impl_->leases.size();
  return s;
}

const NodeId& ClusterNode::id() const noexcept {
  return impl_->self;
}

}  // namespace kelvor_relay
