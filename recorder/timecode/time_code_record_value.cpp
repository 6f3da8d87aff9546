/*
 * Builds and converts TimeCodeRecordValue. Constructors from seconds, a plist dictionary, free
 * text and an XML element fill the label fields and the rate, and the value turns back into
 * seconds, text, a dictionary or an element. Conversions to and from seconds go through tcmath
 * with a rate made usable by arithmeticRate, so a stored rate of zero or NaN counts as 25 non-drop
 * without the stored field changing. capturePointFromText is the checked entry for typed tape
 * points. The static builders and setters store what they are given without range checks.
 */
#include "recorder/timecode/time_code_record_value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/foundation/numbers.h"
#include "recorder/timecode/time_code_arithmetic.h"

using namespace tcmath;

namespace {

// The rate the value's own arithmetic uses: one that would divide by zero or poison the result
// (not finite, zero or negative) counts as 25 without drop frame.
void arithmeticRate(double& rate, bool& dropFrame) {
  // Only the caller's copies change, never a stored field. A default-constructed value, whose rate
  // is 0.0, therefore counts at 25 non-drop here, and NaN fails isfinite and lands here too.
  if (!std::isfinite(rate) || rate <= 0.0) {
    rate = 25.0;
    dropFrame = false;
  }
}

// Value of the first attribute with this key, or an empty view when absent, which never compares
// equal to "YES".
std::string_view attributeText(const platform::XmlElement& e, std::string_view name) {
  for (const auto& [key, value] : e.attributes)
    if (key == name) return value;
  return {};
}

// Only direct children are searched. The pointer is valid only while the element lives.
const platform::XmlElement* firstChild(const platform::XmlElement& e, std::string_view name) {
  for (const auto& c : e.children)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// Rate and flag are stored before setDoubleValue, which reads them to choose drop-frame or
// non-drop numbering.
TimeCodeRecordValue::TimeCodeRecordValue(TimeCodeSeconds seconds, double framesPerSecond, bool dropFrame) {
  sanitizeOutsideRate(framesPerSecond, dropFrame);
  framesPerSecond_ = framesPerSecond;
  dropFrame_ = dropFrame;
  setDoubleValue(seconds);
}

TimeCodeRecordValue TimeCodeRecordValue::timeCodeRecordValueWithDouble(TimeCodeSeconds seconds,
                                                                       double framesPerSecond, bool dropFrame) {
  return TimeCodeRecordValue(seconds, framesPerSecond, dropFrame);
}

TimeCodeRecordValue TimeCodeRecordValue::timeCodeRecordValueWithDictionary(
    const platform::PlistDictionary& dictionary) {
  TimeCodeRecordValue v;
  // Label fields are copied as stored, with no range check and no drop-frame correction.
  // doubleValue applies that correction later.
  v.dropFrame_ = dictionary["dropFrame"].toBool();
  v.framesPerSecond_ = dictionary["framesPerSecond"].toDouble();
  v.hours_ = dictionary["hours"].toInt();
  v.minutes_ = dictionary["minutes"].toInt();
  v.seconds_ = dictionary["seconds"].toInt();
  v.frames_ = dictionary["frames"].toInt();
  sanitizeOutsideRate(v.framesPerSecond_, v.dropFrame_);
  return v;
}

TimeCodeRecordValue TimeCodeRecordValue::timeCodeRecordValueWithString(std::string_view text,
                                                                       double framesPerSecond) {
  TimeCodeRecordValue v;
  // This local flag only feeds the rate check. The value's own flag starts clear whatever that
  // call does with it.
  bool dropFrame = false;
  sanitizeOutsideRate(framesPerSecond, dropFrame);
  v.framesPerSecond_ = framesPerSecond;
  v.dropFrame_ = false;
  // Any semicolon overrides the passed rate: "01;00;00;02" yields 29.97 with the flag set. The
  // digits are read the same way either way.
  if (text.find(';') != std::string_view::npos) {
    v.framesPerSecond_ = 29.97;
    v.dropFrame_ = true;
  }
  int h = 0, m = 0, s = 0, f = 0;
  // On failure the label stays 00:00:00:00, but the rate and flag set above are kept.
  if (parseTimeCodeDigits(text, h, m, s, f)) {
    v.hours_ = h;
    v.minutes_ = m;
    v.seconds_ = s;
    v.frames_ = f;
  }
  return v;
}

TimeCodeRecordValue TimeCodeRecordValue::timeCodeRecordValueWithXMLElement(const platform::XmlElement& element) {
  TimeCodeRecordValue v;
  // Only the exact text "YES" sets the flag, so "yes" or "1" leave it clear.
  v.dropFrame_ = attributeText(element, "dropFrame") == "YES";
  v.framesPerSecond_ = platform::doubleValue(attributeText(element, "framesPerSecond"));
  if (const auto* c = firstChild(element, "hours")) v.hours_ = platform::intValue(c->text);
  if (const auto* c = firstChild(element, "minutes")) v.minutes_ = platform::intValue(c->text);
  if (const auto* c = firstChild(element, "seconds")) v.seconds_ = platform::intValue(c->text);
  if (const auto* c = firstChild(element, "frames")) v.frames_ = platform::intValue(c->text);
  sanitizeOutsideRate(v.framesPerSecond_, v.dropFrame_);
  return v;
}

// Works on copies, so a stored unusable rate stays as it is while the label is computed at 25
// non-drop.
void TimeCodeRecordValue::setDoubleValue(TimeCodeSeconds seconds) {
  double rate = framesPerSecond_;
  bool dropFrame = dropFrame_;
  arithmeticRate(rate, dropFrame);
  const DropLabel l = dropFrame ? dropFrameLabel(seconds, rate, false) : nonDropLabel(seconds, rate);
  hours_ = l.hours;
  minutes_ = l.minutes;
  seconds_ = l.seconds;
  frames_ = l.frames;
}

// With drop frame the method writes back: correctDroppedLabel may rewrite minutes_, seconds_ and
// frames_ in place before the frame number is formed. The frame count passes through int64 for
// that call and returns to int32.
TimeCodeSeconds TimeCodeRecordValue::doubleValue() {
  double rate = framesPerSecond_;
  bool dropFrame = dropFrame_;
  arithmeticRate(rate, dropFrame);
  if (dropFrame) {
    const platform::LabelCounting c = platform::dropFrameCounting(rate);
    std::int64_t f = frames_;
    correctDroppedLabel(minutes_, seconds_, f, c.dropped);
    frames_ = static_cast<std::int32_t>(f);
    // The frame number divided by the rate gives seconds, for example 1800 / 29.97 ≈ 60.06 s.
    return static_cast<double>(dropFrameNumber(hours_, minutes_, seconds_, frames_, c)) / rate;
  }
  return labelSeconds(hours_, minutes_, seconds_, frames_, rate, false);
}

std::string TimeCodeRecordValue::string() const {
  // Prints with the stored flag even when the arithmetic treats an unusable rate as non-drop.
  return timeCodeText(hours_, minutes_, seconds_, frames_, dropFrame_);
}

platform::PlistDictionary TimeCodeRecordValue::dictionary() const {
  // Uses the same six keys that timeCodeRecordValueWithDictionary reads.
  return platform::PlistDictionary{
      {"dropFrame", platform::PlistValue(dropFrame_)}, {"framesPerSecond", platform::PlistValue(framesPerSecond_)},
      {"hours", platform::PlistValue(hours_)},         {"minutes", platform::PlistValue(minutes_)},
      {"seconds", platform::PlistValue(seconds_)},     {"frames", platform::PlistValue(frames_)},
  };
}

platform::XmlElement TimeCodeRecordValue::xmlElementWithName(std::string_view name) const {
  // Built field by field so that this type needs nothing of the XML reader and writer.
  platform::XmlElement e{std::string(name), string()};
  // The flag is written as "YES"/"NO" and the rate as a plain decimal, so 29.97 becomes
  // "29.970000". The reader expects exactly these forms.
  e.attributes.emplace_back("dropFrame", dropFrame_ ? "YES" : "NO");
  e.attributes.emplace_back("framesPerSecond", fmt::format("{:f}", framesPerSecond_));
  return e;
}

std::optional<TimeCodeRecordValue> capturePointFromText(std::string_view text, double framesPerSecond, bool dropFrame,
                                                        std::string* why) {
  // This rate only bounds the frame field and fills the messages. The returned value keeps the
  // framesPerSecond passed in.
  const double rate = std::isfinite(framesPerSecond) && framesPerSecond >= 1.0 ? framesPerSecond : 25.0;
  const auto refuse = [&](std::string reason) -> std::optional<TimeCodeRecordValue> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  const auto notATimeCode = [&] { return refuse(fmt::format("is not a time code at {:g} frames per second", rate)); };
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Letters and other signs are refused before the digits are read, because digit reading alone
  // would skip them. For example, "1a:00" is not accepted.
  const bool onlyTimeCodeCharacters = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == ':' || c == ';' || c == '.';
  });
  int hours = 0, minutes = 0, seconds = 0, frames = 0;
  if (!onlyTimeCodeCharacters || !parseTimeCodeDigits(text, hours, minutes, seconds, frames)) return notATimeCode();
  // Frames must stay below the rate rounded up: 0..24 at 25, or 0..29 at 29.97.
  if (hours >= 24 || minutes >= 60 || seconds >= 60 || frames >= static_cast<int>(std::ceil(rate))) return notATimeCode();
  // A semicolon anywhere marks drop-frame text. At 25 fps "00:01:00;02" gets this specific message
  // rather than the generic one.
  const bool written = text.find(';') != std::string_view::npos;
  if (written && !TimingUtilities::isDropFrameRate(rate))
    return refuse(fmt::format("is a drop-frame time code (';'), which {:g} frames per second does not count", rate));
  TimeCodeRecordValue value;
  value.setFramesPerSecond(framesPerSecond);
  // A typed ';' forces drop frame. Otherwise the caller's flag is kept, even at a rate with no
  // drop-frame counting.
  value.setDropFrame(written || dropFrame);
  value.setHours(hours);
  value.setMinutes(minutes);
  value.setSeconds(seconds);
  value.setFrames(frames);
  return value;
}
