#pragma once
// The capture engine: one per running recorder. It drives the capture layer's grabber from a 2 ms
// timer on the main thread, runs the capture states (idle, previewing, recording, stopping,
// cueing, going to a time code), takes every captured frame and audio block itself through the
// data callback and the add-frame hook, and while recording puts them into the process-wide
// rings, from which one movie writer per destination writes its file on its own thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/core_hold.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/grabber.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"
#include "recorder/capture/values/recording_destination.h"
#include "recorder/capture/values/recording_settings.h"
#include "recorder/capture/engine/time_code_hub.h"
#include "recorder/tape/batch_capture_record.h"
#include "recorder/timecode/time_code_record_value.h"

namespace capture {

// The engine's state.
enum SeqGrabStatus : std::int32_t {
  kSeqGrabNotOpened = 0,
  kSeqGrabIdle = 1,
  kSeqGrabPreviewing = 2,
  kSeqGrabRecording = 3,
  kSeqGrabStopping = 4,
  kSeqGrabCueing = 6,
  kSeqGrabGoingToTimeCode = 7,
};

// Sequence-grabber flags given with the destinations.
inline constexpr std::int32_t kSeqGrabFlagAppend = 8;
inline constexpr std::int32_t kSeqGrabFlagDontWriteMovie = 32;
inline constexpr std::int32_t kSeqGrabFlagNoPreallocation = 512;

// Posted when the channel restore removes or adds a channel wrapper (sender: the engine; object
// and user info "SeqGrabChannelKey": the wrapper's place in the engine's channel list).
inline constexpr const char* kSeqGrabChannelAddedNotification = "SeqGrabChannelAddedNotification";
inline constexpr const char* kSeqGrabChannelRemovedNotification = "SeqGrabChannelRemovedNotification";

// How long the stop waits for the audio to catch up with the video before it ends the recording.
inline constexpr double kStopCatchUpLimitSeconds = 3.0;

class SeqGrab;

// What the engine asks of the main controller; it implements these (all on the main thread).
class SeqGrab_Controller {
 public:
  virtual ~SeqGrab_Controller() = default;
  virtual std::optional<platform::PlistDictionary> userMetadata() { return std::nullopt; }
  virtual void stopButtonPushed(SeqGrab* /*sender*/) {}
  virtual void signalDroppedFramesValueChange() {}
  virtual void signalDiskFullForMovie(const std::string& /*path*/) {}
  virtual void sendReferenceMovieToFinalCutPro() {}
  // A critical alert with the single button "OK"; shown only while alerts are on.
  virtual void showCriticalAlert(const std::string& /*title*/, const std::string& /*message*/) {}
  // The recording settings (time-code source, drop frame); nothing before they are loaded.
  virtual const RecordingSettings* settings() { return nullptr; }
  // A time-code source changed the drop-frame flag.
  virtual void dropFrameChangedTo(bool /*dropFrame*/) {}
  // The time code started or stopped running while start/stop with time code is on.
  virtual void handleStartRecording() {}
  virtual void handleStopRecording() {}
  // A movie writer could not open or write its file for a reason other than a full disk; it has
  // closed the file. `message` names the file and the system's reason.
  virtual void signalMovieWriteFailed(const std::string& /*path*/, const std::string& /*message*/) {}
  // The deck has reached the in point of the batch item being captured: record it. True when
  // the recording started.
  virtual bool recordBatchCaptureRecord(const tape::BatchCaptureRecord& /*record*/) { return false; }
  virtual void reloadBatchCaptureRecordTableView() {}
  // Asks for the next reel of a batch; true to go on. Asked outside the capture tick; an instance
  // nobody can answer declines.
  virtual bool confirmReelChange(const std::string& /*reelName*/) { return false; }
  // The capture of a range (a batch item, or the single capture) failed and its batch ended; the
  // user is told which and why. Called outside the capture tick.
  virtual void batchCaptureFailed(const std::string& /*recordingName*/, const std::string& /*reason*/) {}
};

struct SeqGrabOptions {
  platform::media::GrabberOptions grabber;
  // Where the audio time-code reader lists its devices (the program's watcher when null).
  std::shared_ptr<platform::media::AudioDeviceWatcher> audioDeviceWatcher;
  // Tests drive idleTimer() themselves on a virtual clock.
  bool startIdleTimer = true;
  // The thread that runs idleTimer() (the main thread) stays on one core while a take runs
  // (platform::CoreHold): the recorder sets it; tests that do not look at it leave it off.
  bool holdCoreWhileTaking = false;
};

class SeqGrab : public SGChanHost,
                public CircularVideoBuffer_Delegate,
                public CircularAudioBuffer_Delegate,
                public NewQuickTimeMovie_Delegate {
 public:
  // The engine, or nothing when the capture layer's grabber cannot be made.
  static std::unique_ptr<SeqGrab> create(SeqGrab_Controller* controller, const SeqGrabOptions& options = {});
  ~SeqGrab() override;
  SeqGrab(const SeqGrab&) = delete;
  SeqGrab& operator=(const SeqGrab&) = delete;

  // Invalidates the idle timer; the owner calls it before releasing the engine.
  void prepareToStop();

  // ---- configuration ----
  std::int32_t setMovieDestinations(std::optional<std::vector<RecordingDestination>> destinations, std::int32_t flags);
  const std::vector<RecordingDestination>& movieDestinations() const { return mMovieDestinations; }
  void setProxyCodecType(std::uint32_t codec) { mProxyCodecType = codec; }
  std::uint32_t proxyCodecType() const { return mProxyCodecType; }
  void setQuickTimeTitle(std::optional<std::string> title) { mQuickTimeTitle = std::move(title); }
  void setMovieDuration(double seconds) { mMovieDuration = seconds; }
  double movieDuration() const { return mMovieDuration; }
  void setCaptureDuration(double seconds) { mCaptureDuration = seconds; }
  double captureDuration() const { return mCaptureDuration; }
  void setUpdateMovieHeaderAfterCapture(bool v) { mUpdateMovieHeaderAfterCapture = v; }
  bool updateMovieHeaderAfterCapture() const { return mUpdateMovieHeaderAfterCapture; }
  void setLooping(bool v) { mLooping = v; }
  bool looping() const { return mLooping; }
  void setDropFrame(bool v) { mDropFrame = v; }
  bool dropFrame() const { return mDropFrame; }
  void setIdleFrequency(std::uint32_t) {}

  // ---- state ----
  std::int32_t status() const { return mStatus; }
  // True from the stop of a take until every file of it is closed: while the engine stops, and
  // then while its writers write their last frames and headers on their own threads.
  bool isFinishingTake() const;
  double framesPerSecond() const { return mVideoFramesPerSecond; }
  double videoFramesPerSecond() const { return mVideoFramesPerSecond; }
  void setVideoFramesPerSecond(double fps) { mVideoFramesPerSecond = fps; }
  std::int32_t videoFrameDuration() const { return mVideoFrameDuration; }
  void setVideoFrameDuration(std::int32_t d) { mVideoFrameDuration = d; }
  bool hasAVSync() const { return mHasAVSync; }
  bool force169ForDV() const { return mForce169ForDV; }
  void setForce169ForDV(bool v) { mForce169ForDV = v; }
  std::int32_t audioFramesToDrop() const { return mAudioFramesToDrop; }
  void setAudioFramesToDrop(std::int32_t n) { mAudioFramesToDrop = n; }
  const std::vector<std::uint8_t>& videoDescriptionHandle() const { return mVideoDesc; }
  const std::vector<std::uint8_t>* audioSampleDescriptionForTrack(std::size_t track) const;
  // The bytes a full-quality movie of the current format takes on its volume before it holds a
  // whole cycle: its header area, the cycle's frame slots and the cycle's audio. Nothing while the
  // format is not known (no frame size read from the channel yet).
  std::optional<std::uint64_t> bytesForHeaderAndFirstCycle();

  // ---- transport ----
  std::int32_t startPreviewing();
  std::int32_t stopPreviewing();
  std::int32_t startRecording();
  std::int32_t stopRecording();
  std::int32_t abortRecording();
  std::int32_t pause();
  std::int32_t resume();
  bool isPaused() const;

  // One tick of the idle timer: the grabber's idle, and every 6th tick the bookkeeping.
  void idleTimer();

  // ---- channels ----
  const std::vector<std::shared_ptr<SGChan>>& channels() const { return mChans; }
  SGVideo* videoChannel() const;
  // A JPEG still of the next decoded frame, written by the video channel as "<path>.jpg" (path
  // without extension) and replacing an existing file only once complete: 0, or the channel's
  // refusal; kStillCannotReplace (-61) when there is no video channel. `done` is told whether the
  // still was written once that is known.
  std::int32_t captureJPEGFrameAtPath(const std::string& pathWithoutExtension, double quality,
                                      SGVideo::StillDone done = {});
  // Where the video channel shows its preview; a video channel added later gets the same view.
  // Not owned: the owner clears it before the view goes.
  void setPreviewView(SGVideoPreviewView* view);
  SGVideoPreviewView* previewView() const { return mPreviewView; }
  std::size_t audioChannelsCount() const override;
  SGAudio* audioChannelAtIndex(std::size_t index) const;
  std::int32_t addChannel(const std::shared_ptr<SGChan>& channel) override;
  std::int32_t removeChannel(SGChan* channel);
  GrabberComponent* seqGrabComponent() override { return component_.get(); }
  platform::media::Grabber& grabber() const { return *grabber_; }
  std::string videoDeviceName() const;
  bool validateTracksConfiguration() const;
  std::uint64_t bytesPerSecond() const;
  std::uint32_t droppedFrames() const;
  // The grabber's settings (channels, devices, formats) as bytes; nothing on failure.
  std::optional<std::vector<std::uint8_t>> settings() const;
  // Rebuilds every channel and wrapper from saved settings; the controller stops preview or
  // recording before and starts the preview after.
  std::int32_t setSettings(const std::vector<std::uint8_t>& bytes);

  // Called when a channel has finished for the stop; ends the recording when all have.
  void setChannelDone(SGChan* channel);

  // ---- movies ----
  // The writers of the current or latest recording, kept until the next recording starts.
  const std::vector<std::shared_ptr<NewQuickTimeMovie>>& movies() const { return mMovies; }
  // Gives every writer the controller's current metadata and asks it to rewrite its header.
  void createMovieHeader();

  // ---- time code ----
  // Reads the selected source's time code for a frame (its time only goes into a log line) and
  // updates the current and start time codes; the seconds.
  double getTimeCode(std::int64_t frameTime);
  void startCurrentTimeCodeSource();
  void stopCurrentTimeCodeSource();
  void updateTimeCodeSettings();
  void setTimeCodeOffsetInFrames(double frames) { mTimeCodes->setOffsetInFrames(frames); }
  double timeCodeOffsetInFrames() const { return mTimeCodes->offsetInFrames(); }
  void setStartStopRecordingWithTimecode(bool v) { mStartStopRecordingWithTimecode = v; }
  bool startStopRecordingWithTimecode() const { return mStartStopRecordingWithTimecode; }
  void setNeedsStartTimecode(bool v) { mNeedsStartTimecode = v; }
  bool needsStartTimecode() const { return mNeedsStartTimecode; }
  void setHasStartTimecode(bool v) { mHasStartTimecode = v; }
  bool hasStartTimecode() const { return mHasStartTimecode; }
  void setVdigTimeCodeTime(double seconds) { mTimeCodes->setDigitizerSeconds(seconds); }
  double vdigTimeCodeTime() const { return mTimeCodes->digitizerSeconds(); }
  // Stores the start time code and gives it, with the drop-frame flag of the source that gave it,
  // to every writer of the recording for its time-code track.
  void setStartTimeCode(TimeCodeRecord record, bool dropFrame);
  // Sets the recording's start time code, once: logged, given to the writers, no longer needed.
  void fixStartTimeCode(TimeCodeRecord record, bool dropFrame, double seconds);
  bool startTimeCodeDropFrame() const { return mStartTimeCodeDropFrame; }
  // Hours in the lowest byte.
  std::uint32_t startTimeCode() const { return packTimeCodeTime(mStartTimeCode.t); }
  double startTimeCodeInSeconds() const { return mStartTimeCodeInSeconds; }
  double startTime() const { return mStartTime; }
  double currentTimeCode() const { return mTimeCodes->currentTimeCode(); }
  const std::string& currentTimeCodeString() const { return mTimeCodes->currentTimeCodeString(); }
  double timeCodeFramesPerSecond() const { return mTimeCodes->framesPerSecond(); }
  bool timeCodeDropFrame() const { return mTimeCodes->dropFrame(); }
  bool timecodeIsRunning() const { return mTimeCodes->isRunning(); }
  void setTimecodeIsRunning(bool running);
  // A time-code source changed the drop-frame flag (main thread).
  void dropFrameChangedTo(bool dropFrame);
  // A source's drop-frame flag as the engine takes it: at a rate without drop-frame counting (any
  // but 29.97 and 59.94) it is ignored, and logged once.
  bool sourceDropFlag(bool dropFrame, double framesPerSecond) {
    return mTimeCodes->sourceDropFlag(dropFrame, framesPerSecond);
  }
  // The time-code sources and their readers, which live as long as the engine.
  TimeCodeHub* timeCodeHub() const { return mTimeCodes.get(); }
  SerialVTRController* serialVTRController() const { return mDeck; }
  AdrienneBoxController* readerBoxController() const { return mTimeCodes ? &mTimeCodes->readerBox() : nullptr; }
  AudioLTCReader* audioLTCReader() const { return mTimeCodes ? &mTimeCodes->audioReader() : nullptr; }
  TimecodeBuddyController* timecodeBuddyController() const {
    return mTimeCodes ? &mTimeCodes->networkDevice() : nullptr;
  }
  TimecodeBuddyServerController* timecodeBuddyServerController() const {
    return mTimeCodes ? &mTimeCodes->localServer() : nullptr;
  }

  // ---- deck ----
  // Transport: false (nothing sent) while the deck is not connected.
  bool vtrRewind();
  bool vtrEject();
  bool vtrStop();
  bool vtrForward();
  bool vtrStandbyOff();
  bool vtrPlay();
  bool vtrShuttleForward(double speed);
  bool vtrShuttleReverse(double speed);
  std::string vtrStatus() const;
  // Cues the deck to the time code (status 7); 0.
  std::int32_t goToTC(const TimeCodeRecordValue& value);
  std::int32_t goToNextFrame();
  std::int32_t goToPreviousFrame();
  // The deck's current time code (plus secondsLater) as an in or out point: the deck's own label
  // and drop-frame flag, at the picture's rate when it numbers as many labels a second as the
  // deck, else at the deck's. Marked points are made this way.
  TimeCodeRecordValue deckTimeCodePoint(double secondsLater = 0.0) const;
  // The rate and drop-frame flag of the deck's labels, which in and out points are: none until a
  // deck has answered. A 30 frames a second deck counts 29.97 unless the picture runs at 30 without
  // drop frame.
  using DeckPointRate = tape::TimeCodeRate;
  std::optional<DeckPointRate> deckPointRate() const;
  // An in or out point typed as text, read as a label of the deck's time code: checked and counted
  // at the deck's rate, and in its drop-frame numbering whether written with ':' or ';' (';' is
  // refused by a deck that has none). None, with why, when it is not one, or while no deck has
  // answered (tape::deckPointFromText at the deck's rate). Every door a typed point comes through
  // calls this.
  std::optional<TimeCodeRecordValue> deckPointFromText(std::string_view text, std::string* why) const;
  // Cues the deck 5 s before the in point (status 6) to record the range; false when the deck is
  // not connected or the range is shorter than a second.
  bool vtrCaptureFrom(const TimeCodeRecordValue& inPoint, const TimeCodeRecordValue& outPoint);
  // Captures the records one after the other (a shared copy of the list); false, with nothing
  // started, for an empty list or when the first range cannot start.
  bool vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records);
  void setVtrBatchCaptureArray(const std::vector<tape::BatchCaptureRecordPtr>& records) { mVTRBatchCaptureArray = records; }
  const std::vector<tape::BatchCaptureRecordPtr>& vtrBatchCaptureArray() const { return mVTRBatchCaptureArray; }
  std::int32_t vtrBatchCaptureCurrentIndex() const { return mVTRBatchCaptureCurrentIndex; }
  // The deck's cue completion (main thread): the deck plays, and the ticks wait for the in point.
  void finishedCueing(bool reached);
  // The wait for the in point ends as a failed cue after the pre-roll and this much more.
  static constexpr double kInPointWaitMarginSeconds = 10.0;
  // Offsets beyond this many frames are cut to it.
  static constexpr std::int32_t kMaxPointOffsetFrames = 300;
  void stopBatchCaptureRecording();
  void abortBatchCaptureRecording();
  void setVTRInPointOffset(double frames);
  void setVTROutPointOffset(double frames);
  bool isBatchCapturing() const { return mIsCapturing; }
  bool captureSucceeded() const { return mCaptureSucceeded; }
  bool isRecordingFromVTR() const { return mIsRecordingFromVTR; }

  // ---- level meters ----
  float audioLevel(std::uint32_t channel) const;
  // The level polynomial of one dB value (0 below -96 dB).
  static float levelOfDecibels(float dB);

  // ---- ring and writer callbacks ----
  void videoFramesDropped(std::int64_t count) override;
  void audioFramesDropped(std::int64_t count) override { videoFramesDropped(count); }
  void videoBufferUnderrunForBuffer(CircularVideoBuffer* buffer) override;
  // The writers' calls, already on the main thread.
  void movieDidDropFrames(std::int64_t count, NewQuickTimeMovie* sender) override;
  void diskFull(NewQuickTimeMovie* sender) override;
  // A recording none of whose movie files is left (each full, failed or removed) records nothing:
  // it is stopped, with a log line, rather than shown as recording.
  void stopWhenEveryMovieIsLost();
  // The reference movies that point at `lost` point at another movie of the take that holds the
  // same media (a full-quality movie for a full-quality source, a proxy for a proxy) and rewrite
  // their headers; without one they are lost with it: logged, alerted and out of the take's files.
  // `removed`: the source held no frame and its file is gone; a reference without another source
  // is then removed too (the take stored nothing: logged, not alerted).
  void referencesLoseSource(NewQuickTimeMovie* lost, bool removed = false);
  void movieFileRemoved(NewQuickTimeMovie* sender) override;
  void movieWriteFailed(NewQuickTimeMovie* sender, int errorNumber, const std::string& message) override;

  // ---- capture callbacks (public for tests; the grabber calls them inside idle()) ----
  std::int16_t captureDataProc(platform::media::Channel& channel, const std::uint8_t* data, std::size_t size,
                               std::int64_t time);
  std::int16_t addFrameBottleneck(platform::media::VideoChannel& channel, std::int64_t time, std::int32_t timeScale);
  // Takes the frame rate and the frame duration from the digitizer's data rate; returns the rate
  // used (25 when the digitizer cannot tell, leaving the engine's values as they are).
  double takeDigitizerFrameRate(platform::media::VideoChannel& channel, std::int32_t timeScale);

  // Video time (in the video channel's units) lost to dropped frames in the current recording,
  // and the audio samples already dropped for it per track.
  std::int64_t droppedVideoTime() const { return mDroppedVideoTime; }
  std::int64_t audioSamplesDroppedForTrack(std::size_t track) const { return mAudioSamplesDropped.at(track); }

 private:
  SeqGrab(SeqGrab_Controller* controller);
  bool alertsOn() const;
  void alert(const std::string& title, const std::string& message);
  void bookkeeping(std::int16_t idleStatus);
  // Takes the core hold when a take starts (recording or stopping) and gives it back after.
  void holdCoreWhileTaking();
  bool readSoundDescriptions();
  void prepareRingsForRecording();
  bool initializeMovies();
  bool headerFits(const NewQuickTimeMovie& movie);
  void postChannelNotification(const char* name, std::size_t index);
  void removeAllChannelWrappers();
  void wrapGrabberChannels();
  bool deckConnected() const;
  void checkDeckOutPoint();
  bool deckPassedOutPoint() const;
  void cutDeckTakeShort(const std::string& reason);
  void checkDeckInPoint();
  // Where a captured frame of a deck take lies (time: the frame's capture time): the recording
  // starts a little before the in point and keeps only the frames from the in point up to the
  // out point; from the first frame at or past the out point on, it keeps nothing more.
  enum class DeckFramePlace { NotDeckTake, BeforeInPoint, InRange, PastOutPoint };
  DeckFramePlace deckFramePlace(std::int64_t time);
  // True when a frame at `place` carries its own tape frame as the take's start time code.
  bool deckLabelsTake(DeckFramePlace place) const;
  void takeDeckStartTimeCode(std::int64_t frameTime);
  double deckFramesPerSecond() const;
  double deckPointSeconds(const TimeCodeRecordValue& point) const;
  double deckDaySeconds() const;
  double deckTakeSeconds(double reading) const;
  double deckFrameAt(std::int64_t capturedNs) const;
  double deckTapeRate() const;
  std::int64_t deckTapeFrameOfPicture(std::int64_t picture) const;
  bool tapeLeftPlaySpeed(double tapeFrame, std::int64_t capturedNs);
  void deckFrameKept();
  std::string deckTakeShortfall() const;
  void resetDeckTake();
  void progressBatch();
  bool startBatchItem();
  void failBatchItem(const std::string& reason);
  void endBatchAfterFailure(const std::string& reason);
  void finishCueFailure();
  double engineSeconds() const;
  void disposeMovies();
  void closeMovies();
  void doneRecording();
  // Once every writer of the finished take has ended its thread, the memory the writers' threads
  // held goes back to the system (the allocator keeps freed memory of each thread's arena).
  void returnWritersMemoryWhenTheyHaveEnded();
  void doneRecordingAndStartPreviewing();
  void finishStopAfterTimeLimit();
  void signalDroppedFramesChanged();
  void reportDroppedFrames(std::int64_t count, const std::string& movieFilePath);
  void reportDiskFull(const std::string& movieFilePath);
  // Work the engine does later on its own clock (the grabber's), checked on every tick.
  void performAfterEngineDelay(double seconds, std::function<void()> fn);
  void runDueEngineWork();
  std::optional<NewQuickTimeMovie::Metadata> currentMetadata() const;
  void addDroppedFrames(std::int64_t frames, std::int64_t videoUnits);
  std::int64_t audioSamplesOwed(std::size_t track, std::uint32_t sampleRate) const;
  // Leaves out up to `available` samples of the sound owed to frames not stored; answers how many.
  // Sound left out before a deck take's first stored frame is its pre-roll, not a re-synchronisation:
  // it is counted, and logged once, when that frame has come (preRoll).
  std::int64_t dropOwedAudio(std::size_t track, std::uint32_t sampleRate, std::int64_t available, bool preRoll = false);
  std::int64_t videoSamplesTarget(std::uint32_t sampleRate) const;
  // `asDelivered`: the bytes are the device's own, not a changed copy of them.
  std::int16_t videoFrame(SGVideo& video, std::uint8_t* data, std::size_t size, std::int64_t time,
                          std::int32_t timeScale, bool asDelivered);
  std::int16_t audioBlock(SGAudio& audio, const std::uint8_t* data, std::size_t size, std::int64_t time,
                          std::int32_t timeScale);

  SeqGrab_Controller* mController = nullptr;
  std::unique_ptr<platform::media::Grabber> grabber_;
  std::unique_ptr<MediaGrabberComponent> component_;
  std::vector<std::shared_ptr<SGChan>> mChans;
  SGVideoPreviewView* mPreviewView = nullptr;
  std::int32_t mStatus = kSeqGrabNotOpened;
  double mMovieDuration = 0.0;
  std::uint32_t mProxyCodecType = 0;
  std::int32_t mCaptureFlags = 0;
  std::vector<std::int32_t> mSavedChannelUsages;
  std::vector<RecordingDestination> mMovieDestinations;
  std::int32_t mSavedCaptureFlags = 0;
  std::optional<std::string> mQuickTimeTitle;
  std::unique_ptr<platform::Timer> mIdleTimer;
  bool mUpdateMovieHeaderAfterCapture = true;
  bool mForce169ForDV = false;
  bool mLooping = false;
  std::int32_t mVideoFrameDuration = 100;
  double mVideoFramesPerSecond = 25.0;
  std::array<std::array<float, 32>, kMaxAudioTracks> mLevelsArray{};
  std::int32_t mAudioFramesToDrop = 0;
  std::int32_t mTimerCount = 0;
  bool mHoldCoreWhileTaking = false;
  bool mCoreHeldForTake = false;  // the take the hold was last asked for (the hold may be refused)
  platform::CoreHold mCoreHold;
  std::vector<std::uint8_t> mVideoDesc;
  std::array<std::optional<std::vector<std::uint8_t>>, kMaxAudioTracks> mAudioDesc;
  bool mHasAVSync = false;
  double mCaptureDuration = 0.0;
  bool mDropFrame = false;
  bool mIsRecordingFromVTR = false;
  bool mIsCapturing = false;
  std::vector<std::shared_ptr<NewQuickTimeMovie>> mMovies;
  // Frames each full-quality writer of the current recording lost, and the most of them.
  std::map<const NewQuickTimeMovie*, std::int64_t> mFramesLostByWriter;
  std::int64_t mMostFramesLostByAWriter = 0;
  // The time-code sources live as long as the engine; only the selected one runs.
  std::unique_ptr<TimeCodeHub> mTimeCodes;
  SerialVTRController* mDeck = nullptr;  // the hub's deck, which the deck's transport and captures drive
  std::shared_ptr<int> mCueToken = std::make_shared<int>(0);  // the deck's cues complete while it lives
  std::int32_t mVTRInPointOffset = 0;
  std::int32_t mVTROutPointOffset = 0;
  std::int32_t mVTRBatchCaptureCurrentIndex = -1;
  bool mCaptureSucceeded = true;
  double mVTRInPointSeconds = 0.0;
  double mVTROutPointSeconds = 0.0;
  std::vector<tape::BatchCaptureRecordPtr> mVTRBatchCaptureArray;
  bool mWaitingForInPoint = false;
  double mInPointDeadline = 0.0;      // engine seconds
  double mDeckRecordingStarted = 0.0;  // engine seconds at which the in point was due
  // The range in tape frames after the offsets (the out point is the first frame not taken).
  std::int64_t mDeckInFrame = 0;
  std::int64_t mDeckOutFrame = 0;
  // Where the cue left the deck, and why the latest range could not start.
  double mDeckCueLanding = 0.0;
  std::string mRangeRefusal;
  // The range in pictures on the tape's count of pictures (tape frames times the pictures a tape
  // frame lasts: 2 for 50p from a 25 deck, 4/5 for 23.976 from a 29.97 deck): the take keeps the
  // pictures from mDeckInPicture up to, not including, mDeckOutPicture.
  double mDeckPicturesPerFrame = 1.0;
  std::int64_t mDeckInPicture = 0;
  std::int64_t mDeckOutPicture = 0;
  // The pictures the take kept: how many, the first and the latest (on the tape's count of
  // pictures), the pictures between them it lacks, and whether the tape left play speed.
  std::int64_t mDeckKeptFrames = 0;
  std::int64_t mDeckFirstKeptFrame = -1;
  std::int64_t mDeckLastKeptFrame = -1;
  std::int64_t mDeckFramesSkipped = 0;
  bool mDeckTapeDiverged = false;
  std::int64_t mDeckOffSinceNs = -1;  // capture time of the first frame of a run off the deck's reading
  // The take of a deck capture, picture by picture: the place of its first picture on the tape's
  // count of pictures and that picture's capture time, and whether a picture at or past the out
  // point has come.
  bool mDeckTakeStarted = false;
  std::int64_t mDeckTakeFirstPicture = 0;
  std::int64_t mDeckTakeFirstTime = 0;
  bool mDeckOutPointSeen = false;
  std::int64_t mDeckOutPointFrame = 0;  // the tape frame of the first frame at or past the out point
  // When the current recording's capture run started (grabber clock): a frame's capture time
  // counts from it.
  std::int64_t mRecordRunStartNs = 0;
  // The place of the latest frame placed, kept for its data callback.
  std::int64_t mDeckPlacedTime = -1;
  DeckFramePlace mDeckPlaced = DeckFramePlace::NotDeckTake;
  std::int64_t mDeckPlacedPicture = 0;
  bool mReelPromptUp = false;
  std::int32_t mStatusBeforeGoTo = kSeqGrabIdle;

  // The start time code of the recording.
  TimeCodeRecord mStartTimeCode{};
  bool mStartTimeCodeDropFrame = false;
  double mStartTimeCodeInSeconds = 0.0;
  double mStartTime = 0.0;
  bool mNeedsStartTimecode = false;
  bool mStartStopRecordingWithTimecode = false;
  bool mHasStartTimecode = false;

  struct EngineWork {
    std::int64_t dueNs;
    std::function<void()> fn;
  };
  std::vector<EngineWork> mEngineWork;

  // Dropped-frame debt of the current recording, exact: video units lost, samples made good.
  std::int64_t mDroppedVideoTime = 0;
  std::array<std::int64_t, kMaxAudioTracks> mAudioSamplesDropped{};
  // Sound of a deck take that came before its first stored frame: the frames before the in
  // point may not all be counted yet, so how much of it is theirs is not known.
  std::array<std::vector<std::uint8_t>, kMaxAudioTracks> mHeldAudio;
  // Samples of that sound left out as the pre-roll's, not yet logged.
  std::array<std::int64_t, kMaxAudioTracks> mPreRollSamplesLeftOut{};
  std::int64_t mStopStartedNs = 0;
  bool mWritersMemoryToReturn = false;
  // Time of each channel's previous block (64-bit: a long run passes 32 bits of audio time).
  std::map<const SGChan*, std::int64_t> mPreviousTimes;
  // A frame changed before it is stored (the DV 16:9 byte), reused from frame to frame.
  std::vector<std::uint8_t> mPatchedFrame;
  std::int32_t mLastPreviewError = 0;
  // Cleared at destruction; queued callbacks from other threads check it.
  std::shared_ptr<std::atomic<bool>> mAlive = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace capture
