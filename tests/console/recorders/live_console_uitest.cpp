// The console window offscreen against two background recorders: Lumaphore1 asks for a login,
// which the console takes from the login stored for that recorder's name and host; Lumaphore2 asks
// for none and is reached through the manual server list. Both cells find version 203, the poll
// updates status, time code, counters and preview, a gang Record/Stop makes one take on each recorder, and
// ffprobe reads both takes. During the take Lumaphore2 is stopped with SIGSTOP for 7 s: its cell
// shows that it is not answering, a Record All meanwhile is reported for it (one alert naming it;
// the log in silent mode), its time code moves again within two polls after SIGCONT, and Stop All
// ends both takes. A third cell holds a wrong stored password for Lumaphore1: one alert in 30 s.
// A picture of the grid with the live cells is saved in the build folder.
#include "common/captured_log.h"
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "../console_defaults.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_instance.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

using testsupport::waitFor;

QJsonObject probe(const std::string& path) {
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-show_format", "-of", "json", path});
  return r.exitCode == 0 ? QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object() : QJsonObject();
}

}  // namespace

TEST(LiveConsole, LoginPollAndGangTakesOnTwoRecorders) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no ffprobe";
  const std::string work = testsupport::makeTempDir("live");
  const std::string takesA = work + "/takes-a", takesB = work + "/takes-b";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(takesA)) && QDir().mkpath(QString::fromStdString(takesB)));

  PlistDictionary prefsA = recorderPreferences(takesA, "Studio A");
  prefsA.set("RequireTelnetAuthentication", true);
  prefsA.set("TelnetUser", "operator");
  prefsA.set("TelnetPassword", "pa ss");
  RecorderInstance a("Lumaphore1", prefsA);
  RecorderInstance b("Lumaphore2", recorderPreferences(takesB, "Studio B"));
  ASSERT_TRUE(a.waitUntilListening()) << a.output();
  ASSERT_TRUE(b.waitUntilListening()) << b.output();

  const auto console = consoletest::freshConsoleDefaults();
  const auto& defaults = console.defaults;
  const auto& alerts = console.alerts;
  auto log = std::make_shared<testsupport::CapturedLog>();
  platform::setLogSink(log);
  defaults->setInteger("NumberOfRowsInMatrix", 1);
  defaults->setInteger("NumberOfColumnInMatrix", 3);
  // The login stored for "Studio A" on its host; "Studio B" is typed in on channel 2 (port 1027);
  // "Studio A typed" reaches Lumaphore1 on channel 1 with a wrong password.
  defaults->setObject("bonjourServer", PlistValue(PlistArray{PlistValue(PlistDictionary{
                                           {"serverName", "Studio A"},
                                           {"serverHost", "studio-a.local"},
                                           {"serverUser", "operator"},
                                           {"serverPassword", "pa ss"}})}));
  defaults->setObject("manualServer",
                      PlistValue(PlistArray{PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 2}, {"Name", "Studio B"}}),
                                            PlistValue(PlistDictionary{{"serverIPAddress", "127.0.0.1"},
                                                                       {"channel", 1},
                                                                       {"Name", "Studio A typed"},
                                                                       {"serverUser", "operator"},
                                                                       {"serverPassword", "wrong"}})}));
  defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio A"}, {"Gang Member", true}}));
  defaults->setObject("Settings 1 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio B"}, {"Gang Member", true}}));
  defaults->setObject("Settings 2 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio A typed"}}));
  auto alertsWith = [&](const std::string& part) {
    int n = 0;
    for (const auto& a : alerts->shown()) n += a.message.find(part) != std::string::npos;
    return n;
  };
  QElapsedTimer sinceWrongLogin;
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    app.netServiceDidResolveAddress(NetService{"Studio A", ApplicationDelegate::kServiceType, "local.", "studio-a.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(a.port())});
    MovieControllerCell* cellA = app.cellAt(0, 0);
    MovieControllerCell* cellB = app.cellAt(1, 0);
    MovieControllerCell* wrong = app.cellAt(2, 0);
    auto polled = [&](MovieControllerCell* c) {
      return c->serverInfo() && c->serverInfo()->serverVersion() == 203 && c->lmState() == 0 && c->client().updateStage() != 0;
    };
    ASSERT_TRUE(waitFor([&] { return polled(cellA) && polled(cellB); }))
        << "A: " << cellA->status() << " B: " << cellB->status() << (alerts->shownCount() ? " " + alerts->shown()[0].message : "");
    EXPECT_EQ(cellA->serverInfo()->user(), "operator");
    EXPECT_EQ(cellA->serverInfo()->serverName(), "Studio A");
    EXPECT_EQ(cellB->serverInfo()->connectionPort(), 1027);
    EXPECT_EQ(cellA->client().inputCount(), 1);
    // The wrong password: one alert, and the cell waits for the user.
    ASSERT_TRUE(waitFor([&] { return alertsWith("Incorrect password") == 1; }));
    sinceWrongLogin.start();
    EXPECT_TRUE(wrong->waitingForUser());
    EXPECT_EQ(alerts->shownCount(), 1u);
    // The recorders' clock time code reaches the cells and moves on.
    std::string first;
    ASSERT_TRUE(waitFor([&] { return (first = cellA->timeCodeText()) != "00:00:00:00" && !first.empty(); }))
        << cellA->timeCodeText();
    ASSERT_TRUE(waitFor([&] { return cellA->timeCodeText() != first && cellB->timeCodeText() != "00:00:00:00"; }));

    app.setGangNameFieldText("Live Gang");
    app.sendGangRecordingName();
    app.recordAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cellA->lmState() == 2 && cellB->lmState() == 2; }));
    // The elapsed counters run while both record.
    ASSERT_TRUE(waitFor([&] { return cellA->elapsedText() >= "00:00:02:00" && cellB->elapsedText() >= "00:00:02:00"; }))
        << cellA->elapsedText() << " " << cellB->elapsedText();
    EXPECT_EQ(cellA->recordingNameText(), "Live Gang (Studio A)");
    EXPECT_EQ(cellB->recordingNameText(), "Live Gang (Studio B)");
    // The recorders' preview pictures reach both cells.
    ASSERT_TRUE(waitFor([&] { return cellA->previewFrameCount() > 0 && cellB->previewFrameCount() > 0; }));
    EXPECT_GT(cellA->previewImage().width(), 0);

    // Lumaphore2 stopped by the system for 7 s in the middle of the take.
    b.pause();
    QElapsedTimer paused;
    paused.start();
    ASSERT_TRUE(waitFor([&] { return cellB->notAnswering(); }, 30000));
    waitFor([] { return false; }, 200);  // let the panels redraw
    // Its panel says so.
    int shown = 0;
    for (const QLabel* label : window.findChildren<QLabel*>())
      shown += label->isVisible() && label->text() == "Not answering";
    EXPECT_EQ(shown, 1);
    const QString picture = QString::fromStdString(testsupport::binaryDir() + "/console_grid_live.png");
    ASSERT_TRUE(window.grab().toImage().save(picture));
    EXPECT_GT(QFileInfo(picture).size(), 1000);
    // Record All meanwhile: reported for the paused recorder, in one alert that names it.
    const std::size_t before = alerts->shownCount();
    app.recordAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return alerts->shownCount() == before + 1; }, 10000));
    const std::string report = alerts->shown().back().message;
    EXPECT_NE(report.find("Studio B: RECORD 1 (the recorder is not answering)"), std::string::npos) << report;
    EXPECT_EQ(report.find("Studio A"), std::string::npos) << report;
    // In silent mode the log says it instead.
    defaults->setBool("SilentMode", true);
    app.recordAllButtonPushed();
    waitFor([] { return false; }, 300);
    EXPECT_EQ(alerts->shownCount(), before + 1);
    EXPECT_EQ(log->countContaining("Command not delivered to Studio B: RECORD 1 (the recorder is not answering)"), 1);
    waitFor([] { return false; }, std::max(0, static_cast<int>(7000 - paused.elapsed())));
    const std::string frozen = cellB->timeCodeText();
    const std::uint64_t readings = cellB->timeCodeReadings();
    b.resume();
    // Within two polls the time code moves again.
    ASSERT_TRUE(waitFor([&] { return cellB->timeCodeReadings() >= readings + 2; }, 60000));
    EXPECT_NE(cellB->timeCodeText(), frozen);
    EXPECT_FALSE(cellB->notAnswering());
    ASSERT_TRUE(waitFor([&] { return cellB->lmState() == 2; }));

    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cellA->lmState() == 0 && cellB->lmState() == 0; }));
    // Thirty seconds after the refused login there is still only its one alert.
    waitFor([] { return false; }, std::max(0, static_cast<int>(30000 - sinceWrongLogin.elapsed())));
    EXPECT_EQ(alertsWith("Incorrect password"), 1);
    EXPECT_EQ(alerts->shownCount(), before + 1);
    // Each login attempt would have raised its alert: the cell is still waiting on its one refusal.
    EXPECT_TRUE(wrong->waitingForUser());
  }
  platform::setLogSink(nullptr);
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);

  for (const auto& [folder, name] : {std::pair{takesA, "Studio A"}, {takesB, "Studio B"}}) {
    const std::string path = folder + "/Live Gang (" + name + ").mov";
    ASSERT_TRUE(waitFor([&] { return QFileInfo(QString::fromStdString(path)).size() > 0; }, 30000))
        << path << " among: " << QDir(QString::fromStdString(folder)).entryList(QDir::Files).join(", ").toStdString();
    // The take has ended: its file no longer grows.
    const qint64 size = QFileInfo(QString::fromStdString(path)).size();
    waitFor([] { return false; }, 1000);
    EXPECT_EQ(QFileInfo(QString::fromStdString(path)).size(), size) << path;
    const QJsonObject info = probe(path);
    ASSERT_FALSE(info.isEmpty()) << path;
    // Both takes ran through the 7 s pause and the recovery.
    EXPECT_GE(info["format"].toObject()["duration"].toString().toDouble(), 7.0) << path;
    int video = 0, audio = 0;
    for (const auto& s : info["streams"].toArray()) {
      const QString kind = s.toObject()["codec_type"].toString();
      video += kind == "video";
      audio += kind == "audio";
    }
    EXPECT_EQ(video, 1) << path;
    EXPECT_GE(audio, 1) << path;
  }
  // One take each: nothing else was written.
  EXPECT_EQ(QDir(QString::fromStdString(takesA)).entryList(QDir::Files).size(), 1);
  EXPECT_EQ(QDir(QString::fromStdString(takesB)).entryList(QDir::Files).size(), 1);
}
