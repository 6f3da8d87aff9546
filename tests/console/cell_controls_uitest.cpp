// The console window offscreen with one cell on the scripted recorder: every control of the cell
// sends its line (a table of control to line, read on the recorder's side), a refused recording
// name is shown in the cell, the preview's drag carries the recording settings, the settings
// sheet validates an edited folder before it sends, waits for the answers to SETDURATION and
// SETDESTINATIONS (read back by plistlib) and stays open on a refusal, the event editor refuses
// what the recorder would and sends an event that comes back in the sheet's schedule, and the
// old sheet and old editor of a recorder below version 200 send the old words. Pictures of the
// recording cell, the settings sheet and the event editor are saved in the build folder.
#include "common/wait_for.h"
#include "console/application_delegate.h"
#include "console/ui/cell_widget.h"
#include "console/ui/main_window.h"
#include "console/ui/preferences_window.h"
#include "console/ui/settings_sheets.h"
#include "console_defaults.h"
#include "platform/foundation/plist_xml.h"
#include "recorder_peer.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimeEdit>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

using platform::PlistDictionary;
using platform::PlistValue;

namespace {

class CellControls : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& peerArgs, const std::string& name = "Stage.1") {
    console_ = consoletest::freshConsoleDefaults();
    auto& d = console_.defaults;
    d->setInteger("NumberOfRowsInMatrix", 1);
    d->setInteger("NumberOfColumnInMatrix", 1);
    d->setBool("ShowVTRControls", true);
    d->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", name}}));
    peer_ = std::make_unique<RecorderPeer>(peerArgs);
    ASSERT_GT(peer_->port(), 0);
    app_ = std::make_unique<ApplicationDelegate>();
    app_->awakeFromNib();
    window_ = std::make_unique<ConsoleMainWindow>(app_.get());
    window_->show();
    app_->netServiceDidResolveAddress(NetService{name, ApplicationDelegate::kServiceType, "local.", "stage.local",
                                                 "127.0.0.1", static_cast<std::uint16_t>(peer_->port())});
    widget_ = window_->cellWidgets().at(0);
    cell_ = widget_->cell();
    ASSERT_TRUE(waitFor([&] { return cell_->client().isPolling() && cell_->timeCodeReadings() > 1; }));
  }
  void TearDown() override {
    window_.reset();
    app_.reset();
    peer_.reset();
    platform::setAlertPresenter(nullptr);
    platform::UserDefaults::setStandard(nullptr);
  }

  template <typename Pred>
  bool waitFor(Pred pred, int ms = 60000) {
    return testsupport::waitFor(pred, ms, [&] {
      if (peer_) peer_->collect();
    });
  }
  void settle(int ms) { waitFor([] { return false; }, ms); }
  bool received(const std::string& line, int times = 1) {
    return waitFor([&] { return peer_->countReceived(line) >= times; });
  }
  // The property lists the recorder read, as plistlib gave them.
  QJsonValue lastPlist(const std::string& word) {
    QJsonValue value;
    for (const auto& line : peer_->lines())
      if (line.rfind("PLIST " + word + " ", 0) == 0)
        value = QJsonDocument::fromJson(QByteArray::fromStdString("[" + line.substr(7 + word.size()) + "]")).array().at(0);
    return value;
  }
  int plistCount(const std::string& word) {
    int n = 0;
    for (const auto& line : peer_->lines()) n += line.rfind("PLIST " + word + " ", 0) == 0;
    return n;
  }
  // Clicks a button once the display has enabled it.
  void click(const char* name) {
    auto* b = control<QAbstractButton>(name);
    EXPECT_TRUE(waitFor([&] { return b->isEnabled(); })) << name;
    b->click();
  }
  template <typename T>
  T* control(const char* name) {
    T* w = widget_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void savePicture(QWidget* w, const char* file) {
    settle(100);
    const QString path = QString::fromStdString(testsupport::binaryDir() + "/" + file);
    ASSERT_TRUE(w->grab().save(path));
    EXPECT_GT(QFileInfo(path).size(), 1000) << file;
  }
  CellSettingsSheet* openSettingsSheet() {
    click("settings");
    EXPECT_TRUE(waitFor([&] { return widget_->settingsSheet() && widget_->settingsSheet()->isVisible(); }));
    return widget_->settingsSheet();
  }

  consoletest::ConsoleDefaults console_;
  std::unique_ptr<RecorderPeer> peer_;
  std::unique_ptr<ApplicationDelegate> app_;
  std::unique_ptr<ConsoleMainWindow> window_;
  CellWidget* widget_ = nullptr;
  MovieControllerCell* cell_ = nullptr;
};

}  // namespace

// Against a recorder that reads every line, and one that takes each read as one command (which
// reads the word in any case and prints it upper-cased).
class CellControlTable : public CellControls, public ::testing::WithParamInterface<const char*> {};

TEST_P(CellControlTable, EveryControlSendsItsLine) {
  const std::string framing = GetParam();
  start({"--version", "203", "--deck-words", "--name-rule", "--framing", framing, "--jpeg", RecorderPeer::frameJpeg()});
  auto onWire = [&](std::string line) {
    if (framing == "read")
      for (std::size_t i = 0; i < line.size() && line[i] != ' '; ++i) line[i] = static_cast<char>(std::toupper(line[i]));
    return line;
  };
  ASSERT_TRUE(waitFor([&] { return cell_->vtrControlsEnabled() && control<QPushButton>("record")->isEnabled(); }));
  auto* slider = control<JogShuttleSliderCell>("jogShuttle");
  auto typeAndReturn = [&](const char* field, const char* text) {
    auto* f = control<QLineEdit>(field);
    f->setText(text);
    emit f->returnPressed();
  };
  // Slides to a fraction of the range (negative: to the left), as a drag does.
  auto slide = [&](double fraction) {
    slider->setSliderDown(true);
    slider->setValue(static_cast<int>(std::lround(fraction * slider->maximum())));
  };
  auto release = [&] { slider->setSliderDown(false); };
  struct Row {
    const char* control;
    std::function<void()> act;
    std::string line;
  } table[] = {
      {"record", [&] { click("record"); }, "RECORD 1"},
      {"pause", [&] { click("pause"); }, "PAUSE 1"},
      {"still", [&] { click("still"); }, "JPEGCAPTURE 1"},
      {"stop (answered Stop Recording)", [&] {
         console_.alerts->queueAnswer(1);
         click("stop");
       }, "STOP 1"},
      {"auto name on", [&] { click("autoRecName"); }, "SETAUTO 1 1"},
      {"auto name off", [&] { click("autoRecName"); }, "SETAUTO 1 0"},
      {"name typed with a slash and a dot", [&] {
         control<QLineEdit>("recordingName")->clear();
         QTest::keyClicks(control<QLineEdit>("recordingName"), "A/b.c");
       },
       "SETRECNAME 1 Abc"},
      {"eject", [&] { click("vtr0"); }, "VTREJECT 1"},
      {"rewind", [&] { click("vtr1"); }, "VTRREWIND 1"},
      {"deck stop", [&] { click("vtr2"); }, "VTRSTOP 1"},
      {"play", [&] { click("vtr3"); }, "VTRPLAY 1"},
      {"fast forward", [&] { click("vtr4"); }, "VTRFASTFORWARD 1"},
      {"standby off", [&] { click("vtrStandByOff"); }, "VTRSTANDBYOFF 1"},
      {"mark in", [&] { click("vtrMark0"); }, "VTRMARKIN 1"},
      {"mark out", [&] { click("vtrMark1"); }, "VTRMARKOUT 1"},
      {"capture", [&] { click("vtrMark2"); }, "VTRCAPTURE 1"},
      {"in point", [&] { typeAndReturn("vtrInPoint", "01:00:00:00"); }, "vtrsetinpoint 1 01:00:00:00"},
      {"out point", [&] { typeAndReturn("vtrOutPoint", "01:00:10:00"); }, "VTRSETOUTPOINT 1 01:00:10:00"},
      {"slider 75 % left", [&] { slide(-0.75); }, "VTRSHUTTLE 1 -16.5"},
      {"slider 25 % left", [&] { slide(-0.25); }, "VTRSHUTTLE 1 -0.5"},
      // Released far from the last release: the deck keeps its speed; released again within 2 %
      // of it: the slider returns to zero and the zero speed goes out.
      {"slider released twice at one place", [&] {
         release();
         slide(-0.24);
         release();
       }, "VTRSHUTTLE 1 0.0"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.control);
    const std::string line = onWire(row.line);
    const int before = peer_->countReceived(line);
    row.act();
    EXPECT_TRUE(received(line, before + 1)) << line;
    if (row.line == "RECORD 1") {
      ASSERT_TRUE(waitFor([&] { return cell_->lmState() == 2; }));
      savePicture(widget_, "console_cell_recording.png");
      // The recording cell's frame is red.
      const QImage picture = widget_->grab().toImage();
      const QColor frame = picture.pixelColor(4, picture.height() / 2);
      EXPECT_GT(frame.red(), 150) << frame.name().toStdString();
      EXPECT_LT(frame.green(), 60) << frame.name().toStdString();
    }
  }
  EXPECT_EQ(control<QLineEdit>("recordingName")->text(), "Abc");
  EXPECT_TRUE(waitFor([&] { return slider->value() == 0; }));  // slid back to the middle
  EXPECT_EQ(control<JogShuttleStatusView>("jogShuttleStatus")->status(), 0);
  EXPECT_EQ(peer_->countReceived("VTRSHUTTLE 1 -0.5"), 1);  // the speed is sent only when it changes
  // The stop alert was asked first.
  ASSERT_GE(console_.alerts->shownCount(), 1u);
  EXPECT_EQ(console_.alerts->shown().front().message, "Are you sure you want to stop this recording?");

  // A gang name the recorder's name rule refuses (the server name holds a "."): shown in the cell.
  click("gang");
  ASSERT_TRUE(received("SETRECNAME 1 Untitled Recording (Stage.1)"));
  ASSERT_TRUE(waitFor([&] { return control<QLabel>("nameRefusal")->isVisible(); }));
  EXPECT_NE(control<QLabel>("nameRefusal")->text().indexOf("refused the name"), -1);

  // The preview's drag carries the recording settings the recorder gave.
  const std::unique_ptr<QMimeData> mime(control<NSDraggableImageView>("preview")->fillPasteboard());
  ASSERT_TRUE(mime->hasFormat("lumaphoreRecordingSettings"));
  const auto settings = platform::parsePlist(mime->data("lumaphoreRecordingSettings").toStdString());
  ASSERT_TRUE(settings && settings->dictionary());
  EXPECT_EQ(*(*settings->dictionary())["angleID"].string(), "Peer");
  EXPECT_EQ(*(*settings->dictionary())["angleName"].string(), "Stage.1");
}

INSTANTIATE_TEST_SUITE_P(Framings, CellControlTable, ::testing::Values("line", "read"));

TEST_F(CellControls, SettingsSheetSendsDestinationsAndWaitsForTheAnswers) {
  start({"--version", "203", "--jpeg", RecorderPeer::frameJpeg()});
  const std::string takes = testsupport::makeTempDir("takes");
  CellSettingsSheet* sheet = openSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  DestinationsTableView* table = sheet->destinations();
  ASSERT_EQ(table->table().numberOfRows(), 1);  // the recorder's one destination
  table->findChild<QPushButton*>("addDestination")->click();
  ASSERT_EQ(table->table().numberOfRows(), 2);
  table->kindBox(1, 1)->click();  // proxy
  // The folder is still being edited when OK is pressed: it is validated first.
  table->folderField(1)->setText(QString::fromStdString(takes));
  table->folderField(1)->setModified(true);
  sheet->durationField()->setText("00:30:00:00");
  savePicture(sheet, "console_settings_sheet.png");
  sheet->okSettingsDialogButtonPushedV2();
  ASSERT_TRUE(received("VALIDATECAPTUREPATH " + takes));
  ASSERT_TRUE(waitFor([&] { return !sheet->isVisible(); }));
  EXPECT_TRUE(received("SETDURATION 1 1800.000000"));
  const QJsonArray sent = lastPlist("SETDESTINATIONS").toArray();
  ASSERT_EQ(sent.size(), 2);
  EXPECT_EQ(sent[0].toObject()["folderPath"].toString(), "/tmp");
  EXPECT_TRUE(sent[0].toObject()["highRes"].toBool());
  EXPECT_EQ(sent[1].toObject()["folderPath"].toString().toStdString(), takes);
  EXPECT_TRUE(sent[1].toObject()["proxy"].toBool());
  EXPECT_FALSE(sent[1].toObject()["highRes"].toBool());

  // A duration the recorder refuses keeps the sheet open with what the answer means.
  sheet = openSettingsSheet();
  sheet->durationField()->setText("00:00:00:10");
  sheet->okSettingsDialogButtonPushedV2();
  ASSERT_TRUE(waitFor([&] { return sheet->statusText().contains("refused the duration"); }));
  EXPECT_TRUE(sheet->isVisible());
  // A folder the recorder does not have: the validation alert, then the list is refused on OK.
  sheet->durationField()->setText("01:00:00:00");
  sheet->destinations()->folderField(0)->setText("/nonexistent/takes");
  sheet->destinations()->folderField(0)->setModified(true);
  const auto alertsBefore = console_.alerts->shownCount();
  sheet->okSettingsDialogButtonPushedV2();
  ASSERT_TRUE(waitFor([&] { return console_.alerts->shownCount() > alertsBefore; }));
  EXPECT_EQ(console_.alerts->shown().back().message, "/nonexistent/takes is invalid");
  EXPECT_TRUE(sheet->isVisible());
  sheet->okSettingsDialogButtonPushedV2();
  ASSERT_TRUE(waitFor([&] { return sheet->statusText().contains("refused the destinations"); }));
  EXPECT_TRUE(sheet->isVisible());
  // Two destinations in one folder: the duplicate alert, nothing sent.
  const int sentBefore = plistCount("SETDESTINATIONS");
  sheet->destinations()->folderField(0)->setText(QString::fromStdString(takes));
  sheet->destinations()->folderField(0)->setModified(true);
  emit sheet->destinations()->folderField(0)->editingFinished();
  ASSERT_TRUE(received("VALIDATECAPTUREPATH " + takes, 2));
  settle(200);
  sheet->okSettingsDialogButtonPushedV2();
  ASSERT_TRUE(waitFor([&] { return console_.alerts->shown().back().title == "Duplicate Destination Error"; }));
  settle(300);
  EXPECT_EQ(plistCount("SETDESTINATIONS"), sentBefore);
}

TEST_F(CellControls, EventEditorSendsWhatTheRecorderTakesAndTheScheduleComesBack) {
  start({"--version", "203", "--jpeg", RecorderPeer::frameJpeg()});
  CellSettingsSheet* sheet = openSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  sheet->findChild<QPushButton*>("addEvent")->click();
  EventEditor* editor = sheet->eventEditor();
  ASSERT_TRUE(editor && editor->isVisible());
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(editor->nameField()->text(), "RecName");
  editor->startPicker()->setTime(QTime(10, 0));
  editor->durationPicker()->setTime(QTime(0, 0, 5));
  EXPECT_EQ(editor->endPicker()->time(), QTime(10, 0, 5));
  editor->okButtonPushed();  // under 10 s: refused here, nothing sent
  ASSERT_GE(console_.alerts->shownCount(), 1u);
  EXPECT_EQ(console_.alerts->shown().back().message, "The event cannot be shorter than 10 seconds.");
  editor->endPicker()->setTime(QTime(11, 30));
  EXPECT_EQ(editor->durationPicker()->time(), QTime(1, 30));
  QTest::keyClicks(editor->nameField(), ":Late/");
  EXPECT_EQ(editor->nameField()->text(), "RecNameLate");
  savePicture(editor, "console_event_editor.png");
  editor->okButtonPushed();
  ASSERT_TRUE(waitFor([&] { return plistCount("SETSCHEDULEDRECORDING") == 1; }));
  const QJsonObject event = lastPlist("SETSCHEDULEDRECORDING").toObject();
  EXPECT_EQ(event["Start Time"].toDouble(), 36000.0);
  EXPECT_EQ(event["Duration"].toDouble(), 5400.0);
  EXPECT_EQ(event["Recording Name"].toString(), "RecNameLate");
  EXPECT_TRUE(event.contains("Destinations"));
  EXPECT_FALSE(event.contains("Reference Movie Folder Path"));
  EXPECT_FALSE(event.contains("Date"));
  // Accepted: the editor closes, the sheet shows again and the schedule is read back.
  ASSERT_TRUE(waitFor([&] { return !editor->isVisible() && sheet->isVisible() && sheet->scheduleTable()->rowCount() == 1; }));
  EXPECT_EQ(sheet->scheduleTable()->item(0, 0)->text(), "RecNameLate");
  EXPECT_EQ(sheet->scheduleTable()->item(0, 2)->text(), "10:00:00");
  // Deleting leaves the table at once.
  sheet->scheduleTable()->selectRow(0);
  sheet->findChild<QPushButton*>("removeEvent")->click();
  EXPECT_EQ(sheet->scheduleTable()->rowCount(), 0);
  ASSERT_TRUE(received("REMOVESCHEDULEDRECORDING 1 " + event["UUID"].toString().toStdString()));

  // A one-date event goes out at noon of its day, as plistlib reads the date.
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible(); }));
  sheet->findChild<QPushButton*>("addEvent")->click();
  editor = sheet->eventEditor();
  ASSERT_TRUE(editor && editor->isVisible());
  editor->tabs()->setCurrentIndex(1);
  const QDate day(2031, 6, 20);
  editor->dateField()->setDate(day);
  editor->startPicker()->setTime(QTime(20, 0));
  editor->durationPicker()->setTime(QTime(0, 30));
  editor->okButtonPushed();
  ASSERT_TRUE(waitFor([&] { return plistCount("SETSCHEDULEDRECORDING") == 2; }));
  const QJsonObject dated = lastPlist("SETSCHEDULEDRECORDING").toObject();
  const QDateTime noon = QDateTime(day, QTime(12, 0), Qt::LocalTime).toUTC();
  EXPECT_EQ(QDateTime::fromString(dated["Date"].toString(), Qt::ISODate).toUTC(), noon) << dated["Date"].toString().toStdString();
  for (int d = 0; d < 7; ++d) EXPECT_FALSE(dated[QString("Should Record On Day %1").arg(d)].toBool()) << d;
  EXPECT_EQ(dated["Start Time"].toDouble(), 72000.0);
}

TEST_F(CellControls, OldRecorderGetsTheOldSheetAndEditor) {
  start({"--version", "150", "--jpeg", RecorderPeer::frameJpeg()}, "Old Stage");
  click("settings");
  ASSERT_TRUE(waitFor([&] { return widget_->oldSettingsSheet() && widget_->oldSettingsSheet()->isVisible(); }));
  OldCellSettingsSheet* sheet = widget_->oldSettingsSheet();
  EXPECT_TRUE(sheet->referenceBox()->isChecked());  // the recorder's CREATEREFMOVIE
  sheet->referenceBox()->setChecked(false);
  sheet->selfContainedBox()->setChecked(false);
  sheet->okSettingsDialogButtonPushed();
  ASSERT_GE(console_.alerts->shownCount(), 1u);
  EXPECT_EQ(console_.alerts->shown().back().title, "Destination Error");
  EXPECT_TRUE(sheet->isVisible());

  // The old editor: thirteen hours go out as twelve, with the old folder keys.
  sheet->addEventButtonPushed();
  EventEditor* editor = sheet->eventEditor();
  ASSERT_TRUE(editor && editor->isVisible());
  editor->startPicker()->setTime(QTime(8, 0));
  editor->durationPicker()->setTime(QTime(13, 0));
  editor->okButtonPushed();
  ASSERT_TRUE(waitFor([&] { return plistCount("SETSCHEDULEDRECORDING") == 1; }));
  const QJsonObject event = lastPlist("SETSCHEDULEDRECORDING").toObject();
  EXPECT_EQ(event["Duration"].toDouble(), 43200.0);
  EXPECT_EQ(event["End Time"].toDouble(), 8 * 3600.0 + 43200.0);
  EXPECT_FALSE(event.contains("Destinations"));
  EXPECT_TRUE(event.contains("Reference Movie Folder Path"));
  ASSERT_TRUE(waitFor([&] { return sheet->isVisible() && sheet->scheduleTable()->rowCount() == 1; }));

  sheet->selfContainedBox()->setChecked(true);
  sheet->nameField()->setText("Old Take");
  sheet->folderField(1)->setText("/movies");
  sheet->durationField()->setText("00:20:00:00");
  sheet->okSettingsDialogButtonPushed();
  ASSERT_TRUE(waitFor([&] { return !sheet->isVisible(); }));
  std::vector<std::string> sent;
  for (const auto& line : peer_->received())
    if (line.rfind("SET", 0) == 0 && line.rfind("SETSCHEDULED", 0) != 0) sent.push_back(line);
  const std::vector<std::string> expected = {"SETCREATEREFMOVIE 1 0", "SETCREATESELFMOVIE 1 1", "SETRAWCAPTUREPATH 1 /",
                                             "SETMOVIECAPTUREPATH 1 /movies", "SETREFMOVIEPATH 1 /",
                                             "SETDURATION 1 1200.000000"};
  EXPECT_EQ(sent, expected);
}

TEST_F(CellControls, SettingsWithoutAnAnswerKeepTheSheetOpenSayingSo) {
  // The recorder leaves SETDURATION unanswered: after the cell's reply time-out the sheet says so.
  start({"--version", "203", "--stall", "SETDURATION"});
  CellSettingsSheet* sheet = openSettingsSheet();
  ASSERT_NE(sheet, nullptr);
  sheet->durationField()->setText("00:05:00:00");
  sheet->okSettingsDialogButtonPushedV2();
  EXPECT_TRUE(sheet->waitingForRecorder());
  ASSERT_TRUE(waitFor([&] { return sheet->statusText().contains("did not answer"); }));
  EXPECT_TRUE(sheet->statusText().startsWith("Not done: SETDURATION"));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_FALSE(sheet->waitingForRecorder());
  // SETDESTINATIONS, queued behind it, was never sent.
  EXPECT_EQ(plistCount("SETDESTINATIONS"), 0);
}

TEST_F(CellControls, GridChangesWithASheetOpenLeaveNoSheetOnAGoneCell) {
  start({"--version", "203"});
  ASSERT_NE(openSettingsSheet(), nullptr);
  QPointer<CellSettingsSheet> sheet = widget_->settingsSheet();
  // Another row, then none again: the panels are made anew, the sheet goes with its panel.
  console_.defaults->setInteger("NumberOfRowsInMatrix", 2);
  app_->preferencesWindowDidClose();
  EXPECT_TRUE(sheet.isNull());
  ASSERT_EQ(window_->cellWidgets().size(), 2u);
  console_.defaults->setInteger("NumberOfRowsInMatrix", 1);
  app_->preferencesWindowDidClose();
  ASSERT_EQ(window_->cellWidgets().size(), 1u);
  widget_ = window_->cellWidgets().at(0);
  ASSERT_EQ(widget_->cell(), cell_);  // the first cell stays, and still works
  ASSERT_NE(openSettingsSheet(), nullptr);
}

TEST_F(CellControls, RefusedLoginOffersThePreferencesWithTheRecorderSelected) {
  // The recorder wants another login than the console's default one; the alert's "Change..."
  // opens the preferences on that recorder.
  console_ = consoletest::freshConsoleDefaults();
  console_.alerts->queueAnswer(0);
  peer_ = std::make_unique<RecorderPeer>(std::vector<std::string>{"--version", "203", "--login", "admin:other"});
  ASSERT_GT(peer_->port(), 0);
  console_.defaults->setInteger("NumberOfRowsInMatrix", 1);
  console_.defaults->setInteger("NumberOfColumnInMatrix", 1);
  console_.defaults->setObject("Settings 0 0", PlistValue(PlistDictionary{{"Preferred Source Name", "Locked"}}));
  app_ = std::make_unique<ApplicationDelegate>();
  app_->setPasswordStore(std::make_unique<console::FilePasswordStore>(testsupport::makeTempDir("logins") + "/logins.plist"));
  app_->awakeFromNib();
  window_ = std::make_unique<ConsoleMainWindow>(app_.get());
  window_->show();
  app_->netServiceDidResolveAddress(NetService{"Locked", ApplicationDelegate::kServiceType, "local.", "locked.local",
                                               "127.0.0.1", static_cast<std::uint16_t>(peer_->port())});
  ASSERT_TRUE(waitFor([&] { return window_->preferences() && window_->preferences()->isVisible(); }));
  ASSERT_GE(console_.alerts->shownCount(), 1u);
  EXPECT_EQ(console_.alerts->shown().front().message, "Authentication Error: Incorrect password");
  EXPECT_EQ(console_.alerts->shown().front().buttons, (std::vector<std::string>{"Change...", "Cancel"}));
  QTableWidget* bonjour = window_->preferences()->bonjourTable();
  ASSERT_GE(bonjour->currentRow(), 0);
  EXPECT_EQ(bonjour->item(bonjour->currentRow(), 0)->text(), "Locked");
  // The password column shows nothing of the default password.
  EXPECT_EQ(bonjour->item(bonjour->currentRow(), 2)->text(), "");
}
