// The scripting service on the session bus, driven by gdbus as a script would: introspection, the
// device's properties and commands, destinations, and the schedule list with its checks.
#include "recorder/scripting/scripting_service.h"

#include "platform/foundation/user_defaults.h"
#include "recorder/automation/remote_command_target.h"
#include "recorder/automation/scheduling/scheduled_events.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using platform::PlistDictionary;

// The device as the tests set it, recording what the commands do.
class FakeDevice : public automation::RemoteCommandTarget {
 public:
  // Most getters return fixed values. The name and naming flag read settings, and the recording
  // state and recorded seconds read fields the tests change. With recorded at 10.5 and
  // framesPerSecond at 29.97, the recordedFrames property reads 314.
  std::string recordingName() const override { return settings.recordingName(); }
  bool autoNaming() const override { return settings.autoNameRecordings(); }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return false; }
  double recordedSeconds() const override { return recorded; }
  std::string durationText(double) const override { return "00:00:10:12"; }
  std::string currentTimeCodeText() const override { return "10:00:00:00"; }
  double audioLevel(int) const override { return 0; }
  std::vector<automation::RecordingMovieInfo> movies() const override { return {}; }
  automation::TimeCodeFields startTimeCode() const override { return {}; }
  bool dropFrame() const override { return false; }
  double startTimeCodeInSeconds() const override { return 36000.0; }
  std::string deckStatusText() const override { return "<NOT CONNECTED>"; }
  bool isDeckCapturing() const override { return false; }
  PlistDictionary captureFormat() const override { return {}; }
  void recordButtonPushed() override {}
  // Only pause, start, stop and destinationsChanged append to calls, so the test can see which of
  // these handlers the service reached.
  void pauseButtonPushed() override { calls.push_back("pause"); }
  void stopButtonPushed() override {}
  // A start the record road refuses leaves the device idle.
  void handleStartRecording() override {
    calls.push_back("start");
    // With refuseStart set, the call is still logged but recording stays false; the service must
    // report this as RecordingFailed.
    recording = !refuseStart;
  }
  void handleStopRecording() override {
    calls.push_back("stop");
    recording = false;
  }
  double framesPerSecond() const override { return 29.97; }
  int audioTracksCount() const override { return 0; }
  std::optional<PlistDictionary> audioTrackInfo(int) const override { return std::nullopt; }
  std::int64_t droppedFrames() const override { return 0; }
  std::optional<std::string> lastPreviewImage() const override { return std::nullopt; }
  int captureFrameWithName(const std::string&) override { return 0; }
  // The recorder's rule in short: no ":", "/", "\" or ".".
  bool validateRecordingName(const std::string& name) const override {
    // Unlike the take-check rule, this one sets no length bound and does not refuse an empty name.
    return name.find_first_of(":/\\.") == std::string::npos;
  }
  capture::RecordingSettings& recordingSettings() override { return settings; }
  void destinationsChanged() override { calls.push_back("destinations"); }
  void loopingOptionsChanged() override {}
  void setRecordingName(const std::string& name) override { settings.setRecordingName(name); }
  std::string recordingNameFieldText() const override { return settings.recordingName(); }
  void setAutoNameRecordings(bool on) override { settings.setAutoNameRecordings(on); }
  void setMovieDuration(double seconds) override { settings.setMovieDuration(seconds); }
  std::optional<TimeCodeRecordValue> captureInPoint() const override { return inPoint; }
  // Only in-points are stored; an out-point is dropped. While inPoint is empty, the captureInPoint
  // property reads as an empty string.
  void setCapturePoint(bool in, const TimeCodeRecordValue& value) override {
    if (in) inPoint = value;
  }
  // The pointer is null until SetUp creates the schedule, and the service reaches the schedule
  // only through this call.
  automation::ScheduledEvents* scheduledEvents() const override { return schedule.get(); }

  capture::RecordingSettings settings;
  bool recording = false;
  bool refuseStart = false;
  double recorded = 10.5;
  std::optional<TimeCodeRecordValue> inPoint;
  std::unique_ptr<automation::ScheduledEvents> schedule;
  std::vector<std::string> calls;
};

// The well-known name the service claims in SetUp; every gdbus call addresses it with --dest.
constexpr const char* kBusName = "com.quorvanmedia.LumaphoreScriptingTest";

struct GdbusResult {
  // The default of -1 stays when gdbus fails to start or does not exit normally.
  int exitCode = -1;
  std::string out, err;
};

// Runs gdbus while this thread's event loop serves the calls it makes.
GdbusResult gdbus(const QStringList& args) {
  // gdbus calls back into this process's service over the bus. A plain waitForFinished would block
  // the thread whose event loop must answer, so the loop alternates 20 ms of event processing with
  // 5 ms waits until the process ends.
  QProcess process;
  process.start("gdbus", args);
  GdbusResult result;
  // A failed start returns exitCode -1 with empty output.
  if (!process.waitForStarted(30000)) return result;
  while (process.state() != QProcess::NotRunning) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    process.waitForFinished(5);
  }
  // A crash reports -1 rather than whatever exit code QProcess holds.
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  return result;
}

GdbusResult call(const char* path, const QString& method, QStringList args = {}) {
  // The arguments after the method are in GVariant text form, such as "'Late News'" for a string
  // or "90.0" for a double.
  QStringList all = {"call", "--session", "--dest", kBusName, "--object-path", path, "--method", method};
  return gdbus(all + args);
}
GdbusResult get(const char* property) {
  // Properties.Get replies with a one-element tuple holding a variant, which gdbus prints as, for
  // example, "(<'Take'>,)".
  return call(scripting::kDevicePath, "org.freedesktop.DBus.Properties.Get", {scripting::kDeviceInterface, property});
}
GdbusResult set(const char* property, const QString& value) {
  return call(scripting::kDevicePath, "org.freedesktop.DBus.Properties.Set",
              {scripting::kDeviceInterface, property, value});
}

class ScriptingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test needs a running session bus as well as the gdbus program, and is skipped otherwise.
    if (!testsupport::haveProgram("gdbus") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no gdbus or no session bus (the test runs under dbus-run-session)";
    folder = testsupport::makeTempDir("scripting");
    defaults = std::make_shared<platform::UserDefaults>("test.scripting", folder + "/defaults.plist");
    // The schedule and the starting name are set before the service is built around the device.
    // install must claim the bus name, or the test stops here.
    device.schedule = std::make_unique<automation::ScheduledEvents>(defaults);
    device.settings.setRecordingName("Take");
    service = std::make_unique<scripting::ScriptingService>(device);
    ASSERT_TRUE(service->install(kBusName));
  }
  // Releasing the service ends its hold on the bus name before the next test installs a new one
  // under the same name.
  void TearDown() override { service.reset(); }

  std::string folder;
  std::shared_ptr<platform::UserDefaults> defaults;
  FakeDevice device;
  std::unique_ptr<scripting::ScriptingService> service;
};

}  // namespace

TEST_F(ScriptingTest, GdbusIntrospectsReadsAndSetsTheDevice) {
  // Introspection must list the interface, its commands and the properties with their types and
  // access, such as the read-only aa{sv} destinations.
  const auto introspection = gdbus({"introspect", "--session", "--dest", kBusName, "--object-path", "/Device"});
  ASSERT_EQ(introspection.exitCode, 0) << introspection.err;
  for (const char* member : {"interface com.quorvanmedia.Lumaphore.Device", "StartRecording()", "StopRecording()",
                             "PauseRecording()", "SetMovieDuration(", "SetCaptureInPoint(", "readwrite s recordingName",
                             "readonly d movieDuration", "readonly aa{sv} destinations", "readonly x recordedFrames",
                             "readonly s captureInPoint"})
    EXPECT_NE(introspection.out.find(member), std::string::npos) << member << "\n" << introspection.out;

  // The name set in SetUp reads back as a string variant.
  EXPECT_EQ(get("recordingName").out, "(<'Take'>,)\n");
  // 10.5 s at 29.97 frames per second.
  EXPECT_EQ(get("recordedFrames").out, "(<int64 314>,)\n");
  // With no in-point stored, the property reads as an empty string.
  EXPECT_EQ(get("captureInPoint").out, "(<''>,)\n");

  EXPECT_EQ(set("recordingName", "<'Evening News'>").exitCode, 0);
  EXPECT_EQ(device.settings.recordingName(), "Evening News");
  const QString method = "com.quorvanmedia.Lumaphore.Device.";
  // A name the record road would refuse: SetRecordingName answers why; a property write, which
  // cannot answer, changes nothing either.
  const auto slash = call("/Device", method + "SetRecordingName", {"'News 12/14'"});
  EXPECT_NE(slash.err.find("com.quorvanmedia.Lumaphore.Error.InvalidRecordingName"), std::string::npos) << slash.err;
  set("recordingName", "<'bad/name'>");
  EXPECT_EQ(device.settings.recordingName(), "Evening News");
  EXPECT_EQ(call("/Device", method + "SetRecordingName", {"'Late News'"}).exitCode, 0);
  EXPECT_EQ(device.settings.recordingName(), "Late News");
  // 90 seconds is accepted, while the 0.5 below is refused and leaves 90 in place.
  EXPECT_EQ(call("/Device", method + "SetMovieDuration", {"90.0"}).exitCode, 0);
  EXPECT_EQ(device.settings.movieDuration(), 90.0);

  // Values the remote words refuse are refused here too, with a D-Bus error.
  const auto shortMovie = call("/Device", method + "SetMovieDuration", {"0.5"});
  EXPECT_NE(shortMovie.exitCode, 0);
  EXPECT_NE(shortMovie.err.find("com.quorvanmedia.Lumaphore.Error.IncorrectDuration"), std::string::npos)
      << shortMovie.err;
  EXPECT_EQ(device.settings.movieDuration(), 90.0);
  // "soon" is not a time code, so inPoint stays empty. A valid code is stored and reads back in
  // the same text.
  const auto notATimeCode = call("/Device", method + "SetCaptureInPoint", {"soon"});
  EXPECT_NE(notATimeCode.err.find("IncorrectTimeCode"), std::string::npos) << notATimeCode.err;
  EXPECT_FALSE(device.inPoint);
  EXPECT_EQ(call("/Device", method + "SetCaptureInPoint", {"01:00:00:00"}).exitCode, 0);
  EXPECT_EQ(get("captureInPoint").out, "(<'01:00:00:00'>,)\n");

  // A command does what it was asked, or answers an error and does nothing.
  const QString device_ = "com.quorvanmedia.Lumaphore.Device.";
  // The sequence is start, start again, pause, stop, stop again and pause again. Commands refused
  // for the wrong state (AlreadyRecording, NotRecording) must answer the error without reaching
  // the device.
  struct Command {
    const char* method;
    const char* error;  // none: done
  } commands[] = {{"StartRecording", nullptr}, {"StartRecording", "AlreadyRecording"}, {"PauseRecording", nullptr},
                  {"StopRecording", nullptr},  {"StopRecording", "NotRecording"},      {"PauseRecording", "NotRecording"}};
  for (const Command& c : commands) {
    const auto result = call("/Device", device_ + c.method);
    if (!c.error) EXPECT_EQ(result.exitCode, 0) << c.method << ": " << result.err;
    else EXPECT_NE(result.err.find(std::string("com.quorvanmedia.Lumaphore.Error.") + c.error), std::string::npos)
        << c.method << ": " << result.err;
  }
  device.refuseStart = true;
  const auto refused = call("/Device", device_ + "StartRecording");
  EXPECT_NE(refused.err.find("com.quorvanmedia.Lumaphore.Error.RecordingFailed"), std::string::npos) << refused.err;
  // Only the three accepted commands and the refused-by-device start appear. So state errors are
  // decided before the device is called, while RecordingFailed comes after the call.
  EXPECT_EQ(device.calls, (std::vector<std::string>{"start", "pause", "stop", "start"}));
}

TEST_F(ScriptingTest, DestinationsTakeOnlyUsableFolders) {
  const std::string takes = folder + "/takes";
  std::filesystem::create_directories(takes);
  // Starting from an empty list makes the counts below exact.
  device.settings.destinationsArray().clear();
  const QString method = "com.quorvanmedia.Lumaphore.Device.InsertDestination";
  const auto system = call("/Device", method, {"0", "{'folderPath': <'/etc'>, 'highRes': <true>}"});
  EXPECT_NE(system.err.find("IncorrectPath"), std::string::npos) << system.err;
  // Index 1 in an empty list is refused; only a non-zero exit is checked, not the error name.
  EXPECT_NE(call("/Device", method, {"1", "{'folderPath': <'" + QString::fromStdString(takes) + "'>}"}).exitCode, 0);
  EXPECT_EQ(call("/Device", method, {"0", "{'folderPath': <'" + QString::fromStdString(takes) + "'>, 'proxy': <true>}"})
                .exitCode,
            0);
  // Only the proxy insert at index 0 succeeded, so the list holds that one entry, and the
  // destinations property shows its folder.
  ASSERT_EQ(device.settings.destinationsArray().size(), 1u);
  EXPECT_TRUE(device.settings.destinationsArray()[0]->isProxy());
  EXPECT_NE(get("destinations").out.find("'folderPath': <'" + takes + "'>"), std::string::npos);
  // The root folder, a link to a system folder, and a 33rd destination are refused.
  std::filesystem::create_directory_symlink("/etc", folder + "/looks-harmless");
  // The root, a link resolving into /etc, and /var/tmp itself all answer IncorrectPath.
  for (const std::string refused : {std::string("/"), folder + "/looks-harmless", std::string("/var/tmp")}) {
    const auto result = call("/Device", method, {"0", "{'folderPath': <'" + QString::fromStdString(refused) + "'>}"});
    EXPECT_NE(result.err.find("IncorrectPath"), std::string::npos) << refused << ": " << result.err;
  }
  const QString take = "{'folderPath': <'" + QString::fromStdString(takes) + "'>}";
  // 31 more inserts bring the list to 32. The 33rd answers TooManyDestinations and leaves 32.
  for (int i = 1; i < 32; ++i) ASSERT_EQ(call("/Device", method, {"0", take}).exitCode, 0) << i;
  const auto past = call("/Device", method, {"0", take});
  EXPECT_NE(past.err.find("TooManyDestinations"), std::string::npos) << past.err;
  ASSERT_EQ(device.settings.destinationsArray().size(), 32u);
  // On a full list, a replace with a system folder is still refused for its path.
  const auto replaced = call("/Device", "com.quorvanmedia.Lumaphore.Device.ReplaceDestination", {"0", "{'folderPath': <'/etc'>}"});
  EXPECT_NE(replaced.err.find("IncorrectPath"), std::string::npos) << replaced.err;
  // The list is cut back directly in settings, not over the bus, so the range checks below use one
  // entry.
  device.settings.destinationsArray().resize(1);
  // Remove and replace out of range answer an error and change nothing.
  for (const QString& method : {QString("RemoveDestination"), QString("ReplaceDestination")}) {
    QStringList args = {"5"};
    if (method == "ReplaceDestination") args << take;
    const auto outside = call("/Device", "com.quorvanmedia.Lumaphore.Device." + method, args);
    EXPECT_NE(outside.err.find("com.quorvanmedia.Lumaphore.Error.IndexOutOfRange"), std::string::npos) << outside.err;
  }
  EXPECT_EQ(device.settings.destinationsArray().size(), 1u);
  // Index 0 is in range, so removing it empties the list.
  EXPECT_EQ(call("/Device", "com.quorvanmedia.Lumaphore.Device.RemoveDestination", {"0"}).exitCode, 0);
  EXPECT_TRUE(device.settings.destinationsArray().empty());
}

TEST_F(ScriptingTest, ScheduleInsertsAreCheckedForOverlapsAndSavedAtOnce) {
  const QString insert = "com.quorvanmedia.Lumaphore.ScheduleEvents.Insert";
  // The event starts at 36000 seconds (10:00), lasts an hour and records on day 2, which the
  // Events listing later shows as "-M-----".
  const QString monday =
      "{'recordingName': <'Morning'>, 'startTime': <36000.0>, 'duration': <3600.0>, 'shouldRecordOnDay2': <true>}";
  const auto added = call("/ScheduleEvents", insert, {monday});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  ASSERT_EQ(device.schedule->size(), 1u);
  // The insert replies with the new event's uuid.
  EXPECT_NE(added.out.find(device.schedule->events()[0].uuid()), std::string::npos) << added.out;
  ASSERT_TRUE(device.schedule->flushSchedulingEvents());
  // A second ScheduledEvents on the same defaults reads back the one event, showing the insert
  // reached the stored preferences.
  automation::ScheduledEvents saved(defaults);
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 1u) << "saved at once";

  QStringList fortyFolders;
  // All forty entries use the usable scratch folder, so only the count can make that case fail.
  for (int i = 0; i < 40; ++i) fortyFolders << "{'folderPath': <'" + QString::fromStdString(folder) + "'>}";
  const QString forty = fortyFolders.join(", ");
  struct Case {
    QString event;
    const char* error;
  } refused[] = {
      {monday, "Overlap"},
      {"{'recordingName': <'Short'>, 'startTime': <72000.0>, 'duration': <3.0>, 'shouldRecordOnDay2': <true>}",
       "InvalidEvent"},
      {"{'recordingName': <'Typo'>, 'startTme': <72000.0>}", "InvalidEvent"},
      // What every other door refuses: a name the record road refuses, system folders, 40
      // destinations.
      {"{'recordingName': <'News 12/14'>, 'startTime': <72000.0>, 'duration': <600.0>, 'shouldRecordOnDay2': <true>}",
       "InvalidEvent"},
      {"{'recordingName': <'SchedEtc'>, 'startTime': <72000.0>, 'duration': <600.0>, 'shouldRecordOnDay2': <true>, "
       "'destinations': <[{'folderPath': <'/etc'>, 'highRes': <true>}]>}",
       "InvalidEvent"},
      {"{'recordingName': <'Root'>, 'startTime': <72000.0>, 'duration': <600.0>, 'shouldRecordOnDay2': <true>, "
       "'destinations': <[{'folderPath': <'/'>, 'highRes': <true>}]>}",
       "InvalidEvent"},
      {"{'recordingName': <'Forty'>, 'startTime': <72000.0>, 'duration': <600.0>, 'shouldRecordOnDay2': <true>, "
       "'destinations': <[" + forty + "]>}",
       "InvalidEvent"},
  };
  for (const auto& c : refused) {
    const auto result = call("/ScheduleEvents", insert, {c.event});
    EXPECT_NE(result.err.find(std::string("com.quorvanmedia.Lumaphore.Error.") + c.error), std::string::npos)
        << result.err;
  }
  // None of the refused inserts was added.
  EXPECT_EQ(device.schedule->size(), 1u);
  // With one event, index 3 is out of range.
  const auto beyond = call("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.RemoveAt", {"3"});
  EXPECT_NE(beyond.err.find("IndexOutOfRange"), std::string::npos);

  const auto events = call("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.Events");
  EXPECT_NE(events.out.find("'daysString': <'-M-----'>"), std::string::npos) << events.out;
  EXPECT_EQ(call("/ScheduleEvents", "com.quorvanmedia.Lumaphore.ScheduleEvents.RemoveAt", {"0"}).exitCode, 0);
  ASSERT_TRUE(device.schedule->flushSchedulingEvents());
  // Re-reading into the same object ends with zero events, so a read replaces what it held rather
  // than adding to it.
  saved.readSchedulingEventsFromPreferences();
  EXPECT_EQ(saved.size(), 0u);
}
