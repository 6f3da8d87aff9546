// The console window offscreen against two background recorders: Lumaphore1 asks for a login,
// which the console takes from the login stored for that recorder's name and host; Lumaphore2 asks
// for none and is reached through the manual server list. Both cells find version 203, the poll
// updates status, time code, counters and preview, a gang Record/Stop makes one take on each recorder, and
// ffprobe reads both takes. A picture of the grid with the two live cells is saved in the build
// folder.
#include "console/application_delegate.h"
#include "../console_defaults.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder_instance.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

template <typename Pred>
bool waitFor(Pred pred, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

PlistDictionary recorderPreferences(const std::string& takes, const char* name) {
  return PlistDictionary{
      {"BonjourCustomName", name},
      {"Recording Settings 1",
       PlistDictionary{{"Auto Name Recordings", false},
                       {"Destinations", PlistArray{PlistValue(PlistDictionary{{"folderPath", takes}, {"highRes", true}})}}}}};
}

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
  defaults->setBool("SilentMode", true);
  // The login stored for "Studio A" on its host; "Studio B" is typed in on channel 2 (port 1027).
  defaults->setObject("bonjourServer", PlistValue(PlistArray{PlistValue(PlistDictionary{
                                           {"serverName", "Studio A"},
                                           {"serverHost", "studio-a.local"},
                                           {"serverUser", "operator"},
                                           {"serverPassword", "pa ss"}})}));
  defaults->setObject("manualServer", PlistValue(PlistArray{PlistValue(
                                          PlistDictionary{{"serverIPAddress", "127.0.0.1"}, {"channel", 2}, {"Name", "Studio B"}})}));
  defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio A"}, {"Gang Member", true}}));
  defaults->setObject("Settings 1 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Studio B"}, {"Gang Member", true}}));
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    app.netServiceDidResolveAddress(NetService{"Studio A", ApplicationDelegate::kServiceType, "local.", "studio-a.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(a.port())});
    MovieControllerCell* cellA = app.cellAt(0, 0);
    MovieControllerCell* cellB = app.cellAt(1, 0);
    auto polled = [&](MovieControllerCell* c) {
      return c->serverInfo() && c->serverInfo()->serverVersion() == 203 && c->lmState() == 0 && c->updateStage() != 0;
    };
    ASSERT_TRUE(waitFor([&] { return polled(cellA) && polled(cellB); }))
        << "A: " << cellA->status() << " B: " << cellB->status() << (alerts->shownCount() ? " " + alerts->shown()[0].message : "");
    EXPECT_EQ(cellA->serverInfo()->user(), "operator");
    EXPECT_EQ(cellA->serverInfo()->serverName(), "Studio A");
    EXPECT_EQ(cellB->serverInfo()->connectionPort(), 1027);
    EXPECT_EQ(cellA->inputCount(), 1);
    EXPECT_EQ(alerts->shownCount(), 0u);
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
    waitFor([] { return false; }, 200);  // let the panels redraw
    const QString picture = QString::fromStdString(testsupport::binaryDir() + "/console_grid_live.png");
    ASSERT_TRUE(window.grab().toImage().save(picture));
    EXPECT_GT(QFileInfo(picture).size(), 1000);

    app.stopAllButtonPushed();
    ASSERT_TRUE(waitFor([&] { return cellA->lmState() == 0 && cellB->lmState() == 0; }));
    EXPECT_EQ(alerts->shownCount(), 0u);
  }
  platform::setAlertPresenter(nullptr);
  platform::UserDefaults::setStandard(nullptr);

  for (const auto& [folder, name] : {std::pair{takesA, "Studio A"}, {takesB, "Studio B"}}) {
    const std::string path = folder + "/Live Gang (" + name + ").mov";
    ASSERT_TRUE(waitFor([&] { return QFileInfo(QString::fromStdString(path)).size() > 0; }, 30000))
        << path << " among: " << QDir(QString::fromStdString(folder)).entryList(QDir::Files).join(", ").toStdString();
    const QJsonObject info = probe(path);
    ASSERT_FALSE(info.isEmpty()) << path;
    EXPECT_GE(info["format"].toObject()["duration"].toString().toDouble(), 2.0) << path;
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
