#pragma once
// How the main window's refresh reaches the batch-capture window: every refresh gives it the
// deck's status text, and, when the engine has one, its current time-code text with the time
// code in seconds. The window registers itself while it exists; without one the calls do
// nothing. Main thread only.
#include <string>

namespace tape {

class BatchCaptureStatusReceiver {
 public:
  virtual ~BatchCaptureStatusReceiver() = default;
  virtual void updateVtrStatus(const std::string& statusText) = 0;
  virtual void deviceCurrentTimeCodeString(const std::string& text, double currentTimeCode) = 0;
  // A record's state or the list changed: the table shows it again.
  virtual void reloadBatchCaptureRecordTableView() {}
};

// Not owned; the receiver clears it (setBatchCaptureStatusReceiver(nullptr)) before it goes.
void setBatchCaptureStatusReceiver(BatchCaptureStatusReceiver* receiver);
BatchCaptureStatusReceiver* batchCaptureStatusReceiver();

// What the main window's refresh calls.
void forwardVtrStatus(const std::string& statusText);
void forwardDeviceCurrentTimeCode(const std::string& text, double currentTimeCode);
// Asks the window, when there is one, to reload its table.
void reloadBatchCaptureRecordTableView();

}  // namespace tape
