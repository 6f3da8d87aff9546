#include "recorder/automation/scheduling/scheduled_events.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/unique_id.h"
#include "platform/ui/alert_presenter.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>

namespace automation {
namespace {

// A schedule file is a few kilobytes per event; anything larger than this is not one.
constexpr std::size_t kMaximumScheduleFileBytes = 64u * 1024u * 1024u;

std::mutex& beepMutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& beepHandler() {
  static std::function<void()> handler;
  return handler;
}

void showAlert(const std::string& title, const std::string& message) {
  platform::Alert alert;
  alert.title = title;
  alert.message = message;
  alert.buttons = {"OK"};
  platform::presentAlert(alert);
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

std::string dateText(const CRecordingEvent& event) {
  if (!event.date()) return {};
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(
      static_cast<qint64>(std::llround(event.date()->secondsSince1970 * 1000.0)), Qt::LocalTime);
  return local.date().toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

}  // namespace

void setScheduleBeepHandler(std::function<void()> handler) {
  std::lock_guard lock(beepMutex());
  beepHandler() = std::move(handler);
}

void scheduleBeep() {
  std::function<void()> handler;
  {
    std::lock_guard lock(beepMutex());
    handler = beepHandler();
  }
  if (handler) handler();
}

// ---- texts of the schedule file ----

std::optional<double> scheduleTimeFromText(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  digits.insert(0, 6 - digits.size(), '0');
  const int hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  const int seconds = (digits[4] - '0') * 10 + (digits[5] - '0');
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

bool scheduleBoolFromText(std::string_view text) {
  text = trimLeft(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char c = text.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<platform::PlistDate> scheduleDateFromText(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  const QDate day = QDate::fromString(QString::fromUtf8(text.data(), 10), QStringLiteral("yyyy-MM-dd"));
  if (!day.isValid()) return std::nullopt;
  return platform::PlistDate{static_cast<double>(day.startOfDay(Qt::LocalTime).toMSecsSinceEpoch()) / 1000.0};
}

std::optional<std::uint64_t> scheduleDeviceFromText(std::string_view text) {
  text = trimLeft(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // A decimal scan into a signed 64-bit integer: values out of range stop at its limits.
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  return negative ? (~magnitude + 1) : magnitude;
}

// ---- XML forms ----

platform::XmlElement eventXmlElement(const CRecordingEvent& event) {
  platform::XmlElement e("event");
  e.add("uuid", event.uuid());
  e.add("updatebehavior", "replaceoradd");
  if (!event.autoNameFile()) e.add("recordingname", event.recordingName().value_or(std::string()));
  e.add("autonamerecording", event.autoNameFile() ? "1" : "0");
  e.add("starttime", event.startTimeString());
  e.add("endtime", event.endTimeString());
  e.add("duration", event.durationString());
  e.add("date", dateText(event));
  std::string flags;
  for (int day = 0; day < 7; ++day) flags += event.shouldRecordOnDay(day) ? '1' : '0';
  e.add("weeklyflags", flags);
  e.add("device", fmt::format("{}", static_cast<std::int64_t>(event.deviceGUID())));
  auto& destinations = e.add("destinations");
  for (const auto& destination : event.destinations()) destinations.add(destination.xmlElement());
  return e;
}

platform::XmlDocument scheduleXmlDocument(const std::vector<CRecordingEvent>& events) {
  platform::XmlDocument doc;
  doc.root.name = "scheduledrecordings";
  for (const auto& event : events) doc.root.add(eventXmlElement(event));
  return doc;
}

platform::PlistDictionary eventDictionaryFromXml(const platform::XmlElement& event) {
  platform::PlistDictionary d;
  for (const auto& child : event.children) {
    const std::string& name = child.name;
    const std::string& text = child.text;
    if (name == "uuid") {
      if (!text.empty()) d.set("UUID", platform::PlistValue(text));
    } else if (name == "recordingname") {
      d.set("Recording Name", platform::PlistValue(text));
    } else if (name == "autonamerecording") {
      d.set("Auto Name File", platform::PlistValue(scheduleBoolFromText(text)));
    } else if (name == "starttime" || name == "endtime" || name == "duration") {
      if (const auto seconds = scheduleTimeFromText(text)) {
        const char* key = name == "starttime" ? "Start Time" : name == "endtime" ? "End Time" : "Duration";
        d.set(key, platform::PlistValue(*seconds));
      }
    } else if (name == "date") {
      if (const auto date = scheduleDateFromText(text)) d.set("Date", platform::PlistValue(*date));
    } else if (name == "weeklyflags") {
      if (text.size() == 7)
        for (int day = 0; day < 7; ++day)
          d.set(fmt::format("Should Record On Day {}", day), platform::PlistValue(text[static_cast<std::size_t>(day)] == '1'));
    } else if (name == "device") {
      if (const auto device = scheduleDeviceFromText(text))
        d.set("Device GUID", platform::PlistValue(static_cast<unsigned long long>(*device)));
    } else if (name == "destinations") {
      platform::PlistArray destinations;
      for (const auto& destination : child.children)
        destinations.emplace_back(capture::RecordingDestination::fromXmlElement(destination).dictionary());
      d.set("Destinations", platform::PlistValue(std::move(destinations)));
    }
  }
  return d;
}

// ---- overlaps ----
//
// Each event becomes the spans of time it records: a dated event one span on the calendar, a
// weekly event one span on each of its days of the week. Spans are sorted by start, and each is
// compared with the furthest end among the spans before it, so the test costs a sort, not a
// comparison of every pair. Spans are closed: events that touch overlap.

namespace {

constexpr double kDay = 86400.0;

struct Span {
  double start = 0.0;
  double end = 0.0;
  std::size_t owner = 0;
  bool weekly = false;
};

// The end of an event's span after its start, as the scheduler records it (an end time set below
// the start time ends on the next day).
double spanEnd(const CRecordingEvent& event) {
  return event.endTime() < event.startTime() ? event.endTime() + kDay : event.endTime();
}

QDate localDay(const platform::PlistDate& date) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970 * 1000.0)),
                                        Qt::LocalTime)
      .date();
}

void sortByStart(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
}

// Dated events against each other, on the calendar.
bool datedSpansMeet(std::vector<Span> spans) {
  sortByStart(spans);
  double furthest = -std::numeric_limits<double>::infinity();
  for (const Span& span : spans) {
    if (span.start <= furthest) return true;
    furthest = std::max(furthest, span.end);
  }
  return false;
}

// On the week: weekly events against each other and against dated events (placed on their day of
// the week); dated events are not compared here with each other. Every span is placed in two
// consecutive weeks, so that a span running past the end of the week meets the next one.
bool weekSpansMeet(std::vector<Span> spans) {
  sortByStart(spans);
  double datedEnd = -std::numeric_limits<double>::infinity();
  // The furthest end of a weekly span, its owner, and the furthest end of another owner's.
  double weeklyEnd = -std::numeric_limits<double>::infinity();
  std::size_t weeklyOwner = std::numeric_limits<std::size_t>::max();
  double otherWeeklyEnd = -std::numeric_limits<double>::infinity();
  for (const Span& span : spans) {
    const double weeklyOfOthers = weeklyOwner != span.owner ? weeklyEnd : otherWeeklyEnd;
    if (span.start <= weeklyOfOthers) return true;
    if (span.weekly && span.start <= datedEnd) return true;
    if (!span.weekly) {
      datedEnd = std::max(datedEnd, span.end);
    } else if (span.owner == weeklyOwner) {
      weeklyEnd = std::max(weeklyEnd, span.end);
    } else if (span.end > weeklyEnd) {
      otherWeeklyEnd = weeklyEnd;
      weeklyEnd = span.end;
      weeklyOwner = span.owner;
    } else {
      otherWeeklyEnd = std::max(otherWeeklyEnd, span.end);
    }
  }
  return false;
}

}  // namespace

bool anyEventsOverlap(const std::vector<CRecordingEvent>& events) {
  std::vector<Span> calendar, week;
  bool anyWeekly = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const CRecordingEvent& event = events[i];
    const double start = event.startTime(), end = spanEnd(event);
    if (event.date()) {
      const QDate day = localDay(*event.date());
      calendar.push_back({static_cast<double>(day.toJulianDay()) * kDay + start,
                          static_cast<double>(day.toJulianDay()) * kDay + end, i, false});
      const double weekday = day.dayOfWeek() % 7;
      for (const double week0 : {0.0, 7.0})
        week.push_back({(week0 + weekday) * kDay + start, (week0 + weekday) * kDay + end, i, false});
      continue;
    }
    for (int day = 0; day < 7; ++day) {
      if (!event.shouldRecordOnDay(day)) continue;
      anyWeekly = true;
      for (const double week0 : {0.0, 7.0})
        week.push_back({(week0 + day) * kDay + start, (week0 + day) * kDay + end, i, true});
    }
  }
  return datedSpansMeet(std::move(calendar)) || (anyWeekly && weekSpansMeet(std::move(week)));
}

// ---- what enters the schedule ----

std::optional<std::string> eventTakeRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule,
                                            capture::FolderPresence presence) {
  if (!event.autoNameFile()) {
    // The scheduler hands the name to the record road, which would refuse it at the start time.
    if (!event.recordingName()) return "no recording name, and automatic naming off";
    if (auto refusal = capture::recordingNameRefusal(*event.recordingName(), nameRule)) return refusal;
  } else if (event.recordingName() && event.recordingName()->empty()) {
    return "an empty recording name";
  }
  return capture::destinationListRefusal(event.destinations(), presence);
}

std::optional<std::string> eventRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule) {
  if (!(event.startTime() >= 0.0 && event.startTime() < kDay)) return "a start time of 24:00:00 or later";
  if (!(event.duration() >= kMinimumEventDuration)) return "shorter than 10 seconds";
  if (!(event.duration() <= kMaximumEventDuration)) return "longer than 12 hours";
  if (event.date() && event.recordsOnAnyWeekday()) return "both a date and weekdays";
  return eventTakeRefusal(event, nameRule, capture::FolderPresence::Required);
}

// ---- the list ----

ScheduledEvents::ScheduledEvents(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

std::shared_ptr<platform::UserDefaults> ScheduledEvents::defaults() const {
  return defaults_ ? defaults_ : platform::UserDefaults::standard();
}

CRecordingEvent* ScheduledEvents::eventWithUuid(std::string_view uuid) {
  for (auto& event : events_)
    if (event.uuid() == uuid) return &event;
  return nullptr;
}

const CRecordingEvent* ScheduledEvents::eventWithUuid(std::string_view uuid) const {
  for (const auto& event : events_)
    if (event.uuid() == uuid) return &event;
  return nullptr;
}

void ScheduledEvents::setEvents(std::vector<CRecordingEvent> events) {
  events_ = std::move(events);
  announceChange();
}

void ScheduledEvents::append(CRecordingEvent event) {
  // Identifiers stay unique: a new event whose identifier is taken gets a new one.
  if (eventWithUuid(event.uuid())) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
  events_.push_back(std::move(event));
  announceChange();
}

void ScheduledEvents::removeAt(std::size_t index) {
  if (index >= events_.size()) return;
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(index));
  announceChange();
}

void ScheduledEvents::announceChange() {
  platform::NotificationCenter::defaultCenter().post(kScheduleEventsChangedNotification, this);
}

bool ScheduledEvents::saveSchedulingEventsToPreferences() {
  platform::PlistArray array;
  array.reserve(events_.size());
  for (const auto& event : events_) array.emplace_back(event.settingsDictionary());
  const auto d = defaults();
  d->setObject(kSchedulingEventsKey, platform::PlistValue(std::move(array)));
  return d->synchronize();
}

void ScheduledEvents::readSchedulingEventsFromPreferences() {
  const auto array = defaults()->arrayForKey(kSchedulingEventsKey);
  if (!array) return;
  std::vector<CRecordingEvent> events;
  for (const auto& element : *array) {
    const auto* dict = element.dictionary();
    if (!dict) continue;
    CRecordingEvent event(*dict);
    // What no door would let in stays out, however it came to be stored.
    if (const auto refusal = eventTakeRefusal(event, nameRule_, capture::FolderPresence::MayBeMissing)) {
      platform::writeProblemToLogf("A stored scheduled recording is left out: {}",
                                   platform::escapeControlCharacters(*refusal));
      continue;
    }
    events.push_back(std::move(event));
  }
  // A stored list with an identifier twice (kept by an older version) gets new ones for the later
  // events, so that each can be edited, removed and exported on its own.
  for (std::size_t i = 1; i < events.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (events[j].uuid() == events[i].uuid()) {
        events[i].setUuid(platform::GenerateUniqueID::generateUniqueID());
        break;
      }
  setEvents(std::move(events));
}

void ScheduledEvents::removeScheduleEventWithUuid(std::string_view uuid) {
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].uuid() == uuid) {
      events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  announceChange();
  saveSchedulingEventsToPreferences();
}

bool ScheduledEvents::editScheduleEvent(const CRecordingEvent& event) {
  std::vector<CRecordingEvent> working;
  working.reserve(events_.size() + 1);
  for (const auto& e : events_) working.push_back(e.copy());
  bool replaced = false;
  for (auto& e : working) {
    if (e.uuid() == event.uuid()) {
      e = event.copy();
      replaced = true;
      break;
    }
  }
  if (!replaced) working.push_back(event.copy());
  if (anyEventsOverlap(working)) return false;
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  return true;
}

bool ScheduledEvents::insertEvent(CRecordingEvent event, std::size_t index) {
  if (index > events_.size()) return false;
  if (eventWithUuid(event.uuid())) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
  std::vector<CRecordingEvent> working;
  for (const auto& e : events_) working.push_back(e.copy());
  working.insert(working.begin() + static_cast<std::ptrdiff_t>(index), std::move(event));
  if (anyEventsOverlap(working)) return false;
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  return true;
}

bool ScheduledEvents::replaceEvent(std::size_t index, CRecordingEvent event) {
  if (index >= events_.size()) return false;
  std::vector<CRecordingEvent> working;
  for (const auto& e : events_) working.push_back(e.copy());
  working[index] = std::move(event);
  if (anyEventsOverlap(working)) return false;
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  return true;
}

void ScheduledEvents::clearSchedulingEvents() {
  events_.clear();
  announceChange();
  saveSchedulingEventsToPreferences();
}

bool ScheduledEvents::writeSchedulingEventsToXMLFile(const std::string& path, std::string* error) const {
  return platform::writeXmlFile(path, scheduleXmlDocument(events_), error, 0644);
}

std::string ScheduledEvents::schedulingEventsXML() const { return platform::writeXml(scheduleXmlDocument(events_)); }

bool ScheduledEvents::readSchedulingEventsFromXMLFile(const std::string& path, bool silent) {
  const auto bytes = platform::readFileBounded(path, kMaximumScheduleFileBytes);
  return readSchedulingEventsFromXMLData(bytes.value_or(std::string()), silent);
}

bool ScheduledEvents::readSchedulingEventsFromXMLData(std::string_view bytes, bool silent) {
  if (bytes.empty()) {
    if (!silent) showAlert("XML Import Error", "This file is not readable. Please make sure it is readable and try again.");
    platform::writeToLog("XML Import Error: file is not readable", true);
    return false;
  }
  std::string parseError;
  const auto doc = platform::parseXml(bytes, &parseError);
  if (!doc) {
    if (!silent)
      showAlert("XML Import Error",
                "This file is not a correct XML file. Please verify its contents and try again (" + parseError + ")");
    platform::writeToLog("XML Import Error: file is not readable", true);
    return false;
  }
  if (doc->root.name != "scheduledrecordings") {
    if (!silent)
      showAlert("XML Import Error",
                "The file does not match the required format (root element != 'ScheduleRecording'). Please check "
                "the XML format and try again.");
    platform::writeToLog("XML Import Error: file does not contain the 'schedulerecording' tag", true);
    return false;
  }

  std::vector<CRecordingEvent> working;
  for (const auto& e : events_) working.push_back(e.copy());
  auto indexOf = [&working](const std::string& uuid) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < working.size(); ++i)
      if (working[i].uuid() == uuid) return i;
    return std::nullopt;
  };

  std::string behavior = "replaceoradd";
  for (const auto& element : doc->root.children) {
    if (element.name != "event") continue;
    if (const auto* b = element.child("updatebehavior")) behavior = b->text;
    CRecordingEvent event(eventDictionaryFromXml(element));
    const auto found = indexOf(event.uuid());
    if (behavior == "add") {
      // Added beside an event of the same identifier: a new identifier keeps both apart.
      if (found) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
      working.push_back(std::move(event));
    } else if (behavior == "replace") {
      if (found) working[*found] = std::move(event);
    } else if (behavior == "replaceoradd") {
      if (found)
        working[*found] = std::move(event);
      else
        working.push_back(std::move(event));
    } else if (behavior == "delete") {
      if (found) working.erase(working.begin() + static_cast<std::ptrdiff_t>(*found));
    }
  }

  if (anyEventsOverlap(working)) {
    scheduleBeep();
    if (!silent) showAlert("Lumaphore", "Some events overlap!");
    platform::writeToLog("Events overlap. Import cancelled.", true);
    return false;
  }
  for (auto& event : working) {
    // An event without a name records under an automatic one (the file of an event exported with
    // automatic naming off and no name reads back).
    if (!event.autoNameFile() && event.recordingName().value_or(std::string()).empty()) event.setAutoNameFile(true);
    if (event.autoNameFile()) event.setRecordingName("<<auto>>");
    if (event.duration() > kMaximumEventDuration) {
      scheduleBeep();
      if (!silent) showAlert("Lumaphore", "An event is longer than 12 hours. This is not allowed.");
      platform::writeToLog("Event longer than 12 hours. Import cancelled.", true);
      return false;
    }
    // A file cannot bring in what the scheduling window would refuse.
    if (const auto refusal = refusalOf(event)) {
      scheduleBeep();
      if (!silent) showAlert("Lumaphore", "An event is not valid (" + *refusal + "). This is not allowed.");
      platform::writeToLog("Invalid event (" + *refusal + "). Import cancelled.", true);
      return false;
    }
  }

  setEvents(std::move(working));
  if (!silent) showAlert("XML Import Success!", "The XML schedule file was successfully imported.");
  platform::writeToLog("Successfully imported schedule!");
  saveSchedulingEventsToPreferences();
  return true;
}

}  // namespace automation
