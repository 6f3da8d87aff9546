/*
 * Tests the main-thread run loop: work posted from any thread, delayed work with cancellation by
 * token or by owner, timers in different run loop modes, and the modal gate that holds back
 * default-mode timers and delayed work while it is raised. The tests drive the Qt event loop
 * themselves: spinUntil calls processEvents until a condition holds or 10 s pass, and spinPast
 * waits for a common-mode sentinel timer. GateRaised raises the gate for a scope and lowers it
 * once. Every test lowers each gate it raises, so the next test starts with the gate down.
 */
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Runs the event loop until done() is true or a generous deadline passes (a failure, never a
// measurement).
template <typename F>
bool spinUntil(F done, int limitMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    // Handles events for at most 5 ms per pass, so the condition is checked often.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Spins until a common-mode timer started now has fired: every timer started before it with a
// shorter interval has had its chance to fire by then.
void spinPast(double seconds) {
  bool passed = false;
  // Common mode, so a raised gate never holds the sentinel back. It is kept in a variable because
  // a destroyed timer never fires.
  auto sentinel = Timer::scheduled(seconds, [&] { passed = true; }, false, RunLoopMode::Common);
  ASSERT_TRUE(spinUntil([&] { return passed; }));
}

struct GateRaised {
  GateRaised() { ModalGate::raise(); }
  ~GateRaised() { lower(); }
  // up makes lowering happen only once, so an explicit lower() followed by the destructor lowers
  // the gate a single time.
  void lower() {
    if (up) ModalGate::lower();
    up = false;
  }
  bool up = true;
};

}  // namespace

TEST(RunLoop, PerformOnMainThreadFromWorkerThreadsRunsEachInOrderOnTheMainThread) {
  // 800 posts in total. Each worker's items must arrive in the order it posted them; how the
  // workers interleave is left open.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offMain{0};
  // Not atomic, because only the main thread may touch it, which offMain checks.
  int done = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        performOnMainThread([&, w, i] {
          if (!isMainThread()) ++offMain;
          seen[w].push_back(i);
          ++done;
        });
    });
  }
  // After the joins, every post is queued before the main thread spins.
  for (auto& t : workers) t.join();
  ASSERT_TRUE(spinUntil([&] { return done == kThreads * kEach; }));
  EXPECT_EQ(offMain.load(), 0);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(s[i], i);
  }
}

TEST(RunLoop, PerformOnMainThreadFromTheMainThreadRunsLaterNotInsideTheCall) {
  bool ran = false;
  // Posting from the main thread queues the work; it does not run inside the call.
  performOnMainThread([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(spinUntil([&] { return ran; }));
}

TEST(RunLoop, PerformAndWaitFromAWorkerReturnsAfterTheWorkRan) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    // The worker blocks until the main thread runs the work.
    performOnMainThreadAndWait([&] { ranOnMain = isMainThread(); });
    returned = true;
  });
  // The main thread spins before joining; joining first would block it, and the worker's wait
  // would never end.
  EXPECT_TRUE(spinUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain.load());
}

TEST(RunLoop, DelayedPerformsRunOnceAndCancelByTokenOrOwner) {
  int owner = 0;
  std::vector<int> ran;
  performAfterDelay(0.001, [&] { ran.push_back(1); });
  PerformToken cancelled = performAfterDelay(0.001, [&] { ran.push_back(2); });
  performAfterDelay(0.001, [&] { ran.push_back(3); }, RunLoopMode::Default, &owner);
  performAfterDelay(0.002, [&] { ran.push_back(4); }, RunLoopMode::Default, &owner);
  // Item 2 is cancelled by its token, and items 3 and 4 by their owner, so only item 1 may run.
  // The 0.02 s perform then marks that the others' time has passed.
  cancelPerform(cancelled);
  cancelPerforms(&owner);
  bool last = false;
  performAfterDelay(0.02, [&] { last = true; });
  ASSERT_TRUE(spinUntil([&] { return last; }));
  EXPECT_EQ(ran, std::vector<int>{1});
  // Cancelled performs must not stay pending.
  EXPECT_EQ(pendingPerformCount(), 0u);
}

TEST(RunLoop, DelayedPerformMadeAndCancelledFromAWorkerThread) {
  std::atomic<int> ran{0};
  std::atomic<bool> armed{false};
  std::thread worker([&] {
    performAfterDelay(0.001, [&] { ran += 1; });
    PerformToken t = performAfterDelay(0.001, [&] { ran += 100; });
    // A token made on a worker thread can be cancelled there too.
    cancelPerform(t);
    performAfterDelay(0.02, [&] { armed = true; });
  });
  worker.join();
  ASSERT_TRUE(spinUntil([&] { return armed.load(); }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(RunLoop, GateDefersDefaultModeTimersButNotCommonModeOnes) {
  int defaultFired = 0, commonFired = 0, modalFired = 0;
  GateRaised gate;
  // With no mode given, the timer is a default-mode timer, which the raised gate holds back: it
  // stays valid but deferred. Common and modal-panel timers still fire.
  auto def = Timer::scheduled(0.001, [&] { ++defaultFired; });
  auto common = Timer::scheduled(0.001, [&] { ++commonFired; }, false, RunLoopMode::Common);
  auto modal = Timer::scheduled(0.001, [&] { ++modalFired; }, false, RunLoopMode::ModalPanel);
  spinPast(0.03);
  EXPECT_EQ(commonFired, 1);
  EXPECT_EQ(modalFired, 1);
  EXPECT_EQ(defaultFired, 0);
  EXPECT_TRUE(def->isDeferred());
  EXPECT_TRUE(def->isValid());

  gate.lower();
  EXPECT_EQ(defaultFired, 0);  // fires from the event loop, not inside lower()
  ASSERT_TRUE(spinUntil([&] { return defaultFired == 1; }));
  // The one-shot timer is invalid once its deferred firing has run.
  EXPECT_FALSE(def->isValid());
  // Checks that no second firing follows.
  spinPast(0.01);
  EXPECT_EQ(defaultFired, 1);
}

TEST(RunLoop, RepeatingTimerFiresOnceForAllTheRepeatsMissedUnderTheGate) {
  int fired = 0;
  auto t = std::make_unique<GateRaised>();
  auto repeating = Timer::scheduled(0.002, [&] { ++fired; }, true);
  spinPast(0.03);
  EXPECT_EQ(fired, 0);
  // Destroying the GateRaised lowers the gate.
  t.reset();
  ASSERT_TRUE(spinUntil([&] { return fired >= 1; }));
  EXPECT_TRUE(repeating->isValid());
  ASSERT_TRUE(spinUntil([&] { return fired >= 3; }));  // and then repeats normally
  // Stopped so the callback, which references fired on the stack, cannot run after the test.
  repeating->invalidate();
}

TEST(RunLoop, NestedGatesWaitForTheLastLowerAndDefaultPerformsWaitToo) {
  bool performed = false;
  ModalGate::raise();
  ModalGate::raise();
  // Delayed work in the default mode waits for the gate just as default-mode timers do.
  performAfterDelay(0.001, [&] { performed = true; });
  spinPast(0.02);
  // Two raises need two lowers; after one, the count is 1 and the work is still held.
  ModalGate::lower();
  EXPECT_EQ(ModalGate::count(), 1);
  spinPast(0.02);
  EXPECT_FALSE(performed);
  ModalGate::lower();
  EXPECT_FALSE(ModalGate::isRaised());
  EXPECT_TRUE(spinUntil([&] { return performed; }));
}

TEST(RunLoop, TimerStoppedOrDestroyedWhileDeferredNeverFires) {
  int fired = 0;
  {
    GateRaised gate;
    auto stopped = Timer::scheduled(0.001, [&] { ++fired; });
    auto destroyed = Timer::scheduled(0.001, [&] { ++fired; });
    spinPast(0.02);
    EXPECT_TRUE(stopped->isDeferred());
    // Invalidating or destroying a deferred timer must drop it, so neither runs when the gate
    // lowers at the end of the scope.
    stopped->invalidate();
    destroyed.reset();
  }
  spinPast(0.02);
  EXPECT_EQ(fired, 0);
}

TEST(RunLoop, TimerCallbackMayDestroyOrRestartItsOwnTimer) {
  std::unique_ptr<Timer> self;
  int fired = 0;
  // A repeating timer destroys itself from inside its own callback; it must fire once and nothing
  // may follow.
  self = Timer::scheduled(0.001, [&] {
    ++fired;
    self.reset();
  }, true);
  ASSERT_TRUE(spinUntil([&] { return fired == 1 && !self; }));

  Timer restarting;
  int runs = 0;
  std::function<void()> again = [&] {
    // Restarted from inside its callback until the third run. After that, no restart follows and
    // the timer is invalid.
    if (++runs < 3) restarting.start(0.001, again);
  };
  restarting.start(0.001, again);
  ASSERT_TRUE(spinUntil([&] { return runs == 3; }));
  spinPast(0.01);
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(restarting.isValid());
}

TEST(RunLoop, LoweredObserversRunAfterTheGateDropsToZero) {
  int calls = 0;
  // Called from the event loop after the count returns to zero. The inner guard alone leaves the
  // count at 1, so it causes no call.
  auto id = ModalGate::addLoweredObserver([&] { ++calls; });
  {
    ModalGate::Guard outer;
    { ModalGate::Guard inner; }
    spinPast(0.005);
    EXPECT_EQ(calls, 0);
  }
  ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
  // After removal, raising and lowering the gate again must not call the observer.
  ModalGate::removeLoweredObserver(id);
  { ModalGate::Guard again; }
  spinPast(0.005);
  EXPECT_EQ(calls, 1);
}
