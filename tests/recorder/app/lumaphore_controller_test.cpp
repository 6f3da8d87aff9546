// The main controller without a window: the recording-name rule, movie paths (numbering, erase
// mode, links), the record road's refusals and the launch steps that need no device.
#include "recorder/app/lumaphore_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <thread>
#include <functional>
#include <fstream>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_defaults.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "support/test_support.h"
#include "peers/deck/deck_simulator.h"
#include "controller_rig.h"

using app::LumaphoreController;
namespace fs = std::filesystem;

namespace {

struct LogCatcher : platform::LogSink {
  void write(std::string_view message, bool problem) override {
    lines.push_back((problem ? "!" : "") + std::string(message));
  }
  bool has(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<LogCatcher>();
    platform::setLogSink(log);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("controller");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    apptest::installCaptureRings(videoRing, audioRings);
  }
  void TearDown() override {
    controller.reset();
    apptest::removeCaptureRings();
    platform::setAlertPresenter(nullptr);
    platform::setLogSink(nullptr);
  }
  void make(app::RecorderHooks hooks = {}) {
    app::LumaphoreControllerOptions options;
    options.defaults = defaults;
    options.engine.grabber.useALSA = false;
    options.engine.grabber.useV4L2 = false;
    options.engine.startIdleTimer = false;
    options.backgroundOnly = true;
    options.temporaryRoot = dir;
    options.hostName = [host = host] { return host; };
    if (fixedNow) options.clock = [now = *fixedNow] { return now; };
    options.portNumber = port;
    options.projectNameService = false;
    controller = std::make_unique<LumaphoreController>(options, std::move(hooks));
    // The settings start with the default movie folder; each test names its own folders.
    controller->recordingSettings().destinationsArray().clear();
  }
  std::string folder(const std::string& name) {
    const std::string path = dir + "/" + name;
    fs::create_directories(path);
    return path;
  }
  void addDestination(const std::string& folderPath, void (capture::RecordingDestination::*kind)(bool)) {
    auto d = std::make_shared<capture::RecordingDestination>();
    d->setFolderPath(folderPath);
    (d.get()->*kind)(true);
    controller->recordingSettings().destinationsArray().push_back(d);
  }
  static void touch(const std::string& path) { std::ofstream(path) << "old"; }

  std::shared_ptr<LogCatcher> log;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  apptest::AudioRings audioRings;
  std::unique_ptr<LumaphoreController> controller;
  std::int64_t port = 0;
  std::string host = "studio-mac.local";
  std::optional<std::chrono::system_clock::time_point> fixedNow;
};

}  // namespace

TEST(RecordingNameRule, Cases) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  // A name must leave room in a file name's 255 bytes for " <counter>" and ".<extension>".
  std::string euros79, euros80;
  for (int i = 0; i < 79; ++i) euros79 += euro;
  euros80 = euros79 + euro;
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Take", true},
      {std::string(120, 'a'), true},
      {std::string(121, 'a'), false},
      {euros79, true},   // 237 bytes
      {euros80, false},  // 80 characters but 240 bytes
      {"", false},
      {"My.Take", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"Caf\xC3\xA9 2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LumaphoreController::isValidRecordingName(c.name), c.valid) << c.name;
}

TEST_F(ControllerTest, AutomaticNameIsTheLocalTimeAndASanitisedServerName) {
  defaults->setString("BonjourCustomName", "studio.mac:/2");
  make();
  std::tm tm{};
  tm.tm_year = 2014 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 27;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  const std::string name = controller->automaticName(when);
  EXPECT_EQ(name, "2014-03-27 09h05m00s - studio-mac--2");
  EXPECT_TRUE(LumaphoreController::isValidRecordingName(name));
}

// An automatic still name never replaces an older still: it is numbered like movies; a typed name
// is used as it is (the older still of that name is replaced).
TEST_F(ControllerTest, AutomaticStillNamesAreNumberedTypedNamesReplace) {
  defaults->setString("BonjourCustomName", "studio-2");
  fixedNow = std::chrono::system_clock::from_time_t(1700000000);
  std::vector<std::string> asked;
  app::RecorderHooks hooks;
  hooks.captureJPEGFrameAtPath = [&asked](const std::string& path, double) {
    asked.push_back(path);
    return 0;
  };
  make(std::move(hooks));
  const std::string stills = folder("stills");
  controller->recordingSettings().setJPEGDestinationPath(stills);
  const std::string automatic = stills + "/" + controller->automaticName(*fixedNow);
  touch(automatic + ".jpg");
  touch(automatic + " 1.jpg");
  touch(stills + "/Named.jpg");
  EXPECT_EQ(controller->captureFrameWithName(""), 0);
  EXPECT_EQ(controller->captureFrameWithName("Named"), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{automatic + " 2", stills + "/Named"}));
}

TEST_F(ControllerTest, EachDestinationNumbersItsOwnFiles) {
  make();
  const std::string a = folder("a"), b = folder("b");
  addDestination(a, &capture::RecordingDestination::setIsHighRes);
  addDestination(b, &capture::RecordingDestination::setIsHighResReference);
  touch(a + "/Take.mov");
  touch(a + "/Take 1.mov");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", false, 0), a + "/Take 2.mov");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", false, 1), b + "/Take.ref");
  // Each path is reserved as a new empty file at once.
  EXPECT_EQ(fs::file_size(a + "/Take 2.mov"), 0u);
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", false, 1), b + "/Take 1.ref");
  defaults->setString("ReferenceFilesExtension", "mov");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", false, 1), b + "/Take.mov");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", false, 7), std::nullopt);
}

TEST_F(ControllerTest, EraseModeDeletesOnlyRegularFiles) {
  make();
  const std::string a = folder("a");
  addDestination(a, &capture::RecordingDestination::setIsHighRes);
  touch(a + "/Take.mov");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Take", true, 0), a + "/Take.mov");
  EXPECT_EQ(fs::file_size(a + "/Take.mov"), 0u);

  // A link is neither followed nor removed: its target keeps its bytes and no path results.
  const std::string target = dir + "/precious";
  touch(target);
  ASSERT_EQ(::symlink(target.c_str(), (a + "/Link.mov").c_str()), 0);
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Link", true, 0), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(a + "/Link.mov"));
  EXPECT_EQ(fs::file_size(target), 3u);
  // A folder of the same name is not removed either.
  fs::create_directories(a + "/Dir.mov/inside");
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Dir", true, 0), std::nullopt);
  EXPECT_TRUE(fs::exists(a + "/Dir.mov/inside"));
  // Without erase mode the link's name is skipped, never written through.
  EXPECT_EQ(controller->generateMovieFilePathForRecording("Link", false, 0), a + "/Link 1.mov");
}

TEST_F(ControllerTest, RecordRoadRefusals) {
  int startScripts = 0;
  app::RecorderHooks hooks;
  hooks.executeActionWithName = [&](const std::string& name, bool) { startScripts += name == "Start Recording"; };
  defaults->setBool("Launch Start Recording Script", true);
  defaults->setInteger("Start Recording Script Delay", 0);
  make(std::move(hooks));
  const std::string a = folder("a");
  struct Case {
    std::string name;
    std::vector<void (capture::RecordingDestination::*)(bool)> kinds;
    std::string title;
  } cases[] = {
      {"My.Take.mov", {&capture::RecordingDestination::setIsHighRes}, "Capture Error!"},
      {"", {&capture::RecordingDestination::setIsHighRes}, "Capture Error!"},
      {"Take", {}, "Destination Error!"},
      {"Take", {&capture::RecordingDestination::setIsHighResReference}, "Capture Error!"},
      {"Take",
       {&capture::RecordingDestination::setIsHighRes, &capture::RecordingDestination::setIsHighResReference,
        &capture::RecordingDestination::setIsHighResReference},
       "Capture Error!"},
  };
  for (const auto& c : cases) {
    controller->recordingSettings().destinationsArray().clear();
    for (auto kind : c.kinds) addDestination(a, kind);
    controller->setAutoNaming(false);
    controller->setRecordingNameFieldText(c.name);
    alerts->clear();
    controller->recordButtonPushed();
    ASSERT_EQ(alerts->shownCount(), 1u) << c.name;
    EXPECT_EQ(alerts->shown()[0].title, c.title) << c.name;
    EXPECT_NE(controller->grabber()->status(), capture::kSeqGrabRecording);
    // No start action for a take that did not start; no reserved file is left behind.
    EXPECT_EQ(startScripts, 0) << c.name;
    EXPECT_TRUE(fs::is_empty(a)) << c.name;
  }
  // A folder replaced by a link into a system folder after it was set is checked again when the
  // take starts: nothing is written through the link.
  char system[] = "/var/tmp/lmroad-XXXXXX";
  ASSERT_TRUE(::mkdtemp(system));
  const std::string swapped = folder("swapped");
  controller->recordingSettings().destinationsArray().clear();
  addDestination(swapped, &capture::RecordingDestination::setIsHighRes);
  fs::remove(swapped);
  fs::create_directory_symlink(system, swapped);
  controller->setRecordingNameFieldText("SwapTake");
  alerts->clear();
  controller->recordButtonPushed();
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "Destination Error!");
  EXPECT_TRUE(fs::is_empty(system));
  EXPECT_TRUE(log->has("refused: it is a system folder"));
  EXPECT_EQ(startScripts, 0);
  fs::remove(system);
  // Refusals reach the log whether or not alerts are shown.
  defaults->setBool("Should Report Dropped Frames", false);
  alerts->clear();
  controller->setRecordingNameFieldText("Bad:Name");
  controller->recordButtonPushed();
  EXPECT_EQ(alerts->shownCount(), 0u);
  EXPECT_TRUE(log->has("!Capture Error!: The recording name is invalid."));
}

TEST_F(ControllerTest, LaunchMakesAPrivateFolderAndTheBonjourName) {
  make();
  controller->applicationDidFinishLaunching();
  const std::string tmp = controller->temporaryDirectory();
  ASSERT_FALSE(tmp.empty());
  struct stat st{};
  ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(defaults->stringForKey("BonjourCustomName"),
            "studio-mac" + platform::mainBundleInfo().bonjourSuffix());
  EXPECT_EQ(controller->windowState().nameFieldText, controller->recordingSettings().recordingName());
  controller->setAutoNaming(true);
  EXPECT_EQ(controller->windowState().nameFieldText, "<<auto>>");
  controller->windowWillClose();
  EXPECT_FALSE(fs::exists(tmp));
}

// The default Bonjour name (and so the automatic names) from host names with and without the
// ".local" ending.
TEST_F(ControllerTest, DefaultBonjourNameFromAnyHostName) {
  const std::string suffix = platform::mainBundleInfo().bonjourSuffix();
  struct Case {
    const char* host;
    const char* name;  // before the suffix; empty: no default stored
  } cases[] = {
      {"studio-mac.local", "studio-mac"},
      {"vm", "vm"},
      {"build-01.example.com", "build-01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    controller.reset();
    defaults->removeObject("BonjourCustomName");
    host = c.host;
    make();
    controller->applicationDidFinishLaunching();
    const std::string expected = *c.name ? c.name + suffix : std::string();
    EXPECT_EQ(defaults->stringForKey("BonjourCustomName"), expected);
    if (!expected.empty()) {
      const std::string name = controller->automaticName(std::chrono::system_clock::now());
      EXPECT_TRUE(name.ends_with(" - " + expected)) << name;
    }
  }
}

TEST_F(ControllerTest, PortOutsideTheTcpRangeIsRefusedWithTheErrorLine) {
  port = 70000;
  make();
  controller->applicationDidFinishLaunching();
  EXPECT_TRUE(log->has("!Error starting server: "));
  EXPECT_FALSE(controller->tcpServer()->isListening());
}

TEST_F(ControllerTest, DropFrameFollowsTheVideoRateWhenTheClockGivesTheTimeCode) {
  make();
  struct Case {
    std::int32_t source;
    double fps;
    bool storedBefore;
    bool expected;
  } cases[] = {
      {capture::kTimeCodeSourceComputerClock, 29.97, false, true},
      {capture::kTimeCodeSourceComputerClock, 30000.0 / 1001.0, false, true},
      {capture::kTimeCodeSourceComputerClock, 59.94, false, true},
      {capture::kTimeCodeSourceComputerClock, 60000.0 / 1001.0, false, true},
      {capture::kTimeCodeSourceComputerClock, 25.0, true, false},
      {capture::kTimeCodeSourceComputerClock, 30.0, true, false},
      // 23.976 is not whole but has no drop-frame counting: its labels count every frame.
      {capture::kTimeCodeSourceComputerClock, 24000.0 / 1001.0, true, false},
      {capture::kTimeCodeSourceComputerClock, 23.976, true, false},
      {capture::kTimeCodeSourceComputerClock, 24.0, true, false},
      {capture::kTimeCodeSourceComputerClock, 50.0, true, false},
      // Another source keeps what the settings hold.
      {capture::kTimeCodeSourceSerialDeck, 29.97, false, false},
      {capture::kTimeCodeSourceSerialDeck, 25.0, true, true},
  };
  for (const auto& c : cases) {
    controller->recordingSettings().setTimeCodeSource(c.source);
    controller->recordingSettings().setDropFrame(c.storedBefore);
    controller->grabber()->setDropFrame(c.storedBefore);
    controller->grabber()->setVideoFramesPerSecond(c.fps);
    controller->updateDropFrameWithMacClock();
    EXPECT_EQ(controller->recordingSettings().dropFrame(), c.expected) << c.source << " " << c.fps;
    EXPECT_EQ(controller->grabber()->dropFrame(), c.expected) << c.source << " " << c.fps;
  }
}

// The engine's time-code trigger reaches the record and stop roads only in the states where they
// apply: a START while recording does not open the timed-recording sheet, a STOP while not
// recording does not run the stop road (its scheduler call and stop script).
TEST_F(ControllerTest, TimeCodeTriggerRunsTheRoadsOnlyInTheirStates) {
  int sheets = 0, cancels = 0, stopScripts = 0;
  app::RecorderHooks hooks;
  hooks.openTimedRecordingSheet = [&] { ++sheets; };
  hooks.cancelCurrentScheduledEvent = [&] { ++cancels; };
  hooks.executeActionWithName = [&](const std::string& name, bool wait) {
    stopScripts += name == "Stop Recording" && !wait;
  };
  defaults->setBool("Launch Stop Recording Script", true);
  defaults->setInteger("Stop Recording Script Delay", 0);
  defaults->setBool("Should Report Dropped Frames", false);
  controller = std::make_unique<LumaphoreController>(apptest::testControllerOptions(defaults, dir), std::move(hooks));
  controller->recordingSettings().destinationsArray().clear();
  addDestination(folder("takes"), &capture::RecordingDestination::setIsHighRes);
  controller->setAutoNaming(false);
  controller->setRecordingNameFieldText("Trigger");
  controller->applicationDidFinishLaunching();
  const auto waitFor = [](const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  };
  ASSERT_TRUE(waitFor([&] { return controller->windowState().recordEnabled; }));
  capture::SeqGrab& engine = *controller->grabber();
  const auto recording = [&] { return engine.status() == capture::kSeqGrabRecording; };
  const auto settled = [&] {
    return engine.status() == capture::kSeqGrabIdle || engine.status() == capture::kSeqGrabPreviewing;
  };

  struct Step {
    const char* what;
    bool running;
    bool recordingAfter;
    int sheets, cancels, stopScripts;
  } steps[] = {
      {"stop while not recording", false, false, 0, 0, 0},
      {"start while not recording", true, true, 0, 0, 0},
      {"start while recording", true, true, 0, 0, 0},
      {"stop while recording", false, false, 0, 1, 1},
      {"stop again while not recording", false, false, 0, 1, 1},
  };
  for (const auto& step : steps) {
    // The trigger is on only for the step's own change: the computer clock's time code, which the
    // engine watches on every frame, must not start or stop anything by itself in between.
    engine.setStartStopRecordingWithTimecode(true);
    engine.setTimecodeIsRunning(step.running);
    engine.setStartStopRecordingWithTimecode(false);
    // The trigger is a perform on the main thread; the stop script a delayed call after it.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(waitFor([&] { return step.recordingAfter ? recording() : settled(); }))
        << step.what << ": status " << engine.status();
    EXPECT_EQ(sheets, step.sheets) << step.what;
    EXPECT_EQ(cancels, step.cancels) << step.what;
    EXPECT_EQ(stopScripts, step.stopScripts) << step.what;
  }
  EXPECT_TRUE(log->has("Timecode START detected"));
  EXPECT_TRUE(log->has("Timecode STOP detected"));
}

// The setting "Use VITC Instead of LTC" reaches the deck: with the deck as the time-code source,
// a simulated deck on a pseudo-terminal is asked for VITC (61 0C 02) when it is on and for LTC
// (61 0C 01) when it is off.
TEST_F(ControllerTest, TheDeckIsAskedForTheTimeCodeTheSettingsChoose) {
  const auto standard = platform::UserDefaults::standard();
  platform::UserDefaults::setStandard(defaults);
  for (const bool vitc : {true, false}) {
    SCOPED_TRACE(vitc);
    controller.reset();
    peers::DeckSimulator deck;
    const std::string links = folder(vitc ? "links-vitc" : "links-ltc");
    ASSERT_TRUE(deck.offerAs(links, "Studio Deck"));
    ::setenv("LUMAPHORE_SERIAL_LINK_DIR", links.c_str(), 1);
    defaults->setString("Serial Port Name", "Studio Deck");
    capture::RecordingSettings settings;
    settings.loadSettings(*defaults);
    settings.setTimeCodeSource(capture::kTimeCodeSourceSerialDeck);
    settings.setUseVITC(vitc);
    settings.saveSettings(*defaults);
    make();
    controller->applicationDidFinishLaunching();
    // Requests made from now on; one may have left before the launch step.
    deck.clearReceived();
    ASSERT_TRUE(deck.waitForBlock(0x61, 0x0C, 1, std::chrono::seconds(30)));
    EXPECT_EQ(deck.lastTimeSenseRequest(), vitc ? 0x02 : 0x01);
    controller.reset();
  }
  ::unsetenv("LUMAPHORE_SERIAL_LINK_DIR");
  platform::UserDefaults::setStandard(standard);
}
