#pragma once
// Running an outside tool from a benchmark: without a shell, its output thrown away.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The argument vector of `args` for exec (pointers into `args`, null-terminated).
inline std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// In a child just forked: runs `args` (the program first, found on PATH) with stdin and stderr on
// /dev/null and stdout on `out` (-1: /dev/null). Never returns.
[[noreturn]] inline void execQuietly(const std::vector<std::string>& args, int out = -1) {
  std::vector<char*> argv = argvOf(args);
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(out < 0 ? null : out, 1);
  ::dup2(null, 2);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Runs `args` (the program first, found on PATH) with stdin, stdout and stderr on /dev/null and
// waits for it (ffmpeg polls a stdin that is not a terminal for its keys and runs several times
// slower for it). Returns its exit status, or -1 when it did not exit normally; `cpuSeconds`, when given,
// receives the user and system time it used. The child is spawned (vfork-like), not forked: a fork
// write-protects every page of this process, and the first write to each page after it faults,
// charging the side measured in this process with faults the program it stands for never meets
// (the recorder spawns its helpers the same way).
inline int runQuietly(const std::vector<std::string>& args, double* cpuSeconds = nullptr) {
  std::vector<char*> argv = argvOf(args);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (cpuSeconds)
    *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `args` as runQuietly does, but with its standard output on a pipe: `onLine(pid, line)` is
// called with each line (without its newline) as it comes, while the program still runs, so that
// the caller can sample the running program. Returns its exit status, or -1 when it did not exit
// normally.
template <typename OnLine>
int runReadingLines(const std::vector<std::string>& args, OnLine onLine) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) execQuietly(args, fds[1]);
  ::close(fds[1]);
  std::string pending;
  char buffer[4096];
  ssize_t n = 0;
  while (pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buffer, std::size_t(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      onLine(pid, pending.substr(0, end));
  }
  ::close(fds[0]);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `args` (the program first, found on PATH) without a shell and without waiting, with
// stdin on /dev/null and stdout and stderr on /dev/null, or in a new file at `logPath` (mode
// 0600) when one is given; each "NAME=value" of `environment` is set in the child, each bare
// "NAME" removed. The child's pid.
inline pid_t spawnQuietly(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                          const std::string& logPath = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : environment) {
      const auto eq = e.find('=');
      if (eq == std::string::npos) ::unsetenv(e.c_str());
      else ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv = argvOf(args);
    const int null = ::open("/dev/null", O_RDWR);
    const int out = logPath.empty() ? null : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Asks a child started by spawnQuietly to end (SIGTERM), then kills it after `seconds`.
inline void endChild(pid_t pid, double seconds = 30) {
  ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg gives them.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One goal's row, which scripts/bench gathers into the table it prints at the end: what the goal
// measures, our figure, the anchor's figure (the outside tool's, with its name, or "-" for a
// fixed bound), the ratio the goal is stated in, the goal itself ("at least 1.0", "below 15 %")
// and whether this run met it, with the load average when it was measured. One line on
// stdout, fields split by tabs, starting with "GOAL".
inline void printGoal(const std::string& goal, const std::string& ours, const std::string& anchor, double ratio,
                      const std::string& target, bool met) {
  std::printf("GOAL\t%s\t%s\t%s\t%.2f\t%s\t%s\t%s\n", goal.c_str(), ours.c_str(), anchor.c_str(), ratio,
              target.c_str(), met ? "yes" : "NO", loadAverage().c_str());
  std::fflush(stdout);
}

// A figure with its unit, as the goal rows show it: `value` with `decimals` places, then `unit`
// ("1.26 s", "14.2 %").
inline std::string figure(double value, int decimals, const std::string& unit = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text + unit;
}

// Minimum and median of a set of figures (0 for none).
inline double minimumOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}


// CPU seconds (user and system) this process has used, from getrusage (microseconds).
inline double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds this process's threads have run on a CPU, as the kernel's scheduler counts them in
// /proc/<pid>/task/*/schedstat (nanoseconds, not sampled ticks: ps's whole seconds and stat's
// 10 ms ticks read 0 for an idle program); -1 when it cannot be read.
inline double schedulerRunSeconds(pid_t pid = ::getpid()) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  double total = 0;
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    const int fd = ::open((task.path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[128] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    total += std::strtod(buffer, nullptr) / 1e9;
    any = true;
  }
  return any ? total : -1;
}

// The shortest of `repeats` runs of body, in seconds.
template <typename Body>
double bestSeconds(int repeats, Body body) {
  double fastest = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return fastest;
}

}  // namespace bench
