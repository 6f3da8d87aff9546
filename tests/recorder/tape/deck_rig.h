#pragma once
// What the tape tests against the 9-pin deck simulator share: a launched main controller on the
// test pattern, its time code from the simulated deck on a pseudo-terminal (at 01:00:00:00, cues
// landing after 0.2 s), takes written into a private folder, alerts scripted and the log kept.
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

#include "peers/deck/deck_simulator.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/serial/serial_port.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/controller_rig.h"
#include "recorder/app/lumaphore_controller.h"
#include "recorder/timecode/deck_test_support.h"
#include "support/test_support.h"

namespace tapetest {

using decktest::tapeLabel;

// A batch item: a named range of a reel.
inline std::shared_ptr<tape::BatchCaptureRecord> batchItem(const std::string& name, const std::string& reel,
                                                           TimeCodeRecordValue in, TimeCodeRecordValue out) {
  auto r = std::make_shared<tape::BatchCaptureRecord>();
  r->setRecordingName(name);
  r->setReelName(reel);
  r->setInPoint(in);
  r->setOutPoint(out);
  return r;
}

class DeckRig : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    log = std::make_shared<decktest::KeptLog>();
    platform::setLogSink(log);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("deck-rig");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    previousStandard = platform::UserDefaults::standard();
    platform::UserDefaults::setStandard(defaults);
    defaults->setBool("Should Report Dropped Frames", false);
    // Ranges are captured exactly between their points unless a test sets offsets.
    defaults->setInteger("VTR In Point Offset", 0);
    defaults->setInteger("VTR Out Point Offset", 0);
    deck = std::make_unique<peers::DeckSimulator>();
    fs::create_directories(dir + "/ports");
    ASSERT_TRUE(deck->offerAs(dir + "/ports", "deck"));
    platform::serial::setExtraPortFolder(dir + "/ports");
    defaults->setString("Serial Port Name", "deck");
    capture::RecordingSettings settings;
    settings.loadSettings(*defaults);
    settings.setTimeCodeSource(capture::kTimeCodeSourceSerialDeck);
    settings.saveSettings(*defaults);
    deck->setPosition(1, 0, 0, 0);
    deck->setCue(0.2, 0);
    prepareDeck();
    apptest::installCaptureRings(videoRing, audioRings);
    controller = std::make_unique<app::LumaphoreController>(apptest::testControllerOptions(defaults, dir));
    controller->recordingSettings().destinationsArray().clear();
    auto d = std::make_shared<capture::RecordingDestination>();
    fs::create_directories(dir + "/takes");
    d->setFolderPath(dir + "/takes");
    d->setIsHighRes(true);
    controller->recordingSettings().destinationsArray().push_back(d);
    controller->applicationDidFinishLaunching();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->windowState().recordEnabled; }, 20000));
    if (deckAnswersAtLaunch())
      ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->serialVTRController()->isConnected(); }, 20000));
  }
  // What a test does to the deck before the recorder starts.
  virtual void prepareDeck() {}
  virtual bool deckAnswersAtLaunch() const { return true; }
  void TearDown() override {
    controller.reset();
    apptest::removeCaptureRings();
    deck.reset();
    platform::serial::setExtraPortFolder("");
    platform::UserDefaults::setStandard(previousStandard);
    platform::setAlertPresenter(nullptr);
    platform::setLogSink(nullptr);
  }

  std::shared_ptr<decktest::KeptLog> log;
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  std::string dir;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::UserDefaults> previousStandard;
  std::unique_ptr<peers::DeckSimulator> deck;
  std::unique_ptr<capture::CircularVideoBuffer> videoRing;
  apptest::AudioRings audioRings;
  std::unique_ptr<app::LumaphoreController> controller;
};

}  // namespace tapetest
