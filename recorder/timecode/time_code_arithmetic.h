#pragma once
// Arithmetic shared by TimingUtilities and TimeCodeRecordValue (internal to this folder).
#include <cmath>
#include <cstdint>

#include "platform/foundation/time_code_count.h"

namespace tcmath {

// Seconds beyond this are clamped before they become integers: ten million whole days, so that
// an infinite value of either sign ends on a midnight label.
inline constexpr double kMaxSeconds = 86400.0 * 1.0e7;

// A rate read from outside that is not finite or below 23 is taken as 25 without drop frame.
inline void sanitizeOutsideRate(double& rate, bool& dropFrame) {
  if (!std::isfinite(rate) || rate < 23.0) {
    rate = 25.0;
    dropFrame = false;
  }
}

// A label that drop-frame numbering skips (minute not a multiple of ten, second 0, frame below
// the dropped count) is moved to the first label of that second that exists.
inline void correctDroppedLabel(std::int64_t minutes, std::int64_t seconds, std::int64_t& frames, std::int64_t n) {
  if (minutes > 0 && minutes % 10 != 0 && seconds == 0 && frames < n) frames = n;
}

// The drop-frame frame number of a label (already corrected) in the numbering of the rate, the same
// rule as the seconds-to-label conversion, so a label and its seconds make the round trip.
inline std::int64_t dropFrameNumber(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f,
                                    const platform::LabelCounting& c) {
  return platform::frameNumberOfLabel(h, m, s, f, c.base, c.dropped);
}

// TimeCodeSeconds of a label; with drop frame the label is corrected first (on this copy).
inline double labelSeconds(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t f, double rate,
                           bool dropFrame) {
  if (dropFrame) {
    const platform::LabelCounting c = platform::dropFrameCounting(rate);
    correctDroppedLabel(m, s, f, c.dropped);
    return static_cast<double>(dropFrameNumber(h, m, s, f, c)) / rate;
  }
  return static_cast<double>(f) / rate + static_cast<double>(s + (60 * m + 3600 * h));
}

using DropLabel = platform::TimeCodeLabel;

// NaN becomes 0, the rest is clamped to ±kMaxSeconds, negative seconds wrap by 86400.
double prepareSeconds(double seconds);

// Seconds to a drop-frame label (hours wrap at 24). The 24-frame parameters differ between the
// record conversion (forRecord) and the value object's conversion, as each has always counted.
DropLabel dropFrameLabel(double seconds, double rate, bool forRecord);

// Seconds to a label without drop frame, in double precision; hours are not wrapped.
DropLabel nonDropLabel(double seconds, double rate);

}  // namespace tcmath
