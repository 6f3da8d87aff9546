// Deck transport and deck-controlled capture: the engine is the only part of the recorder that
// sends commands to the tape deck.
#include <chrono>
#include <thread>

#include "recorder/capture/recording_log.h"
#include "recorder/capture/seq_grab.h"

namespace capture {

namespace {
constexpr double kPreRollSeconds = 5.0;
constexpr double kOverrunSeconds = 5.0;
// The wait for the in point blocks the main thread; a deck that never gets there (end of tape,
// a stopped deck) ends the wait as a failed cue.
constexpr double kInPointWaitLimitSeconds = kPreRollSeconds + 10.0;

double nominalSeconds(const TimeCodeRecordValue& v) {
  const double rate = v.framesPerSecond() > 0 ? v.framesPerSecond() : 25.0;
  return v.hours() * 3600.0 + v.minutes() * 60.0 + v.seconds() + v.frames() / rate;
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

void SeqGrab::setVTRInPointOffset(double frames) { mVTRInPointOffset = static_cast<std::int32_t>(frames); }
void SeqGrab::setVTROutPointOffset(double frames) { mVTROutPointOffset = static_cast<std::int32_t>(frames); }

std::int32_t SeqGrab::goToTC(const TimeCodeRecordValue& value) {
  mStatus = kSeqGrabGoingToTimeCode;
  if (mDeck) {
    TimeCodeRecordValue target = value;
    // The completion only pauses a running recording; outside one it does nothing.
    mDeck->vtrCueAtPosition(target.doubleValue(), mCueToken, [this](bool) { pause(); });
  }
  return 0;
}

std::int32_t SeqGrab::goToNextFrame() {
  if (mDeck && mDeck->framesPerSecond() > 0)
    mDeck->vtrCueAtPosition(mCurrentTimeCode + 1.0 / mDeck->framesPerSecond(), mCueToken, nullptr);
  return 0;
}

std::int32_t SeqGrab::goToPreviousFrame() {
  if (mDeck && mDeck->framesPerSecond() > 0)
    mDeck->vtrCueAtPosition(mCurrentTimeCode - 1.0 / mDeck->framesPerSecond(), mCueToken, nullptr);
  return 0;
}

bool SeqGrab::vtrCaptureFrom(const TimeCodeRecordValue& inPoint, const TimeCodeRecordValue& outPoint) {
  mStatus = kSeqGrabCueing;
  if (!deckConnected()) {
    mCaptureSucceeded = false;
    return false;
  }
  mVTRInPointSeconds = nominalSeconds(inPoint);
  mVTROutPointSeconds = nominalSeconds(outPoint);
  setCaptureDuration(mVTROutPointSeconds - mVTRInPointSeconds);
  if (mCaptureDuration < 1.0) {
    mCaptureSucceeded = false;
    return false;
  }
  mIsCapturing = true;
  if (mVTRBatchCaptureCurrentIndex < 0) mVTRBatchCaptureCurrentIndex = 0;
  mDeck->vtrCueAtPosition(mVTRInPointSeconds - kPreRollSeconds, mCueToken,
                          [this](bool reached) { finishedCueing(reached); });
  if (mController) mController->reloadBatchCaptureRecordTableView();
  return true;
}

void SeqGrab::finishedCueing(bool reached) {
  if (reached) {
    recordingLog("Successfully Finished cueing");
    mDeck->vtrPlay();
    mIsRecordingFromVTR = true;
    // Wait, on the main thread, until the playing deck reaches the in point.
    const double rate = mDeck->framesPerSecond() > 0 ? mDeck->framesPerSecond() : 25.0;
    const double target = mVTRInPointSeconds + mVTRInPointOffset / rate;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kInPointWaitLimitSeconds);
    bool atInPoint = false;
    while (!(atInPoint = mDeck->currentTimeCode() >= target) && std::chrono::steady_clock::now() < deadline) {
      getTimeCode(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (atInPoint) {
      mStatus = kSeqGrabPreviewing;
      if (mController) mController->recordBatchCaptureRecord(mVTRBatchCaptureCurrentIndex);
      mMovieDuration = mCaptureDuration;
      recordingLogf("FinishedCueing CaptureDuration = {:f}", mCaptureDuration);
      if (mController) mController->reloadBatchCaptureRecordTableView();
      return;
    }
    platform::writeProblemToLogf("The deck did not reach the in point within {} s", kInPointWaitLimitSeconds);
  }
  recordingLog("FAILED cueing");
  mIsCapturing = false;
  mCaptureSucceeded = false;
  abortBatchCaptureRecording();
  if (mController && alertsOn()) mController->showCriticalAlert("Warning", "Tape deck control error");
  if (mController) mController->reloadBatchCaptureRecordTableView();
}

void SeqGrab::checkDeckOutPoint() {
  const double deckRate = mDeck && mDeck->framesPerSecond() > 0 ? mDeck->framesPerSecond() : 25.0;
  const double deckTime = mDeck ? mDeck->currentTimeCode() : 0.0;
  const double videoRate = mVideoFramesPerSecond > 0 ? mVideoFramesPerSecond : 25.0;
  const double outLimit = mVTROutPointSeconds + mVTROutPointOffset / videoRate;
  SGVideo* video = videoChannel();
  const double recorded = video ? video->recordedSeconds() : 0.0;
  if (deckTime >= outLimit + 1.0 / deckRate) {
    if (!mLooping) mMovieDuration = recorded;
    if (mController) mController->stopButtonPushed(this);
    mIsRecordingFromVTR = false;
    mIsCapturing = false;
    mCaptureSucceeded = true;
    mCaptureDuration = 0;
    mDeck->vtrStop();
    // One range at a time: the capture is over.
    mVTRBatchCaptureCurrentIndex = -1;
    mDeck->vtrStop();
    mDeck->vtrStandByOff();
  } else if (mCaptureDuration != 0 && recorded >= mCaptureDuration + kOverrunSeconds) {
    stopBatchCaptureRecording();
    mVTRBatchCaptureCurrentIndex = -1;
  }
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
}

void SeqGrab::abortBatchCaptureRecording() {
  mIsRecordingFromVTR = false;
  mIsCapturing = false;
  mCaptureSucceeded = false;
  mCaptureDuration = 0;
  if (mDeck) {
    mDeck->vtrAbortAllCommands();
    mDeck->vtrStop();
    mDeck->vtrStandByOff();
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
}

}  // namespace capture
