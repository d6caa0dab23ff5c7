#include "brisel/peer_keys.hpp"

#include <gtest/gtest.h>

namespace brisel {
namespace {

Identity id_of(std::uint8_t n) {
  Identity id{};
  id[0] = n;
  return id;
}

Bytes key_of(std::size_t size, std::uint8_t fill) {
  return Bytes(size, fill);
}

TEST(PeerKeyStore, a_stranger_churning_identities_cannot_grow_it_nor_push_out_kept_keys) {
  PeerKeyStore store({.max_keys = 8, .max_bytes = 1000, .max_kept = 2});
  ASSERT_TRUE(store.keep(id_of(1)));  // a conversation's peer, before its key arrives
  store.put(id_of(1), key_of(100, 1));
  // Announcements for made-up identities, each as large as allowed, again and again.
  for (int i = 0; i < 1000; ++i) {
    store.put(id_of(static_cast<std::uint8_t>(10 + i % 200)), key_of(i % 2 == 0 ? 300 : 50, 2));
    ASSERT_LE(store.size(), 8u);
    ASSERT_LE(store.bytes(), 1000u);
  }
  EXPECT_EQ(store.get(id_of(1)), key_of(100, 1));
  // A key larger than the whole store is not taken from a stranger.
  store.put(id_of(250), key_of(1001, 3));
  EXPECT_FALSE(store.get(id_of(250)));
  // The kept marks are bounded too.
  EXPECT_TRUE(store.keep(id_of(2)));
  EXPECT_TRUE(store.keep(id_of(1)));  // marked already
  EXPECT_FALSE(store.keep(id_of(3)));
}

TEST(PeerKeyStore, the_least_recently_used_key_goes_first) {
  PeerKeyStore store({.max_keys = 3, .max_bytes = 1000, .max_kept = 1});
  store.put(id_of(1), key_of(10, 1));
  store.put(id_of(2), key_of(10, 2));
  store.put(id_of(3), key_of(10, 3));
  ASSERT_TRUE(store.get(id_of(1)));  // used: now the most recent
  store.put(id_of(4), key_of(10, 4));
  EXPECT_FALSE(store.get(id_of(2)));
  // A newer key for an owner replaces the older one, and its bytes are counted once.
  store.put(id_of(3), key_of(20, 5));
  EXPECT_EQ(store.get(id_of(3)), key_of(20, 5));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.bytes(), 40u);
  // Bytes bound the store as well as the count: the two least recently used go, the key
  // used last stays.
  store.put(id_of(5), key_of(975, 6));
  EXPECT_EQ(store.bytes(), 995u);
  EXPECT_EQ(store.all().size(), 2u);
  EXPECT_TRUE(store.get(id_of(3)));
}

}  // namespace
}  // namespace brisel
