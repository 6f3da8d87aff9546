// The main window under the offscreen platform, on the test pattern: Record, five seconds, Stop;
// the take is in every destination and ffprobe reads it; the next take is "Take 1". During the
// take the still button writes a full-size JPEG through the video channel, the level meters move
// and the menus follow the recording. Closing the window during a take asks the quit question;
// "No" keeps it open, "Stop Recording" finishes the take and quits. A
// picture of the window is saved in the build folder.
#include "recorder/app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_application.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/views/vu_meter_view.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "support/test_support.h"
#include "recorder/app/controller_rig.h"
#include "window_rig.h"

namespace fs = std::filesystem;

using windowtest::Probe;
using windowtest::Stream;
using windowtest::probe;
using MainWindowTest = windowtest::MainWindowRig;

TEST_F(MainWindowTest, RecordFiveSecondsStopAndRecordAgain) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const std::vector<std::string> folders = {dir + "/a", dir + "/b"};
  const std::string stills = dir + "/stills";
  fs::create_directories(stills);
  ASSERT_NO_FATAL_FAILURE(launch(folders, 3600.0));
  controller->recordingSettings().setJPEGDestinationPath(stills);
  EXPECT_EQ(window->recordingNameField()->text(), "Take");
  EXPECT_FALSE(window->autoCheckBox()->isChecked());
  EXPECT_FALSE(window->stopButton()->isEnabled());
  expectMenus(false);

  for (const char* expected : {"Take.mov", "Take 1.mov"}) {
    QTest::mouseClick(window->recordButton(), Qt::LeftButton);
    ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording)
        << (alerts->shownCount() ? alerts->shown().back().message : std::string());
    EXPECT_TRUE(window->stopButton()->isEnabled());
    EXPECT_TRUE(window->pauseButton()->isEnabled());
    expectMenus(true);
    const bool first = std::string(expected) == "Take.mov";
    if (first) {
      // A still of the next frame, at the size the source is shown at, through the engine's video
      // channel.
      QTest::mouseClick(window->imageCaptureButton(), Qt::LeftButton);
      std::string still;
      ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& e : fs::directory_iterator(stills))
          if (e.path().extension() == ".jpg") still = e.path();
        return !still.empty();
      }, 10000));
      const auto [w, h] = controller->grabber()->videoChannel()->stillSize();
      ASSERT_GT(w, 0);
      const Probe p = probe(still);
      ASSERT_TRUE(p.ok && p.streams.count("video")) << still;
      EXPECT_EQ(p.streams.at("video").codec, "mjpeg");
      EXPECT_EQ(p.streams.at("video").width, w);
      EXPECT_EQ(p.streams.at("video").height, h);
      // The tone reaches the first level meter (its flash clicks are louder still).
      EXPECT_TRUE(QTest::qWaitFor([&] { return window->vuMeter(0)->doubleValue() > 0.01; }, 5000));
    }
    QTest::qWait(first ? 4000 : 5000);
    if (first) {
      const std::string picture = testsupport::binaryDir() + "/main_window.png";
      EXPECT_TRUE(window->grab().save(QString::fromStdString(picture)));
    }
    QTest::mouseClick(window->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_FALSE(window->stopButton()->isEnabled());
    expectMenus(false);
    for (const auto& f : folders) {
      const std::string path = f + "/" + expected;
      ASSERT_TRUE(fs::exists(path)) << path;
      const Probe p = probe(path);
      ASSERT_TRUE(p.ok) << path;
      EXPECT_TRUE(p.streams.count("video")) << path;
      EXPECT_TRUE(p.streams.count("audio")) << path;
      if (p.streams.count("video")) {
        EXPECT_GT(p.streams.at("video").duration, 3.0) << path;
      }
    }
  }
  EXPECT_EQ(alerts->shownCount(), 0u);
}

TEST_F(MainWindowTest, ClosingTheWindowDuringATakeStopsItAndFinishesItsFile) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  // This take starts from the Dock menu's Record.
  window->dockMenuRecordItem()->trigger();
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  EXPECT_TRUE(window->stopButton()->isEnabled());
  // The Dock icon follows the transport: paused, then recording again.
  EXPECT_EQ(controller->windowState().dockIcon, "Record Record");
  QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
  EXPECT_EQ(controller->windowState().dockIcon, "Record Pause");
  QTest::mouseClick(window->pauseButton(), Qt::LeftButton);
  EXPECT_EQ(controller->windowState().dockIcon, "Record Record");
  QTest::qWait(2000);

  // The quit question: "No" changes nothing; "Stop Recording" lets the quit go ahead.
  alerts->queueAnswer(0);
  EXPECT_FALSE(controller->applicationShouldTerminate());
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].title, "Warning!");
  EXPECT_EQ(alerts->shown()[0].buttons, (std::vector<std::string>{"No", "Stop Recording"}));
  EXPECT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  alerts->queueAnswer(1);
  EXPECT_TRUE(controller->applicationShouldTerminate());

  // Closing the window quits, so it asks the same question: "No" keeps the window open and the
  // take running.
  int closedSignals = 0;
  QObject::connect(window.get(), &app::MainWindow::closed, [&closedSignals] { ++closedSignals; });
  alerts->queueAnswer(0);
  window->close();
  EXPECT_EQ(alerts->shownCount(), 3u);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(closedSignals, 0);
  ASSERT_NE(controller->grabber(), nullptr);
  EXPECT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);

  // "Stop Recording": the window runs the stop road and waits for the writer before the engine
  // goes, then tells the application to quit. The header declares what was written (not the
  // 600 s planned) and every declared frame decodes.
  alerts->queueAnswer(1);
  window->close();
  EXPECT_EQ(closedSignals, 1);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(controller->grabber(), nullptr);
  EXPECT_EQ(controller->windowState().dockIcon, "Record Stop");
  const std::string path = dir + "/a/Take.mov";
  const Probe p = probe(path, true);
  ASSERT_TRUE(p.ok && p.streams.count("video") && p.streams.count("audio")) << path;
  const Stream& video = p.streams.at("video");
  EXPECT_GT(video.duration, 1.5);
  EXPECT_LT(video.duration, 30.0);
  EXPECT_GT(video.declaredFrames, 0);
  EXPECT_EQ(video.readFrames, video.declaredFrames);
  EXPECT_NEAR(p.streams.at("audio").duration, video.duration, 0.1);
}

// While a take runs, every item of the menu bar but Stop is disabled: the preview menus (whose
// change would end the take), the batch-list, metadata and schedule file items, the windows and
// help. Choosing Preview ▸ Quality ▸ High then does nothing and the take goes on; once stopped,
// the items work again.
TEST_F(MainWindowTest, WhileRecordingOnlyStopIsEnabled) {
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  // The items of the menu bar, submenus included, by title.
  const auto menuItems = [&] {
    std::vector<QAction*> items;
    std::function<void(QMenu*)> collect = [&](QMenu* menu) {
      for (QAction* item : menu->actions()) {
        if (item->isSeparator()) continue;
        items.push_back(item);
        if (item->menu()) collect(item->menu());
      }
    };
    for (QAction* top : window->menuBar()->actions())
      if (top->menu()) collect(top->menu());
    return items;
  };
  QAction* high = nullptr;
  for (QAction* item : window->previewQualityMenu()->actions())
    if (item->text() == "High") high = item;
  ASSERT_NE(high, nullptr);
  const std::int32_t quality = controller->videoPreviewQuality();
  ASSERT_NE(quality, high->data().toInt());

  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  QStringList enabled;
  for (QAction* item : menuItems())
    if (item->isEnabled()) enabled << item->text();
  EXPECT_EQ(enabled, QStringList{"Stop"});
  high->trigger();
  QTest::qWait(500);
  EXPECT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording);
  EXPECT_EQ(controller->videoPreviewQuality(), quality);

  QTest::mouseClick(window->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  QStringList disabled;
  for (QAction* item : menuItems())
    if (!item->isEnabled()) disabled << item->text();
  EXPECT_EQ(disabled, QStringList{"Stop"});
  high->trigger();
  EXPECT_EQ(controller->videoPreviewQuality(), high->data().toInt());
}

// Help ▸ "<name> Help" opens the operators' manual shipped beside the program's other resources:
// xdg-open (here a stand-in on PATH that notes the file it was given, as the real one takes it) is
// handed the manual, a well-formed HTML page that xmllint reads.
TEST_F(MainWindowTest, HelpOpensTheManual) {
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  const std::string manual = app::LumaphoreApplication::userManualPath();
  ASSERT_TRUE(fs::is_regular_file(manual)) << manual;
  if (testsupport::haveProgram("xmllint")) {
    const auto lint = testsupport::runProgram("xmllint", {"--noout", "--nonet", manual}, 30000);
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
  }

  const std::string bin = dir + "/bin", opened = dir + "/opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << opened << "'\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);
  window->validateMenus();
  ASSERT_TRUE(window->helpItem()->isEnabled());
  window->helpItem()->trigger();
  EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }, 10000));
  qputenv("PATH", path);
  std::ifstream in(opened);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, manual);
}

// A name too long for a file is refused where it is typed: the name field takes the characters that
// fit (79 three-byte characters, 237 bytes) and refuses the rest with a message in the status bar
// that says why. The name it kept records.
TEST_F(MainWindowTest, NameFieldRefusesANameTooLongWhereItIsTyped) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  ASSERT_NO_FATAL_FAILURE(launch({dir + "/a"}, 600.0));
  const QString character = QString::fromUtf8("\xE6\x97\xA5");
  window->recordingNameField()->clear();
  window->recordingNameField()->setFocus();
  // Typed one character at a time (QTest types ASCII only).
  for (int i = 0; i < 84; ++i) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
    QApplication::sendEvent(window->recordingNameField(), &press);
  }
  EXPECT_EQ(window->recordingNameField()->text(), character.repeated(79));
  EXPECT_TRUE(window->statusBar()->currentMessage().contains("too long")) << window->statusBar()->currentMessage().toStdString();
  // A pasted name that does not fit is refused whole.
  window->recordingNameField()->selectAll();
  window->recordingNameField()->insert(character.repeated(84));
  EXPECT_EQ(window->recordingNameField()->text(), character.repeated(79));

  QTest::mouseClick(window->recordButton(), Qt::LeftButton);
  ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording)
      << (alerts->shownCount() ? alerts->shown().back().message : std::string());
  QTest::qWait(1500);
  QTest::mouseClick(window->stopButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  const std::string take = dir + "/a/" + character.repeated(79).toStdString() + ".mov";
  const Probe p = probe(take);
  EXPECT_TRUE(p.ok && p.streams.count("video")) << take;
  EXPECT_EQ(alerts->shownCount(), 0u);
}
