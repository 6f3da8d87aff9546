// A whole recording on the test pattern with a full-quality movie, a proxy and a proxy reference:
// the proxy is a quarter of the 1920 × 1080 picture with the full-quality movie's frames and
// samples, and the reference plays the proxy's frames. Read back by ffprobe and ffmpeg.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sstream>

#include "support/test_support.h"
#include "tests/recorder/capture/engine/engine_rig.h"

using namespace capture;
using namespace enginetest;
namespace media = platform::media;

namespace {

QJsonObject probe(const std::string& path, bool drefs = false) {
  std::vector<std::string> args = {"-v", "error", "-show_streams", "-of", "json"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  args.push_back(path);
  const auto r = testsupport::runProgram("ffprobe", args, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// What ffmpeg decodes: one hash per video frame, and the sample frames of every audio track.
struct Decoded {
  std::vector<std::string> frames;
  std::vector<std::size_t> samples;
  std::string errors;
};
Decoded decodeMovie(const std::string& path, bool drefs = false) {
  Decoded d;
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  auto r = testsupport::runProgram("ffmpeg", args, 120000);
  d.errors = r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') d.frames.push_back(line.substr(line.rfind(',') + 1));
  const QJsonObject info = probe(path, drefs);
  int track = 0;
  for (const auto& s : info["streams"].toArray()) {
    const QJsonObject stream = s.toObject();
    if (stream["codec_type"].toString() != "audio") continue;
    std::vector<std::string> audio = {"-v", "error", "-nostdin"};
    if (drefs) audio.insert(audio.end(), {"-enable_drefs", "1"});
    audio.insert(audio.end(), {"-i", path, "-map", "0:a:" + std::to_string(track++), "-f", "s16le", "-ac", "1", "-"});
    d.samples.push_back(testsupport::runProgram("ffmpeg", audio, 120000).out.size() / 2);
  }
  return d;
}

QJsonObject videoStream(const QJsonObject& info) {
  for (const auto& s : info["streams"].toArray())
    if (s.toObject()["codec_type"].toString() == "video") return s.toObject();
  return {};
}

class ProxyRecording : public EngineRig {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // DVCPRO HD: 1440 × 1080 stored, shown 1920 × 1080.
    setUpEngine(VideoSetup{media::fourCC("dvh5"), 1440, 1080, {25, 1}, 2});
    folder = testsupport::makeTempDir("proxyrec");
  }
  std::string folder;
};

}  // namespace

TEST_F(ProxyRecording, TenSecondsWithAProxyAndItsReference) {
  const std::string hq = folder + "/take.mov", proxy = folder + "/take-proxy.mov", ref = folder + "/take-proxy.ref";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  RecordingDestination full, small, reference;
  full.setIsHighRes(true);
  full.setPath(hq);
  small.setIsProxy(true);
  small.setPath(proxy);
  reference.setIsProxyReference(true);
  reference.setPath(ref);
  engine->setProxyCodecType(media::fourCC("apco"));
  engine->setMovieDestinations(std::vector<RecordingDestination>{full, small, reference}, kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(60.0);
  ASSERT_EQ(engine->startRecording(), 0);
  ASSERT_EQ(engine->movies().size(), 3u);
  engine->setCaptureDuration(10.0);
  runUntilPreviewing();
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 0u);

  const auto proxyVideo = videoStream(probe(proxy));
  EXPECT_EQ(proxyVideo["codec_tag_string"].toString().toStdString(), "apco");
  EXPECT_EQ(proxyVideo["width"].toInt(), 480);
  EXPECT_EQ(proxyVideo["height"].toInt(), 270);
  EXPECT_EQ(proxyVideo["sample_aspect_ratio"].toString().toStdString(), "1:1");

  const Decoded fullMovie = decodeMovie(hq);
  const Decoded proxyMovie = decodeMovie(proxy);
  const Decoded viaReference = decodeMovie(ref, true);
  EXPECT_EQ(fullMovie.frames.size(), 250u);
  EXPECT_EQ(proxyMovie.frames.size(), fullMovie.frames.size());
  EXPECT_EQ(proxyMovie.errors, "");
  EXPECT_EQ(proxyMovie.samples, fullMovie.samples);
  EXPECT_EQ(proxyMovie.samples, (std::vector<std::size_t>{480000, 480000}));
  EXPECT_EQ(viaReference.frames, proxyMovie.frames);
  EXPECT_EQ(viaReference.samples, proxyMovie.samples);
}
