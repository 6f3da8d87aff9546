#pragma once
// The main thread of a recorder answers remote requests and runs the capture tick every 2 ms; the
// threads that compress, write and transcode only need their share over time. Raising the main
// thread's priority keeps it from waiting behind them (and behind other programs) on a busy
// machine.
#include <cstdint>
#include <string>

namespace platform {

// The niceness the main thread asks for.
constexpr int kMainThreadNiceness = -10;
// The time slice the main thread asks for (the shortest the kernel grants). Niceness alone gives
// the main thread a larger share over time, but once woken (a request arrived, the tick is due) it
// still waited for the running thread's slice, often several milliseconds behind a compressor or
// another program; with a slice shorter than theirs it goes ahead at once.
constexpr unsigned long long kMainThreadSliceNanoseconds = 100'000;

// Raises the calling thread to kMainThreadNiceness and asks for the short slice (which needs no
// privilege: it is asked for even where the raise is refused). Threads and processes it starts
// afterwards begin at the ordinary priority and slice again (they do not inherit the raise).
// False, with the reason in `why`, where the process may not raise priorities (no CAP_SYS_NICE
// and no RLIMIT_NICE room).
bool raiseCallingThreadPriority(std::string* why = nullptr);

// The niceness the threads that only make a proxy take where the threads that keep the take
// could not be raised above them: they then give way to those (and to other programs) at once.
constexpr int kYieldingThreadNiceness = 5;

// The niceness of background work that nothing waits for at once (a test pattern encoding its
// loop of pictures): below the ordinary programs, so that the main thread, the take's writers and
// the rest of the machine go ahead of it.
constexpr int kBackgroundThreadNiceness = 10;

// Lowers the calling thread to kBackgroundThreadNiceness (never raises it). Threads it starts
// afterwards, a codec's worker threads too, begin at that niceness. Returns the niceness the
// calling thread has afterwards.
int lowerCallingThreadToBackground();

// The threads that keep the take (the writers of the movies' files) raise their niceness as the
// main thread does, for their share over time, but keep the ordinary slice: they need throughput,
// not to go ahead of the main thread when it wakes them. The threads that only make a proxy give
// way to them. Where priorities may be raised
// the proxy keeps the ordinary priority, below the raised writers; where they may not, it lowers
// itself to kYieldingThreadNiceness below the writers' ordinary one. Either way a machine short of
// CPU loses proxy pictures first. Both return the niceness the calling thread has afterwards.
int raiseCallingThreadAsTakeKeeper();
int lowerCallingThreadBelowTakeKeepers();

// The niceness of the calling thread.
int callingThreadNiceness();

// Sets the calling thread's niceness and time slice together (the ordinary policy; a slice of 0
// is the kernel's default). With resetOnFork, threads and processes it starts afterwards begin at
// the ordinary priority and slice. False when refused.
bool setCallingThreadScheduling(int nice, std::uint64_t sliceNanoseconds, bool resetOnFork = false);

}  // namespace platform
