#pragma once
// Running another program: no shell, arguments as a vector, a deadline, captured output.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct TaskOptions {
  std::chrono::milliseconds timeout{30000};
  std::string input;             // written to the program's standard input, which is then closed
  std::string workingDirectory;  // empty: the current one
  std::size_t maxOutputBytes = 4 * 1024 * 1024;  // per stream; the rest is read and dropped
};

struct TaskResult {
  bool started = false;   // false when the program could not be run (missing, not executable)
  bool timedOut = false;  // killed (with everything it started) at the deadline
  bool crashed = false;   // ended by a signal
  int exitCode = -1;      // the exit status when it exited normally, else -1
  std::string out;
  std::string err;
  std::string error;      // why it did not start or finish, for the log

  bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Runs program (a path, or a name looked up on PATH) with args and waits for it. The program runs
// in a process group of its own, so that a time-out ends whatever it has started as well.
TaskResult runTask(const std::string& program, const std::vector<std::string>& args, const TaskOptions& options = {});

}  // namespace platform
