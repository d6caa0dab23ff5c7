/*
 * Keeps one profile in an SQLite file, encrypted under a key derived from a passphrase. The file
 * holds a plain header with the derivation parameters and salt, and two sealed rows: a check that
 * proves the key and carries the save number, and the padded state bound to that number. Creating
 * and opening both go from folder to lock to file before SQLite is used, and the store then holds
 * lock, database and key until it is destroyed. Each save reseals both rows in one transaction
 * under the next number.
 */
#include "kelvor/profile_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace kelvor {
namespace {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;
using velantra_pqc::SecretArray;
using velantra_pqc::SecretBytes;

constexpr std::int64_t kStoreFormat = 1;
constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// read_sealed expects exactly slots 1 and 2 and takes the first as the check, so these numbers
// cannot change alone. They are also part of each row's associated data.
constexpr std::int64_t kCheckSlot = 1;
constexpr std::int64_t kStateSlot = 2;
// The state is padded to a power of two, at least this: the file then tells only roughly how
// much a profile holds, never how many nicknames, channels or peers.
constexpr std::size_t kMinPaddedState = 4096;
// What a header may ask of the derivation: a crafted file must not make an open take all the
// memory or hours of work.
constexpr std::uint64_t kMaxOpslimit = 64;
// The shift gives 4 * 2^30 bytes, which is 4 GiB. create clamps to the same limits that open
// enforces, so the cost chosen for a new profile is not refused later.
constexpr std::size_t kMaxMemlimit = std::size_t{4} << 30;
// Both texts are part of the stored format. With another check text an existing file would be
// answered as a wrong passphrase, and with another label no sealed row would open.
constexpr std::string_view kCheckText = "velantra profile check";
constexpr std::string_view kAdLabel = "velantra profile v1";

using Key = SecretArray<kKeyBytes>;

ProfileError error(ProfileFault fault, std::string text) {
  return ProfileError{fault, std::move(text)};
}

ProfileError os_error(std::string_view name, std::string_view what, int code) {
  return error(ProfileFault::Io, std::string("profile ")
                                     .append(name)
                                     .append(": ")
                                     .append(what)
                                     .append(": ")
                                     .append(std::strerror(code)));
}

ProfileError damaged(std::string_view name, std::string_view why) {
  return error(ProfileFault::Damaged, std::string("profile ")
                                          .append(name)
                                          .append(" is damaged or was altered (")
                                          .append(why)
                                          .append("); nothing was loaded"));
}

// Owns one file descriptor, with -1 for none; declaring the moves rules out copies, which would
// close the same number twice. 0 counts as valid, since the system may hand it out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct DbCloser {
  // sqlite3_close_v2 puts off the real closing while a statement is still unfinalised, so
  // statements should go out of scope before their database.
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The unencrypted parameters needed to derive the key again. They enter associated_data field by
// field, so a field added here is not bound to the rows until it is added there too, which changes
// the format.
struct Header {
  std::int64_t format = kStoreFormat;
  std::int64_t kdf = crypto_pwhash_ALG_ARGON2ID13;
  std::uint64_t opslimit = 0;
  std::uint64_t memlimit = 0;
  std::array<std::uint8_t, kSaltBytes> salt{};
};

void put_u64_le(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// associated_data binds a sealed row to its slot, to the header (so a header changed to
// other parameters or salt opens nothing) and, for the state, to the save it belongs to.
Bytes associated_data(const Header& header, std::int64_t slot, std::uint64_t generation) {
  // Label, numbers and salt all have a fixed length, so two different sets of values cannot run
  // together into the same bytes.
  Bytes ad(kAdLabel.begin(), kAdLabel.end());
  put_u64_le(ad, static_cast<std::uint64_t>(slot));
  put_u64_le(ad, static_cast<std::uint64_t>(header.format));
  put_u64_le(ad, static_cast<std::uint64_t>(header.kdf));
  put_u64_le(ad, header.opslimit);
  put_u64_le(ad, header.memlimit);
  ad.insert(ad.end(), header.salt.begin(), header.salt.end());
  put_u64_le(ad, generation);
  return ad;
}

struct Sealed {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  Bytes box;
};

Sealed seal(const Key& key, ByteView plaintext, ByteView ad) {
  Sealed out;
  // The key stays the same over all saves of a profile, so every box needs a nonce of its own; it
  // is drawn at random and stored beside the box.
  randombytes_buf(out.nonce.data(), out.nonce.size());
  out.box.resize(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.box.data(), &written, plaintext.data(), plaintext.size(),
                                             ad.data(), ad.size(), nullptr, out.nonce.data(), key.data());
  out.box.resize(written);
  return out;
}

// open_sealed: the plaintext, or nothing when the tag does not match.
std::optional<SecretBytes> open_sealed(const Key& key, const Sealed& sealed, ByteView ad) {
  // Without this test the subtraction below would wrap round for a box shorter than its tag.
  if (sealed.box.size() < kTagBytes) return std::nullopt;
  SecretBytes plain(sealed.box.size() - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.box.data(),
                                                 sealed.box.size(), ad.data(), ad.size(), sealed.nonce.data(),
                                                 key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

// The save number follows the text as eight bytes, lowest first. open reads it back from here,
// because it needs the number before it can open the state.
SecretBytes check_plaintext(std::uint64_t generation) {
  SecretBytes plain(kCheckText.size() + 8);
  std::copy(kCheckText.begin(), kCheckText.end(), plain.data());
  for (int i = 0; i < 8; ++i)
    plain.data()[kCheckText.size() + i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return plain;
}

// 100 bytes become 4096, 4096 stay 4096 and 4097 become 8192.
std::size_t padded_size(std::size_t length) {
  return std::max(kMinPaddedState, std::bit_ceil(length));
}

// state_plaintext: u32 length, the encoded profile, zeros up to the padded size.
SecretBytes state_plaintext(const ProfileContents& contents) {
  const SecretBytes encoded = encode_profile(contents);
  // The 4 covers the length field, which counts toward the padding: an encoded profile of 4092
  // bytes still fits 4096, one of 4093 takes 8192.
  SecretBytes plain(padded_size(encoded.size() + 4));
  const auto length = static_cast<std::uint32_t>(encoded.size());
  for (int i = 0; i < 4; ++i) plain.data()[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(encoded.view().begin(), encoded.view().end(), plain.data() + 4);
  return plain;
}

// The header decides the cost and the salt, so create and open reach the same key from the same
// passphrase. The passphrase is passed with its length and needs no terminating zero. Nothing is
// returned when the derivation fails, which the callers report as lack of memory.
std::optional<Key> derive_key(ByteView passphrase, const Header& header) {
  Key key;
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(passphrase.data()),
                    passphrase.size(), header.salt.data(), header.opslimit,
                    static_cast<std::size_t>(header.memlimit), static_cast<int>(header.kdf)) != 0) {
    return std::nullopt;
  }
  return key;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  return Stmt(stmt);
}

// SQLite leaves no handle when it cannot allocate one, hence the null case. The message belongs to
// the most recent call on the connection, so it has to be fetched before another one is made.
std::string db_error(sqlite3* db) {
  return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

std::string file_name(std::string_view name, std::string_view suffix) {
  return std::string(name).append(suffix);
}

bool column_is_text(sqlite3_stmt* stmt, int column, std::string_view text);

// open_database opens path (never through a symbolic link) with the settings every use of a
// profile file needs. Nothing for a file SQLite cannot take.
ProfileResult<Db> open_database(std::string_view name, const std::string& path, bool wal) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The handle is owned before the result is looked at, because SQLite may return one even when
  // opening fails and it still has to be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(damaged(name, db_error(db.get())));
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // A busy database is another process's: the lock file says so first, so waiting is no use.
  sqlite3_busy_timeout(db.get(), 0);
  // secure_delete: the pages of earlier states are zeroed rather than left in the file.
  if (!exec(db.get(), "PRAGMA secure_delete=ON; PRAGMA cell_size_check=ON; PRAGMA synchronous=FULL")) {
    return std::unexpected(damaged(name, db_error(db.get())));
  }
  if (wal) {
    Stmt mode = prepare(db.get(), "PRAGMA journal_mode=WAL");
    if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW || !column_is_text(mode.get(), 0, "wal")) {
      return std::unexpected(damaged(name, db_error(db.get())));
    }
  }
  return db;
}

bool column_is_text(sqlite3_stmt* stmt, int column, std::string_view text) {
  const unsigned char* value = sqlite3_column_text(stmt, column);
  return value != nullptr && std::string_view(reinterpret_cast<const char*>(value)) == text;
}

bool read_blob(sqlite3_stmt* stmt, int column, std::span<std::uint8_t> out) {
  if (sqlite3_column_type(stmt, column) != SQLITE_BLOB) return false;
  // The length must match exactly, so a short or long salt or nonce is refused rather than partly
  // copied.
  if (static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)) != out.size()) return false;
  std::memcpy(out.data(), sqlite3_column_blob(stmt, column), out.size());
  return true;
}

std::optional<Header> read_header(sqlite3* db) {
  Stmt stmt = prepare(db, "SELECT format, kdf, opslimit, memlimit, salt FROM header");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  // SQLite columns may hold other types than declared and the integer accessor would convert them
  // quietly, so the stored type is checked first.
  for (int column = 0; column < 4; ++column) {
    if (sqlite3_column_type(stmt.get(), column) != SQLITE_INTEGER) return std::nullopt;
  }
  Header header;
  header.format = sqlite3_column_int64(stmt.get(), 0);
  header.kdf = sqlite3_column_int64(stmt.get(), 1);
  const std::int64_t ops = sqlite3_column_int64(stmt.get(), 2);
  const std::int64_t mem = sqlite3_column_int64(stmt.get(), 3);
  // Negative values are refused before the casts below, which would turn -1 into 2^64 - 1. Upper
  // limits are left to open.
  if (ops < 0 || mem < 0 || !read_blob(stmt.get(), 4, header.salt)) return std::nullopt;
  header.opslimit = static_cast<std::uint64_t>(ops);
  header.memlimit = static_cast<std::uint64_t>(mem);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return std::nullopt;  // one row only
  return header;
}

// read_sealed: the check and state rows, nothing unless exactly those two are there.
std::optional<std::pair<Sealed, Sealed>> read_sealed(sqlite3* db) {
  Stmt stmt = prepare(db, "SELECT slot, nonce, box FROM sealed ORDER BY slot");
  if (!stmt) return std::nullopt;
  std::vector<Sealed> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // The rows come sorted, so the slot must be one more than the number already read: slots 1 and
    // 3 fail at the second row, and a third row fails on the count.
    const auto expected_slot = static_cast<std::int64_t>(rows.size()) + 1;
    if (rows.size() == 2 || sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER ||
        sqlite3_column_int64(stmt.get(), 0) != expected_slot) {
      return std::nullopt;
    }
    Sealed row;
    if (!read_blob(stmt.get(), 1, row.nonce) || sqlite3_column_type(stmt.get(), 2) != SQLITE_BLOB) {
      return std::nullopt;
    }
    const auto* box = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.get(), 2));
    // Copied at once, since the pointer is valid only until the next step.
    row.box.assign(box, box + sqlite3_column_bytes(stmt.get(), 2));
    rows.push_back(std::move(row));
  }
  if (step != SQLITE_DONE || rows.size() != 2) return std::nullopt;
  return std::pair{std::move(rows[0]), std::move(rows[1])};
}

bool write_sealed(sqlite3* db, std::int64_t slot, const Sealed& sealed, bool insert) {
  Stmt stmt = prepare(db, insert ? "INSERT INTO sealed(nonce, box, slot) VALUES (?1, ?2, ?3)"
                                 : "UPDATE sealed SET nonce = ?1, box = ?2 WHERE slot = ?3");
  if (!stmt) return false;
  // SQLITE_STATIC makes SQLite read the caller's buffers in place; they outlive the statement,
  // which ends with this function.
  sqlite3_bind_blob(stmt.get(), 1, sealed.nonce.data(), static_cast<int>(sealed.nonce.size()), SQLITE_STATIC);
  sqlite3_bind_blob(stmt.get(), 2, sealed.box.data(), static_cast<int>(sealed.box.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt.get(), 3, slot);
  // An UPDATE that matches no row also finishes normally, so the change count is what reveals a
  // missing slot.
  return sqlite3_step(stmt.get()) == SQLITE_DONE && sqlite3_changes(db) == 1;
}

// write_state seals the check and the state of save `generation` and stores them, inside the
// caller's transaction.
bool write_state(sqlite3* db, const Key& key, const Header& header, std::uint64_t generation,
                 const ProfileContents& contents, bool insert) {
  const SecretBytes check = check_plaintext(generation);
  const SecretBytes state = state_plaintext(contents);
  // The check is sealed with 0 in place of the number, because a reader learns the number only
  // from inside it. The state gets the real one, so a state from save 6 does not open beside a
  // check from save 7.
  return write_sealed(db, kCheckSlot, seal(key, check.view(), associated_data(header, kCheckSlot, 0)),
                      insert) &&
         write_sealed(db, kStateSlot,
                      seal(key, state.view(), associated_data(header, kStateSlot, generation)), insert);
}

// open_directory makes the folder and the missing ones above it (0700) and opens it, refusing
// a symbolic link or another user's folder as the last part; a folder of ours that others can
// reach is made 0700.
ProfileResult<Fd> open_directory(std::string_view name, const std::string& directory, bool create) {
  if (directory.empty() || directory.front() != '/') {
    return std::unexpected(error(ProfileFault::NoDirectory, "profile folder is not an absolute path"));
  }
  if (create) {
    // For /a/b/c this makes /a and /a/b, and the call after the loop makes /a/b/c. The search
    // starts at 1 to skip the leading slash, and a part that exists already is no failure.
    for (std::size_t at = directory.find('/', 1); at != std::string::npos; at = directory.find('/', at + 1)) {
      const std::string part = directory.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error(name, part, errno));
    }
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(name, directory, errno));
    }
  }
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Linux may answer either code for a symbolic link here, as both O_DIRECTORY and O_NOFOLLOW
    // are set.
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(error(ProfileFault::Unsafe, directory + " is not a folder (a symbolic link?)"));
    }
    if (errno == ENOENT)
      return std::unexpected(error(ProfileFault::NotFound, std::string("no profile ").append(name)));
    return std::unexpected(os_error(name, directory, errno));
  }
  struct stat info {};
  // Owner and mode are read and changed through the descriptor, so they concern the folder that
  // was opened even if the path is changed meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(name, directory, errno));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(error(ProfileFault::Unsafe, directory + " belongs to another user"));
  }
  // The mask picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and is
  // not touched.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(os_error(name, directory, errno));
  }
  return fd;
}

// lock_profile takes the profile's lock file, or InUse when another holder has it.
ProfileResult<Fd> lock_profile(std::string_view name, int directory) {
  const std::string lock_name = file_name(name, ".lock");
  Fd fd(::openat(directory, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return std::unexpected(error(ProfileFault::Unsafe, lock_name + " is a symbolic link"));
    return std::unexpected(os_error(name, lock_name, errno));
  }
  // The lock belongs to this open descriptor, so the caller must keep the Fd for as long as it
  // uses the profile; a second open in the same process is refused as well. The lock file stays
  // behind on release, since removing it would let two holders lock different files of the same
  // name.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(error(
          ProfileFault::InUse, std::string("profile ").append(name).append(" is open in another process")));
    }
    return std::unexpected(os_error(name, lock_name, errno));
  }
  return fd;
}

// check_file: whether the profile file is there, as a regular file of ours (made 0600).
ProfileResult<bool> check_file(std::string_view name, int directory) {
  const std::string file = file_name(name, ".profile");
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the type test below then
  // refuses.
  Fd fd(::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return std::unexpected(error(ProfileFault::Unsafe, file + " is a symbolic link"));
    return std::unexpected(os_error(name, file, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(name, file, errno));
  if (!S_ISREG(info.st_mode))
    return std::unexpected(error(ProfileFault::Unsafe, file + " is not a regular file"));
  if (info.st_uid != ::geteuid())
    return std::unexpected(error(ProfileFault::Unsafe, file + " belongs to another user"));
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return std::unexpected(os_error(name, file, errno));
  return true;
}

// FileLength: the database file's size, and whether a log of changes lay beside it (after a
// crash), before SQLite opened it.
struct FileLength {
  std::uint64_t bytes = 0;
  bool log_present = false;
};

// open has to call this before open_database, because SQLite may fold the log back into the file
// or create a new one, and both answers would change.
ProfileResult<FileLength> file_length(std::string_view name, int directory) {
  struct stat info {};
  const std::string file = file_name(name, ".profile");
  if (::fstatat(directory, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(os_error(name, file, errno));
  }
  struct stat log {};
  const bool log_present =
      ::fstatat(directory, file_name(name, ".profile-wal").c_str(), &log, AT_SYMLINK_NOFOLLOW) == 0;
  return FileLength{.bytes = static_cast<std::uint64_t>(info.st_size), .log_present = log_present};
}

// whole_pages: SQLite only ever writes whole pages, and without a log every page it counts is
// in the file. A file cut anywhere else reads its missing end as zeros, which may be pages
// no one reads; it is refused all the same, as the damage it is.
bool whole_pages(sqlite3* db, const FileLength& length) {
  Stmt size = prepare(db, "PRAGMA page_size");
  Stmt count = prepare(db, "PRAGMA page_count");
  if (!size || !count || sqlite3_step(size.get()) != SQLITE_ROW || sqlite3_step(count.get()) != SQLITE_ROW) {
    return false;
  }
  const auto page = static_cast<std::uint64_t>(sqlite3_column_int64(size.get(), 0));
  const auto pages = static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0));
  if (page == 0 || length.bytes == 0 || length.bytes % page != 0) return false;
  // With 4096-byte pages and a count of 5 the file must have 20480 bytes. Beside a log it may be
  // shorter, say 12288, because the last pages can still be in the log.
  return length.log_present ? length.bytes <= pages * page : length.bytes == pages * page;
}

void sodium_ready() {
  // A library that cannot initialise has no safe random source; nothing can go on.
  if (sodium_init() < 0) {
    std::fputs("libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

}  // namespace

// Everything an open store holds. Members are destroyed in reverse order, so with the lock first
// the database closes before the lock is released, even without the destructor's explicit reset.
struct ProfileStore::State {
  Fd lock;
  Db db;
  Key key;
  Header header;
  std::uint64_t generation = 0;
};

// Returns the complaint, or nothing for a usable name. The name becomes part of file names, so '/'
// and '.' are excluded and it cannot lead out of the profile folder.
std::optional<std::string> profile_name_problem(std::string_view name) {
  if (name.empty()) return "profile name is empty";
  if (name.size() > kProfileNameMaxBytes) return "profile name longer than 64 characters";
  if (name.front() == '-') return "profile name may not begin with '-'";
  const bool allowed = std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!allowed) return "profile name may hold only letters, digits, '_' and '-'";
  return std::nullopt;
}

// A relative value counts as unset: with XDG_DATA_HOME as data and HOME as /home/u the result is
// /home/u/.local/share/velantra. open_directory refuses relative paths too.
ProfileResult<std::string> profile_directory(std::optional<std::string_view> xdg_data_home,
                                             std::optional<std::string_view> home) {
  if (xdg_data_home && xdg_data_home->starts_with('/'))
    return std::string(*xdg_data_home).append("/velantra");
  if (home && home->starts_with('/')) return std::string(*home).append("/.local/share/velantra");
  return std::unexpected(error(ProfileFault::NoDirectory,
                               "no folder for profiles: neither XDG_DATA_HOME nor HOME is an absolute path"));
}

ProfileResult<std::string> profile_directory_from_environment() {
  const auto variable = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return profile_directory(variable("XDG_DATA_HOME"), variable("HOME"));
}

KdfCost default_kdf_cost() noexcept {
  return KdfCost{.opslimit = crypto_pwhash_OPSLIMIT_MODERATE,
                 .memlimit_bytes = crypto_pwhash_MEMLIMIT_MODERATE};
}

ProfileStore::ProfileStore(std::unique_ptr<State> state, std::string name, std::string path) noexcept
    : state_(std::move(state)), name_(std::move(name)), path_(std::move(path)) {}

ProfileStore::~ProfileStore() {
  // The database closes (and its WAL is folded back) before the lock goes, so the next
  // holder finds a quiet file; the key wipes itself.
  if (state_) state_->db.reset();
}

// Takes no lock, so the answer can be out of date at once. A missing folder means false, other
// faults are errors, and a folder or file open to others is narrowed even by this query.
ProfileResult<bool> ProfileStore::exists(const std::string& directory, std::string_view name) {
  if (auto problem = profile_name_problem(name))
    return std::unexpected(error(ProfileFault::BadName, *problem));
  auto dir = open_directory(name, directory, false);
  if (!dir) {
    if (dir.error().fault == ProfileFault::NotFound) return false;
    return std::unexpected(std::move(dir.error()));
  }
  return check_file(name, dir->get());
}

ProfileResult<std::unique_ptr<ProfileStore>> ProfileStore::create(const std::string& directory,
                                                                  std::string_view name, ByteView passphrase,
                                                                  const ProfileContents& contents,
                                                                  KdfCost cost) {
  if (auto problem = profile_name_problem(name))
    return std::unexpected(error(ProfileFault::BadName, *problem));
  sodium_ready();
  auto dir = open_directory(name, directory, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The lock comes before the look at the file, so two processes creating the same name cannot
  // both find it free.
  auto lock = lock_profile(name, dir->get());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto there = check_file(name, dir->get());
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) {
    return std::unexpected(
        error(ProfileFault::Exists, std::string("profile ").append(name).append(" exists already")));
  }

  auto state = std::make_unique<State>();
  state->header.opslimit = std::clamp<std::uint64_t>(cost.opslimit, crypto_pwhash_OPSLIMIT_MIN, kMaxOpslimit);
  state->header.memlimit =
      std::clamp<std::uint64_t>(cost.memlimit_bytes, crypto_pwhash_MEMLIMIT_MIN, kMaxMemlimit);
  // A new salt for each profile gives different keys even for the same passphrase.
  randombytes_buf(state->header.salt.data(), state->header.salt.size());
  auto key = derive_key(passphrase, state->header);
  if (!key) return std::unexpected(error(ProfileFault::Io, "profile: not enough memory to derive the key"));
  state->key = std::move(*key);
  state->generation = 1;

  // Written whole beside its place, then renamed there: a crash leaves no half profile.
  const std::string fresh = file_name(name, ".profile.new");
  const std::string fresh_path = directory + "/" + fresh;
  (void)::unlinkat(dir->get(), fresh.c_str(), 0);
  {
    // O_EXCL makes sure the file is new, any leftover having just been removed. It is closed at
    // once: open_database does not create files, so this one has to exist already, with mode 0600.
    Fd file(::openat(dir->get(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return std::unexpected(os_error(name, fresh, errno));
  }
  // Failures from here to the rename go through this, so the unfinished file does not stay behind.
  const auto discard = [&](ProfileError why) {
    (void)::unlinkat(dir->get(), fresh.c_str(), 0);
    return std::unexpected(std::move(why));
  };
  {
    auto db = open_database(name, fresh_path, false);
    if (!db) return discard(std::move(db.error()));
    sqlite3* raw = db->get();
    // Tables, header and both rows share one transaction, begun here and committed after
    // write_state. The CHECK allows a single header row, which read_header requires.
    bool written =
        exec(raw,
             "BEGIN;"
             "CREATE TABLE header(id INTEGER PRIMARY KEY CHECK (id = 1), format INTEGER NOT NULL, "
             "kdf INTEGER NOT NULL, opslimit INTEGER NOT NULL, memlimit INTEGER NOT NULL, "
             "salt BLOB NOT NULL);"
             "CREATE TABLE sealed(slot INTEGER PRIMARY KEY, nonce BLOB NOT NULL, box BLOB NOT NULL);");
    Stmt insert = written ? prepare(raw,
                                    "INSERT INTO header(id, format, kdf, opslimit, memlimit, salt) "
                                    "VALUES (1, ?1, ?2, ?3, ?4, ?5)")
                          : nullptr;
    written = insert != nullptr;
    if (written) {
      const Header& h = state->header;
      sqlite3_bind_int64(insert.get(), 1, h.format);
      sqlite3_bind_int64(insert.get(), 2, h.kdf);
      sqlite3_bind_int64(insert.get(), 3, static_cast<std::int64_t>(h.opslimit));
      sqlite3_bind_int64(insert.get(), 4, static_cast<std::int64_t>(h.memlimit));
      sqlite3_bind_blob(insert.get(), 5, h.salt.data(), static_cast<int>(h.salt.size()), SQLITE_STATIC);
      written = sqlite3_step(insert.get()) == SQLITE_DONE;
    }
    written = written && write_state(raw, state->key, state->header, state->generation, contents, true) &&
              exec(raw, "COMMIT");
    if (!written)
      return discard(error(ProfileFault::Io, "profile " + std::string(name) + ": " + db_error(raw)));
  }
  {
    // The database is closed by now. Its contents must be on disk before the rename, or a crash
    // could leave the final name on an incomplete file.
    Fd file(::openat(dir->get(), fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || ::fsync(file.get()) != 0) return discard(os_error(name, fresh, errno));
  }
  const std::string file = file_name(name, ".profile");
  // RENAME_NOREPLACE fails if the name was taken meanwhile, so an existing profile is not
  // overwritten.
  if (::renameat2(dir->get(), fresh.c_str(), dir->get(), file.c_str(), RENAME_NOREPLACE) != 0) {
    return discard(os_error(name, file, errno));
  }
  (void)::fsync(dir->get());

  const std::string path = directory + "/" + file;
  // From here the profile exists under its final name, so an error is returned without discard.
  // WAL mode is switched on only now, in the place where the file will stay.
  auto db = open_database(name, path, true);
  if (!db) return std::unexpected(std::move(db.error()));
  state->db = std::move(*db);
  state->lock = std::move(*lock);
  return std::unique_ptr<ProfileStore>(new ProfileStore(std::move(state), std::string(name), path));
}

ProfileResult<ProfileStore::Opened> ProfileStore::open(const std::string& directory, std::string_view name,
                                                       ByteView passphrase) {
  if (auto problem = profile_name_problem(name))
    return std::unexpected(error(ProfileFault::BadName, *problem));
  sodium_ready();
  auto dir = open_directory(name, directory, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto lock = lock_profile(name, dir->get());
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto there = check_file(name, dir->get());
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return std::unexpected(error(ProfileFault::NotFound, std::string("no profile ").append(name)));

  const std::string path = directory + "/" + file_name(name, ".profile");
  auto on_disk = file_length(name, dir->get());
  if (!on_disk) return std::unexpected(std::move(on_disk.error()));
  auto db = open_database(name, path, true);
  if (!db) return std::unexpected(std::move(db.error()));
  sqlite3* raw = db->get();
  if (!whole_pages(raw, *on_disk)) return std::unexpected(damaged(name, "cut short"));
  {
    // The whole file is read back once: a page cut off or scrambled shows here, not later.
    Stmt check = prepare(raw, "PRAGMA quick_check");
    // A problem is also delivered as a row, so only the text ok counts as a pass.
    if (!check || sqlite3_step(check.get()) != SQLITE_ROW || !column_is_text(check.get(), 0, "ok")) {
      return std::unexpected(damaged(name, db_error(raw)));
    }
  }
  // One read transaction for header and rows: they come from one save.
  if (!exec(raw, "BEGIN")) return std::unexpected(damaged(name, db_error(raw)));
  const std::optional<Header> header = read_header(raw);
  if (!header) return std::unexpected(damaged(name, "no header"));
  if (header->format != kStoreFormat) return std::unexpected(damaged(name, "unknown format"));
  // The header is not yet authenticated, and its numbers would otherwise go straight into the
  // derivation.
  if (header->kdf != crypto_pwhash_ALG_ARGON2ID13 || header->opslimit < crypto_pwhash_OPSLIMIT_MIN ||
      header->opslimit > kMaxOpslimit || header->memlimit < crypto_pwhash_MEMLIMIT_MIN ||
      header->memlimit > kMaxMemlimit) {
    return std::unexpected(damaged(name, "key derivation parameters out of range"));
  }
  auto rows = read_sealed(raw);
  (void)exec(raw, "COMMIT");
  if (!rows) return std::unexpected(damaged(name, "records missing or extra"));

  auto key = derive_key(passphrase, *header);
  if (!key) return std::unexpected(error(ProfileFault::Io, "profile: not enough memory to derive the key"));
  const auto check = open_sealed(*key, rows->first, associated_data(*header, kCheckSlot, 0));
  // A tag mismatch cannot tell a wrong passphrase from an altered header or check row; all of them
  // end here. The length is tested before the comparison and before the number behind the text is
  // read.
  if (!check || check->size() != kCheckText.size() + 8 ||
      !std::equal(kCheckText.begin(), kCheckText.end(), check->data())) {
    return std::unexpected(
        error(ProfileFault::WrongPassphrase, std::string("wrong passphrase for profile ").append(name)));
  }
  std::uint64_t generation = 0;
  // Lowest byte first: 2, 1 and six zeros give 2 + 256 = 258. Each byte is widened before the
  // shift, as an int could not hold a shift by 56.
  for (int i = 0; i < 8; ++i) generation |= std::uint64_t{check->data()[kCheckText.size() + i]} << (8 * i);

  const auto state_plain = open_sealed(*key, rows->second, associated_data(*header, kStateSlot, generation));
  // The key has proved right by now, so a failure here is damage and not a wrong passphrase.
  if (!state_plain) return std::unexpected(damaged(name, "the state does not match its check"));
  if (state_plain->size() < 4) return std::unexpected(damaged(name, "state cut short"));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{state_plain->data()[i]} << (8 * i);
  // The first 4 bytes hold the length itself, so a state of 4096 bytes can carry at most 4092. The
  // size test above keeps the subtraction from wrapping.
  if (length > state_plain->size() - 4) return std::unexpected(damaged(name, "state cut short"));
  auto contents = decode_profile(state_plain->view().subspan(4, length));
  if (!contents) return std::unexpected(damaged(name, contents.error()));

  // Until here lock and database belong to local variables, so each early return closes the
  // database and then frees the lock.
  auto state = std::make_unique<State>();
  state->lock = std::move(*lock);
  state->db = std::move(*db);
  state->key = std::move(*key);
  state->header = *header;
  state->generation = generation;
  return Opened{
      .store = std::unique_ptr<ProfileStore>(new ProfileStore(std::move(state), std::string(name), path)),
      .contents = std::move(*contents)};
}

ProfileResult<void> ProfileStore::save(const ProfileContents& contents) {
  sqlite3* raw = state_->db.get();
  const std::uint64_t next = state_->generation + 1;
  // IMMEDIATE takes the write lock at the start, so a conflict shows before any sealing is done.
  if (!exec(raw, "BEGIN IMMEDIATE")) {
    return std::unexpected(error(ProfileFault::Io, "profile " + name_ + ": " + db_error(raw)));
  }
  if (!write_state(raw, state_->key, state_->header, next, contents, false) || !exec(raw, "COMMIT")) {
    // Copied before ROLLBACK, which would replace the message.
    std::string why = db_error(raw);
    (void)exec(raw, "ROLLBACK");
    return std::unexpected(error(ProfileFault::Io, "profile " + name_ + ": " + why));
  }
  // Advanced only after the commit, so memory and file agree; a failed save leaves the old number,
  // and the next attempt uses the same one again with fresh nonces.
  state_->generation = next;
  return {};
}

}  // namespace kelvor
