/*
 * Sends recording log lines to a sink that can be replaced, or to standard error when no sink is
 * set. Each line copies the sink pointer under a mutex and calls the sink outside the lock.
 */
#include "recorder/capture/recording_log.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace capture {

std::atomic<bool> gRecordingDetailedLog{false};

namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RecordingLogSink>& sinkSlot() {
  static std::shared_ptr<RecordingLogSink> s;
  return s;
}
}  // namespace

void setRecordingLogSink(RecordingLogSink sink) {
  std::lock_guard lock(sinkMutex());
  sinkSlot() = sink ? std::make_shared<RecordingLogSink>(std::move(sink)) : nullptr;
}

void recordingLog(std::string_view line) {
  std::shared_ptr<RecordingLogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    // The copy keeps the sink alive for this call, even if another thread replaces or clears it
    // meanwhile.
    sink = sinkSlot();
  }
  if (sink) {
    (*sink)(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
  }
}

}  // namespace capture
