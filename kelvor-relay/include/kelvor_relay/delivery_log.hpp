#pragma once

// The relay's memory of what it routed: a bounded tail of every channel's and proven inbox's
// messages, so a client that comes back can be sent what it missed, and the message ids their
// writers gave, so a message sent again after a lost acknowledgement is not routed twice.
//
// Every message gets a position: the log's epoch, drawn at random when the relay starts (a
// position from another epoch names a log that is gone), and a sequence number that only
// grows. Sequence numbers are counted relay-wide, so a log emptied and started again never
// hands out a number it gave before.
//
// Pure and single-threaded: time comes in as an argument; the relay guards the one instance
// with a lock held across logging and routing, so the order of the log is the order in which
// subscribers received the messages.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"
#include "kelvor_relay/inbox_store.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay {

using brisel::LogPosition;
using brisel::MessageId;
using LogClock = std::chrono::steady_clock;

// What one logged message costs against the byte budget besides its frame: the entry, its
// place in the eviction order and in the index of message ids.
inline constexpr std::size_t kLogEntryCost = 160;
// Inboxes whose identity was proven here, remembered at most: only their messages are logged.
inline constexpr std::size_t kMaxLoggedInboxes = 65536;

// LogKey names one log: a channel by name, an inbox by identity.
struct LogKey {
  static LogKey channel(brisel::ByteView name);
  static LogKey inbox(const Identity& identity);
  std::string bytes;  // one kind byte, then the name or identity
  friend auto operator<=>(const LogKey&, const LogKey&) = default;
};

// Writer: who wrote a message as far as the relay can tell (the direct message's sender, the
// channel message's vouched-for trailer, or zero), and the id the writer gave it, if any.
struct Writer {
  Identity identity{};
  std::optional<MessageId> id;
};

// One message sent from the log.
struct Replayed {
  LogPosition position;
  SharedFrame frame;
  MessageId id{};           // zero when the writer gave none
  SharedFrame signature{};  // the signature record that came with it; empty when none did
};

struct LogStats {
  std::size_t logs = 0;
  std::size_t messages = 0;  // messages held with their frames
  std::size_t bytes = 0;     // against LogLimits::bytes
};

class DeliveryLog {
 public:
  // epoch must not be zero (a zero epoch names no position).
  DeliveryLog(LogLimits limits, std::uint64_t epoch);

  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] const LogLimits& limits() const noexcept { return limits_; }

  // recall: where the writer's message with this id was logged, if the log still remembers it:
  // the message is then a resend and is not routed again.
  [[nodiscard]] std::optional<LogPosition> recall(const Writer& writer, LogClock::time_point now);
  // recall_dm: the same for a direct message to inbox, which an inbox store may also hold from
  // before the relay's restart.
  [[nodiscard]] std::optional<LogPosition> recall_dm(const Writer& writer, const Identity& inbox,
                                                     LogClock::time_point now);

  // append logs frame under key and gives its position. keep_frame false remembers only the
  // writer's id (for recognising a resend), as for an inbox whose identity was never proven;
  // such an entry is never replayed. Nothing is logged, and an empty position comes back, when
  // the log is off or the frame alone exceeds the byte budget.
  // signature, when not empty, is the signature record that came with frame, replayed with it
  // and counted with it against the budget.
  LogPosition append(const LogKey& key, const SharedFrame& frame, const Writer& writer, bool keep_frame,
                     LogClock::time_point now, const SharedFrame& signature = {});

  // since: what key's log holds after request.after (everything it holds when that position is
  // from another epoch or empty), oldest first, at most the last request.limit of it when the
  // limit is not zero.
  [[nodiscard]] std::vector<Replayed> since(const LogKey& key, const brisel::ReplaySince& request,
                                            LogClock::time_point now);

  // inbox_proven: identity has proven itself here, so direct messages to it are logged from
  // now on. False when the table of such identities is full.
  bool inbox_proven(const Identity& identity);
  [[nodiscard]] bool inbox_logged(const Identity& identity) const {
    return store_ ? store_->proven(identity) : proven_inboxes_.contains(identity);
  }

  // attach_store: from now on direct messages to identities proven here, and which identities
  // those are, are kept in store and survive a restart; their positions carry the store's
  // epoch, not the log's. wall gives the time the store's retention counts in; a failure of
  // the store goes to report (the message is then still routed, without a position).
  void attach_store(std::unique_ptr<InboxStore> store, std::function<WallClock::time_point()> wall,
                    std::function<void(const std::string&)> report);
  [[nodiscard]] const InboxStore* store() const noexcept { return store_.get(); }

  [[nodiscard]] LogStats stats() const noexcept;

 private:
  struct Entry {
    std::uint64_t sequence = 0;
    LogClock::time_point at;
    SharedFrame frame;  // empty for an id-only entry
    SharedFrame signature;
    Identity writer{};
    std::optional<MessageId> id;
    std::size_t cost = 0;
  };
  struct Log {
    std::deque<Entry> entries;
    std::size_t framed = 0;  // entries that hold their frame
  };
  // The eviction order across logs: the order of appends, which is also the order of age.
  struct Appended {
    LogKey key;
    std::uint64_t sequence = 0;
  };

  void expire(LogClock::time_point now);
  // drop_front removes the oldest entry of log (under key).
  void drop_front(std::map<LogKey, Log>::iterator log);
  void compact_order();

  const LogLimits limits_;
  const std::uint64_t epoch_;
  std::uint64_t next_sequence_ = 1;
  std::size_t bytes_ = 0;
  std::size_t entries_ = 0;
  std::map<LogKey, Log> logs_;
  std::deque<Appended> order_;
  std::map<std::pair<Identity, MessageId>, LogPosition> ids_;
  std::set<Identity> proven_inboxes_;
  std::unique_ptr<InboxStore> store_;
  std::function<WallClock::time_point()> wall_;
  std::function<void(const std::string&)> report_;
};

// Journal: the relay's one log and the lock that orders logging and routing. Whoever logs a
// message routes it before letting go of its conversation's lock, and a subscriber is replayed
// to and joins its channel under it, so a message is either in a newcomer's replay or among
// what it is sent live, never both and never neither. Lock order: a conversation's lock, then
// the log's or the registry's.
struct Journal {
  Journal(LogLimits limits, std::uint64_t epoch) : log(limits, epoch) {}
  // mutex guards log, held only for each call on it.
  std::mutex mutex;
  DeliveryLog log;
  // conversation gives the lock of key's conversation (one of kStripes, shared by the keys that
  // fall on it), held from logging a message until it is routed, and from a subscription until
  // its replay is queued. Conversations apart are logged and routed side by side, so the
  // relay's threads do not queue behind one lock.
  static constexpr std::size_t kStripes = 64;
  [[nodiscard]] std::mutex& conversation(const LogKey& key) noexcept {
    return stripes[std::hash<std::string>{}(key.bytes) % kStripes];
  }

 private:
  std::array<std::mutex, kStripes> stripes;
};

// record_frame: a delivery record encoded once, ready to queue.
[[nodiscard]] SharedFrame record_frame(const brisel::DeliveryRecord& record);

// may_replay_inbox: an inbox's log goes only to a connection that proved its identity here;
// anyone may name any inbox, and its past messages are nobody else's business.
[[nodiscard]] constexpr bool may_replay_inbox(const std::optional<Identity>& proven,
                                              const Identity& inbox) noexcept {
  return proven && *proven == inbox;
}

}  // namespace kelvor_relay
