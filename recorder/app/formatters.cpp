/*
 * Converts between seconds and the text of the time-of-day and remaining-time fields.
 * TimeFormatter splits seconds through its static time into an hour wrapped to the day, minutes
 * and seconds, which stringForObjectValue prints; its parser takes up to six digits from
 * formatterDigits and reads them in pairs. CDiskTimeFormatter prints a rounded countdown with
 * placeholders for zero and for more than a day, colours it by fixed thresholds, and parses a
 * whole number in the manner of scanf.
 */
#include "recorder/app/formatters.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "recorder/timecode/timing_utilities.h"

namespace {

// Both an empty optional and a NaN or infinite value count as no number.
bool isNumber(const std::optional<double>& value) { return value && std::isfinite(*value); }

}  // namespace

bool TimeFormatter::time(double seconds, TimeRecord& record) {
  if (!std::isfinite(seconds)) return false;
  // Whole hours as a 64-bit integer (far beyond a byte's reach), then the time of day.
  seconds = std::clamp(seconds, -1.0e15, 1.0e15);
  // floor makes negative times wrap backwards: -1 s gives hours -1 and rest 3599, hence 59 minutes
  // and 59 seconds, and hour 23 below.
  const std::int64_t hours = static_cast<std::int64_t>(std::floor(seconds / 3600.0));
  const double rest = seconds - static_cast<double>(hours) * 3600.0;
  // The clamps keep floating-point rounding of rest from producing a minute or second of 60 or -1.
  const std::int64_t minutes = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(rest / 60.0)), 0, 59);
  const std::int64_t secs =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(rest - static_cast<double>(minutes) * 60.0)), 0, 59);
  // The sign of C++ % follows the dividend, so adding 24 before the second modulo keeps the hour
  // in 0-23: -1 gives 23, and 25 gives 1.
  record.hours = static_cast<std::uint8_t>(((hours % 24) + 24) % 24);
  record.minutes = static_cast<std::uint8_t>(minutes);
  record.seconds = static_cast<std::uint8_t>(secs);
  return true;
}

std::string TimeFormatter::stringForObjectValue(std::optional<double> value) const {
  TimeRecord r;
  // No value, or a non-finite one, is shown as midnight rather than as empty text.
  if (!value || !time(*value, r)) return "00:00:00";
  return fmt::format("{:02}:{:02}:{:02}", r.hours, r.minutes, r.seconds);
}

bool TimeFormatter::getObjectValue(double& value, std::string_view text, std::string*) const {
  std::int64_t n = 0;
  // formatterDigits fills n from at most six digits and refuses the text otherwise.
  if (!formatterDigits(text, 6, n)) return false;
  // Pairs are read from the right: 12345 gives 1 h, 23 min and 45 s, which is 5025 s.
  value = static_cast<double>(n / 10000) * 3600.0 + static_cast<double>((n / 100) % 100) * 60.0 +
          static_cast<double>(n % 100);
  return true;
}

std::string CDiskTimeFormatter::stringForObjectValue(std::optional<double> value) const {
  if (!isNumber(value)) return {};
  const double v = *value;
  // Zero and anything beyond a day get fixed texts before any rounding takes place.
  if (v == 0.0) return "--:--:--";
  if (v > 86400.0) return "  > 24h.  ";
  // Rounded up from 0.6 s on; negative values (a disk already over its limit) show their size.
  const double t = std::min(std::fabs(v), 1.0e15) + 0.4;
  // Example: 59.6 s plus 0.4 is 60.0, shown as 00:01:00, while 59.5 becomes 59.9 and truncates to
  // 00:00:59; -90 is shown as 00:01:30.
  const auto whole = static_cast<std::int64_t>(t);
  return fmt::format("{:02}:{:02}:{:02}", whole / 3600, (whole % 3600) / 60, whole % 60);
}

AttributedString CDiskTimeFormatter::attributedStringForObjectValue(std::optional<double> value,
                                                                    const TextAttributes& defaultAttributes) const {
  AttributedString out{stringForObjectValue(value), defaultAttributes};
  if (!isNumber(value)) return out;
  const double v = *value;
  // Zero gets the selected-knob colour as well, even though its text is the dashes.
  if (v <= 0.0)
    out.attributes.foregroundColor = FormatterColor::selectedKnobColor();
  else if (v >= 3600.0)
    out.attributes.foregroundColor = greenColor_;
  else if (v >= 1800.0)
    out.attributes.foregroundColor = orangeColor_;
  else
    out.attributes.foregroundColor = redColor_;
  return out;
}

bool CDiskTimeFormatter::getObjectValue(double& value, std::string_view text, std::string* errorDescription) const {
  // The rules of scanf's %d: white space, an optional sign, at least one digit; the rest ignored.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t n = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
    n = std::min<std::int64_t>(n * 10 + (text[i] - '0'), std::int64_t(INT_MAX) + 1);
  if (digits == 0) {
    if (errorDescription) *errorDescription = "Couldn't convert to time";
    return false;
  }
  if (negative) n = -n;
  // Values outside int are clamped: "99999999999" gives INT_MAX.
  value = static_cast<double>(std::clamp<std::int64_t>(n, INT_MIN, INT_MAX));
  return true;
}
