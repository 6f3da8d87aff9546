#include "platform/foundation/wake_event.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <thread>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic's own 32 bits");

std::uint32_t* futexWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

}  // namespace

bool WakeEvent::wait(std::uint32_t seen, std::chrono::nanoseconds limit) const {
  if (word_.load(std::memory_order_acquire) != seen) return true;
  if (limit.count() > 0) {
    // An absolute deadline on the monotonic clock: a futex return that is no signal of ours (a
    // wake-up sent late by a signal this thread has already seen, an interruption) sleeps again
    // for what is left of the limit, rather than being taken for its end.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long nanoseconds = (long long)deadline.tv_nsec + limit.count() % 1000000000;
    deadline.tv_sec += time_t(limit.count() / 1000000000 + nanoseconds / 1000000000);
    deadline.tv_nsec = long(nanoseconds % 1000000000);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // Returns at once when the word moved on since `seen`.
    while (word_.load(std::memory_order_acquire) == seen) {
      if (::syscall(SYS_futex, futexWord(word_), FUTEX_WAIT_BITSET_PRIVATE, seen, &deadline, nullptr,
                    FUTEX_BITSET_MATCH_ANY) != 0 &&
          errno == ETIMEDOUT)
        break;
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  return word_.load(std::memory_order_acquire) != seen;
}

void WakeEvent::notify() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  // A thread not asleep sees the new word before it sleeps; only a sleeper needs the call.
  if (sleepers_.load(std::memory_order_seq_cst) > 0)
    ::syscall(SYS_futex, futexWord(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int WakeWaiters::join(WakeEvent* event) {
  for (int i = 0; i < kSlots; ++i) {
    WakeEvent* none = nullptr;
    if (!slots_[i].event.compare_exchange_strong(none, event)) continue;
    slots_[i].target.store(kNever);
    int used = used_.load();
    while (used < i + 1 && !used_.compare_exchange_weak(used, i + 1)) {
    }
    return i;
  }
  return -1;
}

void WakeWaiters::leave(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  Slot& s = slots_[slot];
  s.target.store(kNever);
  s.event.store(nullptr);
  // A producer that read the event before it was cleared is done with it before this returns.
  while (s.signalling.load() != 0) std::this_thread::yield();
}

void WakeWaiters::wakeAt(int slot, std::uint64_t target) {
  if (slot < 0 || slot >= kSlots) return;
  slots_[slot].target.store(target);
  // Ordered before the sleeper's next look at the count, as the producer's publication of the
  // count is before its look at the targets: one of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WakeWaiters::reached(std::uint64_t count) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int used = used_.load();
  for (int i = 0; i < used; ++i) {
    Slot& s = slots_[i];
    std::uint64_t target = s.target.load();
    // Each target wakes its sleeper once: the producer that clears it signals.
    if (count >= target && s.target.compare_exchange_strong(target, kNever)) signal(s);
  }
}

void WakeWaiters::signal(Slot& s) {
  s.signalling.fetch_add(1);
  if (WakeEvent* event = s.event.load()) event->notify();
  s.signalling.fetch_sub(1);
}

}  // namespace platform
