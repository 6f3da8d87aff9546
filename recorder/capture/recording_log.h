#pragma once
// Log output of the ring buffers and movie writers, through the application log. Callable from
// any thread; detailed lines only while the detailed-logging flag is on.
#include <string_view>

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"

namespace capture {

// A problem of the writers and the engine is a failure of the take: kept like its outcome.
inline void recordingLog(std::string_view line, bool problem = false) {
  if (problem)
    platform::writeOutcomeToLog(line, true);
  else
    platform::writeToLog(line, false);
}

template <typename... Args>
void recordingLogf(fmt::format_string<Args...> format, Args&&... args) {
  recordingLog(fmt::format(format, std::forward<Args>(args)...));
}
// A line that tells how a take went: kept when the log must leave lines out.
template <typename... Args>
void recordingOutcomef(fmt::format_string<Args...> format, Args&&... args) {
  platform::writeOutcomeToLog(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void recordingDetailf(fmt::format_string<Args...> format, Args&&... args) {
  if (platform::detailedLogFlag()) recordingLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace capture
