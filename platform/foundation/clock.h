#pragma once
// The one clock. Every part that waits, polls or times out reads the time and waits through a
// Clock handed to it, so that a test can drive time with a ManualClock instead of the system's.
//
// Two scales: monotonic time (nanoseconds that only move forward, for durations, deadlines and
// capture times) and wall time (the calendar, for time stamps and the scheduler). The system
// clock reads steady_clock and system_clock; its wall time may carry a fixed offset, so that a
// test can run a program as if it were another day and hour.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

// The monotonic scale's time points (on the system clock, steady_clock's own origin).
struct MonotonicTime {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicTime>;
  static constexpr bool is_steady = true;
};

class Clock {
 public:
  using TimePoint = MonotonicTime::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  // A manual clock moves only when told; parts that would otherwise run threads of their own
  // (the capture devices) are then pumped by their owner.
  virtual bool isManual() const { return false; }

  // Waits on cv, whose mutex the caller holds in lock, until stop() holds or the monotonic time
  // reaches deadline; answers stop(). Whoever makes stop() true notifies cv, as for
  // std::condition_variable::wait_until.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& stop) const = 0;
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds duration,
               const std::function<bool()>& stop) const {
    return waitUntil(lock, cv, now() + duration, stop);
  }
  // Sleeps until the monotonic time reaches deadline.
  void sleepUntil(TimePoint deadline) const;
  void sleepFor(std::chrono::nanoseconds duration) const { sleepUntil(now() + duration); }

  std::int64_t nowNanoseconds() const { return now().time_since_epoch().count(); }
  std::int64_t nowMSecsSinceEpoch() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
  }
};

// steady_clock and system_clock (plus a fixed offset of the wall time).
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::chrono::milliseconds wallOffset = {}) : wallOffset_(wallOffset) {}
  // The offset in seconds from the environment variable name (a decimal number, C locale; may be
  // negative; clamped to a century either way); none when it is unset or not a number.
  static std::shared_ptr<SystemClock> withWallOffsetFromEnvironment(const char* name);

  TimePoint now() const override;
  WallTime wallNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop) const override;

  std::chrono::milliseconds wallOffset() const { return wallOffset_; }

 private:
  std::chrono::milliseconds wallOffset_;
};

// The process's system clock without offset: the default of every part that takes a clock.
const std::shared_ptr<Clock>& systemClock();

// A clock for tests: both scales stand still until advanced, and move together. Waits on it end
// when a test moves it past their deadline (they look again at least every millisecond of real
// time, so a notice lost between a look and the wait costs no more).
class ManualClock : public Clock {
 public:
  ManualClock() = default;
  explicit ManualClock(WallTime wall) : wallTicks_(wall.time_since_epoch().count()) {}

  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(nowNs_.load())); }
  WallTime wallNow() const override;
  bool isManual() const override { return true; }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop) const override;

  // Moves both scales by step.
  void advance(std::chrono::nanoseconds step);
  void advance(std::int64_t nanoseconds) { advance(std::chrono::nanoseconds(nanoseconds)); }
  void advanceSeconds(double seconds) { advance(std::int64_t(seconds * 1e9 + 0.5)); }
  // Places the monotonic scale (the wall time stays).
  void set(std::int64_t nanoseconds);
  // Places the wall time (the monotonic scale stays).
  void setWallTime(WallTime wall);
  void setMSecsSinceEpoch(std::int64_t ms) { setWallTime(WallTime(std::chrono::milliseconds(ms))); }

 private:
  std::atomic<std::int64_t> nowNs_{0};
  std::atomic<WallTime::rep> wallTicks_{0};
};

}  // namespace platform
