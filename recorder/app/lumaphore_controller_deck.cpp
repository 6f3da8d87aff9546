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

void LumaphoreController::vtrShuttle(double speed) {
  if (speed >= 0) vtrShuttleForward(speed);
  else vtrShuttleReverse(-speed);
}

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

std::optional<TimeCodeRecordValue> LumaphoreController::captureInPoint() const {
  if (!singleBatchCaptureRecord_) return std::nullopt;
  return singleBatchCaptureRecord_->inPoint();
}

std::optional<TimeCodeRecordValue> LumaphoreController::captureOutPoint() const {
  if (!singleBatchCaptureRecord_) return std::nullopt;
  return singleBatchCaptureRecord_->outPoint();
}

void LumaphoreController::setCapturePoint(bool inPoint, const TimeCodeRecordValue& value) {
  tape::BatchCaptureRecord& record = singleCaptureRecord();
  TimeCodeRecordValue point = (inPoint ? record.inPoint() : record.outPoint()).value_or(TimeCodeRecordValue());
  point.setHours(value.hours());
  point.setMinutes(value.minutes());
  point.setSeconds(value.seconds());
  point.setFrames(value.frames());
  if (inPoint) record.setInPoint(point);
  else record.setOutPoint(point);
}

// A marked point is the deck's time code at the mark, on every deck standard.
void LumaphoreController::vtrMarkIn() {
  if (!grabber_) return;
  singleCaptureRecord().setInPoint(grabber_->deckTimeCodePoint());
}

void LumaphoreController::vtrMarkOut() {
  if (!grabber_) return;
  singleCaptureRecord().setOutPoint(grabber_->deckTimeCodePoint());
}

bool LumaphoreController::vtrCapture() {
  if (!grabber_ || !singleBatchCaptureRecord_ || quitting_) return false;
  tape::BatchCaptureRecord& record = *singleBatchCaptureRecord_;
  if (!record.inPoint() || !record.outPoint()) return false;
  TimeCodeRecordValue in = *record.inPoint(), out = *record.outPoint();
  if (!(in.doubleValue() < out.doubleValue())) return false;
  const std::int32_t status = grabber_->status();
  if (status != capture::kSeqGrabIdle && status != capture::kSeqGrabPreviewing) return false;
  // Without a deck the engine would be left cueing.
  if (grabber_->vtrStatus().empty() || grabber_->vtrStatus() == ::deckStatusText(kDeckNotConnected)) return false;
  record.setRecordingName(settings_.recordingName().empty() ? automaticName(std::chrono::system_clock::now())
                                                            : settings_.recordingName());
  record.setReelName("Untitled Reel");
  // The single capture is a batch of one item.
  return vtrBatchCapture({singleBatchCaptureRecord_});
}

bool LumaphoreController::vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) {
  if (!grabber_ || quitting_ || records.empty()) return false;
  // The engine cuts offsets to what the wait for the in point allows.
  grabber_->setVTRInPointOffset(static_cast<double>(defaults_->integerForKey(kVTRInPointOffsetKey)));
  grabber_->setVTROutPointOffset(static_cast<double>(defaults_->integerForKey(kVTROutPointOffsetKey)));
  return grabber_->vtrBatchCapture(records);
}

bool LumaphoreController::recordBatchCaptureRecord(const tape::BatchCaptureRecord& record) {
  if (recordBatchCaptureItem(record.recordingName())) return true;
  platform::writeProblemToLogf("The deck capture of \"{}\" did not start.", record.recordingName());
  return false;
}

void LumaphoreController::batchCaptureFailed(const std::string& recordingName, const std::string& reason) {
  // Shown whatever the alerts setting: a batch that stops must not leave its list looking queued.
  platform::presentAlert({"Warning", fmt::format("The capture of \"{}\" failed: {}. The batch capture stopped.", recordingName, reason),
                          {"OK"}, 0, platform::AlertStyle::Critical});
}

bool LumaphoreController::confirmReelChange(const std::string& reelName) {
  const int answer = platform::presentAlert({"Lumaphore", fmt::format("Please insert the next reel named: '{}'", reelName),
                                             {"OK", "Cancel"}, 1, platform::AlertStyle::Warning});
  return answer == 0;
}

}  // namespace app
