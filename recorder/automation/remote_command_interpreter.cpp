/*
 * Answers the remote text commands of a recorder. Each command word is looked up in a table of
 * handlers that is built once. A handler reads its argument through a RemoteRequest, acts on the
 * target and replies through the command. A word missing from the table gets "UNKNOWN COMMAND"
 * unless a deck word takes it. RECORD during a stop is held in a list of deferred commands, which
 * a timer serves until the stop ends or the command's deadline passes. The file also has checks
 * for input from outside: movie durations, destination lists, recording names, and clipping text
 * for the log.
 */
#include "recorder/automation/remote_command_interpreter.h"

#include "platform/foundation/instance_info.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/numbers.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/values/recording_name.h"
#include "recorder/timecode/timing_utilities.h"
#include "recorder/automation/remote_words.h"
#include "recorder/automation/telnet_command.h"

#include <fmt/format.h>

#include <QString>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <vector>

namespace automation {

// The reply to HELP, sent as one text: one line per word, with a blank line between the groups.
const char kRemoteHelpText[] =
    "version\n"
    "versionString\n"
    "devicecount\n"
    "destinationcount <device index>\n"
    "audio1 <device index>\n"
    "audio2 <device index>\n"
    "audio3 <device index>\n"
    "audio4 <device index>\n"
    "status <device index>\n"
    "elapsed <device index>\n"
    "timecode <device index>\n"
    "devicename <device index>\n"
    "frame <device index>\n"
    "record <device index>\n"
    "stop <device index>\n"
    "adddestination <device index>\n"
    "removedestination <device index> <destination index>\n"
    "capturepath <device index> <destination index>\n"
    "setcapturepath <device index> <destination index> <path>\n"
    "jpegcapturepath <device index>\n"
    "setjpegcapturepath <device index> <path>\n"
    "validatepath <path>\n"
    "recname <device index>\n"
    "setrecname <device index> <recording name>\n"
    "proxy <device index> <destination index>\n"
    "setproxy <device index> <destination index> <value 0-1>\n"
    "highres <device index> <destination index>\n"
    "sethighres <device index> <destination index> <value 0-1>\n"
    "highresreference <device index> <destination index>\n"
    "sethighresreference <device index> <destination index> <value 0-1>\n"
    "proxyreference <device index> <destination index>\n"
    "setproxyreference <device index> <destination index> <value 0-1>\n"
    "setlooprecording <device index>\n"
    "looprecording <device index>\n"
    "setupdatemovieduration <device index>\n"
    "updatemovieduration <device index>\n"
    "recordingsettings <device index>\n"
    "duration <device index>\n"
    "setduration <device index> <duration in seconds>\n"
    "setauto <device index> <value 1 or 0>\n"
    "auto <device index>\n"
    "importxmlschedule <device index> <path>\n"
    "exportxmlschedule <device index> <path>\n"
    "clearschedule <device index>\n"
    "countscheduledrecordings <device index>\n"
    "scheduledrecording <device index> <scheduled recording index>\n"
    "removescheduledrecording <device index> <recording uid>\n"
    "setscheduledrecording <device index> <xml plist>\n"
    "importxmlmetadata <device index> <path>\n"
    "exportxmlmetadata <device index> <path>\n"
    "importxmlbatchlist <device index> <path>\n"
    "exportxmlbatchlist <device index> <path>\n"
    "clearbatchlist <device index>\n"
    "\n"
    "vtrstatus <device index>\n"
    "vtrstop <device index>\n"
    "vtrplay <device index>\n"
    "vtrfastforward <device index>\n"
    "vtrrewind <device index>\n"
    "vtrstandbyoff <device index>\n"
    "vtreject <device index>\n"
    "vtrshuttle <device index> <speed -64.0 to 64.0>\n"
    "vtrmarkin <device index>\n"
    "vtrmarkout <device index>\n"
    "vtrinpoint <device index>\n"
    "vtroutpoint <device index>\n"
    "vtrsetinpoint <device index> <timecode>\n"
    "vtrsetoutpoint <device index> <timecode>\n"
    "vtrcapture <device index>\n"
    "vtrstopcapture <device index>\n"
    "\n"
    "Remark: <device index> must always be 1 with Lumaphore PCI";

// QString::fromUtf8 replaces malformed sequences with the replacement character, so the result is
// always valid UTF-8 even when the argument bytes are not.
std::string validUtf8(std::string_view bytes) {
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

// Splits at every single blank and keeps empty words, so "a  b" gives "a", "", "b". An empty
// argument gives one empty word, which is why callers may read words[0] without checking the size.
// The views point into argument, so it must outlive them.
std::vector<std::string_view> wordsOf(std::string_view argument) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = argument.find(' ', start);
    // For "1 2": the blank is at 1, so "1" is pushed and start becomes 2; no blank follows, so the
    // rest, "2", is pushed and the loop ends.
    words.push_back(argument.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return words;
}

namespace {

using capture::RecordingDestination;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// How long JPEGCAPTURE waits for its picture before it gives the still up.
constexpr double kStillReplySeconds = 5.0;

// The old-style text form of a property list, as the log shows a parsed argument.
void describe(const PlistValue& value, int depth, std::string& out) {
  // Four blanks per level: at depth 1 the elements get 8 blanks and the closing bracket gets 4.
  const std::string indent(static_cast<std::size_t>(depth + 1) * 4, ' ');
  const std::string closing(static_cast<std::size_t>(depth) * 4, ' ');
  if (const PlistArray* array = value.array()) {
    out += "(\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      out += indent;
      describe((*array)[i], depth + 1, out);
      // Only the last element of an array goes without a comma.
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    out += closing + ")";
  } else if (const PlistDictionary* dictionary = value.dictionary()) {
    out += "{\n";
    // Every dictionary entry ends with ";", the last one included; keys are escaped but not
    // quoted.
    for (const auto& [key, element] : *dictionary) {
      out += indent + platform::escapeControlCharacters(key) + " = ";
      describe(element, depth + 1, out);
      out += ";\n";
    }
    out += closing + "}";
  } else if (const std::string* text = value.string()) {
    out += "\"" + platform::escapeControlCharacters(*text) + "\"";
  } else if (value.isData()) {
    // Data is shown by its size only, never by its bytes.
    out += fmt::format("<{} bytes>", value.data()->bytes.size());
  } else if (value.isDate()) {
    out += platform::formatPlistDate(*value.date());
  } else {
    out += value.toString();
  }
}

// Starts at depth 0, so the outermost brackets have no indent.
std::string description(const PlistValue& value) {
  std::string out;
  describe(value, 0, out);
  return out;
}

// Destination d (1-based) of the current settings, or null when d is out of range.
RecordingDestination* destinationAt(RemoteRequest& r, std::string_view word) {
  // Out of range covers d of 0 or below, d past the end of the list and a slot in range that holds
  // no destination; each gives null.
  const int d = platform::intValue(word);
  auto& list = r.target.recordingSettings().destinationsArray();
  if (d < 1 || static_cast<std::size_t>(d) > list.size() || !list[static_cast<std::size_t>(d - 1)]) return nullptr;
  return list[static_cast<std::size_t>(d - 1)].get();
}

capture::DestinationList& destinationsOf(RemoteRequest& r) { return r.target.recordingSettings().destinationsArray(); }

void replyFlag(RemoteRequest& r, bool on) { r.reply(on ? "1" : "0"); }

// ---- destination roles

enum class Role { Proxy, HighRes, HighResReference, ProxyReference };

// Reads one role flag, so a single query or set command can serve all four roles.
bool hasRole(const RecordingDestination& d, Role role) {
  switch (role) {
    case Role::Proxy: return d.isProxy();
    case Role::HighRes: return d.isHighRes();
    case Role::HighResReference: return d.isHighResReference();
    case Role::ProxyReference: return d.isProxyReference();
  }
  // Reached only by a value outside the four enumerators.
  return false;
}

void setRole(RecordingDestination& d, Role role, bool on) {
  switch (role) {
    case Role::Proxy: d.setIsProxy(on); break;
    case Role::HighRes: d.setIsHighRes(on); break;
    case Role::HighResReference: d.setIsHighResReference(on); break;
    case Role::ProxyReference: d.setIsProxyReference(on); break;
  }
}

// words[0] is the destination index and words[1] is the value; any further words are ignored.
void setRoleCommand(RemoteRequest& r, Role role) {
  const auto words = wordsOf(r.argument());
  if (words.size() < 2) return r.reply("NOT ENOUGH ARGUMENTS");
  RecordingDestination* destination = destinationAt(r, words[0]);
  if (!destination) return r.reply("INDEX OUT OF RANGE");
  const int value = platform::intValue(words[1]);
  // Any value but 0 or 1, a word that is no number among them, changes nothing.
  if (value != 0 && value != 1) return r.reply("INCORRECT VALUE");
  // Proxy flags are cleared on every destination before the chosen one is set, so at most one
  // destination stays a proxy.
  if (value == 1 && role == Role::Proxy) {
    // Only one destination is a proxy.
    for (auto& other : destinationsOf(r))
      if (other) other->setIsProxy(false);
  }
  // The kind setters: on also clears the three other roles, off clears only this one.
  setRole(*destination, role, value == 1);
  // Raised only once a change has been made; every refusal above returns before it.
  r.target.destinationsChanged();
  r.reply("OK");
}

void roleQuery(RemoteRequest& r, Role role) {
  // No count check is needed here, because wordsOf always yields at least one word.
  RecordingDestination* destination = destinationAt(r, wordsOf(r.argument())[0]);
  if (!destination) return r.reply("INDEX OUT OF RANGE");
  replyFlag(r, hasRole(*destination, role));
}

// ---- settings words

void setLoopRecording(RemoteRequest& r) {
  const int value = platform::intValue(wordsOf(r.argument())[0]);
  if (value != 0 && value != 1) return r.reply("INCORRECT VALUE");
  r.target.recordingSettings().setLooping(value == 1);  // on turns the header update off
  // Both the looping setter and the header-update setter report here, since each can change the
  // other flag.
  r.target.loopingOptionsChanged();
  r.reply("OK");
}

void setUpdateMovieDuration(RemoteRequest& r) {
  const int value = platform::intValue(wordsOf(r.argument())[0]);
  if (value != 0 && value != 1) return r.reply("INCORRECT VALUE");
  r.target.recordingSettings().setUpdateMovieHeaderAfterCapture(value == 1);  // on turns looping off
  r.target.loopingOptionsChanged();
  r.reply("OK");
}

void setCapturePath(RemoteRequest& r) {
  const std::string& argument = r.argument();
  const auto words = wordsOf(argument);
  if (words.size() < 2) return r.reply("NOT ENOUGH ARGUMENTS");
  RecordingDestination* destination = destinationAt(r, words[0]);
  if (!destination) return r.reply("INDEX OUT OF RANGE");
  // The words after the first joined with single blanks: the rest of the argument.
  const std::string path = validUtf8(std::string_view(argument).substr(words[0].size() + 1));
  // The folder is checked before anything is set: a refused path leaves the old one in place.
  if (checkDestinationFolder(path) != FolderCheck::Usable) return r.reply("INCORRECT PATH");
  destination->setFolderPath(path);
  r.target.destinationsChanged();
  r.reply("OK");
}

void setJpegCapturePath(RemoteRequest& r) {
  // The whole argument, blanks included, is taken as the folder path.
  const std::string path = validUtf8(r.argument());
  if (checkDestinationFolder(path) != FolderCheck::Usable) return r.reply("INCORRECT PATH");
  r.target.recordingSettings().setJPEGDestinationPath(path);
  r.reply("OK");
}

void validateCapturePath(RemoteRequest& r) {
  if (r.argument().empty()) return r.reply("NOT ENOUGH ARGUMENTS");
  // The raw argument is checked, without the UTF-8 repair the setters apply.
  switch (checkDestinationFolder(r.argument())) {
    case FolderCheck::Usable: return r.reply("OK");
    case FolderCheck::Nonexistent: return r.reply("NONEXISTENT");
    case FolderCheck::NotADirectory: return r.reply("NOT A DIRECTORY");
    case FolderCheck::NotWritable:
    // A refused folder is reported with the same text as one that is not writable.
    case FolderCheck::Refused: return r.reply("NOT WRITABLE");
  }
}

void jpegCapture(RemoteRequest& r) {
  // An empty name skips the name rule.
  const std::string name = validUtf8(r.argument());
  // A name from outside becomes a file name: it must pass the recording-name rule.
  if (!name.empty() && !r.target.validateRecordingName(name)) return r.reply("ERROR");
  // The reply says whether the still was written: it waits (this connection's later commands
  // after it, every other connection answered meanwhile) for the next picture, at most a while.
  std::shared_ptr<TelnetCommand> held = r.command.weak_from_this().lock();
  if (!held) return r.reply("ERROR");  // nobody could send a later reply
  // The callback may run at once, inside captureFrame, or later once a picture arrives or the wait
  // ends.
  r.target.captureFrame(name, kStillReplySeconds, [held](bool written) {
    held->setResponseString(written ? "OK" : "ERROR");
    // Answered later: sent here. Answered at once: the queue sends it.
    if (held->isDeferred()) held->sendResponse();
  });
  // When the callback has already run, the reply is set and isDeferred was false, so the queue
  // sends it. Otherwise the command is marked deferred here, and the callback then sends the reply
  // itself.
  if (!held->hasResponse()) held->deferResponse();
}

void removeDestination(RemoteRequest& r) {
  // Unlike destinationAt, a slot in range that holds no destination is removed too; later
  // destinations move down one index.
  const int d = platform::intValue(wordsOf(r.argument())[0]);
  auto& list = destinationsOf(r);
  if (d < 1 || static_cast<std::size_t>(d) > list.size()) return r.reply("INDEX OUT OF RANGE");
  list.erase(list.begin() + (d - 1));
  r.target.destinationsChanged();
  r.reply("OK");
}

void destinationsReply(RemoteRequest& r) {
  PlistArray array;
  // Empty slots are left out, so the positions in this reply can differ from the indices the other
  // commands take.
  for (const auto& destination : destinationsOf(r))
    if (destination) array.emplace_back(destination->dictionary());
  r.command.setResponsePlist(PlistValue(std::move(array)));
}

void refuseDestinations(RemoteRequest& r, std::string_view reason) {
  // The reason can come from outside, so it is escaped and clipped before it is logged.
  platform::writeProblemToLogf("Invalid Schedule XML received from Telnet: {}", textForLog(reason));
  r.reply("INVALID XML");
}

void setDestinations(RemoteRequest& r) {
  std::string error;
  // The whole argument must parse as a property list whose top level is an array.
  const std::optional<PlistValue> parsed = platform::parsePlist(r.argument(), &error);
  if (!parsed) return refuseDestinations(r, error);
  const PlistArray* array = parsed->array();
  if (!array) return refuseDestinations(r, "not an array of destinations");
  // Every folder is checked before anything changes: a refused list keeps the previous one.
  std::optional<capture::DestinationList> list = destinationsFromOutside(*array, &error);
  if (!list) return refuseDestinations(r, error);
  // Logged only once the list is accepted, clipped to the log bound.
  platform::writeToLog("Received Destination:\n" + clipForLog(description(*parsed)));
  // The accepted list replaces the old one whole.
  r.target.recordingSettings().setDestinationsArray(std::move(*list));
  r.target.destinationsChanged();
  r.reply("OK");
}

void setDuration(RemoteRequest& r) {
  const double seconds = platform::doubleValue(wordsOf(r.argument())[0]);
  // Non-finite values, values under 1 s and values past the header limit are refused before
  // anything changes.
  if (!isAcceptableMovieDuration(seconds)) return r.reply("INCORRECT DURATION");
  r.target.setMovieDuration(seconds);
  r.reply("OK");
}

void audioTrackInfo(RemoteRequest& r) {
  const int track = platform::intValue(wordsOf(r.argument())[0]);
  std::optional<PlistDictionary> info;
  // Track numbers start at 1. A number out of range, or a track without info, gives an empty
  // dictionary rather than an error.
  if (track >= 1 && track <= r.target.audioTracksCount()) info = r.target.audioTrackInfo(track);
  r.command.setResponsePlist(PlistValue(info.value_or(PlistDictionary())));
}

// "OK" only when the take started; a recording still stopping is waited for.
void record(RemoteRequest& r) {
  // A take already running is answered at once, before the stopping case is considered.
  if (r.target.isRecording()) return r.reply("ALREADY RECORDING");
  // No reply is set here; the deferred command gets its answer from serveDeferred.
  if (r.target.isStopping()) return r.interpreter.deferRecord(r.command);
  r.target.recordButtonPushed();
  // The push may fail to start a take, which is why the state is read again afterwards.
  r.reply(r.target.isRecording() ? "OK" : "ERROR");
}

const RemoteWordTable& words() {
  // A function-local static: the table is built once, on the first call, and shared by every
  // interpreter.
  static const RemoteWordTable table = [] {
  RemoteWordTable table = {
      {"HELP", [](RemoteRequest& r) { r.reply(kRemoteHelpText); }},
      {"VERSION", [](RemoteRequest& r) { r.reply(kRemoteProtocolVersion); }},
      {"VERSIONSTRING", [](RemoteRequest& r) { r.reply(platform::mainBundleInfo().shortVersion().value_or("0.0.0")); }},
      {"FRAME",
       [](RemoteRequest& r) {
         std::optional<std::string> jpeg = r.target.lastPreviewImage();
         // A missing preview and an empty one get the same error text; otherwise the JPEG bytes
         // are the reply.
         if (!jpeg || jpeg->empty()) return r.reply("ERROR NO VIDEO TRACK");
         r.command.setResponseData(std::move(*jpeg));
       }},
      {"STATUSDICT", [](RemoteRequest& r) { r.command.setResponsePlist(PlistValue(statusDictionary(r.target))); }},
      {"RECORD", record},
      {"PAUSE",
       [](RemoteRequest& r) {
         // Pausing is refused unless a take is running.
         if (!r.target.isRecording()) return r.reply("NOT RECORDING");
         r.target.pauseButtonPushed();
         r.reply("OK");
       }},
      {"STOP",
       [](RemoteRequest& r) {
         if (!r.target.isRecording()) return r.reply("NOT RECORDING");
         r.target.stopButtonPushed();
         r.reply("OK");
       }},
      {"STATUS",
       [](RemoteRequest& r) { r.reply(recordingStateText(r.target)); }},
      {"ELAPSED",
       [](RemoteRequest& r) {
         // The zero timecode text is given while no take runs.
         r.reply(r.target.isRecording() ? r.target.durationText(r.target.recordedSeconds()) : "00:00:00:00");
       }},
      {"TIMECODE", [](RemoteRequest& r) { r.reply(r.target.currentTimeCodeText()); }},
      {"FRAMESPERSECOND", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.framesPerSecond())); }},
      {"DROPFRAME", [](RemoteRequest& r) { replyFlag(r, r.target.dropFrame()); }},
      {"AUDIOTRACKSCOUNT", [](RemoteRequest& r) { r.reply(fmt::format("{}", r.target.audioTracksCount())); }},
      {"AUDIOTRACKINFO", audioTrackInfo},
      {"RECORDINGSETTINGS",
       [](RemoteRequest& r) { r.command.setResponsePlist(PlistValue(recordingSettingsReply(r.target, r.defaults))); }},
      {"AUDIO1", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.audioLevel(1))); }},
      {"AUDIO2", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.audioLevel(2))); }},
      {"AUDIO3", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.audioLevel(3))); }},
      {"AUDIO4", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.audioLevel(4))); }},
      {"DEVICECOUNT", [](RemoteRequest& r) { r.reply("1"); }},
      {"DEVICENAME", [](RemoteRequest& r) { r.reply("Input"); }},
      {"DESTINATIONCOUNT", [](RemoteRequest& r) { r.reply(fmt::format("{}", destinationsOf(r).size())); }},
      {"JPEGCAPTURE", jpegCapture},
      {"SETJPEGCAPTUREPATH", setJpegCapturePath},
      {"JPEGCAPTUREPATH", [](RemoteRequest& r) { r.reply(r.target.recordingSettings().JPEGDestinationPath()); }},
      {"SETCAPTUREPATH", setCapturePath},
      {"CAPTUREPATH",
       [](RemoteRequest& r) {
         RecordingDestination* destination = destinationAt(r, wordsOf(r.argument())[0]);
         if (!destination) return r.reply("INDEX OUT OF RANGE");
         r.reply(destination->folderPath());
       }},
      {"VALIDATECAPTUREPATH", validateCapturePath},
      {"SETPROXY", [](RemoteRequest& r) { setRoleCommand(r, Role::Proxy); }},
      {"SETHIGHRES", [](RemoteRequest& r) { setRoleCommand(r, Role::HighRes); }},
      {"SETHIGHRESREFERENCE", [](RemoteRequest& r) { setRoleCommand(r, Role::HighResReference); }},
      {"SETPROXYREFERENCE", [](RemoteRequest& r) { setRoleCommand(r, Role::ProxyReference); }},
      {"PROXY", [](RemoteRequest& r) { roleQuery(r, Role::Proxy); }},
      {"HIGHRES", [](RemoteRequest& r) { roleQuery(r, Role::HighRes); }},
      {"HIGHRESREFERENCE", [](RemoteRequest& r) { roleQuery(r, Role::HighResReference); }},
      {"PROXYREFERENCE", [](RemoteRequest& r) { roleQuery(r, Role::ProxyReference); }},
      {"SETLOOPRECORDING", setLoopRecording},
      {"LOOPRECORDING", [](RemoteRequest& r) { replyFlag(r, r.target.recordingSettings().looping()); }},
      {"SETUPDATEMOVIEDURATION", setUpdateMovieDuration},
      {"UPDATEMOVIEDURATION",
       [](RemoteRequest& r) { replyFlag(r, r.target.recordingSettings().updateMovieHeaderAfterCapture()); }},
      {"ADDDESTINATION",
       [](RemoteRequest& r) {
         // The size counts empty slots too, so they use up places under the bound.
         if (destinationsOf(r).size() >= kMaxDestinations) {
           platform::writeProblemToLogf("ADDDESTINATION refused: a take has at most {} destinations", kMaxDestinations);
           return r.reply("ERROR");
         }
         // A default destination is added at the end, so its index equals the new size.
         destinationsOf(r).push_back(std::make_shared<RecordingDestination>());
         r.target.destinationsChanged();
         r.reply("OK");
       }},
      {"REMOVEDESTINATION", removeDestination},
      {"DESTINATIONS", destinationsReply},
      {"SETDESTINATIONS", setDestinations},
      {"SETDURATION", setDuration},
      {"DURATION", [](RemoteRequest& r) { r.reply(fmt::format("{:.6f}", r.target.recordingSettings().movieDuration())); }},
      {"SETRECNAME",
       [](RemoteRequest& r) {
         // The name is checked where it is set, not first when RECORD needs it; a refused name
         // leaves the one in use. An empty name clears it, as before.
         const std::string name = validUtf8(r.argument());
         // An empty name skips the rule and clears the name.
         if (!name.empty() && !r.target.validateRecordingName(name)) {
           // The problem is worked out only to pick the log text and one of the two error replies.
           const capture::RecordingNameProblem problem = capture::recordingNameProblem(name);
           platform::writeProblemToLogf("Recording name refused ({} bytes): {}", name.size(),
                                        capture::recordingNameProblemText(problem));
           return r.reply(problem == capture::RecordingNameProblem::TooLong ? "ERROR NAME TOO LONG"
                                                                             : "ERROR INVALID NAME");
         }
         r.target.setRecordingName(name);
         r.reply("OK");
       }},
      {"RECNAME", [](RemoteRequest& r) { r.reply(r.target.recordingNameFieldText()); }},
      {"SETAUTO",
       [](RemoteRequest& r) {
         // The low byte of the value is the flag: 256 is off.
         r.target.setAutoNameRecordings((platform::intValue(wordsOf(r.argument())[0]) & 0xFF) != 0);
         // "OK" is given whatever value was sent.
         r.reply("OK");
       }},
      {"AUTO", [](RemoteRequest& r) { replyFlag(r, r.target.recordingSettings().autoNameRecordings()); }},
      {"DROPPEDFRAMES", [](RemoteRequest& r) { r.reply(fmt::format("Dropped Frames: {}", r.target.droppedFrames())); }},
  };
  // Runs on the table before the static holds it, so whatever it adds is part of every lookup.
  addDocumentWords(table);
  return table;
  }();
  return table;
}

}  // namespace

// A null defaults pointer falls back to the standard defaults, so defaults_ is set either way.
// target is held by reference and must outlive the interpreter.
LumaphoreCommandInterpreter::LumaphoreCommandInterpreter(RemoteCommandTarget& target,
                                                         std::shared_ptr<platform::UserDefaults> defaults)
    : target_(target), defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()) {}

// Each RECORD still waiting gets "ERROR", and the timer whose callback holds this is released.
LumaphoreCommandInterpreter::~LumaphoreCommandInterpreter() { cancelDeferredCommands(); }

void LumaphoreCommandInterpreter::answerCommand(TelnetCommand& command) {
  RemoteRequest request{*this, target_, *defaults_, command};
  const auto& table = words();
  // A word found in the table returns here, so its handler alone sets the reply.
  if (const auto found = table.find(command.commandString()); found != table.end()) return found->second(request);
  // A word that matched no other: a deck word answers in place of "UNKNOWN COMMAND".
  command.setResponseString("UNKNOWN COMMAND");
  const auto& deck = deckWords();
  if (const auto found = deck.find(command.commandString()); found != deck.end()) found->second(request);
}

void LumaphoreCommandInterpreter::deferRecord(TelnetCommand& command) {
  // Only a command owned by a shared_ptr can be held past this call; any other gets "ERROR" at
  // once.
  std::shared_ptr<TelnetCommand> held = command.weak_from_this().lock();
  if (!held) return command.setResponseString("ERROR");  // nobody could send a later reply
  held->deferResponse();
  // stoppingWaitSeconds_ is converted to clock ticks, so 2.5 gives a deadline 2.5 s from now.
  const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(stoppingWaitSeconds_));
  deferred_.push_back(Deferred{std::move(held), std::chrono::steady_clock::now() + wait});
  // Commands are served in the default mode only, and so is this wait.
  if (!deferredTimer_) deferredTimer_ = platform::Timer::scheduled(0.01, [this] { serveDeferred(); }, true);
}

// Commands are served in arrival order. While the stop goes on, only the front command's deadline
// is checked, so those behind it wait until they reach the front, even if their own deadlines have
// passed.
void LumaphoreCommandInterpreter::serveDeferred() {
  while (!deferred_.empty()) {
    // A copy, so the held command stays alive after it is popped from the list.
    Deferred next = deferred_.front();
    if (target_.isStopping()) {
      if (std::chrono::steady_clock::now() < next.deadline) return;  // the next tick looks again
      platform::writeProblemToLogf("RECORD refused: the previous recording did not finish stopping within {} s.",
                                   stoppingWaitSeconds_);
      // The deadline has passed: the command gets "ERROR" and is popped and sent below.
      next.command->setResponseString("ERROR");
    } else {
      // The road may run the event loop (an alert): the command leaves the list first.
      deferred_.pop_front();
      RemoteRequest request{*this, target_, *defaults_, *next.command};
      // record may defer the command again, if a stop has begun once more, which puts it back at
      // the end of the list.
      record(request);
      // Re-deferred without a reply: it is sent later from the list, not now.
      if (next.command->isDeferred() && !next.command->hasResponse()) continue;  // waiting again
      next.command->sendResponse();
      continue;
    }
    deferred_.pop_front();
    next.command->sendResponse();
  }
  // The list is empty, so the timer goes; the next deferRecord makes a new one.
  deferredTimer_.reset();
}

void LumaphoreCommandInterpreter::cancelDeferredCommands() {
  deferredTimer_.reset();
  // The list is moved out first, so sending the replies cannot change the list being walked. The
  // clear() leaves deferred_ certainly empty after the move.
  auto waiting = std::move(deferred_);
  deferred_.clear();
  for (auto& d : waiting) {
    d.command->setResponseString("ERROR");
    d.command->sendResponse();
  }
}

capture::RecordingNameRule recordingNameRule(const RemoteCommandTarget& target) {
  // The rule holds target by reference and must not be used after target is gone.
  return [&target](const std::string& name) { return target.validateRecordingName(name); };
}

std::optional<std::string> recordingNameRefusal(const RemoteCommandTarget& target, const std::string& typedName) {
  return capture::recordingNameRefusal(typedName, recordingNameRule(target));
}

bool isAcceptableMovieDuration(double seconds) {
  // Past the longest duration whose movie header fits, no take could start.
  return std::isfinite(seconds) && seconds >= 1.0 && seconds <= capture::RecordingSettings::kMaxMovieDuration;
}

std::optional<capture::DestinationList> destinationsFromOutside(const PlistArray& array, std::string* reason) {
  capture::DestinationList list;
  for (const PlistValue& element : array) {
    const PlistDictionary* dictionary = element.dictionary();
    // Elements that are not dictionaries are skipped, though they still count against the bound
    // below.
    if (!dictionary) continue;
    // A copy, so the caller's array stays as it was.
    PlistDictionary fields = *dictionary;
    // The recorder makes its own file paths.
    fields.remove("path");
    if (const std::string* folder = fields["folderPath"].string(); folder && folder->empty())
      fields.remove("folderPath");  // the default movie folder
    list.push_back(std::make_shared<RecordingDestination>(fields));
  }
  // Elements that are not dictionaries count too: a list past the bound is refused whole.
  std::optional<std::string> refusal;
  // The raw element count is compared, not the built list: 10 elements with 2 of them not
  // dictionaries still count as 10.
  if (array.size() > kMaxDestinations)
    refusal = fmt::format("{} destinations; a take has at most {}", array.size(), kMaxDestinations);
  else
    refusal = capture::destinationListRefusal(list);
  if (refusal) {
    *reason = *refusal;
    return std::nullopt;
  }
  return list;
}

std::string clipForLog(std::string text) {
  if (text.size() <= kMaxLoggedOutsideText) return text;
  std::size_t cut = kMaxLoggedOutsideText;
  // Not inside a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The bytes dropped are counted from the final cut, so a cut that moved back counts the extra
  // bytes too.
  const std::size_t left = text.size() - cut;
  text.resize(cut);
  // The ellipsis and the count are added after the cut, so the result can run a little past the
  // limit.
  text += fmt::format("… ({} more bytes)", left);
  return text;
}

// Escaping comes before clipping, so the bound applies to the escaped text and no escape sequence
// is split.
std::string textForLog(std::string_view outside) { return clipForLog(platform::escapeControlCharacters(outside)); }

}  // namespace automation
