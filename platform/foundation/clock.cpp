/*
 * Implements the system clock over steady_clock and system_clock, and the manual clock over two
 * atomic counters. sleepUntil uses waitUntil with its own mutex and condition variable that
 * nothing notifies, so it ends only at the deadline.
 */
#include "platform/foundation/clock.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {

void Clock::sleepUntil(TimePoint deadline) const {
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_lock lock(mutex);
  waitUntil(lock, wake, deadline, [] { return false; });
}

// ---- the system clock ----

std::shared_ptr<SystemClock> SystemClock::withWallOffsetFromEnvironment(const char* name) {
  double offset = 0.0;
  if (const char* text = std::getenv(name)) {
    const char* end = text + std::strlen(text);
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    // The offset counts only when the whole text parses as a finite number: "1.5" gives 1.5 s;
    // "1.5x", an empty value or "inf" leave 0.
    if (ec == std::errc() && ptr == end && std::isfinite(value)) offset = value;
  }
  // A century either way is more than any test needs.
  offset = std::clamp(offset, -3.2e9, 3.2e9);
  // Truncated toward zero to milliseconds: 1.2345 s becomes 1234 ms.
  return std::make_shared<SystemClock>(std::chrono::milliseconds(static_cast<std::int64_t>(offset * 1000.0)));
}

Clock::TimePoint SystemClock::now() const {
  return TimePoint(std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now() + wallOffset_; }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& stop) const {
  const std::chrono::steady_clock::time_point until(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline.time_since_epoch()));
  return cv.wait_until(lock, until, stop);
}

const std::shared_ptr<Clock>& systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- the manual clock ----

Clock::WallTime ManualClock::wallNow() const { return WallTime(WallTime::duration(wallTicks_.load())); }

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& stop) const {
  using namespace std::chrono_literals;
  for (;;) {
    if (stop()) return true;
    // stop is checked first, so a wait that is both stopped and due answers true.
    if (now() >= deadline) return false;
    // The clock moves on another thread, which does not hold this lock: look again soon.
    cv.wait_for(lock, 1ms);
  }
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  nowNs_.fetch_add(step.count());
  // Wall time moves by the same step truncated to system_clock's tick.
  wallTicks_.fetch_add(std::chrono::duration_cast<WallTime::duration>(step).count());
}

void ManualClock::set(std::int64_t nanoseconds) { nowNs_.store(nanoseconds); }

void ManualClock::setWallTime(WallTime wall) { wallTicks_.store(wall.time_since_epoch().count()); }

}  // namespace platform
