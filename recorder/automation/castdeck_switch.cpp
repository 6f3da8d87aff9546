#include "recorder/automation/castdeck_switch.h"

#include "platform/foundation/log_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace automation {
namespace {

// An open socket that closes itself.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errnoText(int err) { return std::strerror(err); }

// Waits for events on fd for at most timeout on clock; false (and reason) when time ran out or poll
// failed. A manual clock does not move while poll sleeps: it is looked at again every millisecond.
bool waitFor(const platform::Clock& clock, int fd, short events, std::chrono::milliseconds timeout, std::string* reason,
             const char* what) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (clock.isManual()) left = std::min(left, std::chrono::milliseconds(1));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && clock.isManual() && clock.now() < deadline) continue;
    if (reason) *reason = n == 0 ? std::string(what) + " timed out" : "poll: " + errnoText(errno);
    return false;
  }
}

}  // namespace

CastdeckSwitch::CastdeckSwitch(int port, std::shared_ptr<platform::Clock> clock) : port_(port), clock_(std::move(clock)) {}

CastdeckSwitch::~CastdeckSwitch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void CastdeckSwitch::castdeckSwitch(const std::vector<std::string>& addresses, bool flag) {
  if (addresses.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto& address : addresses) jobs_.push_back(Job{address, flag});
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  wake_.notify_all();
}

void CastdeckSwitch::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void CastdeckSwitch::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // What is queued when the recorder quits is still sent: each exchange is bounded.
    if (jobs_.empty()) return;
    const Job job = jobs_.front();
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    std::string reason;
    const int result = switchExchange(job.address, job.flag, port_, &reason, *clock_);
    if (result != 0)
      platform::writeProblemToLogf("Lumaphore: Could not switch Castdeck with address {} because of an error {} ({})",
                                   platform::escapeControlCharacters(job.address), result, reason);
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

int CastdeckSwitch::switchExchange(const std::string& address, bool flag, int port, std::string* reason,
                                   const platform::Clock& clock) {
  auto fail = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return -1;
  };
  // The first IPv4 address of the name (a dotted address is its own).
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
  if (lookup != 0 || !found) return fail(std::string("error resolving server address: ") + ::gai_strerror(lookup));
  sockaddr_in server{};
  std::memcpy(&server, found->ai_addr, sizeof server);
  ::freeaddrinfo(found);
  server.sin_port = htons(static_cast<std::uint16_t>(port));

  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return fail("socket error: " + errnoText(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + errnoText(errno));
    if (!waitFor(clock, s.fd, POLLOUT, kConnectTimeout, reason, "connect")) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
      return fail("connect: " + errnoText(error ? error : errno));
  }
  const char* command = flag ? "SL" : "SB";
  if (::send(s.fd, command, 2, MSG_NOSIGNAL) != 2) return fail("write error: " + errnoText(errno));
  // One reply, read and ignored: the command is out, so a server that does not answer (it is left
  // after the reply time-out) or whose reply cannot be read is logged and still counts as switched.
  std::string readProblem;
  char reply[255];
  if (!waitFor(clock, s.fd, POLLIN, kReplyTimeout, &readProblem, "reply")) {
  } else if (::recv(s.fd, reply, sizeof reply, 0) < 0) {
    readProblem = "read error: " + errnoText(errno);
  }
  if (!readProblem.empty())
    platform::writeToLogf("Castdeck at {}: {}", platform::escapeControlCharacters(address), readProblem);
  return 0;
}

}  // namespace automation
