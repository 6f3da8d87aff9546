// The movie writer's header rewrites: where and when the header in the file is written again
// during the take and at its end. What a header holds (tracks, sample tables, metadata) is built
// in new_quicktime_movie_header.cpp and movie_atoms.cpp; this file only decides which header goes
// where.
//
// Within the plan the first header already describes media still to come, so a crash leaves a
// file that plays up to what reached the disk. Past the plan (a plain take goes on until it is
// stopped) the header is rewritten in place for a further stretch before the media reach the end
// it describes, every stretch only once the media before it have been handed to the disk. A
// header asked for during the take (new metadata, a reference movie's new source) is rewritten in
// place at once for the same stretch, so a crash keeps it too.
//
// A final header too long for the header area goes after the media (QuickTime readers look for
// the movie atom anywhere at the top level of the file), and the area at the start becomes a
// 'free' atom followed by the media-data header: the file stays one readable movie however long
// the take ran.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/log_sink.h"
#include "recorder/capture/movies/error_text.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/values/checked_folder.h"

namespace capture {

namespace {

// The header is rewritten when the media come within this many cycles of the end it describes…
constexpr std::uint64_t kHeaderLeadCycles = 3;
// …and then describes this many cycles past the media written.
constexpr std::uint64_t kHeaderStretchCycles = 60;

}  // namespace

bool NewQuickTimeMovie::writeDescribedHeader(const MovieLayoutFormat& format, std::uint64_t frames) {
  // Requests that come while this header is built are answered by the next one.
  const std::uint64_t requests = headerRequests();
  if (!writeHeader(format, frames, true)) return false;
  headerWritten_ = true;
  describedFrames_ = frames;
  headerRequestsWritten_ = requests;
  if (!isReferenceOnly_) frameOrder_->headerWritten(frames);
  return true;
}

void NewQuickTimeMovie::followSourceHeader(const MovieLayoutFormat& format) {
  if (!headerWritten_ || failed_) return;
  const auto log = frameOrder();
  const auto latest = log->latestHeader();
  if (log.get() == followedLog_ && latest.count == followedHeaders_ &&
      (!referenceSlots_ || (latest.wholeFrames == followedWholeFrames_ && headerRequests() <= headerRequestsWritten_)))
    return;
  followedLog_ = log.get();
  followedHeaders_ = latest.count;
  followedWholeFrames_ = latest.wholeFrames;
  // Before its source's first header a reference keeps the one it has.
  if (latest.count == 0) return;
  // Read after the header: the slots its frames go round are all there.
  followSourceSlots();
  const std::uint64_t frames = std::min(latest.frames, framesLimit_.load());
  if (!referenceSlots_ && headerFitsFrames(format, frames)) {
    recordingDetailf("--- Reference movie header rewritten with its source's ({} frames) ----", latest.frames);
    writeDescribedHeader(format, frames);
  } else {
    // Past what its header area describes: the whole cycles its source holds on the disk.
    followSourceInSlots(format, std::min(frames, latest.wholeFrames));
  }
  // A reference has no media of its own to flush with its header: the header goes to the disk at
  // once, so a power cut leaves it no further behind its source than a kill does.
  if (!failed_ && ::fdatasync(fd_) != 0 && errno != EINVAL) failed(errno);
}

void NewQuickTimeMovie::serveHeaderRequests(const MovieLayoutFormat& format) {
  if (!headerWritten_ || failed_ || headerRequests() <= headerRequestsWritten_) return;
  // Past the header area the next cycle's end starts a new header slot for it (a reference
  // movie's: the next time it follows its source).
  if ((!isReferenceOnly_ && inHeaderSlots()) || referenceSlots_) return;
  recordingDetailf("--- Rewriting movie header during the recording ----");
  writeDescribedHeader(format, std::min(describedFrames_, framesLimit_.load()));
}

void NewQuickTimeMovie::keepHeaderAhead(const MovieLayoutFormat& format) {
  if (isReferenceOnly_ || !headerWritten_ || failed_) return;
  if (headerSlotDue() || inHeaderSlots()) {
    if (headerSlotDue()) {
      writeSlotHeader(format);
    } else {
      updateSlotHeader(format, cyclePosition_ * std::uint64_t(format.framesPerCycle()));
    }
    // Its reference movies follow.
    if (inHeaderSlots()) frameOrder_->headerWritten(describedFrames_);
    return;
  }
  if (extendHeader(format)) return;
  // Long-GOP video: the header written ahead can only guess the groups of pictures to come, so
  // each finished cycle's frames get their true display order and key frames in the header at
  // once.
  if (frameOrder_->readsFrames()) {
    recordingDetailf("--- Movie header rewritten with the timing of {} frames ----", framesInFile(format, false));
    writeDescribedHeader(format, describedFrames_);
  }
}

bool NewQuickTimeMovie::extendHeader(const MovieLayoutFormat& format) {
  // Without a final header to come the media end where the planned header ends.
  if (looping_ || headerCannotGrow_ || (!updateHeaderAfterCapture_ && !headerCommandQueued())) return false;
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  const std::uint64_t written = framesInFile(format, false);
  if (written + kHeaderLeadCycles * per < describedFrames_) return false;
  std::uint64_t cycles = written / per + kHeaderStretchCycles;
  if (!headerFitsFrames(format, cycles * per)) {
    // The longest header the area holds, in whole cycles, between what is described and what was
    // wanted (a longer table never takes fewer bytes).
    std::uint64_t fits = describedFrames_ / per, tooLong = cycles;
    while (tooLong - fits > 1) {
      const std::uint64_t middle = fits + (tooLong - fits) / 2;
      (headerFitsFrames(format, middle * per) ? fits : tooLong) = middle;
    }
    cycles = fits;
  }
  if (cycles * per <= describedFrames_) {
    // The header goes into the media from the end of the last cycle it describes, with room for
    // as many cycles at a time as the area held.
    headerCannotGrow_ = true;
    firstSlotCycle_ = describedFrames_ / per;
    slotStretch_ = headerSlotStretch(firstSlotCycle_);
    recordingDetailf("--- The header area holds no longer header ({} frames): the header goes into the media ----",
                     describedFrames_);
    return false;
  }
  recordingDetailf("--- Movie header rewritten for {} frames ----", cycles * per);
  if (!writeDescribedHeader(format, cycles * per)) return false;
  headerExtended_ = true;
  return true;
}

bool NewQuickTimeMovie::writeFinalHeader(const MovieLayoutFormat& format, std::uint64_t frames) {
  // A movie whose header is in its media (or after its area) already closes it there, after the
  // media.
  if ((!isReferenceOnly_ && inHeaderSlots()) || referenceSlots_) return writeHeaderAfterMedia(format, frames);
  // The closing header keeps the long-GOP timing whole: where the area cannot hold it, the
  // header goes after the media rather than leave the take mistimed.
  bool tooLong = false;
  if (writeHeader(format, frames, false, &tooLong, true)) return true;
  if (!tooLong || failed_) return false;
  return writeHeaderAfterMedia(format, frames);
}

bool NewQuickTimeMovie::writeHeaderAfterMedia(const MovieLayoutFormat& format, std::uint64_t frames) {
  std::string error;
  const auto description = describeMovie(format, frames, &error);
  if (!description) {
    recordingLog(error, true);
    return false;
  }
  MovieTables tables = movieTables(format, frames);
  tables.videoTiming = videoTiming(frames);  // no area to fit: the whole long-GOP tables
  const std::vector<std::uint8_t> moov = buildMovieAtom(*description, tables);
  // A reference movie holds no media: its movie atom follows its header area (where its live
  // slot, if any, is not).
  const std::uint64_t mediaEnd = isReferenceOnly_ ? referenceSlotPlace(moov.size()) : tables.theoreticalFileSize;
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  recordingLogf("The movie header of {} ({} bytes) is too long for its header area: it is written after the media, "
                "at {}",
                path, moov.size(), mediaEnd);
  // The movie atom is on the disk before the header area stops describing the media: then the
  // media-data header closes the media before it, and last the area's first atom becomes a 'free'
  // atom up to the media-data header. A write cut at any point leaves a movie atom a reader finds.
  // A reference movie's live slot after it is cut once it is no longer live; until then a 'free'
  // atom to the end of the file covers it.
  const bool cutAfterLink = mediaEnd < liveSlot_.offset;
  headerWriteStep(HeaderWriteStep::Begin);
  if (cutAfterLink) {
    std::vector<std::uint8_t> bytes = moov;
    bytes.insert(bytes.end(), {0, 0, 0, 0, 'f', 'r', 'e', 'e'});
    if (!writeHeaderBytes(mediaEnd, bytes)) return false;
  } else if (!writeHeaderBytes(mediaEnd, moov)) {
    return false;
  }
  if (!cutAfterLink && ::ftruncate(fd_, off_t(mediaEnd + moov.size())) != 0)
    recordingLogf("Could not cut {} after its movie header ({})", path, errorText(errno));
  headerWriteStep(HeaderWriteStep::Durable);
  if (::fdatasync(fd_) != 0 && errno != EINVAL) {
    failed(errno);
    return false;
  }
  const auto mediaHeader = mediaDataHeader(mediaEnd, MediaDataHeaderForm::Closed);
  if (!writeHeaderBytes(kMediaDataHeaderOffset, std::vector<std::uint8_t>(mediaHeader.begin(), mediaHeader.end())))
    return false;
  liveMediaDataHeader_ = mediaHeader;
  const auto link = freeAtomHeader(kMediaDataHeaderOffset);
  if (!writeHeaderBytes(0, std::vector<std::uint8_t>(link.begin(), link.end()))) return false;
  if (cutAfterLink && ::ftruncate(fd_, off_t(mediaEnd + moov.size())) != 0)
    recordingLogf("Could not cut {} after its movie header ({})", path, errorText(errno));
  liveAtom_ = {};
  liveSlot_ = {};
  theoreticalFileSize_.store(std::int64_t(mediaEnd + moov.size()));
  return true;
}

void NewQuickTimeMovie::describeNoMoreThan(std::uint64_t frames) {
  framesLimit_.store(frames);
  createMovieHeader();
}

void NewQuickTimeMovie::discardFile() {
  bool closed = false;
  {
    std::lock_guard lock(closeMutex_);
    discard_ = true;
    closed = closed_;
  }
  if (closed) removeEmptyMovie();
}

void NewQuickTimeMovie::removeEmptyMovie() {
  bool discard = false;
  std::shared_ptr<CheckedFolder> folder;
  {
    std::lock_guard lock(closeMutex_);
    discard = discard_;
    folder = folder_;
  }
  const bool empty = discard || (isReferenceOnly_ ? !headerWritten_ : recordedFrames_.load() == 0);
  if (!empty || fileInode_ == 0) return;
  // Only the file this writer made: in the folder it was opened in while the writer runs, and
  // after the take in its folder opened again and checked anew (still the same device and inode).
  std::string name, refusal;
  if (!folder) folder = CheckedFolder::openContaining(movieFilePath_, &name, &refusal);
  name = movieFilePath_.substr(movieFilePath_.rfind('/') + 1);
  const int error = folder ? folder->removeFile(name, fileDevice_, fileInode_) : ENOENT;
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  if (!folder) {
    recordingLogf("The movie file {} holds no frame and could not be removed ({})", path,
                  platform::escapeControlCharacters(refusal));
    return;
  }
  if (error == ENOENT || error == ESTALE) return;
  if (error != 0) {
    recordingLogf("The movie file {} holds no frame and could not be removed ({})", path, errorText(error));
    return;
  }
  lost_.store(true);
  if (discard) {
    recordingLogf("The reference movie {} is removed with its source", path);
  } else if (isReferenceOnly_) {
    recordingLogf("The reference movie {} was never written: it is removed", path);
  } else {
    recordingLogf("The movie file {} holds no frame: it is removed", path);
    postToDelegate([](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) { d->movieFileRemoved(self); });
  }
}

}  // namespace capture
