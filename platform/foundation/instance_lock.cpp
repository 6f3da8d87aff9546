#include "platform/foundation/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <fmt/format.h>

#include "platform/foundation/numbers.h"

namespace platform {

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& path, long* holder, std::string* error) {
  if (holder) *holder = 0;
  // Not a link: a lock file swapped for a link elsewhere is never followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = fmt::format("cannot open {}: {}", path, std::strerror(errno));
    return nullptr;
  }
  int locked = 0;
  while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
      if (holder && n > 0) *holder = static_cast<long>(longLongValue(std::string_view(text, std::size_t(n))));
      if (error) *error = fmt::format("{} is held by another process", path);
    } else if (error) {
      *error = fmt::format("cannot lock {}: {}", path, std::strerror(err));
    }
    ::close(fd);
    return nullptr;
  }
  // Only the name of the holder depends on this write: the lock holds without it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
