#pragma once
// The console's form of a scheduled recording: the recorder's event (identifier, date or weekdays,
// times of day, name, automatic naming, destinations) plus the folders that recorders of protocol
// versions below 200 use. Its dictionary is what SETSCHEDULEDRECORDING sends and the
// SCHEDULEDRECORDING reply holds. Also what the two event editors do with their fields: the
// checks before sending and the update of the event.
#include "platform/foundation/plist.h"
#include "recorder/automation/values/recording_event.h"

#include <QDate>
#include <QDateTime>

#include <array>
#include <optional>
#include <string>

namespace console {

class CRecordingEvent {
 public:
  // A new identifier, no date, no weekday, times 0, the movie folder "/".
  CRecordingEvent() = default;
  // Every key applied only when present; a dictionary that is not one gives a new event.
  explicit CRecordingEvent(const platform::PlistDictionary& settings);

  automation::CRecordingEvent& event() { return event_; }
  const automation::CRecordingEvent& event() const { return event_; }
  const std::string& uuid() const { return event_.uuid(); }

  const std::string& recordingFolderPath() const { return _recordingFolderPath; }
  void setRecordingFolderPath(std::string path) { _recordingFolderPath = std::move(path); }
  bool createReferenceMovie() const { return _createReferenceMovie; }
  void setCreateReferenceMovie(bool on) { _createReferenceMovie = on; }
  bool createSelfContainedMovie() const { return _createSelfContainedMovie; }
  void setCreateSelfContainedMovie(bool on) { _createSelfContainedMovie = on; }
  const std::optional<std::string>& referenceMovieFolderPath() const { return _referenceMovieFolderPath; }
  void setReferenceMovieFolder(std::optional<std::string> path) { _referenceMovieFolderPath = std::move(path); }
  const std::optional<std::string>& selfContainedMovieFolderPath() const { return _selfContainedMovieFolderPath; }
  void setSelfContainedMovieFolder(std::optional<std::string> path) { _selfContainedMovieFolderPath = std::move(path); }
  const std::optional<std::string>& rawStreamsFolderPath() const { return _rawStreamsFolderPath; }
  void setElementaryAudioVideoFolder(std::optional<std::string> path) { _rawStreamsFolderPath = std::move(path); }

  // The wire form: "UUID", "Date" (one-date events), the seven day flags, "Start Time",
  // "End Time", "Duration", "Device GUID", "Recording Name", "Movie Folder Path",
  // "Auto Name File", then the old editor's five folder keys when the event has a reference movie
  // folder, else "Destinations". Missing values are left out.
  platform::PlistDictionary settingsDictionary() const;
  void loadSettingsFromDict(const platform::PlistDictionary& settings);
  // The dictionary as XML property-list text.
  std::string XMLDictionaryDataForRecordingEvent() const;

  // Table texts: the date, the weekday letters ("-" for a day off; a one-date event shows its
  // date), the start and end times of day.
  std::string dateString() const { return event_.dateString(); }
  std::string daysString() const { return event_.daysString("SMTWTFS"); }
  std::string startTimeString() const { return event_.startTimeString(); }
  std::string endTimeString() const { return event_.endTimeString(); }

 private:
  automation::CRecordingEvent event_;
  std::string _recordingFolderPath = "/";
  bool _createReferenceMovie = false;
  bool _createSelfContainedMovie = false;
  std::optional<std::string> _referenceMovieFolderPath;
  std::optional<std::string> _selfContainedMovieFolderPath;
  std::optional<std::string> _rawStreamsFolderPath;
};

// Times in the editors. A picker shows a time of day; an event's times are seconds of the day.
// Neither direction goes through an offset from GMT (today's or the date's), so an event on the
// other side of a daylight-saving change, or at a clock time the change skips, keeps its time.
double secondsOfDay(QTime pickerTime);
QTime pickerTimeFor(double secondsOfDay);
// A one-date event's date as sent: noon of that day, so a recorder up to 11 hours away in another
// time zone reads the same calendar day.
platform::PlistDate noonOf(QDate day);
QDate localDayOf(platform::PlistDate date);

// What an event editor holds.
struct EventEditorFields {
  bool oneDate = false;  // the date tab is shown (else the weekday tab)
  QDate date;
  std::array<bool, 7> days{};  // Sunday first
  double start = 0, duration = 0, end = 0;  // seconds of the day
  std::string name;
  bool autoName = false;
  // The old editor's folders and movie kinds.
  std::string selfContainedFolder, rawStreamsFolder, referenceFolder;
  bool createReference = false, createSelfContained = false;
  // The newer editor's destinations.
  platform::PlistArray destinations;
};

// An editor's fields filled from an event.
EventEditorFields editorFieldsFor(const CRecordingEvent& event);

// Picker changes: start or duration set the end to start + duration; the end sets the duration.
void startOrDurationChanged(EventEditorFields& fields);
void endChanged(EventEditorFields& fields);

// The old editor's warning text for OK ("" when the event can be sent).
std::string oldEditorWarning(const EventEditorFields& fields);
// The old editor's update: longer than 12 hours becomes 12 hours.
void updateEventFromOldEditor(CRecordingEvent& event, const EventEditorFields& fields);

// A check of the newer editor that failed: the alert's title, text and button.
struct EditorProblem {
  std::string title;
  std::string text;
  std::string button;
};
// In order: the destination checks, no weekday, a zero duration, and the recorder's own limits
// (10 s to 12 h), so the editor never sends an event the recorder would refuse.
std::optional<EditorProblem> newerEditorProblem(const EventEditorFields& fields);
void updateEventFromNewerEditor(CRecordingEvent& event, const EventEditorFields& fields);

// The recorder's limits of an event's duration.
inline constexpr double kShortestEvent = 10.0;
inline constexpr double kLongestEvent = 43200.0;

}  // namespace console
