#pragma once
// Log output of the ring buffers and movie writers. Lines go to a sink that the application sets
// (its log controller); without one they go to standard error. Callable from any thread.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace capture {

using RecordingLogSink = std::function<void(std::string_view line)>;

void setRecordingLogSink(RecordingLogSink sink);
void recordingLog(std::string_view line);

// Verbose diagnostic lines are written only while this is on (set once at launch).
extern std::atomic<bool> gRecordingDetailedLog;

template <typename... Args>
void recordingLogf(fmt::format_string<Args...> format, Args&&... args) {
  recordingLog(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void recordingDetailf(fmt::format_string<Args...> format, Args&&... args) {
  if (gRecordingDetailedLog.load(std::memory_order_relaxed))
    recordingLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace capture
