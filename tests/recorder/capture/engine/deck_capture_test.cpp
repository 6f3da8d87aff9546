// The engine and the tape deck, against the 9-pin deck simulator on a pseudo-terminal: the deck as
// time-code source, cueing to a time code, and recording a range of tape from its in point to
// its out point.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "engine_rig.h"
#include "peers/deck/deck_simulator.h"
#include "platform/serial/serial_port.h"
#include "recorder/timecode/deck_test_support.h"
#include "support/test_support.h"

using namespace capture;
using namespace enginetest;

namespace {

struct DeckController : Controller {
  bool recordBatchCaptureRecord(const tape::BatchCaptureRecord& record) override {
    records.push_back(record.recordingName());
    // Where the deck was when the engine asked for the recording: the test's own look afterwards
    // may come late on a loaded machine, the deck playing on meanwhile.
    readingAtRecord = engine->serialVTRController()->currentTimeCode();
    engine->stopPreviewing();
    engine->setMovieDestinations(std::vector<RecordingDestination>{}, kSeqGrabFlagDontWriteMovie);
    recordStatus = engine->startRecording();
    if (deck) deckFrameAtRecord = deck->frameCount();
    return recordStatus == 0;
  }
  SeqGrab* engine = nullptr;
  peers::DeckSimulator* deck = nullptr;
  std::vector<std::string> records;
  std::int32_t recordStatus = 1;
  double readingAtRecord = -1.0;           // the deck controller's reading
  long long deckFrameAtRecord = -1;        // the deck's own position once the recording started
};

class DeckCaptureTest : public EngineRig {
 protected:
  void SetUp() override {
    deck = std::make_unique<peers::DeckSimulator>();
    folder = testsupport::makeTempDir("ports");
    ASSERT_TRUE(deck->offerAs(folder, "deck"));
    platform::serial::setExtraPortFolder(folder);
    platform::UserDefaults::standard()->setString("Serial Port Name", "deck");
    EngineRig::SetUp();
  }
  void TearDown() override {
    EngineRig::TearDown();
    deck.reset();
    platform::serial::setExtraPortFolder("");
  }
  // The deck as time-code source, connected.
  void connectDeck() {
    controller.recordingSettings.setTimeCodeSource(1);
    engine->startCurrentTimeCodeSource();
    ASSERT_TRUE(waitFor([&] { return engine->serialVTRController()->isConnected(); }));
  }
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Runs the engine's virtual clock with the real one, in ticks of 2 ms, until the condition
  // holds.
  bool runInRealTime(const std::function<bool()>& condition) {
    const auto since = std::chrono::steady_clock::now();
    long long ticks = 0;
    return waitFor([&] {
      const auto due = static_cast<long long>(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() / 0.002);
      for (; ticks < due && !condition(); ++ticks) run(0.002);
      return condition();
    });
  }
  // The rig's engine replaced by one whose controller records when the in point is reached, on
  // 25 frames a second, with the deck as time-code source and connected, previewing.
  DeckController* recordingEngine() {
    engine.reset();
    deckController = std::make_unique<DeckController>();
    DeckController* owned = deckController.get();
    SeqGrabOptions options;
    options.grabber.clock = clock;
    options.grabber.useALSA = false;
    options.grabber.useV4L2 = false;
    options.startIdleTimer = false;
    engine = SeqGrab::create(owned, options);
    EXPECT_TRUE(engine);
    if (!engine) return owned;
    owned->engine = engine.get();
    owned->deck = deck.get();
    video = SGVideo::create(engine.get());
    EXPECT_TRUE(video);
    EXPECT_EQ(engine->grabber().videoChannel()->setFormat(platform::media::fourCC("2vuy"), {25, 1}, 64, 36),
              platform::media::status::ok);
    engine->grabber().videoChannel()->setUsage(platform::media::usage::record);
    EXPECT_TRUE(SGAudio::create(engine.get()));
    owned->recordingSettings.setTimeCodeSource(1);
    engine->startCurrentTimeCodeSource();
    EXPECT_TRUE(waitFor([&] { return engine->serialVTRController()->isConnected(); }));
    deck->setCue(0.1, 0);
    EXPECT_EQ(engine->startPreviewing(), 0);
    return owned;
  }

  std::unique_ptr<peers::DeckSimulator> deck;
  std::string folder;
  std::unique_ptr<DeckController> deckController;  // outlives the engine made with it
};

TimeCodeRecordValue tc(int h, int m, int s, int f) { return decktest::tapeLabel(h, m, s, f); }

// A batch item from 01:00:10:00 to 01:00:12:00 at 25 frames a second.
std::shared_ptr<tape::BatchCaptureRecord> rangeOfTwoSeconds(const std::string& name) {
  auto item = std::make_shared<tape::BatchCaptureRecord>();
  item->setRecordingName(name);
  item->setInPoint(tc(1, 0, 10, 0));
  item->setOutPoint(tc(1, 0, 12, 0));
  return item;
}

}  // namespace

TEST_F(DeckCaptureTest, TheDeckGivesTheFramesTheirTimeCode) {
  deck->setPosition(1, 0, 0, 0);
  connectDeck();
  ASSERT_TRUE(waitFor([&] { return engine->serialVTRController()->currentTimeCode() > 3599.0; }));
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.2);
  EXPECT_NEAR(engine->currentTimeCode(), 3600.0, 0.5);
  EXPECT_EQ(engine->currentTimeCodeString().substr(0, 8), "01:00:00");
  EXPECT_EQ(engine->timeCodeFramesPerSecond(), 25.0);
  // The deck does not move: after a tenth of a second without change the time code has stopped.
  engine->setStartStopRecordingWithTimecode(true);
  deck->setTransport(peers::DeckSimulator::Transport::Play, 1.0);
  ASSERT_TRUE(waitFor([&] {
    run(0.02);
    return engine->timecodeIsRunning();
  }));
  deck->setTransport(peers::DeckSimulator::Transport::Stop);
  ASSERT_TRUE(waitFor([&] {
    run(0.02);
    return !engine->timecodeIsRunning();
  }));
  QCoreApplication::processEvents();
  EXPECT_EQ(controller.timeCodeStarts, 1);
  EXPECT_EQ(controller.timeCodeStops, 1);
}

TEST_F(DeckCaptureTest, RangesThatCannotBeCapturedAreRefused) {
  // No deck connected yet.
  EXPECT_FALSE(engine->vtrCaptureFrom(tc(1, 0, 10, 0), tc(1, 0, 20, 0)));
  EXPECT_EQ(engine->status(), kSeqGrabCueing);
  EXPECT_FALSE(engine->captureSucceeded());
  EXPECT_FALSE(engine->vtrPlay());
  connectDeck();
  EXPECT_FALSE(engine->vtrCaptureFrom(tc(1, 0, 10, 0), tc(1, 0, 10, 12)));  // under a second
  EXPECT_EQ(deck->countReceived(0x24, 0x31), 0);
  EXPECT_TRUE(engine->vtrPlay());
  EXPECT_TRUE(deck->waitForBlock(0x20, 0x01, 0, std::chrono::seconds(5)));
}

// Typed points are labels of the deck's time code: refused until a deck has said its rate, then
// read at the deck's rate and in its numbering (a ':' point on a drop-frame deck is the label it
// names there; ';' is refused by a deck that has no drop frame), whatever the picture runs at.
TEST_F(DeckCaptureTest, TypedPointsAreReadAtTheDecksRateOnceTheDeckHasAnswered) {
  std::string why;
  EXPECT_FALSE(engine->deckPointFromText("00:00:59;28", &why));
  EXPECT_EQ(why, "cannot be read yet: the deck's frame rate is not known until a deck answers");
  deck->setStandard(false);
  connectDeck();
  // The rate is known once the deck has told its standard and a time code; the drop-frame flag
  // comes with that time code a moment before.
  ASSERT_TRUE(waitFor([&] {
    const auto* vtr = engine->serialVTRController();
    return vtr->rateKnown() && vtr->dropFrame();
  }));
  const struct {
    const char* text;
    const char* label;  // none: refused
    const char* why;
  } dropFrameDeck[] = {
      {"00:00:59;28", "00:00:59;28", ""},
      {"00:10:01:28", "00:10:01;28", ""},
      {"00:00:59:29", "00:00:59;29", ""},
      {"00:00:59:30", nullptr, "is not a time code at 29.97 frames per second"},
  };
  for (const auto& c : dropFrameDeck) {
    SCOPED_TRACE(c.text);
    why.clear();
    const auto point = engine->deckPointFromText(c.text, &why);
    ASSERT_EQ(bool(point), c.label != nullptr) << why;
    if (point) {
      EXPECT_EQ(point->string(), c.label);
      EXPECT_NEAR(point->framesPerSecond(), 29.97, 0.001);
    } else {
      EXPECT_EQ(why, c.why);
    }
  }
  deck->setStandard(true);
  ASSERT_TRUE(waitFor([&] { return engine->serialVTRController()->framesPerSecond() == 25.0; }));
  ASSERT_TRUE(waitFor([&] { return !engine->serialVTRController()->dropFrame(); }));
  EXPECT_FALSE(engine->deckPointFromText("00:00:59:28", &why));
  EXPECT_EQ(why, "is not a time code at 25 frames per second");
  EXPECT_FALSE(engine->deckPointFromText("00:00:10;00", &why));
  EXPECT_EQ(why, "is a drop-frame time code (';'), which 25 frames per second does not count");
  const auto point = engine->deckPointFromText("00:00:10:24", &why);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->string(), "00:00:10:24");
  EXPECT_EQ(point->framesPerSecond(), 25.0);
}

TEST_F(DeckCaptureTest, GoToTimeCodeCuesTheDeck) {
  deck->setCue(0.1, 0);
  connectDeck();
  ASSERT_EQ(engine->startPreviewing(), 0);
  EXPECT_EQ(engine->goToTC(tc(2, 0, 0, 0)), 0);
  EXPECT_EQ(engine->status(), kSeqGrabGoingToTimeCode);
  ASSERT_TRUE(waitFor([&] { return deck->timeCodeText() == "02:00:00:00"; }));
  // When the cue ends the engine is back to previewing (the preview went on meanwhile).
  ASSERT_TRUE(waitFor([&] {
    run(0.02);
    return engine->status() == kSeqGrabPreviewing;
  }));
}

TEST_F(DeckCaptureTest, ARangeIsRecordedFromItsInPointToItsOutPoint) {
  auto owned = recordingEngine();
  ASSERT_FALSE(HasFailure());

  auto item = rangeOfTwoSeconds("Range");
  ASSERT_TRUE(engine->vtrBatchCapture({item}));
  EXPECT_EQ(engine->status(), kSeqGrabCueing);
  EXPECT_EQ(item->batchRecordStatus(), tape::kBatchRecordRecording);
  EXPECT_TRUE(engine->isBatchCapturing());
  EXPECT_DOUBLE_EQ(engine->captureDuration(), 2.0);
  // In real time: the cue ends, the deck plays from 01:00:05:00, and the recording starts 2.5 s
  // before the in point, once the deck plays.
  ASSERT_TRUE(runInRealTime([&] { return !owned->records.empty(); }));
  EXPECT_EQ(owned->records[0], "Range");
  EXPECT_EQ(owned->recordStatus, 0);
  EXPECT_EQ(engine->status(), kSeqGrabRecording);
  EXPECT_TRUE(engine->isRecordingFromVTR());
  EXPECT_GE(owned->readingAtRecord, 3607.5);
  EXPECT_LT(owned->readingAtRecord, 3610.0);
  // The frames end the take: it holds the frames from the in point up to, not including, the out
  // point.
  ASSERT_TRUE(runInRealTime([&] { return engine->status() != kSeqGrabRecording; }));
  EXPECT_DOUBLE_EQ(engine->startTimeCodeInSeconds(), 3610.0);
  EXPECT_EQ(std::llround(engine->videoChannel()->recordedSeconds() * 25.0), 50);
  runUntilPreviewing();
  EXPECT_TRUE(engine->captureSucceeded());
  EXPECT_FALSE(engine->isBatchCapturing());
  EXPECT_EQ(item->batchRecordStatus(), tape::kBatchRecordCaptured);
  EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
}

// The main thread stalls for 3.5 s just as a range's recording starts (as on a loaded machine):
// the first frames, the in point's too, are handled late, all in one tick, while the deck has moved
// on a second past the in point. They keep the tape frames of their capture, placed by the deck's
// reading and when it was read: the frames left out before the in point are those captured before
// the deck got there, and the take still starts at the in point and holds the range. Its start
// time code is given once, the in point's: never first the deck's later reading, which a writer
// could put into its file.
TEST_F(DeckCaptureTest, FramesHandledLateKeepTheTapeFramesOfTheirCapture) {
  auto owned = recordingEngine();
  ASSERT_FALSE(HasFailure());
  auto item = rangeOfTwoSeconds("Late");
  ASSERT_TRUE(engine->vtrBatchCapture({item}));
  ASSERT_TRUE(runInRealTime([&] { return !owned->records.empty(); }));
  const long long deckAtStart = owned->deckFrameAtRecord;
  EXPECT_LT(deckAtStart, 90250);
  // The stall: the deck plays on, the engine's clock moves with it, and no tick runs.
  const auto stallStart = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const auto stalled = std::chrono::steady_clock::now() - stallStart;
  clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(stalled).count());
  // The virtual clock stands still while the tick works through the late frames, the deck does
  // not: the frames it moved meanwhile (none to one here, several on a slow build such as the
  // sanitizers') may be counted to the recording's start.
  const long long deckBeforeTick = deck->frameCount();
  engine->idleTimer();
  const long long deckMovedInTick = deck->frameCount() - deckBeforeTick;
  ASSERT_TRUE(runInRealTime([&] { return engine->status() != kSeqGrabRecording; }));
  // Frames left out before the in point (01:00:10:00 is tape frame 90250): those captured since
  // the recording started, give or take the deck's poll and the tick that handled them.
  const double dropped = double(engine->droppedVideoTime() / 100);
  EXPECT_LE(dropped, double(90250 - deckAtStart) + 2.0);
  EXPECT_GE(dropped, double(90250 - deckAtStart - deckMovedInTick) - 2.0) << deckMovedInTick << " frames in the tick";
  EXPECT_DOUBLE_EQ(engine->startTimeCodeInSeconds(), 3610.0);
  std::vector<std::string> labels;  // those of the take: after its cue
  {
    std::lock_guard lock(log->mutex);
    bool recording = false;
    for (const auto& line : log->lines) {
      recording = recording || line == "Successfully Finished cueing";
      if (recording && line.rfind("TC: ", 0) == 0) labels.push_back(line.substr(0, 15));
    }
  }
  EXPECT_EQ(labels, std::vector<std::string>{"TC: 01:00:10:00"});
  EXPECT_EQ(std::llround(engine->videoChannel()->recordedSeconds() * 25.0), 50);
  runUntilPreviewing();
  EXPECT_EQ(item->batchRecordStatus(), tape::kBatchRecordCaptured);
}
