#include "recorder/automation/scheduling/scheduled_events.h"

#include "platform/foundation/atomic_file.h"
#include "platform/foundation/free_memory.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/unique_id.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/automation/values/event_overlap.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace automation {
namespace {

// A schedule file is a few kilobytes per event; anything larger than this is not one.
constexpr std::size_t kMaximumScheduleFileBytes = 64u * 1024u * 1024u;
constexpr double kDay = 86400.0;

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

bool anyEventsOverlap(const std::vector<CRecordingEvent>& events) { return firstOverlappingPair(events).has_value(); }

std::string describeEventPair(const CRecordingEvent& a, const CRecordingEvent& b) {
  auto describe = [](const CRecordingEvent& e) {
    return fmt::format("\"{}\" ({})", platform::escapeControlCharacters(e.recordingName().value_or(std::string())),
                       platform::escapeControlCharacters(e.uuid()));
  };
  return describe(a) + " and " + describe(b);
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

std::optional<std::string> eventRefusal(const CRecordingEvent& event, const capture::RecordingNameRule& nameRule,
                                        capture::FolderPresence presence) {
  if (!(event.startTime() >= 0.0)) return "a start time before 00:00:00";
  if (!(event.startTime() < kDay)) return "a start time of 24:00:00 or later";
  if (!(event.duration() >= kMinimumEventDuration)) return "shorter than 10 seconds";
  if (!(event.duration() <= kMaximumEventDuration)) return "longer than 12 hours";
  if (event.date() && event.recordsOnAnyWeekday()) return "both a date and weekdays";
  return eventTakeRefusal(event, nameRule, presence);
}

// ---- the list ----

ScheduledEvents::ScheduledEvents(std::shared_ptr<platform::UserDefaults> defaults) : defaults_(std::move(defaults)) {}

ScheduledEvents::~ScheduledEvents() {
  *alive_ = false;
  importer_.waitUntilIdle();
  if (store_) store_->flush();
}

std::shared_ptr<platform::UserDefaults> ScheduledEvents::defaults() const {
  return defaults_ ? defaults_ : platform::UserDefaults::standard();
}

platform::ListFile& ScheduledEvents::store() const {
  const auto d = defaults();
  if (!store_ || store_->defaults() != d) store_ = std::make_shared<platform::ListFile>(d, kSchedulingEventsKey, "schedule");
  return *store_;
}

std::vector<CRecordingEvent> ScheduledEvents::copyOfEvents() const {
  std::vector<CRecordingEvent> copies;
  copies.reserve(list().size());
  for (const auto& e : list()) copies.push_back(e.copy());
  return copies;
}

CRecordingEvent* ScheduledEvents::eventWithUuid(std::string_view uuid) {
  for (auto& event : list())
    if (event.uuid() == uuid) return &event;
  return nullptr;
}

const CRecordingEvent* ScheduledEvents::eventWithUuid(std::string_view uuid) const {
  for (const auto& event : list())
    if (event.uuid() == uuid) return &event;
  return nullptr;
}

void ScheduledEvents::setEvents(std::vector<CRecordingEvent> events) {
  list() = std::move(events);
  announceChange();
}

void ScheduledEvents::append(CRecordingEvent event) {
  // Identifiers stay unique: a new event whose identifier is taken gets a new one.
  if (eventWithUuid(event.uuid())) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
  list().push_back(std::move(event));
  announceChange();
}

void ScheduledEvents::removeAt(std::size_t index) {
  if (index >= list().size()) return;
  list().erase(list().begin() + static_cast<std::ptrdiff_t>(index));
  announceChange();
}

void ScheduledEvents::announceChange() {
  ++generation_;
  platform::NotificationCenter::defaultCenter().post(kScheduleEventsChangedNotification, this);
}

void ScheduledEvents::saveSchedulingEventsToPreferences(std::function<void(bool)> done) {
  // The copies are made here; their dictionaries and the file are made on the writer's thread.
  auto copies = std::make_shared<std::vector<CRecordingEvent>>(copyOfEvents());
  std::function<void(bool)> whenWritten;
  if (done)
    whenWritten = [alive = alive_, done = std::move(done)](bool written) {
      platform::performOnMainThread([alive, done, written] {
        if (*alive) done(written);
      });
    };
  store().save(
      [copies](const auto& add) {
        for (const auto& event : *copies) add(platform::PlistValue(event.settingsDictionary()));
      },
      std::move(whenWritten));
}

bool ScheduledEvents::flushSchedulingEvents() { return store().flush(); }

namespace {

// The stored list as the launch reads it (any thread): one event per stored dictionary, in order,
// without what no door would let in; none when nothing is stored.
std::optional<std::vector<CRecordingEvent>> readStoredEvents(platform::ListFile& store,
                                                             const capture::RecordingNameRule& nameRule) {
  std::vector<CRecordingEvent> events;
  const bool read = store.readItems([&events, &nameRule](platform::PlistValue&& element) {
    const auto* dict = element.dictionary();
    if (!dict) return;
    CRecordingEvent event(*dict);
    // What no door would let in stays out, however it came to be stored: the same check, times
    // included; only a folder missing for now (a volume not mounted) is let through.
    if (const auto refusal = eventRefusal(event, nameRule, capture::FolderPresence::MayBeMissing)) {
      platform::writeProblemToLogf("A stored scheduled recording is left out: {} (\"{}\", {})",
                                   platform::escapeControlCharacters(*refusal),
                                   platform::escapeControlCharacters(event.recordingName().value_or(std::string())),
                                   platform::escapeControlCharacters(event.uuid()));
      return;
    }
    events.push_back(std::move(event));
  });
  if (!read) return std::nullopt;
  // A stored list with an identifier twice (kept by an older version) gets new ones for the later
  // events, so that each can be edited, removed and exported on its own.
  std::unordered_map<std::string, std::size_t> seen;
  for (auto& event : events)
    if (!seen.emplace(event.uuid(), 0).second) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
  if (events.size() > kMaximumScheduledEvents)
    platform::writeToLog(fmt::format("The stored schedule holds {} events, more than the {} it takes: new events are "
                                     "refused until some are removed.",
                                     events.size(), kMaximumScheduledEvents),
                         true);
  // An old conflict (a list written by hand, or by an older overlap rule) is reported once; it
  // refuses no unrelated change, since changes are checked one event at a time.
  if (const auto pair = firstOverlappingPair(events))
    platform::writeToLog("The stored schedule holds overlapping events: " +
                             describeEventPair(events[pair->first], events[pair->second]) +
                             ". Change or remove one of them.",
                         true);
  return events;
}

}  // namespace

void ScheduledEvents::readSchedulingEventsFromPreferences() {
  if (loading_) takeLoadedEvents();
  // 10,000 stored events held the launch's main thread for most of a second: they are read and
  // checked on the worker, and the list waits for them where it is used before they are in. A list
  // still under the old key holds the settings' writes until it is moved.
  this->store();  // made for the defaults in use
  const std::shared_ptr<platform::ListFile> store = store_;
  store->holdForMove();
  auto pending = std::make_shared<PendingLoad>();
  loading_ = pending;
  importer_.async([this, alive = alive_, pending, store, nameRule = nameRule_] {
    pending->deliver(readStoredEvents(*store, nameRule));
    // What the reading used is gone: its pages go back to the system.
    platform::releaseFreedMemory();
    platform::performOnMainThread([this, alive, pending] {
      if (*alive && loading_ == pending) takeLoadedEvents();
    });
  });
}

void ScheduledEvents::takeLoadedEvents() const {
  const std::shared_ptr<PendingLoad> pending = std::move(loading_);
  loading_.reset();
  if (auto events = pending->take()) {
    events_ = std::move(*events);
    const_cast<ScheduledEvents*>(this)->announceChange();
  }
}

std::vector<CRecordingEvent>& ScheduledEvents::list() const {
  if (loading_) takeLoadedEvents();
  return events_;
}

void ScheduledEvents::removeScheduleEventWithUuid(std::string_view uuid) {
  for (std::size_t i = 0; i < list().size(); ++i) {
    if (list()[i].uuid() == uuid) {
      list().erase(list().begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  announceChange();
  saveSchedulingEventsToPreferences();
}

bool ScheduledEvents::refuseEdit(ScheduleRefusal reason, ScheduleRefusal* why) {
  if (why) *why = reason;
  if (reason == ScheduleRefusal::Full)
    platform::writeToLog(fmt::format("The schedule holds its most events ({}): the event is refused.",
                                     kMaximumScheduledEvents),
                         true);
  return false;
}

namespace {

// Whether the event at index of the list overlaps another event of it.
bool overlapsOthers(const std::vector<CRecordingEvent>& list, std::size_t index) {
  std::vector<bool> checked(list.size(), false);
  checked[index] = true;
  return firstOverlappingPair(list, checked).has_value();
}

}  // namespace

bool ScheduledEvents::editScheduleEvent(const CRecordingEvent& event, ScheduleRefusal* why) {
  std::vector<CRecordingEvent> working = copyOfEvents();
  std::size_t index = working.size();
  for (std::size_t i = 0; i < working.size(); ++i)
    if (working[i].uuid() == event.uuid()) {
      index = i;
      break;
    }
  if (index == working.size()) {
    if (working.size() >= kMaximumScheduledEvents) return refuseEdit(ScheduleRefusal::Full, why);
    working.push_back(event.copy());
  } else {
    working[index] = event.copy();
  }
  if (overlapsOthers(working, index)) return refuseEdit(ScheduleRefusal::Overlap, why);
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  if (why) *why = ScheduleRefusal::None;
  return true;
}

bool ScheduledEvents::insertEvent(CRecordingEvent event, std::size_t index, ScheduleRefusal* why) {
  if (index > list().size()) return refuseEdit(ScheduleRefusal::NoSuchPlace, why);
  if (list().size() >= kMaximumScheduledEvents) return refuseEdit(ScheduleRefusal::Full, why);
  if (eventWithUuid(event.uuid())) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
  std::vector<CRecordingEvent> working = copyOfEvents();
  working.insert(working.begin() + static_cast<std::ptrdiff_t>(index), std::move(event));
  if (overlapsOthers(working, index)) return refuseEdit(ScheduleRefusal::Overlap, why);
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  if (why) *why = ScheduleRefusal::None;
  return true;
}

bool ScheduledEvents::replaceEvent(std::size_t index, CRecordingEvent event, ScheduleRefusal* why) {
  if (index >= list().size()) return refuseEdit(ScheduleRefusal::NoSuchPlace, why);
  std::vector<CRecordingEvent> working = copyOfEvents();
  working[index] = std::move(event);
  if (overlapsOthers(working, index)) return refuseEdit(ScheduleRefusal::Overlap, why);
  setEvents(std::move(working));
  saveSchedulingEventsToPreferences();
  if (why) *why = ScheduleRefusal::None;
  return true;
}

void ScheduledEvents::clearSchedulingEvents() {
  list().clear();
  announceChange();
  saveSchedulingEventsToPreferences();
}

bool ScheduledEvents::writeSchedulingEventsToXMLFile(const std::string& path, std::string* error) const {
  return platform::writeXmlFile(path, scheduleXmlDocument(list()), error, 0644);
}

std::string ScheduledEvents::schedulingEventsXML() const { return platform::writeXml(scheduleXmlDocument(list())); }

bool ScheduledEvents::readSchedulingEventsFromXMLFile(const std::string& path, bool silent) {
  const auto bytes = platform::readFileBounded(path, kMaximumScheduleFileBytes);
  return readSchedulingEventsFromXMLData(bytes.value_or(std::string()), silent);
}

// ---- imports ----

namespace {

ScheduleImport refusedImport(std::string title, std::string message, std::string logLine) {
  ScheduleImport r;
  r.alertTitle = std::move(title);
  r.alertMessage = std::move(message);
  r.logLine = std::move(logLine);
  return r;
}

// What the schedule file says of an event: two events the file cannot tell apart are the same.
platform::PlistDictionary fileForm(const CRecordingEvent& event) {
  platform::PlistDictionary d = eventDictionaryFromXml(eventXmlElement(event));
  d.remove("UUID");
  return d;
}

// An event without a name records under an automatic one (the file of an event exported with
// automatic naming off and no name reads back); an event named automatically shows "<<auto>>".
void normaliseName(CRecordingEvent& event) {
  if (!event.autoNameFile() && event.recordingName().value_or(std::string()).empty()) event.setAutoNameFile(true);
  if (event.autoNameFile()) event.setRecordingName("<<auto>>");
}

}  // namespace

ScheduleImport prepareScheduleImport(std::string_view bytes, std::vector<CRecordingEvent> working,
                                     const capture::RecordingNameRule& nameRule) {
  if (bytes.empty())
    return refusedImport("XML Import Error", "This file is not readable. Please make sure it is readable and try again.",
                         "XML Import Error: file is not readable");
  // Events the file adds or changes are checked against every other; an event replaced by one
  // the file cannot tell apart from it is not (so a list exported and imported again is kept).
  std::vector<bool> changed(working.size(), false);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < working.size(); ++i) index.emplace(working[i].uuid(), i);
  auto erase = [&](std::size_t at) {
    index.erase(working[at].uuid());
    working.erase(working.begin() + static_cast<std::ptrdiff_t>(at));
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t i = at; i < working.size(); ++i) index[working[i].uuid()] = i;
  };
  auto replaceAt = [&](std::size_t at, CRecordingEvent event) {
    normaliseName(event);
    CRecordingEvent stored = working[at].copy();
    normaliseName(stored);
    changed[at] = changed[at] || !(fileForm(event) == fileForm(stored));
    working[at] = std::move(event);
  };
  auto append = [&](CRecordingEvent event) {
    index[event.uuid()] = working.size();
    working.push_back(std::move(event));
    changed.push_back(true);
  };

  // The file is read one event at a time (a long schedule is never held as a whole document).
  std::string behavior = "replaceoradd";
  bool rightRoot = true;
  std::string parseError;
  const auto apply = [&](platform::XmlElement&& element) {
    if (element.name != "event") return true;
    if (const auto* b = element.child("updatebehavior")) behavior = b->text;
    CRecordingEvent event(eventDictionaryFromXml(element));
    const auto it = index.find(event.uuid());
    const std::optional<std::size_t> found = it == index.end() ? std::nullopt : std::optional(it->second);
    if (behavior == "add") {
      // Added beside an event of the same identifier: a new identifier keeps both apart.
      if (found) event.setUuid(platform::GenerateUniqueID::generateUniqueID());
      append(std::move(event));
    } else if (behavior == "replace") {
      if (found) replaceAt(*found, std::move(event));
    } else if (behavior == "replaceoradd") {
      if (found)
        replaceAt(*found, std::move(event));
      else
        append(std::move(event));
    } else if (behavior == "delete") {
      if (found) erase(*found);
    }
    return true;
  };
  const bool parsed = platform::parseXmlChildren(
      bytes,
      [&rightRoot](const platform::XmlElement& root) { return rightRoot = root.name == "scheduledrecordings"; }, apply,
      &parseError);
  if (!parsed)
    return refusedImport(
        "XML Import Error",
        "This file is not a correct XML file. Please verify its contents and try again (" + parseError + ")",
        "XML Import Error: file is not readable");
  if (!rightRoot)
    return refusedImport("XML Import Error",
                         "The file does not match the required format (root element != 'ScheduleRecording'). Please "
                         "check the XML format and try again.",
                         "XML Import Error: file does not contain the 'schedulerecording' tag");

  if (working.size() > kMaximumScheduledEvents)
    return refusedImport(
        "Lumaphore", fmt::format("The schedule cannot hold more than {} events.", kMaximumScheduledEvents),
        fmt::format("Too many events (at most {}). Import cancelled.", kMaximumScheduledEvents));
  if (const auto pair = firstOverlappingPair(working, changed)) {
    ScheduleImport r = refusedImport("Lumaphore", "Some events overlap!", "Events overlap. Import cancelled.");
    r.logLine += " " + describeEventPair(working[pair->first], working[pair->second]) + " overlap.";
    return r;
  }
  for (std::size_t i = 0; i < working.size(); ++i) {
    CRecordingEvent& event = working[i];
    normaliseName(event);
    if (!changed[i]) continue;
    if (event.duration() > kMaximumEventDuration)
      return refusedImport("Lumaphore", "An event is longer than 12 hours. This is not allowed.",
                           "Event longer than 12 hours. Import cancelled.");
    // A file cannot bring in what the scheduling window would refuse.
    if (const auto refusal = eventRefusal(event, nameRule))
      return refusedImport("Lumaphore", "An event is not valid (" + *refusal + "). This is not allowed.",
                           "Invalid event (" + *refusal + "). Import cancelled.");
  }
  ScheduleImport r;
  r.accepted = true;
  r.events = std::move(working);
  return r;
}

bool ScheduledEvents::finishImport(ScheduleImport import, bool silent, std::function<void(bool)> saved) {
  if (!import.accepted) {
    if (import.alertTitle == "Lumaphore") scheduleBeep();
    platform::writeToLog(import.logLine, true);
    if (!silent) showAlert(import.alertTitle, import.alertMessage);
    return false;
  }
  setEvents(std::move(import.events));
  platform::writeToLog("Successfully imported schedule!");
  // Handed to the writer before the alert, which may wait for the user.
  saveSchedulingEventsToPreferences(std::move(saved));
  if (!silent) showAlert("XML Import Success!", "The XML schedule file was successfully imported.");
  return true;
}

bool ScheduledEvents::readSchedulingEventsFromXMLData(std::string_view bytes, bool silent) {
  return finishImport(prepareScheduleImport(bytes, copyOfEvents(), nameRule_), silent);
}

void ScheduledEvents::importXMLDataInBackground(std::string bytes, std::function<void(bool)> done) {
  startBackgroundImport(std::make_shared<platform::BytesOnce>(std::move(bytes)), imports_.begin(std::move(done)), false);
}

void ScheduledEvents::importXMLFileInBackground(std::function<std::optional<std::string>()> read,
                                                std::function<void(bool)> done, bool alerts) {
  startBackgroundImport(std::make_shared<platform::BytesOnce>(std::move(read)), imports_.begin(std::move(done)), alerts);
}

void ScheduledEvents::importXMLFileAtPathInBackground(const std::string& path, bool silent,
                                                      std::function<void(bool)> done) {
  importXMLFileInBackground([path] { return platform::readFileBounded(path, kMaximumScheduleFileBytes); },
                            std::move(done), !silent);
}

void ScheduledEvents::startBackgroundImport(std::shared_ptr<platform::BytesOnce> source, std::function<void(bool)> done,
                                            bool alerts) {
  // The copies are taken now, on the main thread; the worker owns them.
  auto snapshot = std::make_shared<std::vector<CRecordingEvent>>(copyOfEvents());
  const std::uint64_t generation = generation_;
  // The name rule is copied too: the worker never reads the list's members.
  importer_.async([this, alive = alive_, source, snapshot, generation, nameRule = nameRule_, alerts,
                   done = std::move(done)]() mutable {
    // An unreadable file reads as no bytes, which the import refuses as not readable.
    const std::string_view bytes = source->get() ? std::string_view(*source->get()) : std::string_view();
    auto import = std::make_shared<ScheduleImport>(prepareScheduleImport(bytes, std::move(*snapshot), nameRule));
    platform::performOnMainThread([this, alive, source, import, generation, alerts, done = std::move(done)]() mutable {
      if (!*alive) return;
      // Changed meanwhile: the file is applied again to the list as it is now.
      if (generation != generation_) return startBackgroundImport(source, std::move(done), alerts);
      // Answered once the list is on disk.
      if (!finishImport(std::move(*import), !alerts, [done](bool) { done(true); })) done(false);
    });
  });
}

}  // namespace automation
