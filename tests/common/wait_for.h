#pragma once
// Waiting in a test for a condition while this thread's Qt events (sockets, timers, queued calls)
// keep flowing, in place of a fixed sleep.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <thread>

namespace testsupport {

// Runs the events, and `between` after each round (a peer's output to collect), until `condition`
// holds or `ms` milliseconds pass; the condition is asked once more at the end.
template <typename Condition, typename Between>
bool waitFor(Condition&& condition, int ms, Between&& between) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    between();
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

template <typename Condition>
bool waitFor(Condition&& condition, int ms = 60000) {
  return waitFor(condition, ms, [] {});
}

// Runs the events for `ms` milliseconds: for what must not happen within that time.
inline void settle(int ms) {
  waitFor([] { return false; }, ms);
}

}  // namespace testsupport
