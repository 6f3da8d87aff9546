// Writer set-up of the capture engine: one writer per destination, references only beside their
// source, and a destination that cannot be written failing the start and returning to preview
// with no writer left running.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_rig.h"
#include "support/test_support.h"

using namespace capture;
using namespace enginetest;
namespace media = platform::media;

namespace {
class WriterSetupTest : public EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    folder = testsupport::makeTempDir("setup");
  }
  std::string folder;
};
}  // namespace

TEST_F(WriterSetupTest, DestinationsThatCannotBeWrittenFailTheStart) {
  std::ofstream(folder + "/full.mov") << "earlier take";
  ::symlink((folder + "/elsewhere.mov").c_str(), (folder + "/link.mov").c_str());
  ::mkdir((folder + "/dir.mov").c_str(), 0755);
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing folder", folder + "/missing/take.mov"},
      {"file with data", folder + "/full.mov"},
      {"symbolic link", folder + "/link.mov"},
      {"folder", folder + "/dir.mov"},
      {"no path", ""},
  };
  ASSERT_EQ(engine->startPreviewing(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    controller.alerts.clear();
    RecordingDestination bad = destination(c.path, true, false);
    if (c.path.empty()) bad.setPath(std::nullopt);
    // A good destination first: its writer is made, then released by the abort.
    engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/good.mov", true, false), bad},
                                 kSeqGrabFlagDontWriteMovie);
    EXPECT_NE(engine->startRecording(), 0);
    EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
    EXPECT_TRUE(engine->movies().empty());
    ASSERT_EQ(controller.alerts.size(), 1u);
    EXPECT_EQ(controller.alerts[0], "Recording failed! / The path to the movie is not writable.");
    EXPECT_TRUE(log->has("Path to movie is not writable at"));
    std::filesystem::remove(folder + "/good.mov");
  }
  // Nothing was taken over or followed.
  EXPECT_FALSE(std::filesystem::exists(folder + "/elsewhere.mov"));
  std::ifstream in(folder + "/full.mov");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "earlier take");
}

TEST_F(WriterSetupTest, ReferencesNeedTheirSourceAndNoDestinationsRecordsNothing) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/lonely.ref", false, true)},
                               kSeqGrabFlagDontWriteMovie);
  ASSERT_EQ(engine->startRecording(), 0);
  EXPECT_TRUE(engine->movies().empty());
  engine->stopRecording();
  runUntilPreviewing();

  engine->setMovieDestinations(std::vector<RecordingDestination>{}, kSeqGrabFlagDontWriteMovie);
  ASSERT_EQ(engine->startRecording(), 0);
  EXPECT_EQ(engine->status(), kSeqGrabRecording);
  EXPECT_TRUE(engine->movies().empty());
  run(0.5);
  engine->stopRecording();
  runUntilPreviewing();
}

TEST_F(WriterSetupTest, WritersTakeTheChannelRateEvenBeforeTheFirstFrame) {
  // Each take starts at once after the preview, before the preview has shown a frame; from the
  // second case on, the last frame seen was at another rate.
  const struct {
    media::Rational rate;
    std::int32_t frameDuration;
  } cases[] = {{{60000, 1001}, 1001}, {{25, 1}, 100}, {{30000, 1001}, 1001}, {{50, 1}, 100}, {{24000, 1001}, 1001}};
  auto* vc = engine->grabber().videoChannel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate.toDouble());
    if (engine->status() == kSeqGrabPreviewing) {
      ASSERT_EQ(engine->stopPreviewing(), 0);
    }
    ASSERT_EQ(vc->setFormat(media::fourCC("2vuy"), c.rate, 64, 36), media::status::ok);
    ASSERT_EQ(engine->startPreviewing(), 0);
    const std::string path = folder + "/take.mov";
    std::filesystem::remove(path);
    engine->setMovieDestinations(std::vector<RecordingDestination>{destination(path, true, false)},
                                 kSeqGrabFlagDontWriteMovie);
    engine->setMovieDuration(5.0);
    ASSERT_EQ(engine->startRecording(), 0);
    EXPECT_TRUE(controller.alerts.empty()) << controller.alerts.front();
    ASSERT_EQ(engine->movies().size(), 1u);
    const auto& movie = engine->movies().front();
    EXPECT_EQ(movie->videoTimeScale(), vc->timeScale());
    EXPECT_EQ(movie->videoFrameDuration(), c.frameDuration);
    EXPECT_DOUBLE_EQ(movie->frameRate(), c.rate.toDouble());
    run(0.5);
    engine->stopRecording();
    runUntilPreviewing();
    waitForWriters();
    EXPECT_GE(movie->recordedFrames(), 10u);
    EXPECT_EQ(engine->droppedFrames(), 0u);
  }
}

TEST_F(WriterSetupTest, TheFirstFrameGivesEveryWriterTheStartTimeCode) {
  controller.recordingSettings.setTimeCodeSource(2);
  engine->grabber().testPattern().setStartTimeCode({1, 2, 3, 4}, false);
  engine->setTimeCodeOffsetInFrames(-2);
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.2);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/a.mov", true, false),
                                                                 destination(folder + "/a.ref", false, true)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(5.0);
  ASSERT_EQ(engine->startRecording(), 0);
  ASSERT_EQ(engine->movies().size(), 2u);
  EXPECT_FALSE(engine->hasStartTimecode());
  run(0.1);
  ASSERT_TRUE(engine->hasStartTimecode());
  const TimeCodeTime start = unpackTimeCodeTime(engine->startTimeCode());
  for (const auto& m : engine->movies()) {
    EXPECT_TRUE(m->hasStartTimeCode());
    EXPECT_EQ(m->startTimeCode().t, start);
  }
  // The offset of two frames is applied to the start time code too.
  const double pattern = TimingUtilities::secondsWithTimeCodeTime(start, 25.0, false) + 2.0 / 25.0;
  EXPECT_NEAR(engine->startTimeCodeInSeconds() + 2.0 / 25.0, pattern, 1e-9);
  EXPECT_GE(pattern, 3723 + 4 / 25.0 - 1e-9);
  EXPECT_LT(pattern, 3724 + 4 / 25.0);
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
}

TEST(SeqGrabTimeCode, ComputerClockSeconds) {
  EXPECT_DOUBLE_EQ(computerClockSeconds(10, 15, 30, 0.48, 25.0), 36930.48);
  EXPECT_DOUBLE_EQ(computerClockSeconds(10, 15, 30, 0.999, 25.0), 36930.96);
  EXPECT_NEAR(computerClockSeconds(0, 0, 1, 0.5, 29.97), 1.0 + 14 / 29.97, 1e-12);
  // At drop-frame rates the value is a whole frame count over the rate, so the label a movie gets
  // for it gives back the same seconds (the start reported for the take names the labelled frame).
  struct ClockTime {
    int h, m, s;
    double fraction;
  };
  for (const double rate : {30000.0 / 1001.0, 60000.0 / 1001.0}) {
    for (const ClockTime t : {ClockTime{20, 24, 20, 0.35}, {0, 1, 0, 0.0}, {23, 59, 58, 0.5}, {10, 0, 0, 0.5},
                              {13, 37, 11, 0.2}, {6, 9, 42, 0.74}}) {
      const double seconds = computerClockSeconds(t.h, t.m, t.s, t.fraction, rate, true);
      EXPECT_NEAR(seconds * rate, std::round(seconds * rate), 1e-6) << t.h << ":" << t.m << ":" << t.s << " at " << rate;
      const TimeCodeRecord label = TimingUtilities::timeCodeRecordWithSeconds(seconds, rate, true);
      EXPECT_NEAR(TimingUtilities::secondsWithTimeCodeTime(label.t, rate, true), seconds, 1e-9)
          << t.h << ":" << t.m << ":" << t.s << " at " << rate;
    }
  }
}
