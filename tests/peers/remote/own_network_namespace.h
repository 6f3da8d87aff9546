#pragma once
// Moves the calling thread (and the threads it starts afterwards) into a new network namespace
// with its loopback up, so that fixed ports such as the playout server's 1025 are the caller's
// own. Needs root; false with the reason otherwise.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testsupport {

inline bool enterOwnNetworkNamespace(std::string* why = nullptr) {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  if (s >= 0) ::close(s);
  if (!up && why) *why = "cannot bring the loopback up";
  return up;
}

}  // namespace testsupport
