/*
 * Checks that direct messages kept in a SQLite file survive a reopen, stay within their age and
 * byte bounds, and that a file spoiled from outside is refused. The fixture gives each test an
 * empty directory and opens the store with limits, a time and an epoch; time is passed in to the
 * calls, so nothing has to sleep for a message to age. An identity must be proven before a frame
 * for it is accepted, so tests that store messages prove it first. A store must be destroyed
 * before its file is opened again, which is why the reopening tests use inner scopes.
 */
#include "kelvor_relay/inbox_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "brisel/frame.hpp"

namespace kelvor_relay {
namespace {

using namespace std::chrono_literals;

Identity identity(std::uint8_t b) {
  Identity out{};
  out.fill(b);
  return out;
}

// The payload is the recipient, then the sender, then a body of one repeated byte. Frames with
// bodies of equal length come out equally large, which the byte budgets in the bounds test count
// on.
brisel::Bytes dm(const Identity& to, const Identity& from, std::size_t body, std::uint8_t fill) {
  brisel::Frame f;
  f.frame_type = static_cast<std::uint8_t>(brisel::FrameType::Dm);
  f.flags = brisel::kDmFlags;
  f.payload.assign(to.begin(), to.end());
  f.payload.insert(f.payload.end(), from.begin(), from.end());
  f.payload.insert(f.payload.end(), body, fill);
  return f.encode();
}

brisel::MessageId message_id(std::uint8_t b) {
  brisel::MessageId out{};
  out.fill(b);
  return out;
}

// Whole file as bytes, for comparing it before and after an attempt to open it. A symbolic link is
// followed, so for a link this gives the target's bytes.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fixed instant, so that ages are exact differences from it. It lies far enough from the clock's
// zero that taking off a retention of 604800 seconds stays well above it.
const WallClock::time_point kStart = WallClock::time_point{} + std::chrono::seconds(1'800'000'000);

// Holds the path, not an open store: each test decides when the store opens and closes, and with
// which limits.
class InboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // directories. A directory left by an earlier run under the same name is removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("inbox-store-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "inbox.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Records a failure and returns null if the store cannot be opened, so callers assert the
  // pointer before using it. Tests that expect a refusal call InboxStore::open directly, as this
  // one would fail them.
  std::unique_ptr<InboxStore> open(InboxStoreLimits limits = {}, WallClock::time_point now = kStart,
                                   std::uint64_t epoch = 7) {
    auto store = InboxStore::open(path_, limits, epoch, now);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? std::move(*store) : nullptr;
  }

  // Passes 0 as the limit, which asks for everything after the given position. The time matters
  // too: messages past the retention at that moment are left out, even if nothing was appended
  // since.
  std::vector<std::uint64_t> sequences(InboxStore& store, const Identity& inbox, std::uint64_t after = 0,
                                       WallClock::time_point now = kStart) {
    auto held = store.since(inbox, after, 0, now);
    EXPECT_TRUE(held.has_value());
    std::vector<std::uint64_t> out;
    if (held) {
      for (const auto& m : *held) out.push_back(m.sequence);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
  const Identity alice_ = identity(0xA1);
  const Identity bob_ = identity(0xB0);
};

TEST_F(InboxStoreTest, keeps_messages_positions_and_proven_identities_across_a_reopen) {
  std::uint64_t epoch = 0;
  std::vector<brisel::Bytes> sent;
  {
    // The scope destroys this store before the file is opened again, as a second opener is refused
    // while the first lives.
    auto store = open({}, kStart, 42);
    ASSERT_TRUE(store);
    epoch = store->epoch();
    EXPECT_EQ(epoch, 42u);
    ASSERT_TRUE(store->prove(alice_, kStart));
    for (std::uint8_t i = 0; i < 3; ++i) {
      // Length and fill both change with i, so the comparison after the reopen would notice frames
      // swapped or mixed up.
      sent.push_back(dm(alice_, bob_, 10 + i, i));
      ASSERT_TRUE(store->append(alice_, sent.back(), message_id(i), kStart + std::chrono::seconds(i)));
    }
  }
  // Another epoch offered on reopening: the file's own stays.
  auto store = open({}, kStart + 10s, 99);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->epoch(), epoch);
  EXPECT_TRUE(store->proven(alice_));
  EXPECT_FALSE(store->proven(bob_));
  auto held = store->since(alice_, 0, 0, kStart + 10s);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*held)[i].frame, sent[i]);
    EXPECT_EQ((*held)[i].id, message_id(static_cast<std::uint8_t>(i)));
    if (i > 0) {
      EXPECT_GT((*held)[i].sequence, (*held)[i - 1].sequence);
    }
  }
  // Sequence numbers go on after the restart.
  const auto next = store->append(alice_, dm(alice_, bob_, 5, 9), std::nullopt, kStart + 11s);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, held->back().sequence);
  // The position given is exclusive: asking after the last held sequence returns the new message
  // alone.
  EXPECT_EQ(sequences(*store, alice_, held->back().sequence, kStart + 11s),
            std::vector<std::uint64_t>{*next});
  // The writer's id is recognised after the restart, and only for its writer.
  const auto recalled = store->recall(bob_, alice_, message_id(1));
  ASSERT_TRUE(recalled);
  EXPECT_EQ(*recalled, (*held)[1].sequence);
  // The message was recorded as from bob to alice. The first pair changes only the writer and the
  // second only the inbox, and either change must be enough to find nothing.
  for (const auto& [writer, inbox] : {std::pair{alice_, alice_}, std::pair{bob_, bob_}}) {
    const auto other = store->recall(writer, inbox, message_id(1));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
  }
}

TEST_F(InboxStoreTest, refuses_an_inbox_never_proven) {
  auto store = open();
  ASSERT_TRUE(store);
  // The frame is correctly addressed to bob's inbox, so the missing proof is the only reason left
  // to refuse it.
  EXPECT_FALSE(store->append(bob_, dm(bob_, alice_, 10, 1), std::nullopt, kStart));
  EXPECT_TRUE(sequences(*store, bob_).empty());
}

TEST_F(InboxStoreTest, sequence_numbers_are_not_given_again_after_the_newest_were_dropped) {
  InboxStoreLimits limits;
  limits.retention = 100s;
  std::uint64_t first = 0;
  {
    auto store = open(limits);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->prove(alice_, kStart));
    const auto a = store->append(alice_, dm(alice_, bob_, 10, 1), std::nullopt, kStart);
    ASSERT_TRUE(a);
    first = *a;
    // At 200 s the message is older than the 100 s retention and goes. The file then holds no
    // message to take the highest number from, so the reopened store has to know it some other
    // way.
    ASSERT_TRUE(store->trim(kStart + 200s));
    EXPECT_EQ(store->stats().messages, 0u);
  }
  auto store = open(limits, kStart + 200s);
  ASSERT_TRUE(store);
  // Proven anew because the first proof is 200 s old by now, and opening forgets identities with
  // nothing inside the retention.
  ASSERT_TRUE(store->prove(alice_, kStart + 200s));
  const auto b = store->append(alice_, dm(alice_, bob_, 10, 2), std::nullopt, kStart + 200s);
  ASSERT_TRUE(b);
  EXPECT_GT(*b, first);
}

TEST_F(InboxStoreTest, bounds_drop_the_oldest_first) {
  // Measured from a real encoded frame, so the budgets can be given as a number of frames whatever
  // the header costs.
  const std::size_t frame = dm(alice_, bob_, 100, 0).size();
  struct Row {
    const char* name;
    InboxStoreLimits limits;
    std::chrono::seconds read_at;
    std::vector<std::uint64_t> alice_kept;  // indexes of alice's five messages (one a second)
  };
  // Each row tightens one bound and leaves the others too wide to matter. Three frames per inbox
  // keep alice's 2, 3 and 4. Four frames in total, written in the order alice, bob each second,
  // leave both inboxes their messages 3 and 4. With 3 s of retention read at 5 s, message 1 is 4 s
  // old and gone, while message 2, exactly 3 s old, stays.
  const Row rows[] = {
      {"inbox budget keeps the newest that fit", {604800s, 3 * frame, 1 << 30}, 5s, {2, 3, 4}},
      {"total budget is shared, oldest of any inbox first", {604800s, 100 * frame, 4 * frame}, 5s, {3, 4}},
      {"retention drops what is older", {3s, 100 * frame, 1 << 30}, 5s, {2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's store was destroyed at the end of its pass, so its file can be removed
    // and this row starts from an empty one.
    std::filesystem::remove(path_);
    auto store = open(row.limits);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->prove(alice_, kStart));
    ASSERT_TRUE(store->prove(bob_, kStart));
    std::vector<std::uint64_t> alice;
    for (int i = 0; i < 5; ++i) {
      const auto at = kStart + std::chrono::seconds(i);
      const auto s = store->append(alice_, dm(alice_, bob_, 100, 0), std::nullopt, at);
      ASSERT_TRUE(s);
      alice.push_back(*s);
      // Bob's messages interleave with alice's and weigh on the total budget too.
      ASSERT_TRUE(store->append(bob_, dm(bob_, alice_, 100, 0), std::nullopt, at));
    }
    std::vector<std::uint64_t> expected;
    for (const std::uint64_t i : row.alice_kept) expected.push_back(alice[i]);
    EXPECT_EQ(sequences(*store, alice_, 0, kStart + row.read_at), expected);
    EXPECT_LE(store->stats().bytes, row.limits.total_bytes);
  }
}

TEST_F(InboxStoreTest, a_frame_larger_than_an_inbox_may_hold_is_not_kept) {
  InboxStoreLimits limits;
  // Room for the 100-byte body with its header and identities, but not for the 4096-byte one even
  // in an empty inbox.
  limits.inbox_bytes = 2048;
  auto store = open(limits);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->prove(alice_, kStart));
  ASSERT_TRUE(store->append(alice_, dm(alice_, bob_, 100, 1), std::nullopt, kStart));
  EXPECT_FALSE(store->append(alice_, dm(alice_, bob_, 4096, 2), std::nullopt, kStart));
  // The refused frame must not push out the one already held, though dropping that one would be
  // the usual way to make room.
  EXPECT_EQ(sequences(*store, alice_).size(), 1u);
}

TEST_F(InboxStoreTest, since_gives_the_last_limit_messages) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->prove(alice_, kStart));
  std::vector<std::uint64_t> all;
  for (int i = 0; i < 5; ++i)
    all.push_back(*store->append(alice_, dm(alice_, bob_, 10, 0), std::nullopt, kStart));
  // The limit counts from the newest end but the result still runs oldest first: of five messages,
  // the fourth and then the fifth. All five carry the same time, so their order comes from the
  // sequence numbers.
  const auto held = store->since(alice_, 0, 2, kStart);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].sequence, all[3]);
  EXPECT_EQ((*held)[1].sequence, all[4]);
}

TEST_F(InboxStoreTest, forgets_an_identity_with_nothing_within_the_retention) {
  InboxStoreLimits limits;
  limits.retention = 100s;
  {
    auto store = open(limits);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->prove(alice_, kStart));
    ASSERT_TRUE(store->prove(bob_, kStart));
    // Written to shortly before the restart: kept though its proof is old.
    ASSERT_TRUE(store->append(bob_, dm(bob_, alice_, 10, 0), std::nullopt, kStart + 150s));
  }
  // Opening does the forgetting, with no call to trim. At 200 s with 100 s of retention, alice's
  // proof from 0 s is too old, while bob's message from 150 s is 50 s old and keeps him proven.
  auto store = open(limits, kStart + 200s);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->proven(alice_));
  EXPECT_TRUE(store->proven(bob_));
  EXPECT_EQ(store->stats().messages, 1u);
}

TEST_F(InboxStoreTest, creates_the_file_for_its_owner_only_in_wal_mode) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->prove(alice_, kStart));
    // Something has to be written while the store is open, so that the log beside the file exists
    // to be examined.
    ASSERT_TRUE(store->append(alice_, dm(alice_, bob_, 10, 0), std::nullopt, kStart));
    // The log SQLite adds beside it while open holds the same and is as closed.
    for (const std::string& file : {path_, path_ + "-wal"}) {
      SCOPED_TRACE(file);
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
  // An existing file left readable by others is closed up on opening.
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // The store is a temporary that closes at the end of this statement, so the mode and journal
  // checks below look at a file nobody holds.
  ASSERT_TRUE(open());
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  sqlite3* db = nullptr;
  // Read through SQLite itself and not through the store. WAL mode is recorded in the database
  // file, so a new connection reports it as well.
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(InboxStoreTest, a_second_opener_is_refused_while_the_first_has_it) {
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->prove(alice_, kStart));
  const auto second = InboxStore::open(path_, {}, 8, kStart);
  ASSERT_FALSE(second);
  // The wording is checked so that the refusal is known to come from the lock and not from some
  // other failure to open.
  EXPECT_NE(second.error().message.find("locked"), std::string::npos) << second.error().message;
  // The first goes on undisturbed.
  EXPECT_TRUE(first->append(alice_, dm(alice_, bob_, 10, 0), std::nullopt, kStart));
  EXPECT_EQ(sequences(*first, alice_).size(), 1u);
}

// Each row spoils the file in its own way; the store must refuse it and leave it as it is.
TEST_F(InboxStoreTest, refuses_what_it_did_not_write) {
  struct Row {
    const char* name;
    std::function<void(const std::string& path, const std::filesystem::path& dir)> spoil;
  };
  // Edits the file through a separate connection after the store has closed, leaving a valid
  // database whose contents alone are wrong.
  const auto sql = [](const std::string& path, const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // The row with another program's database adds a table to the store's own file: the store's
  // tables are all still there, so the foreign one has to be noticed. The two rows after it keep
  // the tables and break what the rows in them must satisfy.
  const Row rows[] = {
      {"not a database", [](const std::string& path,
                            const auto&) { std::ofstream(path, std::ios::trunc) << std::string(8192, 'x'); }},
      {"truncated", [](const std::string& path, const auto&) { std::filesystem::resize_file(path, 1000); }},
      {"another program's database",
       [&](const std::string& path, const auto&) { sql(path, "CREATE TABLE notes(text TEXT)"); }},
      {"a frame that is not a direct message to its inbox",
       [&](const std::string& path, const auto&) { sql(path, "UPDATE messages SET frame = x'0102030405'"); }},
      {"a message for an identity never proven",
       [&](const std::string& path, const auto&) { sql(path, "DELETE FROM proven"); }},
      {"a symbolic link",
       [](const std::string& path, const std::filesystem::path& dir) {
         // The database moves away intact and a link takes its place, so only the link can be the
         // cause of refusal.
         std::filesystem::rename(path, dir / "real.db");
         std::filesystem::create_symlink(dir / "real.db", path);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the whole directory and not just the database, since the link row also leaves real.db
    // behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    {
      // Closing at the end of this scope lets SQLite fold its log back into the file, so that
      // spoil works on the complete database.
      auto store = open();
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->prove(alice_, kStart));
      ASSERT_TRUE(store->append(alice_, dm(alice_, bob_, 10, 0), std::nullopt, kStart));
    }
    row.spoil(path_, dir_);
    // Taken after the spoiling, as it is the spoiled file that must come through the refused
    // opening byte for byte.
    const std::string before = contents(path_);
    const auto store = InboxStore::open(path_, {}, 7, kStart);
    EXPECT_FALSE(store.has_value());
    EXPECT_EQ(contents(path_), before);
    if (!std::filesystem::is_symlink(path_)) {
      // A refused opening must not leave a log beside the file either.
      EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
    }
  }
}

}  // namespace
}  // namespace kelvor_relay
