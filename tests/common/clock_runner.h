#pragma once
// Manual clocks for tests that let time pass in some stretches and step it in others.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/foundation/clock.h"

namespace testsupport {

// A manual clock that counts the waits on it: a test knows a part has reached its next wait once
// waitsBegun() has grown and waitsUnderWay() is not 0, and only then moves the clock past it.
class CountingClock : public platform::ManualClock {
 public:
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop) const override {
    struct UnderWay {
      std::atomic<int>& count;
      explicit UnderWay(std::atomic<int>& c) : count(c) { count.fetch_add(1); }
      ~UnderWay() { count.fetch_sub(1); }
    } underWay(underWay_);
    begun_.fetch_add(1);
    return ManualClock::waitUntil(lock, cv, deadline, stop);
  }
  int waitsUnderWay() const { return underWay_.load(); }
  std::uint64_t waitsBegun() const { return begun_.load(); }

 private:
  mutable std::atomic<int> underWay_{0};
  mutable std::atomic<std::uint64_t> begun_{0};
};

// Moves a manual clock along with the real one, on a thread of its own, until the test holds it:
// for the parts of a test where time may simply pass, beside those where the test alone moves it.
class ClockRunner {
 public:
  explicit ClockRunner(std::shared_ptr<platform::ManualClock> clock)
      : clock_(std::move(clock)), thread_([this] { loop(); }) {}
  ~ClockRunner() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  ClockRunner(const ClockRunner&) = delete;
  ClockRunner& operator=(const ClockRunner&) = delete;

  // Once hold(true) returns the clock moves only when the test moves it; hold(false) lets it run.
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
  }

 private:
  void loop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (!held_) clock_->advance(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::mutex mutex_;
  bool held_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace testsupport
