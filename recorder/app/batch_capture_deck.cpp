/*
 * Adapts the main controller to the batch-capture window's deck interface. Transport buttons,
 * eject, status text and the batch itself are passed to the controller's deck. Shuttle, cueing and
 * frame steps go straight to the capture engine and are dropped when there is none. Rates and the
 * status code fall back to the controller's own settings, or to "not connected", while no engine
 * or deck answers.
 */
#include "recorder/app/batch_capture_deck.h"

#include "recorder/app/lumaphore_controller.h"
#include "recorder/timecode/deck_status.h"

namespace app {

std::string ControllerBatchCaptureDeck::vtrStatusString() const { return controller_.deck().vtrStatusString(); }

bool ControllerBatchCaptureDeck::vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) {
  return controller_.deck().vtrBatchCapture(records);
}

std::int32_t ControllerBatchCaptureDeck::vtrStatusCode() const {
  // The engine may be absent, and so may its serial deck controller; either gives
  // kDeckNotConnected.
  const capture::SeqGrab* engine = controller_.grabber();
  const SerialVTRController* deck = engine ? engine->serialVTRController() : nullptr;
  return deck ? deck->serialVTRStatus() : kDeckNotConnected;
}

tape::DeckTransportState ControllerBatchCaptureDeck::transportState() const {
  const capture::SeqGrab* engine = controller_.grabber();
  // Without an engine the window is told nothing has changed rather than a guessed state.
  if (!engine) return tape::DeckTransportState::Unchanged;
  switch (engine->status()) {
    // Idle, previewing and stopping all let the window start a capture; recording and cueing mean
    // one is under way; any other engine state leaves the window's state as it was.
    case capture::kSeqGrabIdle:
    case capture::kSeqGrabPreviewing:
    case capture::kSeqGrabStopping: return tape::DeckTransportState::Ready;
    case capture::kSeqGrabRecording:
    case capture::kSeqGrabCueing: return tape::DeckTransportState::Capturing;
    default: return tape::DeckTransportState::Unchanged;
  }
}

void ControllerBatchCaptureDeck::vtrEjectButtonPushed() { controller_.deck().vtrEjectButtonPushed(); }
void ControllerBatchCaptureDeck::vtrRewindButtonPushed() { controller_.deck().vtrRewindButtonPushed(); }
void ControllerBatchCaptureDeck::vtrStopButtonPushed() { controller_.deck().vtrStopButtonPushed(); }
void ControllerBatchCaptureDeck::vtrPlayButtonPushed() { controller_.deck().vtrPlayButtonPushed(); }
void ControllerBatchCaptureDeck::vtrFastForwardButtonPushed() { controller_.deck().vtrFastForwardButtonPushed(); }
void ControllerBatchCaptureDeck::stopBatchCapture() { controller_.deck().stopBatchCapture(); }

void ControllerBatchCaptureDeck::vtrShuttleForward(double speed) {
  if (auto* engine = controller_.grabber()) engine->vtrShuttleForward(speed);
}
void ControllerBatchCaptureDeck::vtrShuttleReverse(double speed) {
  if (auto* engine = controller_.grabber()) engine->vtrShuttleReverse(speed);
}
void ControllerBatchCaptureDeck::goToTC(const TimeCodeRecordValue& value) {
  if (auto* engine = controller_.grabber()) engine->goToTC(value);
}
void ControllerBatchCaptureDeck::goToNextFrame() {
  if (auto* engine = controller_.grabber()) engine->goToNextFrame();
}
void ControllerBatchCaptureDeck::goToPreviousFrame() {
  if (auto* engine = controller_.grabber()) engine->goToPreviousFrame();
}

TimeCodeRecordValue ControllerBatchCaptureDeck::deckTimeCodePoint(double secondsLater) const {
  const capture::SeqGrab* engine = controller_.grabber();
  // Without an engine, the point is built from the offset alone, at the fallback rate and
  // numbering of pointRate.
  if (!engine) return TimeCodeRecordValue(secondsLater, pointRate().framesPerSecond, pointRate().dropFrame);
  return engine->deckTimeCodePoint(secondsLater);
}

// Points are labels of the deck's time code: at its rate once a deck has answered.
tape::TimeCodeRate ControllerBatchCaptureDeck::pointRate() const {
  // The deck's own rate is used once the engine reports one.
  if (const capture::SeqGrab* engine = controller_.grabber())
    if (const auto deck = engine->deckPointRate()) return {deck->framesPerSecond, deck->dropFrame};
  // Otherwise the controller's picture rate is used, or 25 when it reports none, with drop-frame
  // numbering from the recording settings.
  return {controller_.framesPerSecond() > 0 ? controller_.framesPerSecond() : 25.0,
          controller_.recordingSettings().dropFrame()};
}

tape::TimeCodeRate ControllerBatchCaptureDeck::timeCodeRate() const {
  const capture::SeqGrab* engine = controller_.grabber();
  // Without an engine the time code rate is the same as the point rate.
  if (!engine) return pointRate();
  return {engine->timeCodeFramesPerSecond(), engine->timeCodeDropFrame()};
}

platform::UserDefaults& ControllerBatchCaptureDeck::defaults() const { return controller_.defaults(); }

}  // namespace app
