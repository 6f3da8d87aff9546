#pragma once
// What the batch-capture window asks of the recorder: the deck's state, its transport, shuttle and
// cueing, the start and abort of a batch, and the rates points are made at. The recorder's
// application implements it over the main controller and the capture engine. Main thread only.
#include <cstdint>
#include <string>

#include "recorder/tape/batch_capture_list.h"

namespace platform {
class UserDefaults;
}

namespace tape {

// What the capture engine's state allows in the window.
enum class DeckTransportState {
  Ready,      // idle, previewing or stopping: the deck and Capture may be used, Abort not
  Capturing,  // recording or cueing the deck: only Abort
  Unchanged,  // any other state leaves the controls as they are
};

class BatchCaptureDeck : public BatchCaptureHost {
 public:
  // vtrStatusString() and vtrBatchCapture() come from BatchCaptureHost.
  // The deck's DeckStatus code.
  virtual std::int32_t vtrStatusCode() const = 0;
  virtual DeckTransportState transportState() const = 0;

  // Transport, eject and the abort of a batch (the main controller's buttons).
  virtual void vtrEjectButtonPushed() = 0;
  virtual void vtrRewindButtonPushed() = 0;
  virtual void vtrStopButtonPushed() = 0;
  virtual void vtrPlayButtonPushed() = 0;
  virtual void vtrFastForwardButtonPushed() = 0;
  virtual void stopBatchCapture() = 0;

  // Shuttle, cueing and one-frame steps (the capture engine's).
  virtual void vtrShuttleForward(double speed) = 0;
  virtual void vtrShuttleReverse(double speed) = 0;
  virtual void goToTC(const TimeCodeRecordValue& value) = 0;
  virtual void goToNextFrame() = 0;
  virtual void goToPreviousFrame() = 0;

  // The deck's current time code (plus secondsLater) as an in or out point: its own label and
  // drop-frame flag. Mark In, Mark Out and new clips take their points from it.
  virtual TimeCodeRecordValue deckTimeCodePoint(double secondsLater) const = 0;
  // The rate and drop flag in and out points are made at: the deck's labels' once a deck has
  // answered, else the main controller's video rate and the recording settings' drop flag.
  virtual TimeCodeRate pointRate() const = 0;
  // The engine's time-code rate and drop flag: the table shows time code at this rate.
  virtual TimeCodeRate timeCodeRate() const = 0;

  virtual platform::UserDefaults& defaults() const = 0;
};

}  // namespace tape
