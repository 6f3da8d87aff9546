/*
 * Runs the capture engine: opens the grabber, wires its data, add-frame and frame-arrival hooks to
 * the engine and the global video ring, and moves through the idle, previewing, recording and
 * stopping states. Starting a take checks the audio descriptions, resets the take's counters, sets
 * the digitizer's sync marker, sizes the rings and then creates the movie writers; a stop waits
 * until every channel is done, or until a time limit passes, before closing the movies and
 * returning to preview. A repeating idle timer polls the grabber, runs work scheduled on the
 * grabber's clock, and on every sixth tick does the bookkeeping: level meters, duration and deck
 * out-point checks, the stop time-out and returning writer memory. The writers report dropped
 * frames, full disks and failed writes back through the callbacks at the end.
 */
#include "recorder/capture/engine/seq_grab.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/engine/audio_sync_marker.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include <cstring>
#include "recorder/capture/recording_log.h"

namespace capture {

namespace media = platform::media;

namespace {
// idleTimer counts up to this value and runs the bookkeeping on the following tick; with the 2 ms
// timer that is roughly every 12 ms.
constexpr int kBookkeepingTicks = 5;  // the bookkeeping runs on every 6th tick
// Number of frame slots the video ring is allocated with when a recording needs a different frame
// size.
constexpr std::uint32_t kVideoRingSlots = 120;
}  // namespace

SeqGrab::SeqGrab(SeqGrab_Controller* controller) : mController(controller) {}

std::unique_ptr<SeqGrab> SeqGrab::create(SeqGrab_Controller* controller, const SeqGrabOptions& options) {
  std::unique_ptr<SeqGrab> self(new SeqGrab(controller));
  media::Status error = 0;
  self->grabber_ = media::Grabber::create(options.grabber, &error);
  // When the grabber cannot be opened the half-built engine is destroyed and the caller gets null.
  if (!self->grabber_) {
    recordingLogf("Could not open the capture layer's grabber. Error = {}", error);
    return nullptr;
  }
  self->component_ = std::make_unique<MediaGrabberComponent>(*self->grabber_);
  // The hooks capture this raw pointer; the grabber they are registered on is owned by the engine
  // and reset at the very end of its destructor.
  SeqGrab* engine = self.get();
  self->grabber_->setDataCallback(
      [engine](media::Channel& channel, const std::uint8_t* data, std::size_t size, std::int64_t time) {
        return engine->captureDataProc(channel, data, size, time);
      });
  self->grabber_->setAddFrameHook([engine](media::VideoChannel& channel, std::int64_t time, std::int32_t scale) {
    return engine->addFrameBottleneck(channel, time, scale);
  });
  // The device's thread copies each frame into the ring while the capture callback stores frames
  // as they come (the ring knows when), so that the main thread only publishes them.
  self->grabber_->setFrameArrivalHook([](const media::SampleBytes& frame) {
    // The global ring is read once into a local, so a frame arriving while no ring exists is
    // dropped instead of dereferencing null.
    if (CircularVideoBuffer* ring = gVideoBuffer)
      ring->stageVideoFrame(frame.data(), static_cast<std::uint32_t>(frame.size()), frame.buffer());
  });
  // The time-code sources live as long as the engine; only the selected one runs.
  TimeCodeHub::Options timeCodes;
  // The controller is captured by value; without a controller the hub gets no settings.
  timeCodes.settings = [controller] { return controller ? controller->settings() : nullptr; };
  timeCodes.dropFrameChanged = [engine](bool dropFrame) { engine->dropFrameChangedTo(dropFrame); };
  timeCodes.audioDeviceWatcher = options.audioDeviceWatcher;
  self->mTimeCodes = std::make_unique<TimeCodeHub>(std::move(timeCodes));
  // mDeck points into the hub, so the destructor clears it before resetting the hub.
  self->mDeck = &self->mTimeCodes->deck();
  self->mTimeCodes->startSelected(true);
  self->mStatus = kSeqGrabIdle;
  self->mHoldCoreWhileTaking = options.holdCoreWhileTaking;
  if (options.startIdleTimer)
    self->mIdleTimer = platform::Timer::scheduled(0.002, [engine] { engine->idleTimer(); }, true,
                                                  platform::RunLoopMode::Common);
  return self;
}

SeqGrab::~SeqGrab() {
  mAlive->store(false);
  prepareToStop();
  if (grabber_ && grabber_->isRunning()) grabber_->stop();
  disposeMovies();
  mDeck = nullptr;
  mTimeCodes.reset();
  // The rings are global and may already serve another engine, so the delegate is cleared only
  // where it still points at this one.
  if (gVideoBuffer && gVideoBuffer->delegate() == this) gVideoBuffer->setDelegate(nullptr);
  for (auto* ring : gAudioBuffers)
    if (ring && ring->delegate() == this) ring->setDelegate(nullptr);
  // The wrappers dispose of their channels through the component, which must outlive them.
  while (!mChans.empty()) {
    std::shared_ptr<SGChan> last = std::move(mChans.back());
    mChans.pop_back();
    // With no other holder, popping releases the last reference and the wrapper disposes of its
    // channel through the component, which is still alive at this point.
    if (last.use_count() > 1) {
      // Someone else still holds the wrapper: it must not reach the grabber after this.
      if (ChannelComponent* c = last->chanComponent()) {
        c->removePropertyListeners();
        c->setRefCon(nullptr);
      }
      last->clearGrabber();
    }
  }
  // Components go only after every wrapper, then the grabber that owns the channels they refer to.
  component_.reset();
  grabber_.reset();
}

void SeqGrab::prepareToStop() {
  if (mTimeCodes) mTimeCodes->stopAll();
  if (mIdleTimer) mIdleTimer->invalidate();
}

// ---- configuration ----

std::int32_t SeqGrab::setMovieDestinations(std::optional<std::vector<RecordingDestination>> destinations,
                                           std::int32_t flags) {
  // Passing nullopt leaves the list empty; the flags are taken in either case.
  mMovieDestinations.clear();
  mCaptureFlags = flags;
  if (destinations) mMovieDestinations = std::move(*destinations);
  // The grabber never writes a file itself; the list is what the writer set-up reads.
  return 0;
}

const std::vector<std::uint8_t>* SeqGrab::audioSampleDescriptionForTrack(std::size_t track) const {
  // An out-of-range track or one whose description was not read gives null.
  if (track >= mAudioDesc.size() || !mAudioDesc[track]) return nullptr;
  return &*mAudioDesc[track];
}

bool SeqGrab::alertsOn() const {
  return platform::UserDefaults::standard()->boolForKey("Should Report Dropped Frames");
}

void SeqGrab::alert(const std::string& title, const std::string& message) {
  if (mController && alertsOn()) mController->showCriticalAlert(title, message);
}

// ---- channels ----

SGVideo* SeqGrab::videoChannel() const {
  for (const auto& c : mChans)
    if (c->isVideoChannel()) return static_cast<SGVideo*>(c.get());
  return nullptr;
}

std::int32_t SeqGrab::captureJPEGFrameAtPath(const std::string& pathWithoutExtension, double quality,
                                              SGVideo::StillDone done) {
  SGVideo* video = videoChannel();
  if (!video) return kStillCannotReplace;
  return video->captureJPEGFrameAtPath(pathWithoutExtension, quality, std::move(done));
}

std::size_t SeqGrab::audioChannelsCount() const {
  return static_cast<std::size_t>(std::count_if(mChans.begin(), mChans.end(), [](const auto& c) { return c->isAudioChannel(); }));
}

SGAudio* SeqGrab::audioChannelAtIndex(std::size_t index) const {
  for (const auto& c : mChans)
    if (c->isAudioChannel() && index-- == 0) return static_cast<SGAudio*>(c.get());
  return nullptr;
}

std::int32_t SeqGrab::addChannel(const std::shared_ptr<SGChan>& channel) {
  // Null and already-added channels are ignored; the call answers 0 in every case.
  if (channel && std::find(mChans.begin(), mChans.end(), channel) == mChans.end()) {
    mChans.push_back(channel);
    if (channel->isVideoChannel()) {
      auto* video = static_cast<SGVideo*>(channel.get());
      // A video channel that already has a preview view keeps it; setPreviewView below overrides
      // every video channel's view.
      if (!video->previewView()) video->setPreviewView(mPreviewView);
    }
  }
  return 0;
}

void SeqGrab::setPreviewView(SGVideoPreviewView* view) {
  mPreviewView = view;
  for (const auto& c : mChans)
    if (c->isVideoChannel()) static_cast<SGVideo*>(c.get())->setPreviewView(view);
}

std::int32_t SeqGrab::removeChannel(SGChan* channel) {
  mChans.erase(std::remove_if(mChans.begin(), mChans.end(), [channel](const auto& c) { return c.get() == channel; }),
               mChans.end());
  return 0;
}

std::string SeqGrab::videoDeviceName() const {
  // Assumes the grabber exists, which create guarantees for every engine it returns.
  if (const auto* v = grabber_->videoChannel()) return v->digitizer().name();
  return {};
}

bool SeqGrab::validateTracksConfiguration() const {
  const auto videos = std::count_if(mChans.begin(), mChans.end(), [](const auto& c) { return c->isVideoChannel(); });
  // The configuration is valid with exactly one video channel and at least one audio channel.
  return videos == 1 && audioChannelsCount() >= 1;
}

std::uint64_t SeqGrab::bytesPerSecond() const {
  std::uint64_t total = 0;
  for (const auto& c : mChans)
    if (c->isVideoChannel() || c->isAudioChannel()) total += static_cast<std::uint64_t>(std::max<std::int64_t>(0, c->bytesPerSecond()));
  return total;
}

std::uint32_t SeqGrab::droppedFrames() const {
  const SGVideo* v = videoChannel();
  return v ? v->droppedFrames() : 0;
}

// ---- transport ----

std::int32_t SeqGrab::startPreviewing() {
  // Answers -1 when already previewing or stopping; from recording it goes on and stops the
  // grabber further down.
  if (mStatus == kSeqGrabPreviewing || mStatus == kSeqGrabStopping) return -1;
  // Flags and usages are saved per channel in list order; stopPreviewing restores them by the same
  // positions.
  mSavedCaptureFlags = mCaptureFlags;
  mSavedChannelUsages.clear();
  for (const auto& c : mChans) {
    std::int32_t usage = c->usage();
    mSavedChannelUsages.push_back(usage);
    if (c->isAudioChannel()) {
      // An audio channel plays during the run exactly when its usage includes preview; other
      // channels' usages are not changed.
      if (usage & media::usage::preview)
        usage |= media::usage::playDuringRecord;
      else
        usage &= ~media::usage::playDuringRecord;
      c->setUsage(usage);
    }
  }
  // A preview run writes no movie.
  setMovieDestinations(std::nullopt, kSeqGrabFlagDontWriteMovie);
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    const std::uint8_t on = 1;
    // Level metering is switched on so that bookkeeping can read each audio channel's average
    // power levels.
    audioChannelAtIndex(n)->setPropertyWithClass(media::prop::classRecordDevice, media::prop::levelMetering, 1, &on);
  }
  // A recording or stopping run is stopped before the preview run starts.
  if (mStatus != kSeqGrabIdle) grabber_->stop();
  mStatus = kSeqGrabIdle;
  mRecordRunStartNs = grabber_->clock().nowNanoseconds();
  // If the run cannot start, the status stays idle and the error is returned.
  if (const auto err = grabber_->startRecord(); err != 0) return err;
  mStatus = kSeqGrabPreviewing;

  // The largest compressed frame of the channel's codec sizes the video ring's slots.
  std::int32_t result = 0;
  if (SGVideo* video = videoChannel()) {
    auto* vc = grabber_->videoChannel();
    std::vector<std::uint8_t> desc;
    // Without a capture-layer video channel the preview still runs but paramErr is returned and
    // the block size is left as it was.
    result = vc ? vc->sampleDescription(desc) : media::status::paramErr;
    if (result == 0) {
      const auto bounds = vc->srcVideoBounds();
      // The block size comes from the codec of the current sample description and the source
      // bounds, e.g. the engine's table for HDV, the compressor for other codecs.
      const auto size = videoBlockSize(imageDescriptionCodecType(desc), bounds.width, bounds.height,
                                       [](std::uint32_t codec, int w, int h) {
                                         return static_cast<std::uint32_t>(media::maxCompressedSize(codec, w, h));
                                       });
      video->setBlockSize(static_cast<std::int32_t>(size));
      // The DV 16:9 flag is read again on each preview start, so a changed 'ptom' setting takes
      // effect here.
      mForce169ForDV = dv169FlagOfSettingsItem(vc->settingsItem(media::fourCC("ptom")));
    }
  }
  return result;
}

std::int32_t SeqGrab::stopPreviewing() {
  if (mStatus != kSeqGrabPreviewing) return -1;
  // Only as many channels as both lists hold are restored; a channel added after the preview
  // started keeps its usage.
  for (std::size_t i = 0; i < mChans.size() && i < mSavedChannelUsages.size(); ++i)
    mChans[i]->setUsage(mSavedChannelUsages[i]);
  const auto err = grabber_->stop();
  mStatus = kSeqGrabIdle;
  return err;
}

bool SeqGrab::readSoundDescriptions() {
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    // Each track's description is cleared before it is read, so a failed read leaves it null;
    // tracks after the first failure keep what they held.
    mAudioDesc[n].reset();
    SGAudio* audio = audioChannelAtIndex(n);
    std::uint32_t size = 0;
    // The size is asked for first; an error or a size of 0 counts as failure.
    if (audio->getPropertyInfoWithClass(media::prop::classChannel, media::prop::soundDescription, nullptr, &size,
                                        nullptr) != 0 ||
        size == 0)
      return false;
    std::vector<std::uint8_t> bytes(size);
    std::size_t used = 0;
    if (audio->getPropertyWithClass(media::prop::classChannel, media::prop::soundDescription, bytes.size(),
                                    bytes.data(), &used) != 0)
      return false;
    // The buffer is trimmed to the bytes actually written.
    bytes.resize(used);
    mAudioDesc[n] = std::move(bytes);
  }
  return true;
}

namespace {
std::optional<media::StreamFormat> streamOf(const std::vector<std::uint8_t>* description) {
  // A missing or unparsable description gives no format.
  if (!description) return std::nullopt;
  const auto sd = media::SoundDescription::fromBytes(*description);
  if (!sd) return std::nullopt;
  return sd->streamDescription();
}
}  // namespace

std::optional<std::uint64_t> SeqGrab::bytesForHeaderAndFirstCycle() {
  SGVideo* video = videoChannel();
  const double rate = mVideoFramesPerSecond;
  // No estimate without a video block size or a frame rate between 1 and 1000.
  if (!video || video->blockSize() <= 0 || !std::isfinite(rate) || rate < 1.0 || rate > 1000.0) return std::nullopt;
  const double frames = std::round(rate);
  // One second of video at the rounded rate plus the header area, e.g. 29.97 fps gives 30 frames;
  // a 500000-byte block adds 15,000,000 bytes.
  std::uint64_t bytes = kMovieHeaderAreaSize + std::uint64_t(frames) * std::uint64_t(video->blockSize());
  // When the sound descriptions cannot be read, the video estimate alone is returned.
  if (!readSoundDescriptions()) return bytes;
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    const auto format = streamOf(audioSampleDescriptionForTrack(n));
    // Tracks with no format or an implausible sample rate add nothing.
    if (!format || !std::isfinite(format->sampleRate) || format->sampleRate <= 0 || format->sampleRate > 1e7) continue;
    // Audio for the same span: 48000 × 30 / 29.97 ≈ 48048 samples, times the bytes per frame.
    bytes += std::uint64_t(std::llround(format->sampleRate * frames / rate)) * format->bytesPerFrame;
  }
  return bytes;
}

void SeqGrab::prepareRingsForRecording() {
  // The rings are sized for this recording's formats before any writer attaches to them, since a
  // ring refuses to be resized while readers are attached.
  if (SGVideo* video = videoChannel(); video && gVideoBuffer && video->blockSize() > 0 &&
                                       gVideoBuffer->videoFrameSize() != static_cast<std::uint32_t>(video->blockSize()))
    gVideoBuffer->allocateBuffersWithVideoFrameSize(static_cast<std::uint32_t>(video->blockSize()), kVideoRingSlots);
  // Rounded over actual rate, e.g. 30 / 29.97 ≈ 1.001, handed to each audio ring it allocates.
  const double ratio = std::round(mVideoFramesPerSecond) / mVideoFramesPerSecond;
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    CircularAudioBuffer* ring = gAudioBuffers[n];
    const auto format = streamOf(audioSampleDescriptionForTrack(n));
    // A track without a ring or a readable format is skipped.
    if (!ring || !format) continue;
    const auto rate = static_cast<std::uint32_t>(format->sampleRate);
    // An audio ring is reallocated only when its sample rate or bytes per sample differs from the
    // track's format.
    if (ring->sampleRate() != rate || ring->bytesPerSample() != static_cast<int>(format->bytesPerFrame))
      ring->allocateBuffers(format->bytesPerFrame, rate, CircularAudioBuffer::kSeconds, static_cast<int>(n), ratio);
  }
}

std::int32_t SeqGrab::startRecording() {
  // Answers -1 when a take is already running or stopping.
  if (mStatus == kSeqGrabRecording || mStatus == kSeqGrabStopping) return -1;
  static const char* kDescriptorsMessage =
      "Could not get the audio sample descriptors. Please check your audio settings and try again.";
  // The checks run before the preview is stopped, so a failed check leaves the preview running.
  if (!readSoundDescriptions()) {
    alert("Capture Error", kDescriptorsMessage);
    return media::status::paramErr;
  }
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    const auto format = streamOf(audioSampleDescriptionForTrack(n));
    if (!format) {
      alert("Capture Error", kDescriptorsMessage);
      return media::status::paramErr;
    }
    // Each track's description must carry as many channels as its channel outputs.
    if (static_cast<std::int32_t>(format->channelsPerFrame) != audioChannelAtIndex(n)->getChannelsCount()) {
      alert("Capture Error",
            "The number of channels captured does not match the number of channels output. Please check your audio "
            "settings and try again.");
      return media::status::paramErr;
    }
  }
  // The preview run is stopped before the recording run starts; a failure returns with the status
  // unchanged.
  if (mStatus == kSeqGrabPreviewing) {
    if (const auto err = grabber_->stop(); err != 0) return err;
    mStatus = kSeqGrabIdle;
  }
  if (SGVideo* video = videoChannel()) {
    video->resetDroppedFrames();
    // The per-writer loss counts that movieDidDropFrames keeps are reset with the dropped frames.
    mFramesLostByWriter.clear();
    mMostFramesLostByAWriter = 0;
    video->resetRecordedSeconds();
    video->setIsDone(false);
  }
  mAudioFramesToDrop = 0;
  mDroppedVideoTime = 0;
  mAudioSamplesDropped.fill(0);
  mPreRollSamplesLeftOut.fill(0);
  for (auto& held : mHeldAudio) held.clear();
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    audioChannelAtIndex(n)->resetRecordedSamples();
    audioChannelAtIndex(n)->setIsDone(false);
  }
  // Without a capture-layer video channel this paramErr is the status mHasAVSync is decided from.
  std::int32_t markerStatus = media::status::paramErr;
  if (auto* vc = grabber_->videoChannel()) {
    // Any marker left from before is cleared before the new one is set.
    vc->digitizer().clearSyncMarker();
    std::array<float, kSyncMarkerValueCount> marker{};
    // The pattern's bytes are copied as they are into the float array handed to the digitizer.
    std::memcpy(marker.data(), kSyncMarkerPattern.data(), kSyncMarkerPattern.size());
    markerStatus = vc->digitizer().setSyncMarker(marker.data(), kSyncMarkerValueCount);
    if (markerStatus != 0) recordingLogf("Unable to prepare the VDIG for A/V Sync. Error = {}", markerStatus);
  }
  // A digitizer that does not know the marker call places none, and its audio is not trimmed.
  mHasAVSync = syncMarkerSearchApplies(markerStatus);
  // The deck's status polling pauses while the recording starts.
  if (mDeck) {
    mDeck->disableUpdates();
    // Updates resume three seconds later on the grabber's clock; runDueEngineWork in idleTimer
    // runs the call.
    performAfterEngineDelay(3.0, [this] { mDeck->enableUpdates(); });
  }
  // The first frame of the recording takes the start time code.
  setHasStartTimecode(false);

  // The run's start time is taken just before the grabber starts; a failed start returns with the
  // status not set to recording.
  mRecordRunStartNs = grabber_->clock().nowNanoseconds();
  if (const auto err = grabber_->startRecord(); err != 0) return err;
  mStatus = kSeqGrabRecording;
  // The writers are set up for the channel's rate now, not for the rate of the last frame seen: a
  // take may start before the preview showed any frame, or after the format changed.
  if (auto* vc = grabber_->videoChannel()) takeDigitizerFrameRate(*vc, vc->timeScale());
  // The previous take's movies are disposed of before the new ones are made.
  disposeMovies();
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    audioChannelAtIndex(n)->setBlockSize(0);
    // Each audio channel's track index is its position among the audio channels, the same index
    // the rings and descriptions use.
    audioChannelAtIndex(n)->setTrackIndex(static_cast<std::int32_t>(n));
  }
  // Rings are sized before initializeMovies attaches any writer to them.
  prepareRingsForRecording();
  if (!initializeMovies()) {
    // A failed writer set-up aborts the take, which stops the grabber, disposes of the movies and
    // restarts the preview.
    abortRecording();
    return media::status::paramErr;
  }
  // The controller's reference-movie call is delayed three seconds on the grabber's clock.
  if (mController) performAfterEngineDelay(3.0, [this] { mController->sendReferenceMovieToFinalCutPro(); });
  return 0;
}

std::int32_t SeqGrab::stopRecording() {
  // Logged on every call, even when no take is running.
  recordingOutcomef("Stopped Recording");
  if (mStatus != kSeqGrabRecording) return 0;
  if (isPaused()) resume();
  mIsRecordingFromVTR = false;
  mIsCapturing = false;
  mCaptureDuration = 0;
  // Only the state changes here: the grabber keeps running until every channel is done
  // (setChannelDone) or bookkeeping's time limit ends the take.
  mStatus = kSeqGrabStopping;
  // Start of the wait that bookkeeping measures against kStopCatchUpLimitSeconds.
  mStopStartedNs = grabber_->clock().nowNanoseconds();
  return 0;
}

std::int32_t SeqGrab::abortRecording() {
  recordingOutcomef("Aborting Recording");
  // Only a recording take is aborted; a take already stopping goes on finishing.
  if (mStatus != kSeqGrabRecording) return 0;
  mIsRecordingFromVTR = false;
  mIsCapturing = false;
  mCaptureDuration = 0;
  const auto err = grabber_->stop();
  // The writers of an aborted take are cancelled and their files closed at once, so they can
  // never take frames of the next take.
  disposeMovies();
  mStatus = kSeqGrabIdle;
  // The preview's own result is dropped; the grabber's stop status is returned.
  startPreviewing();
  return err;
}

std::int32_t SeqGrab::pause() {
  // Outside a recording both pause and resume do nothing and answer 0.
  return mStatus == kSeqGrabRecording ? grabber_->pause(true) : 0;
}

std::int32_t SeqGrab::resume() {
  return mStatus == kSeqGrabRecording ? grabber_->pause(false) : 0;
}

bool SeqGrab::isPaused() const {
  return mStatus == kSeqGrabRecording && grabber_->isPaused();
}

void SeqGrab::setChannelDone(SGChan* channel) {
  if (channel) channel->setIsDone(true);
  // Returns while any channel is still not done; the movies are marked only once all are.
  for (const auto& c : mChans)
    if (!c->isDone()) return;
  for (auto& movie : mMovies)
    if (!movie->isMovieDone()) movie->setIsMovieDone(true);
  // Channels finishing during a recording only mark themselves; the take ends here only while
  // stopping.
  if (mStatus == kSeqGrabStopping) {
    recordingDetailf("Done Recording");
    doneRecordingAndStartPreviewing();
  }
}

void SeqGrab::finishStopAfterTimeLimit() {
  // The audio did not catch up in time: the recording ends with what there is.
  const SGVideo* video = videoChannel();
  const std::int64_t videoTime = video ? video->recordedTime() : 0;
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    SGAudio* audio = audioChannelAtIndex(n);
    const auto format = streamOf(audioSampleDescriptionForTrack(n));
    // A track without a readable format has a target of 0 and is never reported short.
    const std::int64_t target = format ? videoSamplesTarget(static_cast<std::uint32_t>(format->sampleRate)) : 0;
    const std::int64_t missing = target - static_cast<std::int64_t>(audio->recordedSamples());
    // The shortfall is only logged; the take then ends with the audio as recorded.
    if (!audio->isDone() && missing > 0)
      platform::writeProblemToLogf("Audio track {} ends {} samples short of the video at the stop", n, missing);
  }
  (void)videoTime;
  for (const auto& c : mChans) c->setIsDone(true);
  for (auto& movie : mMovies) movie->setIsMovieDone(true);
  recordingDetailf("Done Recording");
  doneRecordingAndStartPreviewing();
}

void SeqGrab::doneRecording() {
  // The grabber is stopped before the titles and durations are written and the movies closed.
  grabber_->stop();
  SGVideo* video = videoChannel();
  const double recorded = video ? video->recordedSeconds() : 0.0;
  for (auto& movie : mMovies) {
    movie->setQuickTimeTitle(mQuickTimeTitle.value_or(""));
    movie->setMovieDuration(recorded);
  }
  closeMovies();
  // The memory is returned later by bookkeeping, once every writer thread has ended.
  mWritersMemoryToReturn = true;
  mStatus = kSeqGrabIdle;
}

bool SeqGrab::isFinishingTake() const {
  // Stopping always counts as finishing; when idle or previewing, any writer thread not yet ended
  // does.
  if (mStatus == kSeqGrabStopping) return true;
  if (mStatus == kSeqGrabRecording) return false;
  for (const auto& movie : mMovies)
    if (movie->threadStatus() != WriterThreadState::Ended) return true;
  return false;
}

void SeqGrab::returnWritersMemoryWhenTheyHaveEnded() {
  if (!mWritersMemoryToReturn) return;
  for (const auto& movie : mMovies)
    if (movie->threadStatus() != WriterThreadState::Ended) return;
  mWritersMemoryToReturn = false;
  ::malloc_trim(0);
}

void SeqGrab::doneRecordingAndStartPreviewing() {
  doneRecording();
  startPreviewing();
}

// ---- idle timer ----

void SeqGrab::idleTimer() {
  // The grabber's idle status is passed to bookkeeping, which stops a recording on a nonzero
  // value.
  const std::int16_t idleStatus = grabber_->idle();
  // Due work and the core hold are checked on every tick, the bookkeeping only on every sixth.
  runDueEngineWork();
  holdCoreWhileTaking();
  if (mWaitingForInPoint) checkDeckInPoint();
  if (mTimerCount < kBookkeepingTicks) {
    ++mTimerCount;
    return;
  }
  mTimerCount = 0;
  bookkeeping(idleStatus);
}

void SeqGrab::holdCoreWhileTaking() {
  const bool taking = mStatus == kSeqGrabRecording || mStatus == kSeqGrabStopping;
  // Acts only with the option on and when taking changed since the last tick: keep on entering a
  // take, release on leaving it.
  if (!mHoldCoreWhileTaking || taking == mCoreHeldForTake) return;
  mCoreHeldForTake = taking;
  if (taking) mCoreHold.keep();
  else mCoreHold.release();
}

void SeqGrab::bookkeeping(std::int16_t idleStatus) {
  if (idleStatus != 0 && mStatus == kSeqGrabRecording) stopRecording();
  for (std::size_t n = 0; n < audioChannelsCount(); ++n) {
    auto& levels = mLevelsArray[n];
    std::size_t used = 0;
    // Levels start at -120 dB, so values the property does not fill read as silent.
    levels.fill(-120.0f);
    audioChannelAtIndex(n)->getPropertyWithClass(media::prop::classRecordDevice, media::prop::averagePowerLevels,
                                                 sizeof levels, levels.data(), &used);
  }
  if (mStatus == kSeqGrabRecording) {
    if (mIsRecordingFromVTR) {
      checkDeckOutPoint();
    } else if (mCaptureDuration != 0) {
      SGVideo* video = videoChannel();
      // Once the recorded seconds reach the capture duration, the controller's stop handler is
      // called as if its stop button were pushed.
      if (video && video->recordedSeconds() >= mCaptureDuration && mController) mController->stopButtonPushed(this);
    }
  } else if (mStatus == kSeqGrabIdle || mStatus == kSeqGrabPreviewing) {
    // Writer memory is returned and the batch advanced only outside a take.
    returnWritersMemoryWhenTheyHaveEnded();
    progressBatch();
  } else if (mStatus == kSeqGrabStopping) {
    const double waited = double(grabber_->clock().nowNanoseconds() - mStopStartedNs) / 1e9;
    // A stop that waits past the limit is ended without the missing audio.
    if (waited >= kStopCatchUpLimitSeconds) finishStopAfterTimeLimit();
  }
}

// ---- level meters ----

float SeqGrab::levelOfDecibels(float dB) {
  // NaN and anything below -96 dB read as 0; 0 dB gives about 0.998.
  if (std::isnan(dB) || dB < -96.0f) return 0.0f;
  const double d = dB;
  return static_cast<float>((99.77189842 + 3.05691543 * d + 0.04096771 * d * d + 0.00025988 * d * d * d +
                             0.00000054 * d * d * d * d) /
                            100.0);
}

float SeqGrab::audioLevel(std::uint32_t channel) const {
  // The channel is counted across all tracks, e.g. with two stereo tracks channel 3 is the second
  // channel of track 1.
  std::uint32_t base = 0;
  for (std::size_t t = 0; t < audioChannelsCount() && t < mLevelsArray.size(); ++t) {
    const auto count = static_cast<std::uint32_t>(std::max(0, audioChannelAtIndex(t)->channelsCount()));
    if (channel < base + count) {
      const std::uint32_t i = channel - base;
      // A channel beyond the stored levels reads as 0.
      return i < mLevelsArray[t].size() ? levelOfDecibels(mLevelsArray[t][i]) : 0.0f;
    }
    base += count;
  }
  return 0.0f;
}

// ---- ring and writer callbacks ----

void SeqGrab::signalDroppedFramesChanged() {
  if (mController) mController->signalDroppedFramesValueChange();
}

void SeqGrab::videoFramesDropped(std::int64_t count) {
  // A negative count adds nothing, but the change is still signalled.
  if (SGVideo* video = videoChannel()) video->incrementDroppedFrames(static_cast<std::uint32_t>(std::max<std::int64_t>(0, count)));
  signalDroppedFramesChanged();
}

// A frame the ring overwrote before a writer took it is counted by the writers that miss it (as
// the most any movie lost), so that no frame is counted twice.
void SeqGrab::videoBufferUnderrunForBuffer(CircularVideoBuffer*) { recordingLog("Buffer underrun."); }

// The writers queue these to the main thread themselves; a writer that has gone by then is not called.
void SeqGrab::movieDidDropFrames(std::int64_t count, NewQuickTimeMovie* sender) {
  // A proxy that falls behind reports each picture it could not make, frame by frame; it repeats
  // the frame before in their places and says how many at the stop, so only the count is kept.
  if (!sender || sender->feed().kind() != VideoFeed::Kind::Proxy) reportDroppedFrames(count, sender ? sender->movieFilePath() : std::string());
  // The take's dropped frames are those lost by the capture plus the most that any one movie
  // lost (a full-quality movie leaves them out, a proxy repeats the frame before in their places);
  // a reference movie holds no frames of its own.
  if (!sender || count <= 0 || sender->isReferenceOnly()) return;
  // Running loss per writer; only the rise above the most lost so far is added, e.g. A loses 3
  // (adds 3), B loses 2 (adds 0), B loses 2 more, reaching 4 (adds 1).
  const std::int64_t lost = mFramesLostByWriter[sender] += count;
  if (lost <= mMostFramesLostByAWriter) return;
  const std::int64_t more = lost - mMostFramesLostByAWriter;
  mMostFramesLostByAWriter = lost;
  videoFramesDropped(more);
}

void SeqGrab::reportDroppedFrames(std::int64_t count, const std::string& movieFilePath) {
  platform::writeToLogf("Dropped {} frames for destination {}", count, movieFilePath);
}

void SeqGrab::diskFull(NewQuickTimeMovie* sender) {
  // A full disk is logged and signalled, the movies referencing this one lose it as a source, and
  // the take stops if no movie is left.
  reportDiskFull(sender ? sender->movieFilePath() : std::string());
  referencesLoseSource(sender);
  stopWhenEveryMovieIsLost();
}

void SeqGrab::reportDiskFull(const std::string& movieFilePath) {
  platform::writeToLogf("Error writing to movie, destination volume is full at: {}.", movieFilePath);
  if (mController) mController->signalDiskFullForMovie(movieFilePath);
}

void SeqGrab::movieWriteFailed(NewQuickTimeMovie* sender, int /*errorNumber*/, const std::string& message) {
  // The writer has logged the reason and closed its file; capture and the other writers go on.
  if (mController && sender) mController->signalMovieWriteFailed(sender->movieFilePath(), message);
  referencesLoseSource(sender);
  stopWhenEveryMovieIsLost();
}

// ---- work on the engine's clock ----

void SeqGrab::performAfterEngineDelay(double seconds, std::function<void()> fn) {
  // Due time is the grabber clock's current value plus the delay in nanoseconds.
  mEngineWork.push_back({grabber_->clock().nowNanoseconds() + static_cast<std::int64_t>(seconds * 1e9), std::move(fn)});
}

void SeqGrab::runDueEngineWork() {
  if (mEngineWork.empty()) return;
  const std::int64_t now = grabber_->clock().nowNanoseconds();
  std::vector<std::function<void()>> due;
  // Due work is moved out before any of it runs, so work that schedules more does not change the
  // list being walked; new work runs on a later tick.
  for (auto it = mEngineWork.begin(); it != mEngineWork.end();) {
    if (it->dueNs <= now) {
      due.push_back(std::move(it->fn));
      it = mEngineWork.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& fn : due) fn();
}

}  // namespace capture
