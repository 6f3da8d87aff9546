// The remote words for the recorder's documents: the schedule (its XML files, its list and single
// events), the batch-capture list and the user metadata (their XML files), and the remaining disk
// time. Files are named by the client but confined to one folder
// per kind in the instance's data folder (platform/foundation/network_files.h).
#include "platform/foundation/log_sink.h"
#include "platform/foundation/network_files.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/plist_xml.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/automation/remote_words.h"
#include "recorder/automation/scheduling/scheduled_events.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>

namespace automation {
namespace {

using platform::NetworkFileKind;
using platform::NetworkFilePath;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// The file the argument names for an import (an importable file) or an export (an exportable
// path); none, with the reply "INCORRECT PATH" and a log line, when the path test fails.
std::optional<NetworkFilePath> documentPath(RemoteRequest& r, NetworkFileKind kind, bool import) {
  const std::string text = validUtf8(r.argument());
  std::string reason;
  std::optional<NetworkFilePath> path = NetworkFilePath::resolve(kind, text, &reason);
  if (path && !(import ? path->isImportable(&reason) : path->isExportable(&reason))) path.reset();
  if (!path) {
    platform::writeProblemToLogf("{} refused the path \"{}\": {} (files of this kind are read and written only in {})",
                                 r.command.commandString(), textForLog(text), textForLog(reason),
                                 platform::networkFileFolder(kind));
    r.reply("INCORRECT PATH");
  }
  return path;
}

// Hands start a reader of the named file (at most maxBytes), which the document calls off the main
// thread; the document reads and takes the file there and calls back on the main thread. The reply
// waits (this connection's later commands after it, every other connection answered meanwhile)
// and is "OK" when the document took the file, "FAILED" otherwise.
using FileReader = std::function<std::optional<std::string>()>;
using BackgroundImport = std::function<void(FileReader read, std::function<void(bool)> done)>;
void importDocument(RemoteRequest& r, NetworkFileKind kind, std::size_t maxBytes, const BackgroundImport& start) {
  const auto path = documentPath(r, kind, true);
  if (!path) return;
  std::shared_ptr<TelnetCommand> held = r.command.weak_from_this().lock();
  if (!held) return r.reply("ERROR");  // nobody could send a later reply
  // Read on another thread: what it logs is still written for the command's client.
  FileReader read = [path = *path, maxBytes, word = r.command.commandString(),
                     origin = platform::currentLogOrigin()]() -> std::optional<std::string> {
    const platform::LogOriginScope scope(origin);
    std::string error;
    std::optional<std::string> bytes = path.read(maxBytes, &error);
    if (!bytes) platform::writeProblemToLogf("{} failed: {}", word, textForLog(error));
    return bytes;
  };
  start(std::move(read), [held](bool accepted) {
    held->setResponseString(accepted ? "OK" : "FAILED");
    // Answered later: sent here. Answered at once: the queue sends it.
    if (held->isDeferred()) held->sendResponse();
  });
  if (!held->hasResponse()) held->deferResponse();
}

// Writes what write makes (none: it could not) to the named file: "OK" when the file was
// replaced, "FAILED" otherwise (an existing file is then unchanged).
void exportDocument(RemoteRequest& r, NetworkFileKind kind, const std::function<std::optional<std::string>()>& write) {
  const auto path = documentPath(r, kind, false);
  if (!path) return;
  const std::optional<std::string> bytes = write();
  std::string error = "the document could not be written";
  if (!bytes || !path->write(*bytes, 0644, &error)) {
    platform::writeProblemToLogf("{} failed: {}", r.command.commandString(), textForLog(error));
    return r.reply("FAILED");
  }
  r.reply("OK");
}

// The schedule list, or none with the reply "ERROR".
ScheduledEvents* schedule(RemoteRequest& r) {
  ScheduledEvents* events = r.target.scheduledEvents();
  if (!events) r.reply("ERROR");
  return events;
}

void importXMLSchedule(RemoteRequest& r) {
  ScheduledEvents* events = schedule(r);
  if (!events) return;
  importDocument(r, NetworkFileKind::Schedule, platform::kMaxNetworkFileBytes,
                 [events](FileReader read, std::function<void(bool)> done) {
                   events->importXMLFileInBackground(std::move(read), std::move(done));
                 });
}

void exportXMLSchedule(RemoteRequest& r) {
  ScheduledEvents* events = schedule(r);
  if (!events) return;
  exportDocument(r, NetworkFileKind::Schedule, [events] { return std::optional(events->schedulingEventsXML()); });
}

void clearSchedule(RemoteRequest& r) {
  if (ScheduledEvents* events = schedule(r)) {
    events->clearSchedulingEvents();
    r.reply("OK");
  }
}

void countScheduledRecordings(RemoteRequest& r) {
  const ScheduledEvents* events = r.target.scheduledEvents();
  r.reply(fmt::format("{}", events ? events->size() : 0));
}

// A property-list reply; "ERROR" (logged) when a value cannot be written as a property list.
void replyPlist(RemoteRequest& r, PlistValue value) {
  if (!r.command.setResponsePlist(value))
    platform::writeProblemToLogf("dataFromPropertyList failed: {}", "a value cannot be written as a property list");
}

void scheduledRecording(RemoteRequest& r) {
  const ScheduledEvents* events = r.target.scheduledEvents();
  const int index = platform::intValue(wordsOf(r.argument())[0]);
  if (!events || index < 1 || static_cast<std::size_t>(index) > events->size()) return r.reply("INDEX OUT OF RANGE");
  replyPlist(r, PlistValue(events->events()[static_cast<std::size_t>(index - 1)].settingsDictionary()));
}

void removeScheduledRecording(RemoteRequest& r) {
  if (ScheduledEvents* events = schedule(r)) {
    events->removeScheduleEventWithUuid(validUtf8(r.argument()));
    r.reply("OK");
  }
}

void scheduledRecordings(RemoteRequest& r) {
  PlistArray array;
  if (const ScheduledEvents* events = r.target.scheduledEvents())
    for (const auto& event : events->events()) array.emplace_back(event.settingsDictionary());
  replyPlist(r, PlistValue(std::move(array)));
}

void refuseScheduledRecording(RemoteRequest& r, std::string_view reason) {
  platform::writeProblemToLogf("Invalid Schedule XML received from Telnet: {}", textForLog(reason));
  r.reply("INVALID XML");
}

// Adds the event the argument describes, or replaces the event with its identifier: "OK";
// "OVERLAP" when it would overlap another event; "INVALID XML" when the argument is not a
// dictionary of a scheduled recording the scheduling window would accept.
void setScheduledRecording(RemoteRequest& r) {
  ScheduledEvents* events = schedule(r);
  if (!events) return;
  std::string error;
  const std::optional<PlistValue> parsed = platform::parsePlist(r.argument(), &error);
  if (!parsed) return refuseScheduledRecording(r, error);
  const PlistDictionary* dictionary = parsed->dictionary();
  if (!dictionary) return refuseScheduledRecording(r, "not a dictionary of a scheduled recording");
  const CRecordingEvent event(*dictionary);
  if (const auto refusal = eventRefusal(event, recordingNameRule(r.target)))
    return refuseScheduledRecording(r, "the event is refused: " + *refusal);
  ScheduleRefusal why = ScheduleRefusal::None;
  if (events->editScheduleEvent(event, &why)) return r.reply("OK");
  if (why == ScheduleRefusal::Full)
    return refuseScheduledRecording(r, fmt::format("the schedule holds its most events ({})", kMaximumScheduledEvents));
  r.reply("OVERLAP");
}

// The batch list or the metadata, or none with the reply "UNKNOWN COMMAND" (a recorder without it).
RemoteDocument* document(RemoteRequest& r, RemoteDocument* (RemoteCommandTarget::*which)()) {
  RemoteDocument* found = (r.target.*which)();
  if (!found) r.reply("UNKNOWN COMMAND");
  return found;
}

void importXMLDocument(RemoteRequest& r, RemoteDocument* (RemoteCommandTarget::*which)(), NetworkFileKind kind) {
  if (RemoteDocument* d = document(r, which))
    importDocument(r, kind, d->maxImportBytes(), [d](FileReader read, std::function<void(bool)> done) {
      d->importXMLInBackground(std::move(read), std::move(done));
    });
}

// Hands the document a writer of the named file, which it calls with its bytes off the main
// thread where it can; the reply waits as an import's does: "OK" when the file was replaced,
// "FAILED" otherwise (an existing file is then unchanged).
void exportXMLDocument(RemoteRequest& r, RemoteDocument* (RemoteCommandTarget::*which)(), NetworkFileKind kind) {
  RemoteDocument* d = document(r, which);
  if (!d) return;
  const auto path = documentPath(r, kind, false);
  if (!path) return;
  std::shared_ptr<TelnetCommand> held = r.command.weak_from_this().lock();
  if (!held) return r.reply("ERROR");  // nobody could send a later reply
  auto write = [path = *path, word = r.command.commandString(),
                origin = platform::currentLogOrigin()](const std::optional<std::string>& bytes) {
    const platform::LogOriginScope scope(origin);
    std::string error = "the document could not be written";
    if (bytes && path.write(*bytes, 0644, &error)) return true;
    platform::writeProblemToLogf("{} failed: {}", word, textForLog(error));
    return false;
  };
  d->exportXMLInBackground(std::move(write), [held](bool written) {
    held->setResponseString(written ? "OK" : "FAILED");
    if (held->isDeferred()) held->sendResponse();
  });
  if (!held->hasResponse()) held->deferResponse();
}

}  // namespace

void addDocumentWords(RemoteWordTable& table) {
  table.insert({
      {"IMPORTXMLSCHEDULE", importXMLSchedule},
      {"EXPORTXMLSCHEDULE", exportXMLSchedule},
      {"CLEARSCHEDULE", clearSchedule},
      {"COUNTSCHEDULEDRECORDINGS", countScheduledRecordings},
      {"SCHEDULEDRECORDING", scheduledRecording},
      {"REMOVESCHEDULEDRECORDING", removeScheduledRecording},
      {"SCHEDULEDRECORDINGS", scheduledRecordings},
      {"SETSCHEDULEDRECORDING", setScheduledRecording},
      {"CLEARBATCHLIST",
       [](RemoteRequest& r) {
         if (RemoteDocument* d = document(r, &RemoteCommandTarget::batchListDocument)) {
           d->clear();
           r.reply("OK");
         }
       }},
      {"IMPORTXMLBATCHLIST",
       [](RemoteRequest& r) {
         importXMLDocument(r, &RemoteCommandTarget::batchListDocument, NetworkFileKind::BatchList);
       }},
      {"EXPORTXMLBATCHLIST",
       [](RemoteRequest& r) {
         exportXMLDocument(r, &RemoteCommandTarget::batchListDocument, NetworkFileKind::BatchList);
       }},
      {"IMPORTXMLMETADATA",
       [](RemoteRequest& r) { importXMLDocument(r, &RemoteCommandTarget::metadataDocument, NetworkFileKind::Metadata); }},
      {"EXPORTXMLMETADATA",
       [](RemoteRequest& r) { exportXMLDocument(r, &RemoteCommandTarget::metadataDocument, NetworkFileKind::Metadata); }},
      {"REMAIN", [](RemoteRequest& r) { r.reply(r.target.remainingDiskTimeText()); }},
  });
}

}  // namespace automation
