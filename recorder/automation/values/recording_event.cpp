/*
 * Implements the event's time bookkeeping, text forms, validation and dictionary round trip.
 * Start, end and duration are kept in step: setting the start or the duration recomputes the end,
 * and setting the end recomputes the duration, wrapping through midnight. A date is held as the
 * instant of local midnight and turned back into a calendar day through Qt's local time. Overlap
 * questions go to eventsOverlap, and loadSettingsFromDict applies the three times in a fixed
 * order, so the stored duration has the last word.
 */
#include "recorder/automation/values/recording_event.h"

#include "recorder/automation/values/event_overlap.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/unique_id.h"
#include "platform/foundation/user_defaults.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QTime>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace automation {
namespace {

constexpr double kSecondsPerDay = 86400.0;

// "hh:mm:ss" of a number of seconds, the hours taken modulo 24 (the recorder's time formatter).
std::string timeOfDayText(double seconds) {
  // Non-finite input prints as midnight, and the clamp keeps the floor below within int64.
  // Example: 90061 s gives hours 25, rest 61, minutes 1, seconds 1, printed "01:01:01"; -1 s gives
  // hours -1, rest 3599, printed "23:59:59".
  if (!std::isfinite(seconds)) return "00:00:00";
  seconds = std::clamp(seconds, -1.0e15, 1.0e15);
  const auto hours = static_cast<std::int64_t>(std::floor(seconds / 3600.0));
  const double rest = seconds - static_cast<double>(hours) * 3600.0;
  // The clamps keep rounding of the double from producing 60.
  const auto minutes = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(rest / 60.0)), 0, 59);
  const auto secs = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::floor(rest - static_cast<double>(minutes) * 60.0)), 0, 59);
  // The double modulo keeps negative hour counts within 0 to 23.
  return fmt::format("{:02}:{:02}:{:02}", ((hours % 24) + 24) % 24, minutes, secs);
}

QDateTime localDateTime(platform::PlistDate date) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)),
                                        Qt::LocalTime);
}

QDate localDay(platform::PlistDate date) { return localDateTime(date).date(); }

platform::PlistDate midnightOf(QDate day) {
  // Qt's start of the local day, which is later than 00:00 on a day whose clock skips midnight.
  const QDateTime midnight = day.startOfDay(Qt::LocalTime);
  return platform::PlistDate{static_cast<double>(midnight.toMSecsSinceEpoch()) / 1000.0};
}

// The date through a strftime-style short date format. The format is a user setting, so it is read
// here field by field (%d %e %m %y %Y %b %B %a %A %%) rather than handed to strftime; other
// characters are copied.
std::string formatShortDate(QDate day, std::string_view format) {
  const QLocale c = QLocale::c();
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A lone '%' at the end of the format is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'd': out += fmt::format("{:02}", day.day()); break;
      case 'e': out += fmt::format("{:2}", day.day()); break;
      case 'm': out += fmt::format("{:02}", day.month()); break;
      case 'y': out += fmt::format("{:02}", ((day.year() % 100) + 100) % 100); break;
      case 'Y': out += fmt::format("{}", day.year()); break;
      case 'b': out += c.monthName(day.month(), QLocale::ShortFormat).toStdString(); break;
      case 'B': out += c.monthName(day.month(), QLocale::LongFormat).toStdString(); break;
      case 'a': out += c.dayName(day.dayOfWeek(), QLocale::ShortFormat).toStdString(); break;
      case 'A': out += c.dayName(day.dayOfWeek(), QLocale::LongFormat).toStdString(); break;
      case '%': out += '%'; break;
      // An unknown field is kept verbatim, with its '%'.
      default: out += '%'; out += format[i]; break;
    }
  }
  return out;
}

// A date pattern's two-digit year: the century that puts the year within 80 years before and 20
// after today.
int expandTwoDigitYear(int year) {
  const int thisYear = QDate::currentDate().year();
  // Only the last two digits of the parsed year are used. Example with the current year at 25 past
  // a century: 45 stays in this century, while 46 lies more than 20 years ahead and moves back
  // one.
  int full = (thisYear / 100) * 100 + (year % 100);
  if (full > thisYear + 20) full -= 100;
  if (full <= thisYear - 80) full += 100;
  return full;
}

}  // namespace

// Every event starts with a fresh identifier; loading a dictionary that has "UUID" replaces it.
CRecordingEvent::CRecordingEvent() : uuid_(platform::GenerateUniqueID::generateUniqueID()) {}

CRecordingEvent::CRecordingEvent(const platform::PlistDictionary& settings) : CRecordingEvent() {
  loadSettingsFromDict(settings);
}

CRecordingEvent CRecordingEvent::copy() const {
  // The copy constructor shares the destination values, so they are replaced by each destination's
  // own copy().
  CRecordingEvent c(*this);
  c.setDestinations(destinations_);
  return c;
}

void CRecordingEvent::setStartTime(double seconds) {
  startTime_ = seconds;
  // The end is not wrapped, so an event running past midnight keeps an end above 86400. For
  // example, a start of 82800 and a duration of 7200 give an end of 90000.
  endTime_ = startTime_ + duration_;
}

void CRecordingEvent::setDuration(double seconds) {
  duration_ = seconds;
  endTime_ = startTime_ + duration_;
}

void CRecordingEvent::setEndTime(double seconds) {
  endTime_ = seconds;
  duration_ = endTime_ - startTime_;
  // Example: a start of 79200 (22:00) and an end of 3600 give -75600, so the duration becomes
  // 10800 (three hours).
  if (duration_ < 0.0) duration_ += kSecondsPerDay;
}

void CRecordingEvent::setDestinations(const std::vector<capture::RecordingDestination>& destinations) {
  std::vector<capture::RecordingDestination> copies;
  copies.reserve(destinations.size());
  for (const auto& d : destinations) copies.push_back(d.copy());
  destinations_ = std::move(copies);
}

bool CRecordingEvent::shouldRecordOnDay(int day) const { return day >= 0 && day < 7 && shouldRecordOnDay_[day]; }

void CRecordingEvent::setShouldRecord(bool on, int day) {
  if (day >= 0 && day < 7) shouldRecordOnDay_[static_cast<std::size_t>(day)] = on;
}

bool CRecordingEvent::recordsOnAnyWeekday() const {
  return std::any_of(shouldRecordOnDay_.begin(), shouldRecordOnDay_.end(), [](bool b) { return b; });
}

std::string CRecordingEvent::startTimeString() const { return timeOfDayText(startTime_); }
std::string CRecordingEvent::endTimeString() const { return timeOfDayText(endTime_); }
std::string CRecordingEvent::durationString() const { return timeOfDayText(duration_); }

std::string CRecordingEvent::dateString() const {
  if (!date_) return {};
  std::string format = platform::UserDefaults::standard()->stringForKey("NSShortDateFormatString");
  // An unset or empty default falls back to month/day/two-digit year.
  if (format.empty()) format = "%m/%d/%y";
  return formatShortDate(localDay(*date_), format);
}

bool CRecordingEvent::setDateString(std::string_view text, const std::vector<std::string>& formats) {
  const std::vector<std::string> patterns = formats.empty() ? platform::mainBundleInfo().dateFormats() : formats;
  // Surrounding whitespace is ignored. An invalid date from toDate means the pattern did not read
  // the text.
  const QString input = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  const QLocale c = QLocale::c();
  for (const auto& pattern : patterns) {
    const QString qpattern = QString::fromStdString(pattern);
    QDate day = c.toDate(input, qpattern);
    if (!day.isValid()) continue;
    // A four-digit year pattern does not take a two-digit year: a later pattern will.
    if (qpattern.contains(QLatin1String("yyyy")) && day.year() < 100) continue;
    if (!qpattern.contains(QLatin1String("yyyy")) && qpattern.contains(QLatin1String("yy")))
      day = QDate(expandTwoDigitYear(day.year()), day.month(), day.day());
    // The century change can remove the day, as with 29 February moved into a century year that is
    // not a leap year.
    if (!day.isValid()) continue;
    // Stored as the instant of local midnight of the parsed day.
    date_ = midnightOf(day);
    return true;
  }
  return false;
}

std::string CRecordingEvent::daysString(std::string_view daysLetters) const {
  if (date_) return dateString();
  std::string letters(daysLetters);
  // A letter set of the wrong length is replaced by the default, so each index 0..6 always exists.
  if (letters.size() != 7) letters = "SMTWTFS";
  for (int day = 0; day < 7; ++day)
    if (!shouldRecordOnDay_[static_cast<std::size_t>(day)]) letters[static_cast<std::size_t>(day)] = '-';
  return letters;
}

// The four characters are packed high byte first.
std::uint32_t CRecordingEvent::appleEventCode() { return ('E' << 24) | ('v' << 16) | ('n' << 8) | 't'; }

bool CRecordingEvent::isValid() const {
  // No name at all is accepted; a name that is present but empty is not.
  if (recordingName_ && recordingName_->empty()) return false;
  // A start is a time of day: 24:00:00 or later is none.
  if (!(startTime_ >= 0.0 && startTime_ < 86400.0)) return false;
  // The negated comparisons also reject NaN times.
  if (!(startTime_ < endTime_)) return false;
  if (!(duration_ > 0.0)) return false;
  // An event cannot be both dated and weekly.
  return !(date_ && recordsOnAnyWeekday());
}

bool CRecordingEvent::isOverlappingEvent(const CRecordingEvent& b) const { return eventsOverlap(*this, b); }

// Qt numbers Monday 1 to Sunday 7; the modulo turns Sunday into 0 and leaves the other days as
// they are.
int CRecordingEvent::dayOfWeek(platform::PlistDate date) { return localDay(date).dayOfWeek() % 7; }

platform::PlistDate CRecordingEvent::dateByAddingOneDay(platform::PlistDate date) {
  // The next day is found on the calendar rather than by adding 86400 s, so days of 23 or 25 hours
  // still land on midnight.
  return midnightOf(localDay(date).addDays(1));
}

platform::PlistDictionary CRecordingEvent::settingsDictionary() const {
  platform::PlistDictionary d;
  d.set("UUID", platform::PlistValue(uuid_));
  if (date_) d.set("Date", platform::PlistValue(*date_));
  for (int day = 0; day < 7; ++day)
    d.set(fmt::format("Should Record On Day {}", day), platform::PlistValue(shouldRecordOnDay_[static_cast<std::size_t>(day)]));
  d.set("Start Time", platform::PlistValue(startTime_));
  d.set("End Time", platform::PlistValue(endTime_));
  d.set("Duration", platform::PlistValue(duration_));
  d.set("Device GUID", platform::PlistValue(static_cast<unsigned long long>(deviceGUID_)));
  d.set("Recording Name", platform::PlistValue(recordingName_.value_or(std::string())));
  d.set("Auto Name File", platform::PlistValue(autoNameFile_));
  platform::PlistArray destinations;
  for (const auto& destination : destinations_) destinations.emplace_back(destination.dictionary());
  d.set("Destinations", platform::PlistValue(std::move(destinations)));
  return d;
}

void CRecordingEvent::loadSettingsFromDict(const platform::PlistDictionary& s) {
  // Keys that are missing, or that hold the wrong type where it is checked, leave the current
  // value.
  if (const auto* v = s.find("UUID"); v && v->isString()) uuid_ = *v->string();
  if (const auto* v = s.find("Date"); v && v->isDate()) date_ = v->date();
  for (int day = 0; day < 7; ++day)
    if (const auto* v = s.find(fmt::format("Should Record On Day {}", day)))
      shouldRecordOnDay_[static_cast<std::size_t>(day)] = v->toBool();
  if (const auto* v = s.find("Start Time")) setStartTime(v->toDouble());
  if (const auto* v = s.find("End Time")) setEndTime(v->toDouble());
  // The times are applied in order start, end, duration. Example: Start 79200, End 3600 and
  // Duration 10800 give an end of 79200, then a duration of 10800, then an end of 90000, not the
  // stored 3600.
  if (const auto* v = s.find("Duration")) setDuration(v->toDouble());
  if (const auto* v = s.find("Device GUID")) {
    // An unsigned value is taken as is; a signed one is converted, so a negative value wraps.
    if (const auto u = v->unsignedInteger())
      deviceGUID_ = *u;
    else if (const auto i = v->integer())
      deviceGUID_ = static_cast<std::uint64_t>(*i);
  }
  if (const auto* v = s.find("Recording Name"); v && v->isString()) recordingName_ = *v->string();
  if (const auto* v = s.find("Auto Name File")) autoNameFile_ = v->toBool();
  if (const auto* v = s.find("Destinations"); v && v->isArray()) {
    // The destinations are replaced only when an array is present; elements that are not
    // dictionaries are skipped.
    destinations_.clear();
    for (const auto& element : *v->array())
      if (const auto* dict = element.dictionary()) destinations_.emplace_back(*dict);
  }
}

}  // namespace automation
