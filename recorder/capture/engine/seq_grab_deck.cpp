// Deck transport and deck-controlled capture: the engine is the only part of the recorder that
// sends commands to the tape deck.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/run_loop.h"
#include "recorder/capture/recording_log.h"
#include "recorder/capture/engine/seq_grab.h"

namespace capture {

namespace {
constexpr double kPreRollSeconds = 5.0;
constexpr double kOverrunSeconds = 5.0;
// How long before the in point the recording starts: half the pre-roll, so that a machine that
// answers seconds late still starts recording before the in point. The frames before it are not
// kept.
constexpr double kRecordingLeadSeconds = 2.5;
// The deck must have played this far from where its cue left it before the recording starts: the
// frames are placed on the tape from a reading of a playing deck.
constexpr double kDeckPlayingSeconds = 0.5;
// How far a frame of the take may lie from where the playing deck says the tape is before the
// take is given up (a tape that stopped, slowed or jumped).
constexpr double kTapeDivergenceSeconds = 0.5;
constexpr std::int64_t kTapeOffForNs = 1'000'000'000;
// Pictures per tape frame are ratios of rates (2, 4/5): a product that lands a rounding error
// below a whole count is that count.
constexpr double kWholeCountAllowance = 1e-6;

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

namespace {
// The real rate of a deck's labels: a deck of the 525-line standard reports 30. Its tape runs at
// 29.97 unless it counts without drop frame beside a picture of a whole rate (24, 30, 60).
double deckLabelRate(double deckRate, bool drop, double pictureRate) {
  if (std::lround(deckRate) != 30) return deckRate;
  const bool wholePicture = pictureRate > 0 && pictureRate == std::floor(pictureRate);
  return !drop && wholePicture ? 30.0 : 30000.0 / 1001.0;
}
}  // namespace

// The deck's time code as a point, with its own label and drop-frame flag, at the deck's rate.
TimeCodeRecordValue SeqGrab::deckTimeCodePoint(double secondsLater) const {
  const double deckRate = deckFramesPerSecond();
  const bool drop = mDeck && mDeck->dropFrame();
  const double seconds = (mDeck ? mDeck->currentTimeCode() : 0.0) + secondsLater;
  const TimeCodeRecord label = TimingUtilities::timeCodeRecordWithSeconds(std::max(0.0, seconds), deckRate, drop);
  TimeCodeRecordValue point;
  point.setHours(label.t.hours);
  point.setMinutes(label.t.minutes);
  point.setSeconds(label.t.seconds);
  point.setFrames(label.t.frames);
  point.setDropFrame(drop);
  point.setFramesPerSecond(deckLabelRate(deckRate, drop, mVideoFramesPerSecond));
  return point;
}

std::optional<SeqGrab::DeckPointRate> SeqGrab::deckPointRate() const {
  if (!mDeck || !mDeck->rateKnown()) return std::nullopt;
  const bool drop = mDeck->dropFrame();
  return DeckPointRate{deckLabelRate(deckFramesPerSecond(), drop, mVideoFramesPerSecond), drop};
}

std::optional<TimeCodeRecordValue> SeqGrab::deckPointFromText(std::string_view text, std::string* why) const {
  return tape::deckPointFromText(text, deckPointRate(), why);
}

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

// A day of the deck's time code, in its seconds.
double SeqGrab::deckDaySeconds() const {
  return tape::daySeconds(deckFramesPerSecond(), mDeck && mDeck->dropFrame());
}

// A reading of the deck's time code on the take's count: a tape recorded with time-of-day code
// reads 00:00:00:00 after 23:59:59, so a reading more than half a day away from the in point is
// taken as a day later (or earlier).
double SeqGrab::deckTakeSeconds(double reading) const {
  const double day = deckDaySeconds();
  const double in = double(mDeckInFrame) / deckFramesPerSecond();
  if (reading < in - day / 2) return reading + day;
  if (reading > in + day / 2) return reading - day;
  return reading;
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
  mRangeRefusal.clear();
  if (!deckConnected()) {
    mRangeRefusal = "the deck is not connected";
    mCaptureSucceeded = false;
    return false;
  }
  // Time-code seconds: drop-frame labels count the frames that exist. The offsets move the points
  // by whole tape frames; the cue, the wait for the in point, the take and its checks all use the
  // moved points.
  // An out point earlier on the clock than the in point lies after midnight.
  mVTRInPointSeconds = deckPointSeconds(inPoint);
  mVTROutPointSeconds = tape::outPointSecondsAfter(mVTRInPointSeconds, deckPointSeconds(outPoint), deckDaySeconds());
  const double rate = deckFramesPerSecond();
  mDeckInFrame = std::llround(mVTRInPointSeconds * rate) + mVTRInPointOffset;
  mDeckOutFrame = std::llround(mVTROutPointSeconds * rate) + mVTROutPointOffset;
  setCaptureDuration(double(mDeckOutFrame - mDeckInFrame) / rate);
  resetDeckTake();
  if (!(mVTROutPointSeconds > mVTRInPointSeconds)) {
    mRangeRefusal = fmt::format("its out point {} is not after its in point {}", outPoint.string(), inPoint.string());
    mCaptureSucceeded = false;
    return false;
  }
  if (!(mCaptureDuration >= 1.0)) {
    mRangeRefusal = mVTRInPointOffset != 0 || mVTROutPointOffset != 0
                        ? fmt::format("its range is shorter than one second after its offsets ({} and {} frames)",
                                      mVTRInPointOffset, mVTROutPointOffset)
                        : std::string("its range is shorter than one second");
    mCaptureSucceeded = false;
    return false;
  }
  mIsCapturing = true;
  std::weak_ptr<std::atomic<bool>> alive = mAlive;
  // The cue's label is on the tape's clock (an in point moved past midnight by its offset is cued
  // after midnight).
  double cue = std::max(0.0, double(mDeckInFrame) / rate - kPreRollSeconds);
  if (cue >= deckDaySeconds()) cue -= deckDaySeconds();
  mDeck->vtrCueAtPosition(cue, mCueToken, [this, alive](bool reached) {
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
  // Points the item keeps as text (a list imported before a deck answered) are read at the rate of
  // this deck's labels.
  std::string labelRefusal;
  const bool labelsRead = item->readLabels(deckPointRate(), &labelRefusal);
  mMovieDuration = item->duration();
  item->setBatchRecordStatus(tape::kBatchRecordRecording);
  const bool hasPoints = labelsRead && item->inPoint() && item->outPoint();
  const bool started = hasPoints && vtrCaptureFrom(*item->inPoint(), *item->outPoint());
  if (!started)
    failBatchItem(!labelsRead  ? labelRefusal
                  : hasPoints ? mRangeRefusal
                              : std::string(item->inPoint() ? "it has no out point" : "it has no in point"));
  if (mController) mController->reloadBatchCaptureRecordTableView();
  return started;
}

// The current item failed for the reason given: it is marked so, the batch ends, the items still
// waiting go back to not captured, the log and an alert name the item and the reason, and the
// engine previews again.
void SeqGrab::failBatchItem(const std::string& reason) {
  endBatchAfterFailure(reason);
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

void SeqGrab::endBatchAfterFailure(const std::string& reason) {
  const std::int32_t index = mVTRBatchCaptureCurrentIndex;
  std::string name;
  if (index >= 0 && static_cast<std::size_t>(index) < mVTRBatchCaptureArray.size()) {
    name = mVTRBatchCaptureArray[index]->recordingName();
    mVTRBatchCaptureArray[index]->setBatchRecordStatus(tape::kBatchRecordFailed);
    for (std::size_t i = static_cast<std::size_t>(index) + 1; i < mVTRBatchCaptureArray.size(); ++i)
      mVTRBatchCaptureArray[i]->setBatchRecordStatus(tape::kBatchRecordNotCaptured);
  }
  mVTRBatchCaptureCurrentIndex = -1;
  platform::writeProblemToLogf("The capture of \"{}\" failed: {}", name, reason);
  if (!mController) return;
  // Told outside the tick: the alert may wait for an answer.
  std::weak_ptr<std::atomic<bool>> alive = mAlive;
  platform::performOnMainThread([this, alive, name, reason] {
    if (!alive.expired() && mController) mController->batchCaptureFailed(name, reason);
  });
}

void SeqGrab::finishedCueing(bool reached) {
  if (reached && mIsCapturing) {
    recordingOutcomef("Successfully Finished cueing");
    mDeck->vtrPlay();
    mIsRecordingFromVTR = true;
    // The ticks watch the playing deck until it nears the in point, or give up at the deadline.
    mWaitingForInPoint = true;
    mDeckCueLanding = deckTakeSeconds(mDeck->currentTimeCode());
    mInPointDeadline = engineSeconds() + kPreRollSeconds + kInPointWaitMarginSeconds;
    if (mController) mController->reloadBatchCaptureRecordTableView();
    return;
  }
  finishCueFailure();
}

void SeqGrab::finishCueFailure() {
  recordingOutcomef("FAILED cueing");
  mIsCapturing = false;
  mCaptureSucceeded = false;
  abortBatchCaptureRecording();
  if (mController && alertsOn()) mController->showCriticalAlert("Warning", "Tape deck control error");
  if (mController) mController->reloadBatchCaptureRecordTableView();
}

double SeqGrab::deckFramesPerSecond() const {
  return mDeck && mDeck->framesPerSecond() > 0 ? mDeck->framesPerSecond() : 25.0;
}

// The frames a tape of the deck plays in a second: its labels' real rate.
double SeqGrab::deckTapeRate() const {
  return deckLabelRate(deckFramesPerSecond(), mDeck && mDeck->dropFrame(), mVideoFramesPerSecond);
}

// The tape frame a picture of the take stands for: the first picture of the range holds the in
// point and the first one past it holds the out point, whatever the pictures a tape frame lasts.
std::int64_t SeqGrab::deckTapeFrameOfPicture(std::int64_t picture) const {
  if (picture == mDeckInPicture) return mDeckInFrame;
  if (picture == mDeckOutPicture) return mDeckOutFrame;
  return static_cast<std::int64_t>(std::floor(double(picture) / mDeckPicturesPerFrame + kWholeCountAllowance));
}

void SeqGrab::resetDeckTake() {
  // The picture may run at another rate than the tape (720p50 from a 25 deck, 59.94p from 29.97,
  // 23.976 from 29.97 with pulldown): the range's tape frames are counted in pictures. Each end
  // is the picture that holds the tape frame's start.
  const double tapeRate = deckTapeRate();
  const double pictureRate = mVideoFramesPerSecond > 0 ? mVideoFramesPerSecond : tapeRate;
  mDeckPicturesPerFrame = tapeRate > 0 ? pictureRate / tapeRate : 1.0;
  const auto pictureOf = [this](std::int64_t frame) {
    return static_cast<std::int64_t>(std::floor(double(frame) * mDeckPicturesPerFrame + kWholeCountAllowance));
  };
  mDeckInPicture = pictureOf(mDeckInFrame);
  mDeckOutPicture = pictureOf(mDeckOutFrame);
  mDeckTakeStarted = false;
  mDeckOutPointSeen = false;
  mDeckTapeDiverged = false;
  mDeckOffSinceNs = -1;
  mDeckPlacedTime = -1;
  mDeckPlaced = DeckFramePlace::NotDeckTake;
  mDeckKeptFrames = 0;
  mDeckFirstKeptFrame = -1;
  mDeckLastKeptFrame = -1;
  mDeckFramesSkipped = 0;
}

void SeqGrab::checkDeckInPoint() {
  // The recording starts well before the in point, once the deck plays, so that the take starts
  // at the in point however late the machine answers; the frames decide where the take begins.
  const double rate = deckFramesPerSecond();
  const double inSeconds = double(mDeckInFrame) / rate;
  const double deckTime = mDeck ? deckTakeSeconds(mDeck->currentTimeCode()) : 0.0;
  const bool playing = deckTime >= mDeckCueLanding + kDeckPlayingSeconds || deckTime >= inSeconds;
  if (mDeck && playing && deckTime >= inSeconds - kRecordingLeadSeconds) {
    mWaitingForInPoint = false;
    mStatus = kSeqGrabPreviewing;
    resetDeckTake();
    const std::size_t index = mVTRBatchCaptureCurrentIndex < 0 ? 0 : std::size_t(mVTRBatchCaptureCurrentIndex);
    const bool recording = index < mVTRBatchCaptureArray.size() && mController &&
                           mController->recordBatchCaptureRecord(*mVTRBatchCaptureArray[index]) &&
                           mStatus == kSeqGrabRecording;
    if (!recording) {
      if (mDeck) mDeck->vtrStop();
      failBatchItem("it could not start recording before its in point");
      return;
    }
    // When the in point comes on the engine's clock, by the deck's time code now.
    mDeckRecordingStarted = engineSeconds() + std::max(0.0, inSeconds - deckTime);
    mMovieDuration = mCaptureDuration;
    recordingOutcomef("FinishedCueing CaptureDuration = {:f}", mCaptureDuration);
    if (mController) mController->reloadBatchCaptureRecordTableView();
  } else if (engineSeconds() > mInPointDeadline) {
    mWaitingForInPoint = false;
    platform::writeProblemToLogf("The deck did not reach the in point within {} s of its cue",
                                 kPreRollSeconds + kInPointWaitMarginSeconds);
    finishCueFailure();
  }
}

// Where the tape was, in frames, when a frame captured at `capturedNs` (grabber clock) was taken,
// by the deck's latest reading and the time since it was read, at play speed.
double SeqGrab::deckFrameAt(std::int64_t capturedNs) const {
  const SerialVTRController::TimeCodeReading reading = mDeck->currentTimeCodeReading();
  const std::int64_t steadyNow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // The reading's moment on the grabber's clock (the same clock unless a test runs a virtual one).
  const std::int64_t readOnGrabberClock = grabber_->clock().nowNanoseconds() - std::max<std::int64_t>(0, steadyNow - reading.readNs);
  // The tape moves on at its own rate, whatever the picture's.
  return deckTakeSeconds(reading.seconds) * deckFramesPerSecond() +
         double(capturedNs - readOnGrabberClock) / 1e9 * deckTapeRate();
}

// A deck take is measured by its frames: the first frame of the recording is placed on the tape
// by the deck's latest reading and the moment it was read (not by when the engine got round to
// looking), every later frame is that frame plus the frames of capture time since. Frames are
// pictures, counted on the tape at the picture's rate: a 50p picture from a 25 deck puts two on
// every tape frame. The recording
// starts well before the in point; the frames before it are not kept (their audio goes with
// them), the first frame at the in point starts the take and carries its start time code, and
// the first frame at or past the out point ends it. So the take's frames are decided by their own
// time code alone, whatever the poll, the tick, the start or the stop: the out point itself is not
// part of the take (a take from in to out holds out - in frames). A frame that lies further from
// where the playing deck says the tape is than a tape at play speed can be ends the take as not
// exact (a tape that stopped, slowed or jumped).
SeqGrab::DeckFramePlace SeqGrab::deckFramePlace(std::int64_t time) {
  if (mStatus != kSeqGrabRecording || !mIsRecordingFromVTR || !mDeck) return DeckFramePlace::NotDeckTake;
  if (mDeckOutPointSeen) return DeckFramePlace::PastOutPoint;
  if (time == mDeckPlacedTime) return mDeckPlaced;
  SGVideo* video = videoChannel();
  const std::int32_t scale = video ? video->timeScale() : 0;
  const std::int64_t capturedNs =
      scale > 0 ? mRecordRunStartNs + static_cast<std::int64_t>(static_cast<__int128>(time) * 1'000'000'000 / scale)
                : grabber_->clock().nowNanoseconds();
  if (!mDeckTakeStarted) {
    mDeckTakeFirstPicture = std::llround(deckFrameAt(capturedNs) * mDeckPicturesPerFrame);
    mDeckTakeFirstTime = time;
    mDeckTakeStarted = true;
  }
  const std::int64_t duration = std::max<std::int32_t>(1, mVideoFrameDuration);
  const std::int64_t picture = mDeckTakeFirstPicture + (time - mDeckTakeFirstTime + duration / 2) / duration;
  const double tapeFrame = double(picture) / mDeckPicturesPerFrame;
  mDeckPlacedTime = time;
  mDeckPlacedPicture = picture;
  if (picture >= mDeckOutPicture) {
    // No frame from here on is kept; the take ends once the deck's own time code says the tape
    // has passed the out point.
    mDeckOutPointSeen = true;
    mDeckOutPointFrame = deckTapeFrameOfPicture(picture);
    mDeckPlaced = DeckFramePlace::PastOutPoint;
  } else if (picture < mDeckInPicture) {
    mDeckPlaced = DeckFramePlace::BeforeInPoint;
  } else if (tapeLeftPlaySpeed(tapeFrame, capturedNs)) {
    // The tape is not where the frames say: nothing more is kept, and the take is given up.
    mDeckTapeDiverged = true;
    mDeckOutPointSeen = true;
    mDeckPlaced = DeckFramePlace::PastOutPoint;
    platform::writeProblemToLogf("The tape is not at play speed: frame {:.0f} was captured at tape frame {:.0f}",
                                 tapeFrame, deckFrameAt(capturedNs));
  } else {
    mDeckPlaced = DeckFramePlace::InRange;
  }
  return mDeckPlaced;
}

// True once the frames have lain further from where the playing deck says the tape is than a tape
// at play speed can be, for a whole second of capture: a reading that came late (its thread not
// scheduled on a loaded machine) is off once, a tape that stopped or jumped stays off.
bool SeqGrab::tapeLeftPlaySpeed(double tapeFrame, std::int64_t capturedNs) {
  const bool off = std::abs(tapeFrame - deckFrameAt(capturedNs)) > kTapeDivergenceSeconds * deckFramesPerSecond();
  if (!off) {
    mDeckOffSinceNs = -1;
    return false;
  }
  if (mDeckOffSinceNs < 0) mDeckOffSinceNs = capturedNs;
  return capturedNs - mDeckOffSinceNs >= kTapeOffForNs;
}

// A frame of the take was stored: the take keeps count of its pictures and of those it lacks.
void SeqGrab::deckFrameKept() {
  if (mDeckPlaced != DeckFramePlace::InRange) return;
  if (mDeckFirstKeptFrame < 0) mDeckFirstKeptFrame = mDeckPlacedPicture;
  else if (mDeckPlacedPicture > mDeckLastKeptFrame + 1) mDeckFramesSkipped += mDeckPlacedPicture - mDeckLastKeptFrame - 1;
  mDeckLastKeptFrame = mDeckPlacedPicture;
  ++mDeckKeptFrames;
}

bool SeqGrab::deckLabelsTake(DeckFramePlace place) const {
  return place == DeckFramePlace::InRange && mTimeCodes->kind() == kTimeCodeSourceSerialDeck;
}

// The first frame kept of a deck take carries the take's start time code: its own tape frame, not
// where the deck is by the time the frame is handled (seconds later on a loaded machine).
void SeqGrab::takeDeckStartTimeCode(std::int64_t frameTime) {
  if (!deckLabelsTake(mDeckPlaced)) return;
  const double rate = deckFramesPerSecond();
  // On the tape's clock: a take that starts after midnight is labelled from 00:00:00:00.
  const double day = deckDaySeconds();
  mStartTime = double(deckTapeFrameOfPicture(mDeckPlacedPicture)) / rate;
  if (mStartTime >= day) mStartTime -= day;
  recordingOutcomef("StartTime = {:f} ({})", mStartTime, frameTime);
  double seconds = mStartTime + mTimeCodes->offsetInFrames() / rate;
  if (seconds >= day) seconds -= day;
  if (mDeckPicturesPerFrame < 1.0 - kWholeCountAllowance) {
    // A picture longer than a tape frame (23.976 from 29.97 with pulldown) has fewer labels a
    // second than the deck's: its track counts the pictures from the tape's start at the picture's
    // own rate, without drop frame (which 24 a second does not have), the same moment of the tape.
    const std::int64_t labels = std::max<std::int64_t>(1, std::llround(mVideoFramesPerSecond));
    const auto picture =
        static_cast<std::int64_t>(std::floor(seconds * rate * mDeckPicturesPerFrame + kWholeCountAllowance));
    const TimeCodeTime label{static_cast<std::uint8_t>(picture / (labels * 3600)),
                             static_cast<std::uint8_t>(picture / (labels * 60) % 60),
                             static_cast<std::uint8_t>(picture / labels % 60), static_cast<std::uint8_t>(picture % labels)};
    fixStartTimeCode(TimeCodeRecord{label}, false, seconds);
    return;
  }
  fixStartTimeCode(TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, mDeck->dropFrame()), mDeck->dropFrame(),
                   seconds);
}

// What is wrong with the take just ended, or nothing when it holds every frame of its range.
std::string SeqGrab::deckTakeShortfall() const {
  const std::int64_t expected = mDeckOutPicture - mDeckInPicture;
  // Off the deck's reading at the end too (a tape that stopped in the take's last second).
  if (mDeckTapeDiverged || mDeckOffSinceNs >= 0) return "the tape did not play at play speed during the take";
  if (mDeckKeptFrames == 0) return "no frame of its range was recorded";
  if (mDeckFirstKeptFrame > mDeckInPicture)
    return fmt::format("its first frame came {} frames after the in point", mDeckFirstKeptFrame - mDeckInPicture);
  if (mDeckKeptFrames != expected || mDeckFramesSkipped > 0)
    return fmt::format("it holds {} of the {} frames of its range", mDeckKeptFrames, expected);
  if (mMostFramesLostByAWriter > 0) return fmt::format("its movie lost {} frames", mMostFramesLostByAWriter);
  return {};
}

// True once the deck's own time code is one tape frame past the out point. The frames are placed
// on the tape from the deck's latest reading; a deck that stopped answering keeps its last reading,
// and frames placed from it say nothing about where the tape is.
bool SeqGrab::deckPassedOutPoint() const {
  if (!mDeck) return false;
  const double reading = deckTakeSeconds(mDeck->currentTimeCode());
  return std::llround(reading * deckFramesPerSecond()) >= mDeckOutFrame + 1;
}

// The deck was lost during the take: the item fails at once and the batch ends; what was recorded
// stays in its files, cut short.
void SeqGrab::cutDeckTakeShort(const std::string& reason) {
  const bool inBatch = mVTRBatchCaptureCurrentIndex >= 0 &&
                       static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size();
  const std::string name = inBatch ? mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->recordingName() : "";
  SGVideo* video = videoChannel();
  if (!mLooping && video) mMovieDuration = video->recordedSeconds();
  platform::writeProblemToLogf("The take of \"{}\" was cut short after {} of the {} frames of its range: {}; what "
                               "was recorded stays in its files",
                               name, mDeckKeptFrames, mDeckOutPicture - mDeckInPicture, reason);
  stopBatchCaptureRecording();
  failBatchItem(reason);
}

void SeqGrab::checkDeckOutPoint() {
  // Frames off the deck's reading at the out point end the take as not at play speed.
  const bool offTheTape = mDeckTapeDiverged || mDeckOffSinceNs >= 0;
  const bool passed = mDeckOutPointSeen && !offTheTape && deckConnected() && deckPassedOutPoint();
  if (passed) recordingOutcomef("Out point reached at frame {} of the tape", mDeckOutPointFrame);
  if (passed || (mDeckOutPointSeen && offTheTape)) {
    SGVideo* video = videoChannel();
    if (!mLooping && video) mMovieDuration = video->recordedSeconds();
    if (mController) mController->stopButtonPushed(this);
    const std::string shortfall = deckTakeShortfall();
    const bool exact = shortfall.empty();
    const bool nothing = mDeckKeptFrames == 0 || mDeckTapeDiverged || mDeckOffSinceNs >= 0;
    mIsRecordingFromVTR = false;
    mIsCapturing = false;
    mCaptureSucceeded = exact;
    mCaptureDuration = 0;
    mDeck->vtrStop();
    const bool inBatch = mVTRBatchCaptureCurrentIndex >= 0 &&
                         static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) < mVTRBatchCaptureArray.size();
    const std::string name = inBatch ? mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->recordingName() : "";
    if (nothing) {
      // A take without its frames is no capture: the item fails and the batch ends.
      failBatchItem(shortfall);
      mDeck->vtrStandByOff();
    } else {
      if (!exact)
        platform::writeProblemToLogf("The take of \"{}\" is not exact: {} (frames {} to {} of the tape)", name, shortfall,
                                     mDeckInFrame, mDeckOutFrame);
      if (inBatch) {
        mVTRBatchCaptureArray[mVTRBatchCaptureCurrentIndex]->setBatchRecordStatus(exact ? tape::kBatchRecordCaptured
                                                                                        : tape::kBatchRecordCaution);
        ++mVTRBatchCaptureCurrentIndex;
        if (static_cast<std::size_t>(mVTRBatchCaptureCurrentIndex) >= mVTRBatchCaptureArray.size()) {
          mVTRBatchCaptureCurrentIndex = -1;
          mDeck->vtrStop();
          mDeck->vtrStandByOff();
        }
      }
    }
    if (mController) mController->reloadBatchCaptureRecordTableView();
    // The time on the engine's clock since the in point, which a loop does not reset.
  } else if (!deckConnected()) {
    const double last = mDeck ? mDeck->currentTimeCode() : 0.0;
    cutDeckTakeShort(fmt::format("the deck stopped answering during the take (its last time code was {})",
                                 TimingUtilities::stringWithSeconds(last, deckFramesPerSecond(), mDeck && mDeck->dropFrame())));
  } else if (mCaptureDuration != 0 && engineSeconds() - mDeckRecordingStarted >= mCaptureDuration + kOverrunSeconds) {
    cutDeckTakeShort("the deck did not pass the out point in time");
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
