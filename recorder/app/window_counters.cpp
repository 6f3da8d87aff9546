/*
 * Derives the window's counters from recording readings and estimates the remaining recording time
 * from free disk space. It also runs FreeSpaceProbe, a worker thread that measures volumes one
 * request at a time and hands the results back on the main thread. The probe's mutex guards its
 * request fields, and the shared alive flag keeps a late answer from reaching an owner that has
 * been destroyed.
 */
#include "recorder/app/window_counters.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/run_loop.h"

namespace app {

RecordingCounters recordingCounters(const RecordingReadings& r) {
  RecordingCounters c;
  c.elapsedSeconds = r.recordedSeconds;
  if (std::isfinite(r.captureDuration) && r.captureDuration > 0) {
    c.remainingVisible = true;
    const double left = r.captureDuration - r.recordedSeconds;
    // Past the set length, the remaining time is held at 0 rather than going negative.
    c.remainingSeconds = left > 0 ? left : 0.0;
  }
  if (r.looping && std::isfinite(r.movieDuration) && r.movieDuration > 0)
    c.loopProgress = r.recordedSeconds / r.movieDuration * 100.0;
  return c;
}

std::optional<std::int64_t> remainingDiskSeconds(std::uint64_t bytesPerSecond,
                                                 const std::vector<std::optional<std::uint64_t>>& freeBytes) {
  if (bytesPerSecond == 0) return std::nullopt;
  std::optional<std::uint64_t> smallest;
  bool anyFull = false;
  for (const auto& free : freeBytes) {
    if (!free) continue;
    // Unknown volumes are skipped, and a full one gives 0 only when no volume with space is known.
    // With 1,000,000 bytes per second and free space {unknown, 0, 5,000,000,000}, the result is
    // 5000.
    if (*free == 0) anyFull = true;
    else if (!smallest || *free < *smallest) smallest = free;
  }
  if (!smallest) return anyFull ? std::optional<std::int64_t>(0) : std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*smallest / bytesPerSecond, INT64_MAX));
}

std::vector<std::string> highResolutionFolders(const capture::DestinationList& destinations) {
  std::vector<std::string> folders;
  for (const auto& d : destinations)
    if (d && d->isHighRes()) folders.push_back(d->folderPath());
  return folders;
}

std::optional<std::uint64_t> freeBytesOfVolume(const std::string& folder) {
  struct statvfs fs{};
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
  // The count of blocks available to an unprivileged user is multiplied by the fragment size, the
  // unit in which f_bavail is counted.
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

// The thread starts in the constructor body, after query_ is set, so the query is in place before
// the thread can use it.
FreeSpaceProbe::FreeSpaceProbe(Query query) : query_(std::move(query)) { thread_ = std::thread([this] { run(); }); }

FreeSpaceProbe::~FreeSpaceProbe() {
  *alive_ = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool FreeSpaceProbe::request(std::vector<std::string> folders, std::function<void(Result)> done) {
  {
    std::lock_guard lock(mutex_);
    // Only one request runs at a time; a caller refused here must try again after the answer
    // arrives.
    if (busy_ || stopping_) return false;
    busy_ = true;
    folders_ = std::move(folders);
    // The answer is dropped when the probe (and so its owner) has gone in the meantime.
    done_ = [alive = alive_, done = std::move(done)](Result result) {
      if (*alive) done(std::move(result));
    };
  }
  wake_.notify_all();
  return true;
}

void FreeSpaceProbe::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (busy_ && done_); });
    if (stopping_) return;
    const std::vector<std::string> folders = std::move(folders_);
    auto done = std::move(done_);
    done_ = nullptr;
    // The lock is released during the queries, so request and the destructor are not blocked by
    // slow volumes.
    lock.unlock();
    Result result;
    result.reserve(folders.size());
    for (const auto& folder : folders) result.push_back(query_(folder));
    platform::performOnMainThread([done = std::move(done), result = std::move(result)]() mutable {
      done(std::move(result));
    });
    lock.lock();
    // busy_ is cleared only after the answer is posted, so a new request cannot overlap this one.
    busy_ = false;
  }
}

}  // namespace app
