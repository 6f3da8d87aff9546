// Whole recordings on the test pattern, read back by ffprobe and ffmpeg: the frame and sample
// counts of every full-quality movie, reference movies playing their source, the start time code
// from the digitizer, sound and picture in step, frames lost by the device made good, and the
// proxy's threads giving way to the writers of the take.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine_rig.h"
#include "support/test_support.h"

using namespace capture;
using namespace enginetest;
namespace media = platform::media;

namespace {

QJsonObject probe(const std::string& path, bool drefs = false) {
  std::vector<std::string> args = {"-v", "error", "-show_streams", "-show_format", "-of", "json"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  args.push_back(path);
  const auto r = testsupport::runProgram("ffprobe", args, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// ffmpeg's decoding of one stream of the movie to raw bytes.
std::string decode(const std::string& path, const std::string& map, const std::vector<std::string>& output,
                   bool drefs = false) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  args.insert(args.end(), {"-i", path, "-map", map, "-fps_mode", "passthrough"});
  args.insert(args.end(), output.begin(), output.end());
  args.push_back("-");
  const auto r = testsupport::runProgram("ffmpeg", args, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

struct MovieCounts {
  std::size_t frames = 0;
  std::vector<std::size_t> samples;  // per audio track
  std::string timeCode;
};

// What ffmpeg really decodes from the movie: frames (one byte each at 1×1 grey) and samples.
MovieCounts countMovie(const std::string& path, bool drefs = false) {
  MovieCounts c;
  const QJsonObject info = probe(path, drefs);
  int audio = 0;
  for (const auto& s : info["streams"].toArray()) {
    const QJsonObject stream = s.toObject();
    const QString type = stream["codec_type"].toString();
    if (type == "video") c.timeCode = stream["tags"].toObject()["timecode"].toString().toStdString();
    if (type != "audio") continue;
    const int channels = stream["channels"].toInt();
    const std::string pcm = decode(path, "0:a:" + std::to_string(audio++), {"-f", "f32le"}, drefs);
    c.samples.push_back(pcm.size() / 4 / std::max(1, channels));
  }
  c.frames = decode(path, "0:v:0", {"-vf", "scale=1:1", "-pix_fmt", "gray", "-f", "rawvideo"}, drefs).size();
  return c;
}

class RecordingTest : public EngineRig {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    EngineRig::SetUp();
    folder = testsupport::makeTempDir("rec");
  }
  std::string folder;
};

}  // namespace

TEST_F(RecordingTest, TenSecondsToTwoMoviesAndTwoReferences) {
  // The digitizer's time code is the source; the pattern starts at 10:00:00:00.
  controller.recordingSettings.setTimeCodeSource(2);
  engine->grabber().testPattern().setStartTimeCode({10, 0, 0, 0}, false);
  std::filesystem::create_directories(folder + "/a");
  std::filesystem::create_directories(folder + "/b");
  const std::string hq1 = folder + "/a/take.mov", hq2 = folder + "/b/take.mov";
  const std::string ref1 = folder + "/a/take.ref", ref2 = folder + "/b/take.ref";
  // The preview start clears the destinations: the record road sets them just before the start.
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(hq1, true, false),
                                                                 destination(ref1, false, true),
                                                                 destination(hq2, true, false),
                                                                 destination(ref2, false, true)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(60.0);
  engine->setQuickTimeTitle("take");
  ASSERT_EQ(engine->startRecording(), 0);
  ASSERT_EQ(engine->movies().size(), 4u);
  engine->setCaptureDuration(10.0);
  // Reference movies write their headers three seconds after the start.
  run(2.9);
  for (const auto& m : engine->movies())
    if (m->isReferenceOnly()) {
      EXPECT_EQ(m->referenceSourcePath(), hq1);  // both point to the first full-quality movie
      EXPECT_EQ(std::filesystem::file_size(m->movieFilePath()), 0u);
    }
  runUntilPreviewing();
  EXPECT_EQ(controller.stops, 1);
  EXPECT_EQ(controller.handOffs, 1);
  EXPECT_EQ(engine->droppedFrames(), 0u);
  waitForWriters();

  for (const auto& path : {hq1, hq2}) {
    SCOPED_TRACE(path);
    const MovieCounts c = countMovie(path);
    EXPECT_EQ(c.frames, 250u);
    ASSERT_EQ(c.samples.size(), 2u);
    EXPECT_EQ(c.samples[0], 480000u);
    EXPECT_EQ(c.samples[1], 480000u);
    EXPECT_EQ(c.timeCode, "10:00:00:00");
  }
  const std::string source = decode(hq1, "0:v:0", {"-f", "rawvideo"});
  for (const auto& path : {ref1, ref2}) {
    SCOPED_TRACE(path);
    const MovieCounts c = countMovie(path, true);
    EXPECT_EQ(c.frames, 250u);
    ASSERT_EQ(c.samples.size(), 2u);
    EXPECT_EQ(c.samples[0], 480000u);
    EXPECT_EQ(decode(path, "0:v:0", {"-f", "rawvideo"}, true), source);
  }

  // Sound and picture in step: the white flash and the click of the pattern's seconds lie at most
  // one frame apart.
  const std::string grey = decode(hq1, "0:v:0", {"-vf", "scale=1:1", "-pix_fmt", "gray", "-f", "rawvideo"});
  const std::string pcm = decode(hq1, "0:a:0", {"-f", "f32le", "-ac", "1"});
  std::vector<float> samples(pcm.size() / 4);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 4);
  int flashes = 0;
  for (std::size_t f = 0; f < grey.size(); ++f) {
    if (static_cast<unsigned char>(grey[f]) < 230) continue;
    ++flashes;
    const double flashAt = double(f) / 25.0;
    // The click nearest the flash.
    double nearest = 1e9;
    for (std::size_t s = 0; s < samples.size(); ++s)
      if (std::fabs(samples[s]) > 0.5) nearest = std::min(nearest, std::fabs(double(s) / 48000.0 - flashAt));
    EXPECT_LE(nearest, 1.0 / 25.0 + 1e-9) << "flash at frame " << f;
  }
  EXPECT_GE(flashes, 9);
}

TEST_F(RecordingTest, FramesLostByTheDeviceAreMadeGoodInTheMovie) {
  const std::string hq = folder + "/drops.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(hq, true, false)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(30.0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.5);
  engine->grabber().testPattern().injectFaults({.skipFrames = 3});
  run(1.0);
  engine->grabber().testPattern().injectFaults({.skipFrames = 2});
  run(1.5);
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 5u);
  const auto stored = static_cast<std::size_t>(video->recordedTime() / 100);
  // 4 s captured: 100 frames came from the pattern, less the 5 it lost.
  EXPECT_NEAR(double(stored), 95.0, 1.0);
  const MovieCounts c = countMovie(hq);
  EXPECT_EQ(c.frames, stored);
  ASSERT_EQ(c.samples.size(), 2u);
  for (const auto s : c.samples) EXPECT_LE(std::llabs(std::int64_t(s) - std::int64_t(stored) * 1920), 1920);
}

TEST_F(RecordingTest, AMetadataChangeDuringTheRecordingRewritesTheHeaders) {
  // With no header update at the stop, only the rewrite asked for during the recording can
  // carry the new value.
  engine->setUpdateMovieHeaderAfterCapture(false);
  controller.metadata = platform::PlistDictionary{{"com.apple.quicktime.comment", "first"}};
  const std::string hq = folder + "/meta.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(hq, true, false)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(2.0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(0.5);
  controller.metadata = platform::PlistDictionary{{"com.apple.quicktime.comment", "second"},
                                                  {"com.apple.quicktime.title", "Take 2"}};
  engine->createMovieHeader();
  run(0.5);
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
  const QJsonObject tags = probe(hq)["format"].toObject()["tags"].toObject();
  EXPECT_EQ(tags["com.apple.quicktime.comment"].toString().toStdString(), "second");
  EXPECT_EQ(tags["com.apple.quicktime.title"].toString().toStdString(), "Take 2");
}

// A frame lost by several writers is one lost frame of the take: the take's count is the frames
// the capture lost plus the most that any one movie lost, the proxy's pictures among them. Ring
// overwrites are only logged (the writers that miss those frames report them), a reference
// movie's report never counts, and a proxy's is counted without a log line for each.
TEST_F(RecordingTest, EachLostFrameCountsOnce) {
  const std::string first = folder + "/once-a.mov", second = folder + "/once-b.mov",
                    proxyPath = folder + "/once-proxy.mov", ref = folder + "/once.ref";
  ASSERT_EQ(engine->startPreviewing(), 0);
  RecordingDestination proxy;
  proxy.setIsProxy(true);
  proxy.setPath(proxyPath);
  engine->setProxyCodecType(media::fourCC("apco"));
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(first, true, false),
                                                                 destination(second, true, false), proxy,
                                                                 destination(ref, false, true)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(30.0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.0);
  auto writer = [&](const std::string& path) -> NewQuickTimeMovie* {
    for (const auto& m : engine->movies())
      if (m->movieFilePath() == path) return m.get();
    ADD_FAILURE() << "no writer for " << path;
    return nullptr;
  };
  ASSERT_EQ(engine->movies().size(), 4u);
  struct Step { const char* what; std::function<void()> act; std::uint32_t dropped; };
  const Step steps[] = {
      {"three ring overwrites", [&] { for (int i = 0; i < 3; ++i) engine->videoBufferUnderrunForBuffer(videoRing.get()); }, 0},
      {"first file lost 3", [&] { engine->movieDidDropFrames(3, writer(first)); }, 3},
      {"second file lost 2 of them", [&] { engine->movieDidDropFrames(2, writer(second)); }, 3},
      {"the proxy fell behind by 4", [&] { engine->movieDidDropFrames(4, writer(proxyPath)); }, 4},
      {"a report from the reference", [&] { engine->movieDidDropFrames(4, writer(ref)); }, 4},
      {"second file lost 2 more", [&] { engine->movieDidDropFrames(2, writer(second)); }, 4},
      {"first file lost 2 more", [&] { engine->movieDidDropFrames(2, writer(first)); }, 5},
      {"the device lost 2", [&] { engine->grabber().testPattern().injectFaults({.skipFrames = 2}); run(0.5); }, 7},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(engine->droppedFrames(), step.dropped) << step.what;
  }
  EXPECT_TRUE(log->has("Buffer underrun."));
  EXPECT_FALSE(log->has("Dropped 4 frames for destination " + proxyPath));
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 7u);

  // The next take counts from nothing again.
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/next.mov", true, false)},
                               kSeqGrabFlagDontWriteMovie);
  ASSERT_EQ(engine->startRecording(), 0);
  ASSERT_EQ(engine->movies().size(), 1u);
  EXPECT_EQ(engine->droppedFrames(), 0u);
  engine->movieDidDropFrames(1, engine->movies().front().get());
  EXPECT_EQ(engine->droppedFrames(), 1u);
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
}

namespace {

class HdvRecording : public EngineRig {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("mediainfo")) GTEST_SKIP() << "no peers";
    setUpEngine(VideoSetup{media::fourCC("hdv2"), 1440, 1080, {30000, 1001}, 1});
    folder = testsupport::makeTempDir("hdv");
  }
  std::string folder;
};

}  // namespace

// HDV at 60 Hz is described as it is stored: 1440 wide with 4:3 pixels, shown 16:9.
TEST_F(HdvRecording, MovieDescribesTheStoredWidthAndShowsSixteenByNine) {
  const std::string path = folder + "/hdv.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(path, true, false)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(10.0);
  ASSERT_EQ(engine->startRecording(), 0);
  engine->setCaptureDuration(1.0);
  runUntilPreviewing();
  waitForWriters();

  QJsonObject video;
  for (const auto& s : probe(path)["streams"].toArray())
    if (s.toObject()["codec_type"].toString() == "video") video = s.toObject();
  EXPECT_EQ(video["codec_tag_string"].toString().toStdString(), "hdv2");
  EXPECT_EQ(video["width"].toInt(), 1440);
  EXPECT_EQ(video["height"].toInt(), 1080);
  EXPECT_EQ(video["sample_aspect_ratio"].toString().toStdString(), "4:3");
  EXPECT_EQ(video["display_aspect_ratio"].toString().toStdString(), "16:9");
  const auto r = testsupport::runProgram("mediainfo", {"--Inform=Video;%Width%,%DisplayAspectRatio/String%", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(QString::fromStdString(r.out).trimmed().toStdString(), "1440,16:9");
}

namespace {

// The niceness of each of this process's threads named `name`.
std::vector<int> nicenessOfThreads(const std::string& name) {
  std::vector<int> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the name in parentheses: the niceness is the 19th field of the line.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    found.push_back(std::stoi(field));
  }
  return found;
}

}  // namespace

// On a machine short of CPU the take keeps its full-quality frames and the proxy repeats pictures:
// every thread that writes a movie runs ahead of every thread that transcodes the proxy (raised
// where the process may raise priorities, otherwise the proxy's threads lowered below them).
TEST_F(RecordingTest, TheProxyGivesWayToTheWritersOfTheTake) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  RecordingDestination proxy;
  proxy.setIsProxy(true);
  proxy.setPath(folder + "/way-proxy.mov");
  engine->setProxyCodecType(media::fourCC("apco"));
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/way.mov", true, false), proxy},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(30.0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.0);
  // The threads start on their own schedule: on a loaded machine the proxy's pool may not be up
  // after the take's first second of virtual time, so wait for them in real time (bounded).
  std::vector<int> writers, flushers, proxyThreads;
  for (int i = 0; i < 300; ++i) {
    writers = nicenessOfThreads("movie writer");
    flushers = nicenessOfThreads("movie sync");
    proxyThreads = nicenessOfThreads("proxy encode");
    const std::vector<int> decoding = nicenessOfThreads("proxy decode");
    proxyThreads.insert(proxyThreads.end(), decoding.begin(), decoding.end());
    if (writers.size() >= 2 && flushers.size() >= 2 && proxyThreads.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run(0.01);
  }
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
  ASSERT_GE(writers.size(), 2u) << "the full-quality movie's and the proxy's writers";
  ASSERT_GE(flushers.size(), 2u) << "their flushes, which the writers wait for";
  writers.insert(writers.end(), flushers.begin(), flushers.end());
  ASSERT_GE(proxyThreads.size(), 2u) << "the proxy's decoding thread and its pool";
  const int slowestWriter = *std::max_element(writers.begin(), writers.end());
  for (const int niceness : proxyThreads) EXPECT_GT(niceness, slowestWriter);
  EXPECT_EQ(countMovie(folder + "/way.mov").frames, countMovie(folder + "/way-proxy.mov").frames);
}
