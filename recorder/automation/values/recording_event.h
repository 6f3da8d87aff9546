#pragma once
// One scheduled recording: a one-date event (a calendar day) or a weekly event (a set of
// weekdays), with a start time of day, a duration, an end time, a recording name or automatic
// naming, and its own destinations. Its dictionary form is stored in the user defaults and sent
// over the remote-control protocol.
#include "platform/foundation/plist.h"
#include "recorder/capture/values/recording_destination.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

class CRecordingEvent {
 public:
  // A new identifier, no date, no day flags, times 0, device 0, no name, automatic naming off,
  // no destinations.
  CRecordingEvent();
  explicit CRecordingEvent(const platform::PlistDictionary& settings);

  // An equal event: the same identifier and every field; destinations copied one by one.
  CRecordingEvent copy() const;

  const std::string& uuid() const { return uuid_; }
  void setUuid(std::string uuid) { uuid_ = std::move(uuid); }
  const std::optional<platform::PlistDate>& date() const { return date_; }
  void setDate(std::optional<platform::PlistDate> date) { date_ = date; }

  double startTime() const { return startTime_; }
  double endTime() const { return endTime_; }
  double duration() const { return duration_; }
  // start = x, end = x + duration.
  void setStartTime(double seconds);
  // duration = x, end = start + x.
  void setDuration(double seconds);
  // end = x, duration = x − start (plus 86400 when that is negative).
  void setEndTime(double seconds);

  // None until set: an event without a name is written with an empty one.
  const std::optional<std::string>& recordingName() const { return recordingName_; }
  void setRecordingName(std::optional<std::string> name) { recordingName_ = std::move(name); }
  std::uint64_t deviceGUID() const { return deviceGUID_; }
  void setDeviceGUID(std::uint64_t guid) { deviceGUID_ = guid; }
  bool autoNameFile() const { return autoNameFile_; }
  void setAutoNameFile(bool on) { autoNameFile_ = on; }
  bool alreadyScheduled() const { return alreadyScheduled_; }
  void setAlreadyScheduled(bool on) { alreadyScheduled_ = on; }

  const std::vector<capture::RecordingDestination>& destinations() const { return destinations_; }
  // Keeps its own copy of every destination.
  void setDestinations(const std::vector<capture::RecordingDestination>& destinations);

  // Day 0 is Sunday, 6 Saturday; other indexes read false and are ignored when set.
  bool shouldRecordOnDay(int day) const;
  void setShouldRecord(bool on, int day);
  bool recordsOnAnyWeekday() const;

  // The three times as "hh:mm:ss" (hours modulo 24).
  std::string startTimeString() const;
  std::string endTimeString() const;
  std::string durationString() const;
  // The date in the user's short date format (the user default "NSShortDateFormatString", a
  // strftime-style format; "%m/%d/%y" when unset), local time; empty without a date.
  std::string dateString() const;
  // Tries each of formats (the bundle's "DateFormats", patterns such as "MM/dd/yyyy") in order and
  // takes the first that reads the whole text, as local midnight of that day; leaves the date
  // unchanged when none does. Empty formats: the main bundle's. Returns whether a format read it.
  bool setDateString(std::string_view text, const std::vector<std::string>& formats = {});
  // A one-date event: dateString(); a weekly one: the seven letters of daysLetters with "-" for
  // each day that is off.
  std::string daysString(std::string_view daysLetters = "SMTWTFS") const;

  // The scripting class code 'Evnt'.
  static std::uint32_t appleEventCode();

  // A non-empty name (or none), a start before 24:00:00, start < end, duration > 0, and not both
  // dated and on a weekday.
  bool isValid() const;
  // Whether the two events' recording times meet (touching counts), spills past midnight
  // included: the schedule's one overlap rule (event_overlap.h).
  bool isOverlappingEvent(const CRecordingEvent& other) const;

  // 0 Sunday to 6 Saturday, in the local time zone.
  static int dayOfWeek(platform::PlistDate date);
  // Local midnight at the start of the following day.
  static platform::PlistDate dateByAddingOneDay(platform::PlistDate date);

  platform::PlistDictionary settingsDictionary() const;
  // Takes each known key only when present; unknown keys are ignored.
  void loadSettingsFromDict(const platform::PlistDictionary& settings);

 private:
  std::string uuid_;
  std::optional<platform::PlistDate> date_;
  std::array<bool, 7> shouldRecordOnDay_{};
  bool alreadyScheduled_ = false;
  bool autoNameFile_ = false;
  double startTime_ = 0.0;
  double duration_ = 0.0;
  double endTime_ = 0.0;
  std::uint64_t deviceGUID_ = 0;
  std::optional<std::string> recordingName_;
  std::vector<capture::RecordingDestination> destinations_;
};

}  // namespace automation
