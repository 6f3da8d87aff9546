#include "platform/foundation/wake_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(WakeEvent, ASignalGivenBeforeTheSleepEndsItAtOnce) {
  WakeEvent event;
  const std::uint32_t seen = event.value();
  event.notify();
  // The limit is far beyond any test run: a lost signal would hang here, not pass.
  EXPECT_TRUE(event.wait(seen, 1h));
  EXPECT_FALSE(event.wait(event.value(), 0ns));
}

TEST(WakeWaiters, EachTargetWakesItsSleeperOnceWhenTheCountReachesIt) {
  WakeWaiters waiters;
  WakeEvent first, second;
  const int a = waiters.join(&first);
  const int b = waiters.join(&second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_NE(a, b);
  const std::uint32_t firstSeen = first.value(), secondSeen = second.value();
  waiters.wakeAt(a, 10);
  waiters.wakeAt(b, 12);
  struct Step {
    std::uint64_t count;
    std::uint32_t firstWakes, secondWakes;  // since the start
  };
  const Step steps[] = {{9, 0, 0}, {10, 1, 0}, {11, 1, 0}, {12, 1, 1}, {40, 1, 1}};
  for (const Step& step : steps) {
    waiters.reached(step.count);
    EXPECT_EQ(first.value() - firstSeen, step.firstWakes) << "count " << step.count;
    EXPECT_EQ(second.value() - secondSeen, step.secondWakes) << "count " << step.count;
  }
  // A sleeper that left is never signalled again; its place is free for another.
  waiters.wakeAt(a, 41);
  waiters.leave(a);
  waiters.reached(50);
  EXPECT_EQ(first.value() - firstSeen, 1u);
  WakeEvent third;
  EXPECT_EQ(waiters.join(&third), a);
  waiters.wakeAt(a, 51);
  waiters.reached(51);
  EXPECT_EQ(third.value(), 1u);
  EXPECT_EQ(first.value() - firstSeen, 1u);
}

TEST(WakeWaiters, PlacesRunOutWithoutHarm) {
  WakeWaiters waiters;
  std::vector<WakeEvent> events(WakeWaiters::kSlots + 1);
  for (int i = 0; i < WakeWaiters::kSlots; ++i) EXPECT_EQ(waiters.join(&events[std::size_t(i)]), i);
  EXPECT_EQ(waiters.join(&events.back()), -1);
  waiters.wakeAt(-1, 0);
  waiters.leave(-1);
  waiters.reached(1);
  EXPECT_EQ(events.back().value(), 0u);
}

TEST(WakeWaiters, ASleeperWaitingForEveryCountOfAFastProducerMissesNone) {
  // The consumer asks for each next count and sleeps; the producer publishes as fast as it can.
  // A wake-up lost between the consumer's look and its sleep would show as a sleep that ended
  // at its limit instead of by a signal.
  constexpr std::uint64_t kCounts = 20000;
  WakeWaiters waiters;
  WakeEvent event;
  const int slot = waiters.join(&event);
  std::atomic<std::uint64_t> count{0};
  std::thread producer([&] {
    for (std::uint64_t n = 1; n <= kCounts; ++n) {
      count.store(n, std::memory_order_release);
      waiters.reached(n);
      if (n % 64 == 0) std::this_thread::yield();
    }
  });
  std::uint64_t timedOut = 0;
  for (std::uint64_t want = 1; want <= kCounts;) {
    const std::uint32_t seen = event.value();
    if (count.load(std::memory_order_acquire) >= want) {
      want = count.load(std::memory_order_acquire) + 1;
      continue;
    }
    waiters.wakeAt(slot, want);
    if (count.load(std::memory_order_acquire) >= want) continue;
    if (!event.wait(seen, 10s)) ++timedOut;
  }
  producer.join();
  waiters.leave(slot);
  EXPECT_EQ(timedOut, 0u);
}
