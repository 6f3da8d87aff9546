// A typed-in recorder (the lumaphore program on its test pattern) that quits and starts again: the
// console's cell says "Not answering" while it is away and tries to reach it once per reconnect
// interval of its clock; the first attempt after the recorder listens again reaches it and polling
// resumes; a Record All then reaches it and the take runs. The recorder runs in real time; the
// cells' clock moves only when the test moves it, so the intervals (and the reply time-out, which
// never passes) are the test's, however loaded the machine.
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "console/ui/main_window.h"
#include "platform/foundation/clock.h"
#include "../console_defaults.h"
#include "peers/remote/own_network_namespace.h"
#include "recorder_instance.h"

#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;
using testsupport::waitFor;

TEST(TypedRecorderReconnect, ACellReachesATypedInRecorderAtItsFirstAttemptAfterTheRestart) {
  // The recorder's fixed port, and the restarted recorder, are this test's alone.
  std::string why;
  if (!testsupport::enterOwnNetworkNamespace(&why)) GTEST_SKIP() << "no network namespace of its own: " << why;
  const std::string work = testsupport::makeTempDir("typed-restart");
  const std::string takes = work + "/takes";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(takes)));
  // The takes go, also when the test ends early.
  const consoletest::ConsoleTestCleanup cleanup{work};
  const PlistDictionary preferences{
      {"BonjourCustomName", "Typed Stage"},
      {"Recording Settings 1",
       PlistDictionary{{"Auto Name Recordings", false},
                       {"Destinations", PlistArray{PlistValue(PlistDictionary{{"folderPath", takes}, {"highRes", true}})}}}}};
  auto recorder = std::make_unique<RecorderInstance>("Lumaphore1", preferences);
  ASSERT_TRUE(recorder->waitUntilListening()) << recorder->output();

  const auto console = consoletest::freshConsoleDefaults();
  console.defaults->setInteger("NumberOfRowsInMatrix", 1);
  console.defaults->setInteger("NumberOfColumnInMatrix", 1);
  console.defaults->setObject("manualServer", PlistValue(PlistArray{PlistValue(
                                                  PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 1}, {"Name", "Typed Stage"}})}));
  console.defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Typed Stage"}, {"Gang Member", true}}));
  {
    auto clock = std::make_shared<platform::ManualClock>();
    ApplicationDelegate app(clock);
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    MovieControllerCell* cell = app.cellAt(0, 0);
    auto polling = [&] { return cell->client().isPolling() && cell->timeCodeText() != "00:00:00:00" && !cell->timeCodeText().empty(); };
    ASSERT_TRUE(waitFor(polling, 30000)) << "status " << cell->status() << "\n" << recorder->output();
    ASSERT_EQ(cell->serverInfo()->connectionPort(), 1026);

    // The recorder quits: the cell says it is not answering (and keeps asking).
    recorder.reset();
    ASSERT_TRUE(waitFor([&] { return cell->notAnswering(); }, 10000)) << "status " << cell->status();
    EXPECT_FALSE(cell->client().isPolling());
    waitFor([] { return false; }, 200);  // the panel redraws
    int shown = 0;
    for (const QLabel* label : window.findChildren<QLabel*>()) shown += label->isVisible() && label->text() == "Not answering";
    EXPECT_EQ(shown, 1);
    // A few refused attempts go by while it is away: one each time an interval passes on the
    // cell's clock, none while it stands still.
    const RecorderClient& client = cell->client();
    const std::uint64_t attempts = client.connectionAttempts();
    auto attemptRefused = [&](std::uint64_t n) {
      return waitFor([&] { return client.connectionAttempts() == n && !client.isConnecting(); }, 10000);
    };
    for (std::uint64_t i = 1; i <= 3; ++i) {
      clock->advanceSeconds(RecorderClient::kReconnectInterval);
      ASSERT_TRUE(attemptRefused(attempts + i))
          << client.connectionAttempts() - attempts << " attempt(s) after " << i << " interval(s)";
      EXPECT_TRUE(cell->notAnswering());
    }

    recorder = std::make_unique<RecorderInstance>("Lumaphore1", preferences);
    ASSERT_TRUE(recorder->waitUntilListening()) << recorder->output();
    // Listening, it is not reached before the next interval.
    waitFor([] { return false; }, 300);
    EXPECT_EQ(client.connectionAttempts(), attempts + 3);
    EXPECT_TRUE(cell->notAnswering());
    // The next attempt reaches it: login, devices and polling, with no other attempt.
    clock->advanceSeconds(RecorderClient::kReconnectInterval);
    ASSERT_TRUE(waitFor(polling, 30000)) << "status " << cell->status();
    EXPECT_EQ(client.connectionAttempts(), attempts + 4);
    EXPECT_FALSE(cell->notAnswering());

    // Record All reaches it: no report of a recorder not connected, and it records.
    const std::size_t alertsBefore = console.alerts->shownCount();
    app.setGangNameFieldText("Back Again");
    app.sendGangRecordingName();
    app.recordAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cell->lmState() == 2; }, 30000));
    EXPECT_EQ(console.alerts->shownCount(), alertsBefore);
    console.defaults->setBool("SilentMode", true);
    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cell->lmState() == 0; }, 30000));
  }
}
