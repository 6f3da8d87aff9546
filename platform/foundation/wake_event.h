#pragma once
// Sleeping until there is work. A WakeEvent is one thread's alarm: a 32-bit word that others bump
// to wake it, on a futex, so a signal costs the signalling thread an atomic add and one system
// call, never a lock. The sleeper reads the word first, then looks for work, then sleeps only
// while the word still holds what it read: a signal given between the look and the sleep is not
// lost. Every sleep has a limit, so a signal nobody gives only delays.
//
// WakeWaiters lets a producer wake sleepers at the point of a running count each waits for (the
// frames stored, the bytes written), so a reader that needs a whole run of items is woken once
// for the run, not for every item. A producer pays a few atomic loads per count it publishes.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class WakeEvent {
 public:
  // The word to pass to wait(): read before looking for work.
  std::uint32_t value() const { return word_.load(std::memory_order_acquire); }
  // Sleeps while the word still holds `seen`, at most `limit`. True when it was signalled (or
  // had been since `seen` was read).
  bool wait(std::uint32_t seen, std::chrono::nanoseconds limit) const;
  // Wakes the sleeper (at once, or its next wait returns at once).
  void notify();

 private:
  mutable std::atomic<std::uint32_t> word_{0};
  mutable std::atomic<int> sleepers_{0};
};

class WakeWaiters {
 public:
  static constexpr int kSlots = 16;
  static constexpr std::uint64_t kNever = ~std::uint64_t(0);

  // A place for `event` among the sleepers; -1 when every place is taken (its thread then wakes
  // only at its limit). The event stays valid until leave().
  int join(WakeEvent* event);
  // Gives the place up; once it returns, no producer touches the event through it.
  void leave(int slot);
  // The sleeper of `slot` wants to be woken once the count reaches `target`; once woken, it asks
  // again for the next point. Call before the last look at the count: a count published after
  // the look sees the target.
  void wakeAt(int slot, std::uint64_t target);
  // Producer: the count is now `count` (published before this call).
  void reached(std::uint64_t count);

 private:
  struct Slot {
    std::atomic<WakeEvent*> event{nullptr};
    std::atomic<std::uint64_t> target{kNever};
    std::atomic<int> signalling{0};  // producers between reading the event and signalling it
  };
  void signal(Slot& slot);
  Slot slots_[kSlots];
  std::atomic<int> used_{0};  // slots below this may be taken
};

}  // namespace platform
