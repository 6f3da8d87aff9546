// The main controller's deck operations: transport, shuttle and the single capture record that one
// deck capture records, for the remote words and the batch-capture window.
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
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

LumaphoreController::SingleCaptureRecord& LumaphoreController::singleCaptureRecord() {
  if (!singleCaptureRecord_) {
    const double rate = grabber_ ? grabber_->framesPerSecond() : 25.0;
    const bool drop = grabber_ && grabber_->dropFrame();
    singleCaptureRecord_ = SingleCaptureRecord{TimeCodeRecordValue(0.0, rate, drop), TimeCodeRecordValue(0.0, rate, drop), {}};
  }
  return *singleCaptureRecord_;
}

std::optional<TimeCodeRecordValue> LumaphoreController::captureInPoint() const {
  if (!singleCaptureRecord_) return std::nullopt;
  return singleCaptureRecord_->inPoint;
}

std::optional<TimeCodeRecordValue> LumaphoreController::captureOutPoint() const {
  if (!singleCaptureRecord_) return std::nullopt;
  return singleCaptureRecord_->outPoint;
}

void LumaphoreController::setCapturePoint(bool inPoint, const TimeCodeRecordValue& value) {
  SingleCaptureRecord& record = singleCaptureRecord();
  TimeCodeRecordValue& point = inPoint ? record.inPoint : record.outPoint;
  point.setHours(value.hours());
  point.setMinutes(value.minutes());
  point.setSeconds(value.seconds());
  point.setFrames(value.frames());
}

void LumaphoreController::vtrMarkIn() {
  if (!grabber_) return;
  singleCaptureRecord().inPoint =
      TimeCodeRecordValue(grabber_->currentTimeCode(), grabber_->framesPerSecond(), grabber_->dropFrame());
}

void LumaphoreController::vtrMarkOut() {
  if (!grabber_) return;
  singleCaptureRecord().outPoint =
      TimeCodeRecordValue(grabber_->currentTimeCode(), grabber_->framesPerSecond(), grabber_->dropFrame());
}

bool LumaphoreController::vtrCapture() {
  if (!grabber_ || !singleCaptureRecord_ || quitting_) return false;
  SingleCaptureRecord& record = *singleCaptureRecord_;
  if (!(record.inPoint.doubleValue() < record.outPoint.doubleValue())) return false;
  const std::int32_t status = grabber_->status();
  if (status != capture::kSeqGrabIdle && status != capture::kSeqGrabPreviewing) return false;
  // Without a deck the engine would be left cueing.
  if (grabber_->vtrStatus().empty() || grabber_->vtrStatus() == ::deckStatusText(kDeckNotConnected)) return false;
  grabber_->setVTRInPointOffset(static_cast<double>(defaults_->integerForKey(kVTRInPointOffsetKey)));
  grabber_->setVTROutPointOffset(static_cast<double>(defaults_->integerForKey(kVTROutPointOffsetKey)));
  record.name = settings_.recordingName();
  return grabber_->vtrCaptureFrom(record.inPoint, record.outPoint);
}

void LumaphoreController::recordBatchCaptureRecord(std::int32_t /*index*/) {
  if (!singleCaptureRecord_) return;
  const std::string name = singleCaptureRecord_->name.empty() ? automaticName(std::chrono::system_clock::now())
                                                               : singleCaptureRecord_->name;
  if (!recordBatchCaptureItem(name)) platform::writeProblemToLogf("The deck capture of \"{}\" did not start.", name);
}

}  // namespace app
