#include "platform/foundation/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {
// setpriority with PRIO_PROCESS and a thread id acts on that one thread on Linux.
id_t callingThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

bool raiseCallingThreadPriority(std::string* why) {
  // Reset on fork: threads and processes started from this thread begin at niceness 0, not at
  // the raised value (the kernel applies the flag to every new task, threads included).
  sched_param param{};
  if (::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &param) != 0) {
    if (why) *why = std::strerror(errno);
    return false;
  }
  if (::setpriority(PRIO_PROCESS, callingThreadId(), kMainThreadNiceness) != 0) {
    // The reset flag stays (only a privileged thread may clear it); without a raise it changes nothing.
    if (why) *why = std::strerror(errno);
    return false;
  }
  return true;
}

int callingThreadNiceness() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, callingThreadId());
}

}  // namespace platform
