#include "kelvor_relay/cluster_node.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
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

constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5s;
constexpr auto kConnectTimeout = 1s;
// A reply that takes longer than this means the connection is gone. A Redis that stalls (a
// long command, a fork for a snapshot, a stopped process) is waited for on the same
// connection rather than left for a new one: commands already written would still run after
// the stall, behind the new connection's, and messages would arrive out of order and be
// counted as failed although delivered. A peer that is gone is found by the keepalive below.
constexpr auto kReplyTimeout = 30s;
// TCP keepalive on the Redis connections: probes after this much silence, then every third
// of it, three times.
constexpr int kKeepAliveSeconds = 3;
// Publications waiting for the publisher at most; beyond it they count as failed, so a Redis
// that stalls cannot make the node hoard memory.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// How many lease times a proof heard from another node counts after that node was last heard
// to hold it. Each node says again which identities its connections hold with every lease
// refresh, so this only runs out for a node that is gone or stopped for long; until then its
// users keep their identities against anyone without a proof, even while their own node
// cannot refresh a lease (stopped, or cut off from Redis).
constexpr int kProofHoldLeases = 20;

// Compare-and-act on a lease: only the holder's own value refreshes or removes it, so a lease
// that expired and was taken by another node is never touched.
constexpr std::string_view kRefreshScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('pexpire', KEYS[1], ARGV[2]) end "
    "return 0";
constexpr std::string_view kReleaseScript =
    "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end return 0";
// Taking a lease: free, already this run's, or held by an earlier run of this node (same name,
// lower incarnation), which died without letting go. A lease value is the node's name, "|",
// its incarnation in 20 digits, "|" and the run's random id. ARGV: this run's value, its name
// with the "|", the lease time, this run's incarnation.
constexpr std::string_view kAcquireScript =
    "local v = redis.call('get', KEYS[1]) "
    "if v == false or v == ARGV[1] then redis.call('set', KEYS[1], ARGV[1], 'PX', ARGV[3]) return 1 end "
    "if string.sub(v, 1, #ARGV[2]) == ARGV[2] then "
    "  local inc = tonumber(string.sub(v, #ARGV[2] + 1, #ARGV[2] + 20)) "
    "  if inc ~= nil and inc < tonumber(ARGV[4]) then "
    "    redis.call('set', KEYS[1], ARGV[1], 'PX', ARGV[3]) return 1 end "
    "end "
    "return 0";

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

void set_keepalive(int fd) {
  int on = 1;
  int idle = kKeepAliveSeconds;
  int interval = std::max(1, kKeepAliveSeconds / 3);
  int count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// connect_redis: a connection, or the reason there is none.
std::variant<Context, std::string> connect_redis(const RedisEndpoint& at) {
  Context c(redisConnectWithTimeout(at.host.c_str(), at.port, to_timeval(kConnectTimeout)));
  if (!c) return std::string("out of memory");
  if (c->err != 0) return std::string(c->errstr);
  set_keepalive(c->fd);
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

// owner_of: the owner a key announcement's wire names (its payload's first 32 bytes).
Identity owner_of(ByteView wire) {
  Identity owner{};
  if (wire.size() >= brisel::kFrameHeaderLen + owner.size()) {
    std::copy_n(wire.begin() + brisel::kFrameHeaderLen, owner.size(), owner.begin());
  }
  return owner;
}

}  // namespace

struct ClusterNode::Impl {
  struct Publish {
    std::string topic;
    Bytes message;
  };
  struct Acquire {
    Identity owner;
    std::move_only_function<void(LeaseResult)> reply;
  };
  struct Release {
    Identity owner;
  };
  // Claim takes owner's lease for a connection that proved it, whoever holds it, and tells the
  // other nodes of the proof.
  struct Claim {
    Identity owner;
  };
  // ProofGone tells the other nodes that no connection here holds a proof of owner any more,
  // and lets its lease go when no key of it is held here either.
  struct ProofGone {
    Identity owner;
    bool release_lease = true;
  };
  using Work = std::variant<Publish, Acquire, Release, Claim, ProofGone>;

  Impl(const ClusterSettings& s, std::size_t payload, Registry& r, std::shared_ptr<spdlog::logger> l)
      : endpoint(s.redis),
        where(s.redis.host + ":" + std::to_string(s.redis.port)),
        lease(s.lease),
        max_payload(payload),
        registry(r),
        log(std::move(l)),
        self(random_node_id()),
        self_hex(velantra_pqc::to_hex(self)),
        name(s.node_name.empty() ? self_hex : s.node_name),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- publisher side -------------------------------------------------------------------

  void enqueue(Work work, std::size_t bytes) {
    {
      std::lock_guard lock(work_mutex);
      if (!stopping && (publisher_up.load() || !std::holds_alternative<Publish>(work))) {
        if (queued_bytes + bytes <= kMaxQueuedBytes) {
          queued_bytes += bytes;
          work_queue.push_back(std::move(work));
          work_ready.notify_one();
          return;
        }
      }
    }
    // Redis is away (or too far behind): the other nodes miss this one, and a lease asked for
    // is decided alone.
    fail(work);
  }

  void publish(std::string topic, Bytes message) {
    // The sizes must be read before the moves below empty both values.
    const std::size_t bytes = message.size() + topic.size();
    enqueue(Publish{std::move(topic), std::move(message)}, bytes);
  }

  // publish_pair queues two messages for one topic back to back, both or neither: a
  // signature and the message it signs must not have another between them.
  void publish_pair(const std::string& topic, Bytes first, Bytes second) {
    const std::size_t bytes = first.size() + second.size() + 2 * topic.size();
    {
      std::lock_guard lock(work_mutex);
      if (!stopping && publisher_up.load() && queued_bytes + bytes <= kMaxQueuedBytes) {
        queued_bytes += bytes;
        work_queue.push_back(Publish{topic, std::move(first)});
        work_queue.push_back(Publish{topic, std::move(second)});
        work_ready.notify_one();
        return;
      }
    }
    publish_failures.fetch_add(2);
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
    if (std::holds_alternative<Publish>(work)) {
      publish_failures.fetch_add(1);
    } else if (auto* a = std::get_if<Acquire>(&work)) {
      a->reply(LeaseResult::Unavailable);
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
    auto next_refresh = Clock::now() + lease / 3;
    for (;;) {
      if (!c) {
        auto made = connect_redis(endpoint);
        if (auto* error = std::get_if<std::string>(&made)) {
          if (!std::exchange(logged_down, true)) {
            log->warn("cluster: redis {} unreachable ({}): local delivery only, retrying", where, *error);
          }
          for (Work& w : take_all()) fail(w);
          std::unique_lock lock(work_mutex);
          if (stopping) return;
          work_ready.wait_for(lock, backoff.next(), [&] { return stopping; });
          if (stopping) return;
          continue;
        }
        c = std::move(std::get<Context>(made));
        if (incarnation.empty() && !take_incarnation(c.get())) {
          lost(c, "numbering this run of the node");
          continue;
        }
        backoff.reset();
        logged_down = false;
        publisher_up.store(true);
        log->info("cluster: redis {} connected for publishing as node {} (run {}, id {}): cross-node delivery on",
                  where, name, incarnation, self_hex);
        if (!claim_unconfirmed(c.get()) || !claim_proofs(c.get(), all_proofs())) {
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
        batch = std::exchange(work_queue, {});
        queued_bytes = 0;
        stop_now = stopping;
      }
      if (Clock::now() >= next_refresh) {
        refresh = true;
        next_refresh = Clock::now() + lease / 3;
      }
      if (!run_batch(c, batch, refresh)) continue;
      if (stop_now) {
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
    std::vector<Identity> refreshing;
    if (refresh) {
      std::lock_guard lock(lease_mutex);
      for (const auto& [owner, confirmed] : leases) {
        if (confirmed && !proofs.contains(owner)) refreshing.push_back(owner);
      }
      // A proven identity's lease is refreshed whether or not a key of it is held here.
      refreshing.insert(refreshing.end(), proofs.begin(), proofs.end());
    }
    if (batch.empty() && refreshing.empty()) return true;
    const std::string ms = std::to_string(lease.count());
    for (Work& w : batch) {
      if (auto* p = std::get_if<Publish>(&w)) {
        Command{{"PUBLISH", p->topic, as_string(p->message)}}.append_to(c.get());
      } else if (auto* a = std::get_if<Acquire>(&w)) {
        acquire_command(a->owner).append_to(c.get());
      } else if (auto* claim = std::get_if<Claim>(&w)) {
        Command{{"SET", cluster::lease_key(claim->owner), lease_value, "PX", ms}}.append_to(c.get());
        const Identity one[] = {claim->owner};
        Command{{"PUBLISH", std::string(cluster::kKeysTopic), as_string(cluster::envelope_proofs(self, one))}}
            .append_to(c.get());
      } else if (auto* gone = std::get_if<ProofGone>(&w)) {
        // Two commands per item, like the others, so that the replies below pair up.
        if (gone->release_lease) {
          Command{{"EVAL", std::string(kReleaseScript), "1", cluster::lease_key(gone->owner), lease_value}}
              .append_to(c.get());
        } else {
          Command{{"PING"}}.append_to(c.get());
        }
        Command{{"PUBLISH", std::string(cluster::kKeysTopic),
                 as_string(cluster::envelope_proof_withdrawn(self, gone->owner))}}
            .append_to(c.get());
      } else {
        const auto& r = std::get<Release>(w);
        Command{{"EVAL", std::string(kReleaseScript), "1", cluster::lease_key(r.owner), lease_value}}.append_to(
            c.get());
        Command{{"PUBLISH", std::string(cluster::kKeysTopic),
                 as_string(cluster::envelope_withdrawal(self, r.owner))}}
            .append_to(c.get());
      }
    }
    for (const Identity& owner : refreshing) {
      Command{{"EVAL", std::string(kRefreshScript), "1", cluster::lease_key(owner), lease_value, ms}}.append_to(
          c.get());
    }

    std::size_t done = 0;
    auto reply = [&]() -> Reply {
      void* r = nullptr;
      if (redisGetReply(c.get(), &r) != REDIS_OK) return nullptr;
      return Reply(static_cast<redisReply*>(r));
    };
    for (; done < batch.size(); ++done) {
      Work& w = batch[done];
      Reply r = reply();
      if (!r) break;
      if (std::holds_alternative<Publish>(w)) {
        if (r->type == REDIS_REPLY_ERROR) {
          publish_failures.fetch_add(1);
        } else {
          published.fetch_add(1);
        }
      } else if (auto* a = std::get_if<Acquire>(&w)) {
        a->reply(settle_acquire(a->owner, r->type == REDIS_REPLY_INTEGER && r->integer == 1));
      } else if (std::holds_alternative<Claim>(w) || std::holds_alternative<ProofGone>(w) ||
                 std::holds_alternative<Release>(w)) {
        if (!reply()) break;  // the PUBLISH that follows the lease command
      }
    }
    if (done < batch.size()) {
      for (std::size_t i = done; i < batch.size(); ++i) {
        // Written, perhaps, but never confirmed: Redis may have passed it on before the
        // connection went. Counted apart from what certainly did not go.
        if (std::holds_alternative<Publish>(batch[i])) {
          publish_unconfirmed.fetch_add(1);
        } else {
          fail(batch[i]);
        }
      }
      lost(c, "");
      return false;
    }
    std::vector<Identity> reclaim;
    for (const Identity& owner : refreshing) {
      Reply r = reply();
      if (!r) {
        lost(c, "refreshing leases");
        return false;
      }
      if (r->type == REDIS_REPLY_INTEGER && r->integer == 0) {
        std::lock_guard lock(lease_mutex);
        if (proofs.contains(owner)) {
          // Lost while its user is still here and proven (the node was stopped, or cut off
          // from Redis, for longer than the lease): the proof takes it back.
          reclaim.push_back(owner);
        } else if (auto it = leases.find(owner); it != leases.end()) {
          // The lease ran out (Redis was away longer than the lease, or restarted empty):
          // claim it again as a fresh one.
          it->second = false;
        }
      }
    }
    if (!reclaim.empty()) {
      if (!claim_proofs(c.get(), reclaim)) {
        lost(c, "reclaiming identities");
        return false;
      }
      leases_reclaimed.fetch_add(reclaim.size());
      log->warn("cluster: took back {} lease(s) of identities proven here that ran out or were taken", reclaim.size());
      // Whoever took them may have announced a key of its own meanwhile: the holder's key goes
      // out again.
      for (const Identity& owner : reclaim) {
        if (auto key = registry.local_key(owner)) {
          publish(std::string(cluster::kKeysTopic), cluster::envelope_vouched_frame(self, key->bytes()));
        }
      }
    }
    if (refresh) {
      // Say again which identities are proven here, so other nodes keep holding them for this
      // node's users, and forget what nodes that went quiet long ago said.
      publish_proofs();
      registry.expire_remote_proofs(Clock::now() - lease * kProofHoldLeases);
    }
    if (!refreshing.empty() && !claim_unconfirmed(c.get())) {
      lost(c, "claiming identities");
      return false;
    }
    return true;
  }

  std::vector<Identity> all_proofs() {
    std::lock_guard lock(lease_mutex);
    return {proofs.begin(), proofs.end()};
  }

  // publish_proofs tells the other nodes every identity proven here, in envelopes of bounded
  // size.
  void publish_proofs() {
    const std::vector<Identity> proven = all_proofs();
    for (std::size_t at = 0; at < proven.size(); at += cluster::kMaxProofsPerEnvelope) {
      const std::size_t n = std::min(cluster::kMaxProofsPerEnvelope, proven.size() - at);
      publish(std::string(cluster::kKeysTopic),
              cluster::envelope_proofs(self, std::span<const Identity>(proven).subspan(at, n)));
    }
  }

  // claim_proofs takes the leases of identities proven here, whoever holds them, and says so.
  bool claim_proofs(redisContext* c, const std::vector<Identity>& owners) {
    if (owners.empty()) return true;
    const std::string ms = std::to_string(lease.count());
    for (const Identity& owner : owners) {
      Command{{"SET", cluster::lease_key(owner), lease_value, "PX", ms}}.append_to(c);
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) return false;
      freeReplyObject(raw);
    }
    publish_proofs();
    return true;
  }

  Command acquire_command(const Identity& owner) const {
    return Command{{"EVAL", std::string(kAcquireScript), "1", cluster::lease_key(owner), lease_value,
                    name + "|", std::to_string(lease.count()), incarnation}};
  }

  // take_incarnation numbers this run of the node among the runs under its name, once, and
  // makes the value its leases hold.
  bool take_incarnation(redisContext* c) {
    const std::string counter = std::string(cluster::kTopicPrefix) + "node:" + name;
    Reply r(static_cast<redisReply*>(redisCommand(c, "INCR %b", counter.data(), counter.size())));
    if (!r || r->type != REDIS_REPLY_INTEGER) return false;
    char digits[21];
    std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(r->integer));
    incarnation = digits;
    lease_value = name + "|" + incarnation + "|" + self_hex;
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
    for (const Identity& owner : claims) {
      acquire_command(owner).append_to(c);
    }
    for (const Identity& owner : claims) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) return false;
      Reply r(static_cast<redisReply*>(raw));
      const bool won = r->type == REDIS_REPLY_INTEGER && r->integer == 1;
      std::lock_guard lock(lease_mutex);
      auto it = leases.find(owner);
      if (it == leases.end()) continue;
      if (won) {
        it->second = true;
      } else {
        log->warn("cluster: identity {}... is also held on another node",
                  velantra_pqc::to_hex(ByteView(owner).first(4)));
      }
    }
    return true;
  }

  void release_all(redisContext* c) {
    std::set<Identity> owners;
    std::vector<Identity> proven;
    {
      std::lock_guard lock(lease_mutex);
      for (const auto& [owner, confirmed] : leases) owners.insert(owner);
      owners.insert(proofs.begin(), proofs.end());
      proven.assign(proofs.begin(), proofs.end());
      leases.clear();
      proofs.clear();
    }
    for (const Identity& owner : owners) {
      Command{{"EVAL", std::string(kReleaseScript), "1", cluster::lease_key(owner), lease_value}}.append_to(c);
    }
    for (const Identity& owner : proven) {
      Command{{"PUBLISH", std::string(cluster::kKeysTopic), as_string(cluster::envelope_proof_withdrawn(self, owner))}}
          .append_to(c);
    }
    for (std::size_t i = 0; i < owners.size() + proven.size(); ++i) {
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
          // A frame from a connection that had not proven the identity it names is held to the
          // rules a local one meets: where that identity is proven (here or on any node), the
          // name is not passed on.
          if constexpr (std::is_same_v<M, cluster::SignatureArrived>) {
            // One waits per node and topic; a node sends the message right after it, so more
            // than a few waiting means a node that sends signatures alone, and they go.
            if (waiting_signatures.size() >= kMaxWaitingSignatures) waiting_signatures.clear();
            waiting_signatures[{std::string(topic), m.origin}] = make_shared_frame(m.wire);
          } else if constexpr (std::is_same_v<M, cluster::ChannelMessage>) {
            const std::optional<SharedFrame> signature = take_signature(topic, m.origin);
            ByteView wire = m.wire;
            Bytes zeroed;
            if (!m.vouched && m.writer != Identity{} && registry.proven_anywhere(m.writer)) {
              refused_unproven.fetch_add(1);
              zeroed.assign(m.wire.begin(), m.wire.end());
              std::fill(zeroed.end() - static_cast<std::ptrdiff_t>(m.writer.size()), zeroed.end(),
                        std::uint8_t{0});
              wire = zeroed;
            }
            if (signature) {
              registry.publish_paired(nullptr, m.channel, make_shared_frame(wire), std::span(&*signature, 1));
            } else {
              registry.publish(nullptr, m.channel, wire);
            }
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::DirectMessage>) {
            const std::optional<SharedFrame> signature = take_signature(topic, m.origin);
            if (!m.vouched && registry.proven_anywhere(m.sender)) {
              refused_unproven.fetch_add(1);
              return;
            }
            if (signature) {
              registry.deliver_dm_paired(m.inbox, make_shared_frame(m.wire), std::span(&*signature, 1));
            } else {
              registry.deliver_dm(m.inbox, m.wire);
            }
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::KeyAnnounced>) {
            if (!m.vouched && registry.proven_anywhere(m.owner)) {
              refused_unproven.fetch_add(1);
              return;
            }
            registry.announce_remote(m.origin, m.owner, m.wire);
            received.fetch_add(1);
          } else if constexpr (std::is_same_v<M, cluster::KeyWithdrawn>) {
            registry.withdraw_remote(m.origin, m.owner);
          } else if constexpr (std::is_same_v<M, cluster::ProofsAnnounced>) {
            const auto now = Clock::now();
            for (const Identity& id : m.proven) {
              ProveOutcome dropped;
              if (!registry.prove_remote(m.origin, id, now, &dropped)) continue;
              if (dropped.key_displaced || dropped.inboxes_displaced > 0) {
                log->info("cluster: identity {}... proven on another node: claims made here without a proof dropped",
                          velantra_pqc::to_hex(ByteView(id).first(4)));
              }
            }
          } else if constexpr (std::is_same_v<M, cluster::ProofWithdrawn>) {
            registry.unprove_remote(m.origin, m.owner);
          } else if constexpr (std::is_same_v<M, cluster::KeysWanted>) {
            const std::vector<Identity> proven = registry.locally_proven();
            for (const SharedFrame& key : registry.local_keys()) {
              const auto owner = owner_of(key.bytes());
              const bool vouched = std::find(proven.begin(), proven.end(), owner) != proven.end();
              publish(std::string(cluster::kKeysTopic), vouched ? cluster::envelope_vouched_frame(self, key.bytes())
                                                                : cluster::envelope_frame(self, key.bytes()));
            }
            publish_proofs();
          } else if constexpr (std::is_same_v<M, cluster::Rejected>) {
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
  const NodeId self;
  const std::string self_hex;
  const std::string name;
  // Set once on the publishing thread when it first reaches Redis, and used there only.
  std::string incarnation;
  std::string lease_value;
  const int wake_fd;

  // Guards work_queue, queued_bytes and stopping.
  std::mutex work_mutex;
  std::condition_variable work_ready;
  std::deque<Work> work_queue;
  std::size_t queued_bytes = 0;
  bool stopping = false;

  std::mutex lease_mutex;
  std::map<Identity, bool> leases;  // owner -> confirmed in Redis
  std::set<Identity> proofs;        // identities this node's connections have proven

  std::mutex plan_mutex;
  cluster::TopicPlan plan;

  std::atomic<bool> stop_flag{false};
  std::atomic<bool> publisher_up{false};
  std::atomic<bool> subscriber_up{false};
  std::atomic<bool> want_keys{false};
  std::atomic<std::size_t> topics{0};
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> publish_failures{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> refused_unproven{0};
  std::atomic<std::uint64_t> publish_unconfirmed{0};
  std::atomic<std::uint64_t> leases_reclaimed{0};

  // The subscriber thread's own: signatures waiting for the message their node sends next on
  // their topic.
  static constexpr std::size_t kMaxWaitingSignatures = 4096;
  std::map<std::pair<std::string, NodeId>, SharedFrame> waiting_signatures;

  // take_signature: the signature origin sent for its next message on topic, if one waits.
  std::optional<SharedFrame> take_signature(std::string_view topic, const NodeId& origin) {
    const auto it = waiting_signatures.find({std::string(topic), origin});
    if (it == waiting_signatures.end()) return std::nullopt;
    SharedFrame out = std::move(it->second);
    waiting_signatures.erase(it);
    return out;
  }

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

namespace {
Bytes wrap(const NodeId& self, ByteView wire, bool vouched) {
  return vouched ? cluster::envelope_vouched_frame(self, wire) : cluster::envelope_frame(self, wire);
}
}  // namespace

void ClusterNode::publish_channel(ByteView channel, ByteView wire, bool vouched, ByteView signature) {
  if (signature.empty()) {
    impl_->publish(cluster::channel_topic(channel), wrap(impl_->self, wire, vouched));
  } else {
    impl_->publish_pair(cluster::channel_topic(channel), cluster::envelope_signature(impl_->self, signature),
                        wrap(impl_->self, wire, vouched));
  }
}

void ClusterNode::publish_dm(const Identity& inbox, ByteView wire, bool vouched, ByteView signature) {
  if (signature.empty()) {
    impl_->publish(cluster::inbox_topic(inbox), wrap(impl_->self, wire, vouched));
  } else {
    impl_->publish_pair(cluster::inbox_topic(inbox), cluster::envelope_signature(impl_->self, signature),
                        wrap(impl_->self, wire, vouched));
  }
}

void ClusterNode::publish_key(ByteView wire, bool vouched) {
  impl_->publish(std::string(cluster::kKeysTopic), wrap(impl_->self, wire, vouched));
}

void ClusterNode::acquire(const Identity& owner, std::move_only_function<void(LeaseResult)> done) {
  {
    std::unique_lock lock(impl_->lease_mutex);
    bool held = impl_->leases.contains(owner);
    // A connection here proved the identity and the node claimed its lease for it then.
    if (!held && impl_->proofs.contains(owner)) {
      impl_->leases[owner] = true;
      held = true;
    }
    if (held) {
      lock.unlock();
      done(LeaseResult::AlreadyHeld);
      return;
    }
    if (!impl_->publisher_up.load()) {
      // Decided alone, as a standalone relay would; the lease is claimed once Redis is back.
      impl_->leases.try_emplace(owner, false);
      lock.unlock();
      done(LeaseResult::Unavailable);
      return;
    }
  }
  impl_->enqueue(Impl::Acquire{owner,
                               [impl = impl_.get(), owner, done = std::move(done)](LeaseResult result) mutable {
                                 if (result == LeaseResult::Unavailable) {
                                   std::lock_guard lock(impl->lease_mutex);
                                   impl->leases.try_emplace(owner, false);
                                 }
                                 done(result);
                               }},
                 0);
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
    if (impl_->leases.erase(owner) == 0) return;
    // The proof keeps the lease: it goes when the proof does.
    if (impl_->proofs.contains(owner)) return;
  }
  impl_->enqueue(Impl::Release{owner}, 0);
}

void ClusterNode::identity_proven(const Identity& identity) {
  {
    std::lock_guard lock(impl_->lease_mutex);
    if (!impl_->proofs.insert(identity).second) return;
  }
  impl_->enqueue(Impl::Claim{identity}, 0);
}

void ClusterNode::proof_released(const Identity& identity) {
  bool release = true;
  {
    std::lock_guard lock(impl_->lease_mutex);
    if (impl_->proofs.erase(identity) == 0) return;
    // A key of it still held here keeps the lease until it goes too.
    release = !impl_->leases.contains(identity);
  }
  impl_->enqueue(Impl::ProofGone{identity, release}, 0);
}

ClusterStats ClusterNode::stats() const {
  ClusterStats s;
  s.publisher_up = impl_->publisher_up.load();
  s.subscriber_up = impl_->subscriber_up.load();
  s.published = impl_->published.load();
  s.publish_failures = impl_->publish_failures.load();
  s.received = impl_->received.load();
  s.rejected = impl_->rejected.load();
  s.refused_unproven = impl_->refused_unproven.load();
  s.publish_unconfirmed = impl_->publish_unconfirmed.load();
  s.leases_reclaimed = impl_->leases_reclaimed.load();
  s.topics = impl_->topics.load();
  std::lock_guard lock(impl_->lease_mutex);
  s.leases = impl_->leases.size();
  s.proofs = impl_->proofs.size();
  return s;
}

const NodeId& ClusterNode::id() const noexcept {
  return impl_->self;
}

}  // namespace kelvor_relay
