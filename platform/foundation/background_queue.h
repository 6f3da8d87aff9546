#pragma once
// A serial queue of work off the main thread: one worker thread runs the jobs handed to it, in the
// order given, and is joined by the queue's owner. Long jobs (parsing a large list file, writing
// one) run here so that the main thread keeps answering. A job that must touch main-thread state
// hands its result back with performOnMainThread.
//
// The worker runs at the lowest scheduling priority: on a busy machine the main thread and the
// capture threads get the processor first, and the background work waits.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

class BackgroundQueue {
 public:
  BackgroundQueue() = default;
  // Runs the jobs still queued, then joins the worker.
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Queues a job; the worker starts with the first one.
  void async(std::function<void()> job);
  // Waits until every job queued before this call has run.
  void waitUntilIdle();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a job is being run
  bool ending_ = false;
  std::thread worker_;
};

// For tests that watch the program while background work waits: when the environment variable
// names a file, returns once that file exists (at most 10 minutes on); at once otherwise.
void waitForFileNamedByEnvironment(const char* variable);

// Bytes for a job of the queue: given, or read on first use (by the worker, so that a large file
// is not read on the main thread) and kept for a later pass.
class BytesOnce {
 public:
  explicit BytesOnce(std::string bytes) : bytes_(std::move(bytes)), read_(true) {}
  explicit BytesOnce(std::function<std::optional<std::string>()> read) : reader_(std::move(read)) {}
  // The bytes; none when they could not be read.
  const std::optional<std::string>& get() {
    if (!read_) {
      bytes_ = reader_ ? reader_() : std::nullopt;
      read_ = true;
    }
    return bytes_;
  }

 private:
  std::optional<std::string> bytes_;
  std::function<std::optional<std::string>()> reader_;
  bool read_ = false;
};

// A result a job of the queue delivers once (a list read at launch, say), which the main thread
// may wait for where it needs it before the job's own hand-back has arrived.
template <typename T>
class PendingResult {
 public:
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      done_ = true;
    }
    ready_.notify_all();
  }
  // Waits for the result and takes it (once).
  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return done_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
  T value_{};
};

// Counts the jobs of one kind (say, imports) started and not yet done, so that a window can wait
// for them. Main thread only.
class JobsUnderWay {
 public:
  bool any() const { return *count_ > 0; }
  // Counts a job from now until its done (returned, to be called in place of done) is called.
  std::function<void(bool)> begin(std::function<void(bool)> done) {
    ++*count_;
    return [count = count_, done = std::move(done)](bool result) {
      --*count;
      if (done) done(result);
    };
  }

 private:
  std::shared_ptr<int> count_ = std::make_shared<int>(0);
};

}  // namespace platform
