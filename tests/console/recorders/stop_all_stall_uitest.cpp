// Stop All while recorders are frozen by the system (SIGSTOP) for 7 s in the middle of a gang take,
// through the console's window offscreen and two real background recorders. The stop cannot reach
// them: one alert names both and says the stop is sent when each answers again. The operator then
// presses record on Studio A's cell, which gives A's waiting stop up (the alert says so). When both
// answer again, Studio B gets its stop and ends its take; Studio A goes on recording, as its last
// command asked.
#include "common/captured_log.h"
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "../console_defaults.h"
#include "console/ui/main_window.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_instance.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <gtest/gtest.h>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;
using testsupport::waitFor;

namespace {

qint64 fileSize(const std::string& path) { return QFileInfo(QString::fromStdString(path)).size(); }

}  // namespace

TEST(StopAllDuringAStall, TheStopGoesOutWhenTheRecorderAnswersUnlessAnotherCommandCameSince) {
  const std::string work = testsupport::makeTempDir("stall");
  consoletest::ConsoleTestCleanup cleanup{work};
  const std::string takesA = work + "/takes-a", takesB = work + "/takes-b";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(takesA)) && QDir().mkpath(QString::fromStdString(takesB)));
  RecorderInstance a("Lumaphore1", recorderPreferences(takesA, "Studio A"));
  RecorderInstance b("Lumaphore2", recorderPreferences(takesB, "Studio B"));
  ASSERT_TRUE(a.waitUntilListening()) << a.output();
  ASSERT_TRUE(b.waitUntilListening()) << b.output();

  const auto console = consoletest::freshConsoleDefaults();
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  console.defaults->setInteger("NumberOfRowsInMatrix", 1);
  console.defaults->setInteger("NumberOfColumnInMatrix", 2);
  console.defaults->setObject(
      "manualServer",
      PlistValue(PlistArray{PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 1}, {"Name", "Studio A"}}),
                            PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 2}, {"Name", "Studio B"}})}));
  console.defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio A"}, {"Gang Member", true}}));
  console.defaults->setObject("Settings 1 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio B"}, {"Gang Member", true}}));
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    MovieControllerCell* cellA = app.cellAt(0, 0);
    MovieControllerCell* cellB = app.cellAt(1, 0);
    auto polled = [](MovieControllerCell* c) { return c->client().isPolling() && c->lmState() == 0; };
    ASSERT_TRUE(waitFor([&] { return polled(cellA) && polled(cellB); })) << cellA->status() << " " << cellB->status();

    app.setGangNameFieldText("Stall");
    app.sendGangRecordingName();
    app.recordAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cellA->lmState() == 2 && cellB->lmState() == 2; }));
    ASSERT_TRUE(waitFor([&] { return cellA->elapsedText() >= "00:00:01:00" && cellB->elapsedText() >= "00:00:01:00"; }));

    a.pause();
    b.pause();
    QElapsedTimer frozen;
    frozen.start();
    ASSERT_TRUE(waitFor([&] { return cellA->notAnswering() && cellB->notAnswering(); }, 30000));
    const std::size_t before = console.alerts->shownCount();
    console.alerts->queueAnswer(1);  // "Stop Recording"
    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return console.alerts->shownCount() == before + 2; }, 10000));
    EXPECT_EQ(console.alerts->shown()[before].message, "Are you sure you want to stop this recording?");
    const std::string report = console.alerts->shown()[before + 1].message;
    for (const char* name : {"Studio A", "Studio B"})
      EXPECT_NE(report.find(std::string(name) + ": STOP 1 (the recorder is not answering; the stop is sent when it answers again)"),
                std::string::npos)
          << report;
    EXPECT_EQ(cellA->client().stopWhenAnswering(), "STOP 1");
    EXPECT_EQ(cellB->client().stopWhenAnswering(), "STOP 1");

    // Another command on Studio A's cell: its waiting stop is given up, and the alert says so.
    cellA->recordButtonPushed();
    ASSERT_TRUE(waitFor([&] { return console.alerts->shownCount() == before + 3; }, 10000));
    EXPECT_NE(console.alerts->shown()[before + 2].message.find(
                  "Studio A: RECORD 1 (the recorder is not answering; the stop that was waiting is given up)"),
              std::string::npos)
        << console.alerts->shown()[before + 2].message;
    EXPECT_EQ(cellA->client().stopWhenAnswering(), "");
    EXPECT_EQ(cellB->client().stopWhenAnswering(), "STOP 1");

    waitFor([] { return false; }, std::max(0, static_cast<int>(7000 - frozen.elapsed())));
    a.resume();
    b.resume();
    ASSERT_TRUE(waitFor([&] { return cellB->lmState() == 0; })) << "Studio B is still recording";
    EXPECT_EQ(log->countContaining("\"Studio B\" answers again: the stop that waited is sent"), 1);
    // Studio A answers and is polled again, and goes on recording.
    const std::uint64_t readings = cellA->timeCodeReadings();
    ASSERT_TRUE(waitFor([&] { return !cellA->notAnswering() && cellA->timeCodeReadings() >= readings + 3; }));
    EXPECT_EQ(cellA->lmState(), 2);
    EXPECT_EQ(cellB->lmState(), 0);
    EXPECT_EQ(log->countContaining("\"Studio A\" answers again: the stop that waited"), 0);
    EXPECT_EQ(console.alerts->shownCount(), before + 3);

    // Studio B's take ran through the stall and has ended: its file no longer grows.
    const std::string takeB = takesB + "/Stall (Studio B).mov";
    ASSERT_TRUE(waitFor([&] { return fileSize(takeB) > 0; }, 30000));
    const qint64 size = fileSize(takeB);
    waitFor([] { return false; }, 1000);
    EXPECT_EQ(fileSize(takeB), size);
    EXPECT_EQ(cellB->lmState(), 0);

    console.defaults->setBool("SilentMode", true);
    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cellA->lmState() == 0; }));
  }
  platform::setLogSink(nullptr);
}
