// The capture engine on the test pattern under a virtual clock: states, rings, dropped frames and
// the audio kept level with the video.
#include "recorder/capture/engine/seq_grab.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <mutex>

#include "platform/foundation/log_sink.h"
#include "platform/media/test_pattern.h"
#include "engine_rig.h"

using namespace capture;
namespace media = platform::media;

namespace {

using enginetest::LogCatcher;

// Ends the take the way a controller would: it counts the request and calls stopRecording on the
// sender, so a capture-duration test sees exactly one stop and the engine leaving the recording
// state.
struct Controller : SeqGrab_Controller {
  void stopButtonPushed(SeqGrab* sender) override {
    ++stops;
    sender->stopRecording();
  }
  // Counts each notice of a changed dropped-frame total; each injected burst of lost frames is
  // expected to raise at least one.
  void signalDroppedFramesValueChange() override { ++droppedSignals; }
  int stops = 0;
  int droppedSignals = 0;
};

class SeqGrabTest : public ::testing::Test {
 protected:
  // The log sink is installed before the engine is made, so its messages are caught from the
  // start. The rings are published through the global pointers before makeTestEngine runs. The
  // video is 64×36 2vuy at 25 frames a second, so one frame is 100 units of recorded time and 1920
  // audio samples at 48 kHz.
  void SetUp() override {
    log = std::make_shared<LogCatcher>();
    platform::setLogSink(log);
    videoRing = std::make_unique<CircularVideoBuffer>();
    gVideoBuffer = videoRing.get();
    for (std::size_t i = 0; i < audioRings.size(); ++i) {
      audioRings[i] = std::make_unique<CircularAudioBuffer>();
      gAudioBuffers[i] = audioRings[i].get();
    }
    // holdCore must already be set here, which is why SeqGrabCoreHoldTest sets it before calling
    // this SetUp.
    engine = enginetest::makeTestEngine(&controller, clock, false, holdCore);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->status(), kSeqGrabIdle);
    video = SGVideo::create(engine.get());
    ASSERT_TRUE(video);
    auto* vc = engine->grabber().videoChannel();
    ASSERT_EQ(vc->setFormat(media::fourCC("2vuy"), {25, 1}, 64, 36), media::status::ok);
    vc->setUsage(media::usage::record);
    // Two audio channels are created even though the ring array holds kTrackCount tracks; the
    // tests check only tracks 0 and 1.
    for (int i = 0; i < 2; ++i) {
      auto a = SGAudio::create(engine.get());
      ASSERT_TRUE(a);
      a->setUsage(media::usage::record);
    }
  }
  void TearDown() override {
    // The engine is destroyed first, while the global ring pointers and the log sink it may still
    // use are valid.
    engine.reset();
    gVideoBuffer = nullptr;
    gAudioBuffers.fill(nullptr);
    platform::setLogSink(nullptr);
  }
  // Runs the idle timer for the given virtual seconds, one tick every 2 ms.
  void run(double seconds) {
    // The tick count is rounded to nearest: 0.5 s gives 250 ticks and 0.002 s gives 1. Each tick
    // advances the virtual clock by 2,000,000 ns, which is 2 ms.
    const int ticks = static_cast<int>(seconds / 0.002 + 0.5);
    for (int i = 0; i < ticks; ++i) {
      clock->advance(2'000'000);
      engine->idleTimer();
    }
    // Queued Qt events are delivered once after the ticks, not after each one.
    QCoreApplication::processEvents();
  }
  // Stops and runs until the engine is back in preview.
  void stopAndFinish() {
    ASSERT_EQ(engine->stopRecording(), 0);
    EXPECT_EQ(engine->status(), kSeqGrabStopping);
    // At most 2000 ticks of 2 ms, which is 4 virtual seconds, so the engine's three-second stop
    // limit always fits within this loop.
    for (int i = 0; i < 2000 && engine->status() == kSeqGrabStopping; ++i) run(0.002);
    EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
  }

  bool holdCore = false;  // set before SetUp
  std::shared_ptr<LogCatcher> log;
  std::unique_ptr<CircularVideoBuffer> videoRing;
  std::array<std::unique_ptr<CircularAudioBuffer>, CircularAudioBuffer::kTrackCount> audioRings;
  std::shared_ptr<media::VirtualClock> clock;
  Controller controller;
  std::unique_ptr<SeqGrab> engine;
  std::shared_ptr<SGVideo> video;
};

class SeqGrabCoreHoldTest : public SeqGrabTest {
 protected:
  void SetUp() override {
    holdCore = true;
    SeqGrabTest::SetUp();
  }
};

// The set is zeroed first, so if the affinity query fails the caller gets an empty set rather than
// garbage.
cpu_set_t callingThreadCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  ::pthread_getaffinity_np(::pthread_self(), sizeof cores, &cores);
  return cores;
}

}  // namespace

TEST_F(SeqGrabTest, PreviewStoresNothingAndRefusesAStartWhileRunning) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
  // A second start while previewing returns -1 and leaves the state unchanged; stopPreviewing
  // behaves the same way when already idle.
  EXPECT_EQ(engine->startPreviewing(), -1);
  EXPECT_GT(video->blockSize(), 0);
  run(1.0);
  // The video ring is sized by the first frame, but preview stores nothing.
  EXPECT_EQ(videoRing->videoFrameSize(), static_cast<std::uint32_t>(video->blockSize()));
  EXPECT_EQ(videoRing->storedFrames(), 0u);
  EXPECT_EQ(audioRings[0]->totalBytesWritten(), 0u);
  EXPECT_EQ(engine->audioFramesToDrop(), 0);
  EXPECT_EQ(engine->stopPreviewing(), 0);
  EXPECT_EQ(engine->status(), kSeqGrabIdle);
  EXPECT_EQ(engine->stopPreviewing(), -1);
}

TEST_F(SeqGrabTest, StopWhenNotRecordingOnlyLogs) {
  EXPECT_EQ(engine->stopRecording(), 0);
  EXPECT_TRUE(log->has("Stopped Recording"));
  EXPECT_EQ(engine->status(), kSeqGrabIdle);
  EXPECT_EQ(engine->abortRecording(), 0);
  EXPECT_EQ(engine->status(), kSeqGrabIdle);
}

TEST_F(SeqGrabTest, RecordingFillsTheRingsAndTheStopLevelsTheAudio) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  ASSERT_EQ(engine->startRecording(), 0);
  EXPECT_EQ(engine->status(), kSeqGrabRecording);
  EXPECT_EQ(engine->startRecording(), -1);
  run(2.0);
  // Two seconds at 25 frames a second is about 50 frames; one fewer is allowed for the first
  // frame's arrival.
  EXPECT_GE(videoRing->storedFrames(), 49u);
  EXPECT_GT(audioRings[0]->totalBytesWritten(), 0u);
  EXPECT_GT(audioRings[1]->totalBytesWritten(), 0u);
  stopAndFinish();
  const std::uint64_t frames = videoRing->storedFrames();
  EXPECT_EQ(video->recordedTime(), static_cast<std::int64_t>(frames) * 100);
  // Every track ends holding exactly the video's length of audio.
  for (std::size_t t = 0; t < 2; ++t) {
    // Stopping levels each track to exactly the video's length: 50 frames give 50 × 48000 / 25 =
    // 96000 samples, stored as 4 bytes each.
    EXPECT_EQ(engine->audioChannelAtIndex(t)->recordedSamples(), frames * 48000 / 25) << t;
    EXPECT_EQ(audioRings[t]->totalBytesWritten(), frames * 48000 / 25 * 4) << t;
  }
  EXPECT_EQ(engine->droppedFrames(), 0u);
}

TEST_F(SeqGrabTest, ALoopingRecordingsTimeStartsAgainAtTheLoopsLength) {
  engine->setLooping(true);
  engine->setMovieDuration(1.0);
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.6);
  stopAndFinish();
  const std::uint64_t frames = videoRing->storedFrames();
  ASSERT_GT(frames, 25u);
  // With a one-second loop of 25 frames, recorded time starts again at each wrap: 40 stored frames
  // give 40 % 25 = 15, so 1500 units.
  EXPECT_EQ(video->recordedTime(), static_cast<std::int64_t>(frames % 25) * 100);
}

TEST_F(SeqGrabTest, DroppedFramesAreMadeGoodInTheAudio) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.5);
  engine->grabber().testPattern().injectFaults({.skipFrames = 3});
  run(1.0);
  engine->grabber().testPattern().injectFaults({.skipFrames = 2});
  run(1.0);
  stopAndFinish();
  // Two bursts of 3 and 2 skipped frames make 5 drops. That is 500 units of lost video time and 5
  // × 1920 = 9600 samples dropped per track to keep the sound level with the picture.
  EXPECT_EQ(engine->droppedFrames(), 5u);
  EXPECT_GE(controller.droppedSignals, 2);
  EXPECT_TRUE(log->has("Dropped 3 frame(s) at"));
  const std::uint64_t frames = videoRing->storedFrames();
  EXPECT_EQ(static_cast<std::int64_t>(frames) * 100, video->recordedTime());
  EXPECT_EQ(engine->droppedVideoTime(), 500);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(engine->audioSamplesDroppedForTrack(t), 5 * 1920) << t;
    const auto samples = static_cast<std::int64_t>(engine->audioChannelAtIndex(t)->recordedSamples());
    EXPECT_LE(std::llabs(samples - static_cast<std::int64_t>(frames) * 1920), 1920) << t;
  }
}

TEST_F(SeqGrabTest, AFrameTheRingRefusesCountsAsDropped) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.0);
  const std::uint64_t before = videoRing->storedFrames();
  engine->grabber().testPattern().injectFaults({.oversizeFrames = 2});
  run(0.2);
  stopAndFinish();
  // Each oversized frame is refused by the ring and counted as a drop of 100 units. The audio
  // still ends exactly level with the frames that were stored.
  EXPECT_EQ(engine->droppedFrames(), 2u);
  EXPECT_EQ(engine->droppedVideoTime(), 200);
  EXPECT_GT(videoRing->storedFrames(), before);
  EXPECT_EQ(video->recordedTime(), static_cast<std::int64_t>(videoRing->storedFrames()) * 100);
  const auto samples = static_cast<std::int64_t>(engine->audioChannelAtIndex(0)->recordedSamples());
  EXPECT_EQ(samples, static_cast<std::int64_t>(videoRing->storedFrames()) * 1920);
}

TEST_F(SeqGrabTest, AStopThatNeverCatchesUpEndsAfterThreeSeconds) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  // Stopped before any frame was stored: the video channel is never done.
  ASSERT_EQ(engine->stopRecording(), 0);
  // No frame was stored, so the stop can only end through its three-second limit. The engine is
  // still stopping at 2.9 s and is previewing by 3.1 s.
  run(2.9);
  EXPECT_EQ(engine->status(), kSeqGrabStopping);
  run(0.2);
  EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
}

TEST_F(SeqGrabTest, CaptureDurationAsksTheControllerToStop) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  engine->setCaptureDuration(1.0);
  // The run goes 0.2 s past the one-second duration, leaving time for the stop request to reach
  // the controller.
  run(1.2);
  EXPECT_EQ(controller.stops, 1);
  EXPECT_NE(engine->status(), kSeqGrabRecording);
}

TEST_F(SeqGrabTest, APreviewErrorIsLoggedAndTheRecordingGoesOn) {
  // The sink's nonzero return is treated as a preview failure; the test expects the value to
  // appear in the log line while frames keep reaching the ring.
  video->setPreviewSink([](const std::uint8_t*, std::size_t, std::int64_t) { return -8960; });
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.0);
  EXPECT_EQ(engine->status(), kSeqGrabRecording);
  EXPECT_GE(videoRing->storedFrames(), 24u);
  EXPECT_TRUE(log->has("!The preview could not show a frame. Error = -8960"));
  stopAndFinish();
}

TEST_F(SeqGrabTest, ThePreviewTurnsTheMetersOnForEveryChannelOfEveryTrack) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  // Two stereo tracks of the pattern's tone, a sine peaking at -20 dBFS (its average power is 3 dB
  // lower): channels 0 to 3, none beyond.
  for (std::uint32_t channel = 0; channel < 4; ++channel)
    EXPECT_NEAR(engine->audioLevel(channel), SeqGrab::levelOfDecibels(-23.01f), 0.01f) << channel;
  EXPECT_EQ(engine->audioLevel(4), 0.0f);
}

TEST(SeqGrabLevels, DecibelsToLevel) {
  // -97 dB maps to exactly 0 while -96 dB gives a small negative level, so the floor lies between
  // the two.
  EXPECT_EQ(SeqGrab::levelOfDecibels(-97.0f), 0.0f);
  EXPECT_NEAR(SeqGrab::levelOfDecibels(-96.0f), -0.00194f, 0.0001f);
  EXPECT_NEAR(SeqGrab::levelOfDecibels(-20.0f), 0.5303f, 0.0005f);
  EXPECT_NEAR(SeqGrab::levelOfDecibels(0.0f), 0.99772f, 0.00001f);
}

// With the hold asked for (as the recorder asks), the thread that runs the idle timer stays on one
// core from the take's first tick until the take has ended, and has its cores back after; a take
// that is aborted gives them back too.
TEST_F(SeqGrabCoreHoldTest, ATakeKeepsTheIdleTimersThreadOnOneCoreUntilItHasEnded) {
  const cpu_set_t all = callingThreadCores();
  // With one core, a held thread's set would equal the full set and the test could not tell held
  // from free.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one core here";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.2);
  cpu_set_t now = callingThreadCores();
  EXPECT_TRUE(CPU_EQUAL(&now, &all)) << "held while only previewing";
  ASSERT_EQ(engine->startRecording(), 0);
  run(0.2);
  now = callingThreadCores();
  EXPECT_EQ(CPU_COUNT(&now), 1) << "not held while recording";
  ASSERT_EQ(engine->stopRecording(), 0);
  // A single tick is enough to put the engine in the stopping state, so the check after it sees
  // the hold while the take is still ending.
  run(0.002);
  ASSERT_EQ(engine->status(), kSeqGrabStopping);
  now = callingThreadCores();
  EXPECT_EQ(CPU_COUNT(&now), 1) << "let go while the take still ends";
  stopAndFinish();
  now = callingThreadCores();
  EXPECT_TRUE(CPU_EQUAL(&now, &all)) << "still held after the take";

  ASSERT_EQ(engine->startRecording(), 0);
  run(0.2);
  now = callingThreadCores();
  EXPECT_EQ(CPU_COUNT(&now), 1);
  ASSERT_EQ(engine->abortRecording(), 0);
  run(0.01);
  now = callingThreadCores();
  EXPECT_TRUE(CPU_EQUAL(&now, &all)) << "still held after an aborted take";
}

TEST_F(SeqGrabTest, WithoutTheHoldATakeLeavesTheThreadsCoresAlone) {
  const cpu_set_t all = callingThreadCores();
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(0.2);
  const cpu_set_t now = callingThreadCores();
  // Without the hold the affinity must be unchanged even in mid-take.
  EXPECT_TRUE(CPU_EQUAL(&now, &all));
  stopAndFinish();
}
