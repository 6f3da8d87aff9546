#pragma once
// One movie file of one recording for one destination. A writer thread does all file output: the
// 4 MiB header area for the planned duration as soon as the start time code is known, then video
// and audio copied from the process-wide rings into interleave cycles, then at the stop the whole
// cycles still captured, the partial tail and (when asked) the final header for the real length.
// A reference movie is the same writer in reference-only mode: only the header area, pointing into
// another destination's movie. Its video comes from a feed: the captured frames as they are, or
// the proxy's transcoder (video_feed.h).
//
// The record road reserves the file name first (reserveMovieFile: an empty file made with
// O_CREAT|O_EXCL|O_NOFOLLOW in its folder as checked then); the writer opens only that reserved,
// empty, regular file, in its folder as checked when it opens it.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/wake_event.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/movie_file_sync.h"
#include "recorder/capture/movies/movie_header_area.h"
#include "recorder/capture/movies/movie_layout.h"
#include "recorder/capture/movies/video_feed.h"
#include "recorder/capture/movies/video_frame_order.h"
#include "recorder/timecode/timing_utilities.h"

namespace capture {

class CheckedFolder;
class NewQuickTimeMovie;
struct MovieDescription;

// The engine's side. Every callback is queued to the main thread with its values.
class NewQuickTimeMovie_Delegate {
 public:
  virtual ~NewQuickTimeMovie_Delegate() = default;
  virtual void movieDidDropFrames(std::int64_t /*count*/, NewQuickTimeMovie* /*sender*/) {}
  virtual void videoFramesDropped(std::int64_t /*count*/) {}
  virtual void audioFramesDropped(std::int64_t /*count*/) {}
  // The destination volume is full (ENOSPC, EDQUOT): the writer has closed its file.
  virtual void diskFull(NewQuickTimeMovie* /*sender*/) {}
  // The file could not be opened or written for another reason (EFBIG, EIO …): the writer has
  // closed its file. `message` names the file and the system's error text.
  virtual void movieWriteFailed(NewQuickTimeMovie* /*sender*/, int /*errorNumber*/, const std::string& /*message*/) {}
  // The writer removed its file because it held no frame (the take stored nothing).
  virtual void movieFileRemoved(NewQuickTimeMovie* /*sender*/) {}
};

// 0 ended (or never started), 1 starting, 2 running, 3 stop requested.
enum class WriterThreadState : int { Ended = 0, Starting = 1, Running = 2, StopRequested = 3 };

class NewQuickTimeMovie {
 public:
  // A writer of the captured frames as they are.
  NewQuickTimeMovie();
  // A writer of what `feed` makes of them.
  explicit NewQuickTimeMovie(std::unique_ptr<VideoFeed> feed);
  ~NewQuickTimeMovie();
  NewQuickTimeMovie(const NewQuickTimeMovie&) = delete;
  NewQuickTimeMovie& operator=(const NewQuickTimeMovie&) = delete;

  // ---- class operations ----
  // Creates `path` empty (O_CREAT|O_EXCL|O_NOFOLLOW, 0644) in its folder once that passes the
  // destination-folder rule. False with the reason when the folder is refused, or the file exists,
  // is a link or cannot be made.
  static bool reserveMovieFile(const std::string& path, std::string* error = nullptr);
  // The folder that would contain the path is writable.
  static bool isWritableFileAtPath(const std::string& path);
  // The path lies on a shared SAN volume (Xsan/StorNext), the only volumes preallocated.
  static bool isPathOnXsan(const std::string& path);
  static void preallocateBytes(std::int64_t bytes, int fd);
  // Texts of the metadata, from the running system; empty when it does not give them.
  static std::string macModelName();
  static std::string machineMake();
  static std::string kernelBuildNumber();
  static std::string operatingSystemString();

  // ---- set-up (main thread, before the first createMovieHeader) ----
  void setDelegate(NewQuickTimeMovie_Delegate* d) { delegate_.store(d); }
  NewQuickTimeMovie_Delegate* delegate() const { return delegate_.load(); }
  void setMovieDuration(double seconds) { movieDuration_.store(seconds); }
  double movieDuration() const { return movieDuration_.load(); }
  void setMovieFilePath(std::string p) { movieFilePath_ = std::move(p); }
  const std::string& movieFilePath() const { return movieFilePath_; }
  void setMakeFileReadOnly(bool v) { makeFileReadOnly_ = v; }
  bool makeFileReadOnly() const { return makeFileReadOnly_; }
  void setStartTimeCode(TimeCodeRecord record);
  TimeCodeRecord startTimeCode() const;
  bool hasStartTimeCode() const { return hasStartTimeCode_.load(); }
  void setIngestDate(std::optional<std::chrono::system_clock::time_point> d) { ingestDate_ = d; }
  void setRecordingDeviceName(std::string s) { recordingDeviceName_ = std::move(s); }
  void setClipUniqueID(std::string s) { clipUniqueID_ = std::move(s); }
  const std::string& clipUniqueID() const { return clipUniqueID_; }
  void setVideoCodecName(std::string s) { videoCodecName_ = std::move(s); }
  // The captured frames' description (its feed's source description too).
  void setVideoDescriptionHandle(std::vector<std::uint8_t> d);
  const std::vector<std::uint8_t>& videoDescriptionHandle() const { return videoDescription_; }
  void setAudioDescriptionHandle(std::vector<std::uint8_t> d, int track);
  const std::vector<std::uint8_t>& audioDescriptionHandleForTrackIndex(int track) const { return audioDescription_.at(track); }
  void setAudioTimeScale(std::int32_t scale, int track) { audioTimeScale_.at(track) = scale; }
  std::int32_t audioTimeScaleForTrackIndex(int track) const { return audioTimeScale_.at(track); }
  std::uint32_t audioSampleRateForTrackIndex(int track) const { return audioSampleRate_.at(track); }
  std::int32_t audioBytesPerSampleForTrackIndex(int track) const { return audioBytesPerSample_.at(track); }
  void setFrameRate(double f) { frameRate_ = f; }
  double frameRate() const { return frameRate_; }
  void setVideoFrameDuration(std::int32_t d) { videoFrameDuration_ = d; }
  std::int32_t videoFrameDuration() const { return videoFrameDuration_; }
  void setVideoTimeScale(std::int32_t s) { videoTimeScale_ = s; }
  std::int32_t videoTimeScale() const { return videoTimeScale_; }
  // Set before the start time code, which the writer's thread waits for.
  void setDropFrame(bool v) { dropFrame_.store(v); }
  bool dropFrame() const { return dropFrame_.load(); }
  void setForced16By9(bool v) { forced16By9_ = v; }
  bool forced16By9() const { return forced16By9_; }
  void setLooping(bool v) { looping_ = v; }
  // Whether the engine will queue the final header at the stop. Without it (and without looping)
  // the planned header stays in the file, so no more than the planned frames are written: at the
  // planned end the partial cycle it describes, its frames and then their audio, ends the media.
  void setUpdateMovieHeaderAfterCapture(bool v) { updateHeaderAfterCapture_ = v; }
  bool looping() const { return looping_; }
  void setVideoResolution(float width, float height) { videoWidth_ = width; videoHeight_ = height; }
  std::pair<float, float> videoResolution() const { return {videoWidth_, videoHeight_}; }
  void setVideoFrameSizeInBytes(std::uint32_t n) { videoFrameSizeInBytes_ = n; }
  std::uint32_t videoFrameSizeInBytes() const { return videoFrameSizeInBytes_; }
  void setQuickTimeTitle(std::string t);
  std::string quickTimeTitle() const;
  void setAudioTracksCount(int n) { audioTracksCount_ = std::clamp(n, 0, CircularAudioBuffer::kTrackCount); }
  int audioTracksCount() const { return audioTracksCount_; }
  void setIsMovieDone(bool v) { isMovieDone_.store(v); }
  bool isMovieDone() const { return isMovieDone_.load(); }
  void setIsReferenceOnly(bool v) { isReferenceOnly_ = v; }
  bool isReferenceOnly() const { return isReferenceOnly_; }
  // May change during the take (the source was lost and another movie of the take holds the same
  // media): the next header written points there.
  void setReferenceSourcePath(std::string p);
  std::string referenceSourcePath() const;
  // The recording's user metadata, in order; none at all means no metadata items are written.
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  void setMetadataDictionary(std::optional<Metadata> m);
  // A reference movie describes the frames of the movie it refers to as that movie's writer reads
  // them (key frames and display order of long-GOP video), and rewrites its header each time that
  // movie's header is rewritten. Main thread; again when the reference is pointed at another movie.
  void setFrameOrderSource(NewQuickTimeMovie& source);
  // The rings to read (the process-wide ones unless set): the video ring is its feed's source.
  void setRings(CircularVideoBuffer* video, std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> audio);

  // ---- operations ----
  // Whether the header for the planned duration fits the header area; the error text otherwise.
  // The engine asks before it starts a recording. Measured, not built: any duration answers at once.
  std::optional<std::string> checkHeaderFits() const;
  // Queues a header write and starts the thread when it has not run yet. During the take the
  // running thread rewrites the header in place with what is set then (the metadata, a reference's
  // source); the command itself is kept for the stop, where it asks for the final header.
  void createMovieHeader();
  void startBuildingMovie();
  // Asks the running thread to finish the file, once its feed has put in every frame it was given.
  void stopBuildingMovie();
  // Waits until the thread has ended (tests, shutdown).
  void waitUntilDone();

  WriterThreadState threadStatus() const { return WriterThreadState(threadStatus_.load()); }
  // The thread has been started (it may have ended since).
  bool hasStarted() const { return started_.load(); }
  // The file could not be opened, written or kept (a full disk, a failed file system, the file
  // or its folder removed): the writer has closed it, logged why and told its delegate. Also set
  // when the writer removed its file because it held no frame, and when a reference movie lost
  // its source (markLost).
  bool isLost() const { return lost_.load(); }
  // A reference movie whose source is lost and that no other movie of the take can replace: no
  // longer a destination of the take (its file is left as it is).
  void markLost() { lost_.store(true); }
  // A reference movie whose source was removed: its file is removed once it is closed (at once
  // when it is closed already), as a file no reader can open.
  void discardFile();
  // The frames a lost movie's file keeps (its whole cycles; none when the file is gone). Set on
  // the writer thread before the loss is told.
  std::uint64_t framesKept() const { return framesKept_.load(); }
  // A reference movie whose source ended early (lost, and no other movie of the take holds the
  // same media): from now on every header it writes, the one at the stop too, describes at most
  // the `frames` its source keeps. Its header is rewritten at once.
  void describeNoMoreThan(std::uint64_t frames);
  std::uint64_t recordedFrames() const { return recordedFrames_.load(); }
  // Frames this movie lost from its ring and holds as repeats of the frame before them (a writer
  // that keeps the take's length, the proxy); a movie that leaves lost frames out holds none.
  std::uint64_t repeatedLostFrames() const { return repeatedLostFrames_.load(); }
  std::int64_t theoreticalFileSize() const { return theoreticalFileSize_.load(); }
  // The pattern and cycle length for the frame rate and frame size; nothing for another rate.
  std::optional<std::vector<int>> videoChunksTableToUse(double* cycleSeconds) const;

  // Test hook: sees, on the writer's thread, each step of a header that replaces the one in the
  // file: its start (no bytes), every write (before it is made) and the wait for the disk.
  enum class HeaderWriteStep { Begin, Write, Durable };
  using HeaderWriteHook = std::function<void(const std::string& path, HeaderWriteStep step, std::uint64_t offset,
                                             const std::uint8_t* bytes, std::size_t size)>;
  static void setHeaderWriteHook(HeaderWriteHook hook);

  // What this movie's video comes from, and what its feed says of it (its kind, its repeats).
  VideoFeed& feed() { return *feed_; }
  const VideoFeed& feed() const { return *feed_; }
  // Called by the feed: it has made something the writer's thread waits for (the description of
  // its frames); it lost `count` captured frames (queued to the delegate as this movie's); every
  // frame it was given is in its ring, so the thread may finish the file.
  void feedChanged() { wake_.notify(); }
  void feedLostFrames(std::int64_t count);
  void feedEnded();

  // How long the tail waits for missing audio before padding it with silence.
  void setAudioWaitLimit(std::chrono::milliseconds limit) { audioWaitLimit_ = limit; }
  // The writer's thread sleeps until what it waits for comes (the frames of a chunk, the audio of
  // a cycle, a command, its source's header); this is its longest sleep, should a signal not come.
  static constexpr std::chrono::milliseconds kWakeLimit{20};

 private:
  struct Header;  // what one header build needs, captured on the writer thread
  MovieLayoutFormat layoutFormat(const std::vector<int>& pattern) const;
  // The movie of `frames` frames as this writer describes it; nothing (and the reason) when a
  // reference movie's alias cannot be made.
  std::optional<MovieDescription> describeMovie(const MovieLayoutFormat& format, std::uint64_t frames,
                                                std::string* error) const;
  // The movie atom of `frames` frames for the header area. `tooLong` (when given) tells a movie
  // atom too long for the header area from other failures. Long-GOP timing tables that do not fit
  // are left out, unless `wholeTiming` asks to keep them (the closing header, which can go after
  // the media instead): then the header is too long.
  std::optional<std::vector<std::uint8_t>> buildHeaderMovieAtom(const MovieLayoutFormat& format, std::uint64_t frames,
                                                                std::int64_t* theoreticalSize, std::string* error,
                                                                bool* tooLong = nullptr, bool wholeTiming = false) const;
  // The frame number of the start time code, as the time-code sample holds it.
  std::uint32_t startFrameNumber(const MovieLayoutFormat& format) const;
  // Whether the movie atom of `frames` frames, with their long-GOP timing, fits the header area.
  bool headerFitsFrames(const MovieLayoutFormat& format, std::uint64_t frames) const;
  Metadata metadataItems() const;
  // The code of the frames this writer puts into its file.
  std::uint32_t videoCodecType() const;
  // The ring the frames are read from: its feed's.
  CircularVideoBuffer* videoRing() const { return feed_->frames(); }
  enum class State { FirstHeader, Video, Audio, PlannedEnd, Tail, FinalHeader, ReferenceWaiting, Done };
  // The log of the frames this movie describes: its own, made on the main thread before the writer
  // thread starts, or its source's for a reference movie.
  std::shared_ptr<VideoFrameOrderLog> frameOrderLog();
  // Before the first header: reads the stream's first group of pictures from the frames waiting
  // in the ring, as far as they go.
  void readFirstGroupAhead();
  // The timing of `frames` frames, and the same tables with less in them when a header must be
  // smaller to fit its area.
  VideoTimingTable videoTiming(std::uint64_t frames) const;
  // The place among the file's frames of the next frame written (writer thread).
  std::uint64_t framePosition() const {
    return cyclePosition_ * std::uint64_t(format_ ? format_->framesPerCycle() : 0) + std::uint64_t(cycleFrames_);
  }
  // How long a reference movie's final header waits for its source's writer to be done.
  static constexpr std::chrono::milliseconds kSourceFramesWait{10000};
  // Writer thread: the writer is woken once the video ring holds `frames` frames, or audio
  // track `track` has had `bytes` bytes. Asked after a look that found too few.
  void wakeWhenVideoStored(std::uint64_t frames);
  void wakeWhenAudioStored(std::size_t track, std::uint64_t bytes);
  // A reference movie's writer is woken by each change of the log it follows.
  void watchFrameOrder();
  void joinWaiters();
  void leaveWaiters();
  void movieBuildingThread();
  bool openFile();
  void runLoop(const MovieLayoutFormat& format);
  // File output; false after a failure (already handled: header closed, delegate told).
  bool writeAt(const void* bytes, std::size_t size, std::uint64_t offset);
  bool writeHeader(const MovieLayoutFormat& format, std::uint64_t frames, bool openEnded, bool* tooLong = nullptr,
                   bool wholeTiming = false);
  // Puts a movie atom into the header area: the first one with the whole area, each later one
  // beside the live one and then made live (durable first unless `durable` is off), so a write cut
  // at any point leaves a file that opens; in place only when the area cannot hold both.
  bool placeHeader(const MovieLayoutFormat& format, std::vector<std::uint8_t> movieAtom, std::uint64_t theoretical,
                   MediaDataHeaderForm form, bool durable = true);
  bool writeHeaderBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
  // Writes `bytes` at `offset` and has them on the disk before it returns.
  bool writeDurableHeaderBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
  // Tells the test hook of a step of a header replacement that has no bytes of its own.
  void headerWriteStep(HeaderWriteStep step) const;
  // Header rewrites during the take (new_quicktime_movie_rewrite.cpp). The header in the file is
  // kept ahead of the media: once the media come near the end it describes (a take past its
  // plan), it is rewritten for a further stretch. A header asked for during the take is rewritten
  // in place for the same stretch. The final header goes where it fits: the header area, or after
  // the media when its movie atom is too long for the area.
  void keepHeaderAhead(const MovieLayoutFormat& format);
  // Rewrites the header for a further stretch once the media come near its end; whether it did.
  bool extendHeader(const MovieLayoutFormat& format);
  void serveHeaderRequests(const MovieLayoutFormat& format);
  // A reference movie: the header again, for the frames its source's latest header describes.
  void followSourceHeader(const MovieLayoutFormat& format);
  std::shared_ptr<VideoFrameOrderLog> frameOrder() const;
  bool writeDescribedHeader(const MovieLayoutFormat& format, std::uint64_t frames);
  bool writeFinalHeader(const MovieLayoutFormat& format, std::uint64_t frames);
  bool writeHeaderAfterMedia(const MovieLayoutFormat& format, std::uint64_t frames);
  std::uint64_t headerRequests() const;
  // Header slots (new_quicktime_movie_slots.cpp). Once the header area holds no longer header, the
  // movie atom moves into places reserved in the media: at the end of a cycle a slot is made
  // before the next one and holds a movie atom with room for a further stretch of cycles (as
  // many as the area held), reached from offset 0 by one 16-byte write; after each later cycle
  // only its counts, durations and the new frames' timing are written in place, so the atom
  // describes exactly the whole cycles on disk. A header asked for meanwhile starts a new slot.
  bool inHeaderSlots() const { return format_ && !format_->headerSlots.empty(); }
  bool headerSlotDue() const;
  bool writeSlotHeader(const MovieLayoutFormat& format);
  // Writes into the live slot's movie atom that it describes `frames` frames (at most its room).
  void updateSlotHeader(const MovieLayoutFormat& format, std::uint64_t frames);
  // The tables of `frames` frames as a movie atom in a slot describes them.
  MovieTables slotTables(const MovieLayoutFormat& format, std::uint64_t frames) const;
  // The movie atom of a slot: tables listed for `room` frames, counts and durations of `frames`,
  // then an open-ended media-data header; `fields` gets its fields. Nothing when the two do not
  // have the same fields (the room reaches 64-bit chunk offsets the frames do not).
  std::optional<std::vector<std::uint8_t>> slotMovieAtom(const MovieLayoutFormat& format,
                                                         const MovieDescription& description, std::uint64_t frames,
                                                         std::uint64_t room, std::vector<AtomField>* fields) const;
  // Writes a slot's bytes at `at` where no reader looks, makes them durable and then live by one
  // 16-byte write at offset 0; the slot then describes `frames` frames with room for `room`.
  bool placeSlot(std::uint64_t at, const std::vector<std::uint8_t>& bytes, const std::vector<AtomField>& fields,
                 std::uint64_t frames, std::uint64_t room, std::uint64_t requests);
  // A reference movie's sample references go round its source's header slots.
  void followSourceSlots();
  // A reference movie whose header area holds no longer header writes its movie atom after the
  // area, in slots of its own as its source does in its media: a new slot for a further stretch
  // when its source makes one (or the stretch is used up, or a header is asked for), else only
  // the counts and timing of the whole cycles its source holds.
  void followSourceInSlots(const MovieLayoutFormat& format, std::uint64_t frames);
  bool writeReferenceSlot(const MovieLayoutFormat& format, std::uint64_t frames);
  // Where a reference movie's next movie atom of `bytes` bytes goes after its header area: before
  // the live slot when it fits there, else after it.
  std::uint64_t referenceSlotPlace(std::uint64_t bytes) const;
  // Removes the file of a movie that holds no frame (or a reference movie that never got its
  // header), so that a take that stored nothing leaves nothing no reader opens.
  void removeEmptyMovie();
  // Copies up to `frames` frames from the ring to the file; the number written.
  int writeVideo(const MovieLayoutFormat& format, int frames);
  // Frames the next writeVideo can give: those in the ring and the repeats still owed.
  std::uint64_t framesReady() const;
  // Writes up to `most` of the repeats owed for lost frames; the number written.
  int writeRepeats(const MovieLayoutFormat& format, int most);
  // Notes that the frames of the ring numbered from `firstID` are the next `frames` of the cycle.
  void noteCycleFrames(std::uint64_t firstID, int frames);
  bool padVideo(const MovieLayoutFormat& format, int frames);
  // Asks the disk to start writing bytes just written, without waiting for it.
  void startWriteback(std::uint64_t offset, std::uint64_t bytes);
  void reportDroppedFrames(std::uint64_t dropped);
  // One audio chunk of `samples` sample frames from the track's ring, then `silenceSamples` of
  // silence. With `bounded`, missing audio is waited for at most the wait limit, then padded.
  bool writeAudio(const MovieLayoutFormat& format, std::size_t track, std::uint64_t samples, bool bounded,
                  std::uint64_t silenceSamples = 0);
  // The sound of the current cycle's `frames` frames on every track, then the sound of
  // `paddedFrames` more as silence. Each run of ring frames in the cycle takes the sound captured
  // with it, so the sound of frames this movie lost is left out with them.
  bool writeCycleAudio(const MovieLayoutFormat& format, std::uint64_t frames, bool bounded,
                       std::uint64_t paddedFrames = 0);
  struct AudioPiece {
    std::uint64_t from;     // ring byte the piece starts at (or the read position, when past it)
    std::uint64_t samples;
  };
  std::vector<AudioPiece> cycleAudioPieces(const MovieLayoutFormat& format, std::size_t track,
                                           std::uint64_t samples) const;
  // The ring byte that the cycle's `samples` samples of the track end at.
  std::uint64_t cycleAudioEnd(const MovieLayoutFormat& format, std::size_t track, std::uint64_t samples) const;
  void completeCycle(const MovieLayoutFormat& format);
  std::uint64_t loopCycles(const MovieLayoutFormat& format) const;
  std::uint64_t framesInFile(const MovieLayoutFormat& format, bool wholeCyclesOnly) const;
  // Frames that may still be written before the planned end: all when the header will be
  // rewritten for what the file holds (or the movie loops).
  std::uint64_t framesBeforePlannedEnd(const MovieLayoutFormat& format, bool headerRewritten) const;
  // The frames the planned header gives the file's current cycle.
  int plannedFramesOfCycle(const MovieLayoutFormat& format) const;
  void failed(int errorNumber, const std::string& reason = {});
  // Logs the loss of the file and tells the delegate (diskFull for a full volume, else
  // movieWriteFailed); once.
  void reportLost(int errorNumber, const std::string& reason);
  // Hands what is written over to be made durable while the next cycle is written; false (the
  // file lost) when the disk refused an earlier flush or the file is gone.
  bool syncData(std::function<void()> durable = {});
  void closeFile();
  void postToDelegate(std::function<void(NewQuickTimeMovie_Delegate*, NewQuickTimeMovie*)> call);
  bool headerCommandQueued() const;
  void takeHeaderCommand();

  std::atomic<NewQuickTimeMovie_Delegate*> delegate_{nullptr};
  std::atomic<double> movieDuration_{0.0};
  std::string movieFilePath_;
  bool makeFileReadOnly_ = false;
  mutable std::mutex timeCodeMutex_;
  TimeCodeRecord startTimeCode_{};
  std::atomic<bool> hasStartTimeCode_{false};
  std::optional<std::chrono::system_clock::time_point> ingestDate_;
  std::string recordingDeviceName_;
  std::string clipUniqueID_;
  std::string videoCodecName_;
  std::vector<std::uint8_t> videoDescription_;
  std::array<std::vector<std::uint8_t>, CircularAudioBuffer::kTrackCount> audioDescription_;
  std::array<std::int32_t, CircularAudioBuffer::kTrackCount> audioBytesPerSample_{};
  std::array<std::uint32_t, CircularAudioBuffer::kTrackCount> audioSampleRate_{};
  std::array<std::int32_t, CircularAudioBuffer::kTrackCount> audioTimeScale_{};
  double frameRate_ = 0;
  std::int32_t videoFrameDuration_ = 0;
  std::atomic<bool> dropFrame_{false};
  bool forced16By9_ = false;
  bool looping_ = false;
  bool updateHeaderAfterCapture_ = true;
  float videoWidth_ = 0, videoHeight_ = 0;
  std::uint32_t videoFrameSizeInBytes_ = 0;
  std::int32_t videoTimeScale_ = 0;
  mutable std::mutex textMutex_;
  std::string quickTimeTitle_;
  int audioTracksCount_ = 0;
  std::atomic<bool> isMovieDone_{false};
  bool isReferenceOnly_ = false;
  std::string referenceSourcePath_;
  mutable std::mutex metadataMutex_;
  std::optional<Metadata> metadata_;
  std::unique_ptr<VideoFeed> feed_;
  std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> audioRings_{};
  std::chrono::milliseconds audioWaitLimit_{2000};

  mutable std::mutex commandsMutex_;
  int headerCommands_ = 0;
  std::uint64_t headerRequests_ = 0;  // every createMovieHeader so far
  std::atomic<int> threadStatus_{0};
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> recordedFrames_{0};
  std::atomic<std::uint64_t> framesKept_{0};
  std::atomic<std::uint64_t> framesLimit_{~std::uint64_t(0)};  // describeNoMoreThan
  std::atomic<std::int64_t> theoreticalFileSize_{0};
  std::thread thread_;
  std::mutex threadMutex_;
  std::atomic<bool> started_{false};  // set under threadMutex_

  // Writer-thread state.
  int fd_ = -1;
  std::unique_ptr<MovieFileSync> sync_;  // flushes the media of finished cycles
  bool failed_ = false;
  std::uint64_t filePosition_ = kMovieHeaderAreaSize;
  std::uint64_t cachedFrom_ = kMovieHeaderAreaSize;  // media before this have left the page cache
  std::uint64_t expectedFrameID_ = 0;
  // The ring frames of the current cycle, as runs of consecutive numbers in file order.
  struct FrameRun {
    std::uint64_t firstID;
    int frames;
  };
  std::vector<FrameRun> cycleRuns_;
  std::uint64_t repeatsOwed_ = 0;  // lost frames still to be repeated in the file
  std::uint64_t repeatID_ = 0;     // the ring number the next repeat stands for
  std::atomic<std::uint64_t> repeatedLostFrames_{0};
  std::array<std::uint64_t, CircularAudioBuffer::kTrackCount> audioReadTotal_{};
  std::atomic<bool> stopRequested_{false};
  platform::WakeEvent wake_;  // the writer's thread sleeps on it
  int videoWaiter_ = -1;      // its places among the rings' sleepers
  std::array<int, CircularAudioBuffer::kTrackCount> audioWaiters_{};
  std::shared_ptr<VideoFrameOrderLog> watchedLog_;
  std::optional<MovieLayoutFormat> format_;
  double plannedDuration_ = 0;  // the duration set when the thread was started
  std::uint64_t cyclePosition_ = 0;      // the cycle of the file the next media go to
  int cycleFrames_ = 0;                  // frames written of the current cycle
  std::size_t chunkIndex_ = 0;
  int chunkLeft_ = 0;
  bool wrapped_ = false;                 // a looping file went back to its first cycle
  std::int64_t lastFramePosition_ = -1;  // file offset of the last video frame written, or -1
  bool headerWritten_ = false;           // a header of this take is in the file
  std::uint64_t describedFrames_ = 0;    // the frames the header in the file describes
  std::uint64_t headerRequestsWritten_ = 0;  // header requests the header in the file answers
  bool headerCannotGrow_ = false;        // the header area holds no longer header
  bool headerExtended_ = false;          // the header describes more than the plan
  std::shared_ptr<CheckedFolder> folder_;  // the folder the file was opened in
  MovieAtomPlace liveAtom_;              // the movie atom in the header area (size 0: none)
  std::array<std::uint8_t, 16> liveMediaDataHeader_{};
  bool headerInPlaceLogged_ = false;
  static constexpr std::uint64_t kNoSlot = ~std::uint64_t(0);
  std::uint64_t firstSlotCycle_ = kNoSlot;  // the cycle the first header slot goes before
  std::uint64_t slotStretch_ = 0;           // cycles a slot's movie atom has room for
  std::uint64_t slotEndCycle_ = 0;          // the cycle the live slot's room ends at
  std::vector<AtomField> slotFields_;       // of the live slot's movie atom, at their file offsets
  std::uint64_t slotFrames_ = 0;            // the frames it describes
  std::uint64_t slotRoomFrames_ = 0;        // the frames its tables list
  MovieAtomPlace liveSlot_;                 // a reference movie's live slot after its header area
  bool referenceSlots_ = false;             // a reference movie's header is in slots after its area
  const VideoFrameOrderLog* slotLog_ = nullptr;  // the source log and slots its live slot follows
  std::size_t slotSourceSlots_ = 0;
  dev_t fileDevice_ = 0;                 // the file opened, to remove only that one
  ino_t fileInode_ = 0;
  std::mutex closeMutex_;
  bool closed_ = false;                  // under closeMutex_: the thread has closed the file
  bool discard_ = false;                 // under closeMutex_: remove the file once closed

  mutable std::mutex frameOrderMutex_;  // guards frameOrder_ of a reference movie, which may be re-pointed
  std::shared_ptr<VideoFrameOrderLog> frameOrder_;
  std::atomic<bool> frameOrderFromSource_{false};
  const VideoFrameOrderLog* followedLog_ = nullptr;  // the source header a reference movie's header follows
  std::uint64_t followedHeaders_ = 0;
  std::uint64_t followedWholeFrames_ = 0;
  std::uint64_t lookAheadID_ = 0;        // the next ring frame read ahead for the first group

  std::shared_ptr<std::atomic<NewQuickTimeMovie*>> alive_;
};

}  // namespace capture
