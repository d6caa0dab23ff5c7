/*
 * Checks a pool that a background thread keeps stocked by calling a maker function, while the
 * tests take values out again. Because refilling runs beside the test, a case that needs an exact
 * state first blocks in wait_until_full and asserts that it succeeded. The values are numbered,
 * watched through weak pointers or compared by public key, so that a duplicate or a kept copy
 * becomes visible.
 */
#include "kelvor_relay/ready_pool.hpp"

#include <gtest/gtest.h>
#include <tarn/connection.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvor_relay {
namespace {

using namespace std::chrono_literals;

// Bounds the waits, so a pool that never fills fails its test instead of hanging it.
constexpr auto kPatience = 10s;

// Numbered values, so a value handed out twice (or one lost) shows in the numbers.
struct Counter {
  std::atomic<int> made{0};
  // The callable keeps a pointer to this Counter, so the Counter must outlive the pool; the tests
  // declare it first, which destroys it last. fetch_add returns the old count, so values start at
  // 0 and made equals how many were made.
  std::function<std::optional<int>()> maker() {
    return [this] { return std::optional(made.fetch_add(1)); };
  }
};

TEST(ReadyPool, fills_to_capacity_and_refills_after_each_take) {
  Counter counter;
  std::atomic<int> full_notices{0};
  ReadyPool<int> pool(3, counter.maker(), [&] { ++full_notices; });
  ASSERT_TRUE(pool.wait_until_full(std::chrono::steady_clock::now() + kPatience));
  EXPECT_EQ(pool.ready(), 3u);

  // Oldest first; the thread makes a replacement for each one taken, never more.
  for (int expected = 0; expected < 10; ++expected) {
    const auto v = pool.take();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, expected);
    ASSERT_TRUE(pool.wait_until_full(std::chrono::steady_clock::now() + kPatience));
  }
  // Three to fill the pool and one for each of ten takes; the last wait ensures the tenth
  // replacement is counted.
  EXPECT_EQ(counter.made.load(), 13);
  EXPECT_EQ(full_notices.load(), 1);
}

TEST(ReadyPool, hands_each_value_out_once_to_concurrent_takers) {
  Counter counter;
  ReadyPool<int> pool(8, counter.maker());
  constexpr int kWanted = 400;
  std::mutex seen_mutex;
  std::vector<int> seen;
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < 4; ++t) {
      takers.emplace_back([&] {
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        // Testing and counting are separate steps, so with 399 taken all four threads can still
        // pass and reach 403; hence the check below asks for at least kWanted.
        while (taken.load() < kWanted && std::chrono::steady_clock::now() < give_up) {
          if (auto v = pool.take()) {
            ++taken;
            std::lock_guard lock(seen_mutex);
            seen.push_back(*v);
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
  }
  // The jthreads joined when their block ended, so seen needs no lock here.
  ASSERT_GE(seen.size(), static_cast<std::size_t>(kWanted));
  const std::set<int> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size()) << "a value was handed out twice";
}

TEST(ReadyPool, without_capacity_every_take_misses) {
  Counter counter;
  ReadyPool<int> pool(0, counter.maker());
  EXPECT_FALSE(pool.take());
  EXPECT_EQ(counter.made.load(), 0);
}

TEST(ReadyPool, keeps_no_copy_of_what_it_hands_out_and_frees_the_rest) {
  // Every value made is watched; the pool must hold the only owner of those it has not
  // handed out, and none of those it has.
  std::mutex made_mutex;
  std::vector<std::weak_ptr<int>> made;
  {
    ReadyPool<std::shared_ptr<int>> pool(2, [&] {
      auto v = std::make_shared<int>(7);
      std::lock_guard lock(made_mutex);
      made.push_back(v);
      return std::optional(v);
    });
    ASSERT_TRUE(pool.wait_until_full(std::chrono::steady_clock::now() + kPatience));
    auto taken = pool.take();
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(taken->use_count(), 1);
    ASSERT_TRUE(pool.wait_until_full(std::chrono::steady_clock::now() + kPatience));
  }
  std::lock_guard lock(made_mutex);
  // Two to fill the pool and one to replace the value taken.
  ASSERT_GE(made.size(), 3u);
  for (const auto& w : made) EXPECT_TRUE(w.expired());
}

// The relay's use: every handshake gets a key pair no other handshake has seen.
TEST(ReadyPool, hands_out_signing_identities_each_with_its_own_key) {
  ReadyPool<tarn::SigningIdentity> pool(2, []() -> std::optional<tarn::SigningIdentity> {
    auto made = tarn::make_signing_identity();
    if (!made) return std::nullopt;
    return std::move(*made);
  });
  std::set<std::string> public_keys;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.wait_until_full(std::chrono::steady_clock::now() + kPatience));
    auto identity = pool.take();
    ASSERT_TRUE(identity);
    ASSERT_TRUE(identity->certificate());
    const auto& key = identity->keypair().public_key.bytes;
    public_keys.emplace(key.begin(), key.end());
  }
  EXPECT_EQ(public_keys.size(), 4u);
}

}  // namespace
}  // namespace kelvor_relay
