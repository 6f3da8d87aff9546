// The main window's counters and its timed-recording sheet on the test pattern. While recording,
// Record opens the sheet (its picker a minute ahead); a length not above 0 and an end time that
// has passed are refused with the sheet left open; Cancel stores nothing; OK with 3 s stores the
// mode and length (read back by plistlib), shows the time left in place of the logo, and the
// window returns to idle by itself when the engine has recorded 3 s. Pictures of the window
// while recording and of the sheet are saved in the build folder.
#include <QDateTimeEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>

#include "../plistlib_reader.h"
#include "recorder/app/sheets/timed_recording_sheet.h"
#include "recorder/app/views/small_views.h"
#include "recorder/tape/batch_capture_status.h"
#include "window_rig.h"

namespace fs = std::filesystem;

namespace {

using TimedRecordingTest = windowtest::MainWindowRig;

void savePicture(QWidget& widget, const char* name) {
  const std::string path = testsupport::binaryDir() + "/" + name + ".png";
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(path))) << path;
}

}  // namespace

TEST_F(TimedRecordingTest, RecordOpensTheSheetAndTheEngineStopsTheTakeAtItsEnd) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a", dir + "/b"}, 600.0));
  // The counters stand on their background; idle, the logo is where the time left would be.
  EXPECT_TRUE(window->countersBackgroundView()->isVisible());
  EXPECT_TRUE(window->quorvanLogoImageView()->isVisible());
  EXPECT_FALSE(window->remainingRecordingTimeTextField()->isVisible());
  EXPECT_EQ(window->elapsedTimeCodeFieldLabel()->text(), "Already Recorded:");
  // The destination image lists the destination folders.
  {
    std::unique_ptr<QMenu> menu(window->destinationImageView()->contextualMenu());
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->title(), "Contextual Menu");
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), dir + "/a");
  }
  EXPECT_EQ(window->windowIcon().pixmap(64).toImage(), app::applicationIconImage("Record Stop").toImage());

  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  EXPECT_EQ(window->recordButton()->text(), "Timed…");
  EXPECT_EQ(window->windowIcon().pixmap(64).toImage(), app::applicationIconImage("Record Record").toImage());
  // The destination image now lists the movies being recorded.
  {
    std::unique_ptr<QMenu> menu(window->destinationImageView()->contextualMenu());
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[1]->text().toStdString(), dir + "/b/Take.mov");
  }

  // Record while recording: the sheet, its end time a minute ahead.
  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  app::TimedRecordingSheet* sheet = window->timedRecordingSheet();
  ASSERT_NE(sheet, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 5000));
  const qint64 ahead = QDateTime::currentDateTime().secsTo(sheet->endTimeDatePicker()->dateTime());
  EXPECT_GE(ahead, 50);
  EXPECT_LE(ahead, 61);
  EXPECT_TRUE(sheet->durationModeButton()->isChecked());
  EXPECT_EQ(sheet->durationTimeTextField()->text(), "3600");
  EXPECT_FALSE(sheet->endTimeDatePicker()->isEnabled());
  savePicture(*sheet, "timed_recording_sheet");

  // Refusals leave the sheet open and the take untimed.
  struct Refusal {
    bool endTime;
    const char* duration;
    int endOffsetSeconds;
  };
  for (const Refusal& r : {Refusal{false, "0", 0}, Refusal{false, "-5", 0}, Refusal{false, "soon", 0},
                           Refusal{true, "10", -600}, Refusal{true, "10", 0}}) {
    SCOPED_TRACE(r.duration);
    alerts->clear();
    (r.endTime ? sheet->endTimeModeButton() : sheet->durationModeButton())->setChecked(true);
    EXPECT_EQ(sheet->endTimeDatePicker()->isEnabled(), r.endTime);
    EXPECT_EQ(sheet->durationTimeTextField()->isEnabled(), !r.endTime);
    sheet->durationTimeTextField()->setText(r.duration);
    sheet->endTimeDatePicker()->setDateTime(QDateTime::currentDateTime().addSecs(r.endOffsetSeconds));
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_EQ(alerts->shownCount(), 1u);
    EXPECT_EQ(alerts->shown()[0].title, "Timed Recording Error");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(controller->grabber()->captureDuration(), 0.0);
  }
  alerts->clear();

  // Cancel stores nothing.
  QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(defaults->hasStoredValue(app::kTimedRecordingModeIndexKey));
  EXPECT_FALSE(defaults->hasStoredValue(app::kTimedRecordingDurationKey));
  EXPECT_EQ(controller->grabber()->captureDuration(), 0.0);

  // OK with 3 s: stored, and the engine stops the take once 3 s are recorded.
  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->isVisible(); }, 5000));
  EXPECT_TRUE(sheet->durationModeButton()->isChecked());
  sheet->durationTimeTextField()->setText("3");
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(alerts->shownCount(), 0u);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(controller->grabber()->captureDuration(), 3.0);
  const apptest::PlistlibFile stored(defaults->filePath());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored["TimedRecordingModeIndex 0"].type, "int");
  EXPECT_EQ(stored["TimedRecordingModeIndex 0"].value.toInt(), 0);
  EXPECT_EQ(stored["TimedRecordingDuration 0"].type, "float");
  EXPECT_EQ(stored["TimedRecordingDuration 0"].value.toDouble(), 3.0);

  ASSERT_TRUE(QTest::qWaitFor([&] { return window->remainingRecordingTimeTextField()->isVisible(); }, 5000));
  EXPECT_FALSE(window->quorvanLogoImageView()->isVisible());
  savePicture(*window, "main_window_recording");
  // The time left counts down, and the window goes back to idle with nobody pressing Stop.
  std::set<QString> shownLeft;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    if (window->remainingRecordingTimeTextField()->isVisible()) shownLeft.insert(window->remainingRecordingTimeTextField()->text());
    return !window->stopButton()->isEnabled();
  }, 30000));
  EXPECT_GE(shownLeft.size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_TRUE(window->quorvanLogoImageView()->isVisible());
  EXPECT_FALSE(window->remainingRecordingTimeTextField()->isVisible());
  EXPECT_EQ(window->recordButton()->text(), "Record");
  for (const char* folder : {"/a/Take.mov", "/b/Take.mov"}) {
    const windowtest::Probe p = windowtest::probe(dir + folder);
    ASSERT_TRUE(p.ok && p.streams.count("video")) << folder;
    EXPECT_NEAR(p.streams.at("video").duration, 3.0, 0.5) << folder;
  }
}

TEST_F(TimedRecordingTest, AnEndTimeAheadTimesTheTakeFromNow) {
  // The refresh gives the batch-capture window the deck status and the source time code.
  struct Receiver : tape::BatchCaptureStatusReceiver {
    int statuses = 0;
    std::string status = "none", timeCode;
    double seconds = -1;
    void updateVtrStatus(const std::string& text) override {
      ++statuses;
      status = text;
    }
    void deviceCurrentTimeCodeString(const std::string& text, double s) override {
      timeCode = text;
      seconds = s;
    }
  } receiver;
  tape::setBatchCaptureStatusReceiver(&receiver);
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->recordedSeconds() > 1.0; }, 10000));
  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  app::TimedRecordingSheet* sheet = window->timedRecordingSheet();
  ASSERT_TRUE(sheet && sheet->isVisible());
  sheet->endTimeModeButton()->setChecked(true);
  sheet->endTimeDatePicker()->setDateTime(QDateTime::currentDateTime().addSecs(300));
  const double recorded = controller->recordedSeconds();
  QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
  EXPECT_EQ(alerts->shownCount(), 0u);
  // Five minutes from now plus what is already recorded (the picker keeps whole seconds).
  EXPECT_NEAR(controller->grabber()->captureDuration(), 300.0 + recorded, 2.0);
  EXPECT_EQ(defaults->integerForKey(app::kTimedRecordingModeIndexKey), 1);
  QTest::mouseClick(window->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_GT(receiver.statuses, 10);
  EXPECT_EQ(receiver.status, controller->grabber()->vtrStatus());
  EXPECT_EQ(receiver.timeCode.size(), 11u);
  EXPECT_GE(receiver.seconds, 0.0);
  tape::setBatchCaptureStatusReceiver(nullptr);
}
