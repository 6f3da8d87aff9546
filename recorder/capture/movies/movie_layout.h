#pragma once
// Where media lie in a recorded movie file. A file begins with a 4 MiB header area (movie atom,
// media-data header, filler and the one time-code sample at 0x3FFFFC); the media follow from
// 0x400000 in interleave cycles of round(rate) frames: the video chunks of the chunk pattern, then
// one audio chunk per track. All arithmetic is in integers: the frame rate is timeScale /
// frameDuration exactly.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace capture {

inline constexpr std::uint64_t kMovieHeaderAreaSize = 0x400000;
inline constexpr std::uint64_t kTimeCodeSampleOffset = 0x3FFFFC;
inline constexpr std::uint64_t kMaxMovieAtomSize = 0x3FFFEC;  // leaves room for the 16-byte 'mdat' header

// 'A' to 'E' from the bytes of one video frame.
char frameSizeClass(std::uint32_t frameBytes);

// The frame counts of the video chunks of one cycle for the rounded rate (24, 25, 30, 50, 60) and
// the frame size class; nothing for any other rate.
std::optional<std::vector<int>> chunkPattern(int roundedRate, std::uint32_t frameBytes);
std::optional<std::vector<int>> chunkPatternWithKey(const std::string& key);

struct AudioTrackFormat {
  std::uint32_t sampleRate = 48000;    // whole-number sample frames per second
  std::uint32_t bytesPerSample = 4;    // bytes of one sample frame (all channels)
};

// A place reserved in the media for a movie atom, just before the cycle `cycle`: a take longer
// than the header area describes is described from such places, each reached from offset 0.
struct HeaderSlot {
  std::uint64_t cycle = 0;
  std::uint64_t bytes = 0;
};

// The rule of header slots: a slot holds the movie atom of the cycles on disk with room for a
// stretch of as many cycles as the header area held (at least two), then an 8-byte open-ended
// media-data header, rounded up to whole pages.
std::uint64_t headerSlotStretch(std::uint64_t cyclesTheAreaHeld);
std::uint64_t headerSlotBytes(std::uint64_t movieAtomBytes);

struct MovieLayoutFormat {
  std::int32_t videoTimeScale = 2500;
  std::int32_t videoFrameDuration = 100;
  std::uint32_t videoFrameSize = 0;    // bytes of every frame slot in the file
  std::vector<int> pattern;            // the chunk pattern
  std::vector<AudioTrackFormat> audio;
  std::vector<HeaderSlot> headerSlots; // in the order of their cycles

  int framesPerCycle() const;          // round(rate)
  double frameRate() const { return double(videoTimeScale) / double(videoFrameDuration); }
  double cycleSeconds() const;         // round(rate) / rate
  // Sample frames of a whole cycle: round(sampleRate × cycle length).
  std::uint64_t samplesPerCycle(std::size_t track) const;
  // Sample frames that go with `frames` video frames: round(sampleRate × frames / rate).
  std::uint64_t samplesForFrames(std::size_t track, std::uint64_t frames) const;
  std::uint64_t cycleBytes() const;
  // The bytes of the header slots before the media of `cycle` (those at it and before it).
  std::uint64_t slotBytesBefore(std::uint64_t cycle) const;
};

// Durations past this many seconds are counted as this many: no header of any format comes near
// it (every cycle adds at least four bytes of chunk offsets), and the arithmetic of every table
// stays well inside 64 bits.
inline constexpr double kLongestCountedDuration = 1e9;

// The frames a duration in seconds holds: round(seconds × rate).
std::uint64_t framesInDuration(const MovieLayoutFormat& format, double seconds);

struct ChunkReference {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t samples = 0;  // video frames, or audio sample frames
};

struct MovieSampleReferences {
  std::vector<ChunkReference> video;
  std::vector<std::vector<ChunkReference>> audio;  // per track
  std::uint64_t videoFrames = 0;
  std::vector<std::uint64_t> audioSamples;         // per track
  std::uint64_t wholeCycles = 0;
  std::uint32_t partialFrames = 0;
  std::uint64_t theoreticalFileSize = kMovieHeaderAreaSize;
};

// The sample references of `frames` video frames: frames / round(rate) whole cycles, then the
// remainder as a partial cycle (the pattern walked from its start, then the audio of those
// frames). No reference of zero length is made.
MovieSampleReferences movieSampleReferences(const MovieLayoutFormat& format, std::uint64_t frames);

// The chunks of one track as the sample tables need them: either a list, or computed from the
// layout (whole cycles at a fixed stride, then the chunks of the partial cycle), which is what a
// long recording's header is built from without listing every chunk.
class ChunkTable {
 public:
  ChunkTable() = default;
  explicit ChunkTable(std::vector<ChunkReference> list) : tail_(std::move(list)) {}
  static ChunkTable video(const MovieLayoutFormat& format, std::uint64_t frames);
  static ChunkTable audio(const MovieLayoutFormat& format, std::uint64_t frames, std::size_t track);

  std::size_t size() const { return std::size_t(cycles_ * perCycle_.size() + tail_.size()); }
  std::uint64_t offset(std::size_t i) const {
    const std::size_t whole = std::size_t(cycles_ * perCycle_.size());
    if (i < whole) {
      const std::uint64_t cycle = i / perCycle_.size();
      return base_ + cycle * cycleBytes_ + within_[i % perCycle_.size()] + slotBytes(cycle);
    }
    return tail_[i - whole].offset;
  }
  std::uint32_t samples(std::size_t i) const {
    const std::size_t whole = std::size_t(cycles_ * perCycle_.size());
    if (i < whole) return perCycle_[i % perCycle_.size()];
    return tail_[i - whole].samples;
  }
  // Runs of consecutive chunks with the same sample count (the sample-to-chunk entries), counted
  // without walking every chunk.
  std::uint64_t sampleRuns() const;

 private:
  std::uint64_t slotBytes(std::uint64_t cycle) const;
  std::uint64_t base_ = 0;
  std::uint64_t cycles_ = 0;
  std::uint64_t cycleBytes_ = 0;
  std::vector<std::uint64_t> within_;   // offset of each chunk within a cycle
  std::vector<std::uint32_t> perCycle_; // samples of each chunk of a cycle
  std::vector<ChunkReference> tail_;
  std::vector<HeaderSlot> slots_;       // cycle and the bytes of every slot up to and at it
};

// When each video frame is shown and which frames decode on their own, for the sync-sample and
// composition-offset tables. Frame i (in decoding order, the order of the file) is shown in slot
// i + offset; a sync frame decodes without earlier ones. The listed frames come first; every
// frame after them repeats `pattern` from its start (the group of pictures expected of media not
// written yet). No pattern: the frames after the list are sync frames shown in decoding order, as
// are all frames of intra-only video (the default table).
struct VideoFrameTiming {
  std::int32_t offset = 0;
  bool sync = true;
  bool operator==(const VideoFrameTiming&) const = default;
};

class VideoTimingTable {
 public:
  VideoTimingTable() = default;
  VideoTimingTable(std::vector<VideoFrameTiming> listed, std::vector<VideoFrameTiming> pattern, std::uint64_t frames)
      : listed_(std::move(listed)), pattern_(std::move(pattern)), frames_(frames) {}

  std::uint64_t frames() const { return frames_; }
  VideoFrameTiming at(std::uint64_t i) const {
    if (i < listed_.size()) return listed_[std::size_t(i)];
    if (pattern_.empty()) return {};
    return pattern_[std::size_t((i - listed_.size()) % pattern_.size())];
  }
  // Counted without walking every frame past the list.
  std::uint64_t syncFrames() const;
  bool everyFrameSync() const { return syncFrames() == frames_; }
  // Frames the display lags the decoding: the largest −offset, at least 0. Composition offsets
  // are written raised by it (never negative) and the video's edit starts that late in its media.
  std::uint32_t delay() const;
  bool inDecodingOrder() const;
  // Runs of frames with the same offset (the composition-offset entries).
  std::uint64_t offsetRuns() const;
  // The same frames without the sync or offset information, for a header that must be smaller.
  VideoTimingTable withoutOffsets() const;
  bool operator==(const VideoTimingTable&) const = default;

 private:
  std::uint64_t listedFrames() const { return std::min<std::uint64_t>(listed_.size(), frames_); }
  std::uint64_t patternFrames() const { return frames_ - listedFrames(); }
  std::vector<VideoFrameTiming> listed_;
  std::vector<VideoFrameTiming> pattern_;
  std::uint64_t frames_ = 0;
};

struct MovieTables {
  ChunkTable video;
  VideoTimingTable videoTiming;
  std::vector<ChunkTable> audio;
  std::uint64_t videoFrames = 0;
  std::vector<std::uint64_t> audioSamples;
  std::uint64_t theoreticalFileSize = kMovieHeaderAreaSize;
  // Video that is not all sync frames in decoding order gets a place for every frame in its
  // timing tables (one composition offset per frame, room for a sync entry per frame), so that
  // the true timing of each frame can be written in place later.
  bool perFrameTiming = false;
};
// The same content as movieSampleReferences, computed rather than listed.
MovieTables movieTables(const MovieLayoutFormat& format, std::uint64_t frames);
MovieTables movieTables(const MovieSampleReferences& references);

// The file offset where the video of the cycle `cycle` begins (after a header slot there).
std::uint64_t cycleOffset(const MovieLayoutFormat& format, std::uint64_t cycle);

}  // namespace capture
