#include "platform/foundation/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {
// setpriority with PRIO_PROCESS and a thread id acts on that one thread on Linux.
id_t callingThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// Asks the scheduler for a short time slice for the calling thread, at its present niceness:
// woken, it then goes ahead of a thread with a longer slice at once instead of waiting until that
// one's slice is spent. Kernels before 6.12 take the request and keep their one slice for all.
bool shortenCallingThreadSlice() {
  return setCallingThreadScheduling(::getpriority(PRIO_PROCESS, callingThreadId()), kMainThreadSliceNanoseconds,
                                    true);
}

// Raises the calling thread's niceness to kMainThreadNiceness, leaving its slice as it is.
bool raiseCallingThreadNiceness(std::string* why) {
  // Reset on fork: threads and processes started from this thread begin at niceness 0, not at
  // the raised value (the kernel applies the flag to every new task, threads included).
  // Without a raise the reset flag changes nothing, and it stays (only a privileged thread may
  // clear it).
  sched_param param{};
  const bool raised = ::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) == 0 &&
                      ::setpriority(PRIO_PROCESS, callingThreadId(), kMainThreadNiceness) == 0;
  if (!raised && why) *why = std::strerror(errno);
  return raised;
}
}  // namespace

bool raiseCallingThreadPriority(std::string* why) {
  const bool raised = raiseCallingThreadNiceness(why);
  // The short slice needs no privilege: it is asked for whether or not the raise was allowed.
  shortenCallingThreadSlice();
  return raised;
}

int raiseCallingThreadAsTakeKeeper() {
  // The niceness only: with the short slice too, a writer woken by the main thread's new frame
  // went ahead of the main thread at once, and the tick and the remote replies waited behind its
  // writes, frame after frame.
  raiseCallingThreadNiceness(nullptr);
  return callingThreadNiceness();
}

int lowerCallingThreadBelowTakeKeepers() {
  // Whether the keepers could be raised: this thread may then take their niceness too (and is put
  // back at once).
  const id_t self = callingThreadId();
  const int now = callingThreadNiceness();
  const bool mayRaise = ::setpriority(PRIO_PROCESS, self, kMainThreadNiceness) == 0;
  if (mayRaise) ::setpriority(PRIO_PROCESS, self, now);
  else ::setpriority(PRIO_PROCESS, self, std::max(now, kYieldingThreadNiceness));
  return callingThreadNiceness();
}

int lowerCallingThreadToBackground() {
  const int now = callingThreadNiceness();
  if (now < kBackgroundThreadNiceness) ::setpriority(PRIO_PROCESS, callingThreadId(), kBackgroundThreadNiceness);
  return callingThreadNiceness();
}

namespace {
// The kernel's struct sched_attr (its first version, which every kernel with the call accepts).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for SCHED_OTHER since Linux 6.12: the thread's time slice
  std::uint64_t deadline;
  std::uint64_t period;
};
constexpr std::uint64_t kResetOnFork = 0x01;
}  // namespace

bool setCallingThreadScheduling(int nice, std::uint64_t sliceNanoseconds, bool resetOnFork) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.flags = resetOnFork ? kResetOnFork : 0;
  attr.nice = nice;
  attr.runtime = sliceNanoseconds;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}

int callingThreadNiceness() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, callingThreadId());
}

}  // namespace platform
