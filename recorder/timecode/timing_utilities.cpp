/*
 * Implements the header's conversions. Seconds become a label through prepareSeconds and then the
 * drop-frame or non-drop builder, and text is first reduced to digits by takeTimeCodeDigits. Label
 * to seconds and the clean-up of a rate from outside are the tcmath helpers of
 * time_code_arithmetic.h. Entry points that take a rate from outside clean it before anything
 * else, so their nested calls see the same rate and flag.
 */
#include "recorder/timecode/timing_utilities.h"

#include <algorithm>
#include <cmath>

#include "recorder/timecode/time_code_arithmetic.h"

namespace tcmath {

double prepareSeconds(double seconds) {
  if (std::isnan(seconds)) return 0.0;
  seconds = std::clamp(seconds, -kMaxSeconds, kMaxSeconds);
  if (seconds < 0.0) {
    // Example: -1.5 s gives fmod -1.5, plus a day 86398.5 s, the half second after 23:59:58.
    // Positive values are not wrapped here.
    seconds = std::fmod(seconds, 86400.0) + 86400.0;
    if (seconds >= 86400.0) seconds = 0.0;  // a tiny negative value rounds up to a whole day
  }
  return seconds;
}

DropLabel dropFrameLabel(double seconds, double rate, bool forRecord) {
  seconds = prepareSeconds(seconds);
  // Counting by the drop-frame rule of the rate: rates nearest 60 with the 60-frame numbering, the
  // others (but 24) with the 30-frame numbering, the same numbering that label-to-seconds uses.
  // At 24 both conversions take 14385 frames per ten minutes; the record conversion drops one
  // label per ten minutes, the value object's two a minute, as each has always counted.
  platform::LabelCounting counting = platform::dropFrameCounting(rate);
  if (std::llround(std::clamp(rate, 0.0, 1.0e6)) == 24) {
    counting = forRecord ? platform::LabelCounting{24, 14385, 1, 0, 1438}
                         : platform::LabelCounting{24, 14385, 18, 2, 1438};
  }
  // The small addend keeps seconds that came from a whole frame on that frame.
  const double x = std::clamp(seconds * (rate + 0.00001), 0.0, 9.0e15);
  const std::int64_t N = static_cast<std::int64_t>(x);
  return platform::labelOfCount(platform::labelCountOfFrameNumber(N, counting), counting.base);
}

DropLabel nonDropLabel(double seconds, double rate) {
  seconds = prepareSeconds(seconds);
  const double h = std::trunc(seconds / 3600.0);
  double rest = seconds - 3600.0 * h;
  const double m = std::trunc(rest / 60.0);
  rest -= 60.0 * m;
  // Example: 3661.5 s at 25 splits into 1 h, 1 min, 1 s and a fraction of 0.5, whose 12.5 frames
  // round away from zero to 13.
  const double s = std::trunc(rest);
  const double fraction = rest - s;
  const double f = std::clamp(std::round(rate * fraction), -2147483648.0, 2147483647.0);
  return DropLabel{static_cast<int>(h), static_cast<int>(m), static_cast<int>(s), static_cast<int>(f)};
}

}  // namespace tcmath

namespace {

using namespace tcmath;

bool takeTimeCodeDigits(std::string_view text, int& h, int& m, int& s, int& f) {
  std::int64_t value = 0;
  int count = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Only digits count and every other character is skipped; at most eight keeps the value
      // within hhmmssff, so the int casts below cannot overflow.
      if (++count > 8) return false;
      value = value * 10 + (c - '0');
    }
  }
  if (count == 0) return false;
  // The fields are written only after both checks pass, so a failed call leaves them as they were.
  // Example: "01:02:03:04" gives 1020304, so frames 4, seconds 3, minutes 2, hours 1; "123" gives
  // frames 23 and seconds 1.
  f = static_cast<int>(value % 100);
  s = static_cast<int>((value / 100) % 100);
  m = static_cast<int>((value / 10000) % 100);
  h = static_cast<int>(value / 1000000);
  return true;
}

}  // namespace

bool parseTimeCodeDigits(std::string_view text, int& hours, int& minutes, int& seconds, int& frames) {
  return takeTimeCodeDigits(text, hours, minutes, seconds, frames);
}

std::string timeCodeText(int hours, int minutes, int seconds, int frames, bool dropFrame) {
  return platform::timeCodeText(hours, minutes, seconds, frames, dropFrame);
}

TimeCodeSeconds TimingUtilities::secondsWithTimeCodeTime(TimeCodeTime time, double framesPerSecond, bool dropFrame) {
  sanitizeOutsideRate(framesPerSecond, dropFrame);
  return labelSeconds(time.hours, time.minutes, time.seconds, time.frames, framesPerSecond, dropFrame);
}

TimeCodeRecord TimingUtilities::timeCodeRecordWithSeconds(TimeCodeSeconds seconds, double framesPerSecond,
                                                          bool dropFrame) {
  if (!std::isfinite(framesPerSecond)) {
    framesPerSecond = 25.0;
    dropFrame = false;
  }
  // Tested after the non-finite case, so only a finite rate below 23 yields the all-zero record.
  if (framesPerSecond < 23.0) return TimeCodeRecord{};
  const DropLabel l =
      dropFrame ? dropFrameLabel(seconds, framesPerSecond, true) : nonDropLabel(seconds, framesPerSecond);
  // Hours are kept in one byte and not wrapped at 24 without drop frame.
  return TimeCodeRecord{TimeCodeTime{static_cast<std::uint8_t>(l.hours), static_cast<std::uint8_t>(l.minutes),
                                     static_cast<std::uint8_t>(l.seconds), static_cast<std::uint8_t>(l.frames)}};
}

TimeCodeSeconds TimingUtilities::secondsWithTimeCodeString(std::string_view text, double framesPerSecond,
                                                           bool dropFrame) {
  sanitizeOutsideRate(framesPerSecond, dropFrame);
  int h = 0, m = 0, s = 0, f = 0;
  if (!takeTimeCodeDigits(text, h, m, s, f)) return 0.0;
  return labelSeconds(h, m, s, f, framesPerSecond, dropFrame);
}

TimeCodeRecord TimingUtilities::timeCodeRecordWithString(std::string_view text, double framesPerSecond,
                                                         bool dropFrame) {
  sanitizeOutsideRate(framesPerSecond, dropFrame);
  // The rate is cleaned here so that the text conversion and the record conversion use the same
  // rate and drop flag.
  return timeCodeRecordWithSeconds(secondsWithTimeCodeString(text, framesPerSecond, dropFrame), framesPerSecond,
                                   dropFrame);
}

std::string TimingUtilities::stringWithSeconds(TimeCodeSeconds seconds, double framesPerSecond, bool dropFrame) {
  if (!std::isfinite(framesPerSecond)) {
    framesPerSecond = 25.0;
    dropFrame = false;
  }
  // The possibly reset dropFrame is passed on, so the separator matches the counting that made the
  // record.
  return stringWithTimeCodeTime(timeCodeRecordWithSeconds(seconds, framesPerSecond, dropFrame).t, dropFrame);
}

std::string TimingUtilities::stringWithTimeCodeTime(TimeCodeTime time, bool dropFrame) {
  return timeCodeText(time.hours, time.minutes, time.seconds, time.frames, dropFrame);
}

bool TimingUtilities::isDropFrameRate(double framesPerSecond) {
  for (const double base : {30.0, 60.0})
    if (std::abs(framesPerSecond - base * 1000.0 / 1001.0) < 0.01 || std::abs(framesPerSecond - base) < 0.01) return true;
  return false;
}
