/*
 * Gives the interpreter tests a FakeRecorder, which implements RemoteCommandTarget from public
 * fields the test sets and appends a tag to `calls` for each action the interpreter takes.
 * Interpreter::SetUp wires a CapturedLog sink, a temporary UserDefaults, the interpreter over that
 * recorder and a ScheduledEvents on the same defaults. A test then sends a word either directly,
 * through raw/ask/plist, which build a TelnetCommand and pump the Qt loop for deferred replies, or
 * through serve(), which places the interpreter behind a RemoteCommandQueue and a TCPServer.
 * FakeDocument stands in for the batch list and metadata documents.
 */
#pragma once
// The remote command interpreter's test rig: a scripted recorder (FakeRecorder) with its documents
// and schedule, and the Interpreter fixture that asks it words, directly or through the real server.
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

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <mutex>


using automation::LumaphoreCommandInterpreter;
using automation::TelnetCommand;
using capture::RecordingDestination;
using platform::PlistDictionary;
using platform::PlistValue;

namespace interpreter_rig {

// A namespace-scope const has internal linkage, so each translation unit including this header
// runs this initializer once during static initialization, before any test. It overwrites
// DBUS_SYSTEM_BUS_ADDRESS with a path that does not exist, so clients that honour the variable
// cannot reach the machine's system bus.
const bool kNoSystemBus = [] {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lumaphore-test-bus", 1);
  return true;
}();

// A document kept as its XML text: it takes bytes that begin with its root element.
class FakeDocument : public automation::RemoteDocument {
 public:
  explicit FakeDocument(std::string root) : root_(std::move(root)) {}
  bool importXML(std::string_view bytes) override {
    // Only the first root_.size() bytes are compared, so with root "<list" both "<list/>" and
    // "<list><a/></list>" are accepted while "<meta/>" is rejected. On rejection `text` keeps its
    // old value.
    if (bytes.substr(0, root_.size()) != root_) return false;
    text = std::string(bytes);
    return true;
  }
  std::optional<std::string> exportXML() const override {
    // Setting `writable` to false makes every export fail with nullopt.
    if (!writable) return std::nullopt;
    return text;
  }
  // The root is stored without its closing bracket, so a root of "<list" clears to "<list/>".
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
  // Reads through `settings`, so a call to setAutoNameRecordings changes what this returns.
  bool autoNaming() const override { return settings.autoNameRecordings(); }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return paused; }
  double recordedSeconds() const override { return recorded; }
  // The int cast truncates the seconds, so 90.9 gives "dur:90".
  std::string durationText(double seconds) const override { return "dur:" + std::to_string(int(seconds)); }
  std::string currentTimeCodeText() const override { return "10:00:00:00"; }
  // Channels are 1-based here: channel 1 reads levels[0] and channel 4 reads levels[3], so only 1
  // to 4 are in range.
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
    // When a test clears `recordStarts`, the record action is logged but no take starts.
    recording = recordStarts;
  }
  bool isStopping() const override {
    // The method is const, so it counts through the mutable `stoppingAsked`.
    ++stoppingAsked;
    return stopping;
  }
  void pauseButtonPushed() override { calls.push_back("pause"); }
  void stopButtonPushed() override { calls.push_back("stop"); }
  double framesPerSecond() const override { return fps; }
  int audioTracksCount() const override { return static_cast<int>(tracks.size()); }
  // Tracks are 1-based. at() throws std::out_of_range past the vector's end, and an entry may
  // itself be nullopt.
  std::optional<PlistDictionary> audioTrackInfo(int track) const override { return tracks.at(track - 1); }
  std::int64_t droppedFrames() const override { return dropped; }
  std::optional<std::string> lastPreviewImage() const override { return preview; }
  int captureFrameWithName(const std::string& name) override {
    calls.push_back("still:" + name);
    return stillResult;
  }
  // Delegates to the real recording-name check rather than a fake.
  bool validateRecordingName(const std::string& name) const override { return capture::isValidRecordingName(name); }
  capture::RecordingSettings& recordingSettings() override { return settings; }
  void destinationsChanged() override { calls.push_back("table"); }
  void loopingOptionsChanged() override { calls.push_back("boxes"); }
  void setRecordingName(const std::string& name) override {
    settings.setRecordingName(name);
    calls.push_back("name:" + name);
  }
  // While auto-naming is on, the field shows "<<auto>>" in place of the stored name.
  std::string recordingNameFieldText() const override {
    return settings.autoNameRecordings() ? "<<auto>>" : settings.recordingName();
  }
  void setAutoNameRecordings(bool on) override {
    settings.setAutoNameRecordings(on);
    calls.push_back(on ? "auto:on" : "auto:off");
  }
  void setMovieDuration(double seconds) override { settings.setMovieDuration(seconds); }
  void vtrTransport(DeckTransport command) override { calls.push_back("deck:" + std::to_string(static_cast<int>(command))); }
  // fmt's default double formatting gives "shuttle:0.5" for 0.5 and "shuttle:2" for 2.0.
  void vtrShuttle(double speed) override { calls.push_back(fmt::format("shuttle:{}", speed)); }
  std::optional<TimeCodeRecordValue> captureInPoint() const override { return inPoint; }
  std::optional<TimeCodeRecordValue> captureOutPoint() const override { return outPoint; }
  void setCapturePoint(bool in, const TimeCodeRecordValue& value) override {
    // Only inPoint is checked. The first write of either point starts both at time 0 with the
    // current fps and drop flag, so setting only the out point still leaves an in point of zero.
    if (!inPoint) inPoint = outPoint = TimeCodeRecordValue(0.0, fps, drop);
    (in ? inPoint : outPoint) = value;
  }
  void vtrMarkIn() override { calls.push_back("mark in"); }
  void vtrMarkOut() override { calls.push_back("mark out"); }
  bool vtrCapture() override {
    calls.push_back("capture");
    // Defaults to false, so capture fails unless a test sets `captureStarts`.
    return captureStarts;
  }
  void vtrStopCapture() override { calls.push_back("stop capture"); }
  // Null until Interpreter::SetUp creates the schedule. The recorder keeps ownership.
  automation::ScheduledEvents* scheduledEvents() const override { return schedule.get(); }
  // Both documents are null unless a test points them at FakeDocuments it owns.
  automation::RemoteDocument* batchListDocument() override { return batchList; }
  automation::RemoteDocument* metadataDocument() override { return metadata; }
  std::string remainingDiskTimeText() const override { return remaining; }

  // Three destinations: a full-quality one, a proxy and a proxy reference.
  void threeDestinations(const std::string& folder) {
    // Kind 0 is a plain destination, 1 a proxy and 2 a proxy reference, in folders "/1", "/2" and
    // "/3".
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
      // Comparing addresses with front() puts a comma only between entries. A destination with no
      // role contributes an empty field, for example "H,,p".
      if (&d != &settings.destinationsArray().front()) out += ",";
      out += std::string(d->isHighRes() ? "H" : "") + (d->isHighResReference() ? "h" : "") + (d->isProxy() ? "P" : "") +
             (d->isProxyReference() ? "p" : "");
    }
    return out;
  }

  capture::RecordingSettings settings;
  bool recording = false, paused = false, drop = false, stopping = false;
  mutable int stoppingAsked = 0;  // how often the interpreter looked whether the engine is stopping
  bool recordStarts = true;  // whether the record road starts a take
  double recorded = 0, fps = 25.0;
  double levels[4] = {0.5, 0.25, 0, 1};
  // Indexed by track number minus one. audioTracksCount reports this vector's size.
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
  // Action tags in the order the interpreter triggered them.
  std::vector<std::string> calls;
};

using LogRecorder = testsupport::CapturedLog;

class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink is installed first so that anything logged while the interpreter is constructed
    // is captured.
    log = std::make_shared<LogRecorder>();
    platform::setLogSink(log);
    folder = testsupport::makeTempDir("interp");
    // Defaults live in a per-test temporary file, so settings written by one test do not reach
    // another.
    defaults = std::make_shared<platform::UserDefaults>("com.lumaphore.test.interp", folder + "/defaults.plist");
    interpreter = std::make_unique<LumaphoreCommandInterpreter>(recorder, defaults);
    // The schedule is built after the interpreter and on the same defaults.
    recorder.schedule = std::make_unique<automation::ScheduledEvents>(defaults);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // The reply bytes to one command.
  std::string raw(const std::string& word, const std::string& argument = "") {
    auto command = std::make_shared<TelnetCommand>(nullptr);
    command->setCommandString(word);
    command->setArgument(argument);
    // May answer at once or mark the command deferred and answer it later.
    interpreter->answerCommand(*command);
    // An import read off the main thread is answered later, on the main thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A reply that is not deferred skips the loop. Otherwise Qt events are pumped in 10 ms slices
    // until a response exists or 60 seconds pass, and after the deadline whatever is held is
    // returned.
    while (command->isDeferred() && !command->hasResponse() && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return command->responseData();
  }
  // A text reply without its LF CR.
  std::string ask(const std::string& word, const std::string& argument = "") {
    std::string reply = raw(word, argument);
    EXPECT_GE(reply.size(), 2u);
    EXPECT_EQ(reply.substr(reply.size() - 2), "\n\r") << word;
    // Returns the reply with its trailing "\n\r" removed, after checking that those two bytes are
    // there.
    return reply.substr(0, reply.size() - 2);
  }
  PlistValue plist(const std::string& word, const std::string& argument = "") {
    std::string error;
    // On a parse failure the error is reported and an empty PlistValue is returned, so the test
    // goes on.
    auto parsed = platform::parsePlist(raw(word, argument), &error);
    EXPECT_TRUE(parsed) << word << ": " << error;
    return parsed.value_or(PlistValue());
  }

  // The interpreter behind the real server and command queue; the server's port.
  int serve() {
    queue = std::make_unique<automation::RemoteCommandQueue>(interpreter.get());
    server = std::make_unique<automation::TCPServer>(defaults);
    // The server hands received commands to the queue, which drives the same interpreter that
    // raw() uses.
    server->setDelegate(queue.get());
    automation::TCPServerError error;
    EXPECT_TRUE(server->start(&error)) << error.description;
    // Returns the port even when start failed; the failure shows only as the expectation above.
    return server->port();
  }

  // Declared first, so it is destroyed last, after the interpreter, queue and server that use it.
  FakeRecorder recorder;
  std::shared_ptr<LogRecorder> log;
  std::string folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<LumaphoreCommandInterpreter> interpreter;
  // Members are destroyed in reverse order, so the server goes before the queue it delegates to,
  // and the queue before the interpreter.
  std::unique_ptr<automation::RemoteCommandQueue> queue;
  std::unique_ptr<automation::TCPServer> server;
};

inline std::string destinationsPlist(const std::string& body) {
  // Wraps a plist body in the XML declaration and the plist element.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

}  // namespace interpreter_rig
