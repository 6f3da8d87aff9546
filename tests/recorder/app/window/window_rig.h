#pragma once
// What the main-window tests share: ffprobe's view of a movie, and a launched controller on the
// test pattern with its main window shown.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/controller_rig.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/app/main_window.h"
#include "support/test_support.h"

namespace windowtest {

namespace fs = std::filesystem;

// ffprobe's view of a movie or picture: per stream type, its codec, size, duration, the frame
// count the file declares and the frames ffprobe could really decode.
struct Stream {
  QString codec;
  int width = 0, height = 0;
  double duration = 0.0;
  long long declaredFrames = -1, readFrames = -1;
};
struct Probe {
  bool ok = false;
  std::map<QString, Stream> streams;  // by codec_type
};

inline Probe probe(const std::string& path, bool countFrames = false) {
  Probe p;
  std::vector<std::string> args = {"-v", "error", "-show_streams", "-of", "json"};
  if (countFrames) args.push_back("-count_frames");
  args.push_back(path);
  const auto r = testsupport::runProgram("ffprobe", args, 120000);
  if (r.exitCode != 0) return p;
  const auto streams = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray();
  for (const auto& s : streams) {
    const auto o = s.toObject();
    Stream st;
    st.codec = o["codec_name"].toString();
    st.width = o["width"].toInt();
    st.height = o["height"].toInt();
    st.duration = o["duration"].toString().toDouble();
    if (o.contains("nb_frames")) st.declaredFrames = o["nb_frames"].toString().toLongLong();
    if (o.contains("nb_read_frames")) st.readFrames = o["nb_read_frames"].toString().toLongLong();
    p.streams.emplace(o["codec_type"].toString(), st);
  }
  p.ok = true;
  return p;
}

class MainWindowRig : public apptest::ControllerFixture<app::MainWindow> {
 protected:
  // A launched controller on the test pattern recording "Take" into one full-quality destination
  // per folder, with its window shown and the Record button enabled.
  void launch(const std::vector<std::string>& folders, double movieDuration) {
    app::LumaphoreControllerOptions options = apptest::testControllerOptions(defaults, dir);
    controller = std::make_unique<app::LumaphoreController>(options);
    auto& settings = controller->recordingSettings();
    settings.destinationsArray().clear();
    for (const auto& f : folders) {
      fs::create_directories(f);
      auto d = std::make_shared<capture::RecordingDestination>();
      d->setFolderPath(f);
      d->setIsHighRes(true);
      settings.destinationsArray().push_back(d);
    }
    settings.setAutoNameRecordings(false);
    settings.setRecordingName("Take");
    settings.setMovieDuration(movieDuration);
    window = std::make_unique<app::MainWindow>(*controller);
    controller->applicationDidFinishLaunching();
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->recordButton()->isEnabled(); }, 20000));
  }

  // The menu items' enabled and checked states: Dock Record, Dock Stop, Quit.
  void expectMenus(bool recording) {
    window->validateMenus();
    EXPECT_EQ(window->dockMenuRecordItem()->isEnabled(), !recording);
    EXPECT_EQ(window->dockMenuRecordItem()->isChecked(), recording);
    EXPECT_EQ(window->dockMenuStopItem()->isEnabled(), recording);
    EXPECT_EQ(window->dockMenuStopItem()->isChecked(), !recording);
    EXPECT_EQ(window->quitItem()->isEnabled(), !recording);
    using app::MenuCommand;
    EXPECT_EQ(controller->validateMenuItem(MenuCommand::ShowPreferencePanel), !recording);
  }
};

}  // namespace windowtest
