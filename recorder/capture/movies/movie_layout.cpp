/*
 * Computes where each video and audio chunk of a recorded movie lies after the 4 MiB header area,
 * from the format's rate, chunk pattern, audio tracks and header slots. A cycle holds the
 * pattern's video chunks, then one audio chunk per track in track order, and any header slot at or
 * before a cycle sits just before that cycle's video. movieSampleReferences walks every cycle and
 * lists each chunk, while ChunkTable::video, ChunkTable::audio and movieTables work offsets out as
 * base plus cycle stride plus offset within the cycle plus slot bytes, and list only the partial
 * last cycle. VideoTimingTable counts over its listed frames and repeats of its pattern without
 * visiting each frame.
 */
#include "recorder/capture/movies/movie_layout.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace capture {

// The thresholds are strict: 1500000 bytes gives 'B' and 1500001 gives 'A'; 0 bytes gives 'E'.
char frameSizeClass(std::uint32_t bytes) {
  if (bytes > 1500000) return 'A';
  if (bytes > 600000) return 'B';
  if (bytes > 400000) return 'C';
  if (bytes > 200000) return 'D';
  return 'E';
}

namespace {

// `count` chunks of `frames` frames: the table's "frames × count".
std::vector<int> chunks(int frames, int count) { return std::vector<int>(std::size_t(count), frames); }

// Built once, on the first call, as a function-local static. Keys are the rounded rate followed by
// the size class, and each entry's frame counts add up to its rate, e.g. "24B" 5+5+5+5+4 = 24 and
// "50D" 12+12+12+11+3 = 50.
const std::map<std::string, std::vector<int>>& patternTable() {
  static const std::map<std::string, std::vector<int>> table = {
      {"24A", chunks(1, 24)},       {"25A", chunks(1, 25)},       {"30A", chunks(1, 30)},
      {"50A", chunks(2, 25)},       {"60A", chunks(2, 30)},       {"24B", {5, 5, 5, 5, 4}},
      {"25B", chunks(5, 5)},        {"30B", chunks(5, 6)},        {"50B", chunks(5, 10)},
      {"60B", chunks(5, 12)},       {"24C", {7, 7, 7, 3}},        {"25C", {7, 7, 7, 4}},
      {"30C", chunks(6, 5)},        {"50C", chunks(10, 5)},       {"60C", chunks(10, 6)},
      {"24D", chunks(4, 6)},        {"25D", {4, 4, 4, 4, 4, 4, 1}}, {"30D", chunks(3, 10)},
      {"50D", {12, 12, 12, 11, 3}}, {"60D", chunks(12, 5)},       {"24E", {7, 7, 7, 3}},
      {"25E", {7, 7, 7, 4}},        {"30E", {8, 8, 8, 6}},        {"50E", {18, 18, 14}},
      {"60E", {16, 16, 16, 12}},
  };
  return table;
}

// round(a × b / c) for positive integers, exactly.
std::uint64_t roundedRatio(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The 128-bit product keeps a × b from overflowing. (2n + c) / 2c rounds half up, e.g. a =
  // 30000, b = 1, c = 1001 gives 61001 / 2002 = 30.
  const unsigned __int128 n = (unsigned __int128)a * b;
  return std::uint64_t((2 * n + c) / (2 * (unsigned __int128)c));
}

}  // namespace

// Returns a copy of the table entry, and nothing for a key not in the table.
std::optional<std::vector<int>> chunkPatternWithKey(const std::string& key) {
  auto it = patternTable().find(key);
  if (it == patternTable().end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<int>> chunkPattern(int roundedRate, std::uint32_t frameBytes) {
  // E.g. rate 25 and 460000-byte frames give key "25C", which maps to {7, 7, 7, 4}.
  return chunkPatternWithKey(std::to_string(roundedRate) + frameSizeClass(frameBytes));
}

int MovieLayoutFormat::framesPerCycle() const {
  // A zero or negative frame duration would divide by zero, so it yields 0 frames per cycle.
  // Callers treat 0 as "no layout".
  if (videoFrameDuration <= 0) return 0;
  return int(roundedRatio(std::uint64_t(videoTimeScale), 1, std::uint64_t(videoFrameDuration)));
}

double MovieLayoutFormat::cycleSeconds() const {
  // E.g. 30000 / 1001: 30 × 1001 / 30000 = 1.001 seconds.
  return double(framesPerCycle()) * double(videoFrameDuration) / double(videoTimeScale);
}

std::uint64_t MovieLayoutFormat::samplesPerCycle(std::size_t track) const {
  return samplesForFrames(track, std::uint64_t(framesPerCycle()));
}

// E.g. 48000 Hz, 30 frames at 1001 / 30000 gives 48000 × 30 × 1001 / 30000 = 48048 sample frames,
// an exact result with no rounding.
std::uint64_t MovieLayoutFormat::samplesForFrames(std::size_t track, std::uint64_t frames) const {
  // sampleRate × frames × frameDuration / timeScale, rounded.
  return roundedRatio(std::uint64_t(audio[track].sampleRate) * frames, std::uint64_t(videoFrameDuration),
                      std::uint64_t(videoTimeScale));
}

std::uint64_t MovieLayoutFormat::cycleBytes() const {
  // All frame slots of the cycle at the fixed frame size, plus each track's rounded samples per
  // cycle times its bytes per sample frame.
  std::uint64_t bytes = std::uint64_t(framesPerCycle()) * videoFrameSize;
  for (std::size_t t = 0; t < audio.size(); ++t) bytes += samplesPerCycle(t) * audio[t].bytesPerSample;
  return bytes;
}

std::uint64_t headerSlotStretch(std::uint64_t cyclesTheAreaHeld) { return std::max<std::uint64_t>(cyclesTheAreaHeld, 2); }

std::uint64_t headerSlotBytes(std::uint64_t movieAtomBytes) {
  constexpr std::uint64_t kPage = 4096;
  // Adds the 8-byte media-data header, then rounds up to 4096-byte pages: 5000 gives 5008, then
  // 8192; 4088 gives exactly 4096.
  return (movieAtomBytes + 8 + kPage - 1) / kPage * kPage;
}

std::uint64_t MovieLayoutFormat::slotBytesBefore(std::uint64_t cycle) const {
  std::uint64_t bytes = 0;
  for (const auto& slot : headerSlots) {
    // Relies on headerSlots being sorted by cycle. A slot at `cycle` itself is counted, because it
    // lies before that cycle's video.
    if (slot.cycle > cycle) break;
    bytes += slot.bytes;
  }
  return bytes;
}

std::uint64_t framesInDuration(const MovieLayoutFormat& format, double seconds) {
  // The !(seconds > 0) test also turns NaN into 0. Clamping keeps the rounded product inside 64
  // bits; e.g. 2 s at 25 fps gives 50.
  if (!(seconds > 0) || format.videoFrameDuration <= 0) return 0;
  return std::uint64_t(std::llround(std::min(seconds, kLongestCountedDuration) * format.frameRate()));
}

std::uint64_t cycleOffset(const MovieLayoutFormat& format, std::uint64_t cycle) {
  return kMovieHeaderAreaSize + cycle * format.cycleBytes() + format.slotBytesBefore(cycle);
}

MovieSampleReferences movieSampleReferences(const MovieLayoutFormat& format, std::uint64_t frames) {
  MovieSampleReferences refs;
  const std::size_t tracks = format.audio.size();
  refs.audio.resize(tracks);
  refs.audioSamples.assign(tracks, 0);
  const int perCycle = format.framesPerCycle();
  // With no usable rate or pattern, the per-track vectors are still sized so callers can index
  // them, with zero samples and the size left at the header area.
  if (perCycle <= 0 || format.pattern.empty()) return refs;
  refs.wholeCycles = frames / std::uint64_t(perCycle);
  refs.partialFrames = std::uint32_t(frames % std::uint64_t(perCycle));
  const std::size_t chunksPerCycle = format.pattern.size();
  refs.video.reserve(refs.wholeCycles * chunksPerCycle + chunksPerCycle);
  for (auto& a : refs.audio) a.reserve(refs.wholeCycles + 1);

  // Runs through the file as chunks are appended, and ends as the theoretical file size.
  std::uint64_t offset = kMovieHeaderAreaSize;
  // A track whose frame count rounds to 0 samples is skipped without a chunk, but later tracks
  // still follow at the running offset.
  auto addAudio = [&](std::uint64_t videoFrames) {
    for (std::size_t t = 0; t < tracks; ++t) {
      const std::uint64_t samples = format.samplesForFrames(t, videoFrames);
      if (samples == 0) continue;
      const std::uint64_t size = samples * format.audio[t].bytesPerSample;
      refs.audio[t].push_back({offset, size, std::uint32_t(samples)});
      refs.audioSamples[t] += samples;
      offset += size;
    }
  };
  // Kept outside the lambda so each slot's bytes are added exactly once, at the first cycle at or
  // after its own.
  std::size_t slot = 0;
  auto skipSlot = [&](std::uint64_t cycle) {
    for (; slot < format.headerSlots.size() && format.headerSlots[slot].cycle <= cycle; ++slot)
      offset += format.headerSlots[slot].bytes;
  };
  for (std::uint64_t c = 0; c < refs.wholeCycles; ++c) {
    skipSlot(c);
    for (int length : format.pattern) {
      const std::uint64_t size = std::uint64_t(length) * format.videoFrameSize;
      refs.video.push_back({offset, size, std::uint32_t(length)});
      offset += size;
    }
    addAudio(std::uint64_t(perCycle));
  }
  // A slot at the cycle after the last whole one is skipped even when no partial cycle follows, so
  // its bytes count in the theoretical size.
  skipSlot(refs.wholeCycles);
  if (refs.partialFrames > 0) {
    std::uint32_t left = refs.partialFrames;
    // The pattern is walked from its start and the last chunk is cut short, e.g. pattern {7, 7, 7,
    // 4} and 10 partial frames give chunks of 7 and 3.
    for (int length : format.pattern) {
      if (left == 0) break;
      const std::uint32_t n = std::min<std::uint32_t>(left, std::uint32_t(length));
      const std::uint64_t size = std::uint64_t(n) * format.videoFrameSize;
      refs.video.push_back({offset, size, n});
      offset += size;
      left -= n;
    }
    // The partial cycle's audio is rounded from its own frame count, not taken as a share of a
    // whole cycle.
    addAudio(refs.partialFrames);
  }
  refs.videoFrames = frames;
  refs.theoreticalFileSize = offset;
  return refs;
}

std::uint64_t ChunkTable::sampleRuns() const {
  std::uint64_t runs = 0;
  std::optional<std::uint32_t> previous;
  if (cycles_ > 0 && !perCycle_.empty()) {
    // Within one cycle, and across the joint from a cycle's last chunk to the next one's first.
    std::uint64_t within = 0;
    for (std::size_t i = 1; i < perCycle_.size(); ++i) within += perCycle_[i] != perCycle_[i - 1] ? 1 : 0;
    const std::uint64_t joint = perCycle_.front() != perCycle_.back() ? 1 : 0;
    // E.g. {7, 7, 7, 4} over 3 cycles: within = 1 and joint = 1, so 1 + 1 + 2 × 2 = 6 runs,
    // matching 777|4|777|4|777|4.
    runs = 1 + within + (cycles_ - 1) * (within + joint);
    previous = perCycle_.back();
  }
  for (const auto& chunk : tail_) {
    // The tail continues from the last whole-cycle chunk, so a tail chunk equal to it adds no run.
    if (!previous || chunk.samples != *previous) ++runs;
    previous = chunk.samples;
  }
  return runs;
}

std::uint64_t ChunkTable::slotBytes(std::uint64_t cycle) const {
  if (slots_.empty() || slots_.front().cycle > cycle) return 0;
  // The last slot at or before the cycle holds the bytes of all slots up to it.
  const auto after = std::upper_bound(slots_.begin(), slots_.end(), cycle,
                                      [](std::uint64_t c, const HeaderSlot& s) { return c < s.cycle; });
  // slots_ holds running totals sorted by cycle. With entries (2, 8192) and (5, 16384), cycle 4
  // gives 8192 and cycle 5 gives 16384.
  return std::prev(after)->bytes;
}

namespace {

std::vector<HeaderSlot> slotsUpTo(const MovieLayoutFormat& format) {
  std::vector<HeaderSlot> out;
  std::uint64_t bytes = 0;
  // Turns each slot's own bytes into the total up to and including it, e.g. 8192 and 8192 become
  // 8192 and 16384.
  for (const auto& slot : format.headerSlots) out.push_back({slot.cycle, bytes += slot.bytes});
  return out;
}

}  // namespace

ChunkTable ChunkTable::video(const MovieLayoutFormat& format, std::uint64_t frames) {
  ChunkTable t;
  const int perCycle = format.framesPerCycle();
  if (perCycle <= 0 || format.pattern.empty()) return t;
  t.slots_ = slotsUpTo(format);
  t.base_ = kMovieHeaderAreaSize;
  t.cycles_ = frames / std::uint64_t(perCycle);
  t.cycleBytes_ = format.cycleBytes();
  std::uint64_t within = 0;
  for (int length : format.pattern) {
    t.within_.push_back(within);
    t.perCycle_.push_back(std::uint32_t(length));
    within += std::uint64_t(length) * format.videoFrameSize;
  }
  std::uint32_t left = std::uint32_t(frames % std::uint64_t(perCycle));
  // The partial cycle starts after the whole cycles and after every slot at or before its own
  // cycle index.
  std::uint64_t offset = t.base_ + t.cycles_ * t.cycleBytes_ + t.slotBytes(t.cycles_);
  for (int length : format.pattern) {
    if (left == 0) break;
    const std::uint32_t n = std::min<std::uint32_t>(left, std::uint32_t(length));
    t.tail_.push_back({offset, std::uint64_t(n) * format.videoFrameSize, n});
    offset += std::uint64_t(n) * format.videoFrameSize;
    left -= n;
  }
  return t;
}

ChunkTable ChunkTable::audio(const MovieLayoutFormat& format, std::uint64_t frames, std::size_t track) {
  ChunkTable t;
  const int perCycle = format.framesPerCycle();
  if (perCycle <= 0 || format.pattern.empty()) return t;
  t.slots_ = slotsUpTo(format);
  t.base_ = kMovieHeaderAreaSize;
  t.cycles_ = frames / std::uint64_t(perCycle);
  t.cycleBytes_ = format.cycleBytes();
  // A track's chunk begins after the cycle's video and after the audio of every earlier track.
  std::uint64_t within = std::uint64_t(perCycle) * format.videoFrameSize;
  for (std::size_t u = 0; u < track; ++u) within += format.samplesPerCycle(u) * format.audio[u].bytesPerSample;
  const std::uint64_t samples = format.samplesPerCycle(track);
  if (samples > 0) {
    t.within_.push_back(within);
    t.perCycle_.push_back(std::uint32_t(samples));
  } else {
    // A track with no samples per cycle gets no whole-cycle chunks, so no zero-length chunk is
    // produced; any tail is still kept.
    t.cycles_ = 0;
  }
  const std::uint64_t partial = frames % std::uint64_t(perCycle);
  if (partial > 0) {
    // Same order as in a whole cycle: partial video first, then the earlier tracks' partial audio.
    std::uint64_t offset = kMovieHeaderAreaSize + (frames / std::uint64_t(perCycle)) * format.cycleBytes() +
                           format.slotBytesBefore(frames / std::uint64_t(perCycle)) + partial * format.videoFrameSize;
    for (std::size_t u = 0; u < track; ++u) offset += format.samplesForFrames(u, partial) * format.audio[u].bytesPerSample;
    const std::uint64_t n = format.samplesForFrames(track, partial);
    if (n > 0) t.tail_.push_back({offset, n * format.audio[track].bytesPerSample, std::uint32_t(n)});
  }
  return t;
}

MovieTables movieTables(const MovieLayoutFormat& format, std::uint64_t frames) {
  MovieTables m;
  const int perCycle = format.framesPerCycle();
  m.video = ChunkTable::video(format, frames);
  // Zero frames stand for a format without a cycle layout, even when `frames` is not zero.
  m.videoFrames = perCycle > 0 && !format.pattern.empty() ? frames : 0;
  m.theoreticalFileSize = kMovieHeaderAreaSize;
  if (m.videoFrames == 0) {
    m.audio.resize(format.audio.size());
    m.audioSamples.assign(format.audio.size(), 0);
    return m;
  }
  const std::uint64_t whole = frames / std::uint64_t(perCycle);
  const std::uint64_t partial = frames % std::uint64_t(perCycle);
  // Mirrors the end offset of movieSampleReferences: whole cycles, slots up to the partial cycle,
  // then partial video, with partial audio added per track below.
  m.theoreticalFileSize += whole * format.cycleBytes() + format.slotBytesBefore(whole) + partial * format.videoFrameSize;
  for (std::size_t t = 0; t < format.audio.size(); ++t) {
    m.audio.push_back(ChunkTable::audio(format, frames, t));
    const std::uint64_t tail = partial > 0 ? format.samplesForFrames(t, partial) : 0;
    m.audioSamples.push_back(whole * format.samplesPerCycle(t) + tail);
    m.theoreticalFileSize += tail * format.audio[t].bytesPerSample;
  }
  return m;
}

MovieTables movieTables(const MovieSampleReferences& r) {
  MovieTables m;
  // The listed video becomes a tail-only ChunkTable, so offset and samples read straight from the
  // list.
  m.video = ChunkTable(r.video);
  for (const auto& a : r.audio) m.audio.emplace_back(a);
  m.videoFrames = r.videoFrames;
  m.audioSamples = r.audioSamples;
  m.theoreticalFileSize = r.theoreticalFileSize;
  return m;
}

std::uint64_t VideoTimingTable::syncFrames() const {
  std::uint64_t count = 0;
  for (std::uint64_t i = 0; i < listedFrames(); ++i) count += listed_[std::size_t(i)].sync ? 1 : 0;
  // Counts only frames past the list, capped by frames_. An empty pattern makes them default
  // frames, which are sync frames.
  const std::uint64_t rest = patternFrames();
  if (pattern_.empty()) return count + rest;
  // E.g. a 3-frame pattern with only entry 0 sync and 7 remaining frames: 2 repeats × 1 + 1 in the
  // partial repeat = 3.
  const std::uint64_t repeats = rest / pattern_.size(), partial = rest % pattern_.size();
  std::uint64_t perPattern = 0, inPartial = 0;
  for (std::size_t j = 0; j < pattern_.size(); ++j) {
    perPattern += pattern_[j].sync ? 1 : 0;
    if (j < partial) inPartial += pattern_[j].sync ? 1 : 0;
  }
  return count + repeats * perPattern + inPartial;
}

std::uint32_t VideoTimingTable::delay() const {
  std::int64_t lag = 0;
  for (std::uint64_t i = 0; i < listedFrames(); ++i) lag = std::max<std::int64_t>(lag, -listed_[std::size_t(i)].offset);
  const std::uint64_t rest = patternFrames();
  // Only pattern entries that actually occur (j < rest) count. Starting lag at 0 keeps the result
  // at least 0, e.g. offsets {0, -2, 1} give 2.
  for (std::size_t j = 0; j < pattern_.size() && j < rest; ++j) lag = std::max<std::int64_t>(lag, -pattern_[j].offset);
  return std::uint32_t(lag);
}

bool VideoTimingTable::inDecodingOrder() const {
  for (std::uint64_t i = 0; i < listedFrames(); ++i)
    if (listed_[std::size_t(i)].offset != 0) return false;
  const std::uint64_t rest = patternFrames();
  for (std::size_t j = 0; j < pattern_.size() && j < rest; ++j)
    if (pattern_[j].offset != 0) return false;
  return true;
}

std::uint64_t VideoTimingTable::offsetRuns() const {
  if (frames_ == 0) return 0;
  // Runs are one more than the changes of offset from one frame to the next.
  std::uint64_t changes = 0;
  for (std::uint64_t i = 1; i < listedFrames(); ++i)
    changes += listed_[std::size_t(i)].offset != listed_[std::size_t(i - 1)].offset ? 1 : 0;
  const std::uint64_t rest = patternFrames();
  // The joint from the last listed frame to the first frame past the list. With an empty pattern,
  // at() gives offset 0.
  if (rest > 0 && listedFrames() > 0) changes += at(listedFrames()).offset != at(listedFrames() - 1).offset ? 1 : 0;
  if (rest > 1 && !pattern_.empty()) {
    const std::size_t n = pattern_.size();
    const std::uint64_t repeats = rest / n, partial = rest % n;
    std::uint64_t within = 0, withinPartial = 0;
    for (std::size_t j = 1; j < n; ++j) {
      const std::uint64_t change = pattern_[j].offset != pattern_[j - 1].offset ? 1 : 0;
      within += change;
      if (j < partial) withinPartial += change;
    }
    const std::uint64_t joint = pattern_.front().offset != pattern_.back().offset ? 1 : 0;
    changes += repeats * within + (repeats > 0 ? (repeats - 1) * joint : 0);
    // E.g. pattern offsets {1, -1}, no list, 5 frames: repeats 2, partial 1, within 1, joint 1, so
    // 2 + 1 + 1 = 4 changes and 5 runs.
    if (partial > 0) changes += (repeats > 0 ? joint : 0) + withinPartial;
  }
  return changes + 1;
}

VideoTimingTable VideoTimingTable::withoutOffsets() const {
  // With every offset zeroed, inDecodingOrder holds and offsetRuns gives 1 for any nonzero frame
  // count. The frame count is unchanged.
  VideoTimingTable t = *this;
  for (auto& f : t.listed_) f.offset = 0;
  for (auto& f : t.pattern_) f.offset = 0;
  return t;
}

}  // namespace capture
