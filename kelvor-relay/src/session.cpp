#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "brisel/frame.hpp"
#include "kelvor_relay/routing.hpp"
#include "kelvor_relay/write_batch.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor_relay {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

// What one queued frame costs against the send-queue bound besides its bytes, so a flood of
// tiny frames is bounded by the memory it really takes.
constexpr std::size_t kQueueEntryCost = 64;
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

Session::Session(SessionHost& host, std::unique_ptr<Link> link, std::uint64_t id, std::string remote)
    : host_(host),
      link_(std::move(link)),
      executor_(link_->executor()),
      wake_timer_(executor_),
      ping_timer_(executor_),
      proof_timer_(executor_),
      id_(id),
      remote_(std::move(remote)),
      flood_(host.options().flood, FloodClock::now()) {}

void Session::start() {
  // On the strand, so a shutdown that raced ahead of the start is seen here and the session
  // never joins the registry after leaving it.
  asio::dispatch(executor_, [self = shared_from_this()] {
    if (self->stopped_) return;
    // The challenge is queued before the session joins the registry, so it is the first frame
    // the client receives: nothing routed to it can come earlier.
    velantra_pqc::random_bytes(self->nonce_);
    self->deliver(make_shared_frame(brisel::challenge_frame(self->nonce_).encode()), Delivery::Live);
    self->host_.registry().add(self.get());
    self->spawn(self->read_loop());
    self->spawn(self->write_loop());
    self->spawn(self->ping_loop());
    self->spawn(self->proof_deadline());
  });
}

void Session::spawn(asio::awaitable<void> loop) {
  asio::co_spawn(executor_, std::move(loop), [self = shared_from_this()](std::exception_ptr error) {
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
  asio::post(executor_, [self = shared_from_this(), reason = std::move(reason)] { self->close(reason); });
}

void Session::deliver(const SharedFrame& frame, Delivery how) {
  const bool counted = how == Delivery::Live;
  if (frame.size > link_->max_frame()) {
    // Only a frame from a client on another transport can be too large for this one. Closing
    // the recipient would punish it for someone else's message, so this one frame is skipped.
    if (!logged_oversize_.exchange(true)) {
      host_.log().warn(
          "#{} {} {}: frame of {} bytes skipped: larger than {} carries ({} at most; further "
          "skips are not logged)",
          id_, link_->label(), remote_, frame.size, link_->label(), link_->max_frame());
    }
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (closing_) return;
    if (counted) {
      const std::size_t cost = frame.size + kQueueEntryCost;
      if (queued_cost_ + cost > host_.options().limits.max_send_queue) {
        // The client reads slower than it is sent to. Dropping frames would lose messages
        // silently and waiting would hold up the sender, so this connection goes.
        RelayCounters::add(host_.counters().slow_consumers_closed);
        closing_ = true;
        queue_.clear();
        queued_cost_ = 0;
        asio::post(executor_, [self = shared_from_this()] {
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
  const auto* loop = executor_.target<asio::io_context::executor_type>();
  if (loop != nullptr && loop->running_in_this_thread()) {
    // Delivered on the thread that runs this session's loop (the sender shares it): the timer
    // is this thread's to cancel, and a post would only come back here.
    wake_timer_.cancel();
  } else {
    asio::post(executor_, [self = shared_from_this()] { self->wake_timer_.cancel(); });
  }
}

void Session::deliver_paired(std::span<const SharedFrame> records, const SharedFrame& frame) {
  // A record whose frame is then skipped as too large would describe the next message instead.
  if (wants_records_.load(std::memory_order_acquire) && frame.size <= link_->max_frame()) {
    for (const SharedFrame& record : records) deliver(record, Delivery::Live);
  }
  deliver(frame, Delivery::Live);
}

asio::awaitable<void> Session::read_loop() {
  std::string reason = co_await link_->read_frames(*this);
  if (!stopped_) close(reason);
}

std::optional<FloodClock::duration> Session::pace(const RawFrame& frame) {
  if (stopped_) return std::nullopt;
  // Redis answers within its reply timeout (or the node decides alone), so this ends.
  if (lease_pending_) return std::chrono::milliseconds(1);
  const auto type = static_cast<brisel::FrameType>(frame.frame_type);
  // Key announcements count too: each one goes to every connection, more than any message.
  if (type != brisel::FrameType::Msg && type != brisel::FrameType::Dm && type != brisel::FrameType::PublishKey) {
    return FloodClock::duration::zero();
  }
  const PaceDecision decision = flood_.admit(FloodClock::now());
  switch (decision.pace) {
    case Pace::Go: return FloodClock::duration::zero();
    // At least a tick, so that the link waits rather than asking again at once.
    case Pace::Wait: return std::max(decision.wait, FloodClock::duration{1});
    case Pace::Close: break;
  }
  close(flood_close_reason(host_.options().flood));
  return std::nullopt;
}

bool Session::on_frame(const RawFrame& frame) {
  if (stopped_) return false;
  TrafficCounters& counters = host_.counters().traffic_here();
  RelayCounters::add(counters.frames_in[frame.frame_type]);
  RelayCounters::add(counters.bytes_in, frame.wire.size());
  handle(frame);
  return !stopped_;
}

void Session::handle(const RawFrame& frame) {
  Registry& registry = host_.registry();
  const Action action = classify_frame(frame.frame_type, frame.payload);
  const bool for_others =
      std::holds_alternative<PublishToChannel>(action) || std::holds_alternative<DeliverToInbox>(action);
  if (for_others && frame.wire.size() > deliverable_frame()) {
    // Some recipients could not be given it: delivered to the rest only, it would split the
    // conversation without anyone knowing. The sender is told instead, and the frame goes
    // nowhere.
    const std::string why = "frame of " + std::to_string(frame.wire.size()) +
                            " bytes refused: larger than a Tarn recipient can receive (" +
                            std::to_string(brisel::kMaxRecordFrameLen) + " bytes at most)";
    refuse_once(logged_oversize_refusal_, why);
    deliver(make_shared_frame(brisel::notice_frame(why).encode()), Delivery::Live);
    // A tag sent for it names this frame and no later one.
    acknowledge(std::exchange(pending_tag_, std::nullopt), brisel::AckStatus::Refused, {}, "too_large");
    pending_signature_.reset();
    return;
  }
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, PublishToChannel>) {
          publish(a, frame);
        } else if constexpr (std::is_same_v<A, DeliverToInbox>) {
          route_dm(a, frame);
        } else if constexpr (std::is_same_v<A, ProveIdentity>) {
          prove(a.payload);
        } else if constexpr (std::is_same_v<A, DeliveryHello>) {
          wants_records_.store(true, std::memory_order_release);
          Journal* const journal = host_.journal();
          // Epoch zero: acknowledgements, but no log and so no positions.
          deliver(record_frame(brisel::DeliveryHello{journal != nullptr ? journal->log.epoch() : 0}), Delivery::Live);
        } else if constexpr (std::is_same_v<A, TagMessage>) {
          pending_tag_ = a.id;
        } else if constexpr (std::is_same_v<A, SignMessage>) {
          pending_signature_ = make_shared_frame(frame.wire);
        } else if constexpr (std::is_same_v<A, AskReplay>) {
          pending_replay_ = a.since;
        } else if constexpr (std::is_same_v<A, AnnounceKey>) {
          if (!host_.allow_key_bytes(remote_, frame.wire.size())) {
            refuse_once(logged_key_refusal_, "key for " + short_hex(a.owner) +
                                                 " refused: its network announced more keys than it may now");
            return;
          }
          announce(a.owner, frame.wire);
        } else if constexpr (std::is_same_v<A, SubscribeChannel> || std::is_same_v<A, SubscribeInbox>) {
          SubscribeResult result;
          const auto since = std::exchange(pending_replay_, std::nullopt);
          Journal* const journal = since ? host_.journal() : nullptr;
          // Held from joining to the end of the replay, so no message is both replayed and
          // sent live, or neither.
          LogKey key;
          if constexpr (std::is_same_v<A, SubscribeChannel>) {
            key = LogKey::channel(a.name);
          } else {
            key = LogKey::inbox(a.inbox);
          }
          std::unique_lock<std::mutex> journal_lock;
          if (journal != nullptr) journal_lock = std::unique_lock(journal->conversation(key));
          bool may_replay = false;
          if constexpr (std::is_same_v<A, SubscribeChannel>) {
            result = registry.subscribe_channel(this, a.name);
            may_replay = true;
          } else {
            result = registry.subscribe_inbox(this, a.inbox);
            may_replay = may_replay_inbox(proven_, a.inbox);
          }
          if (since) {
            // Only a new subscription is replayed to: one already held has had everything live,
            // and repeating it must not make the relay send its log again and again.
            if (journal != nullptr && result == SubscribeResult::Added && may_replay) {
              replay(*journal, key, *since);
            } else {
              deliver(record_frame(brisel::ReplayDone{0}), Delivery::Live);
            }
          }
          if (journal_lock) journal_lock.unlock();
          const Limits& limits = host_.options().limits;
          if constexpr (std::is_same_v<A, SubscribeInbox>) {
            if (result == SubscribeResult::NotProven) {
              refuse(Refusal::InboxNotProven,
                     "inbox subscription to " + short_hex(a.inbox) + " refused: identity not proven");
            } else if (result == SubscribeResult::ProvenByAnother) {
              refuse(Refusal::InboxProvenByAnother, "inbox subscription to " + short_hex(a.inbox) +
                                                        " refused: another connection proved that identity");
            }
          }
          if (result == SubscribeResult::LimitReached) {
            refuse_once(
                logged_subscription_refusal_,
                "subscription refused: limit of " + std::to_string(limits.max_subscriptions) + " reached");
          } else if (result == SubscribeResult::OverBudget) {
            refuse_once(logged_subscription_refusal_, "subscription refused: connection memory of " +
                                                          std::to_string(limits.max_connection_memory) +
                                                          " bytes reached");
          } else if (result == SubscribeResult::NameTooLong) {
            refuse_once(logged_subscription_refusal_, "subscription refused: channel name longer than " +
                                                          std::to_string(limits.max_channel_name) + " bytes");
          } else if (result == SubscribeResult::NameRefused) {
            if constexpr (std::is_same_v<A, SubscribeChannel>) {
              const std::string_view name(reinterpret_cast<const char*>(a.name.data()), a.name.size());
              refuse_once(logged_subscription_refusal_,
                          "subscription refused: " + std::string(brisel::channel_name_problem(name).value_or(
                                                         "channel name refused")));
            }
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

std::size_t Session::deliverable_frame() const noexcept {
  // Any recipient may be on Tarn while this relay, or another node of its cluster, serves it.
  const bool tarn_served = host_.options().tarn_port.has_value() || host_.cluster() != nullptr;
  return tarn_served ? brisel::kMaxRecordFrameLen : std::numeric_limits<std::size_t>::max();
}

void Session::publish(const PublishToChannel& action, const RawFrame& frame) {
  const auto tag = std::exchange(pending_tag_, std::nullopt);
  const auto signature = std::exchange(pending_signature_, std::nullopt);
  Registry& registry = host_.registry();
  brisel::Trailer trailer;
  std::copy_n(frame.wire.end() - static_cast<std::ptrdiff_t>(trailer.size()), trailer.size(),
              trailer.begin());
  const bool named = trailer != brisel::Trailer{};
  const bool elsewhere = named && !proven_ && registry.proven_elsewhere(trailer, this);
  ByteView wire = frame.wire;
  brisel::Bytes zeroed;
  Identity writer = trailer;
  if (!keep_trailer(standing(), trailer, elsewhere)) {
    // The message still goes out, naming no writer: the relay does not pass on a name it
    // cannot vouch for, and the message itself harms nobody.
    zeroed.assign(frame.wire.begin(), frame.wire.end());
    std::fill(zeroed.end() - static_cast<std::ptrdiff_t>(trailer.size()), zeroed.end(), std::uint8_t{0});
    refuse(Refusal::TrailerZeroed,
           "channel message naming " + short_hex(trailer) + " forwarded without its writer");
    wire = zeroed;
    writer = Identity{};
  }
  ClusterNode* const cluster = host_.cluster();
  Journal* const journal = host_.journal();
  LogPosition position;
  if (journal == nullptr) {
    if (signature) {
      registry.publish_paired(this, action.channel, make_shared_frame(wire), std::span(&*signature, 1));
    } else {
      registry.publish(this, action.channel, wire);
    }
  } else {
    const Writer who{writer, tag};
    const auto now = LogClock::now();
    const LogKey key = LogKey::channel(action.channel);
    std::lock_guard in_order(journal->conversation(key));
    const SharedFrame shared = make_shared_frame(wire);
    {
      std::lock_guard lock(journal->mutex);
      if (const auto held = journal->log.recall(who, now)) {
        // Sent again after an acknowledgement went missing: everyone has it already.
        acknowledge(tag, brisel::AckStatus::Routed, *held);
        return;
      }
      position = journal->log.append(key, shared, who, true, now, signature.value_or(SharedFrame{}));
    }
    const std::vector<SharedFrame> records = paired_records(signature, position, tag, shared);
    registry.publish_paired(this, action.channel, shared, records);
  }
  if (cluster != nullptr) {
    cluster->publish_channel(action.channel, wire, writer != Identity{} && proven_ == writer,
                             signature ? signature->bytes() : ByteView{});
  }
  acknowledge(tag, brisel::AckStatus::Routed, position);
}

void Session::route_dm(const DeliverToInbox& action, const RawFrame& frame) {
  const auto tag = std::exchange(pending_tag_, std::nullopt);
  const auto signature = std::exchange(pending_signature_, std::nullopt);
  Registry& registry = host_.registry();
  Identity sender;
  std::copy_n(frame.payload.begin() + sender.size(), sender.size(), sender.begin());
  // Whether another connection proved the sender matters only to an unproven one.
  const bool elsewhere = !proven_ && registry.proven_elsewhere(sender, this);
  if (const auto refusal = dm_refusal(standing(), sender, elsewhere)) {
    refuse(*refusal, "direct message in the name of " + short_hex(sender) +
                         " dropped: " + std::string(refusal_name(*refusal)));
    acknowledge(tag, brisel::AckStatus::Refused, {}, refusal_name(*refusal));
    return;
  }
  ClusterNode* const cluster = host_.cluster();
  Journal* const journal = host_.journal();
  LogPosition position;
  if (journal == nullptr) {
    if (signature) {
      registry.deliver_dm_paired(action.inbox, make_shared_frame(frame.wire), std::span(&*signature, 1));
    } else {
      registry.deliver_dm(action.inbox, frame.wire);
    }
  } else {
    const Writer who{sender, tag};
    const auto now = LogClock::now();
    const LogKey key = LogKey::inbox(action.inbox);
    std::lock_guard in_order(journal->conversation(key));
    const SharedFrame shared = make_shared_frame(frame.wire);
    bool keep = false;
    {
      std::lock_guard lock(journal->mutex);
      if (const auto held = journal->log.recall_dm(who, action.inbox, now)) {
        acknowledge(tag, brisel::AckStatus::Routed, *held);
        return;
      }
      // Only an inbox whose identity proved itself here can ever be replayed to, so only its
      // messages are kept; for the others the id alone is, to recognise a resend.
      keep = journal->log.inbox_logged(action.inbox);
      position = journal->log.append(key, shared, who, keep, now, signature.value_or(SharedFrame{}));
    }
    // An id-only entry gives no position to pass on: it can never be replayed.
    const std::vector<SharedFrame> records =
        paired_records(signature, keep ? position : LogPosition{}, tag, shared);
    registry.deliver_dm_paired(action.inbox, shared, records);
  }
  if (cluster != nullptr) {
    cluster->publish_dm(action.inbox, frame.wire, proven_ == sender,
                        signature ? signature->bytes() : ByteView{});
  }
  acknowledge(tag, brisel::AckStatus::Routed, position);
}

std::vector<SharedFrame> Session::paired_records(const std::optional<SharedFrame>& signature,
                                                 LogPosition position,
                                                 const std::optional<brisel::MessageId>& tag,
                                                 const SharedFrame& shared) const {
  std::vector<SharedFrame> records;
  if (signature) records.push_back(*signature);
  if (!position.empty()) {
    const brisel::DeliveredAt at{position, false, tag.value_or(brisel::MessageId{}),
                                 static_cast<std::uint32_t>(shared.size - brisel::kFrameOverhead)};
    records.push_back(record_frame(at));
  }
  return records;
}

void Session::acknowledge(const std::optional<brisel::MessageId>& tag, brisel::AckStatus status,
                          LogPosition position, std::string_view reason) {
  if (!tag) return;
  deliver(record_frame(brisel::SendAck{*tag, status, position, std::string(reason)}), Delivery::Live);
}

void Session::replay(Journal& journal, const LogKey& key, const brisel::ReplaySince& since) {
  // Replayed frames are shared with the log and cost nothing more; counting them like live
  // traffic would close a newcomer for joining a busy room. Their records are new memory, so
  // they count: a client that asks for replay after replay and reads none of it is closed as
  // any slow reader is, instead of piling up records without bound.
  std::vector<Replayed> held;
  {
    std::lock_guard lock(journal.mutex);
    held = journal.log.since(key, since, LogClock::now());
  }
  std::uint32_t sent = 0;
  for (const Replayed& r : held) {
    if (r.frame.size > link_->max_frame()) continue;
    const brisel::DeliveredAt at{r.position, true, r.id,
                                 static_cast<std::uint32_t>(r.frame.size - brisel::kFrameOverhead)};
    if (r.signature.size != 0) deliver(r.signature, Delivery::Live);
    deliver(record_frame(at), Delivery::Live);
    deliver(r.frame, Delivery::Replay);
    ++sent;
  }
  deliver(record_frame(brisel::ReplayDone{sent}), Delivery::Live);
}

void Session::announce(const Identity& owner, ByteView wire) {
  ClusterNode* const cluster = host_.cluster();
  if (cluster == nullptr) {
    finish_announce(owner, wire, LeaseResult::Unavailable);
    return;
  }
  // Across nodes the first live connection keeps an identity too: its node holds the
  // identity's lease in Redis, and every other node refuses the key.
  lease_pending_ = true;
  cluster->acquire(owner, [self = shared_from_this(), owner,
                           copy = brisel::Bytes(wire.begin(), wire.end())](LeaseResult lease) mutable {
    asio::dispatch(self->executor_, [self, owner, copy = std::move(copy), lease] {
      self->lease_pending_ = false;
      if (!self->stopped_) self->finish_announce(owner, copy, lease);
    });
  });
}

void Session::finish_announce(const Identity& owner, ByteView wire, LeaseResult lease) {
  Registry& registry = host_.registry();
  ClusterNode* const cluster = host_.cluster();
  if (lease == LeaseResult::HeldElsewhere) {
    refuse_once(logged_key_refusal_,
                "key for " + short_hex(owner) + " refused: a connection on another relay node holds it");
    return;
  }
  const AnnounceResult result = registry.announce_key(this, owner, wire, lease == LeaseResult::Won);
  if (cluster != nullptr) {
    if (result == AnnounceResult::Accepted) {
      cluster->publish_key(wire, proven_ == owner);
    } else if (result != AnnounceResult::Unchanged &&
               (lease == LeaseResult::Won || lease == LeaseResult::Unavailable)) {
      // Refused here after all: the lease won (or to be claimed once Redis is back) goes back,
      // so the node never holds an identity none of its connections has.
      cluster->abandon(owner);
    }
  }
  switch (result) {
    case AnnounceResult::NotProven:
      refuse(Refusal::KeyNotProven, "key for " + short_hex(owner) + " refused: identity not proven");
      break;
    case AnnounceResult::ProvenByAnother:
      refuse(Refusal::KeyProvenByAnother,
             "key for " + short_hex(owner) + " refused: another connection proved that identity");
      break;
    case AnnounceResult::HeldByAnother:
      refuse_once(logged_key_refusal_,
                  "key for " + short_hex(owner) + " refused: another connection announced it");
      break;
    case AnnounceResult::LimitReached:
      refuse_once(logged_key_refusal_, "key refused: limit of " +
                                           std::to_string(host_.options().limits.max_keys) +
                                           " owners per connection reached");
      break;
    case AnnounceResult::TooSoon:
      refuse_once(logged_key_refusal_, "key for " + short_hex(owner) + " refused: changed again within " +
                                           std::to_string(host_.options().limits.key_change_interval.count()) +
                                           " ms");
      break;
    case AnnounceResult::OverBudget:
      refuse_once(logged_key_refusal_, "key for " + short_hex(owner) + " refused: connection memory of " +
                                           std::to_string(host_.options().limits.max_connection_memory) +
                                           " bytes reached");
      break;
    default: break;
  }
}

void Session::prove(ByteView payload) {
  switch (proof_phase_) {
    case ProofPhase::Answered:
      // One verification per connection bounds what proofs can cost the relay.
      refuse(Refusal::ProofRepeated, "identity proof refused: the connection already answered");
      return;
    case ProofPhase::TimedOut:
      refuse(Refusal::ProofLate, "identity proof refused: it came after the time to answer");
      return;
    case ProofPhase::Waiting: break;
  }
  proof_phase_ = ProofPhase::Answered;
  proof_timer_.cancel();
  const ProofCheck check = check_proof(payload, nonce_, link_->channel_binding());
  if (check.refusal) {
    refuse(*check.refusal,
           "identity proof refused: " + std::string(refusal_name(*check.refusal)) +
               (*check.refusal == Refusal::ProofMalformed ? std::string()
                                                          : " for " + short_hex(check.identity)));
    if (host_.options().proofs.policy == ProofPolicy::Required) close("identity proof refused");
    return;
  }
  proven_ = check.identity;
  host_.proof_counters().proven();
  if (Journal* const journal = host_.journal()) {
    std::lock_guard lock(journal->mutex);
    journal->log.inbox_proven(check.identity);
  }
  const ProveOutcome outcome = host_.registry().prove(this, check.identity);
  std::string displaced;
  if (outcome.key_displaced) displaced += "; an unproven key for it forgotten";
  if (outcome.inboxes_displaced > 0) {
    displaced += "; " + std::to_string(outcome.inboxes_displaced) + " unproven inbox subscription(s) dropped";
  }
  host_.log().info("#{} {} {}: identity {} proven{}", id_, link_->label(), remote_, short_hex(check.identity),
                   displaced);
}

asio::awaitable<void> Session::proof_deadline() {
  // Each loop looks at stopped_ before it waits: a close that ran before the loop first did
  // (a shutdown posted while the session was starting) cancelled nothing, and the wait would
  // keep the session, and a stopping relay's event loop, alive.
  if (stopped_) co_return;
  const auto timeout = host_.options().proofs.timeout;
  proof_timer_.expires_after(timeout);
  co_await proof_timer_.async_wait(kAwait);
  if (stopped_ || proof_phase_ != ProofPhase::Waiting) co_return;
  proof_phase_ = ProofPhase::TimedOut;
  const std::string what = "no identity proof within " + std::to_string(timeout.count()) + " ms";
  host_.proof_counters().refused(Refusal::ProofTimeout);
  if (host_.options().proofs.policy == ProofPolicy::Required) {
    close(what);
  } else {
    // A client that follows the protocol without proofs is normal here, not a warning.
    host_.log().info("#{} {} {}: {}: the connection counts as unproven", id_, link_->label(), remote_, what);
  }
}

void Session::refuse(Refusal kind, std::string_view what) {
  host_.proof_counters().refused(kind);
  const std::uint32_t bit = std::uint32_t{1} << static_cast<std::size_t>(kind);
  // A client may repeat a refused request endlessly; one line per kind keeps the log bounded
  // while the counter keeps every one.
  if (std::exchange(logged_refusals_, logged_refusals_ | bit) & bit) return;
  host_.log().warn("#{} {} {}: {} (further refusals of this kind are not logged)", id_, link_->label(),
                   remote_, what);
}

void Session::refuse_once(bool& logged, std::string_view what) {
  // A client may repeat a refused request endlessly; one line per kind keeps the log bounded.
  if (std::exchange(logged, true)) return;
  host_.log().warn("#{} {} {}: {} (further refusals of this kind are not logged)", id_, link_->label(),
                   remote_, what);
}

asio::awaitable<void> Session::write_loop() {
  std::vector<Queued> pending;  // taken from queue_, written in order from next
  std::size_t next = 0;
  std::vector<SharedFrame> chunk;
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
        // Closed already: deliver() queues nothing more, so nothing would end this wait.
        if (stopped_) co_return;
        // deliver() cancels the timer (through the strand) once it queues something.
        wake_timer_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_timer_.async_wait(kAwait);
        if (stopped_) co_return;
        continue;
      }
    }

    // Hand the link as many queued frames as fit in one batch, or one frame larger than a
    // batch on its own; their cost is released once the link has written them.
    std::size_t cost = 0;
    std::size_t bytes = 0;
    chunk.clear();
    const std::size_t take =
        batch_length(pending.size() - next, [&](std::size_t i) { return pending[next + i].frame.size; });
    for (const std::size_t end = next + take; next < end; ++next) {
      Queued& q = pending[next];
      bytes += q.frame.size;
      if (q.counted) cost += q.frame.size + kQueueEntryCost;
      chunk.push_back(std::move(q.frame));
    }
    // Counted before the write, which releases the buffers: one addition per run of frames of
    // one type, on this thread's own counters.
    TrafficCounters& counters = host_.counters().traffic_here();
    for (std::size_t i = 0; i < chunk.size();) {
      const std::uint8_t type = chunk[i].bytes()[1];
      std::size_t run = 1;
      while (i + run < chunk.size() && chunk[i + run].bytes()[1] == type) ++run;
      RelayCounters::add(counters.frames_out[type], run);
      i += run;
    }
    const auto failure = co_await link_->write(chunk);
    if (stopped_) co_return;
    if (failure) {
      close(*failure);
      co_return;
    }
    RelayCounters::add(host_.counters().traffic_here().bytes_out, bytes);
    std::lock_guard lock(queue_mutex_);
    queued_cost_ -= std::min(cost, queued_cost_);
  }
}

asio::awaitable<void> Session::ping_loop() {
  const auto interval = host_.options().ping_interval;
  for (;;) {
    if (stopped_) co_return;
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
  link_->close();
  wake_timer_.cancel();
  ping_timer_.cancel();
  proof_timer_.cancel();
  host_.session_closed(id_, link_->label(), remote_, reason);
}

}  // namespace kelvor_relay
