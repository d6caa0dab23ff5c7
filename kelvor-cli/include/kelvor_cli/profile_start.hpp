#pragma once

// Opening the terminal client's profile before it connects: the passphrase asked for (twice
// for a new profile) or read from a file descriptor, the profile created or opened, and what
// the session needs of it.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kelvor/profile_keeper.hpp"
#include "kelvor/profile_store.hpp"
#include "kelvor_cli/options.hpp"

namespace kelvor_cli {

struct ProfileStart {
  std::unique_ptr<kelvor::ProfileKeeper> keeper;
  // The kept identity and key pair, for the connection worker.
  std::shared_ptr<const kelvor::OwnKeys> keys;
  // What the earlier runs built up, for the model to take back.
  kelvor::ProfileBook book;
  bool created = false;
};

// start_profile opens the profile name in directory, or creates it with a fresh identity
// when there is none. The passphrase comes from passphrase_fd when given (one line), else from
// the terminal; a new profile's is asked twice and must match. The passphrase is wiped once
// the key is derived. Errors: one line for the user (the store's text, or why no passphrase
// could be had).
[[nodiscard]] std::expected<ProfileStart, std::string> start_profile(const std::string& directory,
                                                                     const std::string& name,
                                                                     std::optional<int> passphrase_fd);

// start_profile: the options' profile, in the folder the environment names.
[[nodiscard]] std::expected<ProfileStart, std::string> start_profile(const Options& options);

}  // namespace kelvor_cli
