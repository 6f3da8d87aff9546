/*
 * Publishes one recording device and its schedule on the session bus through Qt D-Bus, and both
 * objects forward to the same RemoteCommandTarget. ScriptingDevice exposes the recording settings,
 * time codes, start, stop and pause, plus destination edits. ScriptingSchedule lists, inserts,
 * replaces and removes scheduled events. Values cross the bus as QVariantMaps, converted to and
 * from property-list dictionaries by the helpers in the anonymous namespace. Every change from the
 * bus passes the shared take checks first; a refusal is logged and, during a bus call, answered
 * with an error reply. ScriptingService registers the map-list type, publishes both objects and
 * the bus name in install, and unpublishes them in remove and on destruction.
 */
#include "recorder/scripting/scripting_service.h"

#include "platform/foundation/log_sink.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/remote_command_target.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "recorder/capture/values/take_checks.h"
#include "recorder/timecode/timing_utilities.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>

#include <cmath>

namespace scripting {
namespace {

using automation::CRecordingEvent;
using platform::PlistDictionary;
using platform::PlistValue;

QString q(const std::string& text) { return QString::fromStdString(text); }

// A value of a map from the bus as a property-list value: texts, booleans and numbers.
PlistValue plistFromVariant(const QVariant& value) {
  // Types without a case (lists, maps, float, byte arrays) give a null value, which
  // dictionaryFromMap then drops.
  switch (value.metaType().id()) {
    case QMetaType::Bool: return PlistValue(value.toBool());
    case QMetaType::QString: return PlistValue(value.toString().toStdString());
    case QMetaType::Double: return PlistValue(value.toDouble());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    // Signed types are widened to long long; unsigned types go to unsigned long long, so a value
    // above the signed range keeps its magnitude.
    case QMetaType::UChar: return PlistValue(static_cast<long long>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort: return PlistValue(static_cast<unsigned long long>(value.toULongLong()));
    default: return PlistValue();
  }
}

QVariant variantFromPlist(const PlistValue& value) {
  // Tried as text, then boolean, then integer, then real. Anything else gives an invalid QVariant,
  // which mapFromDictionary leaves out.
  if (const std::string* text = value.string()) return q(*text);
  if (const auto flag = value.boolean()) return *flag;
  if (value.isInteger()) {
    if (const auto i = value.integer()) return static_cast<qlonglong>(*i);
    // An integer with no signed form is read unsigned, and becomes 0 if it has neither form.
    return static_cast<qulonglong>(value.unsignedInteger().value_or(0));
  }
  if (const auto real = value.real()) return *real;
  return {};
}

QVariantMap mapFromDictionary(const PlistDictionary& dictionary) {
  QVariantMap map;
  for (const auto& [key, value] : dictionary) {
    const QVariant v = variantFromPlist(value);
    // Values with no bus form, such as nested dictionaries or arrays, are left out of the map.
    if (v.isValid()) map.insert(q(key), v);
  }
  return map;
}

PlistDictionary dictionaryFromMap(const QVariantMap& map) {
  PlistDictionary dictionary;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const PlistValue value = plistFromVariant(it.value());
    // Values that plistFromVariant could not convert are dropped silently, not refused.
    if (!value.isNull()) dictionary.set(it.key().toStdString(), value);
  }
  return dictionary;
}

// A list of maps as it arrives inside a map (a D-Bus argument) or as it was put there.
MapList mapListFromVariant(const QVariant& value) {
  // Arriving over the bus, the nested list is still a QDBusArgument and must be demarshalled with
  // qdbus_cast. A map built locally holds the MapList directly.
  if (value.canConvert<QDBusArgument>()) return qdbus_cast<MapList>(value.value<QDBusArgument>());
  return value.value<MapList>();
}

// The "String" keys mirror the numeric times for reading, and "date" appears only when the event
// has one. Days are numbered 1 to 7 on the bus and 0 to 6 in the event.
QVariantMap mapFromEvent(const CRecordingEvent& event) {
  QVariantMap map;
  map.insert("uuid", q(event.uuid()));
  map.insert("recordingName", q(event.recordingName().value_or(std::string())));
  map.insert("autoNameFile", event.autoNameFile());
  map.insert("startTime", event.startTime());
  map.insert("endTime", event.endTime());
  map.insert("duration", event.duration());
  map.insert("startTimeString", q(event.startTimeString()));
  map.insert("endTimeString", q(event.endTimeString()));
  map.insert("durationString", q(event.durationString()));
  if (event.date()) map.insert("date", event.date()->secondsSince1970);
  map.insert("dateString", q(event.dateString()));
  map.insert("daysString", q(event.daysString()));
  for (int day = 0; day < 7; ++day) map.insert(QString("shouldRecordOnDay%1").arg(day + 1), event.shouldRecordOnDay(day));
  MapList destinations;
  for (const auto& destination : event.destinations()) destinations.push_back(mapFromDictionary(destination.dictionary()));
  map.insert("destinations", QVariant::fromValue(destinations));
  map.insert("deviceGUID", static_cast<qulonglong>(event.deviceGUID()));
  return map;
}

// The event a map describes, read in the order of the dictionary form (start, end, duration);
// none, with the reason, when a key is unknown, a value has the wrong type or the schedule's
// event check (with the recorder's name rule) refuses it.
std::optional<CRecordingEvent> eventFromMap(const QVariantMap& map, const capture::RecordingNameRule& nameRule,
                                            QString* reason) {
  // These keys are accepted so that a map read from Events can be sent back as it is, but they are
  // never read.
  static const QStringList readOnly = {"startTimeString", "endTimeString", "durationString", "dateString", "daysString"};
  static const QStringList known = {"uuid", "recordingName", "autoNameFile", "startTime", "endTime", "duration",
                                    "date", "shouldRecordOnDay1", "shouldRecordOnDay2", "shouldRecordOnDay3",
                                    "shouldRecordOnDay4", "shouldRecordOnDay5", "shouldRecordOnDay6",
                                    "shouldRecordOnDay7", "destinations", "deviceGUID"};
  // Any other key refuses the whole event before anything is set, so a misspelt key is not lost
  // quietly.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!known.contains(it.key()) && !readOnly.contains(it.key())) {
      *reason = "unknown key \"" + it.key() + "\"";
      return std::nullopt;
    }
  }
  // An absent key gives nothing. A key present but not a number gives NaN, so the wrong value
  // reaches the event instead of being ignored.
  auto number = [&map](const char* key) -> std::optional<double> {
    if (!map.contains(key)) return std::nullopt;
    bool ok = false;
    const double value = map.value(key).toDouble(&ok);
    return ok ? std::optional(value) : std::optional<double>(std::nan(""));
  };
  CRecordingEvent event;
  if (map.contains("uuid")) event.setUuid(map.value("uuid").toString().toStdString());
  // Read as seconds since 1970, the same form mapFromEvent writes, so a date round-trips.
  if (const auto date = number("date")) event.setDate(platform::PlistDate{*date});
  for (int day = 0; day < 7; ++day) {
    const QString key = QString("shouldRecordOnDay%1").arg(day + 1);
    if (map.contains(key)) event.setShouldRecord(map.value(key).toBool(), day);
  }
  if (const auto v = number("startTime")) event.setStartTime(*v);
  if (const auto v = number("endTime")) event.setEndTime(*v);
  if (const auto v = number("duration")) event.setDuration(*v);
  // toULongLong yields 0 when the value does not convert, so an unreadable deviceGUID becomes 0.
  if (map.contains("deviceGUID")) event.setDeviceGUID(map.value("deviceGUID").toULongLong());
  if (map.contains("recordingName")) event.setRecordingName(map.value("recordingName").toString().toStdString());
  if (map.contains("autoNameFile")) event.setAutoNameFile(map.value("autoNameFile").toBool());
  if (map.contains("destinations")) {
    std::vector<capture::RecordingDestination> destinations;
    // Each map becomes a destination through its dictionary; values that cannot be converted are
    // already dropped.
    for (const QVariantMap& d : mapListFromVariant(map.value("destinations")))
      destinations.emplace_back(dictionaryFromMap(d));
    // Checked as given: the event keeps copies, and a copy keeps only one of several kinds.
    for (const auto& destination : destinations)
      if (const auto refusal = capture::destinationKindRefusal(destination)) {
        *reason = q(*refusal);
        return std::nullopt;
      }
    event.setDestinations(destinations);
  }
  // Last, the whole event goes through the schedule's event check with the caller's name rule, and
  // its reason is passed back unchanged.
  if (const auto refusal = automation::eventRefusal(event, nameRule)) {
    *reason = q(*refusal);
    return std::nullopt;
  }
  return event;
}

// A point in its own numbering (';' before the frames of a drop-frame point), as it can be set again.
QString pointText(const std::optional<TimeCodeRecordValue>& point) {
  // An unset point gives an empty string.
  if (!point) return {};
  return QString::fromStdString(
      timeCodeText(point->hours(), point->minutes(), point->seconds(), point->frames(), point->dropFrame()));
}

// The refusal is always logged, escaped. The error reply, named by a fixed prefix plus the reason
// word (for example IndexOutOfRange), goes out only during a bus call; a direct call only logs.
void sendError(QDBusContext& context, const char* reason, const QString& message) {
  platform::writeProblemToLogf("Scripting refused a change: {}", platform::escapeControlCharacters(message.toStdString()));
  if (context.calledFromDBus())
    context.sendErrorReply(QStringLiteral("com.quorvanmedia.Lumaphore.Error.") + reason, message);
}

}  // namespace

// ---- the device

ScriptingDevice::ScriptingDevice(automation::RemoteCommandTarget& device, QObject* parent)
    : QObject(parent), device_(device) {}

QString ScriptingDevice::recordingName() const { return q(device_.recordingName()); }
void ScriptingDevice::setRecordingName(const QString& name) {
  // A refused name leaves the current name unchanged. refuse returns void, so "return refuse(...)"
  // just ends the setter.
  if (const auto refusal = automation::recordingNameRefusal(device_, name.toStdString()))
    return refuse("InvalidRecordingName", q(*refusal));
  device_.setRecordingName(name.toStdString());
}
bool ScriptingDevice::autoNameRecordings() const { return device_.recordingSettings().autoNameRecordings(); }
void ScriptingDevice::setAutoNameRecordings(bool on) { device_.setAutoNameRecordings(on); }
double ScriptingDevice::movieDuration() const { return device_.recordingSettings().movieDuration(); }

void ScriptingDevice::setMovieDuration(double seconds) {
  // The message quotes the maximum from RecordingSettings; a refused duration leaves the old one
  // in place.
  if (!automation::isAcceptableMovieDuration(seconds))
    return refuse("IncorrectDuration", QString("a movie lasts from 1 s to %1 s, not %2")
                                           .arg(capture::RecordingSettings::kMaxMovieDuration)
                                           .arg(seconds));
  device_.setMovieDuration(seconds);
}

QString ScriptingDevice::quickTimeTitle() const { return q(device_.quickTimeTitle().value_or(std::string())); }
void ScriptingDevice::setQuickTimeTitle(const QString& title) {
  const std::string text = title.toStdString();
  if (const auto refusal = capture::movieTitleRefusal(text)) return refuse("InvalidTitle", q(*refusal));
  // An empty title, which movieTitleRefusal lets through, clears the title rather than storing an
  // empty one.
  device_.setQuickTimeTitle(text.empty() ? std::nullopt : std::optional(text));
}

MapList ScriptingDevice::destinations() const {
  MapList list;
  for (const auto& d : device_.recordingSettings().destinationsArray())
    if (d) list.push_back(mapFromDictionary(d->dictionary()));
  return list;
}

QStringList ScriptingDevice::destinationFiles() const {
  QStringList files;
  for (const auto& movie : device_.movies())
    if (!movie.path.empty()) files.push_back(q(movie.path));
  return files;
}

QStringList ScriptingDevice::filesOrFoldersDestination() const {
  QStringList out;
  for (const auto& d : device_.recordingSettings().destinationsArray()) {
    // Destinations with none of the four kinds are left out. A set file path is preferred over the
    // folder, and a destination with neither is skipped.
    if (!d || !(d->isHighRes() || d->isHighResReference() || d->isProxy() || d->isProxyReference())) continue;
    if (d->path()) out.push_back(q(*d->path()));
    else if (!d->folderPath().empty()) out.push_back(q(d->folderPath()));
  }
  return out;
}

double ScriptingDevice::recordedTime() const { return device_.recordedSeconds(); }
qlonglong ScriptingDevice::recordedFrames() const {
  // Seconds times rate, truncated: 10.5 s at 29.97 fps gives 314.685, reported as 314. A NaN or
  // infinite product reports 0.
  const double frames = device_.recordedSeconds() * device_.framesPerSecond();
  return std::isfinite(frames) ? static_cast<qlonglong>(frames) : 0;
}
QString ScriptingDevice::recordedTimecode() const { return q(device_.durationText(device_.recordedSeconds())); }
double ScriptingDevice::deviceTimecode() const { return device_.currentTimeCodeSeconds(); }
QString ScriptingDevice::deviceTimecodeString() const { return q(device_.currentTimeCodeText()); }
double ScriptingDevice::recordStartTimecode() const {
  // With no usable frame rate (0 or below), the start time code reads 0, and so does its text form
  // below.
  return device_.framesPerSecond() > 0 ? device_.startTimeCodeInSeconds() : 0.0;
}
QString ScriptingDevice::recordStartTimecodeString() const {
  return q(TimingUtilities::stringWithSeconds(recordStartTimecode(), device_.framesPerSecond(), device_.dropFrame()));
}
QString ScriptingDevice::captureInPoint() const { return pointText(device_.captureInPoint()); }
QString ScriptingDevice::captureOutPoint() const { return pointText(device_.captureOutPoint()); }
void ScriptingDevice::setCaptureInPoint(const QString& text) { setCapturePoint(true, text); }
void ScriptingDevice::setCaptureOutPoint(const QString& text) { setCapturePoint(false, text); }

void ScriptingDevice::setCapturePoint(bool in, const QString& text) {
  std::string why;
  // The device parses the deck text; on failure, why holds the reason, which is appended to the
  // quoted text.
  const auto value = device_.capturePointFromDeckText(text.toStdString(), &why);
  if (!value) return refuse("IncorrectTimeCode", "\"" + text + "\" " + QString::fromStdString(why));
  device_.setCapturePoint(in, *value);
}

bool ScriptingDevice::isRecording() const { return device_.isRecording(); }
double ScriptingDevice::framesPerSecond() const { return device_.framesPerSecond(); }
bool ScriptingDevice::dropFrame() const { return device_.dropFrame(); }
// Reports the same state as isRecording.
bool ScriptingDevice::isCapturing() const { return device_.isRecording(); }
bool ScriptingDevice::captureSucceeded() const { return device_.captureSucceeded(); }

void ScriptingDevice::StartRecording() {
  // Also refused while stopping, so a new take cannot begin before the last one has ended.
  if (device_.isRecording() || device_.isStopping())
    return refuse("AlreadyRecording", "a recording is under way or still stopping");
  device_.handleStartRecording();
  // The road tells the log why a take did not start.
  if (!device_.isRecording()) refuse("RecordingFailed", "the recording did not start (the log says why)");
}

void ScriptingDevice::StopRecording() {
  if (!device_.isRecording()) return refuse("NotRecording", "no recording is under way");
  device_.handleStopRecording();
}

void ScriptingDevice::PauseRecording() {
  if (!device_.isRecording()) return refuse("NotRecording", "no recording is under way");
  device_.pauseButtonPushed();
}

void ScriptingDevice::InsertDestination(int index, const QVariantMap& destination) {
  auto& list = device_.recordingSettings().destinationsArray();
  // An insert index may equal the size, which appends: with 3 destinations, places 0 to 3 are
  // accepted.
  if (index < 0 || static_cast<std::size_t>(index) > list.size())
    return refuse("IndexOutOfRange", QString("no place %1 among %2 destinations").arg(index).arg(list.size()));
  if (list.size() >= capture::kMaxDestinations)
    return refuse("TooManyDestinations", QString("a take has at most %1 destinations").arg(capture::kMaxDestinations));
  std::string reason;
  // The new destination goes through the same outside-value checks as other doors, and any refusal
  // is reported under IncorrectPath.
  auto made = automation::destinationsFromOutside({PlistValue(dictionaryFromMap(destination))}, &reason);
  if (!made) return refuse("IncorrectPath", q(reason));
  list.insert(list.begin() + index, made->front());
  // The list is edited in place, then the device is told it changed; the same holds for remove and
  // replace below.
  device_.destinationsChanged();
}

void ScriptingDevice::RemoveDestination(int index) {
  auto& list = device_.recordingSettings().destinationsArray();
  // Here the index must lie below the size.
  if (index < 0 || static_cast<std::size_t>(index) >= list.size())
    return refuse("IndexOutOfRange", QString("no destination %1 among %2").arg(index).arg(list.size()));
  list.erase(list.begin() + index);
  device_.destinationsChanged();
}

void ScriptingDevice::ReplaceDestination(int index, const QVariantMap& destination) {
  auto& list = device_.recordingSettings().destinationsArray();
  if (index < 0 || static_cast<std::size_t>(index) >= list.size())
    return refuse("IndexOutOfRange", QString("no destination %1 among %2").arg(index).arg(list.size()));
  std::string reason;
  auto made = automation::destinationsFromOutside({PlistValue(dictionaryFromMap(destination))}, &reason);
  if (!made) return refuse("IncorrectPath", q(reason));
  // Only the pointer in this list is replaced; settings copies holding the old destination object
  // keep it.
  list[static_cast<std::size_t>(index)] = made->front();
  device_.destinationsChanged();
}

void ScriptingDevice::refuse(const char* reason, const QString& message) { sendError(*this, reason, message); }

// ---- the schedule

ScriptingSchedule::ScriptingSchedule(automation::RemoteCommandTarget& device, QObject* parent)
    : QObject(parent), device_(device) {}

// May be null, and every caller checks for that.
automation::ScheduledEvents* ScriptingSchedule::events() { return device_.scheduledEvents(); }

int ScriptingSchedule::count() const {
  const auto* list = device_.scheduledEvents();
  return list ? static_cast<int>(list->size()) : 0;
}

MapList ScriptingSchedule::Events() {
  MapList out;
  if (const auto* list = events())
    for (const auto& event : list->events()) out.push_back(mapFromEvent(event));
  return out;
}

QVariantMap ScriptingSchedule::Event(int index) {
  const auto* list = events();
  // A refusal returns an empty map; over the bus, the caller sees the error reply instead.
  if (!list || index < 0 || static_cast<std::size_t>(index) >= list->size()) {
    refuse("IndexOutOfRange", QString("no scheduled recording %1").arg(index));
    return {};
  }
  return mapFromEvent(list->events()[static_cast<std::size_t>(index)]);
}

// Appends at count(); with no schedule, count is 0 and store refuses.
QString ScriptingSchedule::Insert(const QVariantMap& event) { return InsertAt(count(), event); }

QString ScriptingSchedule::InsertAt(int index, const QVariantMap& map) { return store(index, map, false); }

QString ScriptingSchedule::store(int index, const QVariantMap& map, bool replace) {
  auto* list = events();
  // An insert may use places up to the size, which appends; a replace only places below it. With 5
  // events, insert takes 0 to 5 and replace 0 to 4; with no schedule, every place is refused.
  const std::size_t limit = list ? list->size() + (replace ? 0 : 1) : 0;
  if (!list || index < 0 || static_cast<std::size_t>(index) >= limit) {
    refuse("IndexOutOfRange", QString("no place %1 in the schedule").arg(index));
    return {};
  }
  QString reason;
  // The name rule comes from the device, so the schedule takes the same names as the record road.
  auto event = eventFromMap(map, automation::recordingNameRule(device_), &reason);
  if (!event) {
    refuse("InvalidEvent", reason);
    return {};
  }
  const auto at = static_cast<std::size_t>(index);
  automation::ScheduleRefusal why = automation::ScheduleRefusal::None;
  // The list receives a copy of the event. Any refusal other than Full is reported as an overlap.
  if (!(replace ? list->replaceEvent(at, event->copy(), &why) : list->insertEvent(event->copy(), at, &why))) {
    if (why == automation::ScheduleRefusal::Full)
      refuse("ScheduleFull",
             QString("the schedule holds its most events (%1)").arg(static_cast<qulonglong>(automation::kMaximumScheduledEvents)));
    else
      refuse("Overlap", "the event overlaps another scheduled recording");
    return {};
  }
  // Read back from the list at that place, so the caller gets the identifier the schedule holds.
  return q(list->events()[at].uuid());
}

void ScriptingSchedule::RemoveAt(int index) {
  auto* list = events();
  if (!list || index < 0 || static_cast<std::size_t>(index) >= list->size())
    return refuse("IndexOutOfRange", QString("no scheduled recording %1").arg(index));
  list->removeAt(static_cast<std::size_t>(index));
  // The schedule is saved to the preferences after each removal.
  list->saveSchedulingEventsToPreferences();
}

QString ScriptingSchedule::ReplaceAt(int index, const QVariantMap& map) { return store(index, map, true); }

void ScriptingSchedule::refuse(const char* reason, const QString& message) { sendError(*this, reason, message); }

// ---- the service

ScriptingService::ScriptingService(automation::RemoteCommandTarget& device) : device_(device), schedule_(device) {
  // The map-list type must be registered before either object is published so it can be
  // marshalled.
  qDBusRegisterMetaType<MapList>();
}

// Unpublishes the objects if install succeeded.
ScriptingService::~ScriptingService() { remove(); }

bool ScriptingService::install(const std::string& busName) {
  // A second install changes nothing and returns true, even with another bus name.
  if (installed_) return true;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    platform::writeToLog("No session bus: scripting is off.");
    return false;
  }
  const auto options = QDBusConnection::ExportAllProperties | QDBusConnection::ExportScriptableSlots;
  // Both paths are unregistered on failure, so no half publication stays behind.
  if (!bus.registerObject(kDevicePath, &device_, options) || !bus.registerObject(kSchedulePath, &schedule_, options)) {
    platform::writeProblemToLogf("Could not publish the scripting objects on the session bus.");
    bus.unregisterObject(kDevicePath);
    bus.unregisterObject(kSchedulePath);
    return false;
  }
  // The name may be ours already (the editing project's name arrives under it too).
  if (!bus.registerService(q(busName))) {
    platform::writeProblemToLogf("Could not take the session-bus name {}: scripting is off.", busName);
    // The objects are withdrawn again, so they are never published without the name.
    bus.unregisterObject(kDevicePath);
    bus.unregisterObject(kSchedulePath);
    return false;
  }
  installed_ = true;
  return true;
}

void ScriptingService::remove() {
  // Resets installed_ afterward so a later install can publish again.
  if (!installed_) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  bus.unregisterObject(kDevicePath);
  bus.unregisterObject(kSchedulePath);
  installed_ = false;
}

}  // namespace scripting
