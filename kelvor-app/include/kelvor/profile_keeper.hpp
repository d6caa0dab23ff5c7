#pragma once

// Between a kept profile and the application model: a new profile's secrets, the keys a
// profile gives the connection worker, and what the model built up, taken into the profile
// and saved whenever it changed, and put back at the next start.

#include <expected>
#include <memory>
#include <string>

#include "kelvor/app.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/profile.hpp"
#include "kelvor/profile_store.hpp"

namespace kelvor {

// fresh_profile: a new identity secret (one libsecp256k1 accepts) and ML-KEM-1024 seed from
// the operating system's random source, and an empty book. A failing source is fatal.
[[nodiscard]] ProfileContents fresh_profile();

// own_keys_of: the identity key and ML-KEM-1024 key pair the profile's secrets give. An error
// when they are not valid keys (which a sealed profile never holds).
[[nodiscard]] std::expected<std::shared_ptr<const OwnKeys>, std::string> own_keys_of(
    const ProfileContents& contents);

// book_of: what the model holds that a profile keeps: nicknames, joined channels, the key
// book.
[[nodiscard]] ProfileBook book_of(const App& app);

// positions_of: a kept book's delivery positions, for AppServices::delivery_positions.
[[nodiscard]] DeliveryPositions positions_of(const ProfileBook& book);

// restore_book puts a kept book's nicknames and key records into the model; the joined
// channels go to App::start (AppServices::joined) so that the first connection has them.
// A nickname the model refuses now is left out.
void restore_book(App& app, const ProfileBook& book);

// ProfileKeeper owns an open profile and what was saved in it last.
class ProfileKeeper {
 public:
  ProfileKeeper(std::unique_ptr<ProfileStore> store, ProfileContents contents) noexcept
      : store_(std::move(store)), contents_(std::move(contents)) {}

  // sync saves the model's book when it differs from the one saved last; true when it saved.
  // On an error the profile keeps its last state, and the next sync tries again.
  [[nodiscard]] ProfileResult<bool> sync(const App& app);
  // keep is sync with the book already taken from the model (book_of), for a thread other
  // than the model's to save it.
  [[nodiscard]] ProfileResult<bool> keep(ProfileBook book);

  [[nodiscard]] const ProfileContents& contents() const noexcept { return contents_; }
  [[nodiscard]] const ProfileStore& store() const noexcept { return *store_; }

 private:
  std::unique_ptr<ProfileStore> store_;
  ProfileContents contents_;
};

}  // namespace kelvor
