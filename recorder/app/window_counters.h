#pragma once
// The main window's counters as numbers: what the 0.02 s refresh shows while recording (elapsed
// time, time left of a timed recording, loop progress) and what the 1.0 s refresh makes of the
// engine's data rate and the free space of the destination volumes. Free space is read on a
// thread of its own, so that neither refresh touches the file system on the main thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/capture/values/recording_settings.h"

namespace app {

// What the engine reports while recording.
struct RecordingReadings {
  double recordedSeconds = 0.0;
  double captureDuration = 0.0;  // a timed recording's length; 0 or less: none
  bool looping = false;
  double movieDuration = 0.0;    // the planned length (one loop when looping)
};

struct RecordingCounters {
  double elapsedSeconds = 0.0;
  bool remainingVisible = false;  // the time-left field and its label (the logo otherwise)
  double remainingSeconds = 0.0;
  std::optional<double> loopProgress;  // 0 to 100 while looping; unchanged otherwise
};

RecordingCounters recordingCounters(const RecordingReadings& readings);

// Recording time left on disk, in whole seconds: the smallest free space among the volumes of the
// high-resolution destinations divided by the data rate. A volume that could not be read is left
// out; one that reports 0 free is passed over while another still has room (the take goes on
// there), and the time left is 0 only when every volume read is full. Nothing (the field keeps its
// value) without a rate or without any volume read.
std::optional<std::int64_t> remainingDiskSeconds(std::uint64_t bytesPerSecond,
                                                 const std::vector<std::optional<std::uint64_t>>& freeBytes);

// The folders whose free space counts: those of the high-resolution destinations, in order.
std::vector<std::string> highResolutionFolders(const capture::DestinationList& destinations);

// Free bytes available to the user on the volume holding the folder; nothing when it cannot be read.
std::optional<std::uint64_t> freeBytesOfVolume(const std::string& folder);

// Asks for the free space of folders on a worker thread and hands the answer to the main thread.
class FreeSpaceProbe {
 public:
  using Query = std::function<std::optional<std::uint64_t>(const std::string& folder)>;
  using Result = std::vector<std::optional<std::uint64_t>>;

  explicit FreeSpaceProbe(Query query = freeBytesOfVolume);
  ~FreeSpaceProbe();
  FreeSpaceProbe(const FreeSpaceProbe&) = delete;
  FreeSpaceProbe& operator=(const FreeSpaceProbe&) = delete;

  // Reads the folders' volumes and then runs done on the main thread (never after the probe is
  // gone). False, and nothing asked, while an earlier request is still being read (a volume that
  // answers slowly holds up no one).
  bool request(std::vector<std::string> folders, std::function<void(Result)> done);

 private:
  void run();

  Query query_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool busy_ = false;
  std::vector<std::string> folders_;
  std::function<void(Result)> done_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // main thread only
  std::thread thread_;
};

}  // namespace app
