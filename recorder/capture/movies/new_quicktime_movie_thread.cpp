// The movie writer's thread: opening the reserved file, the header and media writes of each
// state, failures and the closing of the file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread_priority.h"
#include "recorder/capture/movies/error_text.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/values/checked_folder.h"

namespace capture {

namespace {

// At most this many bytes of video go to the file in one write.
constexpr std::size_t kWriteRunBytes = 8u << 20;

}  // namespace

// ---- the writer thread ----

bool NewQuickTimeMovie::openFile() {
  // The record road has reserved the file empty; anything else there is not ours to overwrite. It
  // is opened in its folder as checked now, which the writer keeps to remove it by.
  std::string name, refusal;
  folder_ = CheckedFolder::openContaining(movieFilePath_, &name, &refusal);
  fd_ = folder_ ? folder_->openFile(name, O_RDWR) : -EACCES;
  int error = fd_ < 0 ? -fd_ : 0;
  struct stat st {};
  if (fd_ >= 0) {
    if (::fstat(fd_, &st) != 0) {
      error = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error = EINVAL;
    } else if (st.st_size != 0) {
      error = EEXIST;
    }
  }
  if (error == 0) {
    fileDevice_ = st.st_dev;
    fileInode_ = st.st_ino;
    return true;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lost_.store(true);
  recordingLog("Movie file cannot be opened for writing. Giving up!", true);
  std::string reason = !folder_ ? refusal
                       : error == ELOOP ? "it is a symbolic link"
                       : error == EEXIST ? "it is not empty"
                       : error == EINVAL ? "it is not a regular file"
                                         : errorText(error);
  std::string message = fmt::format("The movie file {} cannot be written: {}", movieFilePath_, reason);
  recordingLog(platform::escapeControlCharacters(message), true);
  postToDelegate([error, message](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) {
    d->movieWriteFailed(self, error, message);
  });
  return false;
}

void NewQuickTimeMovie::movieBuildingThread() {
  // The writers keep the take: on a machine short of CPU they go ahead of the proxy's transcoding.
  platform::raiseCallingThreadAsTakeKeeper();
  ::pthread_setname_np(::pthread_self(), "movie writer");  // named once its scheduling is set
  double cycle = 1.0;
  auto pattern = videoChunksTableToUse(&cycle);
  // A movie that writes its own frames tells the reference movies reading its log when it is done.
  const bool ownFrames = !isReferenceOnly_;
  if (!pattern || !openFile()) {
    if (ownFrames) frameOrder_->finish();
    threadStatus_.store(int(WriterThreadState::Ended));
    return;
  }
  const MovieLayoutFormat format = layoutFormat(*pattern);
  format_ = format;
  recordedFrames_.store(0);
  failed_ = false;
  filePosition_ = kMovieHeaderAreaSize;
  cachedFrom_ = kMovieHeaderAreaSize;
  expectedFrameID_ = 0;
  cycleRuns_.clear();
  repeatsOwed_ = 0;
  repeatID_ = 0;
  repeatedLostFrames_.store(0);
  audioReadTotal_.fill(0);  // every reader starts where the ring started after its reset
  cyclePosition_ = 0;
  wrapped_ = false;
  cycleFrames_ = 0;
  chunkIndex_ = 0;
  chunkLeft_ = 0;
  lastFramePosition_ = -1;
  lookAheadID_ = 0;
  headerWritten_ = false;
  describedFrames_ = 0;
  headerRequestsWritten_ = 0;
  headerCannotGrow_ = false;
  headerExtended_ = false;
  liveAtom_ = {};
  liveMediaDataHeader_ = {};
  followedLog_ = nullptr;
  followedHeaders_ = 0;
  followedWholeFrames_ = 0;
  referenceSlots_ = false;
  liveSlot_ = {};
  slotLog_ = nullptr;
  slotSourceSlots_ = 0;
  if (!isReferenceOnly_) {
    if (isPathOnXsan(movieFilePath_)) {
      const auto bytes = std::int64_t(plannedDuration_ * videoFrameSizeInBytes_ * frameRate_);
      recordingLogf("Trying to preallocate {} bytes...", bytes);
      preallocateBytes(bytes, fd_);
    }
    if (videoRing()) videoRing()->attachReader();
    for (int t = 0; t < audioTracksCount_; ++t)
      if (audioRings_[t]) audioRings_[t]->attachReader();
    joinWaiters();
    sync_ = std::make_unique<MovieFileSync>(fd_);
  }
  int expected = int(WriterThreadState::Starting);
  threadStatus_.compare_exchange_strong(expected, int(WriterThreadState::Running));
  if (stopRequested_.load()) {
    expected = int(WriterThreadState::Running);
    threadStatus_.compare_exchange_strong(expected, int(WriterThreadState::StopRequested));
  }

  runLoop(*format_);  // header slots join the format as the take goes on
  // A file cut short by a failure keeps its whole cycles.
  if (ownFrames) frameOrder_->finish(framesInFile(*format_, failed_));

  leaveWaiters();
  if (!isReferenceOnly_) {
    if (videoRing()) videoRing()->detachReader();
    for (int t = 0; t < audioTracksCount_; ++t)
      if (audioRings_[t]) audioRings_[t]->detachReader();
  }
  closeFile();
  {
    std::lock_guard lock(closeMutex_);
    closed_ = true;
  }
  removeEmptyMovie();
  {
    // The folder is held only while the take writes into it: once the take is over its drive can
    // be unmounted.
    std::lock_guard lock(closeMutex_);
    folder_.reset();
  }
  threadStatus_.store(int(WriterThreadState::Ended));
}

std::uint64_t NewQuickTimeMovie::loopCycles(const MovieLayoutFormat& format) const {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  return std::max<std::uint64_t>(1, framesInDuration(format, plannedDuration_) / per);
}

std::uint64_t NewQuickTimeMovie::framesInFile(const MovieLayoutFormat& format, bool wholeCyclesOnly) const {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  if (wrapped_) return loopCycles(format) * per;
  return cyclePosition_ * per + (wholeCyclesOnly ? 0 : std::uint64_t(cycleFrames_));
}

std::uint64_t NewQuickTimeMovie::framesBeforePlannedEnd(const MovieLayoutFormat& format, bool headerRewritten) const {
  if (looping_ || headerRewritten) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t planned = framesInDuration(format, plannedDuration_);
  const std::uint64_t written = framesInFile(format, false);
  return planned > written ? planned - written : 0;
}

int NewQuickTimeMovie::plannedFramesOfCycle(const MovieLayoutFormat& format) const {
  const std::uint64_t per = std::uint64_t(format.framesPerCycle());
  if (looping_) return int(per);
  const std::uint64_t planned = framesInDuration(format, plannedDuration_);
  if (cyclePosition_ < planned / per) return int(per);
  return cyclePosition_ == planned / per ? int(planned % per) : 0;
}

void NewQuickTimeMovie::runLoop(const MovieLayoutFormat& format) {
  const int perCycle = format.framesPerCycle();
  State state = State::FirstHeader;
  while (!failed_ && state != State::Done) {
    // Read before anything the writer looks at: whatever changes after this wakes the sleep below.
    const std::uint32_t seen = wake_.value();
    if (sync_ && sync_->error() != 0) {
      failed(sync_->error());
      break;
    }
    bool progress = false;
    const bool stopping = stopRequested_.load();
    switch (state) {
      case State::FirstHeader:
        // A proxy reference movie is ready once its proxy has the description of its frames,
        // which the proxy's first header follows.
        if (isReferenceOnly_) watchFrameOrder();
        if (headerCommandQueued() && hasStartTimeCode_.load() && feed_->hasDescription()) {
          // Never held back for the first group: a take killed early still leaves a movie.
          readFirstGroupAhead();
          recordingDetailf("--- Writing movie header1 ----");
          std::uint64_t frames = framesInDuration(format, plannedDuration_);
          if (looping_) frames = loopCycles(format) * std::uint64_t(perCycle);
          writeDescribedHeader(format, std::min(frames, framesLimit_.load()));
          takeHeaderCommand();
          if (isReferenceOnly_) {
            state = State::ReferenceWaiting;
          } else {
            state = State::Video;
          }
          progress = true;
        } else if (stopping) {
          // Stopped before there was anything to describe.
          state = State::Done;
        }
        break;

      case State::Video: {
        if (stopping) {
          state = State::Tail;
          progress = true;
          break;
        }
        serveHeaderRequests(format);
        if (failed_) break;
        if (chunkLeft_ == 0) chunkLeft_ = format.pattern[chunkIndex_];
        const std::uint64_t left = framesBeforePlannedEnd(format, updateHeaderAfterCapture_ || headerCommandQueued());
        if (left == 0) {
          // The planned end: a cut cycle gets its audio, and nothing comes after it.
          state = cycleFrames_ > 0 ? State::Audio : State::PlannedEnd;
          progress = true;
          break;
        }
        const int chunk = int(std::min<std::uint64_t>(std::uint64_t(chunkLeft_), left));
        const std::uint64_t available = framesReady();
        if (available >= std::uint64_t(chunk)) {
          const int written = writeVideo(format, chunk);
          chunkLeft_ -= written;
          progress = written > 0;
          if (chunkLeft_ == 0) {
            if (++chunkIndex_ == format.pattern.size()) {
              chunkIndex_ = 0;
              state = State::Audio;
            }
          }
        } else {
          // Woken once the whole chunk is in the ring.
          wakeWhenVideoStored(expectedFrameID_ + std::uint64_t(chunk));
        }
        break;
      }

      case State::Audio: {
        // A whole cycle's audio, or at the planned end the audio of the frames of its cut cycle.
        bool ready = true;
        for (std::size_t t = 0; t < format.audio.size() && ready; ++t) {
          const CircularAudioBuffer* ring = audioRings_[t];
          const std::uint64_t end = cycleAudioEnd(format, t, format.samplesForFrames(t, std::uint64_t(cycleFrames_)));
          ready = ring && ring->totalBytesWritten() >= end;
          // Woken once this track has the cycle's audio; the tracks after it are looked at then.
          if (!ready && !stopping) wakeWhenAudioStored(t, end);
        }
        if (ready || stopping) {
          if (!writeCycleAudio(format, std::uint64_t(cycleFrames_), /*bounded=*/stopping)) break;
          if (cycleFrames_ == perCycle) {
            completeCycle(format);
            if (!stopping) keepHeaderAhead(format);
          } else {
            syncData();
          }
          if (failed_) break;
          state = cycleFrames_ > 0 ? State::PlannedEnd : stopping ? State::Tail : State::Video;
          progress = true;
        }
        break;
      }

      case State::PlannedEnd:
        // Everything the planned header describes is written; the stop only closes the file.
        if (!stopping) serveHeaderRequests(format);
        if (stopping) {
          const std::uint64_t later = videoRing() ? videoRing()->storedFrames() - expectedFrameID_ : 0;
          if (later > 0)
            recordingLogf("The movie {} ends at its planned duration: the {} frames captured after it are not in it",
                          platform::escapeControlCharacters(movieFilePath_), later);
          state = State::FinalHeader;
          progress = true;
        }
        break;

      case State::Tail: {
        // Whole cycles still captured go in first, each video then its audio; then the partial tail.
        // Without a final header, nothing past the planned end.
        const bool finalHeader = headerCommandQueued();
        const std::uint64_t available = std::min(framesReady(), framesBeforePlannedEnd(format, finalHeader));
        const int leftInCycle = perCycle - cycleFrames_;
        if (available >= std::uint64_t(leftInCycle)) {
          const int written = writeVideo(format, leftInCycle);
          if (failed_) break;
          if (cycleFrames_ == perCycle) {
            if (!writeCycleAudio(format, std::uint64_t(perCycle), true)) break;
            completeCycle(format);
          }
          if (written > 0) {
            progress = true;
            break;
          }
        }
        writeVideo(format, int(std::min<std::uint64_t>(available, std::uint64_t(leftInCycle))));
        if (failed_) break;
        if (cycleFrames_ > 0) {
          const int partial = cycleFrames_;
          // A file that keeps the planned header (and a looping file that went round, which has a
          // whole cycle here already) gets the frames its header gives this cycle: the last frame
          // repeated, the audio completed with silence.
          const int target = finalHeader && !wrapped_ ? partial : std::max(partial, plannedFramesOfCycle(format));
          if (!padVideo(format, target - partial)) break;
          if (!writeCycleAudio(format, std::uint64_t(partial), true, std::uint64_t(target - partial))) break;
          if (target == perCycle) completeCycle(format);
        }
        state = State::FinalHeader;
        progress = true;
        break;
      }

      case State::FinalHeader:
        if (headerCommandQueued()) {
          // A reference movie describes its source's frames once their writer is done with them
          // (and once its header slots, which its sample references go round, are all made): no
          // more than its source's file holds, which lacks any frames its writer lost.
          const auto log = frameOrder();
          if (frameOrderFromSource_.load() && !log->waitUntilFinished(kSourceFramesWait))
            recordingLogf("The frames of the source of {} were not all known in time",
                          platform::escapeControlCharacters(movieFilePath_));
          recordingDetailf("--- Writing movie header2 ----");
          recordingLog("Updating movie duration after recording");
          followSourceSlots();
          const std::uint64_t sourceFrames =
              frameOrderFromSource_.load() ? log->framesHeld().value_or(~std::uint64_t(0)) : ~std::uint64_t(0);
          const std::uint64_t frames =
              isReferenceOnly_
                  ? std::min({framesInDuration(format, movieDuration_.load()), framesLimit_.load(), sourceFrames})
                  : framesInFile(format, false);
          writeFinalHeader(format, frames);
          takeHeaderCommand();
        } else if (headerExtended_) {
          // The header in the file is not the planned one but this writer's own stretch past it:
          // it is closed for what the file holds.
          writeFinalHeader(format, framesInFile(format, false));
        } else if (headerWritten_ && !isReferenceOnly_ && frameOrder_->readsFrames()) {
          // The planned header stays, with the true timing of the last frames written.
          writeDescribedHeader(format, describedFrames_);
        }
        state = State::Done;
        progress = true;
        break;

      case State::ReferenceWaiting:
        // Until the stop a reference movie rewrites its header when asked (new metadata, a new
        // source) and each time its source's header is rewritten; the stop brings the final one.
        if (stopping) {
          state = State::FinalHeader;
          progress = true;
        } else {
          watchFrameOrder();
          serveHeaderRequests(format);
          followSourceHeader(format);
        }
        break;

      case State::Done:
        break;
    }
    if (!progress && state != State::Done) wake_.wait(seen, kWakeLimit);
  }
}

void NewQuickTimeMovie::joinWaiters() {
  if (videoRing()) videoWaiter_ = videoRing()->waiters().join(&wake_);
  for (int t = 0; t < audioTracksCount_; ++t)
    audioWaiters_[std::size_t(t)] = audioRings_[t] ? audioRings_[t]->waiters().join(&wake_) : -1;
}

void NewQuickTimeMovie::leaveWaiters() {
  if (videoRing() && videoWaiter_ >= 0) videoRing()->waiters().leave(videoWaiter_);
  videoWaiter_ = -1;
  for (int t = 0; t < audioTracksCount_; ++t) {
    if (audioRings_[t] && audioWaiters_[std::size_t(t)] >= 0) audioRings_[t]->waiters().leave(audioWaiters_[std::size_t(t)]);
    audioWaiters_[std::size_t(t)] = -1;
  }
  if (watchedLog_) watchedLog_->unwatch(&wake_);
  watchedLog_.reset();
}

void NewQuickTimeMovie::wakeWhenVideoStored(std::uint64_t frames) {
  if (!videoRing() || videoWaiter_ < 0) return;
  videoRing()->waiters().wakeAt(videoWaiter_, frames);
  // Stored between the writer's look and the request: it looks again at once.
  if (videoRing()->storedFrames() >= frames) wake_.notify();
}

void NewQuickTimeMovie::wakeWhenAudioStored(std::size_t track, std::uint64_t bytes) {
  CircularAudioBuffer* ring = audioRings_[track];
  const int waiter = audioWaiters_[track];
  if (!ring || waiter < 0) return;
  ring->waiters().wakeAt(waiter, bytes);
  if (ring->totalBytesWritten() >= bytes) wake_.notify();
}

void NewQuickTimeMovie::watchFrameOrder() {
  // The log a reference follows may be re-pointed (setFrameOrderSource wakes the writer).
  auto log = frameOrder();
  if (log == watchedLog_) return;
  if (watchedLog_) watchedLog_->unwatch(&wake_);
  watchedLog_ = std::move(log);
  if (watchedLog_) watchedLog_->watch(&wake_);
}

void NewQuickTimeMovie::readFirstGroupAhead() {
  // The frames already in the ring (at most half of it) tell the first group of pictures, which
  // the first header then describes as it is; frames not read yet it describes as unknown.
  if (isReferenceOnly_ || !videoRing() || frameOrder_->knowsExpectedGroup()) return;
  const int limit = std::max(1, videoRing()->videoFrameCount() / 2);
  while (lookAheadID_ < videoRing()->storedFrames() && lookAheadID_ < std::uint64_t(limit)) {
    const auto run = videoRing()->peekFrames(lookAheadID_, 1);
    if (run.frames == 0) break;
    if (frameOrder_->expect(run.data, videoRing()->videoFrameSize())) return;
    ++lookAheadID_;
  }
}

void NewQuickTimeMovie::completeCycle(const MovieLayoutFormat& format) {
  // Reference movies whose header is past their header area describe the whole cycles on the
  // disk: never frames a power cut could still take from this file.
  std::function<void()> durable;
  if (!isReferenceOnly_)
    durable = [log = frameOrder_, frames = framesInFile(format, false)] { log->wholeCyclesWritten(frames); };
  if (!syncData(std::move(durable))) return;
  cycleFrames_ = 0;
  ++cyclePosition_;
  if (looping_ && cyclePosition_ >= loopCycles(format)) {
    // A looping file goes back to its first cycle once the loop's whole cycles are written.
    filePosition_ = kMovieHeaderAreaSize;
    cyclePosition_ = 0;
    wrapped_ = true;
  }
}

bool NewQuickTimeMovie::writeAt(const void* bytes, std::size_t size, std::uint64_t offset) {
  if (const int error = writeWholeAt(fd_, bytes, size, offset)) {
    failed(error);
    return false;
  }
  return true;
}

bool NewQuickTimeMovie::writeHeader(const MovieLayoutFormat& format, std::uint64_t frames, bool openEnded,
                                    bool* tooLong, bool wholeTiming) {
  std::string error;
  std::int64_t theoretical = 0;
  auto moov = buildHeaderMovieAtom(format, frames, &theoretical, &error, tooLong, wholeTiming);
  if (!moov) {
    // A caller that asks whether it was too long writes the header elsewhere and says so itself.
    if (!tooLong || !*tooLong) recordingLog(error, true);
    return false;
  }
  if (!placeHeader(format, std::move(*moov), std::uint64_t(theoretical),
                   openEnded ? MediaDataHeaderForm::OpenEnded : MediaDataHeaderForm::Closed))
    return false;
  theoreticalFileSize_.store(theoretical);
  return true;
}

namespace {

std::mutex headerWriteHookMutex;
NewQuickTimeMovie::HeaderWriteHook headerWriteHook;

void callHeaderWriteHook(const std::string& path, NewQuickTimeMovie::HeaderWriteStep step, std::uint64_t offset = 0,
                         const std::vector<std::uint8_t>* bytes = nullptr) {
  std::lock_guard lock(headerWriteHookMutex);
  if (headerWriteHook) headerWriteHook(path, step, offset, bytes ? bytes->data() : nullptr, bytes ? bytes->size() : 0);
}

}  // namespace

void NewQuickTimeMovie::setHeaderWriteHook(HeaderWriteHook hook) {
  std::lock_guard lock(headerWriteHookMutex);
  headerWriteHook = std::move(hook);
}

void NewQuickTimeMovie::headerWriteStep(HeaderWriteStep step) const { callHeaderWriteHook(movieFilePath_, step); }

bool NewQuickTimeMovie::writeHeaderBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Write, offset, &bytes);
  return writeAt(bytes.data(), bytes.size(), offset);
}

bool NewQuickTimeMovie::writeDurableHeaderBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Write, offset, &bytes);
  callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Durable);
  if (const int error = writeDurablyAt(fd_, bytes.data(), bytes.size(), offset)) {
    failed(error);
    return false;
  }
  return true;
}

bool NewQuickTimeMovie::placeHeader(const MovieLayoutFormat& format, std::vector<std::uint8_t> movieAtom,
                                    std::uint64_t theoretical, MediaDataHeaderForm form, bool durable) {
  const auto mediaHeader = mediaDataHeader(theoretical, form);
  std::optional<MovieAtomReplacement> replacement;
  if (liveAtom_.size > 0) replacement = replaceMovieAtom(liveAtom_, movieAtom);
  if (!replacement) {
    if (liveAtom_.size > 0 && !headerInPlaceLogged_) {
      headerInPlaceLogged_ = true;
      recordingLogf("The movie header of {} ({} bytes) cannot be written beside the one before it: it is rewritten "
                    "in place",
                    platform::escapeControlCharacters(movieFilePath_), movieAtom.size());
    }
    const std::uint64_t size = movieAtom.size();
    auto area = buildMovieHeaderArea(std::move(movieAtom), theoretical, form, startFrameNumber(format));
    if (!area) {
      recordingLogf("Movie is too long, please record a shorter duration ({}).", size);
      return false;
    }
    if (liveAtom_.size > 0) callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Begin);
    if (!(liveAtom_.size > 0 ? writeHeaderBytes(0, *area) : writeAt(area->data(), area->size(), 0))) return false;
    liveAtom_ = {0, size};
    liveMediaDataHeader_ = mediaHeader;
    return true;
  }
  callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Begin);
  for (const auto& write : replacement->body)
    if (!writeHeaderBytes(write.offset, write.bytes)) return false;
  if (durable) {
    // The new movie atom is on the disk before anything points at it.
    callHeaderWriteHook(movieFilePath_, HeaderWriteStep::Durable);
    if (::fdatasync(fd_) != 0 && errno != EINVAL) {
      failed(errno);
      return false;
    }
  }
  if (!writeHeaderBytes(replacement->link.offset, replacement->link.bytes)) return false;
  liveAtom_ = replacement->place;
  if (mediaHeader != liveMediaDataHeader_) {
    if (!writeHeaderBytes(kMediaDataHeaderOffset, std::vector<std::uint8_t>(mediaHeader.begin(), mediaHeader.end())))
      return false;
    liveMediaDataHeader_ = mediaHeader;
  }
  return true;
}

int NewQuickTimeMovie::writeVideo(const MovieLayoutFormat& format, int frames) {
  if (!videoRing() || frames <= 0) return 0;
  const std::uint32_t size = format.videoFrameSize;
  const int runFrames = int(std::max<std::size_t>(1, kWriteRunBytes / std::max<std::uint32_t>(1, size)));
  // Runs of frames go to the file straight from the ring: the kernel's copy into the page cache
  // is the only one. A frame the producer replaced while it was being written is not kept: the
  // frames after it are written over it, and the next look at the ring counts it as dropped.
  int written = writeRepeats(format, frames);
  while (written < frames && !failed_) {
    if (videoRing()->videoFrameSize() != size) {
      recordingLogf("Video frames of {} bytes do not fit this movie's {}-byte slots", videoRing()->videoFrameSize(), size);
      return written;
    }
    const std::uint64_t lostFrom = expectedFrameID_;
    const auto run = videoRing()->peekFrames(expectedFrameID_, std::min(frames - written, runFrames));
    reportDroppedFrames(run.dropped);
    if (run.dropped > 0 && feed_->repeatsLostFrames()) {
      // The frame before them stands in for the lost frames, and their sound stays.
      if (repeatsOwed_ == 0) repeatID_ = lostFrom;
      repeatsOwed_ += run.dropped;
      written += writeRepeats(format, frames - written);
      continue;  // the run found is looked at again once the repeats are written
    }
    if (run.frames == 0) break;
    const std::size_t bytes = std::size_t(run.frames) * size;
    recordingDetailf("Writing video chunk at {} (size = {})", filePosition_, bytes);
    if (!writeAt(run.data, bytes, filePosition_)) break;
    // Read before the ring is told they are taken; frames replaced meanwhile are written (and
    // read) again at the same places.
    for (int i = 0; i < run.frames; ++i)
      frameOrder_->record(framePosition() + std::uint64_t(i), run.data + std::size_t(i) * size, size);
    const std::uint64_t keptFrom = expectedFrameID_;
    const int kept = videoRing()->keepFrames(expectedFrameID_, run.frames);
    if (kept == 0) continue;
    noteCycleFrames(keptFrom, kept);
    startWriteback(filePosition_, std::uint64_t(kept) * size);
    lastFramePosition_ = filePosition_ + std::uint64_t(kept - 1) * size;
    filePosition_ += std::uint64_t(kept) * size;
    written += kept;
    cycleFrames_ += kept;
    recordedFrames_.fetch_add(std::uint64_t(kept));
  }
  return written;
}

std::uint64_t NewQuickTimeMovie::framesReady() const {
  const std::uint64_t inRing = videoRing() ? videoRing()->storedFrames() - expectedFrameID_ : 0;
  // Repeats need a frame to repeat.
  return inRing + (lastFramePosition_ >= 0 || inRing > 0 ? repeatsOwed_ : 0);
}

int NewQuickTimeMovie::writeRepeats(const MovieLayoutFormat& format, int most) {
  if (repeatsOwed_ == 0 || most <= 0 || lastFramePosition_ < 0) return 0;
  const int n = int(std::min<std::uint64_t>(repeatsOwed_, std::uint64_t(most)));
  if (!padVideo(format, n)) return 0;
  noteCycleFrames(repeatID_, n);
  repeatID_ += std::uint64_t(n);
  repeatsOwed_ -= std::uint64_t(n);
  recordedFrames_.fetch_add(std::uint64_t(n));
  repeatedLostFrames_.fetch_add(std::uint64_t(n));
  return n;
}

void NewQuickTimeMovie::noteCycleFrames(std::uint64_t firstID, int frames) {
  if (frames <= 0) return;
  if (!cycleRuns_.empty() && cycleRuns_.back().firstID + std::uint64_t(cycleRuns_.back().frames) == firstID)
    cycleRuns_.back().frames += frames;
  else
    cycleRuns_.push_back({firstID, frames});
}

std::vector<NewQuickTimeMovie::AudioPiece> NewQuickTimeMovie::cycleAudioPieces(const MovieLayoutFormat& format,
                                                                             std::size_t track,
                                                                             std::uint64_t samples) const {
  // The ring's sound and its frames are numbered alike: the sound of frame n starts at the
  // sample that n frames last (the capture has already left out the sound of frames it lost).
  const std::uint64_t bps = format.audio[track].bytesPerSample;
  std::vector<AudioPiece> pieces;
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < cycleRuns_.size(); ++i) {
    const FrameRun& run = cycleRuns_[i];
    const std::uint64_t start = format.samplesForFrames(track, run.firstID);
    const std::uint64_t length = format.samplesForFrames(track, run.firstID + std::uint64_t(run.frames)) - start;
    // The last piece takes what the cycle's chunk holds, so the chunk keeps its size.
    const std::uint64_t n = i + 1 == cycleRuns_.size() ? samples - done : std::min(length, samples - done);
    pieces.push_back({start * bps, n});
    done += n;
  }
  if (pieces.empty()) pieces.push_back({0, samples});
  return pieces;
}

std::uint64_t NewQuickTimeMovie::cycleAudioEnd(const MovieLayoutFormat& format, std::size_t track,
                                               std::uint64_t samples) const {
  std::uint64_t at = audioReadTotal_[track];
  for (const AudioPiece& piece : cycleAudioPieces(format, track, samples))
    at = std::max(at, piece.from) + piece.samples * format.audio[track].bytesPerSample;
  return at;
}

bool NewQuickTimeMovie::writeCycleAudio(const MovieLayoutFormat& format, std::uint64_t frames, bool bounded,
                                        std::uint64_t paddedFrames) {
  for (std::size_t t = 0; t < format.audio.size() && !failed_; ++t) {
    const std::uint64_t real = format.samplesForFrames(t, frames);
    const std::uint64_t silence = format.samplesForFrames(t, frames + paddedFrames) - real;
    const auto pieces = cycleAudioPieces(format, t, real);
    for (std::size_t i = 0; i < pieces.size() && !failed_; ++i) {
      if (pieces[i].from > audioReadTotal_[t]) {
        const std::uint64_t skipped = (pieces[i].from - audioReadTotal_[t]) / format.audio[t].bytesPerSample;
        recordingLogf("Left out {} audio samples of track {} with the frames lost while writing {}", skipped, t + 1,
                      platform::escapeControlCharacters(movieFilePath_));
        audioReadTotal_[t] = pieces[i].from;
      }
      writeAudio(format, t, pieces[i].samples, bounded, i + 1 == pieces.size() ? silence : 0);
    }
  }
  cycleRuns_.clear();
  return !failed_;
}

void NewQuickTimeMovie::startWriteback(std::uint64_t offset, std::uint64_t bytes) {
  // The disk starts on these bytes now, while the next ones are written, so the sync at the end of
  // the cycle has little left to wait for and dirty pages never pile up to where writes stall.
  ::sync_file_range(fd_, off_t(offset), off_t(bytes), SYNC_FILE_RANGE_WRITE);
}

void NewQuickTimeMovie::reportDroppedFrames(std::uint64_t dropped) {
  if (dropped == 0) return;
  const std::int64_t count = std::int64_t(dropped);
  recordingLogf("Dropped {} frames while writing {}", count, platform::escapeControlCharacters(movieFilePath_));
  postToDelegate([count](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) { d->movieDidDropFrames(count, self); });
}

bool NewQuickTimeMovie::padVideo(const MovieLayoutFormat& format, int frames) {
  if (frames <= 0) return true;
  // The last frame written is repeated; it is read back from the file, where it is safe from the
  // ring's producer. Black (zero bytes) when no frame was written.
  std::vector<std::uint8_t> last(format.videoFrameSize, 0);
  if (lastFramePosition_ >= 0) {
    std::size_t got = 0;
    while (got < last.size()) {
      const ssize_t n = ::pread(fd_, last.data() + got, last.size() - got, off_t(lastFramePosition_) + off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
  }
  for (int i = 0; i < frames; ++i) {
    frameOrder_->record(framePosition(), last.data(), last.size());
    if (!writeAt(last.data(), last.size(), filePosition_)) return false;
    filePosition_ += last.size();
    ++cycleFrames_;
  }
  return true;
}

bool NewQuickTimeMovie::writeAudio(const MovieLayoutFormat& format, std::size_t track, std::uint64_t samples,
                                   bool bounded, std::uint64_t silenceSamples) {
  const std::uint32_t bps = format.audio[track].bytesPerSample;
  std::uint64_t need = samples * bps;
  CircularAudioBuffer* ring = audioRings_[track];
  auto available = [&]() -> std::uint64_t {
    const std::uint64_t total = ring ? ring->totalBytesWritten() : 0;
    return total > audioReadTotal_[track] ? total - audioReadTotal_[track] : 0;
  };
  if (bounded && available() < need) {
    const auto deadline = std::chrono::steady_clock::now() + audioWaitLimit_;
    for (;;) {
      const std::uint32_t seen = wake_.value();
      if (available() >= need) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      wakeWhenAudioStored(track, audioReadTotal_[track] + need);
      wake_.wait(seen, std::min<std::chrono::nanoseconds>(deadline - now, kWakeLimit));
    }
  }
  std::uint64_t fromRing = std::min(need, available());
  if (ring && fromRing > 0) {
    const std::uint32_t ringSize = ring->bufferSize();
    if (available() > ringSize) {
      // More than the ring holds is waiting: the oldest bytes are gone. Skip to what is still there.
      const std::uint64_t lost = available() - ringSize + need;
      recordingLogf("Audio of track {} was overwritten before it was written ({} bytes)", track + 1, lost);
      audioReadTotal_[track] += std::min(lost, available());
      fromRing = std::min(need, available());
    }
    const std::uint8_t* base = ring->bufferPointer();
    std::uint64_t left = fromRing;
    while (left > 0 && base && ringSize > 0) {
      const std::uint32_t position = std::uint32_t(audioReadTotal_[track] % ringSize);
      const std::uint64_t part = std::min<std::uint64_t>(left, ringSize - position);
      recordingDetailf("Writing audio chunk at {} (size = {}) - reading {} bytes from buffer at position {}",
                       filePosition_, part, part, position);
      if (!writeAt(base + position, std::size_t(part), filePosition_)) return false;
      startWriteback(filePosition_, part);
      filePosition_ += part;
      audioReadTotal_[track] += part;
      left -= part;
    }
  }
  std::uint64_t zeros = (need - fromRing) + silenceSamples * bps;
  if (need > fromRing)
    recordingLogf("Did not get enough audio to finish the movie! (missing {} bytes)", need - fromRing);
  static const std::vector<std::uint8_t> silence(1 << 20, 0);
  while (zeros > 0) {
    const std::size_t part = std::size_t(std::min<std::uint64_t>(zeros, silence.size()));
    if (!writeAt(silence.data(), part, filePosition_)) return false;
    filePosition_ += part;
    zeros -= part;
  }
  return true;
}

void NewQuickTimeMovie::failed(int errorNumber, const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  // The header is rewritten closed for the whole cycles in the file, and whatever lies after them
  // is cut off, so the file ends as a complete movie.
  if (!isReferenceOnly_ && format_) {
    const std::uint64_t frames = framesInFile(*format_, true);
    // What a reference movie may still describe of this file: nothing once the file is gone.
    struct stat st {};
    framesKept_.store(::fstat(fd_, &st) == 0 && st.st_nlink > 0 ? frames : 0);
  }
  // A movie atom in a header slot already describes the whole cycles on disk.
  if (!isReferenceOnly_ && format_ && !inHeaderSlots()) {
    const std::uint64_t frames = framesInFile(*format_, true);
    std::int64_t theoretical = 0;
    std::string error;
    // Written without waiting for a disk that may be failing; later writes fail quietly.
    if (auto moov = buildHeaderMovieAtom(*format_, frames, &theoretical, &error)) {
      if (placeHeader(*format_, std::move(*moov), std::uint64_t(theoretical), MediaDataHeaderForm::Closed, false)) {
        theoreticalFileSize_.store(theoretical);
        if (!wrapped_ && ::ftruncate(fd_, off_t(theoretical)) != 0)
          recordingLogf("Could not shorten {} after the write error ({})", path, errorText(errno));
      }
    }
  }
  reportLost(errorNumber, reason);
}

void NewQuickTimeMovie::reportLost(int errorNumber, const std::string& reason) {
  if (lost_.exchange(true)) return;
  const std::string path = platform::escapeControlCharacters(movieFilePath_);
  const std::string why = reason.empty() ? errorText(errorNumber) : reason;
  recordingLogf("Error writing movie file {}: {} ({})", path, why, errorNumber);
  if (errorNumber == ENOSPC || errorNumber == EDQUOT) {
    postToDelegate([](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) { d->diskFull(self); });
  } else {
    const std::string message = fmt::format("Error writing movie file {}: {}", path, why);
    postToDelegate([errorNumber, message](NewQuickTimeMovie_Delegate* d, NewQuickTimeMovie* self) {
      d->movieWriteFailed(self, errorNumber, message);
    });
  }
}

bool NewQuickTimeMovie::syncData(std::function<void()> durable) {
  // Writes to a file whose folder was removed still succeed: only its link count tells.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    failed(ENOENT, "the file or its folder was removed");
    return false;
  }
  // What the disk refuses at writeback (a failed or over-committed volume) shows within two
  // cycles of being written, and a power cut loses at most the cycle being written and the one
  // being flushed. Flushed media leave the page cache.
  if (cachedFrom_ > filePosition_) cachedFrom_ = kMovieHeaderAreaSize;  // a looping file went round
  if (sync_ && !sync_->request(cachedFrom_, filePosition_, std::move(durable))) {
    failed(sync_->error());
    return false;
  }
  cachedFrom_ = filePosition_;
  return true;
}

void NewQuickTimeMovie::closeFile() {
  if (fd_ < 0) return;
  if (sync_) {
    if (!sync_->finish() && !failed_) failed(sync_->error());
    sync_.reset();
  }
  recordingOutcomef("Closing movie file");
  struct stat st {};
  const std::int64_t theoretical = theoreticalFileSize_.load();
  if (!isReferenceOnly_ && !failed_ && ::fstat(fd_, &st) == 0 && st.st_size < theoretical) {
    const std::int64_t missing = theoretical - st.st_size;
    if (missing < theoretical / 100) {
      recordingLogf("QuickTime Movie Size Mismatch: Missing {} bytes", missing);
      recordingLogf("(QT Filesize = {} bytes  -  Real Filesize = {} bytes)", theoretical, std::int64_t(st.st_size));
      if (::ftruncate(fd_, off_t(theoretical)) != 0)
        recordingLogf("Could not pad the movie file ({})", errorText(errno));
    }
  }
  // Finder type 'MooV' and creator 'TVOD', where the file system keeps extended attributes.
  std::uint8_t finderInfo[32] = {'M', 'o', 'o', 'V', 'T', 'V', 'O', 'D'};
  if (::fsetxattr(fd_, "user.com.apple.FinderInfo", finderInfo, sizeof finderInfo, 0) != 0 && errno != ENOTSUP)
    recordingLogf("Could not set the Finder type of the movie file ({})", errorText(errno));
  if (::fchmod(fd_, makeFileReadOnly_ ? 0444 : 0644) != 0)
    recordingLogf("Could not set the movie file's permissions ({})", errorText(errno));
  // The tail and the final header are made durable, and a failure of either step is told.
  if (!failed_ && ::fsync(fd_) != 0 && errno != EINVAL) reportLost(errno, {});
  if (::close(fd_) != 0 && !failed_) reportLost(errno, {});
  fd_ = -1;
}

}  // namespace capture
