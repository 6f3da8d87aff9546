#pragma once
// Time-code values and the conversions between them. Every component that touches time code
// (deck, reader box, audio LTC, network devices, the capture engine, remote control, the
// formatters) passes time codes as TimeCodeSeconds and converts with TimingUtilities.
//
// TimeCodeSeconds of a label h:m:s:f at the real rate r:
//   without drop frame: 3600h + 60m + s + f / r
//   with drop frame:    N / r, N the label's SMPTE drop-frame frame number
//                       (01:00:00;00 at 29.97 is frame 107892 and 3600.0 s).
//
// All arithmetic is double precision. A rate that is not finite, or below 23 where the rate comes
// from outside, is taken as 25 without drop frame; seconds are clamped before they become
// integers, and negative seconds wrap by a day (86400 s) before a label is made.
#include <cstdint>
#include <string>
#include <string_view>

using TimeCodeSeconds = double;

// Hours, minutes, seconds, frames: one unsigned byte each, in this order.
struct TimeCodeTime {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  std::uint8_t frames = 0;
  bool operator==(const TimeCodeTime&) const = default;
};

struct TimeCodeCounter {
  std::int32_t counter = 0;
};

// Only the time member is ever filled or read.
union TimeCodeRecord {
  TimeCodeTime t;
  TimeCodeCounter c;
  constexpr TimeCodeRecord() : t{} {}
  constexpr TimeCodeRecord(TimeCodeTime time) : t(time) {}
};

// The 32-bit little-endian word of a TimeCodeTime: hours in the lowest byte, then minutes,
// seconds, and frames in the highest byte.
constexpr std::uint32_t packTimeCodeTime(TimeCodeTime t) {
  return std::uint32_t(t.hours) | (std::uint32_t(t.minutes) << 8) | (std::uint32_t(t.seconds) << 16) |
         (std::uint32_t(t.frames) << 24);
}
constexpr TimeCodeTime unpackTimeCodeTime(std::uint32_t word) {
  return TimeCodeTime{std::uint8_t(word & 0xFF), std::uint8_t((word >> 8) & 0xFF),
                      std::uint8_t((word >> 16) & 0xFF), std::uint8_t((word >> 24) & 0xFF)};
}

// Stateless conversions; safe to call from any thread. The record and seconds conversions do not
// allocate; only the text operations do.
class TimingUtilities {
 public:
  TimingUtilities() = delete;

  // Label to seconds. With dropFrame, a label that drop-frame numbering skips (00:01:00;00)
  // is read as the next one that exists (00:01:00;02).
  static TimeCodeSeconds secondsWithTimeCodeTime(TimeCodeTime time, double framesPerSecond, bool dropFrame);

  // Seconds to label. A finite rate below 23 gives 00:00:00:00. Without dropFrame the hours are
  // not wrapped at 24 (only kept in a byte); with it they are.
  static TimeCodeRecord timeCodeRecordWithSeconds(TimeCodeSeconds seconds, double framesPerSecond, bool dropFrame);

  // Text to seconds: the decimal digits of the text, right-aligned into hhmmssff (one to eight
  // digits; none or more than eight give 0.0). The drop flag comes only from the argument.
  static TimeCodeSeconds secondsWithTimeCodeString(std::string_view text, double framesPerSecond, bool dropFrame);

  // The record of the seconds of the text.
  static TimeCodeRecord timeCodeRecordWithString(std::string_view text, double framesPerSecond, bool dropFrame);

  // "hh:mm:ss:ff", or "hh:mm:ss;ff" with drop frame (wider numbers printed whole).
  static std::string stringWithSeconds(TimeCodeSeconds seconds, double framesPerSecond, bool dropFrame);
  static std::string stringWithTimeCodeTime(TimeCodeTime time, bool dropFrame);

  // Drop-frame counting exists only for 29.97 (30000/1001) and 59.94 (60000/1001) pictures. Their
  // time code counts at the nominal 30 and 60, the rate time-code sources such as decks report, so
  // those count as well.
  static bool isDropFrameRate(double framesPerSecond);
};

// Label fields read from text by the digit rule above. Returns false (fields untouched) when the
// text has no digit or more than eight.
bool parseTimeCodeDigits(std::string_view text, int& hours, int& minutes, int& seconds, int& frames);

// The text form of any four numbers ("%02i:%02i:%02i:%02i", ';' before the frames with drop frame).
std::string timeCodeText(int hours, int minutes, int seconds, int frames, bool dropFrame);
