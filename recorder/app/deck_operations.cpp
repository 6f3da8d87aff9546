// The recorder's deck operations: transport, shuttle and the single capture record that one deck
// capture records, for the remote words and the batch-capture window.
#include "recorder/app/deck_operations.h"

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/timecode/deck_status.h"

namespace app {

// Each transport and shuttle call is dropped when there is no capture engine.
void DeckOperations::vtrEjectButtonPushed() {
  if (engine()) engine()->vtrEject();
}
void DeckOperations::vtrStopButtonPushed() {
  if (engine()) engine()->vtrStop();
}
void DeckOperations::vtrPlayButtonPushed() {
  if (engine()) engine()->vtrPlay();
}
void DeckOperations::vtrRewindButtonPushed() {
  if (engine()) engine()->vtrRewind();
}
void DeckOperations::vtrFastForwardButtonPushed() {
  if (engine()) engine()->vtrForward();
}
void DeckOperations::vtrStandbyOffButtonPushed() {
  if (engine()) engine()->vtrStandbyOff();
}
void DeckOperations::vtrShuttleForward(double speed) {
  if (engine()) engine()->vtrShuttleForward(speed);
}
void DeckOperations::vtrShuttleReverse(double speed) {
  if (engine()) engine()->vtrShuttleReverse(speed);
}
void DeckOperations::stopBatchCapture() {
  if (engine()) engine()->abortBatchCaptureRecording();
}

void DeckOperations::vtrTransport(DeckTransport command) {
  switch (command) {
    case DeckTransport::Stop: return vtrStopButtonPushed();
    case DeckTransport::Play: return vtrPlayButtonPushed();
    case DeckTransport::FastForward: return vtrFastForwardButtonPushed();
    case DeckTransport::Rewind: return vtrRewindButtonPushed();
    case DeckTransport::StandbyOff: return vtrStandbyOffButtonPushed();
    case DeckTransport::Eject: return vtrEjectButtonPushed();
  }
}

// The sign picks the direction and the magnitude the speed: -2 shuttles back at 2, and 0 goes
// forward at 0.
void DeckOperations::vtrShuttle(double speed) {
  if (speed >= 0) vtrShuttleForward(speed);
  else vtrShuttleReverse(-speed);
}

tape::BatchCaptureRecord& DeckOperations::singleCaptureRecord() {
  if (!singleCaptureRecord_) {
    // Both points start at 0 seconds, at the engine's rate or 25 without an engine, and with
    // drop-frame numbering only when an engine reports it.
    const double rate = engine() ? engine()->framesPerSecond() : 25.0;
    const bool drop = engine() && engine()->dropFrame();
    singleCaptureRecord_ = std::make_shared<tape::BatchCaptureRecord>();
    singleCaptureRecord_->setInPoint(TimeCodeRecordValue(0.0, rate, drop));
    singleCaptureRecord_->setOutPoint(TimeCodeRecordValue(0.0, rate, drop));
  }
  return *singleCaptureRecord_;
}

std::optional<TimeCodeRecordValue> DeckOperations::captureInPoint() const {
  // Nothing until the single record has been made; this never creates it.
  if (!singleCaptureRecord_) return std::nullopt;
  return singleCaptureRecord_->inPoint();
}

std::optional<TimeCodeRecordValue> DeckOperations::captureOutPoint() const {
  if (!singleCaptureRecord_) return std::nullopt;
  return singleCaptureRecord_->outPoint();
}

// A point set over the remote words or a script replaces the one there, numbering and all: a
// point written in drop-frame numbering stays one whatever the picture counts.
void DeckOperations::setCapturePoint(bool inPoint, const TimeCodeRecordValue& value) {
  // Creates the record with zero points first when needed.
  tape::BatchCaptureRecord& record = singleCaptureRecord();
  if (inPoint) record.setInPoint(value);
  else record.setOutPoint(value);
}

std::optional<TimeCodeRecordValue> DeckOperations::capturePointFromDeckText(std::string_view text,
                                                                            std::string* why) const {
  if (!engine()) {
    if (why) *why = "cannot be read: there is no capture engine";
    return std::nullopt;
  }
  return engine()->deckPointFromText(text, why);
}

tape::BatchListContext DeckOperations::batchListContext() const {
  tape::BatchListContext context;
  const capture::SeqGrab* grabber = engine();
  // The picture rate comes from the engine, but drop-frame numbering comes from the recording
  // settings; timeCodeRate and deckRate keep their defaults without an engine.
  context.rate = {grabber ? grabber->framesPerSecond() : 25.0, recorder_.recordingSettings().dropFrame()};
  if (grabber) {
    context.timeCodeRate = {grabber->timeCodeFramesPerSecond(), grabber->timeCodeDropFrame()};
    context.deckRate = grabber->deckPointRate();
  }
  context.isValidRecordingName = &LumaphoreController::isValidRecordingName;
  return context;
}

// A marked point is the deck's time code at the mark, on every deck standard.
void DeckOperations::vtrMarkIn() {
  if (!engine()) return;
  // Without an engine a mark is dropped and the record is not created.
  singleCaptureRecord().setInPoint(engine()->deckTimeCodePoint());
}

void DeckOperations::vtrMarkOut() {
  if (!engine()) return;
  singleCaptureRecord().setOutPoint(engine()->deckTimeCodePoint());
}

// Why the single record cannot be captured now, or nothing.
std::string DeckOperations::vtrCaptureRefusal() const {
  // Checks run in order and the first failing one gives the reason, so an empty string means every
  // check passed.
  if (!engine()) return "there is no capture engine";
  if (recorder_.isQuitting()) return "the recorder is quitting";
  const tape::BatchCaptureRecordPtr& record = singleCaptureRecord_;
  if (!record || !record->inPoint()) return "no in point is set";
  if (!record->outPoint()) return "no out point is set";
  // Written as !(d > 0) so that a duration that is not a number is refused as well as zero or
  // negative ones.
  if (!(record->duration() > 0))
    return fmt::format("its out point {} is not after its in point {}", record->outPoint()->string(),
                       record->inPoint()->string());
  // Only an idle or previewing engine may start a capture.
  switch (engine()->status()) {
    case capture::kSeqGrabIdle:
    case capture::kSeqGrabPreviewing: break;
    case capture::kSeqGrabRecording: return "a recording is running";
    case capture::kSeqGrabStopping: return "the previous recording is still stopping";
    case capture::kSeqGrabCueing:
    case capture::kSeqGrabGoingToTimeCode: return "the deck is cueing";
    default: return fmt::format("the capture engine is not ready (state {})", engine()->status());
  }
  // An index of 0 or more means a batch item is still in progress even when the engine does not
  // report batch capturing.
  if (engine()->isBatchCapturing() || engine()->vtrBatchCaptureCurrentIndex() >= 0) return "a deck capture is running";
  // Without a deck the engine would be left cueing.
  const std::string deck = engine()->vtrStatus();
  // An empty status counts as not connected, the same as the engine's not-connected text.
  if (deck.empty() || deck == ::deckStatusText(kDeckNotConnected)) return "the deck is not connected";
  return {};
}

bool DeckOperations::vtrCapture() {
  if (const std::string refusal = vtrCaptureRefusal(); !refusal.empty()) {
    platform::writeProblemToLogf("The deck capture was refused: {}.", refusal);
    return false;
  }
  // vtrCaptureRefusal has just confirmed that the record exists and has both points.
  tape::BatchCaptureRecord& record = *singleCaptureRecord_;
  const std::string& name = recorder_.recordingSettings().recordingName();
  // A blank recording name is replaced by an automatic one made from the current time.
  record.setRecordingName(name.empty() ? recorder_.automaticName(std::chrono::system_clock::now()) : name);
  record.setReelName("Untitled Reel");
  // The single capture is a batch of one item; an item that cannot start is logged with its reason.
  return vtrBatchCapture({singleCaptureRecord_});
}

bool DeckOperations::vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) {
  if (!engine() || recorder_.isQuitting() || records.empty()) return false;
  // The engine cuts offsets to what the wait for the in point allows.
  const platform::UserDefaults& defaults = recorder_.defaults();
  // The offsets are read as integers from the user defaults before every batch, so a changed
  // setting applies to the next capture.
  engine()->setVTRInPointOffset(static_cast<double>(defaults.integerForKey(kVTRInPointOffsetKey)));
  engine()->setVTROutPointOffset(static_cast<double>(defaults.integerForKey(kVTROutPointOffsetKey)));
  return engine()->vtrBatchCapture(records);
}

bool DeckOperations::recordBatchCaptureRecord(const tape::BatchCaptureRecord& record) {
  // Only a start that fails is logged; success returns at once.
  if (recorder_.recordBatchCaptureItem(record.recordingName())) return true;
  platform::writeProblemToLogf("The deck capture of \"{}\" did not start.", record.recordingName());
  return false;
}

void DeckOperations::batchCaptureFailed(const std::string& recordingName, const std::string& reason) {
  // Shown whatever the alerts setting: a batch that stops must not leave its list looking queued.
  platform::presentAlert(
      {"Warning",
       fmt::format("The capture of \"{}\" failed: {}. The batch capture stopped.", recordingName, reason),
       {"OK"},
       0,
       platform::AlertStyle::Critical});
}

// True only when the first button, OK, is chosen; Cancel or any other answer declines the reel
// change.
bool DeckOperations::confirmReelChange(const std::string& reelName) {
  const int answer = platform::presentAlert({"Lumaphore",
                                             fmt::format("Please insert the next reel named: '{}'", reelName),
                                             {"OK", "Cancel"},
                                             1,
                                             platform::AlertStyle::Warning});
  return answer == 0;
}

std::string DeckOperations::vtrStatusString() const { return recorder_.deckStatusText(); }

// May be null, which is why every operation above checks it first.
capture::SeqGrab* DeckOperations::engine() const { return recorder_.grabber(); }

}  // namespace app
