#pragma once
// One time code (label, drop-frame flag, real frame rate) with its seconds, text, dictionary and
// XML forms. Batch-capture in and out points, deck capture ranges and the time codes of remote
// and scripting commands are held in this type. No setter checks its value; only the
// conversions produce labels within range. Not thread-safe: doubleValue() may correct frames.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"
#include "platform/foundation/xml.h"
#include "recorder/timecode/timing_utilities.h"

class TimeCodeRecordValue {
 public:
  TimeCodeRecordValue() = default;

  // Stores rate and flag, then fills the label from the seconds (setDoubleValue).
  TimeCodeRecordValue(TimeCodeSeconds seconds, double framesPerSecond, bool dropFrame);

  static TimeCodeRecordValue timeCodeRecordValueWithDouble(TimeCodeSeconds seconds, double framesPerSecond,
                                                           bool dropFrame);
  // Keys "dropFrame", "framesPerSecond", "hours", "minutes", "seconds", "frames"; a missing key
  // reads as zero or NO. A rate that is not finite or below 23 becomes 25 without drop frame.
  static TimeCodeRecordValue timeCodeRecordValueWithDictionary(const platform::PlistDictionary& dictionary);
  // Stores the rate with the flag clear, then reads the digits of the text into the label as
  // they are (no correction, no range check); a semicolon sets the rate to 29.97 and the flag.
  // Text without digits or with more than eight leaves 00:00:00:00.
  static TimeCodeRecordValue timeCodeRecordValueWithString(std::string_view text, double framesPerSecond);
  // Flag from the attribute dropFrame ("YES"), rate from the attribute framesPerSecond, each label
  // field from the first child element "hours", "minutes", "seconds", "frames" (zero when absent).
  // The element's text is not read.
  static TimeCodeRecordValue timeCodeRecordValueWithXMLElement(const platform::XmlElement& element);

  int hours() const { return hours_; }
  int minutes() const { return minutes_; }
  int seconds() const { return seconds_; }
  int frames() const { return frames_; }
  bool dropFrame() const { return dropFrame_; }
  double framesPerSecond() const { return framesPerSecond_; }
  void setHours(int v) { hours_ = v; }
  void setMinutes(int v) { minutes_ = v; }
  void setSeconds(int v) { seconds_ = v; }
  void setFrames(int v) { frames_ = v; }
  void setDropFrame(bool v) { dropFrame_ = v; }
  void setFramesPerSecond(double v) { framesPerSecond_ = v; }

  // Recomputes the label from the seconds with the value's own rate and flag.
  void setDoubleValue(TimeCodeSeconds seconds);
  // The seconds of the label. With drop frame, a label that drop-frame numbering skips is first
  // moved to the next label that exists, and the corrected frames are kept.
  TimeCodeSeconds doubleValue();

  std::string string() const;
  platform::PlistDictionary dictionary() const;
  // An element of the given name with the attributes dropFrame ("YES"/"NO") and framesPerSecond
  // ("%f"), and the text form as its text.
  platform::XmlElement xmlElementWithName(std::string_view name) const;

  bool operator==(const TimeCodeRecordValue&) const = default;

 private:
  std::int32_t hours_ = 0;
  std::int32_t minutes_ = 0;
  std::int32_t seconds_ = 0;
  std::int32_t frames_ = 0;
  bool dropFrame_ = false;
  double framesPerSecond_ = 0.0;
};

// A tape point typed as text (a capture in or out point, a batch-list label, a Go To): one to
// eight digits with ":", ";" or "." between them (blanks around), hours below 24, minutes and
// seconds below 60, frames below the rate; at the given rate. A ';' makes it a drop-frame point
// whatever dropFrame says (the text is written in drop-frame numbering), and is refused at a rate
// that has no drop-frame counting; without one the point takes dropFrame. None for anything else,
// with `why` (when given) saying what is wrong with the text, to follow it in a message
// ("is not a time code at 25 frames per second").
std::optional<TimeCodeRecordValue> capturePointFromText(std::string_view text, double framesPerSecond, bool dropFrame,
                                                        std::string* why = nullptr);
