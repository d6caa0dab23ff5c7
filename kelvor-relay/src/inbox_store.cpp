/*
 * Keeps direct-message frames for recipients in an SQLite file, with counters in memory that
 * mirror it. Opening makes the file private, lets SQLite open it, then checks the contents and
 * builds the counters from the rows. An identity has to be proven before a frame can be appended
 * for it; the append then pushes out the oldest messages over the byte budgets and those past the
 * retention. Reading trims first and checks the frames again. The budgets are judged from the
 * counters, not by SQL sums, so code that adds or deletes rows must adjust them too.
 */
#include "kelvor_relay/inbox_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>

#include "brisel/frame.hpp"

namespace kelvor_relay {
namespace {

// Compared with the version stored in the file; raising it makes load refuse existing files,
// because INSERT OR IGNORE leaves their stored version as it was.
constexpr std::int64_t kSchemaVersion = 1;
// How often the identities nobody needs any more are looked for; messages expire at once.
constexpr std::chrono::seconds kSweepInterval{3600};

// The rowid of messages is the sequence number: AUTOINCREMENT never hands out a rowid again,
// even after the newest rows were deleted, so positions stay unique across trims and restarts.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL) STRICT;"
    "CREATE TABLE IF NOT EXISTS proven(identity BLOB PRIMARY KEY, first_proven INTEGER NOT NULL,"
    " last_proven INTEGER NOT NULL) STRICT;"
    "CREATE TABLE IF NOT EXISTS messages(sequence INTEGER PRIMARY KEY AUTOINCREMENT,"
    " inbox BLOB NOT NULL, at INTEGER NOT NULL, id BLOB, frame BLOB NOT NULL) STRICT;"
    "CREATE INDEX IF NOT EXISTS messages_by_inbox ON messages(inbox, sequence);"
    "CREATE INDEX IF NOT EXISTS messages_by_id ON messages(id) WHERE id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS messages_by_age ON messages(at);";

// Finalizes the statement on every way out of a scope, early error returns included.
struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// sqlite3_errmsg describes the latest call on the connection, so this must run before anything
// else uses db. A null db is what sqlite3_open_v2 leaves when it cannot allocate the handle.
StoreError failure(sqlite3* db, std::string_view what) {
  return StoreError{std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
}

// Compiles only the first statement in sql; strings with several statements go through exec.
StoreResult<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(failure(db, "inbox store"));
  }
  return Stmt(raw);
}

// run executes a statement that returns no rows.
StoreResult<void> run(sqlite3* db, Stmt& stmt) {
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) return std::unexpected(failure(db, "inbox store"));
  return {};
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Whole seconds since the epoch, fraction dropped: 1000.9 s becomes 1000. Every time stored or
// compared in this store goes through here.
std::int64_t seconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

template <std::size_t N>
bool read_array(sqlite3_stmt* stmt, int column, std::array<std::uint8_t, N>& out) {
  // The type is tested first because asking SQLite for the byte length of a number would convert
  // it to text. On any mismatch out is left untouched.
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return false;
  if (static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) != N) return false;
  std::memcpy(out.data(), sqlite3_column_blob(stmt, column), N);
  return true;
}

// The view points into SQLite's memory and ends with the next step or the finalizing of stmt; copy
// the bytes to keep them, as since does. An empty blob gives a null pointer with size 0.
brisel::ByteView column_view(sqlite3_stmt* stmt, int column) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

// is_dm_frame_to: the bytes are exactly one direct-message frame addressed to inbox, as the
// relay routed it. Anything else in the file was not written by the relay.
bool is_dm_frame_to(brisel::ByteView frame, const Identity& inbox) {
  const auto decoded = brisel::Frame::decode(frame);
  if (!decoded || !decoded->is(brisel::FrameType::Dm)) return false;
  // Refuses bytes after the frame: a 300-byte payload must come in exactly 300 + kFrameOverhead
  // bytes, and one more fails.
  if (decoded->payload.size() + brisel::kFrameOverhead != frame.size()) return false;
  // Has to come before the comparison below, which reads a whole identity from the start of the
  // payload.
  if (decoded->payload.size() < brisel::kDmHeaderLen) return false;
  return std::equal(inbox.begin(), inbox.end(), decoded->payload.begin());
}

// Transaction: one BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Inside another
// it does nothing, so a step that is also called on its own stays atomic either way.
struct Transaction {
  // The members are initialized in the order they are declared, and open_ reads nested_, so
  // nested_ must stay declared before it. Autocommit is off exactly while a transaction is open on
  // the connection, which is how nesting is noticed.
  explicit Transaction(sqlite3* db)
      : db_(db), nested_(sqlite3_get_autocommit(db) == 0), open_(!nested_ && exec(db, "BEGIN IMMEDIATE")) {}
  ~Transaction() {
    if (open_) exec(db_, "ROLLBACK");
  }
  [[nodiscard]] bool begun() const noexcept { return nested_ || open_; }
  // A nested commit writes nothing and reports true; the outermost one decides. A caller whose
  // nested step failed must therefore return without committing, so that the whole is rolled back.
  // If COMMIT itself fails, open_ stays true and the destructor rolls back.
  [[nodiscard]] bool commit() {
    if (nested_) return true;
    open_ = !exec(db_, "COMMIT");
    return !open_;
  }
  sqlite3* db_;
  bool nested_;
  bool open_;
};

// create_private makes path a regular file only its owner can read and write, and takes those
// rights from anyone else on an existing one; its contents are left to the checks that follow.
// A symbolic link is refused here and again by SQLite.
StoreResult<void> create_private(const std::string& path) {
  // The mode argument applies only to a file created here. O_NONBLOCK keeps the open from waiting
  // on a FIFO or device, which fstat then turns away.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(StoreError{"inbox store " + path + ": " + std::strerror(errno)});
  struct stat info {};
  // The mask below tests the group and other bits: 0644 & 077 is 044, so the mode becomes 0600,
  // while 0600 & 077 is 0 and nothing is changed.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // The file tells who writes to whom and when: one left readable by others is closed up.
  if (ok && (info.st_mode & 077) != 0) ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!ok) return std::unexpected(StoreError{"inbox store " + path + ": not a regular file"});
  return {};
}

}  // namespace

// Takes ownership of db. The epoch given here is provisional: load replaces it with the one in the
// file.
InboxStore::InboxStore(sqlite3* db, InboxStoreLimits limits, std::uint64_t epoch)
    : db_(db), limits_(limits), epoch_(epoch) {}

InboxStore::~InboxStore() {
  // Accepts the null handle of a failed open, so a half-opened store can be destroyed like any
  // other.
  sqlite3_close_v2(db_);
}

// The store is handed out only after load succeeds, so callers never hold one whose contents were
// not checked.
StoreResult<std::unique_ptr<InboxStore>> InboxStore::open(const std::string& path, InboxStoreLimits limits,
                                                          std::uint64_t epoch, WallClock::time_point now) {
  // Zero is reserved: load reads a stored epoch of 0 as missing and refuses the file.
  assert(epoch != 0);
  // Finishes, descriptor closed, before SQLite opens the file. Closing any descriptor of a file
  // drops the POSIX locks the process holds on it, so doing this later could release SQLite's own
  // lock.
  if (auto made = create_private(path); !made) return std::unexpected(made.error());
  sqlite3* raw = nullptr;
  // There is no SQLITE_OPEN_CREATE because create_private has already made the file; SQLite takes
  // an empty file as a new database.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Owned from here on, so every early return closes it.
  std::unique_ptr<InboxStore> store(new InboxStore(raw, limits, epoch));
  if (rc != SQLITE_OK) return std::unexpected(failure(raw, "inbox store " + path));
  // Defensive mode refuses SQL that could corrupt the file on purpose; turning trusted schema off
  // keeps views and triggers found in the file from calling functions not marked harmless.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // A lock held by another process fails at once. The exclusive lock lasts until the other store
  // closes, so waiting would only delay the error.
  sqlite3_busy_timeout(raw, 0);
  if (auto loaded = store->load(now); !loaded) {
    return std::unexpected(StoreError{"inbox store " + path + ": " + loaded.error().message});
  }
  return store;
}

// Runs once on a fresh store, since it adds to the counters instead of resetting them. The order
// matters: integrity, foreign tables, journal mode, schema, epoch, identities, messages, and last
// the budgets and the retention, which need complete counters.
StoreResult<void> InboxStore::load(WallClock::time_point now) {
  // The check comes before WAL mode and the schema, so a foreign or damaged file is refused
  // without a byte of it changed.
  // Held from the first read to the close: a second relay on the same file would count the
  // budgets wrong and hand out positions of its own, so it is refused instead.
  if (!exec(db_, "PRAGMA locking_mode=EXCLUSIVE")) return std::unexpected(failure(db_, "unreadable"));
  {
    auto check = prepare(db_, "PRAGMA quick_check");
    if (!check) return std::unexpected(check.error());
    const int rc = sqlite3_step(check->get());
    // quick_check answers with a single row "ok" for a sound file, otherwise with descriptions of
    // problems, of which the first is reported. No row at all means that the file could not be
    // read.
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(check->get(), 0) : nullptr;
    if (text == nullptr) return std::unexpected(failure(db_, "unreadable"));
    if (std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0) {
      return std::unexpected(StoreError{"damaged: " + std::string(reinterpret_cast<const char*>(text))});
    }
  }
  {
    // A file with tables of its own is some other program's.
    auto tables = prepare(db_,
                          "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT IN "
                          "('meta','proven','messages','sqlite_sequence')");
    // sqlite_sequence is on the list because SQLite creates it itself for AUTOINCREMENT. A new,
    // empty file counts 0 and passes.
    if (!tables) return std::unexpected(tables.error());
    if (sqlite3_step(tables->get()) != SQLITE_ROW) return std::unexpected(failure(db_, "unreadable"));
    if (sqlite3_column_int64(tables->get(), 0) != 0) return std::unexpected(StoreError{"not an inbox store"});
  }
  // With WAL, synchronous=NORMAL syncs at checkpoints and not at each commit: a power cut may lose
  // the latest commits but leaves the database consistent, and a crash of the relay alone loses
  // none.
  if (!exec(db_, "PRAGMA cell_size_check=ON; PRAGMA synchronous=NORMAL"))
    return std::unexpected(failure(db_, "settings"));
  {
    auto mode = prepare(db_, "PRAGMA journal_mode=WAL");
    if (!mode) return std::unexpected(mode.error());
    const int rc = sqlite3_step(mode->get());
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(mode->get(), 0) : nullptr;
    if (text == nullptr || std::strcmp(reinterpret_cast<const char*>(text), "wal") != 0) {
      return std::unexpected(failure(db_, "WAL mode refused"));
    }
  }
  // Covers the schema, the meta rows and the checks of the contents, so a file refused further
  // down has these additions rolled back.
  Transaction tx(db_);
  if (!tx.begun()) return std::unexpected(failure(db_, "locked"));
  if (!exec(db_, kSchema)) return std::unexpected(failure(db_, "schema"));
  {
    // IGNORE keeps rows that already exist, so the caller's epoch counts only for a new file.
    // Opening a file that holds epoch 7 with epoch 9 leaves 7 in place, and epoch_ becomes 7
    // below.
    auto put = prepare(db_, "INSERT OR IGNORE INTO meta(name, value) VALUES ('version', ?1), ('epoch', ?2)");
    if (!put) return std::unexpected(put.error());
    sqlite3_bind_int64(put->get(), 1, kSchemaVersion);
    // SQLite integers are signed; the cast and its reverse on reading give the same value back.
    // 2^64 - 1, for example, is stored as -1.
    sqlite3_bind_int64(put->get(), 2, static_cast<std::int64_t>(epoch_));
    if (auto done = run(db_, *put); !done) return done;
  }
  {
    auto meta = prepare(db_, "SELECT name, value FROM meta");
    if (!meta) return std::unexpected(meta.error());
    std::optional<std::int64_t> version;
    std::optional<std::uint64_t> epoch;
    int rc = 0;
    while ((rc = sqlite3_step(meta->get())) == SQLITE_ROW) {
      const std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(meta->get(), 0)));
      if (name == "version") version = sqlite3_column_int64(meta->get(), 1);
      if (name == "epoch") epoch = static_cast<std::uint64_t>(sqlite3_column_int64(meta->get(), 1));
    }
    // The loop ends on an error as well as on the last row; only SQLITE_DONE shows that every row
    // was seen.
    if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "unreadable"));
    // A missing version compares unequal too, so it is refused like a foreign one.
    if (version != kSchemaVersion) return std::unexpected(StoreError{"unknown store version"});
    if (!epoch || *epoch == 0) return std::unexpected(StoreError{"no epoch"});
    epoch_ = *epoch;
  }
  {
    // Loaded before the messages, whose check needs proven_ to be complete.
    auto rows = prepare(db_, "SELECT identity, last_proven FROM proven");
    if (!rows) return std::unexpected(rows.error());
    int rc = 0;
    while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
      Identity identity{};
      if (!read_array(rows->get(), 0, identity)) return std::unexpected(StoreError{"damaged identity"});
      proven_[identity] = sqlite3_column_int64(rows->get(), 1);
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "unreadable"));
    if (proven_.size() > kMaxStoredInboxes) return std::unexpected(StoreError{"too many identities"});
  }
  {
    // Every frame is read once here, so nothing the relay did not write is ever sent on.
    auto rows = prepare(db_, "SELECT inbox, id, frame FROM messages");
    if (!rows) return std::unexpected(rows.error());
    int rc = 0;
    while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
      Identity inbox{};
      brisel::MessageId id{};
      // Guarantees that an inbox with counted bytes is also a proven identity, as append does for
      // new messages.
      if (!read_array(rows->get(), 0, inbox) || !proven_.contains(inbox)) {
        return std::unexpected(StoreError{"damaged message: unknown inbox"});
      }
      if (sqlite3_column_type(rows->get(), 1) != SQLITE_NULL && !read_array(rows->get(), 1, id)) {
        return std::unexpected(StoreError{"damaged message id"});
      }
      const brisel::ByteView frame = column_view(rows->get(), 2);
      if (sqlite3_column_type(rows->get(), 2) != SQLITE_BLOB || !is_dm_frame_to(frame, inbox)) {
        return std::unexpected(StoreError{"damaged message frame"});
      }
      inbox_bytes_[inbox] += frame.size();
      total_bytes_ += frame.size();
      ++messages_;
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "unreadable"));
  }
  if (!tx.commit()) return std::unexpected(failure(db_, "commit"));
  // Limits may have been lowered since the last run.
  if (auto over = drop_oldest(std::nullopt); !over) return over;
  // The total budget was applied first, so some inboxes may already have shrunk. The key is copied
  // and the iterator moved on before drop_oldest, which may erase the entry it came from.
  for (auto it = inbox_bytes_.begin(); it != inbox_bytes_.end();) {
    const Identity inbox = (it++)->first;
    if (auto over = drop_oldest(inbox); !over) return over;
  }
  return trim(now);
}

// Adds an identity or renews its time. At the cap a new one displaces the identity proven longest
// ago, together with its messages: of times 100, 200 and 300, the one at 100 goes. Renewing a
// known identity displaces nobody.
StoreResult<void> InboxStore::prove(const Identity& identity, WallClock::time_point now) {
  if (!proven_.contains(identity) && proven_.size() >= kMaxStoredInboxes) {
    const auto oldest = std::min_element(proven_.begin(), proven_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (auto gone = forget(oldest->first); !gone) return gone;
  }
  // On a conflict only last_proven changes; first_proven keeps the time of the first insert.
  auto put = prepare(db_,
                     "INSERT INTO proven(identity, first_proven, last_proven) VALUES (?1, ?2, ?2) "
                     "ON CONFLICT(identity) DO UPDATE SET last_proven = excluded.last_proven");
  if (!put) return std::unexpected(put.error());
  // SQLITE_STATIC makes no copy, so the bound bytes must stay in place until the statement has
  // run.
  sqlite3_bind_blob(put->get(), 1, identity.data(), static_cast<int>(identity.size()), SQLITE_STATIC);
  sqlite3_bind_int64(put->get(), 2, seconds(now));
  if (auto done = run(db_, *put); !done) return done;
  // Changed only after the database accepted the row, so a failed write does not leave an identity
  // known in memory alone.
  proven_[identity] = seconds(now);
  return {};
}

// Returns the sequence number of the new message, which can also push out messages of other
// inboxes through the total budget.
StoreResult<std::uint64_t> InboxStore::append(const Identity& inbox, brisel::ByteView frame,
                                              const std::optional<brisel::MessageId>& id,
                                              WallClock::time_point now) {
  if (!proven_.contains(inbox)) return std::unexpected(StoreError{"inbox not proven"});
  // This is what lets the new frame survive the trimming below: rows go oldest first, and once it
  // is the only one left it fits either budget by itself.
  if (frame.size() > limits_.inbox_bytes || frame.size() > limits_.total_bytes) {
    return std::unexpected(StoreError{"frame larger than an inbox may hold"});
  }
  // One commit for the message and what it pushes out: a crash keeps both or neither.
  Transaction tx(db_);
  if (!tx.begun()) return std::unexpected(failure(db_, "inbox store"));
  auto put = prepare(db_, "INSERT INTO messages(inbox, at, id, frame) VALUES (?1, ?2, ?3, ?4)");
  if (!put) return std::unexpected(put.error());
  sqlite3_bind_blob(put->get(), 1, inbox.data(), static_cast<int>(inbox.size()), SQLITE_STATIC);
  sqlite3_bind_int64(put->get(), 2, seconds(now));
  if (id) {
    sqlite3_bind_blob(put->get(), 3, id->data(), static_cast<int>(id->size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_null(put->get(), 3);
  }
  sqlite3_bind_blob(put->get(), 4, frame.data(), static_cast<int>(frame.size()), SQLITE_STATIC);
  if (auto done = run(db_, *put); !done) return std::unexpected(done.error());
  const auto sequence = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db_));
  // The counters must include the new frame before drop_oldest runs, as it compares them with the
  // budgets.
  inbox_bytes_[inbox] += frame.size();
  total_bytes_ += frame.size();
  ++messages_;
  if (auto over = drop_oldest(inbox); !over) return std::unexpected(over.error());
  if (auto over = drop_oldest(std::nullopt); !over) return std::unexpected(over.error());
  if (auto old = trim(now); !old) return std::unexpected(old.error());
  if (!tx.commit()) return std::unexpected(failure(db_, "inbox store"));
  return sequence;
}

// With an inbox, applies that inbox's budget to its own messages; with nullopt, applies the total
// budget across all inboxes.
StoreResult<void> InboxStore::drop_oldest(const std::optional<Identity>& inbox) {
  const auto held = [&] { return inbox ? inbox_bytes_[*inbox] : total_bytes_; };
  const std::size_t budget = inbox ? limits_.inbox_bytes : limits_.total_bytes;
  // The usual case ends here without touching the database.
  if (held() <= budget) return {};
  // Found oldest first and deleted up to the last row that must go, in one transaction.
  auto rows =
      inbox
          ? prepare(db_,
                    "SELECT sequence, inbox, length(frame) FROM messages WHERE inbox = ?1 ORDER BY sequence")
          : prepare(db_, "SELECT sequence, inbox, length(frame) FROM messages ORDER BY sequence");
  if (!rows) return std::unexpected(rows.error());
  if (inbox) sqlite3_bind_blob(rows->get(), 1, inbox->data(), static_cast<int>(inbox->size()), SQLITE_STATIC);
  // Collected per owner and taken off the counters only after the DELETE has succeeded.
  std::map<Identity, std::size_t> freed;
  std::size_t total_freed = 0;
  std::size_t count = 0;
  std::int64_t last = 0;
  // With a budget of 1000, 1200 held and oldest rows of 150 and 100 bytes, 1050 is still over and
  // 950 is not, so two rows go and last is the second one's sequence. Running out of rows first
  // means that counters and table disagree, which is an error.
  while (held() - total_freed > budget) {
    if (sqlite3_step(rows->get()) != SQLITE_ROW) return std::unexpected(failure(db_, "trim"));
    Identity owner{};
    if (!read_array(rows->get(), 1, owner)) return std::unexpected(StoreError{"damaged message"});
    last = sqlite3_column_int64(rows->get(), 0);
    const auto size = static_cast<std::size_t>(sqlite3_column_int64(rows->get(), 2));
    freed[owner] += size;
    total_freed += size;
    ++count;
  }
  rows->reset();
  auto del = inbox ? prepare(db_, "DELETE FROM messages WHERE inbox = ?1 AND sequence <= ?2")
                   : prepare(db_, "DELETE FROM messages WHERE sequence <= ?2");
  if (!del) return std::unexpected(del.error());
  if (inbox) sqlite3_bind_blob(del->get(), 1, inbox->data(), static_cast<int>(inbox->size()), SQLITE_STATIC);
  // Both forms of the DELETE call this parameter ?2, so one bind serves them.
  sqlite3_bind_int64(del->get(), 2, last);
  if (auto done = run(db_, *del); !done) return done;
  for (const auto& [owner, size] : freed) {
    inbox_bytes_[owner] -= size;
    total_bytes_ -= size;
    // Entries that reach zero are removed because trim takes the mere presence of an entry as a
    // sign of stored messages.
    if (inbox_bytes_[owner] == 0) inbox_bytes_.erase(owner);
  }
  messages_ -= count;
  return {};
}

// Deletes an identity and its messages in one transaction, then brings the counters in line.
StoreResult<void> InboxStore::forget(const Identity& identity) {
  Transaction tx(db_);
  if (!tx.begun()) return std::unexpected(failure(db_, "forget"));
  std::size_t dropped = 0;
  for (const char* sql :
       {"DELETE FROM messages WHERE inbox = ?1", "DELETE FROM proven WHERE identity = ?1"}) {
    auto del = prepare(db_, sql);
    if (!del) return std::unexpected(del.error());
    sqlite3_bind_blob(del->get(), 1, identity.data(), static_cast<int>(identity.size()), SQLITE_STATIC);
    if (auto done = run(db_, *del); !done) return done;
    // Stores the message count plus one, so that even a count of 0 stops the second DELETE from
    // overwriting it. Three deleted messages give 4, and 3 is subtracted below; none gives 1, and
    // 0 is subtracted.
    if (dropped == 0) dropped = static_cast<std::size_t>(sqlite3_changes(db_)) + 1;
  }
  if (!tx.commit()) return std::unexpected(failure(db_, "forget"));
  messages_ -= dropped - 1;
  const auto bytes = inbox_bytes_.find(identity);
  if (bytes != inbox_bytes_.end()) {
    total_bytes_ -= bytes->second;
    inbox_bytes_.erase(bytes);
  }
  // Comes last because identity may refer to the key inside proven_ itself, as in the call from
  // prove, and is gone afterwards.
  proven_.erase(identity);
  return {};
}

// Called from load, append and since, so messages expire on use and no timer is needed here.
StoreResult<void> InboxStore::trim(WallClock::time_point now) {
  // With now at 1000000 and a retention of 86400 s the cutoff is 913600: a message from that very
  // second stays, one from 913599 goes.
  const std::int64_t cutoff = seconds(now) - limits_.retention.count();
  std::vector<Identity> stale;
  {
    // The sizes are read before deleting because the DELETE reports only a row count, not the
    // bytes by owner that the counters need.
    auto old = prepare(db_, "SELECT inbox, length(frame) FROM messages WHERE at < ?1");
    if (!old) return std::unexpected(old.error());
    sqlite3_bind_int64(old->get(), 1, cutoff);
    std::map<Identity, std::size_t> freed;
    std::size_t count = 0;
    int rc = 0;
    while ((rc = sqlite3_step(old->get())) == SQLITE_ROW) {
      Identity owner{};
      if (!read_array(old->get(), 0, owner)) return std::unexpected(StoreError{"damaged message"});
      freed[owner] += static_cast<std::size_t>(sqlite3_column_int64(old->get(), 1));
      ++count;
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "trim"));
    if (count > 0) {
      auto del = prepare(db_, "DELETE FROM messages WHERE at < ?1");
      if (!del) return std::unexpected(del.error());
      sqlite3_bind_int64(del->get(), 1, cutoff);
      if (auto done = run(db_, *del); !done) return done;
      for (const auto& [owner, size] : freed) {
        inbox_bytes_[owner] -= size;
        total_bytes_ -= size;
        if (inbox_bytes_[owner] == 0) inbox_bytes_.erase(owner);
      }
      messages_ -= count;
    }
  }
  // An identity is remembered while it proved itself or was written to within the retention:
  // one still being written to keeps its inbox, one nobody needs any more is forgotten.
  if (last_sweep_ && seconds(now) - *last_sweep_ < kSweepInterval.count()) return {};
  // Unset until the first call, so the trim at the end of load always sweeps.
  last_sweep_ = seconds(now);
  // Collected first and forgotten afterwards, since forget erases from proven_ and would
  // invalidate this loop's iterator. Expired messages are already off inbox_bytes_, so an identity
  // that has just lost its last one can go in the same sweep.
  for (const auto& [identity, last] : proven_) {
    if (last < cutoff && !inbox_bytes_.contains(identity)) stale.push_back(identity);
  }
  for (const Identity& identity : stale) {
    if (auto gone = forget(identity); !gone) return gone;
  }
  return {};
}

// Returns the messages after the given position in ascending sequence; trimming first keeps
// expired ones out.
StoreResult<std::vector<StoredMessage>> InboxStore::since(const Identity& inbox, std::uint64_t after,
                                                          std::uint32_t limit, WallClock::time_point now) {
  if (auto trimmed = trim(now); !trimmed) return std::unexpected(trimmed.error());
  auto rows = prepare(
      db_, "SELECT sequence, id, frame FROM messages WHERE inbox = ?1 AND sequence > ?2 ORDER BY sequence");
  if (!rows) return std::unexpected(rows.error());
  sqlite3_bind_blob(rows->get(), 1, inbox.data(), static_cast<int>(inbox.size()), SQLITE_STATIC);
  // Positions are signed in SQLite: without the cap, an after above INT64_MAX would turn negative
  // and match the whole inbox, where now it matches nothing.
  sqlite3_bind_int64(rows->get(), 2, static_cast<std::int64_t>(std::min<std::uint64_t>(after, INT64_MAX)));
  std::vector<StoredMessage> out;
  int rc = 0;
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
    StoredMessage m;
    m.sequence = static_cast<std::uint64_t>(sqlite3_column_int64(rows->get(), 0));
    if (sqlite3_column_type(rows->get(), 1) != SQLITE_NULL && !read_array(rows->get(), 1, m.id)) {
      return std::unexpected(StoreError{"damaged message id"});
    }
    const brisel::ByteView frame = column_view(rows->get(), 2);
    // Checked again: the file may have been changed under the running relay.
    if (!is_dm_frame_to(frame, inbox)) return std::unexpected(StoreError{"damaged message frame"});
    // Copied now, because the view ends with the next step.
    m.frame.assign(frame.begin(), frame.end());
    out.push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "read"));
  // The limit keeps the newest messages: of ten with a limit of 3, the last three remain, still in
  // ascending order. Zero means no limit.
  if (limit != 0 && out.size() > limit)
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

// Only looks up the sequence number of a message by id, inbox and writer; it deletes nothing.
StoreResult<std::optional<std::uint64_t>> InboxStore::recall(const Identity& writer, const Identity& inbox,
                                                             const brisel::MessageId& id) {
  auto rows = prepare(db_, "SELECT sequence, frame FROM messages WHERE id = ?1 AND inbox = ?2");
  if (!rows) return std::unexpected(rows.error());
  sqlite3_bind_blob(rows->get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_blob(rows->get(), 2, inbox.data(), static_cast<int>(inbox.size()), SQLITE_STATIC);
  int rc = 0;
  // Ids are not unique in the table, so rows by other writers under the same id are passed over.
  while ((rc = sqlite3_step(rows->get())) == SQLITE_ROW) {
    // The writer is the frame's sender: the identity after the recipient's.
    const brisel::ByteView frame = column_view(rows->get(), 1);
    const std::size_t at = brisel::kFrameHeaderLen + brisel::kIdentityLen;
    // The length test comes first, so the comparison stays inside the frame.
    if (frame.size() >= at + writer.size() && std::equal(writer.begin(), writer.end(), frame.begin() + at)) {
      return static_cast<std::uint64_t>(sqlite3_column_int64(rows->get(), 0));
    }
  }
  if (rc != SQLITE_DONE) return std::unexpected(failure(db_, "read"));
  // No match is a success with an empty value, which callers can tell from a failed read.
  return std::optional<std::uint64_t>{};
}

// Answers from the counters without a query, so it can be noexcept and cannot fail.
StoreStats InboxStore::stats() const noexcept {
  return StoreStats{proven_.size(), messages_, total_bytes_};
}

}  // namespace kelvor_relay
