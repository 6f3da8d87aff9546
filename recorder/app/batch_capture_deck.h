#pragma once
// The batch-capture window's way to the deck: transport, eject and the batch through the main
// controller, shuttle, cueing and frame steps through its capture engine.
#include "recorder/tape/ui/batch_capture_deck.h"

namespace app {

class LumaphoreController;

class ControllerBatchCaptureDeck final : public tape::BatchCaptureDeck {
 public:
  explicit ControllerBatchCaptureDeck(LumaphoreController& controller) : controller_(controller) {}

  std::string vtrStatusString() const override;
  bool vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) override;
  std::int32_t vtrStatusCode() const override;
  tape::DeckTransportState transportState() const override;
  void vtrEjectButtonPushed() override;
  void vtrRewindButtonPushed() override;
  void vtrStopButtonPushed() override;
  void vtrPlayButtonPushed() override;
  void vtrFastForwardButtonPushed() override;
  void stopBatchCapture() override;
  void vtrShuttleForward(double speed) override;
  void vtrShuttleReverse(double speed) override;
  void goToTC(const TimeCodeRecordValue& value) override;
  void goToNextFrame() override;
  void goToPreviousFrame() override;
  TimeCodeRecordValue deckTimeCodePoint(double secondsLater) const override;
  tape::TimeCodeRate pointRate() const override;
  tape::TimeCodeRate timeCodeRate() const override;
  platform::UserDefaults& defaults() const override;

 private:
  LumaphoreController& controller_;
};

}  // namespace app
