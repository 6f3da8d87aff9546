#pragma once
// Whether a process a test started (directly or through a program it ran) has ended: it is gone
// from /proc, or it is a zombie nobody has reaped yet (in a container the first process may never
// reap the orphans it inherits).
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline bool processHasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // pid (comm) state ...: the command name may hold spaces and parentheses, the state follows the
  // last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

// A killed process ends as soon as the kernel delivers its signal: waits for that, at most
// timeout (far less than the programs the tests kill would run by themselves).
inline bool processEnds(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (auto waited = std::chrono::milliseconds(0); waited < timeout; waited += std::chrono::milliseconds(5)) {
    if (processHasEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return processHasEnded(pid);
}

// The process ids a program wrote, one a line.
inline std::vector<pid_t> processIdsIn(const std::string& text) {
  std::vector<pid_t> ids;
  std::istringstream lines(text);
  for (long id = 0; lines >> id;) ids.push_back(static_cast<pid_t>(id));
  return ids;
}

}  // namespace testsupport
