#pragma once
// Polling clients for the remote-control benchmark: each runs on its own thread with a blocking
// POSIX socket, sends one request every period and times each request from the moment it was due to
// be sent until its reply is complete, so a late reply also counts against the requests that had to
// wait behind it. The same clients poll the recorder and an echo server, so the two figures differ
// only by the server. Each connection's first exchange is not timed (the server may still be
// starting what serves the connection). So that the figures are the server's and not the clients'
// own wake-up lateness, each client thread asks for real-time scheduling (when the process may have
// it: as root) and sleeps on an absolute timer until each due moment; it never spins, so it takes a
// core only to send and to read. A benchmark may keep one core for the clients (reserveClientCore):
// the clients then run there only, and what it starts afterwards runs on the other cores, so the
// clients never preempt the server they measure. What the clients cost (their CPU time and how late
// they woke) is kept for the benchmark to print.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Samples {
  std::vector<double> microseconds;
  std::size_t failures = 0;

  double percentile(double p) const {
    if (microseconds.empty()) return 0.0;
    std::vector<double> sorted = microseconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(p / 100.0 * sorted.size()));
    return sorted[index];
  }
  double maximum() const {
    return microseconds.empty() ? 0.0 : *std::max_element(microseconds.begin(), microseconds.end());
  }
};

// How a reply ends: a text line (LF CR), a property list ("</plist>" in its last 12 bytes) or,
// for an echo server, as many bytes as were sent.
enum class ReplyKind { Text, Plist, Echo };

struct Request {
  std::string line;
  ReplyKind kind;
};

inline bool replyComplete(const std::string& received, ReplyKind kind, std::size_t sent) {
  switch (kind) {
    case ReplyKind::Text: return received.size() >= 2 && received.compare(received.size() - 2, 2, "\n\r") == 0;
    case ReplyKind::Plist:
      return received.size() >= 12 && received.find("</plist>", received.size() - 12) != std::string::npos;
    case ReplyKind::Echo: return received.size() >= sent;
  }
  return false;
}

inline int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Real-time scheduling for the calling client thread; false where the process may not have it.
inline bool clientThreadRealTime() {
  sched_param param{};
  param.sched_priority = 50;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

// Whether the clients of the last poll ran with real-time scheduling.
inline std::atomic<bool>& clientsRealTime() {
  static std::atomic<bool> realTime{false};
  return realTime;
}

// The core kept for the clients, or -1 when none is.
inline std::atomic<int>& clientCore() {
  static std::atomic<int> core{-1};
  return core;
}

// Keeps the last core this process may use for the clients: the calling thread (and so every
// thread and program started from it afterwards) leaves it, and the clients of poll() run on it
// only. Returns the core, or -1 (nothing changed) when fewer than two cores are allowed.
inline int reserveClientCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  CPU_CLR(last, &allowed);
  if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  clientCore().store(last);
  return last;
}

// What the clients of every poll so far cost: their CPU time, the time they ran for (per client,
// added up), and how late they woke for each request they slept for.
struct ClientCost {
  double cpuSeconds = 0, clientSeconds = 0;
  std::size_t requests = 0;
  Samples wakeLateness;
};
inline ClientCost& clientCost() {
  static ClientCost cost;
  return cost;
}
inline std::mutex& clientCostMutex() {
  static std::mutex mutex;
  return mutex;
}

inline double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Sleeps until `due` on the steady clock (CLOCK_MONOTONIC), by an absolute timer.
inline void sleepUntil(Clock::time_point due) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// Runs `connections` clients against port for `seconds`, each sending the requests in turn every
// `period`. Returns the times from each request's due moment to its complete reply, per request line.
// With `fromSend`, it also gets the times from the moment each request was actually sent to its
// complete reply, per request line: the server's part alone, without the client's own lateness.
inline std::vector<Samples> poll(int port, int connections, double seconds, std::chrono::microseconds period,
                                 const std::vector<Request>& requests, std::atomic<bool>* running = nullptr,
                                 std::vector<Samples>* fromSend = nullptr) {
  std::vector<Samples> results(requests.size());
  if (fromSend) *fromSend = std::vector<Samples>(requests.size());
  std::mutex mutex;
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      if (const int core = clientCore().load(); core >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(core, &only);
        ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only);
      }
      clientsRealTime().store(clientThreadRealTime());
      const auto started = Clock::now();
      const double cpuBefore = threadCpuSeconds();
      std::vector<Samples> mine(requests.size()), mineFromSend(requests.size());
      Samples late;
      char buffer[65536];
      // Sends one request and reads its whole reply; false when the connection failed.
      const auto exchange = [&buffer](int fd, const Request& request) {
        if (::send(fd, request.line.data(), request.line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.line.size()))
          return false;
        std::string received;
        while (!replyComplete(received, request.kind, request.line.size())) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return false;
          received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
      };
      const int fd = connectTo(port);
      // The connection's first exchange is not timed, on either side: a server that starts a
      // process per connection (socat's fork) answers it only once that process runs, which says
      // nothing of its replies on an open connection.
      if (fd < 0 || !exchange(fd, requests[0])) {
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex);
        results[0].failures += 1;
        return;
      }
      // Spread the clients over the period.
      auto next = Clock::now() + period * c / connections;
      std::size_t turn = 0;
      while (Clock::now() < end) {
        // A client still waiting for a late reply sends late for the server's sake, not its own:
        // only a wake-up from sleep tells how late the client itself is.
        const bool slept = Clock::now() < next;
        sleepUntil(next);
        const auto due = next;
        if (slept) late.microseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
        next += period;
        const std::size_t which = turn++ % requests.size();
        const Request& request = requests[which];
        const auto sent = Clock::now();
        if (!exchange(fd, request)) {
          mine[which].failures += 1;
          break;
        }
        const auto replied = Clock::now();
        mine[which].microseconds.push_back(std::chrono::duration<double, std::micro>(replied - due).count());
        mineFromSend[which].microseconds.push_back(std::chrono::duration<double, std::micro>(replied - sent).count());
      }
      ::close(fd);
      const double cpu = threadCpuSeconds() - cpuBefore;
      {
        std::lock_guard costLock(clientCostMutex());
        ClientCost& cost = clientCost();
        cost.cpuSeconds += cpu;
        cost.clientSeconds += std::chrono::duration<double>(Clock::now() - started).count();
        for (const auto& m : mine) cost.requests += m.microseconds.size() + m.failures;
        cost.wakeLateness.microseconds.insert(cost.wakeLateness.microseconds.end(), late.microseconds.begin(),
                                              late.microseconds.end());
      }
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < mine.size(); ++i) {
        results[i].microseconds.insert(results[i].microseconds.end(), mine[i].microseconds.begin(),
                                       mine[i].microseconds.end());
        results[i].failures += mine[i].failures;
        if (fromSend) {
          auto& into = (*fromSend)[i].microseconds;
          into.insert(into.end(), mineFromSend[i].microseconds.begin(), mineFromSend[i].microseconds.end());
          (*fromSend)[i].failures += mine[i].failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (running) running->store(false);
  return results;
}

// A free TCP port on the loopback address (bound and released at once).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One blocking connection for setting the recorder up and driving it: ask() sends a line and
// returns its reply (without the line end of a text reply), or nothing when the connection failed.
class Client {
 public:
  explicit Client(int port) : fd_(connectTo(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::string ask(const std::string& line, ReplyKind kind = ReplyKind::Text) {
    const std::string data = line + "\r\n";
    if (fd_ < 0 || ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) return {};
    std::string received;
    char buffer[65536];
    while (!replyComplete(received, kind, 0)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (kind == ReplyKind::Text) received.resize(received.size() - 2);
    return received;
  }

 private:
  int fd_;
};

inline void printLine(const char* what, const Samples& s, const char* unit = "round trips") {
  std::printf("  %-34s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%zu %s, %zu failed)\n", what,
              s.percentile(50) / 1000.0, s.percentile(99) / 1000.0, s.maximum() / 1000.0, s.microseconds.size(), unit,
              s.failures);
}

}  // namespace bench
