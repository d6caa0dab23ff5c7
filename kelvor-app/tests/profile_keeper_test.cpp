/*
 * Checks that a profile's contents give stable keys, and that an application's state survives the
 * way into a profile and back. Keys made from the contents are compared between calls and handed
 * to a connection worker. Nicknames, channels, peer keys and log positions are gathered into a
 * book and restored into a second, empty application. The last test runs the same book through a
 * keeper to a temporary folder on disk.
 */
#include "kelvor/profile_keeper.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velantra_pqc/kem.hpp"
#include "velantra_testing/net.hpp"

namespace kelvor {
namespace {

namespace fs = std::filesystem;

constexpr KdfCost kTestCost{.opslimit = 1, .memlimit_bytes = 8192};
// 62 digits plus 2 make the 64 hexadecimal digits of a full identity.
const std::string kPeerHex = std::string(62, 'a') + "01";

// The view points into a static string, so it stays valid after the return.
velantra_pqc::ByteView pass() {
  static constexpr std::string_view kText = "keeper passphrase";
  return {reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size()};
}

App idle_app() {
  return App(SharedCells::make(), "127.0.0.1", AppServices{});
}

TEST(ProfileKeeper, a_profile_gives_the_same_keys_every_time) {
  const ProfileContents contents = fresh_profile();
  const auto first = own_keys_of(contents);
  const auto again = own_keys_of(contents);
  ASSERT_TRUE(first && again);
  EXPECT_EQ((*first)->identity->identity(), (*again)->identity->identity());
  EXPECT_EQ((*first)->kem.public_key, (*again)->kem.public_key);
  EXPECT_EQ((*first)->kem.public_key.bytes.size(), 1568u);
  // The secret key's bytes are the stored seed itself, so keeping the seed is enough to get the
  // pair back.
  EXPECT_TRUE(velantra_pqc::ct_equal((*first)->kem.secret_key.bytes(), contents.kem_seed.view()));
  // Two fresh profiles are two people.
  EXPECT_NE((*own_keys_of(fresh_profile()))->identity->identity(), (*first)->identity->identity());

  ProfileContents invalid;  // all zeros: not a secp256k1 secret key
  EXPECT_FALSE(own_keys_of(invalid));
}

TEST(ProfileKeeper, the_worker_uses_the_kept_keys) {
  velantra_testing::RefusingPort refusing;
  const RelayConfig config{.host = "127.0.0.1", .tcp_port = refusing.port(), .tarn_port = refusing.port()};
  const auto keys = own_keys_of(fresh_profile());
  ASSERT_TRUE(keys);
  const SharedCells cells = SharedCells::make();
  // Both ports refuse, so no connection comes about; the cells must hold the kept identity and
  // public key all the same, not a pair from make_kem_keypair.
  run_connection_worker(config, cells, TransportPolicy::SecureThenPlain, make_kem_keypair, {}, *keys);
  EXPECT_EQ(cells.identity_slot->get(), identity_text((*keys)->identity->identity()));
  EXPECT_EQ(cells.own_kem_public_key->get(), (*keys)->kem.public_key.bytes);
}

TEST(ProfileKeeper, the_book_goes_into_the_profile_and_comes_back) {
  App app = idle_app();
  ASSERT_TRUE(app.nicknames.set(kPeerHex, "Peer"));
  app.select_channel("news");
  brisel::Identity peer{};
  peer.fill(0xAB);
  (void)app.keys.observe(peer, brisel::Bytes(1568, 1));
  (void)app.keys.observe(peer, brisel::Bytes(1568, 2));  // a change waiting for the user
  // This peer has one key and the user trusts it, so its record must come back verified beside the
  // other one, whose change is still open.
  brisel::Identity trusted{};
  trusted.fill(0x12);
  (void)app.keys.observe(trusted, brisel::Bytes(1568, 3));
  (void)app.keys.trust(trusted);

  // Where the relay's log was read up to.
  const brisel::Conversation news{.direct = false, .channel = "news", .peer = {}};
  const brisel::LogPosition at{.epoch = 77, .sequence = 12};
  app.cells.delivery->update([&](brisel::DeliveryTracker& tracker) { tracker.restore(news, at); });

  const ProfileBook book = book_of(app);
  EXPECT_EQ(book.nicknames.at(kPeerHex), "Peer");
  EXPECT_EQ(book.joined, std::vector<std::string>{"news"});
  ASSERT_EQ(book.peers.size(), 2u);
  EXPECT_EQ(book.positions, (std::vector<KeptPosition>{{news, at}}));
  // A connection of the next run resumes there: asked for what follows, not for all of it.
  EXPECT_EQ(positions_of(book), (DeliveryPositions{{news, at}}));
  brisel::DeliveryTracker next_run;
  for (const auto& [conversation, position] : positions_of(book)) next_run.restore(conversation, position);
  // The known position takes the place of the 50: the request starts after epoch 77, sequence 12,
  // and carries limit 0.
  const auto resume = next_run.resume_from(news, 50);
  ASSERT_TRUE(resume.has_value());
  EXPECT_EQ(resume->after, at);
  EXPECT_EQ(resume->limit, 0u);

  App later = idle_app();
  restore_book(later, book);
  EXPECT_EQ(later.nicknames.find(kPeerHex), "Peer");
  EXPECT_TRUE(later.keys.change_pending(peer));
  // The accepted key is still the first one, filled with 1; saving and restoring must not accept
  // the second on the user's behalf.
  EXPECT_EQ(later.keys.find(peer)->accepted, brisel::Bytes(1568, 1));
  EXPECT_TRUE(later.keys.find(trusted)->verified);
  // The first key seen in the earlier run still counts: another one is a change.
  EXPECT_EQ(later.keys.observe(trusted, brisel::Bytes(1568, 4)), KeyNews::Changed);
}

TEST(ProfileKeeper, saves_when_the_book_changed_and_only_then) {
  // mkdtemp writes the final name over the X's, so it needs a buffer it can change, and pattern
  // names the real folder afterwards.
  std::string pattern = (fs::temp_directory_path() / "keeper-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern + "/velantra";
  {
    ProfileContents contents = fresh_profile();
    auto store = ProfileStore::create(dir, "me", pass(), contents, kTestCost);
    ASSERT_TRUE(store) << store.error().text;
    ProfileKeeper keeper(std::move(*store), std::move(contents));
    App app = idle_app();
    // The store was created from these contents and the application holds nothing yet, so there is
    // no difference to write.
    EXPECT_EQ(keeper.sync(app), false);
    ASSERT_TRUE(app.nicknames.set(kPeerHex, "Friend"));
    EXPECT_EQ(keeper.sync(app), true);
    EXPECT_EQ(keeper.sync(app), false);
    app.select_channel("sport");
    EXPECT_EQ(keeper.sync(app), true);
  }
  // The keeper and the store it owns ended with the block above, so the profile is free to be
  // opened again.
  auto opened = ProfileStore::open(dir, "me", pass());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->contents.book.nicknames.at(kPeerHex), "Friend");
  EXPECT_EQ(opened->contents.book.joined, std::vector<std::string>{"sport"});
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace kelvor
