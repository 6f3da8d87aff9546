#pragma once
// QuickTime's counts of time: movie times since 1904 and time-code frame numbers.
#include <cstdint>

namespace capture {

// The frame number of a time-code label counted with `framesPerSecond` labels per second (the
// time-code definition's number of frames) and drop-frame numbering when `dropFrame` is set
// (2 labels dropped per minute at 30, 4 at 60, except every tenth minute).
std::uint32_t timeCodeFrameNumber(int hours, int minutes, int seconds, int frames, int framesPerSecond, bool dropFrame);

// Seconds since 1904-01-01 of a Unix time.
std::uint64_t quickTimeTime(std::int64_t unixSeconds);

}  // namespace capture
