#pragma once
// Makes a movie file's finished cycles durable on a thread of its own. The writer thread hands
// over each cycle as it finishes it and goes on writing the next one while the disk flushes,
// instead of stopping at every cycle until the disk's cache is emptied. At most one flush is in
// progress: a writer that gets a whole cycle ahead of its disk waits for it, so the dirty pages
// of one file never pile up beyond about two cycles.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace capture {

// Writes `size` bytes at `offset` of `fd`, going on after a short or interrupted write. Returns 0,
// or the error number (ENOSPC for a write that makes no progress).
int writeWholeAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset);
// Writes as writeWholeAt does, then has the bytes on the disk (fdatasync) before it returns; a
// file that cannot be synced (EINVAL: not a regular file) counts as synced. 0 or the error number.
// A header slot is written this way before anything in the file points at it.
int writeDurablyAt(int fd, const void* bytes, std::size_t size, std::uint64_t offset);

class MovieFileSync {
 public:
  // Serves `fd`, which must stay open until this object is gone.
  explicit MovieFileSync(int fd);
  // Finishes the flush in progress.
  ~MovieFileSync();
  MovieFileSync(const MovieFileSync&) = delete;
  MovieFileSync& operator=(const MovieFileSync&) = delete;

  // Asks for everything written so far to be made durable, after which the bytes from `from` to
  // `to` leave the page cache and `durable` (when given) runs, on this object's thread. Waits for
  // the previous request first. False (nothing asked) when an earlier flush failed.
  bool request(std::uint64_t from, std::uint64_t to, std::function<void()> durable = {});
  // Waits until no request is left; false when a flush failed.
  bool finish();
  // The error number of the first flush that failed, 0 while none did.
  int error() const;

 private:
  void run();

  const int fd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;  // a request waits or is being served
  bool ending_ = false;
  int error_ = 0;
  std::uint64_t from_ = 0, to_ = 0;
  std::function<void()> durable_;
  std::thread thread_;
};

}  // namespace capture
