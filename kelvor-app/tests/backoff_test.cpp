// The reconnect backoff: delays, jitter and the schedule, driven with made-up times.

#include "kelvor/backoff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The schedule tests count from this one made-up instant and pass it in themselves, so no test
// sleeps or reads a clock, and each expected time is a plain offset from it.
const SteadyTime kStart{seconds(1000)};

// A jitter draw of 0.0 takes nothing off, so the rows show the bare doubling. Attempt 4 gives 1 s
// * 16 = 16 s; attempt 5 would give 32 s and is held at 30 s. The last two rows use attempt
// numbers far too large to compute the power of two in an integer, so the cap has to win without
// an overflow on the way.
TEST(Backoff, delays_double_from_one_second_up_to_thirty) {
  const BackoffSettings usual;
  const struct {
    std::uint32_t attempt;
    milliseconds delay;
  } rows[] = {
      {0, milliseconds(1000)},
      {1, milliseconds(2000)},
      {2, milliseconds(4000)},
      {3, milliseconds(8000)},
      {4, milliseconds(16000)},
      {5, milliseconds(30000)},
      {6, milliseconds(30000)},
      {64, milliseconds(30000)},
      {std::numeric_limits<std::uint32_t>::max(), milliseconds(30000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attempt);
    EXPECT_EQ(backoff_delay(usual, row.attempt, 0.0), row.delay);
  }
}

// The delay is the capped doubling less jitter * unit of it. Attempt 0 with 0.5 drawn gives 1000 -
// 1000 * 0.2 * 0.5 = 900 ms. With 0.9999 the exact result is 800.02 ms and 801 is expected, so a
// fraction goes up to the next millisecond. Attempt 9 is cut to 30000 ms first and then loses 10
// %, which leaves 27000.
TEST(Backoff, jitter_only_shortens_and_stays_within_its_share) {
  const BackoffSettings usual;  // 20 %
  const struct {
    const char* name;
    std::uint32_t attempt;
    double unit;
    milliseconds delay;
  } rows[] = {
      {"no jitter drawn", 0, 0.0, milliseconds(1000)},
      {"half", 0, 0.5, milliseconds(900)},
      {"almost all", 0, 0.9999, milliseconds(801)},
      {"all", 0, 1.0, milliseconds(800)},
      {"at the cap", 9, 0.5, milliseconds(27000)},
      {"above one is one", 2, 7.0, milliseconds(3200)},
      {"below zero is zero", 2, -3.0, milliseconds(4000)},
      {"not a number is zero", 2, std::nan(""), milliseconds(4000)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(backoff_delay(usual, row.attempt, row.unit), row.delay);
  }
  // Settings out of range are held to sense: no jitter beyond the whole delay, no negative
  // delays, a first delay above the cap is the cap.
  EXPECT_EQ(backoff_delay({.first = milliseconds(1000), .cap = milliseconds(30000), .jitter = 5.0}, 0, 0.5),
            milliseconds(500));
  // Three doublings would take -5 ms to -40 ms; the result still has to be zero.
  EXPECT_EQ(backoff_delay({.first = milliseconds(-5), .cap = milliseconds(30000), .jitter = 0.2}, 3, 0.5),
            milliseconds(0));
  EXPECT_EQ(backoff_delay({.first = milliseconds(60000), .cap = milliseconds(30000), .jitter = 0.0}, 0, 0.0),
            milliseconds(30000));
}

// A new schedule has nothing planned. link_lost() plans the first attempt, each attempt_failed()
// plans the next one from the time passed in, and connected() clears the plan and the count
// together.
TEST(Backoff, schedule_waits_doubles_and_starts_over_after_a_connection) {
  ReconnectSchedule schedule;
  EXPECT_FALSE(schedule.next_attempt().has_value());
  EXPECT_FALSE(schedule.due(kStart));

  schedule.link_lost(kStart, 0.0);
  EXPECT_EQ(schedule.next_attempt(), kStart + seconds(1));
  EXPECT_FALSE(schedule.due(kStart + milliseconds(999)));
  EXPECT_TRUE(schedule.due(kStart + seconds(1)));

  // Each failure waits twice as long as the one before, counted from the failure.
  SteadyTime t = kStart + seconds(1);
  // The list starts at 2 s because link_lost() has already used the 1 s wait. The ASSERT in the
  // loop ends the test at the first wrong time, as every later expectation builds on t.
  const seconds waits[] = {seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)};
  for (const seconds wait : waits) {
    schedule.attempt_failed(t, 0.0);
    ASSERT_EQ(schedule.next_attempt(), t + wait);
    t += wait;
  }
  // Six calls of attempt_failed() make six; losing the link is not counted as a failed attempt.
  EXPECT_EQ(schedule.failed_attempts(), 6u);

  schedule.connected();
  EXPECT_FALSE(schedule.next_attempt().has_value());
  EXPECT_EQ(schedule.failed_attempts(), 0u);
  schedule.link_lost(t, 0.0);
  EXPECT_EQ(schedule.next_attempt(), t + seconds(1));
}

// retry_now() may only move a planned attempt earlier. It neither counts as a failure nor resets
// the doubling.
TEST(Backoff, retry_now_brings_the_attempt_forward_and_keeps_the_doubling) {
  ReconnectSchedule schedule;
  schedule.link_lost(kStart, 0.0);
  schedule.attempt_failed(kStart + seconds(1), 0.0);  // next at +3 s
  schedule.attempt_failed(kStart + seconds(3), 0.0);  // next at +7 s
  schedule.retry_now(kStart + seconds(4));
  EXPECT_EQ(schedule.next_attempt(), kStart + seconds(4));
  EXPECT_TRUE(schedule.due(kStart + seconds(4)));
  // The impatient attempt fails too: the next wait is still the next doubling.
  schedule.attempt_failed(kStart + seconds(4), 0.0);
  // This is the third failure, so the wait is 8 s from the failure at +4 s, which gives +12 s.
  EXPECT_EQ(schedule.next_attempt(), kStart + seconds(12));
  // Asking again after the time has come changes nothing.
  schedule.retry_now(kStart + seconds(20));
  EXPECT_EQ(schedule.next_attempt(), kStart + seconds(12));
  // While connected there is nothing to bring forward.
  schedule.connected();
  schedule.retry_now(kStart + seconds(21));
  EXPECT_FALSE(schedule.next_attempt().has_value());
}

// The second argument is the jitter draw for that one wait: 1000 ms less 10 % is 900 ms, then 2000
// ms less 5 % is 1900 ms.
TEST(Backoff, jitter_is_drawn_for_each_wait) {
  ReconnectSchedule schedule;
  schedule.link_lost(kStart, 0.5);
  EXPECT_EQ(schedule.next_attempt(), kStart + milliseconds(900));
  schedule.attempt_failed(kStart + seconds(1), 0.25);
  EXPECT_EQ(schedule.next_attempt(), kStart + seconds(1) + milliseconds(1900));
}

TEST(Backoff, countdown_rounds_up_to_whole_seconds) {
  const struct {
    milliseconds left;
    std::int64_t shown;
  } rows[] = {
      {milliseconds(-5), 0},   {milliseconds(0), 0},    {milliseconds(1), 1},      {milliseconds(999), 1},
      {milliseconds(1000), 1}, {milliseconds(1001), 2}, {milliseconds(29500), 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left.count());
    EXPECT_EQ(seconds_until(kStart, kStart + row.left), row.shown);
  }
  // A single microsecond must still show as 1. Cutting the difference to milliseconds before
  // rounding up would give 0 here.
  EXPECT_EQ(seconds_until(kStart, kStart + std::chrono::microseconds(1)), 1);
}

}  // namespace
}  // namespace kelvor
