// The movie writer's header: the movie it describes, the header area built from it, and the
// check that a planned duration fits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/media/descriptions.h"
#include "recorder/capture/movies/alias_record.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/movies/quicktime_time.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace {

// Converts to time_t and breaks it down with gmtime_r, so the fixed "+0000" suffix is correct. The
// text is the ingest-date description item in metadataItems.
std::string utcDescription(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return text;
}

// Uses local time, so %z supplies the real offset, as in "2024-01-02T03:04:05+0100". metadataItems
// uses it for the QuickTime creation date.
std::string localIsoDate(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &tm);
  return text;
}

}  // namespace

// ---- header ----

std::optional<std::vector<int>> NewQuickTimeMovie::videoChunksTableToUse(double* cycleSeconds) const {
  // Frames per cycle, from the time scale over the frame duration when both are positive, else
  // from frameRate_. Example: 30000 / 1001 ≈ 29.97 rounds to 30.
  const int rounded = (videoFrameDuration_ > 0 && videoTimeScale_ > 0)
                          ? int(std::llround(double(videoTimeScale_) / videoFrameDuration_))
                          : int(std::lround(frameRate_));
  auto pattern = chunkPattern(rounded, videoFrameSizeInBytes_);
  if (!pattern) {
    recordingLog("Unsupported video format. Giving up!", true);
    return std::nullopt;
  }
  // A cycle's length in seconds is the rounded frame count over the true rate: 30 / 29.97 ≈ 1.001
  // s. With no positive frameRate_ it is taken as 1.0.
  if (cycleSeconds) *cycleSeconds = frameRate_ > 0 ? double(rounded) / frameRate_ : 1.0;
  return pattern;
}

// Copies the video geometry and chunk pattern, then builds one AudioTrackFormat per audio track in
// track order, so index t here matches audioTimeScale_[t] and audioDescription_[t] in
// describeMovie.
MovieLayoutFormat NewQuickTimeMovie::layoutFormat(const std::vector<int>& pattern) const {
  MovieLayoutFormat f;
  f.videoTimeScale = videoTimeScale_;
  f.videoFrameDuration = videoFrameDuration_;
  f.videoFrameSize = videoFrameSizeInBytes_;
  f.pattern = pattern;
  for (int t = 0; t < audioTracksCount_; ++t) {
    AudioTrackFormat a;
    a.sampleRate = audioSampleRate_[t];
    a.bytesPerSample = std::uint32_t(audioBytesPerSample_[t]);
    if (a.sampleRate == 0 || a.bytesPerSample == 0) {
      // No readable stream format: the ring's own format, else 48 kHz with 4-byte frames.
      const CircularAudioBuffer* ring = audioRings_[t];
      a.sampleRate = ring && ring->sampleRate() ? ring->sampleRate() : 48000;
      a.bytesPerSample = ring && ring->bytesPerSample() ? std::uint32_t(ring->bytesPerSample()) : 4;
    }
    f.audio.push_back(a);
  }
  return f;
}

// The user metadata is copied under metadataMutex_ so it can be changed while a header is built.
// With no user metadata set, the header gets no items at all, not even the clip ID or device items
// below.
NewQuickTimeMovie::Metadata NewQuickTimeMovie::metadataItems() const {
  std::optional<Metadata> user;
  {
    std::lock_guard lock(metadataMutex_);
    user = metadata_;
  }
  Metadata items;
  if (!user) return items;
  // Entries with an empty key are dropped; duplicate keys are kept in order.
  for (const auto& [key, value] : *user)
    if (!key.empty()) items.emplace_back(key, value);
  if (!clipUniqueID_.empty()) items.emplace_back("com.apple.proapps.clipID", clipUniqueID_);
  if (!videoCodecName_.empty()) items.emplace_back("com.apple.proapps.originalFormat", videoCodecName_);
  if (ingestDate_) {
    items.emplace_back("com.apple.proapps.ingestDate.description", utcDescription(*ingestDate_));
    items.emplace_back("com.apple.quicktime.creationdate", localIsoDate(*ingestDate_));
  }
  if (auto make = machineMake(); !make.empty()) items.emplace_back("com.apple.quicktime.make", make);
  if (auto os = operatingSystemString(); !os.empty()) items.emplace_back("com.apple.quicktime.software", os);
  if (auto model = macModelName(); !model.empty()) items.emplace_back("com.apple.quicktime.model", model);
  if (!recordingDeviceName_.empty()) items.emplace_back("com.apple.proapps.modelname", recordingDeviceName_);
  items.emplace_back("com.apple.proapps.manufacturer", "Quorvan");
  return items;
}

// Fills the full description a movie atom is built from. The time code track runs frames × frame
// duration in the time scale: 300 frames × 1001 gives 300300.
std::optional<MovieDescription> NewQuickTimeMovie::describeMovie(const MovieLayoutFormat& format, std::uint64_t frames,
                                                                 std::string* error) const {
  MovieDescription d;
  d.format = format;
  d.width = std::trunc(videoWidth_);
  d.height = std::trunc(videoHeight_);
  d.videoDescription = videoDescription_;
  for (std::size_t t = 0; t < format.audio.size(); ++t)
    d.audio.push_back({audioTimeScale_[t], audioDescription_[t], format.audio[t].bytesPerSample});
  d.timeCode.flags = dropFrame_ ? std::uint32_t(platform::media::kTimeCodeDropFrame) : 0u;
  d.timeCode.timeScale = format.videoTimeScale;
  d.timeCode.frameDuration = format.videoFrameDuration;
  // Truncated to 8 bits, so a cycle over 255 frames wraps.
  d.timeCode.numberOfFrames = std::uint8_t(format.framesPerCycle());
  d.timeCode.sourceName = "001";
  d.timeCodeDuration = std::int64_t(frames) * format.videoFrameDuration;
  d.metadata = metadataItems();
  // A reference-only movie points at its source through an alias record. Without one it cannot be
  // described, and the caller gets the error text.
  if (isReferenceOnly_) {
    auto alias = aliasRecord(referenceSourcePath(), movieFilePath_);
    if (!alias) {
      if (error) *error = "The reference movie's source path is not absolute";
      return std::nullopt;
    }
    d.referenceMovie = true;
    d.sourceAlias = std::move(*alias);
  }
  feed_->describe(d, forced16By9_);
  // The creation time is the wall clock at build time, so each rewrite of the header stamps a new
  // one.
  d.creationTime = quickTimeTime(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  return d;
}

namespace {

// The longest movie atom a header area takes. LUMAPHORE_MOVIE_ATOM_LIMIT (bytes) lowers it, so that
// tests reach the longest header with takes of seconds instead of hours.
std::uint64_t movieAtomLimit() {
  // An unset, unparsable or zero value gives kMaxMovieAtomSize, and a larger value is capped to
  // it. from_chars reads a leading number and ignores the text after it.
  const char* text = std::getenv("LUMAPHORE_MOVIE_ATOM_LIMIT");
  std::uint64_t value = 0;
  if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc() || value == 0)
    return kMaxMovieAtomSize;
  return std::min(value, kMaxMovieAtomSize);
}

// Measures the atom without building it. A size just below kMediaDataHeaderOffset leaves 1 to 7
// bytes before the media-data header, too few for an 8-byte atom header, so that size is refused
// like an oversized one.
std::optional<std::string> headerTooLong(const MovieDescription& d, const MovieTables& tables) {
  const std::uint64_t size = movieAtomSize(d, tables);
  // A movie atom that ends fewer than 8 bytes before the media-data header leaves a gap no atom
  // fills.
  const bool gap = size < kMediaDataHeaderOffset && size + 8 > kMediaDataHeaderOffset;
  if (size <= movieAtomLimit() && !gap) return std::nullopt;
  return fmt::format("Movie is too long, please record a shorter duration ({}).", size);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> NewQuickTimeMovie::buildHeaderMovieAtom(const MovieLayoutFormat& format,
                                                                                std::uint64_t frames,
                                                                                std::int64_t* theoreticalSize,
                                                                                std::string* error, bool* tooLong,
                                                                                bool wholeTiming) const {
  // Cleared first, so a failure for any reason other than length reports false.
  if (tooLong) *tooLong = false;
  auto refs = movieTables(format, frames);
  const auto d = describeMovie(format, frames, error);
  if (!d) return std::nullopt;
  // Measured first: a header too long for its area is never built. Long-GOP video is described
  // with its key frames and display order; a take too long for those tables in the area keeps
  // its key frames, else neither (as every header of the planned duration fits).
  const VideoTimingTable timing = videoTiming(frames);
  refs.videoTiming = timing;
  // The candidates are tried in order: full timing, then without the composition offsets, then no
  // timing entries. The loop stops at the first that fits. The last candidate is only set here and
  // is checked again below.
  if (!wholeTiming)
    for (const auto& candidate : {timing.withoutOffsets(), VideoTimingTable({}, {}, frames)}) {
      if (!headerTooLong(*d, refs)) break;
      refs.videoTiming = candidate;
    }
  // everyFrameSync on the reduced table means the key-frame table went too, not just the display
  // order.
  if (!(refs.videoTiming == timing))
    recordingLogf("The header of {} leaves out {} of its long-GOP video: the take is too long for them",
                  platform::escapeControlCharacters(movieFilePath_),
                  refs.videoTiming.everyFrameSync() ? "the key frames and display order" : "the display order");
  if (auto tooLongText = headerTooLong(*d, refs)) {
    if (error) *error = *tooLongText;
    if (tooLong) *tooLong = true;
    return std::nullopt;
  }
  // Set only when the header is built.
  if (theoreticalSize) *theoreticalSize = std::int64_t(refs.theoreticalFileSize);
  return buildMovieAtom(*d, refs);
}

std::uint32_t NewQuickTimeMovie::startFrameNumber(const MovieLayoutFormat& format) const {
  const TimeCodeRecord tc = startTimeCode();
  // Turns the start time code into a frame count, using the cycle's frame count and the drop-frame
  // flag.
  return timeCodeFrameNumber(tc.t.hours, tc.t.minutes, tc.t.seconds, tc.t.frames, format.framesPerCycle(), dropFrame_);
}

bool NewQuickTimeMovie::headerFitsFrames(const MovieLayoutFormat& format, std::uint64_t frames) const {
  // With the long-GOP tables: a header past the plan is only worth writing with its frames' timing.
  const auto d = describeMovie(format, frames, nullptr);
  auto refs = movieTables(format, frames);
  refs.videoTiming = videoTiming(frames);
  return d && !headerTooLong(*d, refs);
}

std::uint32_t NewQuickTimeMovie::videoCodecType() const {
  // A nonzero type from the feed wins. Otherwise bytes 4 to 7 of the sample description are read
  // big-endian, and a description under 8 bytes gives 0.
  if (const std::uint32_t own = feed_->codecType()) return own;
  if (videoDescription_.size() < 8) return 0;
  return (std::uint32_t(videoDescription_[4]) << 24) | (std::uint32_t(videoDescription_[5]) << 16) |
         (std::uint32_t(videoDescription_[6]) << 8) | std::uint32_t(videoDescription_[7]);
}

VideoTimingTable NewQuickTimeMovie::videoTiming(std::uint64_t frames) const {
  const auto log = frameOrder();
  // With no frame-order log, the table has no timing entries for the frames.
  return log ? log->timing(frames) : VideoTimingTable({}, {}, frames);
}

std::optional<std::string> NewQuickTimeMovie::checkHeaderFits() const {
  // Unlike videoChunksTableToUse there is no frameRate_ fallback. A non-positive frame duration
  // gives 0 frames per cycle, and chunkPattern decides what that yields.
  const int rounded = videoFrameDuration_ > 0 ? int(std::llround(double(videoTimeScale_) / videoFrameDuration_)) : 0;
  auto pattern = chunkPattern(rounded, videoFrameSizeInBytes_);
  if (!pattern) return std::string("Unsupported video format. Giving up!");
  const auto format = layoutFormat(*pattern);
  std::uint64_t frames = framesInDuration(format, movieDuration_.load());
  // A looping take is measured in whole cycles, at least one. With 30 per cycle, 95 frames become
  // 90 and 10 become 30.
  if (looping_) {
    const std::uint64_t per = std::uint64_t(format.framesPerCycle());
    frames = std::max<std::uint64_t>(1, frames / per) * per;
  }
  std::string error;
  const auto d = describeMovie(format, frames, &error);
  if (!d) return error;
  // Measured with the tables exactly as movieTables gives them for the planned frame count.
  return headerTooLong(*d, movieTables(format, frames));
}

}  // namespace capture
