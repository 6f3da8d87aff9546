/*
 * Helpers shared by the tests. runProgram drives an outside program through QProcess and collects
 * its output. makeTempDir makes folders inside the test home once isolateHome() has run, so they
 * are removed along with it. OnOneProcessor narrows the calling thread to one processor and
 * restores the saved set on release() or at destruction.
 */
#include "support/test_support.h"

#include "support/test_home.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         int timeoutMs, const std::string& input) {
  QProcess process;
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  process.start(QString::fromStdString(program), list);
  ProcessResult result;
  // A program that does not start within ten seconds returns the default result: exitCode -1 and
  // empty output.
  if (!process.waitForStarted(10000)) return result;
  if (!input.empty()) process.write(input.data(), static_cast<qint64>(input.size()));
  // Closing the write channel signals end of input, so a program reading standard input does not
  // wait for more.
  process.closeWriteChannel();
  // On time-out the program is killed and its output so far is kept, but exitCode stays -1.
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(2000);
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
  }
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  // A crash counts as -1 rather than as whatever code QProcess reports.
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  return result;
}

bool haveProgram(const std::string& program) {
  return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
}

std::string sourceDir() { return LUMAPHORE_SOURCE_DIR; }
std::string binaryDir() { return LUMAPHORE_BINARY_DIR; }

std::string makeTempDir(const std::string& prefix) {
  std::string base = testHome().empty() ? std::filesystem::temp_directory_path().string() : testHome();
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

OnOneProcessor::OnOneProcessor() {
  // If the current set cannot be read, nothing is changed and pinned_ stays false.
  if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  // Keeps only the lowest-numbered allowed processor; for example, an allowed set {2, 5} becomes
  // {2}.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed_)) {
      CPU_SET(cpu, &one);
      break;
    }
  pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
}

bool OnOneProcessor::release() {
  if (!pinned_) return true;
  // pinned_ stays true only when restoring fails, so the destructor's call tries again.
  pinned_ = ::sched_setaffinity(0, sizeof allowed_, &allowed_) != 0;
  return !pinned_;
}

}  // namespace testsupport
