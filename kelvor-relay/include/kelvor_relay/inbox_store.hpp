#pragma once

// The standalone relay's disk memory of sealed direct messages for identities that proved
// themselves here, so an identity that comes back after the relay restarted still finds what
// was sent to it while it was away.
//
// What is kept is only what the relay routed anyway: each frame as it went out (sealed end to
// end by its writer), the id its writer gave it, the time it arrived, and its place in its
// inbox's log; and, per proven identity, when it last proved itself. Nothing is decrypted and
// no plaintext exists to store.
//
// Positions: the store draws its own epoch once, when it creates the file, and keeps it;
// sequence numbers continue across restarts and are never given twice (the table's rowids
// are never reused). The relay's in-memory logs draw a fresh epoch at every start, so an
// inbox position a client holds stays valid across a restart and a channel position does not.
// A lost or refused store file means a new epoch: positions from the old one get everything.
//
// Bounds: per inbox at most InboxStoreLimits::inbox_bytes of frames, all inboxes together at
// most total_bytes, nothing older than retention; the oldest goes first. At most
// kMaxStoredInboxes identities, the one that proved longest ago making room.
//
// Single-threaded: the relay calls it under its journal's lock. Time comes in as an argument.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisel/delivery.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"

struct sqlite3;

namespace kelvor_relay {

using WallClock = std::chrono::system_clock;

inline constexpr std::size_t kMaxStoredInboxes = 65536;

// StoreError: why the store could not be opened or used; a text for the operator's log.
struct StoreError {
  std::string message;
};
template <class T>
using StoreResult = std::expected<T, StoreError>;

// One message read back from the store.
struct StoredMessage {
  std::uint64_t sequence = 0;
  brisel::Bytes frame;
  brisel::MessageId id{};  // zero when the writer gave none
};

struct StoreStats {
  std::size_t inboxes = 0;   // proven identities remembered
  std::size_t messages = 0;  // messages held
  std::size_t bytes = 0;     // their frames
};

class InboxStore {
 public:
  // open opens path, creating it (mode 0600) when it does not exist, and checks all of it
  // before anything is used. A symbolic link, a file that is not a regular file, a file that
  // is not a store of this kind, or one that fails SQLite's check or holds a frame that is not
  // a direct message gives an error and leaves the file as it was. epoch is used only when the
  // file is new and must not be zero.
  [[nodiscard]] static StoreResult<std::unique_ptr<InboxStore>> open(const std::string& path,
                                                                     InboxStoreLimits limits,
                                                                     std::uint64_t epoch,
                                                                     WallClock::time_point now);
  ~InboxStore();
  InboxStore(const InboxStore&) = delete;
  InboxStore& operator=(const InboxStore&) = delete;

  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_; }
  [[nodiscard]] const InboxStoreLimits& limits() const noexcept { return limits_; }

  // prove records that identity proved itself now; from then on its direct messages are kept.
  // When kMaxStoredInboxes are remembered, the one that proved longest ago is forgotten with
  // its messages.
  [[nodiscard]] StoreResult<void> prove(const Identity& identity, WallClock::time_point now);
  [[nodiscard]] bool proven(const Identity& identity) const { return proven_.contains(identity); }

  // append keeps frame, a direct message to inbox (which must have proven itself), and gives
  // its sequence number; then drops what the bounds no longer allow. A frame larger than the
  // inbox's budget is not kept (an error).
  [[nodiscard]] StoreResult<std::uint64_t> append(const Identity& inbox, brisel::ByteView frame,
                                                  const std::optional<brisel::MessageId>& id,
                                                  WallClock::time_point now);

  // since: inbox's messages after sequence `after` within the retention, oldest first, at
  // most the last `limit` of them when limit is not zero. All or nothing: a failed read gives
  // an error, never part of the log.
  [[nodiscard]] StoreResult<std::vector<StoredMessage>> since(const Identity& inbox, std::uint64_t after,
                                                              std::uint32_t limit, WallClock::time_point now);

  // recall: the sequence of the message writer sent to inbox under id, if it is still held.
  [[nodiscard]] StoreResult<std::optional<std::uint64_t>> recall(const Identity& writer,
                                                                 const Identity& inbox,
                                                                 const brisel::MessageId& id);

  // trim drops what is older than the retention and forgets identities with no proof and no
  // message within it.
  [[nodiscard]] StoreResult<void> trim(WallClock::time_point now);

  [[nodiscard]] StoreStats stats() const noexcept;

 private:
  InboxStore(sqlite3* db, InboxStoreLimits limits, std::uint64_t epoch);
  StoreResult<void> load(WallClock::time_point now);
  // drop_oldest deletes the oldest messages of inbox (of all inboxes when none) until its
  // budget holds them.
  StoreResult<void> drop_oldest(const std::optional<Identity>& inbox);
  StoreResult<void> forget(const Identity& identity);

  sqlite3* db_;
  const InboxStoreLimits limits_;
  std::uint64_t epoch_;
  std::map<Identity, std::int64_t> proven_;  // identity -> last proof, Unix seconds
  std::map<Identity, std::size_t> inbox_bytes_;
  std::size_t total_bytes_ = 0;
  std::size_t messages_ = 0;
  std::optional<std::int64_t> last_sweep_;
};

}  // namespace kelvor_relay
