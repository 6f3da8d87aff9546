#include "platform/foundation/core_hold.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace {
// Sets the cores of the threads started with the default attributes: `cores`, or, with none, the
// cores of the thread that starts them (the kernel's inheritance).
bool setDefaultThreadCores(const cpu_set_t* cores) {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return false;
  // glibc declares the set non-null; a size of 0 is what clears the attribute's cores.
  static const cpu_set_t kNoCores{};
  const bool set =
      ::pthread_attr_setaffinity_np(&attr, cores ? sizeof(cpu_set_t) : 0, cores ? cores : &kNoCores) == 0 &&
      ::pthread_setattr_default_np(&attr) == 0;
  ::pthread_attr_destroy(&attr);
  return set;
}

// Gives `cores` to every other thread of this process that is held to `core` alone: threads
// started with attributes of their own (Qt's, GLib's) inherit the holder's one core.
void freeThreadsHeldTo(int core, const cpu_set_t& cores) {
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const auto tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (tid <= 0 || tid == self) continue;
    cpu_set_t now;
    CPU_ZERO(&now);
    if (::sched_getaffinity(tid, sizeof now, &now) != 0) continue;  // ended meanwhile
    if (CPU_COUNT(&now) == 1 && CPU_ISSET(core, &now)) ::sched_setaffinity(tid, sizeof cores, &cores);
  }
}
}  // namespace

bool CoreHold::keep() {
  if (kept_) return true;
  CPU_ZERO(&allowed_);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2)
    return false;
  const int core = ::sched_getcpu();
  if (core < 0 || !CPU_ISSET(core, &allowed_)) return false;
  // New threads first, so that none started from here on inherits the one core.
  if (!setDefaultThreadCores(&allowed_)) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) {
    setDefaultThreadCores(nullptr);
    return false;
  }
  core_ = core;
  kept_ = true;
  return true;
}

void CoreHold::release() {
  if (!kept_) return;
  kept_ = false;
  ::pthread_setaffinity_np(::pthread_self(), sizeof allowed_, &allowed_);
  setDefaultThreadCores(nullptr);
  freeThreadsHeldTo(core_, allowed_);
  core_ = -1;
}

}  // namespace platform
