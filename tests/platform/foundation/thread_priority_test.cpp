// The main thread's raise: the calling thread goes to the raised niceness where the process may
// raise priorities, and to the short time slice (which needs no privilege) where the kernel
// keeps one per thread; a thread it starts afterwards begins at the ordinary priority and slice
// again (a raise inherited by every worker would make the main thread no more urgent than they
// are). Each case runs on a thread of its own, so the test runner's thread keeps its priority.
#include "platform/foundation/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include <string>
#include <thread>

namespace {

// Whether this process may lower a niceness below 0 (root, CAP_SYS_NICE or room in RLIMIT_NICE).
bool mayRaise() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NICE, &limit);
  return ::geteuid() == 0 || limit.rlim_cur >= rlim_t(20 - platform::kMainThreadNiceness);
}

// The calling thread's time slice as the kernel reports it (sched_getattr's runtime field).
std::uint64_t callingThreadSlice() {
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0u) != 0) return 0;
  return attr.runtime;
}

// Linux 6.12 and later keep a time slice per thread.
bool kernelKeepsSlices() {
  utsname name{};
  int major = 0, minor = 0;
  return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 12));
}

}  // namespace

TEST(ThreadPriority, TheCallerIsRaisedAndWhatItStartsIsNot) {
  bool raised = false;
  std::string why;
  int mine = 0, child = 0, grandchild = 0;
  std::uint64_t mySlice = 0, childSlice = 0, grandchildSlice = 0, runnerSlice = callingThreadSlice();
  std::thread([&] {
    raised = platform::raiseCallingThreadPriority(&why);
    mine = platform::callingThreadNiceness();
    mySlice = callingThreadSlice();
    std::thread([&] {
      child = platform::callingThreadNiceness();
      childSlice = callingThreadSlice();
      std::thread([&] {
        grandchild = platform::callingThreadNiceness();
        grandchildSlice = callingThreadSlice();
      }).join();
    }).join();
  }).join();
  if (kernelKeepsSlices()) {
    EXPECT_EQ(mySlice, platform::kMainThreadSliceNanoseconds);
    EXPECT_GT(childSlice, platform::kMainThreadSliceNanoseconds);
    EXPECT_EQ(childSlice, runnerSlice);
    EXPECT_EQ(grandchildSlice, runnerSlice);
    EXPECT_EQ(callingThreadSlice(), runnerSlice);
  }
  if (!mayRaise()) {
    EXPECT_FALSE(raised);
    EXPECT_FALSE(why.empty());
    GTEST_SKIP() << "this process may not raise priorities: " << why;
  }
  ASSERT_TRUE(raised) << why;
  EXPECT_EQ(mine, platform::kMainThreadNiceness);
  EXPECT_EQ(child, 0);
  EXPECT_EQ(grandchild, 0);
  // The runner's own thread is untouched.
  EXPECT_EQ(platform::callingThreadNiceness(), 0);
}

// A writer that keeps the take is raised for its share over time, but keeps the ordinary slice:
// woken by the main thread for every frame, it must not go ahead of the main thread at once.
TEST(ThreadPriority, TakeKeepersAreRaisedWithTheOrdinarySlice) {
  const std::uint64_t runnerSlice = callingThreadSlice();
  int niceness = 0;
  std::uint64_t slice = 0;
  std::thread([&] {
    niceness = platform::raiseCallingThreadAsTakeKeeper();
    slice = callingThreadSlice();
  }).join();
  if (kernelKeepsSlices()) EXPECT_EQ(slice, runnerSlice);
  if (!mayRaise()) GTEST_SKIP() << "this process may not raise priorities";
  EXPECT_EQ(niceness, platform::kMainThreadNiceness);
}
