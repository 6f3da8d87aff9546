#pragma once
// socat's echo server beside the recorder's remote-control round trips, for information: an
// ordinary program (a process per connection) run at the scheduling the recorder's main thread
// takes (its raised niceness and short time slice), in the same conditions as the recorder.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bench/bench_process.h"
#include "platform/foundation/thread_priority.h"

namespace bench {

using platform::setCallingThreadScheduling;

// A process's niceness and time slice as the kernel reports them ("niceness N, slice S ms").
inline std::string schedulingOf(pid_t pid) {
  std::string nice = "?", slice = "?";
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces): state is the 3rd, nice the 19th.
    const auto close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 1));
      std::string field;
      for (int i = 3; i <= 19 && rest >> field; ++i)
        if (i == 19) nice = field;
    }
  }
  std::ifstream sched("/proc/" + std::to_string(pid) + "/sched");
  for (std::string line; std::getline(sched, line);)
    if (line.rfind("se.slice", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) slice = figure(std::atof(line.c_str() + colon + 1) / 1e6, 2, " ms");
    }
  return "niceness " + nice + ", slice " + slice;
}

// Starts socat's echo server at the scheduling the recorder's main thread takes: its raised
// niceness and short time slice (the raise needs root or CAP_SYS_NICE, as the recorder's own
// does). This thread takes them for the fork only, so socat and the process it forks for each
// connection inherit them, and puts its own back at once. `how` receives what socat runs at, read
// back from the kernel, and why the raise was refused where it was; `sameAsRecorder` whether the
// raise was taken. The listening socket has TCP_NODELAY, which the connections inherit, as the
// recorder's own remote sockets have: otherwise a short reply written while the one before is
// not yet acknowledged waits for that acknowledgement, and the floor measures Nagle's delay.
inline pid_t spawnEchoFloor(int port, std::string* how, bool* sameAsRecorder) {
  const int before = ::getpriority(PRIO_PROCESS, 0);
  const bool raised = setCallingThreadScheduling(platform::kMainThreadNiceness, platform::kMainThreadSliceNanoseconds);
  const std::string refused = raised ? "" : std::strerror(errno);
  if (!raised) setCallingThreadScheduling(before, platform::kMainThreadSliceNanoseconds);
  const pid_t pid = spawnQuietly(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay", "PIPE"}, {});
  setCallingThreadScheduling(before, 0);
  *how = schedulingOf(pid);
  *sameAsRecorder = raised;
  if (!raised)
    *how += " (not raised to the recorder's niceness " + std::to_string(platform::kMainThreadNiceness) +
            ": that needs root or CAP_SYS_NICE; " + refused + ")";
  return pid;
}

}  // namespace bench
