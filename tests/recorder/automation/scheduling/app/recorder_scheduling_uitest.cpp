// The schedule wired into the recorder, on the test pattern under the offscreen platform: the
// Schedule button and the schedule file menu items, a scheduled event run through the main
// controller's record road, and the user's Stop cancelling the event's planned stop.
#include "recorder/app/recorder_scheduling.h"

#include <QAction>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <QDateTime>
#include <filesystem>
#include <fstream>

#include "common/main_thread_watch.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_application.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/main_window.h"
#include "recorder/automation/scheduling/globals.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "support/test_support.h"
#include "recorder/app/controller_rig.h"

namespace fs = std::filesystem;

namespace {

class RecorderSchedulingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("scheduling-app");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    defaults->setBool("Should Report Dropped Frames", false);
    apptest::installCaptureRings(videoRing, audioRings);
    scheduling = std::make_unique<app::RecorderScheduling>(defaults);
    app::LumaphoreControllerOptions options = apptest::testControllerOptions(defaults, dir);
    app::RecorderHooks hooks;
    scheduling->fillRecorderHooks(hooks);
    controller = std::make_unique<app::LumaphoreController>(options, std::move(hooks));
    scheduling->setMainController(controller.get());
    controller->recordingSettings().destinationsArray().clear();
    controller->recordingSettings().destinationsArray().push_back(destination(folder("main")));
    controller->setAutoNaming(false);
    controller->setRecordingName("Main Take");
  }
  void TearDown() override {
    window.reset();
    scheduling->shutDown();
    controller.reset();
    scheduling.reset();
    apptest::removeCaptureRings();
    platform::setAlertPresenter(nullptr);
  }
  std::string folder(const std::string& name) {
    const std::string path = dir + "/" + name;
    fs::create_directories(path);
    return path;
  }
  static std::shared_ptr<capture::RecordingDestination> destination(const std::string& path) {
    auto d = std::make_shared<capture::RecordingDestination>();
    d->setFolderPath(path);
    d->setIsHighRes(true);
    return d;
  }

  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  apptest::AudioRings audioRings;
  std::unique_ptr<app::RecorderScheduling> scheduling;
  std::unique_ptr<app::LumaphoreController> controller;
  std::unique_ptr<app::MainWindow> window;
};

}  // namespace

TEST_F(RecorderSchedulingTest, ScheduleButtonAndMenuItemsReachTheSchedule) {
  EXPECT_EQ(automation::gScheduler, &scheduling->scheduler());
  EXPECT_EQ(automation::gScheduledEvents, &scheduling->scheduledEvents());
  window = std::make_unique<app::MainWindow>(*controller);
  window->show();
  int imports = 0, exports = 0;
  QObject::connect(window.get(), &app::MainWindow::importScheduleRequested, [&] { ++imports; });
  QObject::connect(window.get(), &app::MainWindow::exportScheduleRequested, [&] { ++exports; });

  QTest::mouseClick(window->scheduleButton(), Qt::LeftButton);
  ASSERT_NE(scheduling->schedulingController(), nullptr);
  EXPECT_TRUE(scheduling->schedulingController()->isVisible());
  // A new event starts from the main controller's naming and destinations.
  EXPECT_FALSE(scheduling->autoNameFile());
  EXPECT_EQ(scheduling->recordingName(), "Main Take");
  ASSERT_EQ(scheduling->destinations().size(), 1u);
  EXPECT_EQ(scheduling->destinations()[0].folderPath(), dir + "/main");
  // The second click shows the same window.
  auto* first = scheduling->schedulingController();
  QTest::mouseClick(window->scheduleButton(), Qt::LeftButton);
  EXPECT_EQ(scheduling->schedulingController(), first);

  QStringList items;
  for (QAction* menu : window->menuBar()->actions())
    for (QAction* item : menu->menu()->actions()) {
      items << item->text();
      if (item->text().startsWith("Import Schedule") || item->text().startsWith("Export Schedule")) item->trigger();
    }
  EXPECT_TRUE(items.contains(QStringLiteral("Import Schedule…"))) << items.join(", ").toStdString();
  EXPECT_TRUE(items.contains(QStringLiteral("Export Schedule…"))) << items.join(", ").toStdString();
  EXPECT_EQ(imports, 1);
  EXPECT_EQ(exports, 1);
}

TEST_F(RecorderSchedulingTest, AnEventRecordsThroughTheRecordRoadAndTheUsersStopCancelsIt) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  controller->recordingSettings().setLooping(true);
  controller->applicationDidFinishLaunching();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->windowState().recordEnabled; }, 20000));

  // A weekly event of every day, from now to an hour later, into a folder of its own.
  automation::CRecordingEvent event;
  for (int day = 0; day < 7; ++day) event.setShouldRecord(true, day);
  const QTime now = QDateTime::currentDateTime().time();
  event.setStartTime(now.msecsSinceStartOfDay() / 1000);
  event.setDuration(3600);
  event.setRecordingName("Scheduled Take");
  event.setDestinations({*destination(folder("scheduled"))});
  scheduling->scheduledEvents().setEvents({event});

  ASSERT_TRUE(scheduling->scheduler().performEventNow(event))
      << (alerts->shownCount() ? alerts->shown().back().message : std::string());
  EXPECT_TRUE(controller->isRecording());
  EXPECT_EQ(controller->recordingName(), "Scheduled Take");
  EXPECT_FALSE(controller->recordingSettings().looping());
  EXPECT_GT(controller->recordingSettings().movieDuration(), 3590.0);
  ASSERT_EQ(controller->recordingSettings().destinationsArray().size(), 1u);
  EXPECT_EQ(controller->recordingSettings().destinationsArray()[0]->folderPath(), dir + "/scheduled");
  EXPECT_TRUE(scheduling->scheduler().currentEvent());
  EXPECT_TRUE(scheduling->scheduler().plannedStopAt());

  QTest::qWait(1500);
  controller->stopButtonPushed();
  // The stop road cancelled the event: no planned stop is left to end a later recording, and a
  // weekly event is ready again.
  EXPECT_FALSE(scheduling->scheduler().currentEvent());
  EXPECT_FALSE(scheduling->scheduler().plannedStopAt());
  EXPECT_FALSE(scheduling->scheduledEvents().events()[0].alreadyScheduled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  const std::string take = dir + "/scheduled/Scheduled Take.mov";
  ASSERT_TRUE(fs::exists(take));
  const auto probe = testsupport::runProgram("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                                         "default=nw=1:nk=1", take});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_GT(std::stod(probe.out), 1.0);
  EXPECT_EQ(alerts->shownCount(), 0u);
}

TEST_F(RecorderSchedulingTest, LaunchHooksReadTheStoredScheduleAndStartTheSchedulerAfterItsDelay) {
  automation::CRecordingEvent event;
  event.setShouldRecord(true, 1);
  event.setStartTime(3600);
  event.setDuration(60);
  event.setRecordingName("Stored");
  scheduling->scheduledEvents().setEvents({event});
  scheduling->scheduledEvents().saveSchedulingEventsToPreferences();
  ASSERT_TRUE(scheduling->scheduledEvents().flushSchedulingEvents());
  scheduling->scheduledEvents().setEvents({});

  ::setenv("LUMAPHORE_SCHEDULER_START_DELAY", "0.2", 1);
  app::ApplicationHooks hooks;
  scheduling->fillApplicationHooks(hooks);
  hooks.readSchedulingEventsFromPreferences();
  ASSERT_EQ(scheduling->scheduledEvents().size(), 1u);
  EXPECT_EQ(scheduling->scheduledEvents().events()[0].uuid(), event.uuid());
  hooks.startScheduler();
  ::unsetenv("LUMAPHORE_SCHEDULER_START_DELAY");
  EXPECT_FALSE(scheduling->scheduler().isRunning());
  EXPECT_TRUE(QTest::qWaitFor([&] { return scheduling->scheduler().isRunning(); }, 5000));
}

namespace {

// A schedule file of `count` dated events (one a day from 2030-01-01, 10:00 for an hour).
std::string scheduleFile(int count) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<scheduledrecordings>\n";
  QDate day(2030, 1, 1);
  for (int i = 0; i < count; ++i, day = day.addDays(1))
    xml += "<event><recordingname>Daily</recordingname><starttime>10:00:00</starttime><duration>01:00:00</duration><date>" +
           day.toString("yyyy-MM-dd").toStdString() + "</date><weeklyflags>0000000</weeklyflags></event>\n";
  return xml + "</scheduledrecordings>\n";
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The File menu's Import Schedule reads and checks the file off the main thread: through 10,000
// events the main thread never works at once half as long as reading and checking take, and the item is
// disabled until the import is done; a refused file is told in an alert that names the reason and changes nothing stored.
TEST_F(RecorderSchedulingTest, AnImportFromTheMenuLeavesTheMainThreadFreeAndARefusalChangesNothing) {
  const auto standard = platform::UserDefaults::standard();
  platform::UserDefaults::setStandard(defaults);  // alerts on ("Should Report Dropped Frames" off)
  window = std::make_unique<app::MainWindow>(*controller);
  window->show();
  app::MainWindow* w = window.get();
  QObject::connect(w, &app::MainWindow::importScheduleRequested, w, [this, w] { scheduling->importXMLEvents(w); });
  QAction* importItem = nullptr;
  for (QAction* menu : window->menuBar()->actions())
    for (QAction* item : menu->menu()->actions())
      if (item->text() == QStringLiteral("Import Schedule…")) importItem = item;
  ASSERT_NE(importItem, nullptr);
  const std::string big = dir + "/big.xml";
  std::ofstream(big) << scheduleFile(10000);
  auto& events = scheduling->scheduledEvents();

  testsupport::answerFilePanel(big);
  importItem->trigger();
  // Watched from the panel's close: what the panel itself costs the main thread is not the import's.
  testsupport::MainThreadWatch watch;
  EXPECT_TRUE(events.importing());
  window->validateMenus();
  EXPECT_FALSE(importItem->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !events.importing(); }, 60000));
  // Held to less than half of what reading and checking the same file take on the main thread
  // alone: done there, they would be in one stretch.
  const double longest = watch.longestBusyMilliseconds();
  const std::string bigBytes = fileBytes(big);
  automation::ScheduleImport onMainThread;
  const double readAndCheck = testsupport::processorMillisecondsOf([&] {
    onMainThread = automation::prepareScheduleImport(bigBytes, {}, [](const std::string&) { return true; });
  });
  ASSERT_TRUE(onMainThread.accepted);
  EXPECT_LT(longest, readAndCheck / 2) << "the longest stretch " << longest << " ms; reading and checking on the main "
                                       << "thread " << readAndCheck << " ms";
  window->validateMenus();
  EXPECT_TRUE(importItem->isEnabled());
  ASSERT_EQ(events.size(), 10000u);
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "XML Import Success!");
  ASSERT_TRUE(events.flushSchedulingEvents());
  const std::string stored = fileBytes(events.storagePath());

  const struct {
    std::string file, reason;
  } refusals[] = {
      {"bound.xml", "cannot hold more than 10000 events"},
      {"name.xml", "An event is not valid"},
  };
  std::ofstream(dir + "/bound.xml") << scheduleFile(10001);
  // The first event again under a name the record road refuses.
  std::ofstream(dir + "/name.xml")
      << "<?xml version=\"1.0\"?><scheduledrecordings><event><uuid>" << events.events()[0].uuid()
      << "</uuid><updatebehavior>replaceoradd</updatebehavior><recordingname>Slashed/Name</recordingname>"
         "<starttime>10:00:00</starttime><duration>01:00:00</duration><date>2030-01-01</date>"
         "<weeklyflags>0000000</weeklyflags></event></scheduledrecordings>\n";
  for (const auto& refusal : refusals) {
    testsupport::answerFilePanel(dir + "/" + refusal.file);
    importItem->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !events.importing(); }, 60000));
    ASSERT_EQ(alerts->shown().back().title, "Lumaphore") << refusal.file;
    EXPECT_NE(alerts->shown().back().message.find(refusal.reason), std::string::npos) << alerts->shown().back().message;
    EXPECT_EQ(events.size(), 10000u);
    ASSERT_TRUE(events.flushSchedulingEvents());
    EXPECT_EQ(fileBytes(events.storagePath()), stored) << refusal.file;
  }
  EXPECT_EQ(alerts->shownCount(), 3u);
  platform::UserDefaults::setStandard(standard);
}
