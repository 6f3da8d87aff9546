#pragma once
// Small helpers shared by tests: running outside programs (the real peers that read what
// we write) and locating the source and build folders.
#include <sched.h>

#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exitCode = -1;       // -1 when the program could not be started or timed out
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs a program without a shell and waits at most timeoutMs for it.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         int timeoutMs = 60000, const std::string& input = {});

// True when the program is on PATH.
bool haveProgram(const std::string& program);

std::string sourceDir();
std::string binaryDir();

// A fresh folder below the test home; removed with it.
std::string makeTempDir(const std::string& prefix = "t");

// Keeps the calling thread, and the threads it starts meanwhile, on the first processor it may
// use (a loaded machine, or one with a single core) until release() or the end of the scope.
class OnOneProcessor {
 public:
  OnOneProcessor();
  ~OnOneProcessor() { release(); }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;
  bool pinned() const { return pinned_; }
  // Gives the thread back every processor it had; true when it has them.
  bool release();

 private:
  cpu_set_t allowed_{};
  bool pinned_ = false;
};

}  // namespace testsupport
