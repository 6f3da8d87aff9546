/*
 * Runs queued jobs one at a time on one worker thread, started by the first async. All fields are
 * guarded by mutex_; wake_ signals new jobs or ending, and idle_ signals an emptied queue.
 */
#include "platform/foundation/background_queue.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace platform {

BackgroundQueue::~BackgroundQueue() {
  {
    std::lock_guard lock(mutex_);
    // The worker leaves only once jobs_ is empty, so queued jobs still run before the join.
    ending_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundQueue::async(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void BackgroundQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void BackgroundQueue::run() {
  // This thread only (Linux keeps a nice value per thread).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // ending, with nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    // Unlocked while the job runs so async can queue more; running_ keeps waitUntilIdle waiting
    // meanwhile.
    job();
    job = nullptr;
    lock.lock();
    running_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

void waitForFileNamedByEnvironment(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path || !*path) return;
  const auto exists = [path] {
    struct stat st {};
    return ::lstat(path, &st) == 0;
  };
  // A file never created ends the wait after ten minutes, looking every 20 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!exists() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace platform
