#include "kelvor_relay/delivery_log.hpp"

#include <algorithm>
#include <cassert>

namespace kelvor_relay {
namespace {

constexpr char kChannelKey = 'c';
constexpr char kInboxKey = 'i';

// stored_inbox: the identity key names when it is an inbox's log.
std::optional<Identity> inbox_of(const LogKey& key) {
  Identity identity{};
  if (key.bytes.size() != identity.size() + 1 || key.bytes.front() != kInboxKey) return std::nullopt;
  std::copy(key.bytes.begin() + 1, key.bytes.end(), identity.begin());
  return identity;
}

}  // namespace

LogKey LogKey::channel(brisel::ByteView name) {
  LogKey key;
  key.bytes.reserve(name.size() + 1);
  key.bytes.push_back(kChannelKey);
  key.bytes.append(name.begin(), name.end());
  return key;
}

LogKey LogKey::inbox(const Identity& identity) {
  LogKey key;
  key.bytes.reserve(identity.size() + 1);
  key.bytes.push_back(kInboxKey);
  key.bytes.append(identity.begin(), identity.end());
  return key;
}

SharedFrame record_frame(const brisel::DeliveryRecord& record) {
  return make_shared_frame(brisel::delivery_frame(record).encode());
}

DeliveryLog::DeliveryLog(LogLimits limits, std::uint64_t epoch) : limits_(limits), epoch_(epoch) {
  assert(epoch != 0);
}

std::optional<LogPosition> DeliveryLog::recall(const Writer& writer, LogClock::time_point now) {
  if (!writer.id) return std::nullopt;
  expire(now);
  const auto it = ids_.find({writer.identity, *writer.id});
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<LogPosition> DeliveryLog::recall_dm(const Writer& writer, const Identity& inbox,
                                                  LogClock::time_point now) {
  if (auto held = recall(writer, now)) return held;
  if (writer.id && store_ && store_->proven(inbox)) {
    // A resend after a restart: the store still knows the first copy.
    const auto held = store_->recall(writer.identity, inbox, *writer.id);
    if (!held) {
      report_(held.error().message);
    } else if (*held) {
      return LogPosition{store_->epoch(), **held};
    }
  }
  return std::nullopt;
}

LogPosition DeliveryLog::append(const LogKey& key, const SharedFrame& frame, const Writer& writer,
                                bool keep_frame, LogClock::time_point now, const SharedFrame& signature) {
  if (!limits_.enabled()) return {};
  const std::size_t cost = (keep_frame ? frame.size + signature.size : 0) + kLogEntryCost + key.bytes.size();
  if (cost > limits_.bytes) return {};
  // An entry without a frame is no use without an id to recognise.
  if (!keep_frame && !writer.id) return {};
  if (store_ && keep_frame) {
    if (const auto inbox = inbox_of(key)) {
      // Too large for the store's budget: routed, but kept nowhere, as the memory log does.
      const InboxStoreLimits& bounds = store_->limits();
      if (frame.size > bounds.inbox_bytes || frame.size > bounds.total_bytes) return {};
      const auto sequence = store_->append(*inbox, {frame.data.get(), frame.size}, writer.id, wall_());
      if (!sequence) {
        report_(sequence.error().message);
        return {};
      }
      return LogPosition{store_->epoch(), *sequence};
    }
  }
  auto log = logs_.try_emplace(key).first;
  if (log->second.entries.size() >= limits_.messages) {
    drop_front(log);  // may erase the log when it held one entry
    log = logs_.try_emplace(key).first;
  }

  Entry entry;
  entry.sequence = next_sequence_++;
  entry.at = now;
  if (keep_frame) {
    entry.frame = frame;
    entry.signature = signature;
  }
  entry.writer = writer.identity;
  entry.id = writer.id;
  entry.cost = cost;
  const LogPosition position{epoch_, entry.sequence};
  if (writer.id) ids_[{writer.identity, *writer.id}] = position;
  if (keep_frame) ++log->second.framed;
  log->second.entries.push_back(std::move(entry));
  order_.push_back(Appended{key, position.sequence});
  bytes_ += cost;
  ++entries_;
  expire(now);
  if (order_.size() > 2 * entries_ + 64) compact_order();
  return position;
}

std::vector<Replayed> DeliveryLog::since(const LogKey& key, const brisel::ReplaySince& request,
                                         LogClock::time_point now) {
  expire(now);
  std::vector<Replayed> out;
  if (store_) {
    if (const auto inbox = inbox_of(key); inbox && store_->proven(*inbox)) {
      const std::uint64_t after = request.after.epoch == store_->epoch() ? request.after.sequence : 0;
      auto held = store_->since(*inbox, after, request.limit, wall_());
      if (!held) {
        // Nothing rather than part of it: the client keeps its position and asks again.
        report_(held.error().message);
        return out;
      }
      for (StoredMessage& m : *held) {
        out.push_back(Replayed{{store_->epoch(), m.sequence}, make_shared_frame(m.frame), m.id});
      }
      return out;
    }
  }
  const auto log = logs_.find(key);
  if (log == logs_.end()) return out;
  const bool same_epoch = request.after.epoch == epoch_;
  for (const Entry& entry : log->second.entries) {
    if (entry.frame.size == 0) continue;
    if (same_epoch && entry.sequence <= request.after.sequence) continue;
    out.push_back(
        Replayed{{epoch_, entry.sequence}, entry.frame, entry.id.value_or(MessageId{}), entry.signature});
  }
  if (request.limit != 0 && out.size() > request.limit) {
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(request.limit));
  }
  return out;
}

bool DeliveryLog::inbox_proven(const Identity& identity) {
  if (store_) {
    if (auto stored = store_->prove(identity, wall_()); !stored) {
      report_(stored.error().message);
      return false;
    }
    return true;
  }
  if (proven_inboxes_.contains(identity)) return true;
  if (proven_inboxes_.size() >= kMaxLoggedInboxes) return false;
  proven_inboxes_.insert(identity);
  return true;
}

void DeliveryLog::attach_store(std::unique_ptr<InboxStore> store, std::function<WallClock::time_point()> wall,
                               std::function<void(const std::string&)> report) {
  store_ = std::move(store);
  wall_ = std::move(wall);
  report_ = std::move(report);
}

LogStats DeliveryLog::stats() const noexcept {
  LogStats out;
  out.logs = logs_.size();
  for (const auto& [key, log] : logs_) out.messages += log.framed;
  out.bytes = bytes_;
  return out;
}

void DeliveryLog::expire(LogClock::time_point now) {
  while (!order_.empty()) {
    const Appended& oldest = order_.front();
    const auto log = logs_.find(oldest.key);
    if (log == logs_.end() || log->second.entries.front().sequence != oldest.sequence) {
      // Dropped already, by its own log's count.
      order_.pop_front();
      continue;
    }
    const Entry& entry = log->second.entries.front();
    if (bytes_ <= limits_.bytes && now - entry.at <= limits_.age) break;
    drop_front(log);
    order_.pop_front();
  }
}

void DeliveryLog::drop_front(std::map<LogKey, Log>::iterator log) {
  Entry& entry = log->second.entries.front();
  if (entry.id) {
    const auto id = ids_.find({entry.writer, *entry.id});
    if (id != ids_.end() && id->second.sequence == entry.sequence) ids_.erase(id);
  }
  if (entry.frame.size != 0) --log->second.framed;
  bytes_ -= entry.cost;
  --entries_;
  log->second.entries.pop_front();
  // Sequence numbers are relay-wide, so a log that starts again never repeats a position.
  if (log->second.entries.empty()) logs_.erase(log);
}

void DeliveryLog::compact_order() {
  // Entries dropped by their log's count stay in the order until they reach its front; a busy
  // log would keep an hour of them. Dropping is only ever from a log's front, so an entry is
  // still held exactly when its sequence is not older than its log's oldest.
  std::deque<Appended> kept;
  for (Appended& a : order_) {
    const auto log = logs_.find(a.key);
    if (log != logs_.end() && a.sequence >= log->second.entries.front().sequence)
      kept.push_back(std::move(a));
  }
  order_.swap(kept);
}

}  // namespace kelvor_relay
