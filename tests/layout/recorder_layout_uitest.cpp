// The recorder's windows laid out as an operator sees them, on the test pattern: the main window
// idle, recording, recording a timed take and looping; its settings sheet on every tab; the audio
// settings panel; the metadata window; the batch-capture window with a list; and an alert with a
// long message. No text is cut off, no widgets lie on top of each other, table columns keep to
// their content, the counters share one right edge, the picture fills the preview's height in its
// own proportions, and a 200-character alert wraps to at most three lines. Pictures are saved in
// the build folder. Ctrl+W closes the metadata, preferences and batch windows.
#include "../recorder/app/window/window_rig.h"
#include "layout_check.h"
#include "layout_fonts.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/audio/audio_settings_panel.h"
#include "recorder/app/batch_capture_deck.h"
#include "recorder/app/metadata/metadata_window.h"
#include "recorder/app/sheets/preferences_window.h"
#include "recorder/app/sheets/settings_sheet.h"
#include "recorder/app/views/small_views.h"
#include "recorder/tape/ui/batch_capture_controller.h"

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>

namespace {

using RecorderLayoutTest = windowtest::MainWindowRig;

void savePicture(QWidget* w, const std::string& name) {
  const QString path = QString::fromStdString(testsupport::binaryDir() + "/" + name + ".png");
  EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
}

void expectLaidOut(QWidget* w, const std::string& where) {
  const auto faults = layoutcheck::faultsOf(w, where);
  EXPECT_TRUE(faults.empty()) << layoutcheck::joined(faults);
}

// Ctrl+W closes the window, as Command-W does on the Mac.
void closeWithCtrlW(QWidget* window) {
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, 10000));
  QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(window->isVisible()) << window->windowTitle().toStdString();
}

// Where a label's text ends on the window's x axis, as its alignment places it.
int textRightEdge(const QLabel* label) {
  const QRect r = label->contentsRect();
  const int width = label->fontMetrics().horizontalAdvance(label->text());
  const int right = (label->alignment() & Qt::AlignRight) ? r.right()
                    : (label->alignment() & Qt::AlignHCenter) ? r.center().x() + width / 2
                                                              : r.left() + width - 1;
  return label->mapTo(label->window(), QPoint(right, 0)).x();
}

}  // namespace

TEST_F(RecorderLayoutTest, TheMainWindowItsSheetsAndPanelsFit) {
  ASSERT_NO_FATAL_FAILURE(layoutfonts::expectPackageFont());
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 30.0));
  window->resize(window->sizeHint());
  QTest::qWait(300);
  expectLaidOut(window.get(), "main window, idle");
  savePicture(window.get(), "layout_recorder_main");

  // Recording a timed take: every counter shows, sharing one right edge, and the picture fills
  // the preview's height in its own proportions.
  window->recordButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isRecording(); }, 20000));
  ASSERT_TRUE(controller->setTimedRecordingDuration(600));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->remainingRecordingTimeTextField()->isVisible(); }, 20000));
  QTest::qWait(500);
  expectLaidOut(window.get(), "main window, timed take");
  const QLabel* counters[] = {window->elapsedTimeCodeField(), window->remainingRecordingTimeTextField(),
                              window->deviceTimeCodeField()};
  for (const QLabel* c : counters) {
    EXPECT_FALSE(c->text().isEmpty()) << c->objectName().toStdString();
    EXPECT_EQ(textRightEdge(c), textRightEdge(window->elapsedTimeCodeField())) << c->text().toStdString();
  }
  const QLabel* preview = window->previewView();
  const QPixmap picture = preview->pixmap();
  ASSERT_FALSE(picture.isNull());
  const QSize source = controller->previewTarget().image().size();
  ASSERT_TRUE(source.isValid());
  EXPECT_NEAR(picture.height(), preview->contentsRect().height(), 1)
      << picture.width() << "x" << picture.height() << " in " << preview->width() << "x" << preview->height();
  EXPECT_NEAR(double(picture.width()) / picture.height(), double(source.width()) / source.height(), 0.02);
  EXPECT_LE(picture.width(), preview->contentsRect().width());
  savePicture(window.get(), "layout_recorder_main_recording");
  window->stopButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->isRecording(); }, 20000));

  // The settings sheet, tab by tab.
  window->settingsButtonPushed();
  app::SettingsSheet* sheet = window->settingsSheet();
  ASSERT_TRUE(sheet && sheet->isVisible());
  QTest::qWait(200);
  for (int tab = 0; tab < sheet->settingsTabView()->count(); ++tab) {
    sheet->settingsTabView()->setCurrentIndex(tab);
    QTest::qWait(50);
    const std::string name = sheet->settingsTabView()->tabText(tab).toStdString();
    expectLaidOut(sheet, "settings sheet, " + name);
    savePicture(sheet, "layout_recorder_settings_" + std::to_string(tab));
  }
  sheet->close();

  // The audio settings panel of the first audio channel.
  capture::SeqGrab* engine = controller->grabber();
  ASSERT_TRUE(engine && engine->audioChannelsCount() > 0);
  {
    app::SGAudioSettings panel(*engine->audioChannelAtIndex(0), *engine, window.get());
    bool ran = false;
    QTimer::singleShot(300, &panel, [&] {
      ran = true;
      // Its title counts the channel's row in the engine's list: the video channel is the first.
      EXPECT_EQ(panel.windowTitle(), "Audio Settings (Channel 2)");
      expectLaidOut(&panel, "audio settings panel");
      savePicture(&panel, "layout_recorder_audio_panel");
      panel.cancelButton()->click();
    });
    panel.showPanel();
    EXPECT_TRUE(ran);
  }

  // The metadata window.
  window->metadataButtonPushed();
  ASSERT_TRUE(window->metadataWindow() && window->metadataWindow()->isVisible());
  QTest::qWait(100);
  // Each keyset the recorder ships (QuickTime's keys are the longest).
  QComboBox* keysets = window->metadataWindow()->keysetPopUpButton();
  for (int i = 0; i < keysets->count(); ++i) {
    keysets->setCurrentIndex(i);
    QTest::qWait(50);
    expectLaidOut(window->metadataWindow(), "metadata window, " + keysets->itemText(i).toStdString());
  }
  keysets->setCurrentText("QuickTime");
  ASSERT_EQ(keysets->currentText(), "QuickTime");
  ASSERT_GT(window->metadataWindow()->tableView()->rowCount(), 0);
  QTest::qWait(50);
  savePicture(window->metadataWindow(), "layout_recorder_metadata");
  closeWithCtrlW(window->metadataWindow());

  // The preferences window: laid out, and closed by Ctrl+W.
  window->showPreferencePanel();
  QWidget* preferences = window->preferenceController();
  ASSERT_TRUE(preferences && preferences->isVisible());
  QTest::qWait(100);  // laid out as it is shown
  expectLaidOut(preferences, "preferences window");
  savePicture(preferences, "layout_recorder_preferences");
  closeWithCtrlW(preferences);
}

TEST_F(RecorderLayoutTest, TheLoopingWindowShowsItsProgress) {
  ASSERT_NO_FATAL_FAILURE(layoutfonts::expectPackageFont());
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 30.0));
  controller->recordingSettings().setLooping(true);
  controller->loopingOptionsChanged();
  window->recordButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isRecording(); }, 20000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->windowState().loopProgress > 2.0; }, 30000));
  QTest::qWait(100);
  EXPECT_TRUE(window->loopProgressIndicator()->isVisible());
  EXPECT_GT(window->loopProgressIndicator()->height(), 0);
  expectLaidOut(window.get(), "main window, looping");
  savePicture(window.get(), "layout_recorder_main_looping");
  window->stopButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->isRecording(); }, 20000));
}

TEST_F(RecorderLayoutTest, TheBatchWindowWithAList) {
  ASSERT_NO_FATAL_FAILURE(layoutfonts::expectPackageFont());
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 30.0));
  app::ControllerBatchCaptureDeck deck(*controller);
  tape::BatchCaptureController batch(controller->batchCaptureList(), deck);
  batch.removeAllBatchCaptureRecords();
  const std::pair<const char*, double> clips[] = {{"Interview, first part", 3600}, {"B-roll", 7325.5}};
  for (const auto& [name, in] : clips) {
    auto r = std::make_shared<tape::BatchCaptureRecord>();
    r->setRecordingName(name);
    r->setReelName("Reel 12");
    r->setInPoint(TimeCodeRecordValue(in, 25.0, false));
    r->setOutPoint(TimeCodeRecordValue(in + 95, 25.0, false));
    batch.addBatchCaptureRecord(r);
  }
  batch.show();
  QTest::qWait(200);
  expectLaidOut(&batch, "batch window");
  savePicture(&batch, "layout_recorder_batch");
  batch.removeAllBatchCaptureRecords();
  closeWithCtrlW(&batch);
}

TEST(AlertLayout, ALongMessageWrapsToAtMostThreeLines) {
  ASSERT_NO_FATAL_FAILURE(layoutfonts::expectPackageFont());
  platform::Alert alert;
  alert.title = "The recording could not be started.";
  alert.message = "The destination folder on the second volume cannot be written: check that the volume is "
                  "mounted, that it has room, and that your user may write into the folder, then try again.";
  alert.message += std::string(200 - alert.message.size(), '.');
  ASSERT_EQ(alert.message.size(), 200u);
  alert.buttons = {"OK"};
  std::unique_ptr<QMessageBox> box(platform::newAlertBox(alert, nullptr));
  box->show();
  QTest::qWait(50);
  auto* text = box->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_TRUE(text);
  // The lines the label's text takes at the label's width.
  const QFontMetrics fm = text->fontMetrics();
  const int lines =
      fm.boundingRect(QRect(0, 0, text->contentsRect().width(), 10000), Qt::TextWordWrap, text->text()).height() /
      fm.lineSpacing();
  EXPECT_LE(lines, 3) << text->width() << "x" << text->height();
  expectLaidOut(box.get(), "alert");
  savePicture(box.get(), "layout_alert");
}
