// Deck transport and deck-controlled capture: the engine is the only part of the recorder that
// sends commands to the tape deck.
#include <algorithm>
#include <cmath>

#include "platform/foundation/run_loop.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/seq_grab.h"

namespace capture {

namespace {
constexpr double kPreRollSeconds = 5.0;
constexpr double kOverrunSeconds = 5.0;
// How far the deck may run past the out point before it ends a take whose frames stopped coming.
constexpr double kOutPointWithoutFramesSeconds = 1.0;
// How far a frame may be ahead of the deck's polled time code (the poll's lag, with room to spare).
constexpr std::int64_t kFramesAheadOfTheDeck = 5;
// How long before the in point the recording starts.
constexpr double kRecordingLeadSeconds = 0.5;

std::int32_t boundedOffset(double frames) {
  if (!(frames == frames)) return 0;
  const double cut = std::clamp(frames, -double(SeqGrab::kMaxPointOffsetFrames), double(SeqGrab::kMaxPointOffsetFrames));
  return static_cast<std::int32_t>(cut);
}
}  // namespace

bool SeqGrab::deckConnected() const { return mDeck && mDeck->isConnected(); }

#define LUMAPHORE_DECK_TRANSPORT(name, call) \
  bool SeqGrab::name() {                     \
    if (!deckConnected()) return false;      \
    mDeck->call();                           \
    return true;                             \
  }
LUMAPHORE_DECK_TRANSPORT(vtrRewind, vtrRewind)
LUMAPHORE_DECK_TRANSPORT(vtrEject, vtrEject)
LUMAPHORE_DECK_TRANSPORT(vtrStop, vtrStop)
LUMAPHORE_DECK_TRANSPORT(vtrForward, vtrFastForward)
LUMAPHORE_DECK_TRANSPORT(vtrStandbyOff, vtrStandByOff)
LUMAPHORE_DECK_TRANSPORT(vtrPlay, vtrPlay)
#undef LUMAPHORE_DECK_TRANSPORT

bool SeqGrab::vtrShuttleForward(double speed) {
  if (!deckConnected()) return false;
  mDeck->vtrShuttleForward(speed);
  return true;
}

bool SeqGrab::vtrShuttleReverse(double speed) {
  if (!deckConnected()) return false;
  mDeck->vtrShuttleReverse(speed);
  return true;
}

std::string SeqGrab::vtrStatus() const { return mDeck ? mDeck->vtrStatus() : std::string(); }

void SeqGrab::setVTRInPointOffset(double frames) { mVTRInPointOffset = boundedOffset(frames); }
void SeqGrab::setVTROutPointOffset(double frames) { mVTROutPointOffset = boundedOffset(frames); }

// A point in the deck's count: a label at the deck's own rate (29.97 and 30 both number thirty
// labels a second) is read at the rate the deck reports, so that the point and the deck's time
// code are in the same units whatever rate the point was written with.
double SeqGrab::deckPointSeconds(const TimeCodeRecordValue& point) const {
  TimeCodeRecordValue value = point;
  const double deckRate = mDeck ? mDeck->framesPerSecond() : 0.0;
  if (deckRate > 0 && std::lround(value.framesPerSecond()) == std::lround(deckRate)) value.setFramesPerSecond(deckRate);
  return tape::pointSeconds(value);
}

double SeqGrab::engineSeconds() const { return double(grabber_->clock().nowNanoseconds()) / 1e9; }

std::int32_t SeqGrab::goToTC(const TimeCodeRecordValue& value) {
  if (mStatus != kSeqGrabGoingToTimeCode) mStatusBeforeGoTo = mStatus;
  mStatus = kSeqGrabGoingToTimeCode;
  if (mDeck) {
    // When the cue ends the engine is back in the state it was in (a running recording pauses).
    std::weak_ptr<std::atomic<bool>> alive = mAlive;
    mDeck->vtrCueAtPosition(std::max(0.0, deckPointSeconds(value)), mCueToken, [this, alive](bool) {
      if (alive.expired()) return;
      pause();
      if (mStatus == kSeqGrabGoingToTimeCode) mStatus = mStatusBeforeGoTo;
    });
  }
  return 0;
}

std::int32_t SeqGrab::goToNextFrame() {
  if (mDeck && mDeck->framesPerSecond() > 0)
    mDeck->vtrCueAtPosition(mDeck->currentTimeCode() + 1.0 / mDeck->framesPerSecond(), mCueToken, nullptr);
  return 0;
}

std::int32_t SeqGrab::goToPreviousFrame() {
  if (mDeck && mDeck->framesPerSecond() > 0)
    mDeck->vtrCueAtPosition(std::max(0.0, mDeck->currentTimeCode() - 1.0 / mDeck->framesPerSecond()), mCueToken,
                            nullptr);
  return 0;
}

bool SeqGrab::vtrCaptureFrom(const TimeCodeRecordValue& inPoint, const TimeCodeRecordValue& outPoint) {
  mStatus = kSeqGrabCueing;
  if (!deckConnected()) {
    mCaptureSucceeded = false;
    return false;
  }
  // Time-code seconds: drop-frame labels count the frames that exist.
  mVTRInPointSeconds = deckPointSeconds(inPoint);
  mVTROutPointSeconds = deckPointSeconds(outPoint);
  setCaptureDuration(mVTROutPointSeconds - mVTRInPointSeconds);
  resetDeckTake();
  if (!(mCaptureDuration >= 1.0)) {
    mCaptureSucceeded = false;
    return false;
  }
  mIsCapturing = true;
  std::weak_ptr<std::atomic<bool>> alive = mAlive;
  mDeck->vtrCueAtPosition(std::max(0.0, mVTRInPointSeconds - kPreRollSeconds), mCueToken, [this, alive](bool reached) {
    if (!alive.expired()) finishedCueing(reached);
  });
  if (mController) mController->reloadBatchCaptureRecordTableView();
  return true;
}

bool SeqGrab::vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) {
  if (records.empty()) return false;
  mVTRBatchCaptureArray = records;
  mVTRBatchCaptureCurrentIndex = 0;
  return startBatchItem();
}

// Starts the range of the current item; a range that cannot start fails the item and ends the
// batch, and the engine previews again.
bool SeqGrab::startBatchItem() {
  const auto index = static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex);
  const tape::BatchCaptureRecordPtr item = mVTRBatchCaptureArray.at(index);
  mMovieDuration = item->duration();
  item->setBatchRecordStatus(tape::kBatchRecordRecording);
  const bool started = item->inPoint() && item->outPoint() && vtrCaptureFrom(*item->inPoint(), *item->outPoint());
  if (!started) {
    platform::writeProblemToLogf("The range of \"{}\" could not start", item->recordingName());
    failBatchItem();
  }
  if (mController) mController->reloadBatchCaptureRecordTableView();
  return started;
}

// The current item failed: it is marked so, the batch ends and the engine previews again.
void SeqGrab::failBatchItem() {
  if (mVTRBatchCaptureCurrentIndex >= 0 &&
      static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size())
    mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->setBatchRecordStatus(tape::kBatchRecordFailed);
  mVTRBatchCaptureCurrentIndex = -1;
  mWaitingForInPoint = false;
  mIsCapturing = false;
  mIsRecordingFromVTR = false;
  mCaptureSucceeded = false;
  mCaptureDuration = 0;
  if (mStatus != kSeqGrabRecording && mStatus != kSeqGrabStopping && mStatus != kSeqGrabPreviewing) {
    mStatus = kSeqGrabIdle;
    startPreviewing();
  }
}

void SeqGrab::finishedCueing(bool reached) {
  if (reached && mIsCapturing) {
    recordingLog("Successfully Finished cueing");
    mDeck->vtrPlay();
    mIsRecordingFromVTR = true;
    // The ticks watch the playing deck until it reaches the in point, or give up at the deadline.
    mWaitingForInPoint = true;
    mInPointDeadline = engineSeconds() + kPreRollSeconds + kInPointWaitMarginSeconds;
    if (mController) mController->reloadBatchCaptureRecordTableView();
    return;
  }
  finishCueFailure();
}

void SeqGrab::finishCueFailure() {
  recordingLog("FAILED cueing");
  mIsCapturing = false;
  mCaptureSucceeded = false;
  abortBatchCaptureRecording();
  if (mController && alertsOn()) mController->showCriticalAlert("Warning", "Tape deck control error");
  if (mController) mController->reloadBatchCaptureRecordTableView();
}

double SeqGrab::deckFramesPerSecond() const {
  return mDeck && mDeck->framesPerSecond() > 0 ? mDeck->framesPerSecond() : 25.0;
}

void SeqGrab::resetDeckTake() {
  mDeckTakeStarted = false;
  mDeckOutPointSeen = false;
  mDeckPlacedTime = -1;
  mDeckPlaced = DeckFramePlace::NotDeckTake;
}

void SeqGrab::checkDeckInPoint() {
  // The recording starts a little before the in point, so that the take starts at it however
  // long the recording takes to start; the frames decide where the take begins.
  const double target = mVTRInPointSeconds + mVTRInPointOffset / deckFramesPerSecond() - kRecordingLeadSeconds;
  if (mDeck && mDeck->currentTimeCode() >= target) {
    mWaitingForInPoint = false;
    mStatus = kSeqGrabPreviewing;
    resetDeckTake();
    const std::size_t index = mVTRBatchCaptureCurrentIndex < 0 ? 0 : std::size_t(mVTRBatchCaptureCurrentIndex);
    const bool recording = index < mVTRBatchCaptureArray.size() && mController &&
                           mController->recordBatchCaptureRecord(*mVTRBatchCaptureArray[index]) &&
                           mStatus == kSeqGrabRecording;
    if (!recording) {
      platform::writeToLog("The batch item could not start recording at its in point", true);
      if (mDeck) mDeck->vtrStop();
      failBatchItem();
      return;
    }
    mDeckRecordingStarted = engineSeconds() + kRecordingLeadSeconds;
    mMovieDuration = mCaptureDuration;
    recordingLogf("FinishedCueing CaptureDuration = {:f}", mCaptureDuration);
    if (mController) mController->reloadBatchCaptureRecordTableView();
  } else if (engineSeconds() > mInPointDeadline) {
    mWaitingForInPoint = false;
    platform::writeProblemToLogf("The deck did not reach the in point within {} s of its cue",
                                 kPreRollSeconds + kInPointWaitMarginSeconds);
    finishCueFailure();
  }
}

double SeqGrab::deckOutLimitSeconds() const {
  const double videoRate = mVideoFramesPerSecond > 0 ? mVideoFramesPerSecond : 25.0;
  return mVTROutPointSeconds + mVTROutPointOffset / videoRate;
}

// A deck take is measured by its frames, not by the deck's polled time code: the first frame
// of the recording gets the tape frame the deck reported at its capture, every later frame is
// that frame plus the frames of capture time since. The recording starts a little before the in
// point; the frames before it are not kept (their audio goes with them), the first frame at the
// in point starts the take and carries its start time code, and the first frame at or past the
// out point ends it. Nothing then depends on how late the poll, the tick, the start or the stop
// come: the out point itself is not part of the take (a take from in to out lasts out - in). A
// frame is never put more than a few frames ahead of what the deck reports, so a tape that stops
// or slows holds the take back (and the overrun check ends it).
SeqGrab::DeckFramePlace SeqGrab::deckFramePlace(std::int64_t time) {
  if (mStatus != kSeqGrabRecording || !mIsRecordingFromVTR || !mDeck) return DeckFramePlace::NotDeckTake;
  if (mDeckOutPointSeen) return DeckFramePlace::PastOutPoint;
  if (time == mDeckPlacedTime) return mDeckPlaced;
  const double rate = deckFramesPerSecond();
  const std::int64_t deckFrame = std::llround(mDeck->currentTimeCode() * rate);
  if (!mDeckTakeStarted) {
    // The deck's time code now, less the time the frame waited since its capture (frames that
    // arrive late, several in one tick, were captured earlier than they are handled).
    SGVideo* video = videoChannel();
    const std::int32_t scale = video ? video->timeScale() : 0;
    const std::int64_t capturedNs =
        scale > 0 ? mRecordRunStartNs + static_cast<std::int64_t>(static_cast<__int128>(time) * 1'000'000'000 / scale)
                  : grabber_->clock().nowNanoseconds();
    const double waited = std::clamp(double(grabber_->clock().nowNanoseconds() - capturedNs) / 1e9, 0.0, 1.0);
    mDeckTakeFirstFrame = std::llround((mDeck->currentTimeCode() - waited) * rate);
    mDeckTakeFirstTime = time;
    mDeckTakeStarted = true;
  }
  const std::int64_t duration = std::max<std::int32_t>(1, mVideoFrameDuration);
  const std::int64_t byCapture = mDeckTakeFirstFrame + (time - mDeckTakeFirstTime + duration / 2) / duration;
  const std::int64_t frame = std::min(byCapture, deckFrame + kFramesAheadOfTheDeck);
  const std::int64_t inFrame = std::llround((mVTRInPointSeconds + mVTRInPointOffset / rate) * rate);
  mDeckPlacedTime = time;
  mDeckPlacedFrame = frame;
  if (frame >= std::llround(deckOutLimitSeconds() * rate)) {
    mDeckOutPointSeen = true;
    mDeckPlaced = DeckFramePlace::PastOutPoint;
    recordingLogf("Out point reached at frame {} of the tape", frame);
  } else {
    mDeckPlaced = frame < inFrame ? DeckFramePlace::BeforeInPoint : DeckFramePlace::InRange;
  }
  return mDeckPlaced;
}

// The first frame kept of a deck take carries the take's start time code: its own tape frame
// when the deck gives the time code.
void SeqGrab::takeDeckStartTimeCode() {
  if (timeCodeSource() != kTimeCodeSourceSerialDeck || mDeckPlaced != DeckFramePlace::InRange) return;
  const double rate = deckFramesPerSecond();
  mStartTime = double(mDeckPlacedFrame) / rate;
  const double seconds = mStartTime + mTimeCodeOffsetInFrames / rate;
  setStartTimeCode(TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, mDeck->dropFrame()));
  mStartTimeCodeInSeconds = seconds;
}

void SeqGrab::checkDeckOutPoint() {
  const double deckTime = mDeck ? mDeck->currentTimeCode() : 0.0;
  SGVideo* video = videoChannel();
  // The deck's time code ends the take only when no frame has come to show the out point.
  if (mDeckOutPointSeen || deckTime >= deckOutLimitSeconds() + kOutPointWithoutFramesSeconds) {
    if (!mLooping && video) mMovieDuration = video->recordedSeconds();
    if (mController) mController->stopButtonPushed(this);
    mIsRecordingFromVTR = false;
    mIsCapturing = false;
    mCaptureSucceeded = true;
    mCaptureDuration = 0;
    mDeck->vtrStop();
    if (mVTRBatchCaptureCurrentIndex >= 0) {
      if (static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size())
        mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->setBatchRecordStatus(tape::kBatchRecordCaptured);
      ++mVTRBatchCaptureCurrentIndex;
      if (static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) >= mVTRBatchCaptureArray.size()) {
        mVTRBatchCaptureCurrentIndex = -1;
        mDeck->vtrStop();
        mDeck->vtrStandByOff();
      }
    }
    if (mController) mController->reloadBatchCaptureRecordTableView();
    // The time on the engine's clock since the recording began, which a loop does not reset.
  } else if (mCaptureDuration != 0 && engineSeconds() - mDeckRecordingStarted >= mCaptureDuration + kOverrunSeconds) {
    platform::writeToLog("The deck did not pass the out point in time: the batch item failed", true);
    stopBatchCaptureRecording();
    mVTRBatchCaptureCurrentIndex = -1;
  }
}

// The next item of a batch, on a bookkeeping tick while the engine previews or is idle. A new
// reel is asked for outside the tick; until the answer comes the batch waits.
void SeqGrab::progressBatch() {
  if (mVTRBatchCaptureCurrentIndex < 0 || mIsCapturing || mReelPromptUp) return;
  const auto index = static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex);
  if (index >= mVTRBatchCaptureArray.size()) return;
  const bool newReel = index > 0 && mVTRBatchCaptureArray[index]->reelName() != mVTRBatchCaptureArray[index - 1]->reelName();
  auto next = [this] {
    for (const auto& movie : mMovies)
      if (movie && mQuickTimeTitle) movie->setQuickTimeTitle(*mQuickTimeTitle);
    startBatchItem();
  };
  if (!newReel) {
    next();
    return;
  }
  mReelPromptUp = true;
  std::weak_ptr<std::atomic<bool>> alive = mAlive;
  const std::string reel = mVTRBatchCaptureArray[index]->reelName();
  platform::performOnMainThread([this, alive, reel, index, next] {
    if (alive.expired()) return;
    const bool goOn = mController && mController->confirmReelChange(reel);
    if (alive.expired()) return;
    mReelPromptUp = false;
    // The batch may have been aborted while the question was up.
    if (mVTRBatchCaptureCurrentIndex != static_cast<std::int32_t>(index)) return;
    if (goOn) next();
    else abortBatchCaptureRecording();
  });
}

void SeqGrab::stopBatchCaptureRecording() {
  if (mController) mController->stopButtonPushed(this);
  if (mDeck) {
    mDeck->vtrStandByOff();
    mDeck->vtrAbortAllCommands();
  }
  mIsRecordingFromVTR = false;
  mIsCapturing = false;
  mCaptureSucceeded = false;
  mCaptureDuration = 0;
  mWaitingForInPoint = false;
  if (mVTRBatchCaptureCurrentIndex >= 0 &&
      static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size())
    mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->setBatchRecordStatus(tape::kBatchRecordFailed);
}

void SeqGrab::abortBatchCaptureRecording() {
  mIsRecordingFromVTR = false;
  mIsCapturing = false;
  mCaptureSucceeded = false;
  mCaptureDuration = 0;
  mWaitingForInPoint = false;
  if (mDeck) {
    mDeck->vtrAbortAllCommands();
    mDeck->vtrStop();
    mDeck->vtrStandByOff();
  }
  // Items still waiting are not captured; the current one failed.
  if (mVTRBatchCaptureCurrentIndex >= 0) {
    for (std::size_t i = static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex); i < mVTRBatchCaptureArray.size(); ++i)
      mVTRBatchCaptureArray[i]->setBatchRecordStatus(tape::kBatchRecordNotCaptured);
    if (static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size())
      mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->setBatchRecordStatus(tape::kBatchRecordFailed);
  }
  if (mStatus == kSeqGrabRecording) {
    if (mController) mController->stopButtonPushed(this);
    // Ended at once, without waiting for the audio to catch up.
    doneRecording();
  } else {
    mStatus = kSeqGrabIdle;
  }
  mVTRBatchCaptureCurrentIndex = -1;
  startPreviewing();
  if (mController) mController->reloadBatchCaptureRecordTableView();
}

}  // namespace capture
