#pragma once
// The recorder's deck: transport and shuttle, the single capture record that one deck capture
// records (VTRMARKIN, VTRCAPTURE …), batch captures handed to the engine, and what the engine asks
// while a batch runs (an item's recording, a reel change, a failure). The main controller owns it
// and hands it the remote words and the engine's calls that concern the deck.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/automation/remote_command_target.h"
#include "recorder/tape/batch_capture_list.h"

namespace capture {
class SeqGrab;
}

namespace app {

class LumaphoreController;

class DeckOperations final : public tape::BatchCaptureHost {
 public:
  using DeckTransport = automation::RemoteCommandTarget::DeckTransport;

  explicit DeckOperations(LumaphoreController& recorder) : recorder_(recorder) {}
  DeckOperations(const DeckOperations&) = delete;
  DeckOperations& operator=(const DeckOperations&) = delete;

  // ---- transport (nothing without the engine)
  void vtrEjectButtonPushed();
  void vtrStopButtonPushed();
  void vtrPlayButtonPushed();
  void vtrRewindButtonPushed();
  void vtrFastForwardButtonPushed();
  void vtrStandbyOffButtonPushed();
  void vtrShuttleForward(double speed);
  void vtrShuttleReverse(double speed);
  void vtrTransport(DeckTransport command);
  // Forward for a speed of 0 or more, else reverse at its magnitude.
  void vtrShuttle(double speed);

  // ---- batch captures
  std::string vtrStatusString() const override;
  // Gives the engine the in and out point offsets of the defaults, then the records.
  bool vtrBatchCapture(const std::vector<tape::BatchCaptureRecordPtr>& records) override;
  void stopBatchCapture();
  // What the batch-capture list needs of the running recorder: its rates (the deck's labels' once
  // a deck has answered) and the recording-name rule.
  tape::BatchListContext batchListContext() const;
  // The deck has reached a batch item's in point: its recording starts under the item's name.
  bool recordBatchCaptureRecord(const tape::BatchCaptureRecord& record);
  // "Please insert the next reel named: …" with OK and Cancel; Cancel is the default, so an
  // instance without windows declines.
  bool confirmReelChange(const std::string& reelName);
  void batchCaptureFailed(const std::string& recordingName, const std::string& reason);

  // ---- the single capture record: the range one deck capture records
  std::optional<TimeCodeRecordValue> captureInPoint() const;
  std::optional<TimeCodeRecordValue> captureOutPoint() const;
  void setCapturePoint(bool inPoint, const TimeCodeRecordValue& value);
  std::optional<TimeCodeRecordValue> capturePointFromDeckText(std::string_view text, std::string* why) const;
  void vtrMarkIn();
  void vtrMarkOut();
  // False, with its reason logged, when there is no single record, its range is empty, the engine
  // or the deck is busy or away, or the engine did not start cueing the deck.
  bool vtrCapture();
  std::string vtrCaptureRefusal() const;

 private:
  // The recorder's capture engine; none before the launch and after the window closes.
  capture::SeqGrab* engine() const;
  // Made with both points 0 at the engine's rate when first needed.
  tape::BatchCaptureRecord& singleCaptureRecord();

  LumaphoreController& recorder_;
  std::shared_ptr<tape::BatchCaptureRecord> singleCaptureRecord_;
};

}  // namespace app
