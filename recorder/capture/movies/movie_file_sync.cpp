#include "recorder/capture/movies/movie_file_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/thread_priority.h"

namespace capture {

int writeWholeAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    p += n;
    size -= std::size_t(n);
    offset += std::uint64_t(n);
  }
  return 0;
}

int writeDurablyAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  if (const int error = writeWholeAt(fd, bytes, size, offset)) return error;
  return ::fdatasync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

MovieFileSync::MovieFileSync(int fd) : fd_(fd), thread_([this] { run(); }) {}

MovieFileSync::~MovieFileSync() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool MovieFileSync::request(std::uint64_t from, std::uint64_t to, std::function<void()> durable) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  if (error_ != 0) return false;
  from_ = from;
  to_ = to;
  durable_ = std::move(durable);
  pending_ = true;
  lock.unlock();
  changed_.notify_all();
  return true;
}

bool MovieFileSync::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  return error_ == 0;
}

int MovieFileSync::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void MovieFileSync::run() {
  // The writer waits for the flush before the next one: it runs at the writer's priority.
  platform::raiseCallingThreadAsTakeKeeper();
  ::pthread_setname_np(::pthread_self(), "movie sync");  // named once its scheduling is set
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || ending_; });
    if (!pending_) return;
    const std::uint64_t from = from_, to = to_;
    const std::function<void()> durable = std::move(durable_);
    durable_ = nullptr;
    lock.unlock();
    // What the disk refuses at writeback (a failed or over-committed volume) shows here.
    const int result = ::fdatasync(fd_) == 0 || errno == EINVAL ? 0 : errno;
    // What is on the disk leaves the page cache: a take of hours does not push out everything else.
    if (result == 0 && to > from) ::posix_fadvise(fd_, off_t(from), off_t(to - from), POSIX_FADV_DONTNEED);
    if (result == 0 && durable) durable();
    lock.lock();
    if (result != 0 && error_ == 0) error_ = result;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace capture
