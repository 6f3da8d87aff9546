/*
 * Keeps one registered receiver in a file-local pointer and passes each status, time-code and
 * reload call on to it. Calls are dropped while none is registered, and registering a receiver
 * replaces the one before it.
 */
#include "recorder/tape/batch_capture_status.h"

namespace tape {

namespace {
BatchCaptureStatusReceiver* gReceiver = nullptr;
}  // namespace

void setBatchCaptureStatusReceiver(BatchCaptureStatusReceiver* receiver) { gReceiver = receiver; }
BatchCaptureStatusReceiver* batchCaptureStatusReceiver() { return gReceiver; }

void forwardVtrStatus(const std::string& statusText) {
  if (gReceiver) gReceiver->updateVtrStatus(statusText);
}

void forwardDeviceCurrentTimeCode(const std::string& text, double currentTimeCode) {
  if (gReceiver) gReceiver->deviceCurrentTimeCodeString(text, currentTimeCode);
}

void reloadBatchCaptureRecordTableView() {
  if (gReceiver) gReceiver->reloadBatchCaptureRecordTableView();
}

}  // namespace tape
