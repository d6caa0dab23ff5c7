/*
 * Exercises the encrypted profile on disk: what is saved comes back, and a profile that was
 * altered, cut short, rolled back, reached through a link or held elsewhere is refused with a
 * definite fault. A typical test creates a profile in the fixture's temporary folder, lets go of
 * the store, changes the file through raw bytes or SQL, and opens it again to compare the fault or
 * the book. The store has to be released before each reopening, because an open profile admits no
 * second holder. Two tests fork a child, one to hold the lock and one to be killed while saving.
 */
#include "kelvor/profile_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kelvor {
namespace {

namespace fs = std::filesystem;
using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

// The smallest cost libsodium allows: the tests exercise the store, not the derivation.
constexpr KdfCost kTestCost{.opslimit = 1, .memlimit_bytes = 8192};
constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::string_view kName = "daily";

// The view borrows the text's memory. A temporary string passed as an argument lives until the
// whole call is over, which is long enough for the uses here.
ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes read_file(const fs::path& path) {
  // A file that cannot be opened reads as empty and not as an error.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  // The old contents are dropped first, so a shorter write leaves a shorter file; the truncation
  // test relies on this.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool contains(const Bytes& haystack, ByteView needle) {
  // An empty needle counts as found in a non-empty haystack, so a search says something only with
  // real content.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Both secrets are fixed runs of rising bytes, so contents from separate calls have equal keys and
// differ in the book alone. An empty nickname leaves the nickname map empty.
ProfileContents contents_with(std::string nickname, std::vector<std::string> joined = {}) {
  ProfileContents contents;
  for (std::size_t i = 0; i < kIdentitySecretBytes; ++i)
    contents.identity_secret[i] = static_cast<std::uint8_t>(0x70 + i);
  for (std::size_t i = 0; i < kKemSeedBytes; ++i) contents.kem_seed[i] = static_cast<std::uint8_t>(0x30 + i);
  if (!nickname.empty()) contents.book.nicknames.emplace(std::string(64, 'c'), std::move(nickname));
  contents.book.joined = std::move(joined);
  return contents;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // lstat looks at the entry itself, so a link would show its own mode. The mask keeps the setuid,
  // setgid and sticky bits besides the permissions, so a stray special bit fails the comparison
  // too.
  return info.st_mode & 07777;
}

// Gives each test a new folder, plus helpers that go around the store to read or change the file.
// The members are public because flip_in_file and the functions in the alteration table work on
// the fixture from outside the class.
class ProfileStoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "profile-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Neither data nor velantra exists yet, so creating a profile has to make both levels.
    dir_ = (root_ / "data" / "velantra").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failure is recorded here and comes back as null; callers assert on the pointer before they
  // use it.
  std::unique_ptr<ProfileStore> create(const ProfileContents& contents,
                                       std::string_view passphrase = kPassphrase) {
    auto store = ProfileStore::create(dir_, kName, bytes_of(passphrase), contents, kTestCost);
    EXPECT_TRUE(store) << store.error().text;
    return store ? std::move(*store) : nullptr;
  }
  ProfileResult<ProfileStore::Opened> open(std::string_view passphrase = kPassphrase) {
    return ProfileStore::open(dir_, kName, bytes_of(passphrase));
  }
  fs::path file() const { return fs::path(dir_) / "daily.profile"; }

  // edit runs SQL on the closed profile as someone with the file, but without the key, could.
  void edit(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    // sqlite3_exec runs the statements of the string one after the other, which the row swap
    // needs, as it passes three.
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // blob reads one blob of the closed profile.
  Bytes blob(const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // Stays empty if the query fails or finds no row; flip_in_file then stops at its first
    // assertion.
    Bytes out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      // The pointer belongs to the statement and is gone once that is finalized, so the bytes are
      // copied out first. Text, such as the result of hex(), arrives as its characters.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      out.assign(data, data + sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(ProfileStoreTest, created_profile_reopens_with_what_was_saved_last) {
  EXPECT_EQ(ProfileStore::exists(dir_, kName), false);
  // The folder itself is absent at this point, and that too has to count as a profile not found.
  EXPECT_EQ(open().error().fault, ProfileFault::NotFound);
  {
    auto store = create(contents_with("first"));
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(dir_), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(fs::path(dir_) / "daily.lock"), 0600u);
    ASSERT_TRUE(store->save(contents_with("second", {"news"})));
    // The log of changes sits beside the file while it is open, as private as the file.
    EXPECT_EQ(mode_of(fs::path(dir_) / "daily.profile-wal"), 0600u);
    ASSERT_TRUE(store->save(contents_with("third", {"news", "sport"})));
  }
  EXPECT_EQ(ProfileStore::exists(dir_, kName), true);
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text;
  // A save replaces the whole book and adds nothing to the old one, so only the third nickname and
  // its two channels may be there.
  EXPECT_EQ(opened->contents.book, contents_with("third", {"news", "sport"}).book);
  EXPECT_TRUE(velantra_pqc::ct_equal(opened->contents.kem_seed.view(), contents_with("").kem_seed.view()));
  // Saves go on from a reopened profile too.
  ASSERT_TRUE(opened->store->save(contents_with("fourth")));
  // Let go of the profile first, or the open below would be refused because of this very store.
  opened->store.reset();
  EXPECT_EQ(open()->contents.book, contents_with("fourth").book);

  // The profile opened just above was a temporary and is closed by now, so the lock plays no part
  // here: an existing profile is not overwritten, even with the right passphrase.
  EXPECT_EQ(
      ProfileStore::create(dir_, kName, bytes_of(kPassphrase), contents_with(""), kTestCost).error().fault,
      ProfileFault::Exists);
}

TEST_F(ProfileStoreTest, wrong_passphrase_is_refused_and_changes_nothing) {
  { ASSERT_TRUE(create(contents_with("kept"))); }
  const Bytes before = read_file(file());
  const auto wrong = open("correct horse batterx");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().fault, ProfileFault::WrongPassphrase);
  EXPECT_EQ(wrong.error().text, "wrong passphrase for profile daily");
  // A failed attempt leaves the file the same byte for byte and no log beside it, so testing the
  // passphrase must not write to the database.
  EXPECT_EQ(read_file(file()), before);
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "daily.profile-wal"));
  auto right = open();
  ASSERT_TRUE(right) << right.error().text;
  EXPECT_EQ(right->contents.book, contents_with("kept").book);
}

TEST_F(ProfileStoreTest, nothing_on_disk_reads_without_the_key) {
  const std::string nickname = "Zanzibar-Nick";
  const std::string channel = "secret-channel-name";
  ProfileContents contents = contents_with(nickname, {channel});
  brisel::Identity peer{};
  peer.fill(0xE7);
  contents.book.peers.push_back(KeptPeer{
      .identity = peer, .accepted_key = Bytes(1568, 0x5C), .changed_key = std::nullopt, .verified = true});
  auto store = create(contents_with(""));
  ASSERT_TRUE(store);
  // The profile was created with an empty book, so the nickname, the channel and the peer reach
  // the disk through a save and its log.
  ASSERT_TRUE(store->save(contents));
  // While open the last change may sit in the log; both are looked at.
  Bytes on_disk = read_file(file());
  const Bytes log = read_file(fs::path(dir_) / "daily.profile-wal");
  on_disk.insert(on_disk.end(), log.begin(), log.end());
  EXPECT_FALSE(contains(on_disk, bytes_of(nickname)));
  EXPECT_FALSE(contains(on_disk, bytes_of(channel)));
  EXPECT_FALSE(contains(on_disk, peer));
  // A run of 64 bytes is sought instead of the whole 1568-byte key, so that a key split over
  // several places would still be found.
  EXPECT_FALSE(contains(on_disk, Bytes(64, 0x5C)));
  EXPECT_FALSE(contains(on_disk, contents.identity_secret.view()));
  EXPECT_FALSE(contains(on_disk, contents.kem_seed.view()));
  EXPECT_FALSE(contains(on_disk, bytes_of(std::string(64, 'c'))));
  EXPECT_FALSE(contains(on_disk, bytes_of(kPassphrase)));
}

TEST_F(ProfileStoreTest, the_file_does_not_tell_how_much_the_book_holds) {
  auto store = create(contents_with(""));
  ASSERT_TRUE(store);
  store.reset();
  const Bytes empty_box = blob("SELECT box FROM sealed WHERE slot = 2");
  ProfileContents fuller = contents_with("someone", {"a", "b", "c"});
  // The letters a to t give twenty more nicknames, 21 with the first. Each needs its own last
  // character in the identity, since equal keys would collapse into one entry.
  for (char c = 'a'; c < 'u'; ++c) {
    std::string identity(64, 'd');
    identity.back() = c;
    fuller.book.nicknames.emplace(std::move(identity), std::string("name-").append(1, c));
  }
  // The opened profile is a temporary that closes when this expression ends, so blob then reads a
  // profile nobody holds.
  ASSERT_TRUE(open()->store->save(fuller));
  EXPECT_EQ(blob("SELECT box FROM sealed WHERE slot = 2").size(), empty_box.size());
}

// How a profile was altered while closed, and what an open must then say.
struct Alteration {
  const char* name;
  std::function<void(ProfileStoreTest&)> alter;
  ProfileFault fault;
};

// flip_in_file flips a byte of a stored value, found by its first bytes (a long value spans
// several pages of the file).
void flip_in_file(ProfileStoreTest& test, const Bytes& target, std::size_t offset) {
  // Only the first 64 bytes at most are searched for as one piece, so the offset must lie within
  // them. An empty target, from a query without a row, stops here as well.
  ASSERT_LT(offset, std::min<std::size_t>(target.size(), 64));
  const auto window = target.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(target.size(), 64));
  Bytes bytes = read_file(test.file());
  const auto at = std::search(bytes.begin(), bytes.end(), target.begin(), window);
  ASSERT_NE(at, bytes.end()) << "the sealed bytes are stored as they are";
  at[static_cast<std::ptrdiff_t>(offset)] ^= 0x04;
  write_file(test.file(), bytes);
}

TEST_F(ProfileStoreTest, altered_profiles_are_refused_and_nothing_is_loaded) {
  // The expected fault depends on what is hit. The salt, the cost and the check in slot 1 take
  // part in testing the passphrase, so a change there looks the same as a wrong passphrase. A
  // state that fails once the check has passed, a missing or extra record, or a memory cost of 1
  // TiB is reported as damage.
  const Alteration rows[] = {
      {"flipped byte in the state",
       [](ProfileStoreTest& t) { flip_in_file(t, t.blob("SELECT box FROM sealed WHERE slot = 2"), 40); },
       ProfileFault::Damaged},
      {"flipped tag of the state",
       [](ProfileStoreTest& t) {
         const Bytes box = t.blob("SELECT box FROM sealed WHERE slot = 2");
         // The search goes for the last 32 bytes, and offset 31 is the very last of them. Starting
         // from the front of the box would not do, as its end may lie on another page.
         flip_in_file(t, Bytes(box.end() - 32, box.end()), 31);
       },
       ProfileFault::Damaged},
      {"flipped nonce of the state",
       [](ProfileStoreTest& t) { flip_in_file(t, t.blob("SELECT nonce FROM sealed WHERE slot = 2"), 0); },
       ProfileFault::Damaged},
      {"flipped check",
       [](ProfileStoreTest& t) { flip_in_file(t, t.blob("SELECT box FROM sealed WHERE slot = 1"), 3); },
       ProfileFault::WrongPassphrase},
      {"flipped salt", [](ProfileStoreTest& t) { flip_in_file(t, t.blob("SELECT salt FROM header"), 5); },
       ProfileFault::WrongPassphrase},
      {"weaker cost in the header", [](ProfileStoreTest& t) { t.edit("UPDATE header SET memlimit = 16384"); },
       ProfileFault::WrongPassphrase},
      {"cost beyond reason",
       [](ProfileStoreTest& t) { t.edit("UPDATE header SET memlimit = 1099511627776"); },
       ProfileFault::Damaged},
      {"state dropped", [](ProfileStoreTest& t) { t.edit("DELETE FROM sealed WHERE slot = 2"); },
       ProfileFault::Damaged},
      {"check dropped", [](ProfileStoreTest& t) { t.edit("DELETE FROM sealed WHERE slot = 1"); },
       ProfileFault::Damaged},
      {"record added", [](ProfileStoreTest& t) { t.edit("INSERT INTO sealed VALUES (3, x'00', x'00')"); },
       ProfileFault::Damaged},
      {"header dropped", [](ProfileStoreTest& t) { t.edit("DELETE FROM header"); }, ProfileFault::Damaged},
      {"rows swapped",
       [](ProfileStoreTest& t) {
         // Slot 3 is a parking place, so the two rows never claim the same number. In the end the
         // state's box sits where the check is looked for, and the passphrase test fails before
         // the state is considered.
         t.edit(
             "UPDATE sealed SET slot = 3 WHERE slot = 1; UPDATE sealed SET slot = 1 WHERE slot = 2;"
             "UPDATE sealed SET slot = 2 WHERE slot = 3");
       },
       ProfileFault::WrongPassphrase},
      {"not a database", [](ProfileStoreTest& t) { write_file(t.file(), Bytes(8192, 0x41)); },
       ProfileFault::Damaged},
  };
  for (const Alteration& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before left a broken profile behind, and creation refuses to replace an existing
    // one.
    fs::remove_all(dir_);
    { ASSERT_TRUE(create(contents_with("victim"))); }
    row.alter(*this);
    const auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, row.fault) << opened.error().text;
  }
}

TEST_F(ProfileStoreTest, a_state_from_an_earlier_save_is_refused) {
  auto store = create(contents_with("old"));
  ASSERT_TRUE(store);
  store.reset();
  // Taken as hexadecimal text so that it can be pasted into an SQL blob literal further down.
  const Bytes old_nonce = blob("SELECT hex(nonce) FROM sealed WHERE slot = 2");
  const std::string old_box = [&] {
    const Bytes hex = blob("SELECT hex(box) FROM sealed WHERE slot = 2");
    return std::string(hex.begin(), hex.end());
  }();
  ASSERT_TRUE(open()->store->save(contents_with("new")));
  // Put the old state back beside the new check: a rollback of one record.
  edit(("UPDATE sealed SET nonce = x'" + std::string(old_nonce.begin(), old_nonce.end()) + "', box = x'" +
        old_box + "' WHERE slot = 2")
           .c_str());
  const auto opened = open();
  ASSERT_FALSE(opened);
  // The old state was sealed under the same key, so its own seal cannot be the reason to refuse
  // it; it does not belong to the check of the latest save. That check passes, hence damage and
  // not a wrong passphrase.
  EXPECT_EQ(opened.error().fault, ProfileFault::Damaged);
}

TEST_F(ProfileStoreTest, a_flipped_byte_anywhere_never_loads_other_contents) {
  { ASSERT_TRUE(create(contents_with("intact", {"chan"}))); }
  const Bytes original = read_file(file());
  const ProfileBook book = contents_with("intact", {"chan"}).book;
  // Bytes in unused space may be flipped harmlessly; any other flip must be refused.
  for (std::size_t offset = 0; offset < original.size(); offset += 61) {
    SCOPED_TRACE(offset);
    // Every step starts from the original, so exactly one bit differs. The stride of 61 does not
    // divide the page size, so the offsets drift through the pages: the first one in the second
    // 4096-byte page is 4148, 52 bytes in.
    Bytes altered = original;
    altered[offset] ^= 0x10;
    write_file(file(), altered);
    const auto opened = open();
    // A refusal may carry any fault here, since the flip can land in any part of the file; what
    // counts is that a successful open gives the intact book.
    if (opened) {
      EXPECT_EQ(opened->contents.book, book);
    }
  }
}

TEST_F(ProfileStoreTest, a_truncated_profile_is_refused) {
  { ASSERT_TRUE(create(contents_with("whole"))); }
  const Bytes original = read_file(file());
  ASSERT_GT(original.size(), 4096u);
  // SQLite takes an empty file for a new, empty database, so length 0 must be refused by the store
  // itself. 99 and 100 lie on either side of the end of SQLite's 100-byte file header.
  std::vector<std::size_t> lengths = {0, 1, 99, 100, 512, original.size() / 2, original.size() - 1};
  // Cuts at page borders leave only whole pages, with the later ones gone. For a file of 12288
  // bytes this adds 4096 and 8192.
  for (std::size_t page = 4096; page < original.size(); page += 4096) lengths.push_back(page);
  for (const std::size_t length : lengths) {
    SCOPED_TRACE(length);
    write_file(file(), Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)));
    const auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, ProfileFault::Damaged) << opened.error().text;
  }
}

TEST_F(ProfileStoreTest, one_holder_at_a_time) {
  auto store = create(contents_with("held"));
  ASSERT_TRUE(store);
  // The second attempt comes from the same process. POSIX record locks belong to a process and
  // would let it through, so the lock has to tell two opens apart within one process as well.
  const auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().fault, ProfileFault::InUse);
  EXPECT_EQ(second.error().text, "profile daily is open in another process");
  store.reset();
  EXPECT_TRUE(open());
}

// Child: what a forked test process does; it ends with _exit and never returns.
[[noreturn]] void child_exit(bool ok) {
  ::_exit(ok ? 0 : 1);
}

// Waits ten seconds at most, so a partner that hangs fails the test instead of blocking it. If the
// other end is closed, poll returns and read gives 0 bytes, which counts as failure too.
bool read_byte(int fd, char& byte) {
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, 10'000) != 1) return false;
  return ::read(fd, &byte, 1) == 1;
}

TEST_F(ProfileStoreTest, a_second_process_is_refused_while_the_first_has_it_open) {
  { ASSERT_TRUE(create(contents_with("shared"))); }
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child keeps this open while it waits for the parent's byte, so the parent's attempt is
    // sure to meet a held profile. The answer y or n is sent first, so the parent does not try too
    // early.
    auto opened = open();
    const char ready = opened ? 'y' : 'n';
    (void)::write(to_parent[1], &ready, 1);
    char go = 0;
    child_exit(read_byte(to_child[0], go) && opened);
  }
  char ready = 0;
  ASSERT_TRUE(read_byte(to_parent[0], ready));
  ASSERT_EQ(ready, 'y');
  const auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, ProfileFault::InUse);
  (void)::write(to_child[1], "q", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child left through _exit, which runs no destructors, so the lock must have gone with the
  // process and not through an orderly close.
  EXPECT_TRUE(open());
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}

TEST_F(ProfileStoreTest, killed_while_saving_it_reopens_with_its_last_committed_state) {
  { ASSERT_TRUE(create(contents_with("", {"0"}))); }
  // The fixed seed gives the same commit counts in every run; where exactly the kill lands still
  // depends on timing.
  std::mt19937 random(20240607);
  std::uint64_t committed = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(reports[0]);
      auto opened = open();
      if (!opened) child_exit(false);
      // Each save holds the number of saves so far; the parent hears of each one committed.
      for (std::uint64_t n = committed + 1;; ++n) {
        if (!opened->store->save(contents_with("", {std::to_string(n)}))) child_exit(false);
        const std::uint64_t done = n;
        // The number is reported only after save has returned, so a reported number stands for a
        // finished save. A write this small to a pipe is not split, so the parent never reads half
        // a number.
        if (::write(reports[1], &done, sizeof done) != sizeof done) child_exit(false);
      }
    }
    ::close(reports[1]);
    // Let it commit a few times, then kill it wherever it is.
    const int commits = std::uniform_int_distribution<int>(1, 6)(random);
    std::uint64_t reported = committed;
    for (int i = 0; i < commits; ++i) {
      pollfd ready{.fd = reports[0], .events = POLLIN, .revents = 0};
      ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
      ASSERT_EQ(::read(reports[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // The child has to be gone before the pipe is drained. Its write end is then closed, and the
    // parent closed its own earlier, so the loop below meets the end of the data instead of
    // blocking.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Saves it reported while the parent was not reading are committed too.
    std::uint64_t later = 0;
    while (::read(reports[0], &later, sizeof later) == static_cast<ssize_t>(sizeof later)) reported = later;
    ::close(reports[0]);

    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().text;
    ASSERT_EQ(opened->contents.book.joined.size(), 1u);
    const std::uint64_t found = std::stoull(opened->contents.book.joined[0]);
    // What it reported is committed; at most one more save may have committed unreported.
    EXPECT_GE(found, reported);
    EXPECT_LE(found, reported + 1);
    // The next child counts on from what is really on disk: if 5 was reported but 6 had been
    // saved, it goes on with 7.
    committed = found;
  }
}

TEST_F(ProfileStoreTest, links_where_the_profile_goes_are_refused) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    std::function<void()> plant;
  } rows[] = {
      {"folder",
       [&] {
         fs::create_directories(fs::path(dir_).parent_path());
         fs::create_directory_symlink(elsewhere, dir_);
       }},
      {"profile file",
       [&] {
         fs::create_directories(dir_);
         write_file(elsewhere / "target", Bytes(10, 0));
         fs::create_symlink(elsewhere / "target", file());
       }},
      {"lock file",
       [&] {
         fs::create_directories(dir_);
         // The target does not exist, so an ordinary open that creates files would make it through
         // the link. The check for elsewhere/lock below would show that.
         fs::create_symlink(elsewhere / "lock", fs::path(dir_) / "daily.lock");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Links are removed without being followed, so elsewhere keeps its contents. The target
    // planted by the second row is therefore still there, and compared again, in the third.
    fs::remove_all(root_ / "data");
    row.plant();
    const auto created =
        ProfileStore::create(dir_, kName, bytes_of(kPassphrase), contents_with(""), kTestCost);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().fault, ProfileFault::Unsafe) << created.error().text;
    EXPECT_EQ(open().error().fault, ProfileFault::Unsafe);
    // Nothing was written through a link.
    EXPECT_FALSE(fs::exists(elsewhere / "lock"));
    // In the first row no target has been planted yet, so there is nothing to compare.
    if (fs::exists(elsewhere / "target")) {
      EXPECT_EQ(read_file(elsewhere / "target"), Bytes(10, 0));
    }
  }
}

TEST_F(ProfileStoreTest, an_interrupted_creation_leaves_no_profile) {
  // A creation killed before its rename leaves only the file it was writing.
  fs::create_directories(dir_);
  write_file(fs::path(dir_) / "daily.profile.new", Bytes(300, 0x13));
  EXPECT_EQ(ProfileStore::exists(dir_, kName), false);
  EXPECT_EQ(open().error().fault, ProfileFault::NotFound);
  EXPECT_TRUE(create(contents_with("fresh")));
  // The leftover must neither block the next creation nor stay behind after it.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "daily.profile.new"));
}

TEST(ProfileNames, only_plain_file_names) {
  const struct {
    // A std::string keeps its length, which the case with a null byte in the middle needs: as a C
    // string it would end after the a and pass for a good name.
    std::string name;
    bool ok;
  } rows[] = {
      {"daily", true},
      {"Work_2-b", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a/b", false},
      {"..", false},
      {".", false},
      {"-rf", false},
      {"a b", false},
      {"caf\u00e9", false},
      {std::string("a\0b", 3), false},
      {"x.profile", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(!profile_name_problem(row.name).has_value(), row.ok);
  }
  // The answer is about the name and not about the folder, so the name is judged before the
  // missing folder can matter.
  EXPECT_EQ(ProfileStore::open("/nowhere", "../etc", bytes_of("x")).error().fault, ProfileFault::BadName);
}

TEST(ProfileDirectory, data_home_first_then_home_and_only_absolute_paths) {
  const struct {
    const char* name;
    // No value means the variable is not set. An empty or relative data home is treated the same
    // way and gives way to home; after home there is nothing to fall back on, so a relative one
    // yields no directory.
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::optional<std::string> expected;
  } rows[] = {
      {"data home", "/x/data", "/home/u", "/x/data/velantra"},
      {"no data home", std::nullopt, "/home/u", "/home/u/.local/share/velantra"},
      {"relative data home", "data", "/home/u", "/home/u/.local/share/velantra"},
      {"empty data home", "", "/home/u", "/home/u/.local/share/velantra"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"relative home", std::nullopt, "home", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = profile_directory(row.xdg, row.home);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, row.expected);
    if (!found) {
      EXPECT_EQ(found.error().fault, ProfileFault::NoDirectory);
    }
  }
}

TEST(ProfileCost, the_default_is_not_weakened) {
  const KdfCost cost = default_kdf_cost();
  EXPECT_GE(cost.opslimit, 3u);
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. Both limits are lower bounds, so the
  // default may be raised freely. The profiles above are made with kTestCost, so they would not
  // notice a cheaper default.
  EXPECT_GE(cost.memlimit_bytes, std::size_t{256} << 20);
}

}  // namespace
}  // namespace kelvor
