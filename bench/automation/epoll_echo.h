#pragma once
// The floor for the recorder's remote-control replies: an echo server of the recorder's own design.
// One thread answers every connection from one epoll loop, as the recorder's main thread does, at
// the niceness and short time slice that thread takes, with TCP_NODELAY on its sockets; before each
// of its rounds it is put on the cores the recorder's main thread may use at that moment (the one
// core it holds during a take). Its clients send lines padded to the size of the recorder's reply,
// so both sides carry the same bytes back.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/foundation/thread_priority.h"

namespace bench {

namespace detail {

// The server's loop: accepts, reads what each connection sent and writes it back, in order.
[[noreturn]] inline void runEpollEcho(int listener) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::map<int, std::string> pending;  // bytes read and not yet written back, per connection
  char buffer[65536];
  epoll_event ready[64];
  for (;;) {
    const int count = ::epoll_wait(poller, ready, 64, -1);
    for (int i = 0; i < count; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        epoll_event added{};
        added.events = EPOLLIN;
        added.data.fd = client;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &added);
        pending[client];
        continue;
      }
      std::string& out = pending[fd];
      bool closed = false;
      if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t n = ::read(fd, buffer, sizeof buffer);
          if (n > 0) out.append(buffer, std::size_t(n));
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
          if (n <= 0) break;
        }
      }
      while (!closed && !out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) out.erase(0, std::size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && errno == EAGAIN) break;
        else closed = true;
      }
      if (closed) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      epoll_event changed{};
      changed.events = EPOLLIN | (out.empty() ? 0u : EPOLLOUT);
      changed.data.fd = fd;
      ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &changed);
    }
  }
}

}  // namespace detail

// Starts the floor on `port` of 127.0.0.1 in a process of its own; its pid, or -1. `raised` tells
// whether it took the recorder's niceness (that needs root or CAP_SYS_NICE, as the recorder's own
// raise does); it takes the recorder's time slice either way.
inline pid_t spawnEpollEcho(int port, bool* raised) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit TCP_NODELAY, as the recorder's remote sockets have it.
  ::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    ::close(listener);
    return -1;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(listener);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char took = platform::setCallingThreadScheduling(platform::kMainThreadNiceness,
                                                           platform::kMainThreadSliceNanoseconds)
                          ? 1
                          : 0;
    if (!took) platform::setCallingThreadScheduling(::getpriority(PRIO_PROCESS, 0), platform::kMainThreadSliceNanoseconds);
    [[maybe_unused]] const ssize_t written = ::write(report[1], &took, 1);
    ::close(report[0]);
    ::close(report[1]);
    detail::runEpollEcho(listener);
  }
  ::close(listener);
  ::close(report[1]);
  char took = 0;
  *raised = pid > 0 && ::read(report[0], &took, 1) == 1 && took == 1;
  ::close(report[0]);
  return pid;
}

// Puts `pid` on the cores `model` may use now (a thread id: the recorder's main thread is its pid).
inline bool followCores(pid_t pid, pid_t model) {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(model, sizeof set, &set) == 0 && ::sched_setaffinity(pid, sizeof set, &set) == 0;
}

// The cores `pid` may use now, as a list ("3", "0-7").
inline std::string coresOf(pid_t pid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(pid, sizeof set, &set) != 0) return "?";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    list += (list.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return list;
}

}  // namespace bench
