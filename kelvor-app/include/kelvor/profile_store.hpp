#pragma once

// The opt-in profile on disk: one SQLite database per profile in the user's data directory,
// whose every record is sealed (XChaCha20-Poly1305) under a key derived from the passphrase
// with Argon2id. Without a profile nothing here runs and nothing is written.
//
// Files, in $XDG_DATA_HOME/velantra/ (else ~/.local/share/velantra/; the folder 0700):
//   NAME.profile        the database (0600), in WAL mode while open (NAME.profile-wal, -shm)
//   NAME.lock           empty; an flock on it marks the profile open in one process
// Tables:
//   header(id = 1, format, kdf, opslimit, memlimit, salt)   the derivation's parameters, clear
//   sealed(slot, nonce, box)                                 slot 1: check, slot 2: state
// Every change rewrites both sealed rows in one transaction: the check holds a counter of
// saves, and the state (the encoded profile, padded) is sealed with that counter and the
// header in its associated data. So a wrong passphrase fails on the check and changes
// nothing; a changed header, a state from another save, a dropped row or a flipped byte fails
// to open and nothing is loaded. The file shows only the padded size of the whole state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvor/profile.hpp"
#include "velantra_pqc/secure.hpp"

namespace kelvor {

// VELANTRA_PROFILE names the profile when --profile is not given.
inline constexpr std::string_view kProfileEnvironmentVariable = "VELANTRA_PROFILE";
inline constexpr std::size_t kProfileNameMaxBytes = 64;

enum class ProfileFault {
  BadName,          // not a profile name
  NoDirectory,      // neither XDG_DATA_HOME nor HOME gives a data directory
  Io,               // the file system refused
  Unsafe,           // a symbolic link, or a file or folder of another user, where the profile goes
  InUse,            // another process (or another store in this one) has the profile open
  Exists,           // create: there is a profile of that name already
  NotFound,         // open: there is no profile of that name
  WrongPassphrase,  // the check record does not open with the key the passphrase gives
  Damaged,          // the file is cut short, altered or not a profile: nothing was loaded
};

struct ProfileError {
  ProfileFault fault;
  std::string text;
};

template <class T>
using ProfileResult = std::expected<T, ProfileError>;

// profile_name_problem: why name cannot name a profile; nothing when it can. A name is 1 to
// 64 ASCII letters, digits, '_' and '-', not beginning with '-': a file name in every file
// system, never a path, and safe to print.
[[nodiscard]] std::optional<std::string> profile_name_problem(std::string_view name);

// profile_directory: where profiles live, from the values of XDG_DATA_HOME and HOME: the
// first one that is an absolute path, with "/velantra" (or "/.local/share/velantra" for HOME)
// after it. A relative XDG_DATA_HOME is ignored, as the XDG rules say. Error NoDirectory.
[[nodiscard]] ProfileResult<std::string> profile_directory(std::optional<std::string_view> xdg_data_home,
                                                           std::optional<std::string_view> home);
// profile_directory_from_environment: profile_directory with the process environment.
[[nodiscard]] ProfileResult<std::string> profile_directory_from_environment();

// The Argon2id cost of a new profile. A profile keeps its own cost in its header.
struct KdfCost {
  std::uint64_t opslimit = 0;
  std::size_t memlimit_bytes = 0;
};

// default_kdf_cost: libsodium's moderate setting, 3 passes over 256 MiB: under a second on a
// desktop, once per start.
[[nodiscard]] KdfCost default_kdf_cost() noexcept;

class ProfileStore {
 public:
  struct Opened;

  // exists: whether directory holds a profile file of that name (a symbolic link there is
  // Unsafe, not a profile). Errors BadName, Unsafe, Io.
  [[nodiscard]] static ProfileResult<bool> exists(const std::string& directory, std::string_view name);

  // create makes the folder (0700) when missing, writes a new profile holding contents under
  // a fresh salt and the passphrase, and returns it open and locked. The file appears whole
  // or not at all: it is written beside its place and renamed there. Errors BadName, Io,
  // Unsafe, InUse, Exists. cost below libsodium's minimum is taken as that minimum.
  [[nodiscard]] static ProfileResult<std::unique_ptr<ProfileStore>> create(const std::string& directory,
                                                                           std::string_view name,
                                                                           velantra_pqc::ByteView passphrase,
                                                                           const ProfileContents& contents,
                                                                           KdfCost cost = default_kdf_cost());

  // open locks the profile and loads it: the store and what it holds. Errors BadName, Io,
  // Unsafe, InUse, NotFound, WrongPassphrase, Damaged; on any of them the file is unchanged.
  [[nodiscard]] static ProfileResult<Opened> open(const std::string& directory, std::string_view name,
                                                  velantra_pqc::ByteView passphrase);

  // save replaces what the profile holds with contents, in one transaction: after a crash
  // the profile opens with this state or the one before, never a mix. Error Io (or Damaged
  // when the file stopped being a profile underneath); the stored state is then unchanged.
  [[nodiscard]] ProfileResult<void> save(const ProfileContents& contents);

  // ~ProfileStore closes the database, wipes the key and releases the lock.
  ~ProfileStore();
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // path: the database file.
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  struct State;

 private:
  ProfileStore(std::unique_ptr<State> state, std::string name, std::string path) noexcept;

  std::unique_ptr<State> state_;
  std::string name_;
  std::string path_;
};

struct ProfileStore::Opened {
  std::unique_ptr<ProfileStore> store;
  ProfileContents contents;
};

}  // namespace kelvor
