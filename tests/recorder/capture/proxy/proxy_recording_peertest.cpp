// A whole recording on the test pattern with a full-quality movie, a proxy and a proxy reference:
// the proxy is a quarter of the 1920 × 1080 picture with the full-quality movie's frames and
// samples, and the reference plays the proxy's frames. Read back by ffprobe and ffmpeg.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "recorder/capture/proxy/proxy_transcoder.h"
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
// Decodes a movie twice over: one ffmpeg run hashes each frame of the first video stream, then one
// further run per audio stream counts its samples, so a movie with two audio streams costs three
// ffmpeg runs and one ffprobe run.
Decoded decodeMovie(const std::string& path, bool drefs = false) {
  Decoded d;
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  // Passthrough keeps ffmpeg from dropping or duplicating frames to fit a rate, so the hash count
  // is exactly the number of frames stored.
  args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  auto r = testsupport::runProgram("ffmpeg", args, 120000);
  d.errors = r.err;
  std::istringstream lines(r.out);
  // Lines starting with '#' are the framemd5 header; the text after the last comma is the frame's
  // hash.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') d.frames.push_back(line.substr(line.rfind(',') + 1));
  const QJsonObject info = probe(path, drefs);
  // This counts audio streams only, so "0:a:N" picks the Nth audio stream even when the video
  // stream comes first in the list.
  int track = 0;
  for (const auto& s : info["streams"].toArray()) {
    const QJsonObject stream = s.toObject();
    if (stream["codec_type"].toString() != "audio") continue;
    std::vector<std::string> audio = {"-v", "error", "-nostdin"};
    if (drefs) audio.insert(audio.end(), {"-enable_drefs", "1"});
    // Each stream is mixed down to one 16-bit channel, so every sample frame is two bytes whatever
    // the channel count: 960000 bytes of output gives 480000.
    audio.insert(audio.end(), {"-i", path, "-map", "0:a:" + std::to_string(track++), "-f", "s16le", "-ac", "1", "-"});
    d.samples.push_back(testsupport::runProgram("ffmpeg", audio, 120000).out.size() / 2);
  }
  return d;
}

// Returns the first video stream, or an empty object; reading fields from an empty object gives 0
// or "", so the checks fail instead of crashing.
QJsonObject videoStream(const QJsonObject& info) {
  for (const auto& s : info["streams"].toArray())
    if (s.toObject()["codec_type"].toString() == "video") return s.toObject();
  return {};
}

class ProxyRecording : public EngineRig {
 protected:
  void SetUp() override {
    // Every check runs an external tool, so the test is skipped, not failed, where either tool is
    // missing.
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // DVCPRO HD: 1440 × 1080 stored, shown 1920 × 1080.
    setUpEngine(VideoSetup{media::fourCC("dvh5"), 1440, 1080, {25, 1}, 2});
    // Every movie of a test is written under this fresh directory.
    folder = testsupport::makeTempDir("proxyrec");
  }
  std::string folder;
};

}  // namespace

TEST_F(ProxyRecording, TenSecondsWithAProxyAndItsReference) {
  const std::string hq = folder + "/take.mov", proxy = folder + "/take-proxy.mov", ref = folder + "/take-proxy.ref";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  // One destination per role: the full-quality movie, the proxy and the reference that points at
  // the proxy.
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
  controller.metadata = platform::PlistDictionary{};  // the movies carry their metadata
  ASSERT_EQ(engine->startRecording(), 0);
  // Each of the three destinations must have become a movie of its own.
  ASSERT_EQ(engine->movies().size(), 3u);
  // At 25 frames a second, ten seconds give the 250 frames checked below.
  engine->setCaptureDuration(10.0);
  // The files are read only once capture has stopped and every writer has finished, so no movie is
  // examined while still being written.
  runUntilPreviewing();
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 0u);

  const auto proxyVideo = videoStream(probe(proxy));
  EXPECT_EQ(proxyVideo["codec_tag_string"].toString().toStdString(), "apco");
  // 480 × 270 is a quarter of each side of the shown 1920 × 1080, not of the stored 1440 width;
  // the proxy uses square pixels, as the 1:1 check requires.
  EXPECT_EQ(proxyVideo["width"].toInt(), 480);
  EXPECT_EQ(proxyVideo["height"].toInt(), 270);
  EXPECT_EQ(proxyVideo["sample_aspect_ratio"].toString().toStdString(), "1:1");

  // Each movie names the codec of its own frames.
  auto originalFormat = [](const std::string& path) {
    // nw=1:nk=1 prints the tag's bare value, with no section wrapper and no key.
    const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_entries",
                                                       "format_tags=com.apple.proapps.originalFormat", "-of",
                                                       "default=nw=1:nk=1", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // trimmed() drops the newline ffprobe ends its output with.
    return QString::fromStdString(r.out).trimmed().toStdString();
  };
  EXPECT_EQ(originalFormat(proxy), "Apple ProRes 422 (Proxy)");
  EXPECT_EQ(originalFormat(hq), "DVCPRO HD (1080i50)");

  const Decoded fullMovie = decodeMovie(hq);
  const Decoded proxyMovie = decodeMovie(proxy);
  // The reference holds no media itself, so ffmpeg must follow its data references to reach the
  // proxy's frames.
  const Decoded viaReference = decodeMovie(ref, true);
  EXPECT_EQ(fullMovie.frames.size(), 250u);
  EXPECT_EQ(proxyMovie.frames.size(), fullMovie.frames.size());
  EXPECT_EQ(proxyMovie.errors, "");
  EXPECT_EQ(proxyMovie.samples, fullMovie.samples);
  // Two audio tracks, each with 480000 sample frames over ten seconds, which is 48000 a second.
  EXPECT_EQ(proxyMovie.samples, (std::vector<std::size_t>{480000, 480000}));
  // Identical hash lists mean the reference plays exactly the proxy's pictures in the same order.
  EXPECT_EQ(viaReference.frames, proxyMovie.frames);
  EXPECT_EQ(viaReference.samples, proxyMovie.samples);
}

namespace {

// Sizes of the video packets of a movie, as ffprobe reads them.
std::vector<std::size_t> packetSizes(const std::string& path, bool drefs = false) {
  std::vector<std::string> args = {"-v", "error"};
  if (drefs) args.insert(args.end(), {"-enable_drefs", "1"});
  // csv=p=0 prints only the size of each packet, one per line.
  args.insert(args.end(), {"-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0", path});
  const auto r = testsupport::runProgram("ffprobe", args, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::size_t> sizes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) sizes.push_back(std::stoul(line));
  return sizes;
}

// The largest frame ffmpeg's prores_ks makes of pictures of white noise at a profile and size.
std::size_t largestProResFrameOfNoise(int width, int height, const char* profile) {
  // Raw BGRA read from /dev/urandom makes every one of the three frames pure noise, which
  // prores_ks compresses least.
  const auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                 std::to_string(width) + "x" + std::to_string(height), "-i", "/dev/urandom", "-frames:v", "3", "-c:v",
                 "prores_ks", "-profile:v", profile, "-pix_fmt", "yuv422p10le", "-f", "framecrc", "-"},
      120000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::size_t largest = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with "0," are kept; these are stream 0's packets, and this skips the
    // '#' header lines.
    if (line.rfind("0,", 0) != 0) continue;
    std::istringstream fields(line);
    std::string field;
    // framecrc fields are stream, dts, pts, duration, size, crc, so the fifth field read here is
    // the packet size; stoul skips its leading space.
    for (int i = 0; i < 5 && std::getline(fields, field, ','); ++i) {}
    largest = std::max<std::size_t>(largest, std::stoul(field));
  }
  return largest;
}

class NoisyProResRecording : public EngineRig {
 protected:
  void SetUp() override {
    if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    // 640 × 360 ProRes 422 HQ at 60000/1001, that is 59.94 frames a second.
    setUpEngine(VideoSetup{media::fourCC("apch"), 640, 360, {60000, 1001}, 2});
    // White noise (taken when the device opens): every frame as large as ProRes 422 HQ makes it.
    engine->grabber().testPattern().setNoisy(true);
    folder = testsupport::makeTempDir("noisy");
  }
  std::string folder;
};

}  // namespace

// A take of noisy ProRes 422 HQ at 59.94 to two full-quality movies, a proxy and two references:
// no frame is dropped, each movie's frames (its fixed slots) are at most 1.25 times the largest
// frame ffmpeg's prores_ks makes of noisy pictures at the same profile and size, and the proxy is
// at most a quarter of a full-quality movie.
TEST_F(NoisyProResRecording, EveryFrameKeptAndFilesTheSizeOfTheirCodec) {
  const std::string first = folder + "/noisy-a.mov", second = folder + "/noisy-b.mov",
                    proxyPath = folder + "/noisy-proxy.mov", firstRef = folder + "/noisy.ref",
                    proxyRef = folder + "/noisy-proxy.ref";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.5);
  RecordingDestination proxy, proxyReference;
  proxy.setIsProxy(true);
  proxy.setPath(proxyPath);
  proxyReference.setIsProxyReference(true);
  proxyReference.setPath(proxyRef);
  engine->setProxyCodecType(media::fourCC("apco"));
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(first, true, false),
                                                                 destination(second, true, false), proxy,
                                                                 destination(firstRef, false, true), proxyReference},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(30.0);
  ASSERT_EQ(engine->startRecording(), 0);
  ASSERT_EQ(engine->movies().size(), 5u);
  // Three seconds at 59.94 is about 179.8 frames, which is why at least 179 packets are required
  // below.
  engine->setCaptureDuration(3.0);
  runUntilPreviewing();
  waitForWriters();
  EXPECT_EQ(engine->droppedFrames(), 0u);
  // The rig's log must not report a frame whose size the writer rejected.
  EXPECT_FALSE(log->has("Received invalid frame size"));

  const auto full = packetSizes(first);
  ASSERT_GE(full.size(), 179u);
  // The largest packet stands for the fixed slot each frame is written into.
  const std::size_t fullSlot = *std::max_element(full.begin(), full.end());
  const std::size_t theirsHQ = largestProResFrameOfNoise(640, 360, "3");
  // The slot may be at most 25% larger than prores_ks's worst noisy frame: a reference frame of
  // 100000 bytes allows a 125000-byte slot.
  EXPECT_LE(double(fullSlot), 1.25 * double(theirsHQ)) << "prores_ks HQ: " << theirsHQ;
  // Both full-quality movies come from the same frames, so their packet sizes must match one for
  // one.
  EXPECT_EQ(packetSizes(second), full);
  // The full-quality reference, followed through its data references, must yield the same number
  // of packets as the movie.
  EXPECT_EQ(packetSizes(firstRef, true).size(), full.size());

  const auto small = packetSizes(proxyPath);
  EXPECT_EQ(small.size(), full.size());
  const std::size_t proxySlot = *std::max_element(small.begin(), small.end());
  // The noise reference is encoded at the size ProxyTranscoder itself picks, so both sides are
  // compared at one size.
  const auto [proxyWidth, proxyHeight] = ProxyTranscoder::proxySize(640, 360);
  const std::size_t theirsProxy = largestProResFrameOfNoise(proxyWidth, proxyHeight, "0");
  EXPECT_LE(double(proxySlot), 1.25 * double(theirsProxy)) << "prores_ks Proxy: " << theirsProxy;
  EXPECT_EQ(packetSizes(proxyRef, true).size(), full.size());
  // Multiplying the proxy's size by four checks that it is at most a quarter of the first movie
  // without integer division.
  EXPECT_LE(std::filesystem::file_size(proxyPath) * 4, std::filesystem::file_size(first));

  const Decoded proxyMovie = decodeMovie(proxyPath);
  EXPECT_EQ(proxyMovie.errors, "");
  // The proxy must decode without errors and keep every frame of the full-quality movie.
  EXPECT_EQ(proxyMovie.frames.size(), full.size());
}
