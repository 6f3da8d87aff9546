// A take of uncompressed 1080-line video on the test pattern under the real clock, its frames
// coming from the device's own thread as they do in the recorder: the main thread does not copy
// them into the ring (a typical stored frame is one whose bytes the device's thread had copied
// into its slot), and the movie holds every stored frame in its order, read back by ffmpeg.
#include <QCoreApplication>

#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "engine_rig.h"
#include "support/test_support.h"

using namespace capture;
using namespace enginetest;
namespace media = platform::media;

namespace {

class RealClockTake : public EngineRig {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    realClock = true;
    setUpEngine(VideoSetup{media::fourCC("2vuy"), 1920, 1080, {60000, 1001}, 2});
    // A tmpfs of this test's own where it may mount one, so that no disk shared with other work
    // sets the writer's pace (250 MB a second).
    folder = testsupport::makeTempDir("frame-copy");
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2g") == 0;
  }
  void TearDown() override {
    EngineRig::TearDown();
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  // The idle timer every 2 ms until `done`, for at most `limit` seconds.
  template <typename F>
  void tickUntil(F done, double limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!done() && std::chrono::steady_clock::now() < end) {
      engine->idleTimer();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string folder;
  bool mounted = false;
};

}  // namespace

TEST_F(RealClockTake, TheDeviceThreadCopiesTheFramesAndTheMovieKeepsThemInOrder) {
  const std::string hq = folder + "/copy.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  // The pattern's loop of pictures is made before the take, so its frames come on time.
  tickUntil([] { return false; }, 2.0);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(hq, true, false)}, kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(60.0);
  ASSERT_EQ(engine->startRecording(), 0);
  constexpr std::uint64_t kFrames = 150;
  tickUntil([&] { return videoRing->storedFrames() >= kFrames; }, 120.0);
  ASSERT_GE(videoRing->storedFrames(), kFrames);
  engine->stopRecording();
  tickUntil([&] { return engine->status() == kSeqGrabPreviewing; }, 60.0);
  ASSERT_EQ(engine->status(), kSeqGrabPreviewing);
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 0u);
  EXPECT_FALSE(log->has("Dropped")) << "frames lost on the way to the movie";

  // Who copied the frames: the device's thread, for most of them. The first frame of a take, and
  // frames after a stall of the main thread, are still copied by the main thread.
  EXPECT_GT(videoRing->stagedFramesStored() * 2, videoRing->storedFrames())
      << videoRing->stagedFramesStored() << " of " << videoRing->storedFrames() << " frames copied by the device's thread";

  // Every frame of the take, in order: the pattern repeats a loop of 60 distinct pictures, so
  // frame n of the movie shows the same picture as frame n + 60, and no two of a loop are alike.
  const auto r = testsupport::runProgram("ffmpeg", {"-v", "error", "-nostdin", "-i", hq, "-map", "0:v:0", "-f", "framemd5", "-"},
                                         180000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> sums;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') sums.push_back(line.substr(line.rfind(',') + 1));
  EXPECT_EQ(sums.size(), videoRing->storedFrames());
  ASSERT_GE(sums.size(), std::size_t(120));
  std::map<std::string, int> firstLoop;
  for (std::size_t n = 0; n < 60; ++n) firstLoop[sums[n]]++;
  EXPECT_EQ(firstLoop.size(), 60u) << "pictures repeated within a loop";
  for (std::size_t n = 60; n < sums.size(); ++n) ASSERT_EQ(sums[n], sums[n - 60]) << "frame " << n << " out of place";
}
