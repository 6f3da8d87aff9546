#pragma once
// The schedule: the process-wide list of scheduled recordings, kept in the user defaults under
// "Scheduling Events", with the bulk edits of the remote interpreter and the schedule XML files
// (root element "scheduledrecordings"). Every change of the list is announced on the default
// notification centre as kScheduleEventsChangedNotification, so the scheduling window follows.
// Main thread only.
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "recorder/automation/values/recording_event.h"
#include "recorder/capture/values/take_checks.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation {

inline constexpr const char* kScheduleEventsChangedNotification = "Schedule Events Changed";
inline constexpr const char* kSchedulingEventsKey = "Scheduling Events";
// The longest and the shortest event the schedule takes, in seconds (12 h, 10 s).
inline constexpr double kMaximumEventDuration = 43200.0;
inline constexpr double kMinimumEventDuration = 10.0;

// Why an event may not enter the schedule (from a file, the network, a script or a window), or
// nullopt when it may: a start time of day (below 24:00:00), a duration of 10 s to 12 h (an end
// below the start runs past midnight), not both dated and on a weekday, and eventTakeRefusal.
std::optional<std::string> eventRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule);
// What the event's take would be made of, the part of the check that events stored earlier (the
// user defaults) pass too: unless it is named automatically, a recording name the record road takes
// (nameRule: the recorder's rule; capture::recordingNameRefusal), and a destination list the
// shared destination check takes (capture::destinationListRefusal; folders stored earlier may be
// missing for now, presence).
std::optional<std::string> eventTakeRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule,
                                            capture::FolderPresence presence);

class ScheduledEvents {
 public:
  // defaults null: the process-wide standard user defaults, looked up at each use.
  explicit ScheduledEvents(std::shared_ptr<platform::UserDefaults> defaults = {});

  // The recorder's recording-name rule, which every event that enters the list passes (the
  // application gives the main controller's); without one only empty names are refused.
  void setRecordingNameRule(capture::RecordingNameRule rule) { nameRule_ = std::move(rule); }
  const capture::RecordingNameRule& recordingNameRule() const { return nameRule_; }
  // eventRefusal with this list's name rule.
  std::optional<std::string> refusalOf(const CRecordingEvent& event) const { return eventRefusal(event, nameRule_); }

  const std::vector<CRecordingEvent>& events() const { return events_; }
  std::size_t size() const { return events_.size(); }
  // The first event with that identifier, or null.
  CRecordingEvent* eventWithUuid(std::string_view uuid);
  const CRecordingEvent* eventWithUuid(std::string_view uuid) const;
  // Replaces the list (no save) and announces the change.
  void setEvents(std::vector<CRecordingEvent> events);
  // Appends without any check (no save) and announces the change.
  void append(CRecordingEvent event);
  // Removes the event at index (no save) and announces the change.
  void removeAt(std::size_t index);
  void announceChange();

  // Writes "Scheduling Events" and synchronises the user defaults; false when they could not
  // be written.
  bool saveSchedulingEventsToPreferences();
  // When "Scheduling Events" exists, the list becomes one event per stored dictionary, in order;
  // an event whose take no door would let in (eventTakeRefusal) is logged and left out.
  void readSchedulingEventsFromPreferences();

  // Removes the first event with that identifier, if any; announces; saves.
  void removeScheduleEventWithUuid(std::string_view uuid);
  // Replaces the event with the same identifier in place, or appends it; refused (false, list
  // unchanged) when two events of the result would overlap. Announces and saves on success.
  bool editScheduleEvent(const CRecordingEvent& event);
  // Empties the list, announces, saves.
  void clearSchedulingEvents();
  // Inserts the event before index (the end when index is the count), or replaces the event at
  // index: refused (false, list unchanged) when the index is beyond the list or two events of the
  // result would overlap. Announces and saves on success. An inserted event whose identifier is
  // taken gets a new one.
  bool insertEvent(CRecordingEvent event, std::size_t index);
  bool replaceEvent(std::size_t index, CRecordingEvent event);

  // Writes the schedule XML file, replacing any file there in one step. False with a reason
  // when it could not be written.
  bool writeSchedulingEventsToXMLFile(const std::string& path, std::string* error = nullptr) const;
  // Reads a schedule XML file into the list; the list changes only when the whole file is
  // accepted. Failures are logged always and shown as alerts unless silent.
  bool readSchedulingEventsFromXMLFile(const std::string& path, bool silent);
  // The same with the file's bytes already read (empty: the file was not readable).
  bool readSchedulingEventsFromXMLData(std::string_view bytes, bool silent);
  // The schedule XML file's bytes for the list.
  std::string schedulingEventsXML() const;

 private:
  std::shared_ptr<platform::UserDefaults> defaults() const;

  std::shared_ptr<platform::UserDefaults> defaults_;
  capture::RecordingNameRule nameRule_;
  std::vector<CRecordingEvent> events_;
};

// True when two events of the list overlap (each later event tested against every earlier one).
bool anyEventsOverlap(const std::vector<CRecordingEvent>& events);

// The schedule file of a list, and the "event" element of one event.
platform::XmlDocument scheduleXmlDocument(const std::vector<CRecordingEvent>& events);
platform::XmlElement eventXmlElement(const CRecordingEvent& event);
// The dictionary form (the keys of CRecordingEvent) of an "event" element's children; elements
// with other names are ignored.
platform::PlistDictionary eventDictionaryFromXml(const platform::XmlElement& event);

// The reading rules of the schedule file's texts.
// A time: its decimal digits, one to six, read in pairs from the right as seconds, minutes and
// hours; anything else gives none.
std::optional<double> scheduleTimeFromText(std::string_view text);
// A boolean: after leading white space, an optional sign and leading zeros, true when the text
// starts with Y, y, T, t or a digit 1 to 9.
bool scheduleBoolFromText(std::string_view text);
// A date "yyyy-MM-dd" (exactly 10 characters) as local midnight of that day, else none.
std::optional<platform::PlistDate> scheduleDateFromText(std::string_view text);
// A decimal 64-bit integer after optional white space and sign; none when there is no digit.
std::optional<std::uint64_t> scheduleDeviceFromText(std::string_view text);

// What "the beep sounds" does in the schedule's refusals: the application installs the system
// beep (nothing by default).
void setScheduleBeepHandler(std::function<void()> handler);
void scheduleBeep();

}  // namespace automation
