/*
 * Moves the lasting part of the app's state into and out of a profile, and saves it when it has
 * changed. A new profile starts with random secrets, from which the usable keys are derived. On
 * sync the app's nicknames, channels, peers and delivery positions are collected into a book,
 * compared with the one saved last, and written through the store if they differ.
 */
#include "kelvor/profile_keeper.hpp"

#include <utility>

#include "kelvor/identity.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {

ProfileContents fresh_profile() {
  ProfileContents contents;
  // About one draw in 2^128 is not a valid secret key; draw again then.
  do {
    velantra_pqc::random_bytes(contents.identity_secret.span());
  } while (IdentityKey::from_secret(contents.identity_secret.view()) == nullptr);
  velantra_pqc::random_bytes(contents.kem_seed.span());
  return contents;
}

std::expected<std::shared_ptr<const OwnKeys>, std::string> own_keys_of(const ProfileContents& contents) {
  std::shared_ptr<const IdentityKey> identity = IdentityKey::from_secret(contents.identity_secret.view());
  if (!identity) return std::unexpected(std::string("profile: the identity secret is not a valid key"));
  // The key pair is computed from the stored seed, so the same profile yields the same pair each
  // time.
  auto kem =
      velantra_pqc::kem::keypair_from_seed(velantra_pqc::KemLevel::MlKem1024, contents.kem_seed.view());
  if (!kem) return std::unexpected("profile: " + kem.error().diagnostic());
  return std::make_shared<const OwnKeys>(OwnKeys{.identity = std::move(identity), .kem = std::move(*kem)});
}

ProfileBook book_of(const App& app) {
  ProfileBook book;
  for (const auto& [identity, name] : app.nicknames.entries()) book.nicknames.emplace(identity, name);
  book.joined = app.cells.joined->get();
  for (auto& [identity, record] : app.keys.records()) {
    book.peers.push_back(KeptPeer{.identity = identity,
                                  .accepted_key = std::move(record.accepted),
                                  .changed_key = std::move(record.changed),
                                  .verified = record.verified});
  }
  for (auto& [conversation, position] :
       app.cells.delivery->update([](brisel::DeliveryTracker& tracker) { return tracker.positions(); })) {
    book.positions.push_back(KeptPosition{.conversation = std::move(conversation), .position = position});
  }
  return book;
}

DeliveryPositions positions_of(const ProfileBook& book) {
  DeliveryPositions out;
  for (const KeptPosition& kept : book.positions) out.emplace_back(kept.conversation, kept.position);
  return out;
}

// Nicknames and peer keys are put back here; joined channels and positions are not touched, and
// positions_of converts the latter separately.
void restore_book(App& app, const ProfileBook& book) {
  for (const auto& [identity, name] : book.nicknames) (void)app.nicknames.set(identity, name);
  for (const KeptPeer& peer : book.peers) {
    app.keys.restore(
        peer.identity,
        PeerKeyRecord{.accepted = peer.accepted_key, .changed = peer.changed_key, .verified = peer.verified});
  }
}

ProfileResult<bool> ProfileKeeper::sync(const App& app) {
  return keep(book_of(app));
}

ProfileResult<bool> ProfileKeeper::keep(ProfileBook book) {
  // False means there was nothing to write, true that the book was saved.
  if (book == contents_.book) return false;
  // The swap puts the new book where save reads it and holds the old one in the parameter, so
  // undoing it needs no copy.
  std::swap(book, contents_.book);
  if (auto saved = store_->save(contents_); !saved) {
    // What was saved last stays the reference, so the change is tried again.
    std::swap(book, contents_.book);
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

}  // namespace kelvor
