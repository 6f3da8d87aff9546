#pragma once
// The schedule: the process-wide list of scheduled recordings, with the bulk edits of the remote
// interpreter and the schedule XML files (root element "scheduledrecordings"). Every change of the
// list is announced on the default notification centre as kScheduleEventsChangedNotification, so
// the scheduling window follows. Main thread only.
//
// The list is stored in a file of its own beside the user defaults ("<defaults>.schedule.plist",
// the array of the events' dictionaries that the defaults key "Scheduling Events" held), written
// off the main thread; a list still under that key is moved there once.
//
// The schedule holds at most kMaximumScheduledEvents events; every door that adds events refuses
// beyond it. The overlap rule is event_overlap.h's: a new or changed event is checked against the
// others, so an old conflict in a stored list (written by hand, or by an older version) refuses
// no unrelated change; it is logged once when the list is read.
#include "platform/foundation/background_queue.h"
#include "platform/foundation/list_file.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/xml.h"
#include "recorder/automation/values/recording_event.h"
#include "recorder/capture/values/take_checks.h"

#include <cstdint>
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
// The most events the schedule holds: a recording every hour of every day for more than a year,
// or every ten minutes of a week ten times over.
inline constexpr std::size_t kMaximumScheduledEvents = 10000;

// Why an edit of the list was refused.
enum class ScheduleRefusal { None, Overlap, Full, NoSuchPlace };

// What an import of a schedule file makes of the list, worked out without touching it.
struct ScheduleImport {
  bool accepted = false;
  // When refused: the alert (shown unless silent) and the log line.
  std::string alertTitle, alertMessage, logLine;
  std::vector<CRecordingEvent> events;  // the new list
};

// Why an event may not enter the schedule (from a file, the network, a script or a window), or
// nullopt when it may: a start time of day (below 24:00:00), a duration of 10 s to 12 h (an end
// below the start runs past midnight), not both dated and on a weekday, and eventTakeRefusal
// (presence: whether its folders must be there now; events stored earlier need not).
std::optional<std::string> eventRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule,
                                        capture::FolderPresence presence = capture::FolderPresence::Required);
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
  // Waits for an import under way and for the saves handed over.
  ~ScheduledEvents();
  ScheduledEvents(const ScheduledEvents&) = delete;
  ScheduledEvents& operator=(const ScheduledEvents&) = delete;

  // The recorder's recording-name rule, which every event that enters the list passes (the
  // application gives the main controller's); without one only empty names are refused.
  void setRecordingNameRule(capture::RecordingNameRule rule) { nameRule_ = std::move(rule); }
  const capture::RecordingNameRule& recordingNameRule() const { return nameRule_; }
  // eventRefusal with this list's name rule.
  std::optional<std::string> refusalOf(const CRecordingEvent& event) const { return eventRefusal(event, nameRule_); }

  // The list (once a read of the stored list under way is in: every use waits for it).
  const std::vector<CRecordingEvent>& events() const { return list(); }
  std::size_t size() const { return list().size(); }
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

  // Saves the list to its file, off the main thread; done (on the main thread, when given) says
  // whether the file then holds it.
  void saveSchedulingEventsToPreferences(std::function<void(bool)> done = {});
  // Waits until the saves handed over are written; true when the file holds the list.
  bool flushSchedulingEvents();
  // When a stored list exists, the list becomes one event per stored dictionary, in order. Two
  // stored events that overlap are logged (both named); an event whose take no door would let in
  // (eventTakeRefusal) is logged and left out. The list is read and checked off the main thread:
  // every use of the list meanwhile waits until it is in, so none sees it empty or in part.
  void readSchedulingEventsFromPreferences();
  // The file the list is stored in (empty: the defaults hold it).
  const std::string& storagePath() const { return store().path(); }

  // Removes the first event with that identifier, if any; announces; saves.
  void removeScheduleEventWithUuid(std::string_view uuid);
  // Replaces the event with the same identifier in place, or appends it; refused (false, list
  // unchanged, why set when given) when it would overlap another event or the list is full.
  // Announces and saves on success.
  bool editScheduleEvent(const CRecordingEvent& event, ScheduleRefusal* why = nullptr);
  // Empties the list, announces, saves.
  void clearSchedulingEvents();
  // Inserts the event before index (the end when index is the count), or replaces the event at
  // index: refused (false, list unchanged, why set when given) when the index is beyond the list,
  // the event would overlap another or an insertion would pass the bound. Announces and saves on
  // success. An inserted event whose identifier is taken gets a new one.
  bool insertEvent(CRecordingEvent event, std::size_t index, ScheduleRefusal* why = nullptr);
  bool replaceEvent(std::size_t index, CRecordingEvent event, ScheduleRefusal* why = nullptr);

  // Writes the schedule XML file, replacing any file there in one step. False with a reason
  // when it could not be written.
  bool writeSchedulingEventsToXMLFile(const std::string& path, std::string* error = nullptr) const;
  // Reads a schedule XML file into the list; the list changes only when the whole file is
  // accepted. Failures are logged always and shown as alerts unless silent.
  bool readSchedulingEventsFromXMLFile(const std::string& path, bool silent);
  // The same with the file's bytes already read (empty: the file was not readable).
  bool readSchedulingEventsFromXMLData(std::string_view bytes, bool silent);
  // The same without alerts, parsed and checked off the main thread: done is called on the main
  // thread once the list has changed and is stored (true), or the file was refused (false).
  // Imports run one after another; an edit made meanwhile is kept (the file is applied again to
  // the list as it then is).
  void importXMLDataInBackground(std::string bytes, std::function<void(bool)> done);
  // The same with the file read off the main thread too: read gives its bytes (none: not readable).
  // alerts: the refusal (its reason) or the success is told in an alert too.
  void importXMLFileInBackground(std::function<std::optional<std::string>()> read, std::function<void(bool)> done,
                                 bool alerts = false);
  // The schedule window's import: the file at path (at most 64 MiB) read, parsed and checked off
  // the main thread as above, with alerts unless silent; done, when given, as above.
  void importXMLFileAtPathInBackground(const std::string& path, bool silent, std::function<void(bool)> done = {});
  // True while a background import runs or waits (from its start until its done is called).
  bool importing() const { return imports_.any(); }
  // The schedule XML file's bytes for the list.
  std::string schedulingEventsXML() const;

 private:
  std::shared_ptr<platform::UserDefaults> defaults() const;
  // Applies an accepted import and saves the list (saved, when given, as the save's done), or
  // tells the refusal; alerts unless silent.
  bool finishImport(ScheduleImport import, bool silent, std::function<void(bool)> saved = {});
  bool refuseEdit(ScheduleRefusal reason, ScheduleRefusal* why);
  void startBackgroundImport(std::shared_ptr<platform::BytesOnce> source, std::function<void(bool)> done, bool alerts);
  std::vector<CRecordingEvent> copyOfEvents() const;
  // The file of the defaults in use (made again when other defaults are in use).
  platform::ListFile& store() const;
  // The events, once a read of the stored list under way is in (events_ itself: only list()).
  std::vector<CRecordingEvent>& list() const;
  // The stored list read and checked (none when nothing is stored).
  using LoadedEvents = std::optional<std::vector<CRecordingEvent>>;
  using PendingLoad = platform::PendingResult<LoadedEvents>;
  void takeLoadedEvents() const;

  std::shared_ptr<platform::UserDefaults> defaults_;
  capture::RecordingNameRule nameRule_;
  mutable std::vector<CRecordingEvent> events_;
  // A read of the stored list whose events are not in yet.
  mutable std::shared_ptr<PendingLoad> loading_;
  // Counts the changes of the list, so that a background import sees whether it changed meanwhile.
  std::uint64_t generation_ = 0;
  // Background imports started and not yet done.
  platform::JobsUnderWay imports_;
  mutable std::shared_ptr<platform::ListFile> store_;
  // Cleared when this object goes: work finishing on other threads then leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  platform::BackgroundQueue importer_;
};

// Applies a schedule file to a list: the update behaviours, the bound, the overlap rule (events
// the file adds or changes against every other event) and the rules of the scheduling window.
// Needs no main thread. nameRule: the recorder's recording-name rule (eventRefusal).
ScheduleImport prepareScheduleImport(std::string_view bytes, std::vector<CRecordingEvent> working,
                                     const capture::RecordingNameRule& nameRule);

// A line for the log that names two events ("name" (uuid)).
std::string describeEventPair(const CRecordingEvent& a, const CRecordingEvent& b);

// True when two events of the list overlap.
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
