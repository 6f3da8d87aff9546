// The main window under the offscreen platform, on the test pattern: Record, five seconds, Stop;
// the take is in every destination and ffprobe reads it; the next take is "Take 1". A picture of
// the window is saved in the build folder.
#include "recorder/app/main_window.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/capture/circular_audio_buffer.h"
#include "recorder/capture/circular_video_buffer.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// ffprobe's view of a movie: its streams' codec types and the duration of the video stream.
struct Probe {
  bool ok = false;
  QStringList codecTypes;
  double videoDuration = 0.0;
};

Probe probe(const std::string& path) {
  Probe p;
  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
  if (r.exitCode != 0) return p;
  const auto streams = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray();
  for (const auto& s : streams) {
    const auto o = s.toObject();
    p.codecTypes << o["codec_type"].toString();
    if (o["codec_type"].toString() == "video") p.videoDuration = o["duration"].toString().toDouble();
  }
  p.ok = true;
  return p;
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("window");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    videoRing = std::make_unique<capture::CircularVideoBuffer>();
    capture::gVideoBuffer = videoRing.get();
    for (std::size_t i = 0; i < audioRings.size(); ++i) {
      audioRings[i] = std::make_unique<capture::CircularAudioBuffer>();
      capture::gAudioBuffers[i] = audioRings[i].get();
    }
  }
  void TearDown() override {
    window.reset();
    controller.reset();
    capture::gVideoBuffer = nullptr;
    capture::gAudioBuffers.fill(nullptr);
    platform::setAlertPresenter(nullptr);
  }

  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, 16> audioRings;
  std::unique_ptr<app::LumaphoreController> controller;
  std::unique_ptr<app::MainWindow> window;
};

}  // namespace

TEST_F(MainWindowTest, RecordFiveSecondsStopAndRecordAgain) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  app::LumaphoreControllerOptions options;
  options.defaults = defaults;
  options.engine.grabber.useALSA = false;
  options.engine.grabber.useV4L2 = false;
  options.temporaryRoot = dir;
  options.portNumber = 0;
  options.projectNameService = false;
  options.displayCount = [] { return std::optional<int>(1); };
  controller = std::make_unique<app::LumaphoreController>(options);
  // Two full-quality destinations in two folders.
  const std::vector<std::string> folders = {dir + "/a", dir + "/b"};
  controller->recordingSettings().destinationsArray().clear();
  for (const auto& f : folders) {
    fs::create_directories(f);
    auto d = std::make_shared<capture::RecordingDestination>();
    d->setFolderPath(f);
    d->setIsHighRes(true);
    controller->recordingSettings().destinationsArray().push_back(d);
  }
  controller->recordingSettings().setAutoNameRecordings(false);
  controller->recordingSettings().setRecordingName("Take");

  window = std::make_unique<app::MainWindow>(*controller);
  controller->applicationDidFinishLaunching();
  window->show();
  EXPECT_EQ(window->recordingNameField()->text(), "Take");
  EXPECT_FALSE(window->autoCheckBox()->isChecked());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->recordButton()->isEnabled(); }, 20000));
  EXPECT_FALSE(window->stopButton()->isEnabled());

  for (const char* expected : {"Take.mov", "Take 1.mov"}) {
    QTest::mouseClick(window->recordButton(), Qt::LeftButton);
    ASSERT_EQ(controller->grabber()->status(), capture::kSeqGrabRecording)
        << (alerts->shownCount() ? alerts->shown().back().message : std::string());
    EXPECT_TRUE(window->stopButton()->isEnabled());
    EXPECT_TRUE(window->pauseButton()->isEnabled());
    QTest::qWait(5000);
    if (std::string(expected) == "Take.mov") {
      const std::string picture = testsupport::binaryDir() + "/main_window.png";
      EXPECT_TRUE(window->grab().save(QString::fromStdString(picture)));
    }
    QTest::mouseClick(window->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_FALSE(window->stopButton()->isEnabled());
    for (const auto& f : folders) {
      const std::string path = f + "/" + expected;
      ASSERT_TRUE(fs::exists(path)) << path;
      const Probe p = probe(path);
      ASSERT_TRUE(p.ok) << path;
      EXPECT_TRUE(p.codecTypes.contains("video")) << path;
      EXPECT_TRUE(p.codecTypes.contains("audio")) << path;
      EXPECT_GT(p.videoDuration, 3.0) << path;
    }
  }
  EXPECT_EQ(alerts->shownCount(), 0u);
}
