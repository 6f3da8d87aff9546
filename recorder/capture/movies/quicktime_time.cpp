/*
 * Turns time-code labels into frame numbers and Unix times into QuickTime's seconds since 1904.
 */
#include "recorder/capture/movies/quicktime_time.h"

#include <algorithm>

#include "platform/foundation/time_code_count.h"

namespace capture {

std::uint32_t timeCodeFrameNumber(int hours, int minutes, int seconds, int frames, int fps, bool dropFrame) {
  const std::int64_t dropped = dropFrame ? fps / 15 : 0;  // 2 at 30, 4 at 60
  const std::int64_t n = platform::frameNumberOfLabel(hours, minutes, seconds, frames, fps, dropped);
  // Any negative count from the label is clamped to 0 before narrowing to 32 bits.
  return std::uint32_t(std::max<std::int64_t>(n, 0));
}

std::uint64_t quickTimeTime(std::int64_t unixSeconds) {
  return std::uint64_t(unixSeconds + 2082844800LL);
}

}  // namespace capture
