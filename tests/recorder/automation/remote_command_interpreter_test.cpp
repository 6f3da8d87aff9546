// The remote command interpreter against a scripted recorder: every word's reply and what it
// changes, in tables of cases; a few cases through the real server for the device-index framing.
#include "common/captured_log.h"
#include "recorder/automation/remote_command_interpreter.h"
#include "recorder/capture/values/recording_name.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/network_files.h"
#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/automation/tcp_server.h"
#include "recorder/automation/telnet_command.h"
#include "remote_client.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <functional>
#include <fstream>
#include <limits>
#include <mutex>

using automation::LumaphoreCommandInterpreter;
using automation::TelnetCommand;
using capture::RecordingDestination;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

const bool kNoSystemBus = [] {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus", 1);
  return true;
}();

// A document kept as its XML text: it takes bytes that begin with its root element.
class FakeDocument : public automation::RemoteDocument {
 public:
  explicit FakeDocument(std::string root) : root_(std::move(root)) {}
  bool importXML(std::string_view bytes) override {
    if (bytes.substr(0, root_.size()) != root_) return false;
    text = std::string(bytes);
    return true;
  }
  std::optional<std::string> exportXML() const override {
    if (!writable) return std::nullopt;
    return text;
  }
  void clear() override { text = root_ + "/>"; }
  std::string text;
  bool writable = true;

 private:
  std::string root_;
};

// A recorder whose state the test sets and whose road calls it records.
class FakeRecorder : public automation::RemoteCommandTarget {
 public:
  // ---- StatusSource
  std::string recordingName() const override { return settings.recordingName(); }
  bool autoNaming() const override { return settings.autoNameRecordings(); }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return paused; }
  double recordedSeconds() const override { return recorded; }
  std::string durationText(double seconds) const override { return "dur:" + std::to_string(int(seconds)); }
  std::string currentTimeCodeText() const override { return "10:00:00:00"; }
  double audioLevel(int channel) const override { return levels[channel - 1]; }
  std::vector<automation::RecordingMovieInfo> movies() const override { return {}; }
  automation::TimeCodeFields startTimeCode() const override { return {}; }
  bool dropFrame() const override { return drop; }
  double startTimeCodeInSeconds() const override { return 36000.0; }
  std::string deckStatusText() const override { return "<NOT CONNECTED>"; }
  bool isDeckCapturing() const override { return false; }
  PlistDictionary captureFormat() const override { return {{"framesPerSecond", 25.0}}; }

  // ---- RemoteCommandTarget
  void recordButtonPushed() override {
    calls.push_back("record");
    recording = recordStarts;
  }
  bool isStopping() const override { return stopping; }
  void pauseButtonPushed() override { calls.push_back("pause"); }
  void stopButtonPushed() override { calls.push_back("stop"); }
  double framesPerSecond() const override { return fps; }
  int audioTracksCount() const override { return static_cast<int>(tracks.size()); }
  std::optional<PlistDictionary> audioTrackInfo(int track) const override { return tracks.at(track - 1); }
  std::int64_t droppedFrames() const override { return dropped; }
  std::optional<std::string> lastPreviewImage() const override { return preview; }
  int captureFrameWithName(const std::string& name) override {
    calls.push_back("still:" + name);
    return stillResult;
  }
  bool validateRecordingName(const std::string& name) const override { return capture::isValidRecordingName(name); }
  capture::RecordingSettings& recordingSettings() override { return settings; }
  void destinationsChanged() override { calls.push_back("table"); }
  void loopingOptionsChanged() override { calls.push_back("boxes"); }
  void setRecordingName(const std::string& name) override {
    settings.setRecordingName(name);
    calls.push_back("name:" + name);
  }
  std::string recordingNameFieldText() const override {
    return settings.autoNameRecordings() ? "<<auto>>" : settings.recordingName();
  }
  void setAutoNameRecordings(bool on) override {
    settings.setAutoNameRecordings(on);
    calls.push_back(on ? "auto:on" : "auto:off");
  }
  void setMovieDuration(double seconds) override { settings.setMovieDuration(seconds); }
  void vtrTransport(DeckTransport command) override { calls.push_back("deck:" + std::to_string(static_cast<int>(command))); }
  void vtrShuttle(double speed) override { calls.push_back(fmt::format("shuttle:{}", speed)); }
  std::optional<TimeCodeRecordValue> captureInPoint() const override { return inPoint; }
  std::optional<TimeCodeRecordValue> captureOutPoint() const override { return outPoint; }
  void setCapturePoint(bool in, const TimeCodeRecordValue& value) override {
    if (!inPoint) inPoint = outPoint = TimeCodeRecordValue(0.0, fps, drop);
    (in ? inPoint : outPoint) = value;
  }
  void vtrMarkIn() override { calls.push_back("mark in"); }
  void vtrMarkOut() override { calls.push_back("mark out"); }
  bool vtrCapture() override {
    calls.push_back("capture");
    return captureStarts;
  }
  void vtrStopCapture() override { calls.push_back("stop capture"); }
  automation::ScheduledEvents* scheduledEvents() const override { return schedule.get(); }
  automation::RemoteDocument* batchListDocument() override { return batchList; }
  automation::RemoteDocument* metadataDocument() override { return metadata; }
  std::string remainingDiskTimeText() const override { return remaining; }

  // Three destinations: a full-quality one, a proxy and a proxy reference.
  void threeDestinations(const std::string& folder) {
    capture::DestinationList list;
    for (int kind = 0; kind < 3; ++kind) {
      auto d = std::make_shared<RecordingDestination>();
      d->setFolderPath(folder + "/" + std::to_string(kind + 1));
      if (kind == 1) d->setIsProxy(true);
      if (kind == 2) d->setIsProxyReference(true);
      list.push_back(d);
    }
    settings.setDestinationsArray(list);
  }
  // Each destination's roles as "H", "h" (high-res reference), "P", "p" (proxy reference).
  std::string roles() const {
    std::string out;
    for (const auto& d : settings.destinationsArray()) {
      if (&d != &settings.destinationsArray().front()) out += ",";
      out += std::string(d->isHighRes() ? "H" : "") + (d->isHighResReference() ? "h" : "") + (d->isProxy() ? "P" : "") +
             (d->isProxyReference() ? "p" : "");
    }
    return out;
  }

  capture::RecordingSettings settings;
  bool recording = false, paused = false, drop = false, stopping = false;
  bool recordStarts = true;  // whether the record road starts a take
  double recorded = 0, fps = 25.0;
  double levels[4] = {0.5, 0.25, 0, 1};
  std::vector<std::optional<PlistDictionary>> tracks;
  std::int64_t dropped = 0;
  std::optional<std::string> preview;
  int stillResult = 0;
  std::unique_ptr<automation::ScheduledEvents> schedule;
  automation::RemoteDocument* batchList = nullptr;
  automation::RemoteDocument* metadata = nullptr;
  std::string remaining;
  std::optional<TimeCodeRecordValue> inPoint, outPoint;
  bool captureStarts = false;
  std::vector<std::string> calls;
};

using LogRecorder = testsupport::CapturedLog;

class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<LogRecorder>();
    platform::setLogSink(log);
    folder = testsupport::makeTempDir("interp");
    defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.test.interp", folder + "/defaults.plist");
    interpreter = std::make_unique<LumaphoreCommandInterpreter>(recorder, defaults);
    recorder.schedule = std::make_unique<automation::ScheduledEvents>(defaults);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // The reply bytes to one command.
  std::string raw(const std::string& word, const std::string& argument = "") {
    auto command = std::make_shared<TelnetCommand>(nullptr);
    command->setCommandString(word);
    command->setArgument(argument);
    interpreter->answerCommand(*command);
    // An import read off the main thread is answered later, on the main thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (command->isDeferred() && !command->hasResponse() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return command->responseData();
  }
  // A text reply without its LF CR.
  std::string ask(const std::string& word, const std::string& argument = "") {
    std::string reply = raw(word, argument);
    EXPECT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.substr(reply.size() - 2), "\n\r") << word;
    return reply.substr(0, reply.size() - 2);
  }
  PlistValue plist(const std::string& word, const std::string& argument = "") {
    std::string error;
    auto parsed = platform::parsePlist(raw(word, argument), &error);
    EXPECT_TRUE(parsed) << word << ": " << error;
    return parsed.value_or(PlistValue());
  }

  // The interpreter behind the real server and command queue; the server's port.
  int serve() {
    queue = std::make_unique<automation::RemoteCommandQueue>(interpreter.get());
    server = std::make_unique<automation::TCPServer>(defaults);
    server->setDelegate(queue.get());
    automation::TCPServerError error;
    EXPECT_TRUE(server->start(&error)) << error.description;
    return server->port();
  }

  FakeRecorder recorder;
  std::shared_ptr<LogRecorder> log;
  std::string folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<LumaphoreCommandInterpreter> interpreter;
  std::unique_ptr<automation::RemoteCommandQueue> queue;
  std::unique_ptr<automation::TCPServer> server;
};

std::string destinationsPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST_F(Interpreter, TextQueriesAnswerFromTheRecorder) {
  recorder.fps = 30000.0 / 1001.0;
  recorder.drop = true;
  recorder.dropped = 3;
  recorder.tracks = {PlistDictionary(), PlistDictionary()};
  recorder.settings.setMovieDuration(5400);
  recorder.settings.setRecordingName("Interview");
  recorder.settings.setJPEGDestinationPath("/stills");
  recorder.remaining = "02:03:04";
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"VERSION", "", "203"},
      {"DEVICECOUNT", "", "1"},
      {"DEVICENAME", "", "Input"},
      {"STATUS", "", "IDLE"},
      {"ELAPSED", "", "00:00:00:00"},
      {"TIMECODE", "", "10:00:00:00"},
      {"FRAMESPERSECOND", "", "29.970030"},
      {"DROPFRAME", "", "1"},
      {"AUDIOTRACKSCOUNT", "", "2"},
      {"AUDIO1", "", "0.500000"},
      {"AUDIO2", "", "0.250000"},
      {"AUDIO4", "", "1.000000"},
      {"DESTINATIONCOUNT", "", "1"},
      {"DURATION", "", "5400.000000"},
      {"RECNAME", "", "Interview"},
      {"AUTO", "", "0"},
      {"LOOPRECORDING", "", "0"},
      {"UPDATEMOVIEDURATION", "", "1"},
      {"JPEGCAPTUREPATH", "", "/stills"},
      {"DROPPEDFRAMES", "", "Dropped Frames: 3"},
      {"CAPTUREPATH", "1", RecordingDestination::defaultMovieDestination()},
      {"CAPTUREPATH", "2", "INDEX OUT OF RANGE"},
      {"HIGHRES", "1", "1"},
      {"PROXY", "1", "0"},
      {"PROXY", "0", "INDEX OUT OF RANGE"},
      {"REMAIN", "", "02:03:04"},
      {"COUNTSCHEDULEDRECORDINGS", "", "0"},
      {"SCHEDULEDRECORDING", "1", "INDEX OUT OF RANGE"},
      // Old words that only older recorders knew, login words once logged in, the time-out tag.
      {"COUNT", "", "UNKNOWN COMMAND"},
      {"RAWCAPTUREPATH", "", "UNKNOWN COMMAND"},
      {"USER", "operator", "UNKNOWN COMMAND"},
      {"PASS", "secret", "UNKNOWN COMMAND"},
      {"</PLIST>", "", "UNKNOWN COMMAND"},
      {"", "", "UNKNOWN COMMAND"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  EXPECT_EQ(ask("version"), "203") << "words are matched upper-cased";
  EXPECT_TRUE(recorder.calls.empty()) << "queries change nothing";
}

TEST_F(Interpreter, HelpTextIsTheFixedListWithoutAFinalLineEnd) {
  const std::string help = ask("HELP");
  EXPECT_EQ(help.rfind("version\nversionString\ndevicecount\ndestinationcount <device index>\n", 0), 0u);
  EXPECT_NE(help.find("\nvalidatepath <path>\n"), std::string::npos);
  EXPECT_NE(help.find("\nclearbatchlist <device index>\n\nvtrstatus <device index>\n"), std::string::npos);
  EXPECT_NE(help.find("\nvtrshuttle <device index> <speed -64.0 to 64.0>\n"), std::string::npos);
  const std::string tail = "\nvtrstopcapture <device index>\n\nRemark: <device index> must always be 1 with Lumaphore PCI";
  ASSERT_GE(help.size(), tail.size());
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 71);
}

TEST_F(Interpreter, TransportWordsFollowTheRecordingState) {
  struct Case {
    bool recording, paused;
    std::string word, reply, call;
    bool starts = true;
  } cases[] = {
      {false, false, "RECORD", "OK", "record"},
      // The road refused (no destination, a bad name, a duration too long): no take, no "OK".
      {false, false, "RECORD", "ERROR", "record", false},
      {true, false, "RECORD", "ALREADY RECORDING", ""},
      {false, false, "STOP", "NOT RECORDING", ""},
      {true, false, "STOP", "OK", "stop"},
      {true, true, "STOP", "OK", "stop"},
      {false, false, "PAUSE", "NOT RECORDING", ""},
      {true, false, "PAUSE", "OK", "pause"},
      {true, true, "PAUSE", "OK", "pause"},
      {true, false, "STATUS", "REC", ""},
      {true, true, "STATUS", "PAUSE", ""},
  };
  for (const auto& c : cases) {
    recorder.recording = c.recording;
    recorder.paused = c.paused;
    recorder.recordStarts = c.starts;
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word), c.reply) << c.word << " recording " << c.recording;
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.word << " recording " << c.recording;
  }
  recorder.recording = true;
  recorder.recorded = 61;
  EXPECT_EQ(ask("ELAPSED"), "dur:61");
}

TEST_F(Interpreter, DestinationRoleWordsChangeOneDestinationOrAnswerWhyNot) {
  // Start: 1 full quality, 2 proxy, 3 proxy reference.
  struct Case {
    std::string word, argument, reply, roles;
  } cases[] = {
      {"SETPROXY", "2 1", "OK", "H,P,p"},
      {"SETPROXY", "3 1", "OK", "H,,P"},  // the only proxy: 2 loses it, 3 loses its other role
      {"SETPROXY", "1 1", "OK", "P,,p"},
      {"SETPROXY", "2 0", "OK", "H,,p"},  // clears destination 2's proxy role only
      {"SETPROXY", "3 0", "OK", "H,P,p"},  // a role it does not have
      {"SETHIGHRES", "3 1", "OK", "H,P,H"},
      {"SETHIGHRES", "2 1", "OK", "H,H,p"},  // other destinations keep their roles
      {"SETHIGHRESREFERENCE", "1 1", "OK", "h,P,p"},
      {"SETPROXYREFERENCE", "1 1", "OK", "p,P,p"},
      {"SETHIGHRES", "1 0", "OK", ",P,p"},
      {"SETPROXY", "2 5", "INCORRECT VALUE", "H,P,p"},
      {"SETHIGHRES", "1 -1", "INCORRECT VALUE", "H,P,p"},
      {"SETPROXY", "4 1", "INDEX OUT OF RANGE", "H,P,p"},
      {"SETPROXY", "0 1", "INDEX OUT OF RANGE", "H,P,p"},
      {"SETPROXY", "2", "NOT ENOUGH ARGUMENTS", "H,P,p"},
      {"SETPROXY", "", "NOT ENOUGH ARGUMENTS", "H,P,p"},
      {"SETPROXY", "2 1x", "OK", "H,P,p"},  // the integer value of the second word
  };
  for (const auto& c : cases) {
    recorder.threeDestinations(folder);
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.roles(), c.roles) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.calls.size(), c.reply == "OK" ? 1u : 0u) << "the table is reloaded only when accepted";
  }
  recorder.threeDestinations(folder);
  const struct {
    std::string word, reply;
  } queries[] = {{"PROXY", "0"}, {"HIGHRES", "0"}, {"HIGHRESREFERENCE", "0"}, {"PROXYREFERENCE", "1"}};
  for (const auto& q : queries) EXPECT_EQ(ask(q.word, "3"), q.reply) << q.word;
}

TEST_F(Interpreter, AddingAndRemovingDestinations) {
  recorder.threeDestinations(folder);
  EXPECT_EQ(ask("REMOVEDESTINATION", "4"), "INDEX OUT OF RANGE");
  EXPECT_EQ(ask("REMOVEDESTINATION", "2"), "OK");
  EXPECT_EQ(recorder.roles(), "H,p");
  EXPECT_EQ(ask("ADDDESTINATION"), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "3");
  EXPECT_EQ(recorder.roles(), "H,p,H");
  EXPECT_EQ(ask("CAPTUREPATH", "3"), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(ask("CAPTUREPATH", "2"), folder + "/3");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"table", "table"}));
}

TEST_F(Interpreter, LoopingAndHeaderUpdateExcludeEachOther) {
  struct Case {
    bool loopBefore;
    std::string word, argument, reply;
    bool loopAfter, updateAfter;
  } cases[] = {
      {false, "SETLOOPRECORDING", "1", "OK", true, false},
      {true, "SETLOOPRECORDING", "0", "OK", false, false},
      {true, "SETLOOPRECORDING", "", "OK", false, false},  // "SETLOOPRECORDING 1": the 1 is the device index
      {true, "SETUPDATEMOVIEDURATION", "1", "OK", false, true},
      {false, "SETUPDATEMOVIEDURATION", "0", "OK", false, false},
      {false, "SETLOOPRECORDING", "2", "INCORRECT VALUE", false, true},
      {true, "SETUPDATEMOVIEDURATION", "-1", "INCORRECT VALUE", true, false},
  };
  for (const auto& c : cases) {
    recorder.settings.setUpdateMovieHeaderAfterCapture(!c.loopBefore);
    recorder.settings.setLooping(c.loopBefore);
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.settings.looping(), c.loopAfter) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.settings.updateMovieHeaderAfterCapture(), c.updateAfter) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.calls.size(), c.reply == "OK" ? 1u : 0u);
  }
}

TEST_F(Interpreter, DurationTakesFiniteValuesOfAtLeastOneSecond) {
  struct Case {
    std::string argument, reply;
    double duration;
  } cases[] = {
      {"3600", "OK", 3600},   {"1", "OK", 1},  {"90.5", "OK", 90.5}, {"12ab", "OK", 12},
      {"0.5", "INCORRECT DURATION", 3600}, {"0", "INCORRECT DURATION", 3600}, {"-10", "INCORRECT DURATION", 3600},
      {"", "INCORRECT DURATION", 3600},    {"inf", "INCORRECT DURATION", 3600}, {"nan", "INCORRECT DURATION", 3600},
      {"x", "INCORRECT DURATION", 3600},
      // Past the longest duration whose movie header fits: refused at once.
      {"11195", "OK", 11195},              {"11196", "INCORRECT DURATION", 3600},
      {"1e9", "INCORRECT DURATION", 3600}, {"1e999", "INCORRECT DURATION", 3600},
  };
  for (const auto& c : cases) {
    recorder.settings.setMovieDuration(3600);
    EXPECT_EQ(ask("SETDURATION", c.argument), c.reply) << c.argument;
    EXPECT_EQ(recorder.settings.movieDuration(), c.duration) << c.argument;
  }
}

TEST_F(Interpreter, NamingWords) {
  EXPECT_EQ(ask("SETRECNAME", "Evening  News take"), "OK");
  EXPECT_EQ(ask("RECNAME"), "Evening  News take");
  // A read that ended inside a character: what is kept is valid UTF-8.
  EXPECT_EQ(ask("SETRECNAME", "caf\xC3"), "OK");
  EXPECT_EQ(recorder.settings.recordingName(), "caf\xEF\xBF\xBD");

  // A name is refused where it is set when it breaks the rule, with the reason; the name in use
  // stays. The longest accepted names leave room for a counter and an extension in 255 bytes.
  std::string threeByteName;
  for (int i = 0; i < 84; ++i) threeByteName += "\xE6\x97\xA5";  // 84 characters, 252 bytes
  const struct {
    std::string name;
    const char* reply;
  } refusals[] = {
      {threeByteName, "ERROR NAME TOO LONG"},
      {threeByteName.substr(0, 80 * 3), "ERROR NAME TOO LONG"},  // 240 bytes
      {std::string(121, 'a'), "ERROR NAME TOO LONG"},
      {"My:Take", "ERROR INVALID NAME"},
      {"My.Take", "ERROR INVALID NAME"},
      {"Tab\tTake", "ERROR INVALID NAME"},
      {threeByteName.substr(0, 79 * 3), "OK"},  // 237 bytes
      {std::string(120, 'a'), "OK"},
  };
  for (const auto& c : refusals) {
    recorder.settings.setRecordingName("Kept");
    EXPECT_EQ(ask("SETRECNAME", c.name), c.reply) << c.name;
    EXPECT_EQ(recorder.settings.recordingName(), std::string(c.reply) == "OK" ? c.name : "Kept") << c.name;
  }

  struct Case {
    std::string argument;
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"256", true}, {"-1", true}, {"x", false}, {"", false}, {"7", true}};
  for (const auto& c : cases) {
    recorder.settings.setAutoNameRecordings(!c.on);
    EXPECT_EQ(ask("SETAUTO", c.argument), "OK");
    EXPECT_EQ(recorder.settings.autoNameRecordings(), c.on) << c.argument;
    EXPECT_EQ(ask("AUTO"), c.on ? "1" : "0");
  }
  recorder.settings.setAutoNameRecordings(true);
  EXPECT_EQ(ask("RECNAME"), "<<auto>>");
}

TEST_F(Interpreter, StillCaptureChecksTheNameAndReportsTheGrab) {
  struct Case {
    std::string argument;
    int grab;
    std::string reply, call;
  } cases[] = {
      {"", 0, "OK", "still:"},
      {"Slate 1", 0, "OK", "still:Slate 1"},
      {"Slate 1", -61, "ERROR", "still:Slate 1"},
      {"../../etc/passwd", 0, "ERROR", ""},
      {"a/b", 0, "ERROR", ""},
      {"shot.jpg", 0, "ERROR", ""},
      {std::string(121, 'x'), 0, "ERROR", ""},
  };
  for (const auto& c : cases) {
    recorder.stillResult = c.grab;
    recorder.calls.clear();
    EXPECT_EQ(ask("JPEGCAPTURE", c.argument), c.reply) << c.argument;
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// Runs check in a child process where `dir` is a read-only bind mount (as root, which writes
// everywhere else) or has mode 0555; the child's exit code is the check's result.
int inReadOnlyFolder(const std::string& dir, const std::function<int()>& check) {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        _exit(100);
    } else if (chmod(dir.c_str(), 0555) != 0) {
      _exit(100);
    }
    _exit(check());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(Interpreter, FolderWordsAcceptOnlyUsableAbsoluteFolders) {
  const std::string spaced = folder + "/two  blanks";
  const std::string file = folder + "/file";
  const std::string linkToEtc = folder + "/settings";
  ASSERT_EQ(symlink("/etc", linkToEtc.c_str()), 0);
  mkdir(spaced.c_str(), 0755);
  std::ofstream(file) << "x";
  recorder.threeDestinations(folder);
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"VALIDATECAPTUREPATH", folder, "OK"},
      {"VALIDATECAPTUREPATH", spaced, "OK"},
      {"VALIDATECAPTUREPATH", folder + "/missing", "NONEXISTENT"},
      {"VALIDATECAPTUREPATH", file, "NOT A DIRECTORY"},
      {"VALIDATECAPTUREPATH", "", "NOT ENOUGH ARGUMENTS"},
      {"SETCAPTUREPATH", "2 " + spaced, "OK"},
      {"SETCAPTUREPATH", "2", "NOT ENOUGH ARGUMENTS"},
      {"SETCAPTUREPATH", "4 " + folder, "INDEX OUT OF RANGE"},
      {"SETCAPTUREPATH", "1 " + file, "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + folder + "/missing", "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + spaced + "/..", "INCORRECT PATH"},  // exists, but not without ".."
      {"SETCAPTUREPATH", "1 .", "INCORRECT PATH"},                  // exists, but relative
      {"SETJPEGCAPTUREPATH", spaced, "OK"},
      {"SETJPEGCAPTUREPATH", file, "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "", "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "tmp", "INCORRECT PATH"},
      // System trees are not for takes or stills, even where the recorder could write.
      {"VALIDATECAPTUREPATH", "/etc", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", "/proc", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", "/sys", "NOT WRITABLE"},
      {"VALIDATECAPTUREPATH", linkToEtc, "NOT WRITABLE"},
      {"SETCAPTUREPATH", "1 /etc", "INCORRECT PATH"},
      {"SETCAPTUREPATH", "1 " + linkToEtc, "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "/etc", "INCORRECT PATH"},
      {"SETJPEGCAPTUREPATH", "/dev/shm", "INCORRECT PATH"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  EXPECT_EQ(ask("CAPTUREPATH", "2"), spaced);
  EXPECT_EQ(ask("CAPTUREPATH", "1"), folder + "/1");
  EXPECT_EQ(ask("JPEGCAPTUREPATH"), spaced);

  // A folder the recorder cannot write to.
  const std::string locked = folder + "/locked";
  mkdir(locked.c_str(), 0755);
  const int result = inReadOnlyFolder(locked, [&] {
    const bool validate = ask("VALIDATECAPTUREPATH", locked) == "NOT WRITABLE";
    const bool set = ask("SETCAPTUREPATH", "1 " + locked) == "INCORRECT PATH";
    return validate && set ? 0 : 1;
  });
  if (result == 100) GTEST_SKIP() << "no read-only folder can be made here (mount namespace refused)";
  EXPECT_EQ(result, 0);
}

TEST_F(Interpreter, SetDestinationsReplacesTheListFromAnArrayOfDictionaries) {
  recorder.threeDestinations(folder);
  const std::string high = folder + "/high";
  mkdir(high.c_str(), 0755);
  const std::string body =
      "<array>\n"
      "\t<dict><key>folderPath</key><string>" + high + "</string><key>highRes</key><true/>"
      "<key>path</key><string>/etc/passwd</string></dict>\n"
      "\t<string>not a destination</string>\n"
      "\t<dict><key>proxy</key><integer>1</integer></dict>\n"
      "\t<dict><key>folderPath</key><string></string><key>proxyReference</key><true/></dict>\n"
      "</array>";
  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist(body)), "OK");
  const auto& list = recorder.settings.destinationsArray();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->folderPath(), high);
  EXPECT_FALSE(list[0]->path()) << "the recorder makes its own file paths";
  EXPECT_EQ(list[1]->folderPath(), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(list[2]->folderPath(), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(recorder.roles(), "H,P,p");
  EXPECT_NE(log->text().find("Received Destination:\n(\n    {\n        folderPath = \"" + high + "\";"),
            std::string::npos)
      << log->text();

  // DESTINATIONS gives the list back in order.
  const PlistValue reply = plist("DESTINATIONS");
  ASSERT_TRUE(reply.isArray());
  ASSERT_EQ(reply.array()->size(), 3u);
  EXPECT_EQ(reply.array()->at(0)["folderPath"].toString(), high);
  EXPECT_EQ(reply.array()->at(1)["proxy"], PlistValue(true));

  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist("<array/>")), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "0");
}

std::string manyDestinations(const std::string& folder, int count) {
  std::string body = "<array>";
  for (int i = 0; i < count; ++i) body += "<dict><key>folderPath</key><string>" + folder + "</string></dict>";
  return body + "</array>";
}

TEST_F(Interpreter, SetDestinationsRefusesWhatIsNotAListOfUsableFolders) {
  const std::string linkToEtc = folder + "/settings";
  ASSERT_EQ(symlink("/etc", linkToEtc.c_str()), 0);
  auto oneFolder = [](const std::string& path) {
    return destinationsPlist("<array><dict><key>folderPath</key><string>" + path + "</string></dict></array>");
  };
  const struct {
    std::string argument, logged;
  } cases[] = {
      {oneFolder("/etc"), "folder \"/etc\""},
      {oneFolder(linkToEtc), "folder \"" + linkToEtc + "\""},
      {oneFolder("/proc/self"), "folder \"/proc/self\""},
      {oneFolder(folder + "/missing"), "folder \"" + folder + "/missing\""},
      {destinationsPlist(manyDestinations(folder, 33)), "33 destinations; a take has at most 32"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>movies</string></dict></array>"), "movies"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>/srv/../etc</string></dict></array>"),
       "/srv/../etc"},
      {destinationsPlist("<array><dict><key>folderPath</key><string>~/Movies</string></dict></array>"), "~/Movies"},
      {destinationsPlist("<dict><key>folderPath</key><string>/srv</string></dict>"), "not an array"},
      {destinationsPlist("<array><dict><key>folderPath</key>"), "Invalid Schedule XML received from Telnet: "},
      {"</plist>\r\n", "Invalid Schedule XML received from Telnet: "},
      {destinationsPlist("<array><dict><key>folderPath</key><string>rel&#13;x</string></dict></array>"),
       "folder \"rel\\rx\" refused"},
  };
  for (const auto& c : cases) {
    recorder.threeDestinations(folder);
    recorder.calls.clear();
    EXPECT_EQ(ask("SETDESTINATIONS", c.argument), "INVALID XML") << c.argument;
    EXPECT_EQ(recorder.roles(), "H,P,p") << "nothing changes";
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_NE(log->text().find(c.logged), std::string::npos) << log->text();
  }
  for (const auto& line : log->lines())
    EXPECT_EQ(line.find_first_of(std::string("\x01\r", 2)), std::string::npos) << "remote text is escaped: " << line;
  // 32 destinations are a take's most.
  EXPECT_EQ(ask("SETDESTINATIONS", destinationsPlist(manyDestinations(folder, 32))), "OK");
  EXPECT_EQ(ask("DESTINATIONCOUNT"), "32");
}

TEST(RemoteFolders, SystemTreesAreKnownByTheirResolvedPath) {
  const struct {
    std::string path;
    bool system;
  } cases[] = {
      {"/etc", true},           {"/etc/ssh", true},     {"/etcetera", false},       {"/proc/self", true},
      {"/sys/kernel", true},    {"/dev/shm", true},     {"/boot", true},            {"/usr/local/share", true},
      {"/bin", true},           {"/sbin", true},        {"/lib", true},             {"/lib64", true},
      {"/libx32/none", true},   {"/var/tmp", true},     {"/run", true},             {"/run/user/0", true},
      {"/run/media", false},    {"/run/media/usb", false}, {"/runner", false},      {"/home/op/Movies", false},
      {"/srv/takes", false},    {"/media/disk", false}, {"/mnt/raid", false},       {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(automation::isInSystemTree(c.path), c.system) << c.path;
}

TEST(RemoteFolders, OutsideTextInTheLogIsEscapedAndCut) {
  EXPECT_EQ(automation::textForLog("a\x1b[2Jb"), "a\\x1B[2Jb");
  const std::string cut = automation::textForLog(std::string(5000, 'x'));
  EXPECT_EQ(cut, std::string(1024, 'x') + "… (3976 more bytes)");
  // Never inside a character: 1023 bytes then a two-byte "é" that would straddle the bound.
  const std::string accented = automation::textForLog(std::string(1023, 'x') + "\xC3\xA9" + std::string(10, 'y'));
  EXPECT_EQ(accented, std::string(1023, 'x') + "… (12 more bytes)");
}

TEST_F(Interpreter, PropertyListAndImageReplies) {
  // FRAME: the JPEG bytes as they are, or the text reply when there is no frame.
  EXPECT_EQ(ask("FRAME"), "ERROR NO VIDEO TRACK");
  recorder.preview = std::string("\xFF\xD8 jpeg \xFF\xD9", 10);
  EXPECT_EQ(raw("FRAME"), *recorder.preview);

  const PlistValue status = plist("STATUSDICT");
  EXPECT_EQ(status["recordingState"].toString(), "IDLE");
  EXPECT_EQ(status["vtrStatus"].toString(), "<NOT CONNECTED>");

  defaults->setString("BonjourCustomName", "Studio A");
  const PlistValue settings = plist("RECORDINGSETTINGS");
  EXPECT_EQ(settings["angleID"].toString(), "Studio A");
  EXPECT_EQ(settings["framesPerSecond"], PlistValue(25.0));
  EXPECT_FALSE(settings.dictionary()->contains("recordPath"));

  // AUDIOTRACKINFO: the grabber's dictionary, or an empty one out of range or when it has none.
  recorder.tracks = {PlistDictionary{{"sampleRate", 48000.0}}, std::nullopt};
  EXPECT_EQ(plist("AUDIOTRACKINFO", "1")["sampleRate"], PlistValue(48000.0));
  for (const std::string t : {"0", "2", "3", "-1", ""})
    EXPECT_EQ(plist("AUDIOTRACKINFO", t), PlistValue(PlistDictionary())) << t;

  // A status that cannot be written as a property list answers "ERROR", never nothing.
  recorder.levels[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ask("STATUSDICT"), "ERROR");
}

// The deck words answer only after every other word failed; transport replies "OK" whatever the
// deck does, a shuttle that is not a finite number sends nothing, the points take only time codes.
TEST_F(Interpreter, DeckWords) {
  struct Case {
    std::string word, argument, reply, call;  // call: what reached the recorder ("" nothing)
  } cases[] = {
      {"VTRSTATUS", "", "<NOT CONNECTED>", ""},
      {"VTRSTOP", "", "OK", "deck:0"},
      {"VTRPLAY", "", "OK", "deck:1"},
      {"VTRFASTFORWARD", "", "OK", "deck:2"},
      {"VTRREWIND", "", "OK", "deck:3"},
      {"VTRSTANDBYOFF", "", "OK", "deck:4"},
      {"VTREJECT", "", "OK", "deck:5"},
      {"VTRSHUTTLE", "10", "OK", "shuttle:10"},
      {"VTRSHUTTLE", "-3.5", "OK", "shuttle:-3.5"},
      {"VTRSHUTTLE", "64", "OK", "shuttle:64"},
      {"VTRSHUTTLE", "100", "OK", "shuttle:64"},
      {"VTRSHUTTLE", "-1e9", "OK", "shuttle:-64"},
      {"VTRSHUTTLE", "2x", "OK", "shuttle:2"},
      {"VTRSHUTTLE", "abc", "OK", "shuttle:0"},
      {"VTRSHUTTLE", "", "OK", "shuttle:0"},
      {"VTRSHUTTLE", "nan", "OK", ""},
      {"VTRSHUTTLE", "-inf", "OK", ""},
      {"VTRSHUTTLE", "INFINITY", "OK", ""},
      {"VTRSHUTTLE", "1e999", "OK", ""},
      {"VTRMARKIN", "", "OK", "mark in"},
      {"VTRMARKOUT", "", "OK", "mark out"},
      {"VTRCAPTURE", "", "ERROR", "capture"},
      {"VTRSTOPCAPTURE", "", "OK", "stop capture"},
      {"VTRINPOINT", "", "NOT_SET", ""},
      {"VTROUTPOINT", "", "NOT_SET", ""},
      {"VTRSETINPOINT", "abc", "ERROR", ""},
      {"VTRSETINPOINT", "", "ERROR", ""},
      {"VTRSETINPOINT", "01:00:00:00 and more", "ERROR", ""},
      {"VTRSETINPOINT", "123456789", "ERROR", ""},
      {"VTRSETINPOINT", "24:00:00:00", "ERROR", ""},
      {"VTRSETINPOINT", "00:60:00:00", "ERROR", ""},
      {"VTRSETINPOINT", "00:00:00:25", "ERROR", ""},
      {"VTRINPOINT", "", "NOT_SET", ""},  // refused text made no record
      {"VTRSETINPOINT", "01:00:00:00", "OK", ""},
      {"VTRINPOINT", "", "01:00:00:00", ""},
      {"VTROUTPOINT", "", "00:00:00:00", ""},  // the record was made with both points at 0
      {"VTRSETOUTPOINT", " 1:00:10:24 ", "OK", ""},
      {"VTROUTPOINT", "", "01:00:10:24", ""},
      {"VTRSETOUTPOINT", "1000", "OK", ""},
      {"VTROUTPOINT", "", "00:00:10:00", ""},
      {"VTRSETOUTPOINT", "00:00:99", "ERROR", ""},
      {"VTROUTPOINT", "", "00:00:10:00", ""},  // unchanged
      {"VTRSOMETHING", "", "UNKNOWN COMMAND", ""},
      {"vtrplay", "", "OK", "deck:1"},
  };
  for (const auto& c : cases) {
    recorder.calls.clear();
    EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
    EXPECT_EQ(recorder.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.word << " " << c.argument;
  }
  recorder.captureStarts = true;
  EXPECT_EQ(ask("VTRCAPTURE"), "OK");
  // With drop frame the points are shown with ";" before the frames.
  recorder.drop = true;
  EXPECT_EQ(ask("VTRINPOINT"), "01:00:00;00");
}

// The batch list and the metadata: unknown words while the recorder has no such document; then
// their files in their own folders, as the schedule's.
TEST_F(Interpreter, BatchListAndMetadataWordsUseTheirOwnFolders) {
  for (const char* word : {"CLEARBATCHLIST", "IMPORTXMLBATCHLIST", "EXPORTXMLBATCHLIST", "IMPORTXMLMETADATA",
                           "EXPORTXMLMETADATA"})
    EXPECT_EQ(ask(word, "x.xml"), "UNKNOWN COMMAND") << word;

  FakeDocument batch("<batchlist"), metadata("<metadata");
  batch.text = "<batchlist><item/></batchlist>";
  metadata.text = "<metadata><key/></metadata>";
  recorder.batchList = &batch;
  recorder.metadata = &metadata;
  namespace fs = std::filesystem;
  const std::string lists = platform::networkFileFolder(platform::NetworkFileKind::BatchList);
  const std::string keys = platform::networkFileFolder(platform::NetworkFileKind::Metadata);
  struct Case {
    std::string word, argument, reply;
  } cases[] = {
      {"EXPORTXMLBATCHLIST", "tape 1.xml", "OK"},
      {"EXPORTXMLMETADATA", "keys.xml", "OK"},
      {"EXPORTXMLMETADATA", lists + "/keys.xml", "INCORRECT PATH"},  // another kind's folder
      {"IMPORTXMLBATCHLIST", keys + "/keys.xml", "INCORRECT PATH"},
      {"EXPORTXMLBATCHLIST", folder + "/tape.xml", "INCORRECT PATH"},
      {"IMPORTXMLMETADATA", "/etc/hostname", "INCORRECT PATH"},
      {"CLEARBATCHLIST", "", "OK"},
      {"IMPORTXMLBATCHLIST", "tape 1.xml", "OK"},
      {"IMPORTXMLBATCHLIST", lists + "/tape 1.xml", "OK"},
      {"IMPORTXMLMETADATA", "missing.xml", "INCORRECT PATH"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.word, c.argument), c.reply) << c.word << " " << c.argument;
  EXPECT_EQ(batch.text, "<batchlist><item/></batchlist>");
  EXPECT_FALSE(fs::exists(folder + "/tape.xml"));
  // A file the document refuses fails and changes nothing; so does a document that cannot be written,
  // which leaves the file there whole.
  std::ofstream(keys + "/other.xml") << "<batchlist/>";
  EXPECT_EQ(ask("IMPORTXMLMETADATA", "other.xml"), "FAILED");
  EXPECT_EQ(metadata.text, "<metadata><key/></metadata>");
  metadata.writable = false;
  EXPECT_EQ(ask("EXPORTXMLMETADATA", "keys.xml"), "FAILED");
  std::ifstream kept(keys + "/keys.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "<metadata><key/></metadata>");
  recorder.batchList = recorder.metadata = nullptr;
  for (const std::string name : {"tape 1.xml"}) fs::remove(lists + "/" + name);
  for (const std::string name : {"keys.xml", "other.xml"}) fs::remove(keys + "/" + name);
}

// One scheduled recording's dictionary as a client sends it.
std::string eventPlist(PlistDictionary fields) { return platform::writePlist(PlistValue(std::move(fields))); }

TEST_F(Interpreter, ScheduleWordsEditTheListAndSaveItAtOnce) {
  constexpr double H = 3600.0;
  const PlistDictionary monday{{"UUID", "A"}, {"Should Record On Day 1", true}, {"Start Time", 10 * H},
                               {"Duration", 1 * H}, {"Recording Name", "Morning"}};
  ASSERT_EQ(ask("SETSCHEDULEDRECORDING", eventPlist(monday)), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "1");
  EXPECT_EQ(plist("SCHEDULEDRECORDING", "1")["UUID"].toString(), "A");
  for (const std::string i : {"0", "2", "-1", "", "x"}) EXPECT_EQ(ask("SCHEDULEDRECORDING", i), "INDEX OUT OF RANGE") << i;

  auto with = [](PlistDictionary d, std::initializer_list<std::pair<std::string, PlistValue>> changes) {
    for (const auto& [key, value] : changes) d.set(key, value);
    return d;
  };
  struct Case {
    const char* name;
    std::string argument;
    std::string reply;
    std::size_t count;  // events afterwards
  };
  const Case cases[] = {
      {"not a property list", "<plist><dict>", "INVALID XML", 1},
      {"an array", destinationsPlist("<array/>"), "INVALID XML", 1},
      {"a 3 s event", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Duration", 3.0}})), "INVALID XML", 1},
      {"an empty name", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 20 * H}, {"Recording Name", ""}})),
       "INVALID XML", 1},
      {"a folder with \"..\"",
       eventPlist(with(monday, {{"UUID", "C"},
                                {"Start Time", 20 * H},
                                {"Destinations", PlistValue(platform::PlistArray{PlistValue(PlistDictionary{{"folderPath", "/srv/../etc"}})})}})),
       "INVALID XML", 1},
      {"overlapping the Monday event", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 10.5 * H}})), "OVERLAP", 1},
      {"touching it", eventPlist(with(monday, {{"UUID", "C"}, {"Start Time", 11 * H}})), "OVERLAP", 1},
      {"an end below the start with no duration runs past midnight",
       eventPlist(PlistDictionary{{"UUID", "B"}, {"Should Record On Day 2", true}, {"Start Time", 23 * H}, {"End Time", 1 * H}}),
       "OK", 2},
      {"the same identifier replaces its event", eventPlist(with(monday, {{"Start Time", 12 * H}})), "OK", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask("SETSCHEDULEDRECORDING", c.argument), c.reply) << c.name;
    EXPECT_EQ(recorder.schedule->size(), c.count) << c.name;
  }
  EXPECT_NE(log->text().find("Invalid Schedule XML received from Telnet: "), std::string::npos);
  const auto* late = recorder.schedule->eventWithUuid("B");
  ASSERT_TRUE(late);
  EXPECT_DOUBLE_EQ(late->duration(), 2 * H);
  EXPECT_DOUBLE_EQ(recorder.schedule->eventWithUuid("A")->startTime(), 12 * H);

  // Every accepted change is stored.
  ASSERT_TRUE(recorder.schedule->flushSchedulingEvents());
  automation::ScheduledEvents saved(defaults);
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 2u);

  const PlistValue all = plist("SCHEDULEDRECORDINGS");
  ASSERT_TRUE(all.array());
  ASSERT_EQ(all.array()->size(), 2u);
  EXPECT_EQ((*all.array())[1]["UUID"].toString(), "B");

  EXPECT_EQ(ask("REMOVESCHEDULEDRECORDING", "no such event"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "2");
  EXPECT_EQ(ask("REMOVESCHEDULEDRECORDING", "B"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "1");

  // An event that cannot be written as a property list answers "ERROR", never nothing.
  automation::CRecordingEvent broken;
  broken.setStartTime(std::nan(""));
  recorder.schedule->append(std::move(broken));
  EXPECT_EQ(ask("SCHEDULEDRECORDING", "2"), "ERROR");
  EXPECT_EQ(ask("SCHEDULEDRECORDINGS"), "ERROR");
  EXPECT_NE(log->text().find("dataFromPropertyList failed: "), std::string::npos);

  EXPECT_EQ(ask("CLEARSCHEDULE"), "OK");
  EXPECT_EQ(ask("COUNTSCHEDULEDRECORDINGS"), "0");
  ASSERT_TRUE(recorder.schedule->flushSchedulingEvents());
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 0u);
}

TEST_F(Interpreter, ScheduleFilesAreReadAndWrittenOnlyInTheSchedulesFolder) {
  namespace fs = std::filesystem;
  const std::string home = platform::networkFileFolder(platform::NetworkFileKind::Schedule);
  const std::string outside = folder + "/outside.xml";
  std::ofstream(outside) << "keep";
  fs::remove(home + "/link.xml");
  fs::create_symlink(outside, home + "/link.xml");
  fs::remove(home + "/fifo.xml");
  ASSERT_EQ(::mkfifo((home + "/fifo.xml").c_str(), 0644), 0);
  std::ofstream(home + "/broken.xml") << "<scheduledrecordings><event>";

  automation::CRecordingEvent event;
  event.setShouldRecord(true, 3);
  event.setStartTime(8 * 3600.0);
  event.setDuration(600);
  event.setRecordingName("Wednesday");
  ASSERT_TRUE(recorder.schedule->editScheduleEvent(event));

  EXPECT_EQ(ask("EXPORTXMLSCHEDULE", "week.xml"), "OK");
  ASSERT_TRUE(fs::is_regular_file(home + "/week.xml"));
  if (testsupport::haveProgram("xmllint")) {
    EXPECT_EQ(testsupport::runProgram("xmllint", {"--noout", home + "/week.xml"}).exitCode, 0);
  }
  // The absolute path names the same file; an export replaces it whole.
  EXPECT_EQ(ask("EXPORTXMLSCHEDULE", home + "/week.xml"), "OK");

  struct Case {
    const char* word;
    std::string path;
  };
  const Case refused[] = {
      {"IMPORTXMLSCHEDULE", outside},
      {"EXPORTXMLSCHEDULE", outside},
      {"IMPORTXMLSCHEDULE", "/etc/passwd"},
      {"IMPORTXMLSCHEDULE", "/dev/zero"},
      {"EXPORTXMLSCHEDULE", "/tmp/schedule.xml"},
      {"IMPORTXMLSCHEDULE", "link.xml"},
      {"EXPORTXMLSCHEDULE", "link.xml"},
      {"IMPORTXMLSCHEDULE", "fifo.xml"},
      {"EXPORTXMLSCHEDULE", "fifo.xml"},
      {"IMPORTXMLSCHEDULE", "missing.xml"},
      {"IMPORTXMLSCHEDULE", "../outside.xml"},
      {"EXPORTXMLSCHEDULE", home + "/../Schedules/week.xml"},
      {"IMPORTXMLSCHEDULE", ""},
      {"EXPORTXMLSCHEDULE", home},
  };
  for (const Case& c : refused) EXPECT_EQ(ask(c.word, c.path), "INCORRECT PATH") << c.word << " " << c.path;
  EXPECT_NE(log->text().find("refused the path"), std::string::npos);
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  EXPECT_TRUE(fs::is_symlink(home + "/link.xml"));
  EXPECT_EQ(recorder.schedule->size(), 1u);

  // A file that is not a schedule fails and leaves the list; the exported one reads back.
  EXPECT_EQ(ask("IMPORTXMLSCHEDULE", "broken.xml"), "FAILED");
  EXPECT_EQ(recorder.schedule->size(), 1u);
  EXPECT_EQ(ask("CLEARSCHEDULE"), "OK");
  EXPECT_EQ(ask("IMPORTXMLSCHEDULE", "week.xml"), "OK");
  ASSERT_EQ(recorder.schedule->size(), 1u);
  EXPECT_EQ(recorder.schedule->events()[0].recordingName(), std::optional<std::string>("Wednesday"));
  for (const char* name : {"link.xml", "fifo.xml", "broken.xml", "week.xml"}) fs::remove(home + "/" + name);
}

// Through the server: the device index in front of the argument, as clients send it or leave it out.
TEST_F(Interpreter, RecordWhileStoppingIsAnsweredWhenTheEngineIsIdleOrAfterFiveSeconds) {
  auto deferred = [&] {
    auto command = std::make_shared<TelnetCommand>(nullptr);
    command->setCommandString("RECORD");
    interpreter->answerCommand(*command);
    return command;
  };
  recorder.stopping = true;
  auto first = deferred();
  EXPECT_TRUE(first->isDeferred());
  EXPECT_FALSE(first->hasResponse());
  testsupport::spinUntil([] { return false; }, 200);
  EXPECT_TRUE(recorder.calls.empty()) << "nothing runs while the engine is stopping";
  recorder.stopping = false;
  ASSERT_TRUE(testsupport::spinUntil([&] { return first->hasResponse(); }, 5000));
  EXPECT_EQ(first->responseData(), "OK\n\r");
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"record"});

  // Still stopping when the wait is over: "ERROR" and no take.
  recorder.recording = false;
  recorder.calls.clear();
  recorder.stopping = true;
  interpreter->setStoppingWaitSeconds(0.3);
  auto late = deferred();
  ASSERT_TRUE(testsupport::spinUntil([&] { return late->hasResponse(); }, 5000));
  EXPECT_EQ(late->responseData(), "ERROR\n\r");
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_NE(log->text().find("RECORD refused: the previous recording did not finish stopping"), std::string::npos);

  // A waiting RECORD is answered "ERROR" when the recorder quits.
  interpreter->setStoppingWaitSeconds(5.0);
  auto quitting = deferred();
  interpreter->cancelDeferredCommands();
  EXPECT_EQ(quitting->responseData(), "ERROR\n\r");
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(Interpreter, ADeferredRecordHoldsOnlyItsOwnConnectionsLaterCommands) {
  const int port = serve();
  testsupport::RemoteClient operatorClient("127.0.0.1", port);
  testsupport::RemoteClient other("127.0.0.1", port);
  recorder.stopping = true;
  // The stop that came just before: RECORD and STATUS arrive while the files are being finished.
  operatorClient.sendLine("RECORD 1\r\nSTATUS 1\r\n");
  other.sendLine("STATUS 1\r\n");
  EXPECT_EQ(other.reply(), "IDLE") << "other connections are served meanwhile";
  EXPECT_TRUE(operatorClient.receiveUntil([](const std::string&) { return false; }, 0).empty());
  recorder.stopping = false;
  EXPECT_EQ(operatorClient.replies(2), (std::vector<std::string>{"OK", "REC"})) << "in order, after the RECORD";
  operatorClient.sendLine("STATUS 1\r\n");
  EXPECT_EQ(operatorClient.reply(), "REC");
}

TEST_F(Interpreter, DeviceIndexIsTakenFromTheLineBeforeTheWordSeesItsArgument) {
  testsupport::RemoteClient client("127.0.0.1", serve());
  ASSERT_TRUE(client.connected());
  recorder.threeDestinations(folder);
  recorder.settings.setLooping(true);
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"SETPROXY 1 2 1\r\n", "OK"},
      {"SETPROXY 2 1\r\n", "NOT ENOUGH ARGUMENTS"},  // the 2 is the device index
      {"SETDURATION 1 3600\r\n", "OK"},
      {"SETDURATION 5\r\n", "INCORRECT DURATION"},  // the 5 is the device index: no argument
      {"SETDURATION 1.5\r\n", "OK"},
      {"SETLOOPRECORDING 1\r\n", "OK"},  // the 1 is the device index: looping off
      {"status\r\n", "IDLE"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.sendLine(c.line));
    EXPECT_EQ(client.reply(), c.reply) << c.line;
  }
  EXPECT_EQ(recorder.roles(), "H,P,p");
  EXPECT_EQ(recorder.settings.movieDuration(), 1.5);
  EXPECT_FALSE(recorder.settings.looping());
}

}  // namespace
