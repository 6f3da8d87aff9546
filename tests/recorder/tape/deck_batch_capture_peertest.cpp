// Batch capture with the real main controller against the 9-pin deck simulator on a
// pseudo-terminal, on the test pattern: ranges recorded from their in point to their out point
// to the frame (ffprobe reads the takes), offsets from the defaults held to 300 frames, a batch
// stopped at a reel change that nobody answers, and a capture whose out point never comes.
#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "deck_rig.h"
#include "platform/media/test_pattern.h"

namespace fs = std::filesystem;
using tape::BatchCaptureRecord;

namespace {

TimeCodeRecordValue label(int h, int m, int s, int f, double framesPerSecond = 25, bool dropFrame = false) {
  TimeCodeRecordValue v;
  v.setHours(h);
  v.setMinutes(m);
  v.setSeconds(s);
  v.setFrames(f);
  v.setFramesPerSecond(framesPerSecond);
  v.setDropFrame(dropFrame);
  return v;
}

// What ffprobe reads of a take.
struct Take {
  long long frames = -1;          // video samples
  std::string startTimeCode;      // the time-code track's first label
  double videoSeconds = -1;       // the video stream's duration
  double soundLeadFrames = 99;    // how far the sound is ahead of the picture
};

// One range of tape and what its take must hold. The out point is not part of the take: a range
// from in to out holds out - in frames, from the in point plus its offset up to, not including,
// the out point plus its offset.
struct RangeCase {
  const char* name;
  TimeCodeRecordValue in, out;
  int inOffset, outOffset;      // "VTR In Point Offset", "VTR Out Point Offset" as set
  long long frames;             // expected frames of the take
  const char* startTimeCode;    // expected first label
};

std::shared_ptr<BatchCaptureRecord> item(const std::string& name, const std::string& reel, TimeCodeRecordValue in,
                                         TimeCodeRecordValue out) {
  auto r = std::make_shared<BatchCaptureRecord>();
  r->setRecordingName(name);
  r->setReelName(reel);
  r->setInPoint(in);
  r->setOutPoint(out);
  return r;
}

class DeckBatchCaptureTest : public tapetest::DeckRig {
 protected:
  void SetUp() override {
    DeckRig::SetUp();
    if (HasFatalFailure() || palDeck()) return;
    // A deck of the 525-line standard, and a picture that follows it: DV at 29.97 frames a
    // second whose own time code counts with drop frame too.
    deck->setStandard(false);
    deck->setPosition(1, 0, 0, 0);
    auto* engine = controller->grabber();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->serialVTRController()->framesPerSecond() == 30.0; }, 20000));
    auto* video = engine->grabber().videoChannel();
    ASSERT_TRUE(video);
    engine->stopPreviewing();
    ASSERT_EQ(video->setFormat(platform::media::fourCC("dvc "), {30000, 1001}, 720, 480), 0);
    engine->grabber().testPattern().setStartTimeCode({}, true);
    ASSERT_EQ(engine->startPreviewing(), 0);
  }
  virtual bool palDeck() const { return true; }
  double deckFramesPerSecond() const { return palDeck() ? 25.0 : 30.0; }
  // Runs the recorder until the condition holds. While the deck plays its pre-roll, its clock is
  // moved on to half a second before the next in point (plus inOffsetSeconds), so the test does
  // not wait out the pre-roll.
  bool runUntil(const std::function<bool()>& condition, int timeoutMs = 60000) {
    return QTest::qWaitFor([&] {
      auto* engine = controller->grabber();
      if (engine->status() == capture::kSeqGrabCueing && deck->transport() == peers::DeckSimulator::Transport::Play) {
        const auto& items = engine->vtrBatchCaptureArray();
        const int index = engine->vtrBatchCaptureCurrentIndex();
        if (index >= 0 && std::size_t(index) < items.size()) {
          // The in point in the deck's count (a 29.97 label counts as the deck's 30).
          TimeCodeRecordValue in = *items[index]->inPoint();
          in.setFramesPerSecond(deckFramesPerSecond());
          const double gap = in.doubleValue() + inOffsetSeconds - deck->frameCount() / deckFramesPerSecond();
          if (gap > 0.6) deck->advance(gap - 0.5);
        }
      }
      return condition();
    }, timeoutMs);
  }
  std::string probe(const std::string& path, const std::string& entries, const std::string& streams = "") {
    std::vector<std::string> args{"-v", "error"};
    if (!streams.empty()) args.insert(args.end(), {"-select_streams", streams});
    args.insert(args.end(), {"-show_entries", entries, "-of", "default=nw=1:nk=1", path});
    auto r = testsupport::runProgram("ffprobe", args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }
  Take probeTake(const std::string& path) {
    Take take;
    const std::string frames = probe(path, "stream=nb_frames", "v:0");
    const std::string seconds = probe(path, "stream=duration", "v:0");
    const std::string timeCode = probe(path, "stream_tags=timecode", "d:0");
    take.frames = std::strtoll(frames.c_str(), nullptr, 10);
    take.videoSeconds = std::strtod(seconds.c_str(), nullptr);
    take.startTimeCode = timeCode.substr(0, 11);
    EXPECT_GT(take.frames, 0) << frames << " / " << seconds << " / " << timeCode;
    return take;
  }
  // How far the sound of a take is ahead of its picture, in frames, as ffmpeg decodes them: the
  // test pattern flashes white on the first frame of each of its seconds and clicks on the
  // first samples of the same second.
  double soundLeadFrames(const std::string& path, double fps) {
    auto video = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"});
    auto audio = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    if (video.exitCode != 0 || audio.exitCode != 0) return 99;
    long long flash = -1, click = -1;
    for (std::size_t f = 0; f * 64 + 64 <= video.out.size() && flash < 0; ++f) {
      int sum = 0;
      for (std::size_t i = 0; i < 64; ++i) sum += static_cast<unsigned char>(video.out[f * 64 + i]);
      if (sum / 64 > 200) flash = static_cast<long long>(f);
    }
    for (std::size_t i = 0; i + 1 < audio.out.size() && click < 0; i += 2) {
      const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(audio.out[i]) |
                                               (static_cast<unsigned char>(audio.out[i + 1]) << 8));
      if (std::abs(v) > 20000) click = static_cast<long long>(i / 2);
    }
    if (flash < 0 || click < 0) return 99;
    // Both repeat every second: the offset between them, taken within half a second.
    double lead = double(flash) / fps - double(click) / 48000.0;
    lead -= std::round(lead);
    return lead * fps;
  }
  // Captures one range as a batch of one with the offsets in the defaults, and reads its take.
  Take captureRange(const RangeCase& c) {
    defaults->setInteger("VTR In Point Offset", c.inOffset);
    defaults->setInteger("VTR Out Point Offset", c.outOffset);
    auto range = item(c.name, "Reel 1", c.in, c.out);
    auto* engine = controller->grabber();
    EXPECT_TRUE(controller->vtrBatchCapture({range}));
    const bool done = runUntil([&] { return range->batchRecordStatus() == tape::kBatchRecordCaptured; });
    EXPECT_TRUE(done) << "status " << range->batchRecordStatus();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine->status() == capture::kSeqGrabPreviewing; }, 20000));
    EXPECT_TRUE(engine->captureSucceeded());
    EXPECT_EQ(engine->vtrBatchCaptureCurrentIndex(), -1);
    const std::string take = dir + "/takes/" + c.name + ".mov";
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    if (!done || !fs::exists(take)) return {};
    Take t = probeTake(take);
    t.soundLeadFrames = soundLeadFrames(take, palDeck() ? 25.0 : 30000.0 / 1001.0);
    std::printf("%s: %lld frames (expected %lld), start %s (expected %s), video %.3f s, sound %+.2f frames ahead\n",
                c.name, t.frames, c.frames, t.startTimeCode.c_str(), c.startTimeCode, t.videoSeconds, t.soundLeadFrames);
    std::fflush(stdout);
    if (!::testing::Test::HasFailure()) fs::remove(take);
    return t;
  }
  // The take starts exactly at its in point and ends exactly at its out point, with its sound
  // in step with its picture.
  void expectTake(const RangeCase& c, const Take& t) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.startTimeCode, c.startTimeCode);
    EXPECT_EQ(t.frames, c.frames);
    EXPECT_NEAR(t.soundLeadFrames, 0.0, 0.5);
    EXPECT_NEAR(t.videoSeconds, double(t.frames) / (palDeck() ? 25.0 : 30000.0 / 1001.0), 0.002);
    EXPECT_EQ(t.startTimeCode.substr(8, 1), palDeck() ? ":" : ";");
  }

  double inOffsetSeconds = 0;
};

// A deck of the 525-line standard: 29.97 frames a second with drop-frame labels.
class DeckBatchCaptureDropFrameTest : public DeckBatchCaptureTest {
 protected:
  bool palDeck() const override { return false; }
};

}  // namespace

// The take is measured by the frames' own time code, so its tolerance is none at either end.
// The recording starts half a second before the in point (the frames before it are not kept,
// nor their sound), so a slow start does not make the take late. No frame at or past the out
// point is written, however late the stop comes: the out point is seen in the frame that carries
// it (inside the capture tick that delivers it); the stop road follows at the next bookkeeping
// tick (every 6th tick of 2 ms, so up to 12 ms later, more when the machine is late), and the
// frames that arrive meanwhile are not stored. The engine previews again once the audio has
// caught up; the next item's cue starts at the first bookkeeping tick after that.
TEST_F(DeckBatchCaptureTest, RangesAreRecordedToTheFrameThroughTheMainControllersBatchItemRoad) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase cases[] = {
      {"Three Seconds", label(1, 0, 10, 0), label(1, 0, 13, 0), 2, 0, 73, "01:00:10:02"},
      {"One Second", label(1, 0, 20, 0), label(1, 0, 21, 0), 0, 0, 25, "01:00:20:00"},
      {"Over A Minute", label(1, 0, 58, 15), label(1, 1, 1, 10), 0, -3, 67, "01:00:58:15"},
  };
  for (const auto& c : cases) expectTake(c, captureRange(c));
  EXPECT_TRUE(alerts->shown().empty());
}

// Frames that arrive late and all at once (the picture source holds them back for 0.3 s just
// before the out point, while the deck's time code runs on) are still cut at the out point.
TEST_F(DeckBatchCaptureTest, FramesHeldBackAtTheOutPointAreCutThere) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase c{"Held Back", label(1, 0, 10, 0), label(1, 0, 12, 0), 0, 0, 50, "01:00:10:00"};
  auto* engine = controller->grabber();
  bool stalled = false;
  const auto stallNearTheOutPoint = [&] {
    if (!stalled && engine->status() == capture::kSeqGrabRecording && deck->frameCount() >= (3612 * 25 - 3)) {
      engine->grabber().testPattern().injectFaults({0, 0, 0.3});
      stalled = true;
    }
    return false;
  };
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, stallNearTheOutPoint);
  watcher.start(1);
  expectTake(c, captureRange(c));
  EXPECT_TRUE(stalled);
}

// The offsets come from the defaults at each batch start and are held to 300 frames either way:
// 1000 frames in moves the start 12 s (not 40 s) past the in point, 1000 frames out moves the end
// by as much, and -1000 frames out ends a 15 s range 12 s early.
TEST_F(DeckBatchCaptureTest, OffsetsFromTheDefaultsAreHeldTo300Frames) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase later{"Offset Later", label(1, 0, 10, 0), label(1, 0, 13, 0), 1000, 1000, 75, "01:00:22:00"};
  inOffsetSeconds = 12.0;
  expectTake(later, captureRange(later));
  inOffsetSeconds = 0;
  const RangeCase earlier{"Offset Earlier", label(1, 0, 40, 0), label(1, 0, 55, 0), 0, -1000, 75, "01:00:40:00"};
  expectTake(earlier, captureRange(earlier));
}

// 29.97 frames a second: a range over a minute whose first two labels drop-frame numbering
// skips (01:01:00;00 and ;01 do not exist) holds the 78 frames that lie between its labels,
// whether its points were written at 29.97 (as a list may keep them) or at the 30 the deck
// reports.
TEST_F(DeckBatchCaptureDropFrameTest, ADropFrameRangeIsRecordedToTheFrame) {
  if (!testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe missing";
  const RangeCase cases[] = {
      {"Drop Frame", label(1, 0, 59, 20, 29.97, true), label(1, 1, 2, 10, 29.97, true), 0, 0, 78, "01:00:59;20"},
      {"Drop Frame At 30", label(1, 0, 29, 20, 30, true), label(1, 0, 32, 10, 30, true), 0, 0, 80, "01:00:29;20"},
  };
  for (const auto& c : cases) expectTake(c, captureRange(c));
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
