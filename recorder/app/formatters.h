#pragma once
// Text formatters of the recorder's fields: time of day, time code, remaining recording time.
// Each turns a value into text and text back into a value, refusing text it cannot read. Typed
// entry keeps the decimal digits only, so 1:02:03, 1.02.03 and 10203 read alike.
//
// A value is a number of seconds; an empty optional stands for a value that is not a number.
// NaN and infinities are refused like values that are not numbers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/timecode/time_code_formatter.h"

// Hours, minutes and seconds of a time of day, one byte each.
struct TimeRecord {
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;
  bool operator==(const TimeRecord&) const = default;
};

// An opaque calibrated RGB colour, or the platform's selected-knob colour (resolved by the view).
struct FormatterColor {
  double red = 0.0, green = 0.0, blue = 0.0, alpha = 1.0;
  bool selectedKnob = false;
  static FormatterColor selectedKnobColor() { return FormatterColor{0.0, 0.0, 0.0, 1.0, true}; }
  bool operator==(const FormatterColor&) const = default;
};

// Attributes of a formatted text: the foreground colour, the others passed through as given.
struct TextAttributes {
  std::optional<FormatterColor> foregroundColor;
  std::map<std::string, std::string> others;
  bool operator==(const TextAttributes&) const = default;
};

struct AttributedString {
  std::string string;
  TextAttributes attributes;
};

// Time of day as "hh:mm:ss" (hours modulo 24).
class TimeFormatter {
 public:
  std::string stringForObjectValue(std::optional<double> value) const;
  // One to six digits, read in pairs from the right (7 = 7 s, 130 = 1 min 30 s, 12:34:56 =
  // 45296 s); the groups are not limited (minutes 75 count 75 minutes).
  bool getObjectValue(double& value, std::string_view text, std::string* errorDescription = nullptr) const;
  // Hours, minutes and seconds of the value, the hours modulo 24. False for NaN and infinities.
  static bool time(double seconds, TimeRecord& record);
};

// Remaining recording time, coloured by how much is left.
class CDiskTimeFormatter {
 public:
  std::string stringForObjectValue(std::optional<double> value) const;
  // The text with the given attributes and a foreground colour: the selected-knob colour for 0
  // or less, green from an hour up, orange from half an hour, red below.
  AttributedString attributedStringForObjectValue(std::optional<double> value,
                                                  const TextAttributes& defaultAttributes) const;
  // A whole number (leading blanks and a sign allowed, the rest ignored); otherwise refused with
  // "Couldn't convert to time".
  bool getObjectValue(double& value, std::string_view text, std::string* errorDescription = nullptr) const;

  const FormatterColor& greenColor() const { return greenColor_; }
  const FormatterColor& orangeColor() const { return orangeColor_; }
  const FormatterColor& redColor() const { return redColor_; }
  const FormatterColor& grayColor() const { return grayColor_; }

 private:
  FormatterColor greenColor_{0.0, 0.6, 0.0, 1.0};
  FormatterColor orangeColor_{1.0, 0.5, 0.0, 1.0};
  FormatterColor redColor_{1.0, 0.0, 0.0, 1.0};
  FormatterColor grayColor_{0.5, 0.5, 0.5, 1.0};
};
