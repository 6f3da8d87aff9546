// One console cell offscreen against a background recorder (the lumaphore program on its test
// pattern), through a relay that keeps what went over the wire: each control of the cell sends its
// line and the recorder's answer is the one the cell expects; the settings sheet's duration and
// destinations are taken (and read back by the next settings chain) and a duration the recorder
// refuses keeps the sheet open; an event of the event editor is read back from the recorder's
// schedule with the same fields.
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "console/ui/settings_sheets.h"
#include "../console_defaults.h"
#include "recorder_instance.h"
#include "wire_tap.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QLineEdit>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

namespace {

using testsupport::waitFor;

}  // namespace

TEST(LiveCellControls, ControlsSheetsAndScheduleAgainstARecorder) {
  const std::string work = testsupport::makeTempDir("live-controls");
  const std::string takes = work + "/takes", proxies = work + "/proxies";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(takes)) && QDir().mkpath(QString::fromStdString(proxies)));
  // The takes go, also when the test ends early.
  const consoletest::ConsoleTestCleanup cleanup{work};
  RecorderInstance recorder(
      "Lumaphore1",
      PlistDictionary{{"BonjourCustomName", "Live Stage"},
                      {"Recording Settings 1",
                       PlistDictionary{{"Auto Name Recordings", false},
                                       {"Destinations", PlistArray{PlistValue(PlistDictionary{{"folderPath", takes}, {"highRes", true}})}}}}});
  ASSERT_TRUE(recorder.waitUntilListening()) << recorder.output();
  WireTap tap(recorder.port());

  const auto console = consoletest::freshConsoleDefaults();
  console.defaults->setInteger("NumberOfRowsInMatrix", 1);
  console.defaults->setInteger("NumberOfColumnInMatrix", 1);
  console.defaults->setBool("ShowVTRControls", true);
  console.defaults->setBool("SilentMode", true);
  console.defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Live Stage"}}));
  {
    ApplicationDelegate app;
    app.awakeFromNib();
    ConsoleMainWindow window(&app);
    window.show();
    app.netServiceDidResolveAddress(NetService{"Live Stage", ApplicationDelegate::kServiceType, "local.", "live.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(tap.port())});
    CellWidget* widget = window.cellWidgets().at(0);
    MovieControllerCell* cell = widget->cell();
    ASSERT_TRUE(waitFor([&] { return cell->client().isPolling() && cell->timeCodeReadings() > 1; })) << recorder.output();
    auto control = [&](const char* name) { return widget->findChild<QWidget*>(name); };
    auto click = [&](const char* name) {
      auto* b = qobject_cast<QAbstractButton*>(control(name));
      ASSERT_NE(b, nullptr) << name;
      ASSERT_TRUE(waitFor([&] { return b->isEnabled(); })) << name;
      b->click();
    };

    // Control, line, and the answer the recorder gives today ("" when any answer will do: the deck
    // words of a recorder without a deck).
    struct Row {
      const char* control;
      std::function<void()> act;
      std::string line;
      std::string reply;
    } table[] = {
        {"record", [&] { click("record"); }, "RECORD 1", "OK"},
        {"pause", [&] { click("pause"); }, "PAUSE 1", "OK"},
        {"resume", [&] { click("pause"); }, "PAUSE 1", "OK"},
        {"still", [&] { click("still"); }, "JPEGCAPTURE 1", "OK"},
        {"stop", [&] { click("stop"); }, "STOP 1", "OK"},
        {"auto name on", [&] { click("autoRecName"); }, "SETAUTO 1 1", "OK"},
        {"auto name off", [&] { click("autoRecName"); }, "SETAUTO 1 0", "OK"},
        {"name", [&] {
           qobject_cast<QLineEdit*>(control("recordingName"))->clear();
           QTest::keyClicks(qobject_cast<QLineEdit*>(control("recordingName")), "Wire/Take");
         },
         "SETRECNAME 1 WireTake", "OK"},
        {"eject", [&] { cell->vtrSegmentedControlAction(0); }, "VTREJECT 1", ""},
        {"play", [&] { cell->vtrSegmentedControlAction(3); }, "VTRPLAY 1", ""},
        {"standby off", [&] { cell->vtrStandByOffButtonPushed(); }, "VTRSTANDBYOFF 1", ""},
        {"mark in", [&] { cell->vtrMarkInMarkOutSegmentedControlAction(0); }, "VTRMARKIN 1", ""},
        {"capture", [&] { cell->vtrMarkInMarkOutSegmentedControlAction(2); }, "VTRCAPTURE 1", ""},
        {"in point", [&] { cell->vtrInPointTextFieldAction("01:00:00:00"); }, "vtrsetinpoint 1 01:00:00:00", ""},
        {"shuttle", [&] { cell->jogShuttleSliderAction(-750, 1000); }, "VTRSHUTTLE 1 -16.5", ""},
    };
    for (const auto& row : table) {
      SCOPED_TRACE(row.control);
      const int before = tap.count(row.line);
      row.act();
      ASSERT_TRUE(waitFor([&] { return tap.count(row.line) > before && !tap.replyTo(row.line).empty(); })) << row.line;
      if (!row.reply.empty()) EXPECT_EQ(tap.replyTo(row.line), row.reply) << row.line;
      if (row.line == "RECORD 1") ASSERT_TRUE(waitFor([&] { return cell->lmState() == 2; }));
      if (row.line == "STOP 1") ASSERT_TRUE(waitFor([&] { return cell->lmState() == 0; }));
    }
    // The recorder holds the name the cell sent.
    emit qobject_cast<QLineEdit*>(control("recordingName"))->editingFinished();
    ASSERT_TRUE(waitFor([&] { return cell->recordingNameText() == "WireTake"; }));
    EXPECT_TRUE(cell->recordingNameRefusal().empty());

    // The settings sheet: a proxy destination and a duration, taken by the recorder.
    click("settings");
    ASSERT_TRUE(waitFor([&] { return widget->settingsSheet() && widget->settingsSheet()->isVisible(); }));
    CellSettingsSheet* sheet = widget->settingsSheet();
    ASSERT_EQ(sheet->destinations()->table().numberOfRows(), 1);
    sheet->destinations()->findChild<QAbstractButton*>("addDestination")->click();
    sheet->destinations()->kindBox(1, 1)->click();
    sheet->destinations()->folderField(1)->setText(QString::fromStdString(proxies));
    sheet->destinations()->folderField(1)->setModified(true);
    sheet->durationField()->setText("00:10:00:00");
    sheet->okSettingsDialogButtonPushedV2();
    ASSERT_TRUE(waitFor([&] { return !sheet->isVisible(); })) << sheet->statusText().toStdString();
    EXPECT_EQ(tap.replyTo("VALIDATECAPTUREPATH " + proxies), "OK");
    EXPECT_EQ(tap.replyTo("SETDURATION 1 600.000000"), "OK");
    EXPECT_EQ(tap.replyTo(tap.lastStartingWith("SETDESTINATIONS 1 ")), "OK");
    // Read back by the next chain.
    click("settings");
    ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
    ASSERT_EQ(sheet->destinations()->table().numberOfRows(), 2);
    EXPECT_EQ(*sheet->destinations()->table().objectValue("folderPath", 1).string(), proxies);
    EXPECT_TRUE(sheet->destinations()->table().objectValue("proxy", 1).toBool());
    EXPECT_EQ(sheet->durationField()->text(), "00:10:00:00");
    // Half a second: the recorder refuses it and the sheet stays open saying so.
    sheet->durationField()->setText("00:00:00:12");
    sheet->okSettingsDialogButtonPushedV2();
    ASSERT_TRUE(waitFor([&] { return sheet->statusText().contains("refused the duration"); })) << sheet->statusText().toStdString();
    EXPECT_EQ(tap.replyTo("SETDURATION 1 0.480000"), "INCORRECT DURATION");
    EXPECT_TRUE(sheet->isVisible());

    // The schedule: an event of the editor comes back from the recorder with its fields.
    if (tap.replyTo("COUNTSCHEDULEDRECORDINGS 1") == "UNKNOWN COMMAND") {
      // Its destinations were still read; its schedule cannot be edited.
      EXPECT_FALSE(sheet->findChild<QAbstractButton*>("addEvent")->isEnabled());
      sheet->hide();
      GTEST_SKIP() << "this recorder has no schedule words yet";
    }
    sheet->addRemoveScheduledRecordings(0);
    EventEditor* editor = sheet->eventEditor();
    ASSERT_TRUE(editor && editor->isVisible());
    editor->startPicker()->setTime(QTime(3, 15));
    editor->durationPicker()->setTime(QTime(0, 20));
    editor->nameField()->setText("Night Show");
    const console::CRecordingEvent before = [&] {
      console::CRecordingEvent e = editor->event();
      console::updateEventFromNewerEditor(e, editor->fields());
      return e;
    }();
    editor->okButtonPushed();
    ASSERT_TRUE(waitFor([&] { return !editor->isVisible() && sheet->isVisible() && sheet->scheduleTable()->rowCount() == 1; }))
        << editor->statusText().toStdString();
    EXPECT_EQ(tap.replyTo(tap.lastStartingWith("SETSCHEDULEDRECORDING 1 ")), "OK");
    ASSERT_EQ(cell->scheduledRecordings().size(), 1u);
    const console::CRecordingEvent back(cell->scheduledRecordings().front());
    EXPECT_EQ(back.uuid(), before.uuid());
    EXPECT_EQ(back.event().startTime(), 3 * 3600 + 15 * 60);
    EXPECT_EQ(back.event().duration(), 1200);
    EXPECT_EQ(back.event().recordingName(), std::optional<std::string>("Night Show"));
    for (int d = 0; d < 7; ++d) EXPECT_TRUE(back.event().shouldRecordOnDay(d)) << d;
    ASSERT_EQ(back.event().destinations().size(), 2u);
    EXPECT_EQ(back.event().destinations()[1].folderPath(), proxies);
    EXPECT_TRUE(back.event().destinations()[1].isProxy());
    // Removed from the table at once and from the recorder.
    sheet->scheduleTable()->selectRow(0);
    sheet->addRemoveScheduledRecordings(1);
    EXPECT_EQ(sheet->scheduleTable()->rowCount(), 0);
    ASSERT_TRUE(waitFor([&] { return tap.replyTo("REMOVESCHEDULEDRECORDING 1 " + back.uuid()) == "OK"; }));
    sheet->hide();
  }
}
