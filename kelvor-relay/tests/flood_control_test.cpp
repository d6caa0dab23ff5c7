#include "kelvor_relay/flood_control.hpp"

#include <gtest/gtest.h>

namespace kelvor_relay {
namespace {

using namespace std::chrono_literals;

// A clock of the test's own: a fixed start and offsets from it.
const FloodClock::time_point kStart = FloodClock::time_point(1000h);

FloodClock::time_point at(FloodClock::duration offset) {
  return kStart + offset;
}

TEST(TokenBucket, a_full_bucket_gives_its_burst_then_one_token_per_interval) {
  TokenBucket bucket(50, 500, kStart);  // one token every 20 ms
  EXPECT_EQ(bucket.tokens(kStart), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(bucket.try_take(kStart)) << i;
  EXPECT_FALSE(bucket.try_take(kStart));
  EXPECT_EQ(bucket.time_until_token(kStart), 20ms);
  // A refused take costs nothing: the token still comes after 20 ms.
  EXPECT_FALSE(bucket.try_take(at(19ms)));
  EXPECT_EQ(bucket.time_until_token(at(19ms)), 1ms);
  EXPECT_TRUE(bucket.try_take(at(20ms)));
  EXPECT_FALSE(bucket.try_take(at(20ms)));
  // Ten seconds of quiet refill the whole burst, and no more.
  EXPECT_EQ(bucket.tokens(at(10s + 20ms)), 500u);
  EXPECT_EQ(bucket.tokens(at(1h)), 500u);
  EXPECT_EQ(bucket.time_until_token(at(1h)), 0ns);
}

TEST(TokenBucket, a_steady_sender_at_the_rate_is_never_refused) {
  const struct {
    const char* name;
    std::uint32_t rate;
    std::uint32_t burst;
    FloodClock::duration gap;  // between two messages
    bool ever_refused;
  } cases[] = {
      {"exactly the rate, burst of one", 50, 1, 20ms, false},
      {"just under the rate", 50, 1, 21ms, false},
      {"just over the rate, burst of one", 50, 1, 19ms, true},
      {"just over the rate, a burst absorbs ten seconds", 50, 500, 19ms, false},
      {"a thousand per second", 1000, 1, 1ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.rate, c.burst, kStart);
    bool refused = false;
    for (int i = 0; i < 10'000 / 20; ++i) refused = refused || !bucket.try_take(at(i * c.gap));
    EXPECT_EQ(refused, c.ever_refused);
  }
}

TEST(FloodGate, a_burst_within_the_bucket_passes_untouched) {
  FloodGate gate(FloodLimits{.max_msg_rate = 50, .max_msg_burst = 500}, kStart);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(gate.admit(at(i * 1us)).pace, Pace::Go) << i;
  EXPECT_FALSE(gate.over_since());
}

TEST(FloodGate, a_flooder_is_slowed_then_closed_after_the_grace) {
  const FloodLimits limits{.max_msg_rate = 10, .max_msg_burst = 5, .flood_grace = 2s};
  FloodGate gate(limits, kStart);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(gate.admit(kStart).pace, Pace::Go);

  // The flooder always has its next message waiting: each waits its 100 ms, goes, and the
  // next one waits again. The streak started with the first wait and goes on.
  FloodClock::time_point now = kStart;
  int sent = 0;
  for (;;) {
    const PaceDecision d = gate.admit(now);
    if (d.pace == Pace::Close) break;
    if (d.pace == Pace::Wait) {
      ASSERT_GT(d.wait, 0ns);
      ASSERT_LE(d.wait, 100ms);
      now += d.wait;
      continue;
    }
    ++sent;
    ASSERT_LT(sent, 1000) << "never closed";
  }
  ASSERT_TRUE(gate.over_since());
  EXPECT_EQ(*gate.over_since(), kStart);
  EXPECT_EQ(now - kStart, 2s);
  EXPECT_EQ(sent, 20);  // slowed to the rate until then
  EXPECT_EQ(flood_close_reason(limits), "flooding: over 10 messages per second for 2 s");
}

TEST(FloodGate, a_flooder_read_late_now_and_then_is_still_closed) {
  // A busy relay reads the flooder late now and then; the token that piled up meanwhile
  // lets its next message through at once. That is no calm spell, and the grace still ends.
  FloodGate gate(FloodLimits{.max_msg_rate = 50, .max_msg_burst = 10, .flood_grace = 2s}, kStart);
  FloodClock::time_point now = kStart;
  bool closed = false;
  for (int message = 0; message < 10'000 && !closed; ++message) {
    if (message % 7 == 0) now += 60ms;  // the relay got round to this connection late
    for (;;) {
      const PaceDecision d = gate.admit(now);
      if (d.pace == Pace::Go) break;
      if (d.pace == Pace::Close) {
        closed = true;
        break;
      }
      now += d.wait;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(now - kStart, 2500ms);
}

TEST(FloodGate, a_client_back_within_its_rate_starts_a_new_grace) {
  FloodGate gate(FloodLimits{.max_msg_rate = 10, .max_msg_burst = 1, .flood_grace = 1s}, kStart);
  ASSERT_EQ(gate.admit(kStart).pace, Pace::Go);
  // Over the rate for a moment: one message waits, then goes.
  const PaceDecision d = gate.admit(kStart);
  ASSERT_EQ(d.pace, Pace::Wait);
  ASSERT_EQ(gate.admit(kStart + d.wait).pace, Pace::Go);
  EXPECT_TRUE(gate.over_since());
  // Then it keeps to its rate for longer than the grace: never closed, and no longer over
  // once half the grace passed without a wait.
  for (int i = 2; i < 40; ++i) ASSERT_EQ(gate.admit(at(i * 100ms)).pace, Pace::Go) << i;
  EXPECT_FALSE(gate.over_since());
  // A new excess gets a whole new grace.
  ASSERT_EQ(gate.admit(at(3900ms)).pace, Pace::Wait);
  EXPECT_EQ(*gate.over_since(), at(3900ms));
}

TEST(FloodGate, a_rate_of_zero_lets_everything_through) {
  FloodGate gate(FloodLimits{.max_msg_rate = 0, .max_msg_burst = 1, .flood_grace = 1s}, kStart);
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(gate.admit(kStart).pace, Pace::Go);
  EXPECT_EQ(flood_close_reason(FloodLimits{.max_msg_rate = 50, .flood_grace = 2500ms}),
            "flooding: over 50 messages per second for 2.5 s");
}

}  // namespace
}  // namespace kelvor_relay
