#pragma once
// Small helpers shared by tests: running outside programs (the real peers that read what
// we write) and locating the source and build folders.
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

}  // namespace testsupport
