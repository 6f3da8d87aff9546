/*
 * Installs handlers for fatal signals that each write a short text report (signal number, version,
 * backtrace) into a per-bundle folder, then let the signal end the program as it would have.
 * installCrashReporter does the work that allocates: it builds the folder path, creates the
 * folder, copies folder, bundle name and version into fixed static buffers and warms up backtrace.
 * The handler then only formats into stack buffers with the hand-written append helpers and writes
 * with plain system calls. installCrashReporter must run before any fault, or the handler builds
 * its path from empty buffers.
 */
#include "support/crash_reporter.h"

#include "platform/foundation/paths.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

namespace support {
namespace {

// Filled before any handler runs: the handler itself only copies, writes and raises.
char gFolder[4096];
char gPrefix[512];
char gVersion[256];

// Digits come out least significant first, so they are collected in a local buffer and copied back
// in reverse: 305 gives "503" in digits and "305" in out. The do-while makes a value of 0 give
// "0". Output stops at size - 1, so out is always terminated, and a long number is cut short
// rather than overflowing.
void appendNumber(char* out, std::size_t size, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < 24);
  std::size_t len = std::strlen(out);
  while (n > 0 && len + 1 < size) out[len++] = digits[--n];
  out[len] = '\0';
}

// out must already hold a terminated string; text past size - 1 characters in total is dropped
// without notice.
void append(char* out, std::size_t size, const char* text) {
  std::size_t len = std::strlen(out);
  for (; *text && len + 1 < size; ++text) out[len++] = *text;
  out[len] = '\0';
}

// write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte; an
// error or a zero-byte write gives up on the rest of the text, with no retry.
void writeText(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void onFatalSignal(int signal) {
  // Example: folder "/L", prefix "App", time 12 and pid 34 give "/L/App_12_34.crash".
  char path[4800] = {0};
  append(path, sizeof path, gFolder);
  append(path, sizeof path, "/");
  append(path, sizeof path, gPrefix);
  append(path, sizeof path, "_");
  appendNumber(path, sizeof path, static_cast<unsigned long long>(::time(nullptr)));
  append(path, sizeof path, "_");
  appendNumber(path, sizeof path, static_cast<unsigned long long>(::getpid()));
  append(path, sizeof path, ".crash");
  // O_EXCL fails when a file of that name already exists, so an earlier report is never
  // overwritten; when open fails, no report is written, but the signal is still raised again below
  // with its default action.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[128] = "Signal: ";
    appendNumber(line, sizeof line, static_cast<unsigned long long>(signal));
    append(line, sizeof line, "\n");
    writeText(fd, line);
    writeText(fd, "Version: ");
    writeText(fd, gVersion);
    writeText(fd, "\nBacktrace:\n");
    void* frames[64];
    // At most 64 frames; backtrace_symbols_fd writes the symbolized frames straight to the file
    // without allocating a string array.
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::string crashReportFolder(const std::string& bundleName) {
  return platform::userPath("~/Library/Logs/" + bundleName) + "/Crash Reports";
}

void installCrashReporter(const std::string& bundleName, const std::string& version) {
  const std::string folder = crashReportFolder(bundleName);
  std::error_code ec;
  // A failure is ignored here; the handler's open then fails and the crash simply leaves no
  // report.
  std::filesystem::create_directories(folder, ec);
  // strncpy copies at most size - 1 bytes, and the last byte of each zero-initialized global is
  // never written, so the buffers always stay terminated; longer values are truncated.
  std::strncpy(gFolder, folder.c_str(), sizeof gFolder - 1);
  std::strncpy(gPrefix, bundleName.c_str(), sizeof gPrefix - 1);
  std::strncpy(gVersion, version.c_str(), sizeof gVersion - 1);
  // backtrace() loads its unwinder on first use; that must not happen inside the handler.
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction action {};
  action.sa_handler = onFatalSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND puts the default action back as the handler is entered, so a second fault inside
  // the handler ends the program instead of recursing.
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace support
