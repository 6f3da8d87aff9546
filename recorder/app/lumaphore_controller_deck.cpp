// The main controller's deck operations: transport, shuttle and the single capture record that one
// deck capture records, for the remote words and the batch-capture window.
#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/timecode/deck_status.h"

namespace app {

// Each transport button reaches the engine only while one exists; with no engine the press does
// nothing and reports nothing.
void LumaphoreController::vtrEjectButtonPushed() {
  if (grabber_) grabber_->vtrEject();
}
void LumaphoreController::vtrStopButtonPushed() {
  if (grabber_) grabber_->vtrStop();
}
void LumaphoreController::vtrPlayButtonPushed() {
  if (grabber_) grabber_->vtrPlay();
}
void LumaphoreController::vtrRewindButtonPushed() {
  if (grabber_) grabber_->vtrRewind();
}
void LumaphoreController::vtrFastForwardButtonPushed() {
  if (grabber_) grabber_->vtrForward();
}
void LumaphoreController::vtrStandbyOffButtonPushed() {
  if (grabber_) grabber_->vtrStandbyOff();
}
void LumaphoreController::vtrShuttleForward(double speed) {
  if (grabber_) grabber_->vtrShuttleForward(speed);
}
void LumaphoreController::vtrShuttleReverse(double speed) {
  if (grabber_) grabber_->vtrShuttleReverse(speed);
}
void LumaphoreController::stopBatchCapture() {
  if (grabber_) grabber_->abortBatchCaptureRecording();
}

// Maps each transport command onto its button method, so the remote words and the window take the
// same path to the engine; a value outside the six listed commands does nothing.
void LumaphoreController::vtrTransport(DeckTransport command) {
  switch (command) {
    case DeckTransport::Stop: return vtrStopButtonPushed();
    case DeckTransport::Play: return vtrPlayButtonPushed();
    case DeckTransport::FastForward: return vtrFastForwardButtonPushed();
    case DeckTransport::Rewind: return vtrRewindButtonPushed();
    case DeckTransport::StandbyOff: return vtrStandbyOffButtonPushed();
    case DeckTransport::Eject: return vtrEjectButtonPushed();
  }
}

// The sign of speed picks the direction and the engine always receives a magnitude: -2.0 becomes a
// reverse shuttle at 2.0, and 0 counts as forward.
void LumaphoreController::vtrShuttle(double speed) {
  if (speed >= 0) vtrShuttleForward(speed);
  else vtrShuttleReverse(-speed);
}

// Made on first use with both points at zero time code, in the engine's rate and drop-frame flag,
// or 25 frames per second non-drop without an engine; a later change of the engine's rate leaves
// an existing record as it is.
tape::BatchCaptureRecord& LumaphoreController::singleCaptureRecord() {
  if (!singleBatchCaptureRecord_) {
    const double rate = grabber_ ? grabber_->framesPerSecond() : 25.0;
    const bool drop = grabber_ && grabber_->dropFrame();
    singleBatchCaptureRecord_ = std::make_shared<tape::BatchCaptureRecord>();
    singleBatchCaptureRecord_->setInPoint(TimeCodeRecordValue(0.0, rate, drop));
    singleBatchCaptureRecord_->setOutPoint(TimeCodeRecordValue(0.0, rate, drop));
  }
  return *singleBatchCaptureRecord_;
}

// Nothing until the record exists, so a point read before any mark or set reports unset rather
// than a zero time code.
std::optional<TimeCodeRecordValue> LumaphoreController::captureInPoint() const {
  if (!singleBatchCaptureRecord_) return std::nullopt;
  return singleBatchCaptureRecord_->inPoint();
}

std::optional<TimeCodeRecordValue> LumaphoreController::captureOutPoint() const {
  if (!singleBatchCaptureRecord_) return std::nullopt;
  return singleBatchCaptureRecord_->outPoint();
}

// A point set over the remote words or a script replaces the one there, numbering and all: a
// point written in drop-frame numbering stays one whatever the picture counts.
void LumaphoreController::setCapturePoint(bool inPoint, const TimeCodeRecordValue& value) {
  // Going through singleCaptureRecord means setting one point also creates the other at zero, in
  // the current rate.
  tape::BatchCaptureRecord& record = singleCaptureRecord();
  if (inPoint) record.setInPoint(value);
  else record.setOutPoint(value);
}

// why is written only when non-null; with an engine the engine decides both the point and the
// reason.
std::optional<TimeCodeRecordValue> LumaphoreController::capturePointFromDeckText(std::string_view text,
                                                                                std::string* why) const {
  if (!grabber_) {
    if (why) *why = "cannot be read: there is no capture engine";
    return std::nullopt;
  }
  return grabber_->deckPointFromText(text, why);
}

// The picture rate pairs the engine's frame rate with the settings' drop-frame flag, while the
// time-code and deck rates are filled only when an engine exists and otherwise keep the context's
// own values.
tape::BatchListContext LumaphoreController::batchListContext() const {
  tape::BatchListContext context;
  context.rate = {grabber_ ? grabber_->framesPerSecond() : 25.0, settings_.dropFrame()};
  if (grabber_) {
    context.timeCodeRate = {grabber_->timeCodeFramesPerSecond(), grabber_->timeCodeDropFrame()};
    context.deckRate = grabber_->deckPointRate();
  }
  context.isValidRecordingName = &LumaphoreController::isValidRecordingName;
  return context;
}

// A marked point is the deck's time code at the mark, on every deck standard.
void LumaphoreController::vtrMarkIn() {
  // Without an engine the mark is ignored and no record is created.
  if (!grabber_) return;
  singleCaptureRecord().setInPoint(grabber_->deckTimeCodePoint());
}

void LumaphoreController::vtrMarkOut() {
  if (!grabber_) return;
  singleCaptureRecord().setOutPoint(grabber_->deckTimeCodePoint());
}

// Why the single record cannot be captured now, or nothing.
std::string LumaphoreController::vtrCaptureRefusal() const {
  // The checks run in a fixed order and only the first failure is reported: an out point equal to
  // the in point gives a duration of 0 and is refused before the engine's state is looked at.
  if (!grabber_) return "there is no capture engine";
  if (quitting_) return "the recorder is quitting";
  const tape::BatchCaptureRecordPtr& record = singleBatchCaptureRecord_;
  if (!record || !record->inPoint()) return "no in point is set";
  if (!record->outPoint()) return "no out point is set";
  if (!(record->duration() > 0))
    return fmt::format("its out point {} is not after its in point {}", record->outPoint()->string(),
                       record->inPoint()->string());
  switch (grabber_->status()) {
    case capture::kSeqGrabIdle:
    case capture::kSeqGrabPreviewing: break;
    case capture::kSeqGrabRecording: return "a recording is running";
    case capture::kSeqGrabStopping: return "the previous recording is still stopping";
    case capture::kSeqGrabCueing:
    case capture::kSeqGrabGoingToTimeCode: return "the deck is cueing";
    default: return fmt::format("the capture engine is not ready (state {})", grabber_->status());
  }
  // A current batch index of 0 or above counts as a running capture even when the batching flag
  // reads false.
  if (grabber_->isBatchCapturing() || grabber_->vtrBatchCaptureCurrentIndex() >= 0) return "a deck capture is running";
  // Without a deck the engine would be left cueing.
  const std::string deck = grabber_->vtrStatus();
  // An empty status text is treated the same as the not-connected status.
  if (deck.empty() || deck == ::deckStatusText(kDeckNotConnected)) return "the deck is not connected";
  return {};
}

bool LumaphoreController::vtrCapture() {
  // A refusal is only logged, never shown; passing the check guarantees singleBatchCaptureRecord_
  // exists for the dereference below.
  if (const std::string refusal = vtrCaptureRefusal(); !refusal.empty()) {
    platform::writeProblemToLogf("The deck capture was refused: {}.", refusal);
    return false;
  }
  tape::BatchCaptureRecord& record = *singleBatchCaptureRecord_;
  // An empty recording name in the settings is replaced by an automatic name from the system clock
  // at this moment; the reel name is always the same fixed text.
  record.setRecordingName(settings_.recordingName().empty() ? automaticName(std::chrono::system_clock::now())
                                                            : settings_.recordingName());
  record.setReelName("Untitled Reel");
  // The single capture is a batch of one item; an item that cannot start is logged with its reason.
  return vtrBatchCapture({singleBatchCaptureRecord_});
}

bool LumaphoreController::vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) {
  // A missing engine, a quitting recorder or an empty list returns false before any offset is
  // given to the engine.
  if (!grabber_ || quitting_ || records.empty()) return false;
  // The engine cuts offsets to what the wait for the in point allows.
  grabber_->setVTRInPointOffset(static_cast<double>(defaults_->integerForKey(kVTRInPointOffsetKey)));
  grabber_->setVTROutPointOffset(static_cast<double>(defaults_->integerForKey(kVTROutPointOffsetKey)));
  return grabber_->vtrBatchCapture(records);
}

bool LumaphoreController::recordBatchCaptureRecord(const tape::BatchCaptureRecord& record) {
  // The item records through the batch recording road under its own name; a start that fails is
  // logged and false goes back to the engine.
  if (recordBatchCaptureItem(record.recordingName())) return true;
  platform::writeProblemToLogf("The deck capture of \"{}\" did not start.", record.recordingName());
  return false;
}

void LumaphoreController::batchCaptureFailed(const std::string& recordingName, const std::string& reason) {
  // Shown whatever the alerts setting: a batch that stops must not leave its list looking queued.
  platform::presentAlert({"Warning", fmt::format("The capture of \"{}\" failed: {}. The batch capture stopped.", recordingName, reason),
                          {"OK"}, 0, platform::AlertStyle::Critical});
}

// Only "OK" (answer 0) confirms; "Cancel" is the default button (index 1), so accepting the
// default refuses the reel change.
bool LumaphoreController::confirmReelChange(const std::string& reelName) {
  const int answer = platform::presentAlert({"Lumaphore", fmt::format("Please insert the next reel named: '{}'", reelName),
                                             {"OK", "Cancel"}, 1, platform::AlertStyle::Warning});
  return answer == 0;
}

}  // namespace app
