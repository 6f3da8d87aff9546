#pragma once
// The main thread of a recorder answers remote requests and runs the capture tick every 2 ms; the
// threads that compress, write and transcode only need their share over time. Raising the main
// thread's priority keeps it from waiting behind them (and behind other programs) on a busy
// machine.
#include <string>

namespace platform {

// The niceness the main thread asks for.
constexpr int kMainThreadNiceness = -10;

// Raises the calling thread to kMainThreadNiceness. Threads and processes it starts afterwards
// begin at the ordinary priority again (they do not inherit the raise). False, with the reason in
// `why`, where the process may not raise priorities (no CAP_SYS_NICE and no RLIMIT_NICE room).
bool raiseCallingThreadPriority(std::string* why = nullptr);

// The niceness of the calling thread.
int callingThreadNiceness();

}  // namespace platform
