#pragma once
// The display order and key frames of the video a writer puts into its movie, read from each
// frame's own headers as it is written (MPEG-2 long GOP: HDV, XDCAM; MPEG-4), and the timing
// tables that describe them: the frames written so far exactly, the stream's first group as read
// ahead of the writer, and any other frame still to come in the display places left free. A reference movie describes its source's frames
// through the same log, shared with the source's writer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/wake_event.h"
#include "recorder/capture/movies/movie_layout.h"

namespace capture {

class VideoFrameOrderLog {
 public:
  explicit VideoFrameOrderLog(std::uint32_t codec);

  // Whether the codec's frames are reordered or refer to others; a log of any other codec
  // describes every frame as a sync frame shown in decoding order.
  bool readsFrames() const { return readsFrames_; }

  // The frame written at `position` (its place among the file's frames: frames come in decoding
  // order; a looping file starts again at 0).
  void record(std::uint64_t position, const std::uint8_t* data, std::size_t size);

  // Frames of the stream ahead of the writer, from its first, one by one, until the first group
  // of pictures is complete (true: the first header can then describe it).
  bool expect(const std::uint8_t* data, std::size_t size);
  bool knowsExpectedGroup() const;

  // The movie whose frames these are has a new header, describing `frames` frames. A reference
  // movie reading this log rewrites its own header whenever the count of headers grows.
  struct HeaderVersion {
    std::uint64_t count = 0;
    std::uint64_t frames = 0;
    std::uint64_t wholeFrames = 0;  // the frames of the whole cycles on the disk in the movie's file
  };
  void headerWritten(std::uint64_t frames);
  // The movie's file holds `frames` frames in whole cycles, with their audio, on the disk. A
  // reference movie whose header no longer fits its header area describes those.
  void wholeCyclesWritten(std::uint64_t frames);
  HeaderVersion latestHeader() const;
  // The header slots of the movie's media (a take longer than its header area describes), which
  // a reference movie's sample references go round as its source's do.
  void setHeaderSlots(std::vector<HeaderSlot> headerSlots);
  std::vector<HeaderSlot> headerSlots() const;

  // The writer of the frames is done: nothing more is recorded. `framesHeld`: the frames its file
  // ends with (fewer than the take captured when the writer lost frames), when it has a file.
  void finish(std::optional<std::uint64_t> framesHeld = std::nullopt);
  bool waitUntilFinished(std::chrono::milliseconds limit) const;
  // Once finished: the frames the movie's file holds, when known.
  std::optional<std::uint64_t> framesHeld() const;

  // Threads woken at each new header, count of whole cycles, set of header slots and at the
  // finish (the writers of reference movies that follow this log). An event stays valid until
  // it is unwatched.
  void watch(platform::WakeEvent* event);
  void unwatch(platform::WakeEvent* event);

  // The timing of the movie's first `frames` frames. Each group of pictures (from a key frame or
  // group header to the next) is shown in the order of its frames' display places; a group cut
  // short (the last one of a stopped take, frames lost on the way) is shown without gaps.
  VideoTimingTable timing(std::uint64_t frames) const;

 private:
  struct Entry {
    std::int64_t display = 0;  // place in display order, from the headers
    bool sync = true;
    bool startsGroup = true;
  };
  Entry entryOf(std::uint64_t position, const std::uint8_t* data, std::size_t size, std::uint64_t& groupStart) const;
  // Offsets and sync flags of the entries [begin, end): slots in display order, per group.
  void wakeWatchers();  // with mutex_ held
  static void timeGroups(const std::vector<Entry>& entries, std::size_t end, std::vector<VideoFrameTiming>& out);

  const std::uint32_t codec_;
  const bool readsFrames_;
  mutable std::mutex mutex_;
  mutable std::condition_variable finishedChanged_;
  std::vector<Entry> entries_;
  std::uint64_t groupStart_ = 0;
  std::vector<Entry> ahead_;
  std::uint64_t aheadGroupStart_ = 0;
  std::vector<VideoFrameTiming> expected_;
  bool finished_ = false;
  std::optional<std::uint64_t> framesHeld_;
  HeaderVersion header_;
  std::vector<HeaderSlot> headerSlots_;
  std::vector<platform::WakeEvent*> watchers_;
};

}  // namespace capture
