/*
 * Converts the console's scheduled-recording event to and from its property-list dictionary, and
 * to and from the fields of the two event editors. settingsDictionary starts from the wrapped
 * automation event's dictionary, drops its "Destinations" and "Auto Name File" keys, then writes
 * the movie folder and auto name. It then adds either the old editor's folder keys, when a
 * reference folder is set, or the destinations. loadSettingsFromDict reads the same keys, but a
 * dictionary holding "Destinations" leaves the old folder fields untouched. Editor times pass
 * through wrapDay so they stay within one day; the old editor clamps long durations, while
 * newerEditorProblem refuses them.
 */
#include "console/recording_event.h"

#include "console/destinations_table.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"

#include <fmt/format.h>

#include <cmath>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace console {

namespace {

constexpr double kSecondsPerDay = 86400.0;

const std::string* stringOf(const PlistDictionary& d, std::string_view key) {
  const PlistValue* v = d.find(key);
  return v ? v->string() : nullptr;
}

// Maps any number of seconds onto 0 up to 86400: fmod keeps the sign, so a negative remainder is
// moved up a day. For example, -3600 gives 82800 and 90000 gives 3600; NaN or infinity gives 0.
double wrapDay(double seconds) {
  if (!std::isfinite(seconds)) return 0.0;
  double s = std::fmod(seconds, kSecondsPerDay);
  if (s < 0) s += kSecondsPerDay;
  return s;
}

}  // namespace

CRecordingEvent::CRecordingEvent(const PlistDictionary& settings) { loadSettingsFromDict(settings); }

PlistDictionary CRecordingEvent::settingsDictionary() const {
  const PlistDictionary base = event_.settingsDictionary();
  PlistDictionary d;
  for (const auto& [key, value] : base) {
    // Both keys are written again below: auto name always, destinations only for an event without
    // a reference folder.
    if (key == "Destinations" || key == "Auto Name File") continue;
    // The name key goes out only when the event has a name.
    if (key == "Recording Name" && !event_.recordingName()) continue;
    d.set(key, value);
  }
  d.set("Movie Folder Path", PlistValue(_recordingFolderPath));
  d.set("Auto Name File", PlistValue(event_.autoNameFile()));
  if (_referenceMovieFolderPath) {
    // An event of the old editor: the folders of recorders below version 200.
    d.set("Reference Movie Folder Path", PlistValue(*_referenceMovieFolderPath));
    if (_selfContainedMovieFolderPath) d.set("Self-Contained Movie Folder Path", PlistValue(*_selfContainedMovieFolderPath));
    if (_rawStreamsFolderPath) d.set("Raw Streams Folder Path", PlistValue(*_rawStreamsFolderPath));
    d.set("Create Reference Movie", PlistValue(_createReferenceMovie));
    d.set("Create Self-Contained Movie", PlistValue(_createSelfContainedMovie));
  } else if (const PlistValue* destinations = base.find("Destinations")) {
    d.set("Destinations", *destinations);
  }
  return d;
}

void CRecordingEvent::loadSettingsFromDict(const PlistDictionary& s) {
  event_.loadSettingsFromDict(s);
  if (const auto* v = stringOf(s, "Movie Folder Path")) _recordingFolderPath = *v;
  // A dictionary with destinations is of the newer form: the old folder paths and movie kinds are
  // not read and keep their earlier values.
  if (s.contains("Destinations")) return;
  if (const auto* v = stringOf(s, "Reference Movie Folder Path")) _referenceMovieFolderPath = *v;
  if (const auto* v = stringOf(s, "Self-Contained Movie Folder Path")) _selfContainedMovieFolderPath = *v;
  if (const auto* v = stringOf(s, "Raw Streams Folder Path")) _rawStreamsFolderPath = *v;
  if (const PlistValue* v = s.find("Create Reference Movie")) _createReferenceMovie = v->toBool();
  if (const PlistValue* v = s.find("Create Self-Contained Movie")) _createSelfContainedMovie = v->toBool();
}

std::string CRecordingEvent::XMLDictionaryDataForRecordingEvent() const {
  return platform::writePlist(PlistValue(settingsDictionary()));
}

// ---- Times ----------------------------------------------------------------------------------

double secondsOfDay(QTime pickerTime) {
  // The integer division drops milliseconds: 08:30:15.900 gives 30615. An invalid time counts as
  // midnight.
  return pickerTime.isValid() ? static_cast<double>(pickerTime.msecsSinceStartOfDay() / 1000) : 0.0;
}

// Wrapping first keeps the int cast within one day, so 90000 seconds shows as 01:00:00; fractions
// of a second are truncated.
QTime pickerTimeFor(double seconds) { return QTime::fromMSecsSinceStartOfDay(static_cast<int>(wrapDay(seconds)) * 1000); }

platform::PlistDate noonOf(QDate day) {
  // Noon in the console's own time zone, not in UTC.
  const QDateTime noon(day, QTime(12, 0), Qt::LocalTime);
  return platform::PlistDate{static_cast<double>(noon.toMSecsSinceEpoch()) / 1000.0};
}

QDate localDayOf(platform::PlistDate date) {
  // Rounding to whole milliseconds before going back to a local calendar day.
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)), Qt::LocalTime)
      .date();
}

// ---- Editors --------------------------------------------------------------------------------

EventEditorFields editorFieldsFor(const CRecordingEvent& e) {
  EventEditorFields f;
  const auto& ev = e.event();
  f.oneDate = ev.date().has_value();
  // An event without a date fills the date tab with today.
  f.date = ev.date() ? localDayOf(*ev.date()) : QDate::currentDate();
  for (int d = 0; d < 7; ++d) f.days[static_cast<std::size_t>(d)] = ev.shouldRecordOnDay(d);
  // Times are wrapped so the pickers only ever get times of one day.
  f.start = wrapDay(ev.startTime());
  f.duration = wrapDay(ev.duration());
  f.end = wrapDay(ev.endTime());
  f.name = ev.recordingName().value_or("");
  f.autoName = ev.autoNameFile();
  f.selfContainedFolder = e.selfContainedMovieFolderPath().value_or("");
  f.rawStreamsFolder = e.rawStreamsFolderPath().value_or("");
  f.referenceFolder = e.referenceMovieFolderPath().value_or("");
  f.createReference = e.createReferenceMovie();
  f.createSelfContained = e.createSelfContainedMovie();
  for (const auto& destination : ev.destinations()) f.destinations.emplace_back(destination.dictionary());
  return f;
}

// Start 82800 (23:00) plus a duration of 7200 gives an end of 3600 (01:00): the event runs past
// midnight.
void startOrDurationChanged(EventEditorFields& f) { f.end = wrapDay(f.start + f.duration); }

// End 3600 minus start 82800 is -79200, which wraps to a duration of 7200.
void endChanged(EventEditorFields& f) { f.duration = wrapDay(f.end - f.start); }

namespace {

bool anyDay(const EventEditorFields& f) {
  for (bool d : f.days)
    if (d) return true;
  return false;
}

void updateDaysAndTimes(CRecordingEvent& event, const EventEditorFields& f) {
  auto& ev = event.event();
  // A one-date event clears every weekday flag, and a weekday event clears the date. Only start
  // and duration reach the event; the end field is never written.
  if (f.oneDate) {
    ev.setDate(noonOf(f.date));
    for (int d = 0; d < 7; ++d) ev.setShouldRecord(false, d);
  } else {
    ev.setDate(std::nullopt);
    for (int d = 0; d < 7; ++d) ev.setShouldRecord(f.days[static_cast<std::size_t>(d)], d);
  }
  ev.setStartTime(f.start);
  ev.setDuration(f.duration);
}

}  // namespace

std::string oldEditorWarning(const EventEditorFields& f) {
  std::string warning;
  if (!f.oneDate && !anyDay(f)) warning += "No days selected";
  if (f.duration == 0) warning += "\nThe recording duration can not be equal to zero";
  // A reference movie needs both the elementary audio/video folder and the reference folder.
  if (f.createReference) {
    if (f.rawStreamsFolder.empty()) warning += "\nPlease select an Elementary Audio/Video folder";
    if (f.referenceFolder.empty()) warning += "\nPlease select a Reference Movie Folder";
  }
  if (f.createSelfContained && f.selfContainedFolder.empty()) warning += "\nPlease select a Self-contained Movie Folder";
  return warning;
}

void updateEventFromOldEditor(CRecordingEvent& event, const EventEditorFields& f) {
  // Only the copy is clamped: a duration of 50000 becomes 43200, and the caller's fields are
  // unchanged.
  EventEditorFields clamped = f;
  // The recorder takes no event longer than 12 hours.
  if (clamped.duration > kLongestEvent) clamped.duration = kLongestEvent;
  updateDaysAndTimes(event, clamped);
  event.event().setRecordingName(f.name);
  event.setSelfContainedMovieFolder(f.selfContainedFolder);
  event.setElementaryAudioVideoFolder(f.rawStreamsFolder);
  // Empty editor folders are stored as empty strings, not as absent values. After this update the
  // event always has a reference folder, so its dictionary carries the old folder keys instead of
  // destinations.
  event.setReferenceMovieFolder(f.referenceFolder);
  event.setCreateReferenceMovie(f.createReference);
  event.setCreateSelfContainedMovie(f.createSelfContained);
}

std::optional<EditorProblem> newerEditorProblem(const EventEditorFields& f) {
  // Destination problems come first and get an "OK" button; the editor's own checks below get
  // "Modify".
  if (auto problem = DestinationsTable(f.destinations).problem())
    return EditorProblem{problem->title, problem->text, "OK"};
  if (!f.oneDate && !anyDay(f)) return EditorProblem{"Warning!", "No days selected", "Modify"};
  // The zero check comes before the 10-second minimum, so a zero duration gets its own text.
  if (f.duration == 0) return EditorProblem{"Warning!", "The recording duration can not be equal to zero", "Modify"};
  if (f.duration < kShortestEvent) return EditorProblem{"Warning!", "The event cannot be shorter than 10 seconds.", "Modify"};
  if (f.duration > kLongestEvent) return EditorProblem{"Warning!", "The event cannot be longer than 12 hours.", "Modify"};
  return std::nullopt;
}

void updateEventFromNewerEditor(CRecordingEvent& event, const EventEditorFields& f) {
  updateDaysAndTimes(event, f);
  auto& ev = event.event();
  ev.setAutoNameFile(f.autoName);
  ev.setRecordingName(f.name);
  std::vector<capture::RecordingDestination> destinations;
  for (const PlistValue& v : f.destinations)
    if (const PlistDictionary* d = v.dictionary()) destinations.emplace_back(*d);
  ev.setDestinations(destinations);
  ev.setAlreadyScheduled(false);
}

}  // namespace console
