/*
 * Gets a session its profile, by unlocking the stored one or creating it when none exists under
 * that name. Both paths obtain a passphrase, derive the own keys from the profile contents, and
 * hand store and contents to a keeper, which the session later uses to save changes. Any failure
 * comes back as text for the user.
 */
#include "kelvor_cli/profile_start.hpp"

#include <utility>

#include "kelvor_cli/passphrase.hpp"

namespace kelvor_cli {
namespace {

using Passphrase = std::expected<velantra_pqc::SecretBytes, std::string>;

// A given descriptor is read without a prompt; otherwise the terminal is asked, with echo off.
Passphrase get_passphrase(std::optional<int> fd, const std::string& prompt) {
  if (fd) return read_passphrase_line(*fd);
  return ask_passphrase(prompt);
}

}  // namespace

std::expected<ProfileStart, std::string> start_profile(const std::string& directory, const std::string& name,
                                                       std::optional<int> passphrase_fd) {
  auto there = kelvor::ProfileStore::exists(directory, name);
  if (!there) return std::unexpected(std::move(there.error().text));

  ProfileStart start;
  if (*there) {
    Passphrase passphrase = get_passphrase(passphrase_fd, "Passphrase for profile " + name + ": ");
    if (!passphrase) return std::unexpected(std::move(passphrase.error()));
    auto opened = kelvor::ProfileStore::open(directory, name, passphrase->view());
    if (!opened) return std::unexpected(std::move(opened.error().text));
    // The book is copied and the keys are derived before the contents move into the keeper below.
    start.book = opened->contents.book;
    auto keys = kelvor::own_keys_of(opened->contents);
    if (!keys) return std::unexpected(std::move(keys.error()));
    start.keys = std::move(*keys);
    start.keeper =
        std::make_unique<kelvor::ProfileKeeper>(std::move(opened->store), std::move(opened->contents));
    return start;
  }

  Passphrase passphrase = get_passphrase(passphrase_fd, "New passphrase for profile " + name + ": ");
  if (!passphrase) return std::unexpected(std::move(passphrase.error()));
  // Only a typed passphrase is asked for twice, since a typing mistake would lock the new profile;
  // a descriptor supplies it once.
  if (!passphrase_fd) {
    Passphrase again = ask_passphrase("Repeat the passphrase: ");
    if (!again) return std::unexpected(std::move(again.error()));
    if (!velantra_pqc::ct_equal(passphrase->view(), again->view())) {
      return std::unexpected(std::string("the passphrases differ; the profile was not created"));
    }
  }
  kelvor::ProfileContents contents = kelvor::fresh_profile();
  // Keys come before the store is created, so a failure here leaves no profile behind.
  auto keys = kelvor::own_keys_of(contents);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto store = kelvor::ProfileStore::create(directory, name, passphrase->view(), contents);
  if (!store) return std::unexpected(std::move(store.error().text));
  start.keys = std::move(*keys);
  start.keeper = std::make_unique<kelvor::ProfileKeeper>(std::move(*store), std::move(contents));
  // Lets the session announce the new identity; the book stays as default-constructed.
  start.created = true;
  return start;
}

// Requires a profile name in the options and takes the directory from the environment.
std::expected<ProfileStart, std::string> start_profile(const Options& options) {
  if (!options.profile) return std::unexpected(std::string("no profile named"));
  auto directory = kelvor::profile_directory_from_environment();
  if (!directory) return std::unexpected(std::move(directory.error().text));
  return start_profile(*directory, *options.profile, options.passphrase_fd);
}

}  // namespace kelvor_cli
