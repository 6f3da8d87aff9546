// Proxy movies written beside a full-quality movie from the same rings, read back by ffprobe and
// ffmpeg: the reduced size, the frame count of the full-quality movie, every sample decodable,
// the audio unchanged, the picture close to ffmpeg's own scaling of the full-quality file.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <chrono>

#include "plugin/long_gop_clip.h"
#include "tests/recorder/capture/movies/movie_rig.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "support/test_support.h"

using namespace movietest;
using capture::NewQuickTimeMovie;
using capture::ProxyTranscoder;
using platform::media::fourCC;

namespace {

// A proxy movie as the engine makes one: a writer whose video feed is the proxy's transcoder.
struct ProxyMovie {
  ProxyMovie(std::uint32_t codecType, int sourceWidth, int sourceHeight)
      : ProxyMovie(std::make_unique<ProxyTranscoder>(codecType, sourceWidth, sourceHeight)) {}
  explicit ProxyMovie(std::unique_ptr<ProxyTranscoder> feed) : transcoder(*feed), movie(std::move(feed)) {}
  ProxyTranscoder& transcoder;  // owned by the writer
  NewQuickTimeMovie movie;
};

std::uint32_t codeOf(const char* text) {
  return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
         std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

// The writer set up as the engine sets up every writer of a recording (the proxy keeps its own
// frame size and takes its picture size from its encoder).
void configure(Rig& rig, NewQuickTimeMovie& w, const std::string& path, double seconds, TimeCodeRecord start,
               bool dropFrame) {
  w.setRings(&rig.video, rig.audioRings());
  w.setFrameRate(rig.frameRate());
  w.setVideoTimeScale(rig.videoFormat.timeScale);
  w.setVideoFrameDuration(rig.videoFormat.frameDuration);
  w.setDropFrame(dropFrame);
  w.setVideoResolution(float(rig.videoFormat.width), float(rig.videoFormat.height));
  w.setVideoDescriptionHandle(rig.encoded.description.bytes());
  w.setAudioTracksCount(int(rig.audioFormats.size()));
  for (std::size_t t = 0; t < rig.audioFormats.size(); ++t) {
    w.setAudioTimeScale(std::int32_t(rig.audioFormats[t].sampleRate), int(t));
    w.setAudioDescriptionHandle(rig.audioFormats[t].description().bytes(), int(t));
  }
  w.setMovieDuration(seconds);
  w.setMovieFilePath(path);
  w.setMetadataDictionary(NewQuickTimeMovie::Metadata{});
  w.setStartTimeCode(start);
}

QJsonObject videoStream(const QJsonObject& info) {
  for (const auto& s : info["streams"].toArray())
    if (s.toObject()["codec_type"].toString() == "video") return s.toObject();
  return {};
}

QJsonObject timeCodeStream(const QJsonObject& info) {
  for (const auto& s : info["streams"].toArray())
    if (s.toObject()["codec_tag_string"].toString() == "tmcd") return s.toObject();
  return {};
}

// ffmpeg decodes every video sample: the number of frames, and its complaints.
struct Decoded {
  int frames = 0;
  std::string errors;
  std::vector<std::string> hashes;
};
Decoded decodeAll(const std::string& path, bool enableDrefs = false) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  if (enableDrefs) args.insert(args.end(), {"-enable_drefs", "1"});
  args.insert(args.end(), {"-i", path, "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  auto r = testsupport::runProgram("ffmpeg", args, 120000);
  Decoded d;
  d.errors = r.err;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++d.frames;
    d.hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return d;
}

// Average luma-and-chroma PSNR of the proxy against ffmpeg's bicubic scaling of the full movie.
double psnrAgainstScaledSource(const std::string& full, const std::string& proxy, int width, int height) {
  const std::string graph = "[0:v]scale=" + std::to_string(width) + ":" + std::to_string(height) +
                            ":flags=bicubic,format=yuv422p10le[a];[1:v]format=yuv422p10le[b];[a][b]psnr";
  auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "info", "-nostdin", "-i", full, "-i", proxy, "-lavfi", graph, "-f", "null", "-"}, 120000);
  std::smatch m;
  static const std::regex average("PSNR y:[^ ]+ u:[^ ]+ v:[^ ]+ average:([0-9.]+|inf)");
  if (!std::regex_search(r.err, m, average)) {
    ADD_FAILURE() << "no PSNR in ffmpeg's output: " << r.err;
    return 0;
  }
  return m[1] == "inf" ? 1000.0 : std::stod(m[1]);
}

std::string readFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string s(limit, '\0');
  in.read(s.data(), std::streamsize(limit));
  s.resize(std::size_t(in.gcount()));
  return s;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Frames of ffmpeg's moving test picture, encoded by ffmpeg as ProRes 422 and split at the frame
// sizes that begin every ProRes frame.
std::vector<std::vector<std::uint8_t>> ffmpegProResFrames(const std::string& dir, int width, int height, int count) {
  const std::string path = dir + "/testsrc2.prores";
  auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25", "-frames:v",
                 std::to_string(count), "-c:v", "prores_ks", "-profile:v", "2", "-f", "rawvideo", path},
      120000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at + 8 <= all.size();) {
    const std::size_t size = std::uint32_t(std::uint8_t(all[at])) << 24 | std::uint32_t(std::uint8_t(all[at + 1])) << 16 |
                             std::uint32_t(std::uint8_t(all[at + 2])) << 8 | std::uint32_t(std::uint8_t(all[at + 3]));
    if (size < 8 || at + size > all.size() || all.compare(at + 4, 4, "icpf") != 0) break;
    frames.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + size));
    at += size;
  }
  ::unlink(path.c_str());
  return frames;
}

class ProxyMovieTest : public MovieFolderTest {
 protected:
  ProxyMovieTest() : MovieFolderTest("proxy") {}
};

}  // namespace

TEST(ProxyMovieSize, HalfUpTo720PixelsWideElseAQuarter) {
  struct Case {
    int width, height, proxyWidth, proxyHeight;
  };
  const Case cases[] = {{1920, 1080, 480, 270}, {1440, 1080, 360, 270}, {1280, 720, 320, 180},
                        {720, 576, 360, 288},   {720, 486, 360, 243},   {721, 480, 180, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(ProxyTranscoder::proxySize(c.width, c.height), std::make_pair(c.proxyWidth, c.proxyHeight));
  }
  EXPECT_EQ(ProxyTranscoder::proxySlotSize(fourCC("mp4v"), 480, 270), 32768u);
  EXPECT_EQ(ProxyTranscoder::proxySlotSize(fourCC("apco"), 480, 270),
            platform::media::maxCompressedSize(fourCC("apco"), 480, 270));
  ProxyMovie proxy(fourCC("apco"), 1920, 1080);
  EXPECT_EQ(proxy.movie.videoFrameSizeInBytes(), ProxyTranscoder::proxySlotSize(fourCC("apco"), 480, 270));
  EXPECT_TRUE(proxy.transcoder.hasCompressionSession());
}

// The proxy beside the full-quality movie of the same take: size, codec, frame count, every
// sample a key frame that decodes, the same audio and time code, the picture close to ffmpeg's.
TEST_F(ProxyMovieTest, KeepsTheFullMoviesFramesAudioAndTimeCodeAtReducedSize) {
  struct Case {
    const char* name;
    VideoFormat video;
    const char* proxyCodec;
    int proxyWidth, proxyHeight;
    std::uint64_t frames;
    bool finalHeader;
    TimeCodeTime start;
    bool dropFrame;
    const char* label;
  };
  const Case cases[] = {
      {"ProRes 1080p25 to apco", {"prores", 1920, 1080, 2500, 100}, "apco", 480, 270, 37, true, {10, 0, 0, 0}, false,
       "10:00:00:00"},
      {"ProRes 720p29.97 DF to mp4v", {"prores", 1280, 720, 30000, 1001}, "mp4v", 320, 180, 45, true, {1, 0, 0, 0},
       true, "01:00:00;00"},
      {"DV 576 to apco, planned header kept", {"dv", 720, 576, 2500, 100}, "apco", 360, 288, 40, false,
       {0, 59, 59, 24}, false, "00:59:59:24"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.video, {{48000, 2, 24}}, 3);
    const std::string fullPath = reserve(std::string("full-") + c.proxyCodec + c.video.codec + ".mov");
    const std::string proxyPath = reserve(std::string("proxy-") + c.proxyCodec + c.video.codec + ".mov");
    const double planned = 2.0;
    auto full = std::make_unique<NewQuickTimeMovie>();
    configure(rig, *full, fullPath, planned, TimeCodeRecord(c.start), c.dropFrame);
    full->setVideoFrameSizeInBytes(rig.videoFormat.slotSize);
    auto proxy = std::make_unique<ProxyMovie>(codeOf(c.proxyCodec), c.video.width, c.video.height);
    configure(rig, proxy->movie, proxyPath, planned, TimeCodeRecord(c.start), c.dropFrame);
    rig.writers = {full.get(), &proxy->movie};
    full->createMovieHeader();
    proxy->movie.createMovieHeader();
    rig.feed(c.frames);
    // The planned header is built when each writer's thread starts: on a busy machine that may be
    // after the stop has set the recorded duration. Both have written it before the stop here.
    for (auto* w : rig.writers) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (w->theoreticalFileSize() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double recorded = double(c.frames) / rig.frameRate();
    // Without the final header the file keeps its planned header and whole cycles.
    const std::uint64_t framesInFile = (c.frames + 24) / 25 * 25;
    stopWriter(*full, recorded, c.finalHeader);
    stopWriter(proxy->movie, recorded, c.finalHeader);
    EXPECT_EQ(full->recordedFrames(), c.frames);
    EXPECT_EQ(proxy->movie.recordedFrames(), c.frames);
    EXPECT_EQ(proxy->transcoder.repeatedFrames(), 0u);

    const auto fullInfo = probe(fullPath);
    const auto info = probe(proxyPath);
    const auto video = videoStream(info);
    EXPECT_EQ(video["codec_tag_string"].toString().toStdString(), c.proxyCodec);
    EXPECT_EQ(video["width"].toInt(), c.proxyWidth);
    EXPECT_EQ(video["height"].toInt(), c.proxyHeight);
    EXPECT_EQ(video["nb_frames"].toString(), videoStream(fullInfo)["nb_frames"].toString());
    EXPECT_EQ(timeCodeStream(info)["tags"].toObject()["timecode"].toString().toStdString(), c.label);
    EXPECT_NEAR(info["format"].toObject()["duration"].toString().toDouble(),
                fullInfo["format"].toObject()["duration"].toString().toDouble(), 0.01);

    const Decoded decoded = decodeAll(proxyPath);
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(std::uint64_t(decoded.frames), c.finalHeader ? c.frames : framesInFile);
    // Every sample is one whole slot and a key frame.
    auto packets = testsupport::runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                       "packet=size,flags", "-of", "csv=p=0", proxyPath});
    std::istringstream lines(packets.out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      ++count;
      EXPECT_EQ(line.substr(0, line.find(',') + 2), std::to_string(proxy->movie.videoFrameSizeInBytes()) + ",K") << "packet " << count;
    }
    EXPECT_EQ(count, decoded.frames);
    if (std::string(c.proxyCodec) == "mp4v") {
      EXPECT_EQ(proxy->movie.videoFrameSizeInBytes(), 32768u);
    }

    for (std::size_t t = 0; t < rig.audioFormats.size(); ++t) {
      const auto pcmFormat = pcmFormatName(rig.audioFormats[t]);
      const std::string map = "0:a:" + std::to_string(t);
      EXPECT_TRUE(decodeStream(proxyPath, map, {"-f", pcmFormat}) == decodeStream(fullPath, map, {"-f", pcmFormat}))
          << "audio of track " << t << " differs";
    }
    ::unlink(fullPath.c_str());
    ::unlink(proxyPath.c_str());
  }
}

// The proxy of a 1920 × 1080 recording of a moving picture is 480 × 270 and, in either proxy codec,
// close to what ffmpeg makes when it scales the full-quality file itself.
TEST_F(ProxyMovieTest, PictureIsCloseToFfmpegsScalingOfTheFullMovie) {
  Rig rig({"prores", 1920, 1080, 2500, 100}, {{48000, 2, 16}}, 1);
  rig.encoded.frames = ffmpegProResFrames(dir, 1920, 1080, 25);
  ASSERT_EQ(rig.encoded.frames.size(), 25u);
  std::uint32_t largest = 0;
  for (const auto& f : rig.encoded.frames) largest = std::max<std::uint32_t>(largest, std::uint32_t(f.size()));
  rig.videoFormat.slotSize = largest;
  ASSERT_TRUE(rig.video.allocateBuffersWithVideoFrameSize(largest, 120));

  const std::string fullPath = reserve("full.mov");
  const std::string apcoPath = reserve("proxy-apco.mov");
  const std::string mp4vPath = reserve("proxy-mp4v.mov");
  auto full = std::make_unique<NewQuickTimeMovie>();
  configure(rig, *full, fullPath, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
  full->setVideoFrameSizeInBytes(largest);
  auto apco = std::make_unique<ProxyMovie>(fourCC("apco"), 1920, 1080);
  configure(rig, apco->movie, apcoPath, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
  auto mp4v = std::make_unique<ProxyMovie>(fourCC("mp4v"), 1920, 1080);
  configure(rig, mp4v->movie, mp4vPath, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {full.get(), &apco->movie, &mp4v->movie};
  for (auto* w : rig.writers) w->createMovieHeader();
  rig.feed(50);
  for (auto* w : rig.writers) stopWriter(*w, 2.0, true);

  for (const auto& path : {apcoPath, mp4vPath}) {
    SCOPED_TRACE(path);
    const auto video = videoStream(probe(path));
    EXPECT_EQ(video["width"].toInt(), 480);
    EXPECT_EQ(video["height"].toInt(), 270);
    EXPECT_EQ(video["nb_frames"].toString(), "50");
    EXPECT_GE(psnrAgainstScaledSource(fullPath, path, 480, 270), 30.0);
  }
  EXPECT_EQ(apco->transcoder.repeatedFrames() + mp4v->transcoder.repeatedFrames(), 0u);
}

// A long-GOP source (HDV-like MPEG-2 with B-frames) gives each picture one frame late: the
// picture the decoder still holds when the take stops is encoded, not replaced by a repeat.
TEST_F(ProxyMovieTest, LongGopPictureHeldByTheDecoderIsTheLastFrame) {
  const auto clip = cliptest::makeClip(dir, "hdv", 1440, 1080, 25,
                                       {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2"});
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->packets.size(), 25u);
  Rig rig({"mpeg2", 1440, 1080, 2500, 100}, {{48000, 2, 16}}, 1);
  rig.encoded.frames = clip->packets;
  std::uint32_t largest = 0;
  for (const auto& f : rig.encoded.frames) largest = std::max<std::uint32_t>(largest, std::uint32_t(f.size()));
  rig.videoFormat.slotSize = largest;
  ASSERT_TRUE(rig.video.allocateBuffersWithVideoFrameSize(largest, 120));

  const std::string path = reserve("proxy-hdv.mov");
  ProxyMovie proxy(fourCC("apco"), 1440, 1080);
  configure(rig, proxy.movie, path, 1.0, TimeCodeRecord({0, 0, 0, 0}), false);
  platform::media::ImageDescription hdv = rig.encoded.description;
  hdv.codecType = fourCC("hdv3");
  proxy.movie.setVideoDescriptionHandle(hdv.bytes());
  rig.writers = {&proxy.movie};
  proxy.movie.createMovieHeader();
  rig.feed(25);
  stopWriter(proxy.movie, 1.0, true);

  EXPECT_EQ(proxy.movie.recordedFrames(), 25u);
  EXPECT_EQ(proxy.transcoder.repeatedFrames(), 0u);
  EXPECT_EQ(videoStream(probe(path))["nb_frames"].toString(), "25");
}

// The luma of every picture of a movie, scaled to width × height, as ffmpeg decodes it.
std::vector<std::vector<std::uint8_t>> lumaPictures(const std::string& movie, const std::string& raw, int width,
                                                    int height) {
  const auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "error", "-nostdin", "-y", "-i", movie, "-vf",
                 "scale=" + std::to_string(width) + ":" + std::to_string(height) + ":flags=bicubic", "-pix_fmt",
                 "gray", "-f", "rawvideo", raw},
      120000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(raw, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(raw.c_str());
  std::vector<std::vector<std::uint8_t>> pictures;
  const std::size_t size = std::size_t(width) * std::size_t(height);
  for (std::size_t at = 0; at + size <= all.size(); at += size)
    pictures.emplace_back(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + size));
  return pictures;
}

double meanSquaredDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return a.empty() ? 0 : sum / double(a.size());
}

// A long take of long-GOP MPEG-2 is decoded in runs side by side: every proxy frame still shows
// its own picture, the one of the source frame at its place (closer to it than to the pictures
// before and after it), across the runs' edges. In open groups of pictures the B-frames shown
// before a key frame are predicted from the frame before that key frame; in closed ones (our own
// encoder writes them) from that key frame alone. Cameras put the sequence header before
// every key frame, or only at the start.
TEST_F(ProxyMovieTest, LongGopPicturesKeepTheirPlacesAcrossRuns) {
  constexpr int kFrames = 75;
  for (const bool closedGroups : {false, true}) {
    SCOPED_TRACE(closedGroups ? "closed groups of pictures" : "open groups of pictures");
    std::vector<std::string> encoding = {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2",
                                         "-b:v", "25M"};
    if (closedGroups) encoding.insert(encoding.end(), {"-flags", "+cgop", "-sc_threshold", "1000000000"});
    const auto clip = cliptest::makeClip(dir, closedGroups ? "hdv-closed" : "hdv-long", 1440, 1080, kFrames, encoding);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->packets.size(), std::size_t(kFrames));
    const auto source = lumaPictures(clip->file, dir + "/source.gray", 360, 270);
    ASSERT_EQ(source.size(), std::size_t(kFrames));
    for (const bool everyKeyFrame : {true, false}) {
      SCOPED_TRACE(everyKeyFrame ? "sequence header before every key frame" : "sequence header at the start");
      std::vector<std::vector<std::uint8_t>> frames = clip->packets;
      if (!everyKeyFrame)
        for (std::size_t f = 1; f < frames.size(); ++f) {
          auto& bytes = frames[f];
          if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1 || bytes[3] != 0xB3) continue;
          // Up to the group of pictures' header that follows the sequence header and its extensions.
          for (std::size_t at = 4; at + 4 <= bytes.size(); ++at)
            if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 && bytes[at + 3] == 0xB8) {
              bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(at));
              break;
            }
        }
      Rig rig({"mpeg2", 1440, 1080, 2500, 100}, {{48000, 2, 16}}, 1);
      rig.encoded.frames = frames;
      std::uint32_t largest = 0;
      for (const auto& f : frames) largest = std::max<std::uint32_t>(largest, std::uint32_t(f.size()));
      rig.videoFormat.slotSize = largest;
      ASSERT_TRUE(rig.video.allocateBuffersWithVideoFrameSize(largest, 120));
      const std::string path = reserve(everyKeyFrame ? "proxy-runs.mov" : "proxy-runs-one-header.mov");
      ProxyMovie proxy(fourCC("apco"), 1440, 1080);
      configure(rig, proxy.movie, path, kFrames / 25.0, TimeCodeRecord({0, 0, 0, 0}), false);
      platform::media::ImageDescription hdv = rig.encoded.description;
      hdv.codecType = fourCC("hdv3");
      proxy.movie.setVideoDescriptionHandle(hdv.bytes());
      rig.writers = {&proxy.movie};
      proxy.movie.createMovieHeader();
      rig.feed(kFrames);
      stopWriter(proxy.movie, kFrames / 25.0, true);
      EXPECT_EQ(proxy.movie.recordedFrames(), std::uint64_t(kFrames));
      EXPECT_EQ(proxy.transcoder.repeatedFrames(), 0u);

      const auto pictures = lumaPictures(path, dir + "/proxy.gray", 360, 270);
      ASSERT_EQ(pictures.size(), std::size_t(kFrames));
      for (std::size_t i = 0; i < pictures.size(); ++i) {
        const double own = meanSquaredDifference(pictures[i], source[i]);
        EXPECT_GT(10 * std::log10(255.0 * 255.0 / std::max(own, 1e-9)), 30.0) << "frame " << i;
        if (i > 0) {
          EXPECT_LT(own, meanSquaredDifference(pictures[i], source[i - 1])) << "frame " << i;
        }
        if (i + 1 < source.size()) {
          EXPECT_LT(own, meanSquaredDifference(pictures[i], source[i + 1])) << "frame " << i;
        }
      }
      ::unlink(path.c_str());
    }
  }
}

// A take leaves its pool's decoders and buffers to the next take of the process: the next take,
// fed the same frames, gives the very same proxy frames, byte for byte (one pool thread, so that
// each frame's quantiser comes from the same frames before it).
TEST_F(ProxyMovieTest, ANextTakeGivesTheSameFramesWithWhatTheTakeBeforeLeft) {
  constexpr int kFrames = 40;
  const auto clip = cliptest::makeClip(dir, "hdv-again", 1440, 1080, kFrames,
                                       {"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2"});
  ASSERT_TRUE(clip);
  cpu_set_t all;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  platform::media::ImageDescription hdv;
  hdv.codecType = fourCC("hdv3");
  hdv.width = 1440;
  hdv.height = 1080;
  std::vector<std::vector<std::vector<std::uint8_t>>> takes;
  for (int take = 0; take < 3; ++take) {
    ProxyMovie proxy(fourCC("apco"), 1440, 1080);
    proxy.movie.setVideoDescriptionHandle(hdv.bytes());
    for (const auto& frame : clip->packets) proxy.transcoder.pushFrameForDecompression(frame.data(), frame.size());
    proxy.transcoder.finishFrames();
    EXPECT_EQ(proxy.transcoder.encodingThreads(), 1);
    EXPECT_EQ(proxy.transcoder.repeatedFrames(), 0u);
    takes.emplace_back();
    for (int i = 0; i < kFrames; ++i) takes.back().push_back(proxy.transcoder.proxyFrame(std::uint64_t(i)));
  }
  ::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
  for (std::size_t take = 1; take < takes.size(); ++take)
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_FALSE(takes[0][std::size_t(i)].empty()) << "frame " << i;
      EXPECT_TRUE(takes[take][std::size_t(i)] == takes[0][std::size_t(i)]) << "take " << take << ", frame " << i;
    }
}

// Frames that cannot be decoded are replaced by the previous proxy frame: the count still
// matches and every sample decodes.
TEST_F(ProxyMovieTest, UndecodableFramesRepeatThePreviousFrame) {
  Rig rig({"prores", 640, 360, 2500, 100}, {{48000, 2, 16}}, 6);
  const std::string path = reserve("damaged.mov");
  ProxyMovie proxy(fourCC("apco"), 640, 360);
  configure(rig, proxy.movie, path, 3.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {&proxy.movie};
  proxy.movie.createMovieHeader();
  rig.feed(10);
  // Three damaged frames (with the audio of their time), then good ones again.
  const std::vector<std::uint8_t> damaged(rig.videoFormat.slotSize / 2, 0x5A);
  for (int i = 0; i < 3; ++i) {
    rig.video.addVideoFrame(damaged.data(), std::uint32_t(damaged.size()));
    rig.framesFed += 1;
    for (std::size_t t = 0; t < rig.audioFormats.size(); ++t) {
      const std::uint64_t upTo = rig.samplesUpTo(t, rig.framesFed);
      auto pcm = makeAudio(rig.audioFormats[t], int(t), rig.samplesFed[t], upTo - rig.samplesFed[t]);
      rig.audio[t]->addAudioSamples(pcm.data(), std::uint32_t(pcm.size()), std::uint32_t(upTo - rig.samplesFed[t]));
      rig.samplesFed[t] = upTo;
    }
  }
  rig.feed(17);
  stopWriter(proxy.movie, 30 / 25.0, true);
  EXPECT_EQ(proxy.movie.recordedFrames(), 30u);
  EXPECT_EQ(proxy.transcoder.repeatedFrames(), 3u);
  const Decoded decoded = decodeAll(path);
  EXPECT_EQ(decoded.errors, "");
  ASSERT_EQ(decoded.frames, 30);
  // Frames 10 to 12 are frame 9 again.
  for (int i = 10; i < 13; ++i) EXPECT_EQ(decoded.hashes[std::size_t(i)], decoded.hashes[9]) << "frame " << i;
  EXPECT_NE(decoded.hashes[13], decoded.hashes[9]);
  ::unlink(path.c_str());
}

// A proxy whose writer falls behind its own ring of encoded frames keeps the take's length: the
// frame before the lost ones stands in their places, the sound stays whole, and the loss is
// reported as dropped frames.
TEST_F(ProxyMovieTest, FramesLostFromItsOwnRingAreRepeatedAndCounted) {
  DropCounter drops;
  Rig rig({"prores", 320, 180, 2500, 100}, {{48000, 2, 16}}, 100);
  const std::string path = reserve("behind.mov");
  ProxyMovie proxy(fourCC("apco"), 320, 180);
  configure(rig, proxy.movie, path, 20.0, TimeCodeRecord({0, 0, 0, 0}), false);
  proxy.movie.setDelegate(&drops);
  proxy.movie.createMovieHeader();
  // Frames reach the main ring no faster than the proxy encodes them: none is lost there.
  auto storeVideo = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (proxy.transcoder.proxyFramesStored() + 60 < i && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      rig.video.addVideoFrame(rig.frame(i).data(), std::uint32_t(rig.frame(i).size()));
    }
  };
  // The writer writes the first cycle's 25 frames and waits for their sound while 175 more are
  // encoded into its ring of 120: frames 25 to 80 are lost there.
  storeVideo(0, 30);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (proxy.movie.recordedFrames() < 25 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(proxy.movie.recordedFrames(), 25u);
  storeVideo(30, 200);
  while (proxy.transcoder.proxyFramesStored() < 200 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(proxy.transcoder.proxyFramesStored(), 200u);
  const std::uint64_t samples = rig.samplesUpTo(0, 200);
  auto pcm = makeAudio(rig.audioFormats[0], 0, 0, samples);
  rig.audio[0]->addAudioSamples(pcm.data(), std::uint32_t(pcm.size()), std::uint32_t(samples));
  stopWriter(proxy.movie, 200 / 25.0, true);
  QCoreApplication::processEvents();
  EXPECT_EQ(proxy.transcoder.repeatedFrames(), 0u);
  EXPECT_EQ(proxy.movie.repeatedLostFrames(), 56u);
  EXPECT_EQ(drops.count, 56);
  EXPECT_EQ(proxy.movie.recordedFrames(), 200u);
  const Decoded decoded = decodeAll(path);
  EXPECT_EQ(decoded.errors, "");
  ASSERT_EQ(decoded.frames, 200);
  for (int i = 25; i <= 80; ++i) EXPECT_EQ(decoded.hashes[std::size_t(i)], decoded.hashes[24]) << "frame " << i;
  EXPECT_NE(decoded.hashes[81], decoded.hashes[24]);
  EXPECT_TRUE(decodeStream(path, "0:a:0", {"-f", "s16le"}) == std::string(pcm.begin(), pcm.end()))
      << "the proxy's sound is not the whole take's";
  ::unlink(path.c_str());
}

// A proxy reference movie transcodes nothing: it describes the proxy movie's frames with the
// proxy's own description and plays them through its alias.
TEST_F(ProxyMovieTest, ReferenceMoviePlaysTheProxyWithItsDescription) {
  Rig rig({"prores", 1280, 720, 2500, 100}, {{48000, 2, 16}}, 8);
  const std::string proxyPath = reserve("proxy.mov");
  const std::string referencePath = reserve("proxy.ref");
  ProxyMovie proxy(fourCC("apco"), 1280, 720);
  configure(rig, proxy.movie, proxyPath, 2.0, TimeCodeRecord({1, 0, 0, 0}), false);
  ProxyMovie reference(fourCC("apco"), 1280, 720);
  configure(rig, reference.movie, referencePath, 2.0, TimeCodeRecord({1, 0, 0, 0}), false);
  reference.movie.setIsReferenceOnly(true);
  reference.movie.setReferenceSourcePath(proxyPath);
  reference.transcoder.setDescriptionSource(proxy.transcoder);
  rig.writers = {&proxy.movie};
  proxy.movie.createMovieHeader();
  reference.movie.createMovieHeader();
  rig.feed(35);
  stopWriter(proxy.movie, 35 / 25.0, true);
  stopWriter(reference.movie, 35 / 25.0, true);
  EXPECT_EQ(reference.movie.recordedFrames(), 0u);
  EXPECT_EQ(reference.transcoder.repeatedFrames(), 0u);
  EXPECT_EQ(reference.transcoder.compressedImageDescription(), proxy.transcoder.compressedImageDescription());

  const auto info = probe(referencePath, true);
  const auto video = videoStream(info);
  EXPECT_EQ(video["codec_tag_string"].toString().toStdString(), "apco");
  EXPECT_EQ(video["width"].toInt(), 320);
  EXPECT_EQ(video["height"].toInt(), 180);
  const Decoded viaReference = decodeAll(referencePath, true);
  const Decoded direct = decodeAll(proxyPath);
  EXPECT_EQ(viaReference.errors, "");
  EXPECT_EQ(viaReference.frames, 35);
  EXPECT_EQ(viaReference.hashes, direct.hashes);
}

// What differs in the proxy's header: the Movie Toolbox's default time scale, a 24-hour
// time-code definition that names the file's own data reference, no reel name, no track
// reference; a 16:9 flag widens the track.
TEST_F(ProxyMovieTest, HeaderDiffersAsAProxyHeaderDoes) {
  Rig rig({"prores", 720, 576, 30000, 1001}, {{48000, 2, 16}}, 4);
  const std::string path = reserve("header.mov");
  ProxyMovie proxy(fourCC("apco"), 720, 576);
  configure(rig, proxy.movie, path, 2.0, TimeCodeRecord({0, 1, 0, 2}), true);
  proxy.movie.setForced16By9(true);
  rig.writers = {&proxy.movie};
  proxy.movie.createMovieHeader();
  rig.feed(20);
  stopWriter(proxy.movie, 20 * 1001 / 30000.0, true);

  const std::string header = readFile(path, capture::kMovieHeaderAreaSize);
  const std::size_t mvhd = header.find("mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  EXPECT_EQ(be32(header, mvhd + 16), 600u);
  EXPECT_EQ(header.find("tref"), std::string::npos);
  bool found = false;
  for (std::size_t at = header.find("tmcd"); at != std::string::npos; at = header.find("tmcd", at + 4)) {
    // The sample description: six reserved bytes, then the data-reference index.
    if (at + 24 > header.size() || header.compare(at + 4, 6, std::string(6, '\0')) != 0) continue;
    found = true;
    EXPECT_EQ(std::uint8_t(header[at + 10]) << 8 | std::uint8_t(header[at + 11]), 2);
    EXPECT_EQ(be32(header, at + 16), 3u);  // drop frame and 24-hour maximum
  }
  EXPECT_TRUE(found);
  const auto info = probe(path);
  const auto tmcd = timeCodeStream(info);
  EXPECT_EQ(tmcd["tags"].toObject()["timecode"].toString().toStdString(), "00:01:00;02");
  EXPECT_FALSE(tmcd["tags"].toObject().contains("reel_name"));
  // A 288-line proxy shown 16:9 is 512 wide; the coded picture stays 360.
  EXPECT_EQ(videoStream(info)["width"].toInt(), 360);
  EXPECT_EQ(videoStream(info)["nb_frames"].toString(), "20");
  const std::size_t trak = header.find("tkhd");
  ASSERT_NE(trak, std::string::npos);
  // tkhd (version 0): the width and height in 16.16 at its end.
  EXPECT_EQ(be32(header, trak + 4 + 76), 512u << 16);
  EXPECT_EQ(be32(header, trak + 4 + 80), 288u << 16);
  ::unlink(path.c_str());
}

// The proxy keeps the source's picture shape whether it is made from the coded or the display size.
TEST_F(ProxyMovieTest, PixelShapeFollowsTheSource) {
  struct Case {
    const char* name;
    VideoFormat video;
    platform::media::PixelAspectRatio sourceAspect;
    int width, height;  // what the proxy is made from
    int proxyWidth, proxyHeight;
    const char* sampleAspect;
  };
  const Case cases[] = {
      {"1440x1080 of 4:3 pixels shown 1920x1080", {"prores", 1440, 1080, 2500, 100}, {4, 3}, 1920, 1080, 480, 270,
       "1:1"},
      {"720x576 of 16:15 pixels", {"prores", 720, 576, 2500, 100}, {16, 15}, 720, 576, 360, 288, "16:15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.video, {{48000, 2, 16}}, 2);
    rig.encoded.description.setPixelAspectRatio(c.sourceAspect);
    const std::string path = reserve(std::string("shape-") + std::to_string(c.width) + ".mov");
    ProxyMovie proxy(fourCC("apco"), c.width, c.height);
    configure(rig, proxy.movie, path, 1.0, TimeCodeRecord({0, 0, 0, 0}), false);
    rig.writers = {&proxy.movie};
    proxy.movie.createMovieHeader();
    rig.feed(10);
    stopWriter(proxy.movie, 10 / 25.0, true);
    const auto video = videoStream(probe(path));
    EXPECT_EQ(video["width"].toInt(), c.proxyWidth);
    EXPECT_EQ(video["height"].toInt(), c.proxyHeight);
    EXPECT_EQ(video["sample_aspect_ratio"].toString().toStdString(), c.sampleAspect);
    EXPECT_EQ(video["nb_frames"].toString(), "10");
    ::unlink(path.c_str());
  }
}

// Stopped before any frame arrived, a proxy writes nothing and still ends its thread.
TEST_F(ProxyMovieTest, NothingIsWrittenBeforeTheFirstFrameIsEncoded) {
  Rig rig({"prores", 640, 360, 2500, 100}, {{48000, 2, 16}}, 2);
  const std::string path = reserve("empty.mov");
  ProxyMovie proxy(fourCC("apco"), 640, 360);
  configure(rig, proxy.movie, path, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
  proxy.movie.createMovieHeader();
  stopWriter(proxy.movie, 0.0, false);
  EXPECT_EQ(proxy.movie.threadStatus(), capture::WriterThreadState::Ended);
  EXPECT_EQ(fileSize(path), 0u);
}
