// The main thread's raise: the calling thread goes to the raised niceness where the process may
// raise priorities, and a thread it starts afterwards begins at the ordinary priority again (a
// raise inherited by every worker would make the main thread no more urgent than they are). Each
// case runs on a thread of its own, so the test runner's thread keeps its priority.
#include "platform/foundation/thread_priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// Whether this process may lower a niceness below 0 (root, CAP_SYS_NICE or room in RLIMIT_NICE).
bool mayRaise() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NICE, &limit);
  return ::geteuid() == 0 || limit.rlim_cur >= rlim_t(20 - platform::kMainThreadNiceness);
}

}  // namespace

TEST(ThreadPriority, TheCallerIsRaisedAndWhatItStartsIsNot) {
  bool raised = false;
  std::string why;
  int mine = 0, child = 0, grandchild = 0;
  std::thread([&] {
    raised = platform::raiseCallingThreadPriority(&why);
    mine = platform::callingThreadNiceness();
    std::thread([&] {
      child = platform::callingThreadNiceness();
      std::thread([&] { grandchild = platform::callingThreadNiceness(); }).join();
    }).join();
  }).join();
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
