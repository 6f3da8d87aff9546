/*
 * Converts time code labels to seconds and back, using TimingUtilities with the formatter's frame
 * rate and drop-frame flag.
 */
#include "recorder/timecode/time_code_formatter.h"

#include <cmath>

#include "recorder/timecode/timing_utilities.h"

// Non-digits are skipped. Text with no digits or more than maxDigits digits fails. Example:
// "01:02:03;04" gives 1020304.
bool formatterDigits(std::string_view text, int maxDigits, std::int64_t& number) {
  number = 0;
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (++count > maxDigits) return false;
    number = number * 10 + (c - '0');
  }
  return count > 0;
}

std::string TimeCodeFormatter::stringForObjectValue(std::optional<double> value) const {
  // A missing or non-finite value shows as a zero label, with a semicolon separator under drop
  // frame.
  if (!value || !std::isfinite(*value)) return dropFrame_ ? "00:00:00;00" : "00:00:00:00";
  return TimingUtilities::stringWithSeconds(*value, framesPerSecond_, dropFrame_);
}

bool TimeCodeFormatter::getObjectValue(double& value, std::string_view text, std::string*) const {
  std::int64_t n = 0;
  if (!formatterDigits(text, 8, n)) return false;
  // Split two digits at a time from the right. Example: 1020304 gives 01:02:03:04, and "1234"
  // gives 00:00:12:34.
  const TimeCodeTime t{static_cast<std::uint8_t>(n / 1000000), static_cast<std::uint8_t>((n / 10000) % 100),
                       static_cast<std::uint8_t>((n / 100) % 100), static_cast<std::uint8_t>(n % 100)};
  value = TimingUtilities::secondsWithTimeCodeTime(t, framesPerSecond_, dropFrame_);
  return true;
}
