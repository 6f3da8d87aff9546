// The settings sheet on the test pattern: what OK stores is read back from the defaults file by
// plistlib, Cancel leaves the settings and the file as they were, the boxes that act at once
// store at once, the time-code tab shows the controls of each source, and the channels table
// adds, sets up and removes the engine's channels. A picture of the sheet is saved.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "../plistlib_reader.h"
#include "recorder/app/sheets/settings_sheet.h"
#include "recorder/app/sheets/video_settings_dialog.h"
#include "platform/media/bytes.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/four_char_code.h"
#include "window_rig.h"

namespace fs = std::filesystem;

namespace {

class SettingsSheetTest : public windowtest::MainWindowRig {
 protected:
  // Launches with one destination per folder and opens the sheet; folder panels answer from
  // `chosenFolder`.
  void openSheet(const std::vector<std::string>& folders) {
    ASSERT_NO_FATAL_FAILURE(launch(folders, 600.0));
    QTest::mouseClick(window->settingsButton(), Qt::LeftButton);
    sheet = window->settingsSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 5000));
    sheet->setFolderChooser([this](const std::string&, const std::string&) { return chosenFolder; });
  }
  void reopen() {
    QTest::mouseClick(window->settingsButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 5000));
  }
  // The stored recording settings as plistlib reads them.
  QJsonObject stored() {
    const apptest::PlistlibFile file(defaults->filePath());
    EXPECT_TRUE(file.ok()) << file.error();
    return file["Recording Settings 1"].value.toObject();
  }
  QStringList storedFolders() {
    QStringList out;
    for (const auto& d : stored()["Destinations"].toArray()) out << d.toObject()["folderPath"].toString();
    return out;
  }
  std::vector<std::string> alertTitles() {
    std::vector<std::string> out;
    for (const auto& a : alerts->shown()) out.push_back(a.title);
    return out;
  }

  app::SettingsSheet* sheet = nullptr;
  std::optional<std::string> chosenFolder;
};

}  // namespace

TEST_F(SettingsSheetTest, OkStoresTheSheetAndCancelRestores) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  const std::string stills = dir + "/stills";
  fs::create_directories(stills);
  EXPECT_EQ(sheet->movieDurationField()->text(), "600");
  // The planned length: 0 and negative are reset to an hour, too long is cut to what a movie
  // header holds; each with its alert, and stored.
  struct Duration {
    const char* typed;
    double stored;
    bool alert;
  };
  for (const Duration& c : {Duration{"0", 3600, true}, Duration{"-20", 3600, true}, Duration{"none", 3600, true},
                            Duration{"50000", capture::RecordingSettings::kMaxMovieDuration, true},
                            Duration{"1800", 1800, false}}) {
    SCOPED_TRACE(c.typed);
    if (!sheet->isVisible()) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    alerts->clear();
    sheet->movieDurationField()->setText(c.typed);
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
    ASSERT_EQ(alerts->shownCount(), c.alert ? 1u : 0u);
    if (c.alert) {
      EXPECT_EQ(alerts->shown()[0].title, "Movie Duration Error");
    }
    EXPECT_EQ(stored()["Movie Duration"].toDouble(), c.stored);
    EXPECT_EQ(controller->recordingSettings().movieDuration(), c.stored);
  }

  // General values, a second destination (a proxy), the stills folder: stored by OK.
  ASSERT_NO_FATAL_FAILURE(reopen());
  alerts->clear();
  sheet->proxyFormatPopUpButton()->setCurrentIndex(1);
  sheet->imageCaptureQualitySlider()->setValue(80);
  sheet->imageCaptureDestinationPath()->setText(QString::fromStdString(stills));
  sheet->timeCodeOffsetTextField()->setText("12");
  fs::create_directories(dir + "/p");
  chosenFolder = dir + "/p";
  QTest::mouseClick(sheet->addDestinationButton(), Qt::LeftButton);
  ASSERT_EQ(sheet->destinationsTableView()->rowCount(), 2);
  sheet->selectRecordingFolderButtonPushed(1);
  sheet->setDestinationValue(1, "isProxyValue", true);
  // The unsaved edit is nowhere yet.
  EXPECT_EQ(storedFolders(), QStringList{QString::fromStdString(dir + "/a")});
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(alerts->shownCount(), 0u) << alertTitles()[0];
  QJsonObject s = stored();
  EXPECT_EQ(s["Proxy Codec Type"].toInteger(), qint64(capture::fourCC("mp4v")));
  EXPECT_DOUBLE_EQ(s["ImageCaptureQuality"].toDouble(), 0.8);
  EXPECT_EQ(s["ImageCaptureDestinationPath"].toString().toStdString(), stills);
  EXPECT_EQ(s["TimeCode Offset"].toDouble(), 12.0);
  EXPECT_FALSE(s["Audio/Video Settings"].toString().isEmpty());
  EXPECT_EQ(storedFolders(), (QStringList{QString::fromStdString(dir + "/a"), QString::fromStdString(dir + "/p")}));
  EXPECT_TRUE(s["Destinations"].toArray()[1].toObject()["proxy"].toBool());
  EXPECT_EQ(controller->grabber()->timeCodeOffsetInFrames(), 12.0);

  // Cancel: the edits of the sheet are dropped, in the settings and in the file.
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(sheet->proxyFormatPopUpButton()->currentIndex(), 1);
  sheet->movieDurationField()->setText("99");
  QTest::mouseClick(sheet->addDestinationButton(), Qt::LeftButton);
  sheet->destinationsTableView()->selectRow(0);
  QTest::mouseClick(sheet->removeDestinationButton(), Qt::LeftButton);
  sheet->setDestinationValue(0, "isHighResValue", true);
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(stored(), s);
  EXPECT_EQ(controller->recordingSettings().movieDuration(), 1800.0);
  ASSERT_EQ(controller->recordingSettings().destinationsArray().size(), 2u);
  EXPECT_TRUE(controller->recordingSettings().destinationsArray()[1]->isProxy());
  EXPECT_FALSE(controller->recordingSettings().destinationsArray()[1]->isHighRes());
  const std::string picture = testsupport::binaryDir() + "/settings_sheet.png";
  ASSERT_NO_FATAL_FAILURE(reopen());
  sheet->settingsTabView()->setCurrentIndex(2);
  // At the sheet's own size a path of a few folders reads whole in the Folder column, and each
  // row's Folder… button sits in its own cell, not over the path.
  QTableWidget* table = sheet->destinationsTableView();
  EXPECT_GE(table->columnWidth(0), table->fontMetrics().horizontalAdvance("/srv/recordings/studio-2/evening-news") + 12);
  for (int row = 0; row < table->rowCount(); ++row) {
    QWidget* button = table->cellWidget(row, 5);
    ASSERT_NE(button, nullptr);
    const QRect path = table->visualRect(table->model()->index(row, 0));
    EXPECT_FALSE(button->geometry().intersects(path)) << row;
    EXPECT_TRUE(table->visualRect(table->model()->index(row, 5)).contains(button->geometry().center())) << row;
  }
  // No other button is left over the kind boxes or the paths.
  for (auto* button : table->viewport()->findChildren<QPushButton*>())
    if (button->isVisible()) EXPECT_GE(button->geometry().left(), table->columnViewportPosition(5)) << button->geometry().left();
  EXPECT_TRUE(sheet->grab().save(QString::fromStdString(picture)));
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
}

TEST_F(SettingsSheetTest, DestinationsTable) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  chosenFolder = dir + "/a";
  // The same folder twice: OK refuses, the sheet stays open and nothing is stored.
  QTest::mouseClick(sheet->addDestinationButton(), Qt::LeftButton);
  sheet->selectRecordingFolderButtonPushed(1);
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Duplicate Destination Error"});
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(storedFolders().size(), 1);
  // A folder that cannot be written is refused by the folder panel.
  alerts->clear();
  chosenFolder = dir + "/missing";
  sheet->selectRecordingFolderButtonPushed(1);
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Destination Folder Error!"});
  // One proxy destination at most: setting the second clears the first.
  fs::create_directories(dir + "/b");
  fs::create_directories(dir + "/c");
  chosenFolder = dir + "/b";
  sheet->selectRecordingFolderButtonPushed(1);
  QTest::mouseClick(sheet->addDestinationButton(), Qt::LeftButton);
  chosenFolder = dir + "/c";
  sheet->selectRecordingFolderButtonPushed(2);
  sheet->destinationsTableView()->item(1, 3)->setCheckState(Qt::Checked);
  EXPECT_TRUE(sheet->editedDestinations()[1]->isProxy());
  sheet->destinationsTableView()->item(2, 3)->setCheckState(Qt::Checked);
  EXPECT_FALSE(sheet->editedDestinations()[1]->isProxy());
  EXPECT_TRUE(sheet->editedDestinations()[2]->isProxy());
  EXPECT_EQ(sheet->destinationsTableView()->item(1, 3)->checkState(), Qt::Unchecked);
  // A second kind in one row is refused (one file per destination); the row keeps its one kind.
  alerts->clear();
  sheet->destinationsTableView()->item(1, 2)->setCheckState(Qt::Checked);
  EXPECT_TRUE(sheet->editedDestinations()[1]->isHighResReference());
  sheet->destinationsTableView()->item(1, 1)->setCheckState(Qt::Checked);
  EXPECT_EQ(alertTitles(), std::vector<std::string>{"Destination Error!"});
  EXPECT_FALSE(sheet->editedDestinations()[1]->isHighRes());
  EXPECT_TRUE(sheet->editedDestinations()[1]->isHighResReference());
  EXPECT_EQ(sheet->destinationsTableView()->item(1, 1)->checkState(), Qt::Unchecked);
  sheet->destinationsTableView()->item(1, 2)->setCheckState(Qt::Unchecked);
  // Remove is enabled exactly when a row is selected.
  sheet->destinationsTableView()->clearSelection();
  EXPECT_FALSE(sheet->removeDestinationButton()->isEnabled());
  sheet->destinationsTableView()->selectRow(0);
  EXPECT_TRUE(sheet->removeDestinationButton()->isEnabled());
  QTest::mouseClick(sheet->removeDestinationButton(), Qt::LeftButton);
  alerts->clear();
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(alerts->shownCount(), 0u);
  EXPECT_EQ(storedFolders(), (QStringList{QString::fromStdString(dir + "/b"), QString::fromStdString(dir + "/c")}));
}

TEST_F(SettingsSheetTest, BoxesThatActAtOnce) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  EXPECT_TRUE(sheet->updateMovieDurationCheckBox()->isChecked());
  // Looping turns the header update off, in the settings, the box and the file, at once.
  sheet->loopCheckBox()->setChecked(true);
  EXPECT_FALSE(sheet->updateMovieDurationCheckBox()->isChecked());
  EXPECT_TRUE(stored()["Loop Recording"].toBool());
  EXPECT_FALSE(stored()["Update Movie Header After Capture"].toBool());
  EXPECT_EQ(window->elapsedTimeCodeFieldLabel()->text(), "Current Position:");
  EXPECT_TRUE(window->loopProgressIndicator()->isVisibleTo(window.get()));
  // And the header update turns looping off.
  sheet->updateMovieDurationCheckBox()->setChecked(true);
  EXPECT_FALSE(sheet->loopCheckBox()->isChecked());
  EXPECT_FALSE(stored()["Loop Recording"].toBool());
  EXPECT_EQ(window->elapsedTimeCodeFieldLabel()->text(), "Already Recorded:");
  EXPECT_FALSE(window->loopProgressIndicator()->isVisibleTo(window.get()));
  // Cancel keeps what was stored at once.
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
  EXPECT_TRUE(stored()["Update Movie Header After Capture"].toBool());
}

TEST_F(SettingsSheetTest, TimeCodeTabShowsTheControlsOfEachSource) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  sheet->settingsTabView()->setCurrentIndex(3);
  sheet->startStopRecordingWithTimecodeCheckBox()->setChecked(true);
  struct Case {
    int tag;
    const char* label;
    bool serial, audio, vitc, startStop;
    const char* dip;
  };
  const Case cases[] = {
      {5, "Audio Device:", false, true, false, true, ""},
      {1, "Serial Port:", true, false, true, true, "(Adrienne DIP Switches: 1111 0111)"},
      {3, "Serial Port:", true, false, false, true, "(Adrienne DIP Switches: 1111 1001)"},
      {4, "Serial Port:", true, false, false, true, "(Adrienne DIP Switches: 1111 0001)"},
      {2, "", false, false, false, true, ""},
      {6, "", false, false, false, true, ""},
      {7, "", false, false, false, true, ""},
      {0, "", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    sheet->timeCodeSourcePopUpButton()->setCurrentIndex(sheet->timeCodeSourcePopUpButton()->findData(c.tag));
    EXPECT_EQ(controller->recordingSettings().timeCodeSource(), c.tag);
    EXPECT_EQ(sheet->timeCodeFirstPopUpButtonLabel()->text(), c.label);
    EXPECT_EQ(sheet->timeCodeSerialPortPopUpButton()->isVisibleTo(sheet), c.serial);
    EXPECT_EQ(sheet->timeCodeAudioDevicePopUpButton()->isVisibleTo(sheet), c.audio);
    EXPECT_EQ(sheet->timeCodeAudioChannelPopUpButton()->isVisibleTo(sheet), c.audio);
    EXPECT_EQ(sheet->timeCodeSecondPopUpButtonLabel()->isVisibleTo(sheet), c.audio);
    EXPECT_EQ(sheet->useVITCCheckBox()->isVisibleTo(sheet), c.vitc);
    EXPECT_EQ(sheet->startStopRecordingWithTimecodeCheckBox()->isVisibleTo(sheet), c.startStop);
    EXPECT_EQ(sheet->dipSwitchSettingsTextField()->text(), c.dip);
    EXPECT_FALSE(sheet->dropFrameCheckBox()->isVisibleTo(sheet));
    // The computer clock never starts or stops a take, whatever the settings keep.
    EXPECT_EQ(controller->grabber()->startStopRecordingWithTimecode(), c.tag != 0);
  }
  EXPECT_TRUE(controller->recordingSettings().startStopRecordingWithTimecode());
  // The serial pop-up lists "<None>" first and stores its choice under "Serial Port Name".
  EXPECT_EQ(sheet->timeCodeSerialPortPopUpButton()->itemText(0), "<None>");
  sheet->timeCodeSerialPortPopUpButton()->setCurrentIndex(0);
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(stored()["TimeCode Source"].toInt(), 0);
  EXPECT_EQ(stored()["VTR Serial Port Name"].toString(), "<None>");
}

TEST_F(SettingsSheetTest, ChannelsTable) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  QTableWidget* table = sheet->audioVideoChannelsTableView();
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->item(0, 0)->text(), "V");
  EXPECT_EQ(table->item(1, 0)->text(), "A");
  // The video channel's Settings opens the capture layer's dialog: a new frame rate and size.
  bool dialogSeen = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<app::VideoSettingsDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialogSeen = true;
    // A codec whose raster and rate are the user's (DV fixes both).
    dialog->codecMenu()->setCurrentIndex(dialog->codecMenu()->findData(capture::fourCC("apcn")));
    dialog->rateMenu()->setCurrentText("30");
    dialog->widthField()->setValue(320);
    dialog->heightField()->setValue(180);
    dialog->accept();
  });
  sheet->doChannelSettings(0);
  EXPECT_TRUE(dialogSeen);
  const auto& format = controller->grabber()->grabber().videoChannel()->format();
  EXPECT_EQ(format.codec, capture::fourCC("apcn"));
  EXPECT_EQ(format.frameRate.num, 30);
  EXPECT_EQ(format.width, 320);
  // Cancelled, it changes nothing.
  QTimer::singleShot(0, [&] {
    if (auto* dialog = qobject_cast<app::VideoSettingsDialog*>(QApplication::activeModalWidget())) {
      dialog->widthField()->setValue(640);
      dialog->reject();
    }
  });
  EXPECT_EQ(controller->doChannelSettings(0), -128);
  EXPECT_EQ(controller->grabber()->grabber().videoChannel()->format().width, 320);
  // The window wires the audio channel's Settings to the audio panel; without it the button says
  // so plainly.
  EXPECT_TRUE(controller->hooks().showAudioSettingsPanel);
  controller->hooks().showAudioSettingsPanel = nullptr;
  alerts->clear();
  sheet->doChannelSettings(1);
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "The audio settings panel is not available in this version.");
  // Removing the last channels disables Record; adding them back enables it.
  for (int i = 0; i < 2; ++i) {
    qobject_cast<QPushButton*>(table->cellWidget(0, 3))->click();
    QTest::qWait(50);
  }
  EXPECT_EQ(table->rowCount(), 0);
  EXPECT_FALSE(window->recordButton()->isEnabled());
  QTest::mouseClick(sheet->addVideoButton(), Qt::LeftButton);
  QTest::mouseClick(sheet->addAudioButton(), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 2);
  EXPECT_EQ(table->currentRow(), 1);
  EXPECT_TRUE(window->recordButton()->isEnabled());
  // A second video channel cannot be recorded: Record is disabled, and OK says so but stores.
  alerts->clear();
  QTest::mouseClick(sheet->addVideoButton(), Qt::LeftButton);
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_FALSE(window->recordButton()->isEnabled());
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "Tracks Configuration Error");
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(stored()["Audio/Video Settings"].toString().isEmpty());
}

// A take started from elsewhere (a remote RECORD goes through the same record road) while the sheet
// is open: OK leaves the window in the recording look the engine is in (red background, the
// timed-recording button, Stop enabled) and the take runs on; the stop brings the idle look back.
TEST_F(SettingsSheetTest, OkDuringARemoteTakeKeepsTheRecordingLook) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  controller->recordButtonPushed();
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording) << alertTitles().size();
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  EXPECT_TRUE(controller->windowState().captureBackgroundRed);
  EXPECT_TRUE(controller->windowState().recordShowsStopwatch);
  EXPECT_EQ(window->recordButton()->text(), "Timed…");
  EXPECT_TRUE(window->stopButton()->isEnabled());

  QTest::mouseClick(window->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_FALSE(controller->windowState().captureBackgroundRed);
  EXPECT_EQ(window->recordButton()->text(), "Record");
}

TEST_F(SettingsSheetTest, VideoFormatsAreToldApartAndAFixedRasterShowsItsSize) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  bool dialogSeen = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<app::VideoSettingsDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    dialogSeen = true;
    QComboBox* formats = dialog->codecMenu();
    // Every entry differs from the others, those the codec table calls "Unknown Codec Type" too,
    // by the size, rate and code each carries.
    QStringList titles;
    int unknown = 0;
    for (int i = 0; i < formats->count(); ++i) {
      const QString title = formats->itemText(i);
      EXPECT_FALSE(titles.contains(title)) << title.toStdString();
      titles << title;
      const auto code = formats->itemData(i).toUInt();
      EXPECT_TRUE(title.contains("'" + QString::fromStdString(platform::media::fourCCString(code)) + "'"))
          << title.toStdString();
      if (capture::nameOfCodecWithType(code) == "Unknown Codec Type") ++unknown;
    }
    EXPECT_GE(unknown, 2);
    // HDV 1080i50 fixes 1440 × 1080 at 25: the fields show it and are not the user's to change.
    formats->setCurrentIndex(formats->findData(capture::fourCC("hdv3")));
    EXPECT_EQ(formats->currentText(), "HDV (1080i50) (1440×1080, 25 fps, 'hdv3')");
    EXPECT_EQ(dialog->widthField()->value(), 1440);
    EXPECT_EQ(dialog->heightField()->value(), 1080);
    EXPECT_FALSE(dialog->widthField()->isEnabled());
    EXPECT_EQ(dialog->rateMenu()->currentText(), "25");
    // ProRes takes the size and rate given.
    formats->setCurrentIndex(formats->findData(capture::fourCC("apcn")));
    EXPECT_TRUE(dialog->widthField()->isEnabled());
    EXPECT_TRUE(dialog->rateMenu()->isEnabled());
    formats->setCurrentIndex(formats->findData(capture::fourCC("hdv3")));
    dialog->accept();
  });
  sheet->doChannelSettings(0);
  ASSERT_TRUE(dialogSeen);
  const auto& format = controller->grabber()->grabber().videoChannel()->format();
  EXPECT_EQ(format.codec, capture::fourCC("hdv3"));
  EXPECT_EQ(format.width, 1440);
  EXPECT_EQ(format.height, 1080);
  EXPECT_EQ(capture::nameOfCodecWithType(capture::fourCC("hdv3")), "HDV (1080i50)");
}

TEST_F(SettingsSheetTest, RemovingTheVideoChannelClearsThePictureAndTheTimeCode) {
  ASSERT_NO_FATAL_FAILURE(openSheet({dir + "/a"}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !window->previewView()->pixmap().isNull() && !window->deviceTimeCodeField()->text().isEmpty(); },
      20000));
  ASSERT_EQ(sheet->audioVideoChannelsTableView()->item(0, 0)->text(), "V");
  sheet->removeChannel(0);
  ASSERT_EQ(controller->numVideoChannels(), 0u);
  QTest::qWait(300);  // several refreshes of the window
  EXPECT_TRUE(window->previewView()->pixmap().isNull());
  EXPECT_EQ(window->deviceTimeCodeField()->text(), "");
}
