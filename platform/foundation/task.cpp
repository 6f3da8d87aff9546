/*
 * Runs a child program through posix_spawnp with its three standard streams on pipes, then drives
 * those pipes with poll until they close or the deadline passes. Input goes through a non-blocking
 * write end with SIGPIPE held back, while stdout and stderr are read into capped strings. Once the
 * streams close, the child is reaped with a polling waitpid; at the deadline its process group is
 * killed and reaped instead. Fd closes each descriptor when it goes out of scope, so every early
 * return leaves none of them open.
 */
#include "platform/foundation/task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

// Passed to the child, which therefore inherits this process's environment.
extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Each poll wait is at most one second: 2500 ms left gives 1000, 300 gives 300, and a passed
  // deadline gives 0.
  return left > 1000 ? 1000 : static_cast<int>(left);
}

// Reads what is there into out (up to the cap; the rest is dropped). False at end of file.
bool readSome(int fd, std::string& out, std::size_t cap) {
  char buf[16384];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // EINTR and EAGAIN count as nothing read yet and keep the stream open; any other error is
  // treated like end of file.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Past the cap, bytes are still read, so the child never blocks on a full pipe, but they are
  // dropped. With cap 10, 8 held and 16384 read, 2 are appended.
  const std::size_t room = out.size() < cap ? cap - out.size() : 0;
  out.append(buf, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room);
  return true;
}

// Writes to the child's input with SIGPIPE held back on this thread, so that a child that exits
// without reading cannot end our process. Returns the bytes written, or -1 when the pipe is gone.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  if (n < 0 && errno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);  // consume the pending SIGPIPE
  }
  // The caller's mask comes back only after the pending SIGPIPE has been consumed, so it is not
  // delivered on unblocking.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

}  // namespace

TaskResult runTask(const std::string& program, const std::vector<std::string>& args, const TaskOptions& options) {
  TaskResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of the child except where dup2 copies them onto 0, 1 and 2,
  // since a dup2 copy does not carry the flag.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // Each pair is wrapped at once, so an early return closes the pipes already made.
  Fd inRead{inPipe[0]}, inWrite{inPipe[1]};
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // The child gets SIGPIPE back at its default action and an empty mask, rather than this
  // process's handling of SIGPIPE and its blocked set.
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of the child's own (group 0 means the child's pid) lets the kill at the
  // deadline reach everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends, so its read ends see end of file once the child, and
  // whatever it started, close theirs.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.error = program + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;

  const auto deadline = Clock::now() + options.timeout;
  std::size_t written = 0;
  // With no input the write end closes at once, and the child reads end of file straight away.
  if (options.input.empty()) inWrite.reset();
  // Non-blocking, so a write into a full pipe returns EAGAIN instead of stalling the loop that
  // also drains the output.
  if (inWrite.fd >= 0) ::fcntl(inWrite.fd, F_SETFL, ::fcntl(inWrite.fd, F_GETFL) | O_NONBLOCK);

  bool expired = false;
  while (outRead.fd >= 0 || errRead.fd >= 0 || inWrite.fd >= 0) {
    if (Clock::now() >= deadline) {
      expired = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outRead.fd >= 0) { outIdx = n; fds[n++] = {outRead.fd, POLLIN, 0}; }
    if (errRead.fd >= 0) { errIdx = n; fds[n++] = {errRead.fd, POLLIN, 0}; }
    if (inWrite.fd >= 0) { inIdx = n; fds[n++] = {inWrite.fd, POLLOUT, 0}; }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), remainingMs(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any revents, including POLLHUP or POLLERR, leads to a read, and a 0 or error return from it
    // then closes that stream.
    if (outIdx >= 0 && fds[outIdx].revents && !readSome(outRead.fd, result.out, options.maxOutputBytes)) outRead.reset();
    if (errIdx >= 0 && fds[errIdx].revents && !readSome(errRead.fd, result.err, options.maxOutputBytes)) errRead.reset();
    if (inIdx >= 0 && fds[inIdx].revents) {
      const ssize_t w = writeNoSigpipe(inWrite.fd, options.input.data() + written, options.input.size() - written);
      // EPIPE or another hard error closes the input side and leaves the rest unwritten; EAGAIN
      // and EINTR try again on the next poll.
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        inWrite.reset();
      } else if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written >= options.input.size()) inWrite.reset();
      }
    }
  }

  // The streams are closed (or time is up): wait for the program itself until the deadline.
  int status = 0;
  bool reaped = false;
  // Polls waitpid every 5 ms instead of blocking, so the deadline still holds for a child that has
  // closed its streams but keeps running.
  while (!expired) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      expired = true;
      break;
    }
    const timespec tick{0, 5 * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  if (expired) {
    ::kill(-pid, SIGKILL);  // the whole group: the program and what it started
    ::kill(pid, SIGKILL);
    // Reaps the killed child so it does not linger as a zombie, retrying on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.timedOut = true;
    result.error = program + ": timed out";
    return result;
  }
  if (!reaped) {
    result.error = program + ": lost track of the process";
    return result;
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Set for any terminating signal, including a SIGTERM sent from outside, not only for faults.
    result.crashed = true;
    result.error = program + ": ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

}  // namespace platform
