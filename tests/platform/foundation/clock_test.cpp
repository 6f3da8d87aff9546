/*
 * Tests the platform Clock in two forms. ManualClock has a monotonic and a wall scale that move
 * only when advanced or set, and its waits and sleeps end when it is moved to their deadline or
 * their stop condition holds. SystemClock follows real time; its waits end at once when the
 * deadline has passed or the stop holds, and its wall time carries an offset that can be read from
 * an environment variable as decimal seconds.
 */
#include "platform/foundation/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(ManualClock, StandsStillUntilAdvancedAndMovesBothScalesTogether) {
  // The monotonic scale starts at zero, so after 1500 ms and 0.25 s it reads 1750000000 ns.
  ManualClock clock(Clock::WallTime(1'700'000'000'000ms));
  EXPECT_TRUE(clock.isManual());
  const Clock::TimePoint start = clock.now();
  EXPECT_EQ(clock.now(), start);
  EXPECT_EQ(clock.nowMSecsSinceEpoch(), 1'700'000'000'000);

  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - start, 1500ms);
  EXPECT_EQ(clock.nowMSecsSinceEpoch(), 1'700'000'001'500);
  clock.advanceSeconds(0.25);
  EXPECT_EQ(clock.nowNanoseconds(), 1'750'000'000);
  EXPECT_EQ(clock.nowMSecsSinceEpoch(), 1'700'000'001'750);

  // Placing one scale leaves the other.
  clock.setMSecsSinceEpoch(86'400'000);
  EXPECT_EQ(clock.nowNanoseconds(), 1'750'000'000);
  // set places only the monotonic scale, here at 5 ns.
  clock.set(5);
  EXPECT_EQ(clock.nowNanoseconds(), 5);
  EXPECT_EQ(clock.nowMSecsSinceEpoch(), 86'400'000);
}

TEST(ManualClock, AWaitEndsWhenTheClockReachesItsDeadlineOrWhenItIsStopped) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<int> result{-1};  // -1 still waiting, 0 deadline, 1 stopped

  const Clock::TimePoint deadline = clock.now() + 1s;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    // The wait returns true when the stop holds and false at the deadline, stored as 1 or 0.
    result = clock.waitUntil(lock, wake, deadline, [&] { return stop; }) ? 1 : 0;
  });
  // Short of the deadline the waiter keeps waiting, however long it is given.
  clock.advance(999ms);
  // Real time passes so a wrongly ended wait would show; a manual clock must not move with it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);
  // Reaching the deadline exactly, 999 + 1 ms, is enough.
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  result = -1;
  std::thread stopped([&] {
    std::unique_lock lock(mutex);
    // The hour never passes on the manual clock, so only the stop can end this wait.
    result = clock.waitFor(lock, wake, 1h, [&] { return stop; }) ? 1 : 0;
  });
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  stopped.join();
  EXPECT_EQ(result.load(), 1);
  // The clock stays at the 1 s it was advanced to; the stopped wait moved nothing.
  EXPECT_EQ(clock.nowNanoseconds(), 1'000'000'000);
}

TEST(ManualClock, ASleepLastsUntilTheClockIsMovedPastIt) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  const Clock::TimePoint deadline = clock.now() + 10s;
  std::thread sleeper([&] {
    // A sleep has no stop condition, so only moving the clock wakes it.
    clock.sleepUntil(deadline);
    woke = true;
  });
  clock.advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(SystemClock, AWaitWhoseDeadlineHasPassedOrWhoseStopHoldsEndsAtOnce) {
  const auto& clock = systemClock();
  EXPECT_FALSE(clock->isManual());
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  // A past deadline ends the wait at once with false, an already true stop with true.
  EXPECT_FALSE(clock->waitUntil(lock, wake, clock->now() - 1s, [] { return false; }));
  EXPECT_TRUE(clock->waitFor(lock, wake, 1h, [] { return true; }));
  const Clock::TimePoint before = clock->now();
  EXPECT_FALSE(clock->waitFor(lock, wake, 5ms, [] { return false; }));
  // A real wait of 5 ms lasts at least that long.
  EXPECT_GE(clock->now() - before, 5ms);
}

TEST(SystemClock, TheWallOffsetComesFromTheEnvironmentAsDecimalSeconds) {
  const struct {
    const char* text;  // null: unset
    std::int64_t offsetMs;
  } cases[] = {{nullptr, 0},        {"-86400", -86'400'000}, {"1.5", 1500},         {"0", 0},
               {"abc", 0},          {"12x", 0},              {"nan", 0},           {"inf", 0},
               {"1e12", 3'200'000'000'000}, {"-1e12", -3'200'000'000'000}, {"", 0}};
  // Unset, empty, non-numeric, trailing-garbage, NaN and infinite text give 0; larger magnitudes
  // are held at ±3200000000000 ms, as the 1e12 cases show.
  for (const auto& c : cases) {
    if (c.text)
      setenv("LUMAPHORE_TEST_CLOCK_OFFSET", c.text, 1);
    else
      unsetenv("LUMAPHORE_TEST_CLOCK_OFFSET");
    // A new clock per case, since the variable is read when the clock is made.
    const auto clock = SystemClock::withWallOffsetFromEnvironment("LUMAPHORE_TEST_CLOCK_OFFSET");
    EXPECT_EQ(clock->wallOffset().count(), c.offsetMs) << (c.text ? c.text : "unset");
  }
  unsetenv("LUMAPHORE_TEST_CLOCK_OFFSET");
}

TEST(SystemClock, TheWallTimeCarriesTheOffset) {
  SystemClock plain, dayEarlier(-86'400'000ms);
  const std::int64_t a = plain.nowMSecsSinceEpoch();
  const std::int64_t b = dayEarlier.nowMSecsSinceEpoch();
  const std::int64_t c = plain.nowMSecsSinceEpoch();
  // b is read between a and c, so it must lie in that window shifted a day back, whatever real
  // time passes between the reads.
  EXPECT_GE(b, a - 86'400'000);
  EXPECT_LE(b, c - 86'400'000);
}
