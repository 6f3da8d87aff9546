// Batch capture with the real main controller against the 9-pin deck simulator on a
// pseudo-terminal, on the test pattern: a range recorded from its in point to its out point
// (ffprobe reads the take), a batch stopped at a reel change that nobody answers, and a capture
// whose out point never comes.
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "peers/deck/deck_simulator.h"
#include "recorder/timecode/deck_test_support.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/serial/serial_port.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/controller_rig.h"
#include "recorder/app/lumaphore_controller.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using tape::BatchCaptureRecord;

namespace {

TimeCodeRecordValue label(int h, int m, int s, int f) {
  TimeCodeRecordValue v;
  v.setHours(h);
  v.setMinutes(m);
  v.setSeconds(s);
  v.setFrames(f);
  v.setFramesPerSecond(25);
  return v;
}

std::shared_ptr<BatchCaptureRecord> item(const std::string& name, const std::string& reel, TimeCodeRecordValue in,
                                         TimeCodeRecordValue out) {
  auto r = std::make_shared<BatchCaptureRecord>();
  r->setRecordingName(name);
  r->setReelName(reel);
  r->setInPoint(in);
  r->setOutPoint(out);
  return r;
}

class DeckBatchCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<decktest::KeptLog>();
    platform::setLogSink(log);
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    dir = testsupport::makeTempDir("deck-batch");
    defaults = std::make_shared<platform::UserDefaults>("com.quorvanmedia.test", dir + "/prefs.plist");
    previousStandard = platform::UserDefaults::standard();
    platform::UserDefaults::setStandard(defaults);
    defaults->setBool("Should Report Dropped Frames", false);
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->serialVTRController()->isConnected(); }, 20000));
  }
  void TearDown() override {
    controller.reset();
    apptest::removeCaptureRings();
    deck.reset();
    platform::serial::setExtraPortFolder("");
    platform::UserDefaults::setStandard(previousStandard);
    platform::setAlertPresenter(nullptr);
    platform::setLogSink(nullptr);
  }
  // Runs the recorder until the condition holds. While the deck plays its pre-roll, its clock is
  // moved on to half a second before the next in point, so the test does not wait out the pre-roll.
  bool runUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    return QTest::qWaitFor([&] {
      auto* engine = controller->grabber();
      if (engine->status() == capture::kSeqGrabCueing && deck->transport() == peers::DeckSimulator::Transport::Play) {
        const auto& items = engine->vtrBatchCaptureArray();
        const int index = engine->vtrBatchCaptureCurrentIndex();
        if (index >= 0 && std::size_t(index) < items.size()) {
          const double gap = items[index]->inPointDouble() - deck->frameCount() / 25.0;
          if (gap > 0.6) deck->advance(gap - 0.5);
        }
      }
      return condition();
    }, timeoutMs);
  }
  std::string probe(const std::string& path, const std::string& entries) {
    auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "default=nw=1:nk=1", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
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

}  // namespace

TEST_F(DeckBatchCaptureTest, ARangeIsRecordedThroughTheMainControllersBatchItemRoad) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  defaults->setInteger("VTR In Point Offset", 2);
  defaults->setInteger("VTR Out Point Offset", 0);
  auto range = item("Range One", "Reel 1", label(1, 0, 10, 0), label(1, 0, 13, 0));
  ASSERT_TRUE(controller->vtrBatchCapture({range}));
  ASSERT_TRUE(runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordCaptured; }))
      << "status " << range->batchRecordStatus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_TRUE(controller->grabber()->captureSucceeded());
  EXPECT_EQ(controller->grabber()->vtrBatchCaptureCurrentIndex(), -1);
  const std::string take = dir + "/takes/Range One.mov";
  ASSERT_TRUE(fs::exists(take));
  const double duration = std::stod(probe(take, "format=duration"));
  const std::string startTimeCode = probe(take, "stream_tags=timecode");
  // From the in point plus two frames to the out point: 2.92 s. The stop tolerance: the stop
  // comes one deck frame past the out point, seen at the first bookkeeping tick (every 12 ms)
  // after the deck's polled time code gets there, and the recording ends with the frames already
  // on their way; measured at one to three frames over.
  const double expected = 3.0 - 2.0 / 25.0;
  std::printf("range: duration %.3f s (expected %.3f s, %+.1f frames), start time code %s\n", duration, expected,
              (duration - expected) * 25.0, startTimeCode.c_str());
  std::fflush(stdout);
  EXPECT_GE(duration, expected - 1e-3);
  EXPECT_LE(duration, expected + 3.0 / 25.0 + 1e-3);
  EXPECT_EQ(startTimeCode.substr(0, 11), "01:00:10:02");
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(DeckBatchCaptureTest, AReelChangeNobodyAnswersEndsTheBatch) {
  // A background instance answers every alert with its default button; for the reel question
  // that is Cancel.
  platform::setAlertPresenter(std::make_shared<platform::BackgroundAlertPresenter>());
  auto first = item("Batch A", "Reel A", label(1, 0, 10, 0), label(1, 0, 11, 10));
  auto second = item("Batch B", "Reel B", label(1, 0, 20, 0), label(1, 0, 21, 10));
  auto third = item("Batch C", "Reel B", label(1, 0, 30, 0), label(1, 0, 31, 10));
  ASSERT_TRUE(controller->vtrBatchCapture({first, second, third}));
  ASSERT_TRUE(runUntil([&] { return controller->grabber()->vtrBatchCaptureCurrentIndex() == -1; }));
  EXPECT_EQ(first->batchRecordStatus(), tape::kBatchRecordCaptured);
  EXPECT_EQ(second->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_EQ(third->batchRecordStatus(), tape::kBatchRecordNotCaptured);
  EXPECT_NE(log->lines().find("Please insert the next reel named: 'Reel B'"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir + "/takes/Batch A.mov"));
  EXPECT_FALSE(fs::exists(dir + "/takes/Batch B.mov"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
}

TEST_F(DeckBatchCaptureTest, ACaptureRunningFiveSecondsPastItsOutPointFails) {
  auto range = item("Overrun", "Reel 1", label(1, 0, 10, 0), label(1, 0, 11, 0));
  ASSERT_TRUE(controller->vtrBatchCapture({range}));
  ASSERT_TRUE(runUntil([&] { return controller->isRecording(); }));
  // The tape stops: the deck never passes the out point.
  deck->setTransport(peers::DeckSimulator::Transport::Stop);
  ASSERT_TRUE(runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordFailed; }, 30000));
  EXPECT_NE(log->lines().find("The deck did not pass the out point in time"), std::string::npos);
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->grabber()->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_FALSE(controller->grabber()->captureSucceeded());
  EXPECT_EQ(controller->grabber()->vtrBatchCaptureCurrentIndex(), -1);
}

TEST_F(DeckBatchCaptureTest, AGoToEndsBackInPreviewAndAnUnusableRangeFailsItsItem) {
  auto* engine = controller->grabber();
  ASSERT_EQ(engine->status(), capture::kSeqGrabPreviewing);
  engine->goToTC(label(1, 0, 40, 0));
  EXPECT_EQ(engine->status(), capture::kSeqGrabGoingToTimeCode);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_EQ(deck->timeCodeText(), "01:00:40:00");
  // Half a second of tape cannot be captured: the item fails, the batch ends and the engine
  // previews again instead of staying in the cueing state.
  auto tooShort = item("Short", "Reel 1", label(1, 0, 10, 0), label(1, 0, 10, 12));
  auto after = item("After", "Reel 1", label(1, 0, 20, 0), label(1, 0, 22, 0));
  EXPECT_FALSE(controller->vtrBatchCapture({tooShort, after}));
  EXPECT_EQ(tooShort->batchRecordStatus(), tape::kBatchRecordFailed);
  EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
  EXPECT_EQ(deck->countReceived(0x24, 0x31), 1);  // only the go-to's cue
}
