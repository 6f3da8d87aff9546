// The video channel's preview and stills: preview sizes, the rate limit, new capture runs, the
// HDV-like long-GOP stream through the frame decoder plug-in (compared with ffmpeg's pictures of
// the same frames) and the rules for still files, read back by ffprobe.
#include "recorder/capture/engine/sg_video.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/foundation/log_sink.h"
#include "platform/media/test_pattern.h"
#include "plugin/long_gop_clip.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/engine/engine_rig.h"

using namespace capture;
namespace media = platform::media;
namespace fs = std::filesystem;

namespace {

using enginetest::LogCatcher;
using enginetest::makeTestEngine;

// Collects what the channel shows, with the number of frames decoded when it was shown.
struct View : SGVideoPreviewView {
  bool isInWindow() const override { return inWindow; }
  void setImage(const QImage& image) override {
    images.push_back(image);
    frameCounts.push_back(video ? video->frameCount() : 0);
  }
  bool inWindow = true;
  SGVideo* video = nullptr;
  std::vector<QImage> images;
  std::vector<std::uint32_t> frameCounts;
};

struct Still {
  std::string path;
  bool written = false;
};

class SGVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadFrameDecoderPlugin(FRAME_DECODER_PLUGIN_FOLDER));
    log = std::make_shared<LogCatcher>();
    platform::setLogSink(log);
    engine = makeTestEngine(&controller, clock);
    ASSERT_TRUE(engine);
    video = SGVideo::create(engine.get());
    ASSERT_TRUE(video);
    view.video = video.get();
    video->setPreviewView(&view);
    video->setStillHandler([this](const std::string& path, bool written) { stills.push_back({path, written}); });
    dir = testsupport::makeTempDir("stills");
  }
  void TearDown() override {
    video.reset();
    engine.reset();
    platform::setLogSink(nullptr);
  }
  media::VideoChannel* channel() { return engine->grabber().videoChannel(); }
  void setFormat(const char* codec, media::Rational rate, int width = 0, int height = 0) {
    ASSERT_EQ(channel()->setFormat(capture::fourCC(codec), rate, width, height), media::status::ok);
  }
  void run(double seconds) {
    for (int i = 0; i < static_cast<int>(seconds / 0.002 + 0.5); ++i) {
      clock->advance(2'000'000);
      engine->idleTimer();
    }
    QCoreApplication::processEvents();
  }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<LogCatcher> log;
  std::shared_ptr<media::VirtualClock> clock;
  SeqGrab_Controller controller;
  std::unique_ptr<SeqGrab> engine;
  std::shared_ptr<SGVideo> video;
  View view;
  std::vector<Still> stills;
  std::string dir;
};

// A clip ffmpeg makes in a codec the channel takes.
struct ClipKind {
  const char* codec;
  int width, height;
  std::vector<std::string> args;
  // What ffmpeg converts colours with where the clip states none: what the channel's
  // description states (BT.709 for high definition).
  const char* matrix = "bt709";
};
// HDV-like (through the plug-in) and XDCAM HD422-like (through the codec services) long-GOP
// streams with B-frames.
const ClipKind kHdvClip{"hdv3", 1440, 1080, cliptest::hdvArgs()};
const ClipKind kXdcamClip{
    "xd5c", 1920, 1080, {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-g", "12", "-bf", "2", "-b:v", "50M", "-aspect", "16:9"}};

QSize jpegSize(const std::vector<std::uint8_t>& bytes) {
  QImage image;
  image.loadFromData(bytes.data(), int(bytes.size()), "JPEG");
  return image.size();
}

}  // namespace

// The engine previews the test pattern in several formats and takes a still of each: previews
// 135 pixels high and stills at full size, both in the shape the picture is shown in. Anamorphic
// codecs (DV's non-square pixels, DVCPRO HD's and HDV's narrow rasters) are widened by their
// description; the DV 16:9 setting widens DV only, so a ProRes source with a 16:9 setting left
// over from an earlier DV source keeps its own shape. ffprobe reads the stills.
TEST_F(SGVideoTest, PreviewsAndStillsTakeTheShownShape) {
  struct Case {
    const char* codec;
    media::Rational rate;
    int width, height;
    bool wide;
    QSize preview, still;
  } cases[] = {
      {"2vuy", {25, 1}, 1920, 1080, false, {240, 135}, {1920, 1080}},
      {"dvc ", {30000, 1001}, 0, 0, false, {180, 135}, {640, 480}},
      {"dvc ", {30000, 1001}, 0, 0, true, {240, 135}, {853, 480}},
      {"dvcp", {25, 1}, 0, 0, false, {180, 135}, {768, 576}},
      {"dvcp", {25, 1}, 0, 0, true, {240, 135}, {1024, 576}},
      {"dvh5", {25, 1}, 0, 0, false, {240, 135}, {1920, 1080}},
      {"dvh6", {30000, 1001}, 0, 0, false, {240, 135}, {1920, 1080}},
      {"dvhq", {50, 1}, 0, 0, false, {240, 135}, {1280, 720}},
      {"hdv2", {30000, 1001}, 0, 0, false, {240, 135}, {1920, 1080}},
      {"hdv3", {25, 1}, 0, 0, false, {240, 135}, {1920, 1080}},
      {"apch", {25, 1}, 1920, 1080, true, {240, 135}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + std::string(c.wide ? " 16:9" : ""));
    setFormat(c.codec, c.rate, c.width, c.height);
    ASSERT_EQ(channel()->setWide16x9(c.wide), media::status::ok);
    view.images.clear();
    stills.clear();
    ASSERT_EQ(video->requestJPEGFrameCapture(dir, "shape", 0.8), 0);
    ASSERT_EQ(engine->startPreviewing(), 0);
    run(0.3);
    ASSERT_EQ(engine->stopPreviewing(), 0);
    EXPECT_EQ(engine->force169ForDV(), c.wide);
    ASSERT_FALSE(view.images.empty());
    EXPECT_EQ(view.images.back().size(), c.preview);
    EXPECT_EQ(jpegSize(video->lastPreviewJPEGImageData()), c.preview);
    ASSERT_EQ(stills.size(), 1u);
    ASSERT_TRUE(stills[0].written);
    const auto probe = testsupport::runProgram(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", stills[0].path});
    EXPECT_EQ(probe.out, fmt::format("mjpeg,{},{}\n", c.still.width(), c.still.height()));
    // A later run starts again at the first frame's time.
    clock->advance(1'000'000'000);
  }
  EXPECT_TRUE(log->problems().empty()) << log->problems().front();
}

// With 5 frames per second wanted at time scale 2500, frames closer than 500 units after the last
// shown one are decoded but not shown; an earlier time starts a new run, shown at once.
TEST_F(SGVideoTest, RateLimitShowsFewerFramesAndANewRunStartsOver) {
  setFormat("2vuy", {25, 1}, 64, 36);
  video->setDesiredPreviewFrameRate(5);
  std::vector<std::uint8_t> frame(64 * 36 * 2, 0x80);
  for (std::int64_t t = 100; t <= 2500; t += 100) EXPECT_EQ(video->decompressData(frame.data(), frame.size(), t), 0);
  EXPECT_EQ(video->frameCount(), 25u);
  EXPECT_EQ(view.frameCounts, (std::vector<std::uint32_t>{1, 6, 11, 16, 21}));
  EXPECT_EQ(video->decompressData(frame.data(), frame.size(), 200), 0);
  EXPECT_EQ(video->frameCount(), 1u);
  EXPECT_EQ(view.frameCounts.back(), 1u);
  // Outside a window nothing is decoded, scaled or encoded.
  view.inWindow = false;
  const auto decoded = video->decodedFrames();
  for (std::int64_t t = 300; t <= 1500; t += 100) video->decompressData(frame.data(), frame.size(), t);
  EXPECT_EQ(video->frameCount(), 14u);
  EXPECT_EQ(video->decodedFrames(), decoded);
  EXPECT_EQ(view.images.size(), 6u);
}

// A channel nobody watches keeps its frames undecoded; the remote FRAME command has the latest
// one decoded when it asks, once: long-GOP streams from their last key frame (so the picture is
// whole, not a predicted frame without its references), intra streams the latest frame alone.
// Each answer is ffmpeg's picture of a frame among the last given.
TEST_F(SGVideoTest, UnwatchedChannelDecodesOnlyWhenFrameIsAskedFor) {
  const ClipKind cases[] = {kHdvClip, kXdcamClip, {"apch", 480, 270, {"-c:v", "prores_ks", "-profile:v", "3"}, "bt601"}};
  view.inWindow = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string clipDir = testsupport::makeTempDir("clip");
    auto clip = cliptest::makeClip(clipDir, c.codec, c.width, c.height, 20, c.args);
    ASSERT_TRUE(clip);
    const auto reference = cliptest::ffmpegPictures(*clip, clipDir, 240, 135, 0, c.matrix);
    ASSERT_EQ(reference.size(), clip->packets.size());
    setFormat(c.codec, {25, 1}, c.width, c.height);
    std::uint64_t decoded = video->decodedFrames();
    std::vector<std::uint8_t> previous;
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
      const auto& p = clip->packets[i];
      // Each clip starts a new run at time 0.
      ASSERT_EQ(video->decompressData(p.data(), p.size(), std::int64_t(i) * 100), 0);
      EXPECT_EQ(video->decodedFrames(), decoded) << "a frame nobody asked for was decoded";
      // Nor is a decoder opened (its threads started) on the main thread before a picture is asked for.
      if (i < 5) {
        EXPECT_FALSE(video->hasDecoder()) << "a decoder was opened for frames nobody asked for";
      }
      if (i != 5 && i != 14 && i + 1 != clip->packets.size()) continue;
      SCOPED_TRACE(i);
      const std::vector<std::uint8_t> jpeg = video->previewJPEGOfLatestFrame();
      EXPECT_LE(video->decodedFrames() - decoded, i + 1);
      decoded = video->decodedFrames();
      // Asked again before the next frame: the same answer, nothing decoded.
      EXPECT_EQ(video->previewJPEGOfLatestFrame(), jpeg);
      EXPECT_EQ(video->decodedFrames(), decoded);
      EXPECT_NE(jpeg, previous);
      previous = jpeg;
      QImage picture;
      ASSERT_TRUE(picture.loadFromData(jpeg.data(), int(jpeg.size()), "JPEG"));
      ASSERT_EQ(picture.size(), QSize(240, 135));
      // The preview JPEG is coarse (quality 0.25): its own frame stands out from every other
      // frame by a clear margin. Long-GOP pictures come out in display order, so the latest
      // given may be a reference frame shown after the frames before it.
      std::vector<double> scores;
      for (const QImage& r : reference) scores.push_back(cliptest::psnr(picture, r));
      const std::size_t best = std::size_t(std::max_element(scores.begin(), scores.end()) - scores.begin());
      EXPECT_GE(best, i);
      EXPECT_LE(best, i + 2);
      EXPECT_GE(scores[best], 22.0);
      for (std::size_t k = 0; k < scores.size(); ++k) {
        if (k != best) EXPECT_GE(scores[best] - scores[k], 1.5) << "frame " << k;
      }
    }
  }
  EXPECT_TRUE(view.images.empty());
  EXPECT_TRUE(log->problems().empty()) << log->problems().front();
}

// Long-GOP streams made by ffmpeg (with B-frames): the HDV-like one through the plug-in, an
// XDCAM HD422-like one through the codec services. Every preview matches ffmpeg's 240 × 135
// picture of the same frame, with or without the rate limit (the limit must not starve the
// decoder of its reference frames), and a still taken mid-stream matches ffmpeg's full-size
// picture of its frame and of no other. The codec services scale bilinearly, ffmpeg bicubically:
// their previews are held to a lower bound, still far above a neighbouring frame's (about 22 dB).
TEST_F(SGVideoTest, LongGopPreviewsAndStillsMatchFfmpeg) {
  struct Case {
    ClipKind clip;
    double previewPsnr;
    int shownWidth;  // HDV's 1440 stored pixels are shown 1920 wide: so is the still
  } cases[] = {{kHdvClip, 35.0, 1920}, {kXdcamClip, 30.0, 1920}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip.codec);
    const std::string clipDir = testsupport::makeTempDir("clip");
    auto clip = cliptest::makeClip(clipDir, c.clip.codec, c.clip.width, c.clip.height, 16, c.clip.args);
    ASSERT_TRUE(clip);
    const auto reference = cliptest::ffmpegPictures(*clip, clipDir, 240, 135, 0, c.clip.matrix);
    ASSERT_EQ(reference.size(), clip->packets.size());
    const auto full = cliptest::ffmpegPictures(*clip, clipDir, c.shownWidth, c.clip.height, 13, c.clip.matrix);
    ASSERT_EQ(full.size(), 13u);
    setFormat(c.clip.codec, {25, 1});

    for (float rate : {0.0f, 5.0f}) {
      SCOPED_TRACE(rate);
      view.images.clear();
      view.frameCounts.clear();
      stills.clear();
      video->setDesiredPreviewFrameRate(rate);
      for (std::size_t i = 0; i < clip->packets.size(); ++i) {
        if (i == 12) {
          ASSERT_EQ(video->requestJPEGFrameCapture(dir, "still", 0.95), 0);
        }
        const auto& p = clip->packets[i];
        // Times start at 0 again for the second pass: a new run.
        EXPECT_EQ(video->decompressData(p.data(), p.size(), std::int64_t(i) * 100), 0);
      }
      ASSERT_FALSE(view.images.empty());
      if (rate == 0) {
        EXPECT_EQ(view.images.size(), clip->packets.size() - 1);
      } else {
        EXPECT_LE(view.images.size(), 8u);
      }
      for (std::size_t k = 0; k < view.images.size(); ++k) {
        // The picture that comes out with the n-th frame is the (n-1)-th shown (one frame late).
        const std::size_t index = view.frameCounts[k] - 2;
        SCOPED_TRACE(index);
        EXPECT_GE(cliptest::psnr(view.images[k], reference[index]), c.previewPsnr);
      }
      EXPECT_EQ(jpegSize(video->lastPreviewJPEGImageData()), QSize(240, 135));

      // The still is the picture of the frame given after the request: frame 11 in display order.
      ASSERT_EQ(stills.size(), 1u);
      EXPECT_TRUE(stills[0].written);
      EXPECT_EQ(stills[0].path, dir + "/still.jpg");
      const auto probe = testsupport::runProgram(
          "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", stills[0].path});
      EXPECT_EQ(probe.out, fmt::format("mjpeg,{},{}\n", c.shownWidth, c.clip.height));
      QImage still(QString::fromStdString(stills[0].path));
      EXPECT_GE(cliptest::psnr(still, full[11]), 30.0);
      EXPECT_LT(cliptest::psnr(still, full[12]), 30.0);
    }
  }
  EXPECT_TRUE(log->problems().empty()) << log->problems().front();
}

// Previews convert colours with the matrix the stream states, else the one the channel's
// description states (BT.709 for these high-definition codes): BT.709 clips with and without
// tags, through the plug-in (HDV) and through the codec services (XDCAM HD422), against ffmpeg's
// pictures of the same frames scaled as each road scales (the plug-in bicubically, the codec
// services bilinearly).
TEST_F(SGVideoTest, PreviewColoursAreTheStreamsOrTheDescriptions) {
  const std::vector<std::string> tags = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  struct Case {
    ClipKind clip;
    bool tagged;
    const char* flags;
  } cases[] = {{kHdvClip, true, ""}, {kHdvClip, false, ""}, {kXdcamClip, true, "bilinear"}, {kXdcamClip, false, "bilinear"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clip.codec) + (c.tagged ? " tagged" : " untagged"));
    const std::string clipDir = testsupport::makeTempDir("colours");
    std::vector<std::string> args = c.clip.args;
    if (c.tagged) args.insert(args.end(), tags.begin(), tags.end());
    auto clip = cliptest::makeClip(clipDir, c.clip.codec, c.clip.width, c.clip.height, 6, args);
    ASSERT_TRUE(clip);
    const auto reference = cliptest::ffmpegPictures(*clip, clipDir, 240, 135, 0, "bt709", c.flags);
    ASSERT_EQ(reference.size(), clip->packets.size());
    setFormat(c.clip.codec, {25, 1});
    view.images.clear();
    view.frameCounts.clear();
    for (std::size_t i = 0; i < clip->packets.size(); ++i) {
      const auto& p = clip->packets[i];
      EXPECT_EQ(video->decompressData(p.data(), p.size(), std::int64_t(i) * 100), 0);
    }
    ASSERT_EQ(view.images.size(), clip->packets.size() - 1);
    for (std::size_t k = 0; k < view.images.size(); ++k)
      EXPECT_GE(cliptest::psnr(view.images[k], reference[view.frameCounts[k] - 2]), 40.0) << "picture " << k;
  }
}

// Without the plug-in, HDV frames give no preview; a still asked for is reported as failed and
// nothing is written.
TEST_F(SGVideoTest, WithoutThePlugInHdvShowsNothingAndAStillFails) {
  unloadFrameDecoderPlugin();
  setFormat("hdv3", {25, 1});
  ASSERT_EQ(video->requestJPEGFrameCapture(dir, "still", 0.5), 0);
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.3);
  engine->stopPreviewing();
  EXPECT_TRUE(view.images.empty());
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_FALSE(stills[0].written);
  EXPECT_TRUE(filesIn(dir).empty());
  ASSERT_EQ(log->problems().size(), 1u);
  EXPECT_NE(log->problems()[0].find("still.jpg"), std::string::npos);
}

// What a still request accepts, and where the file goes.
TEST_F(SGVideoTest, StillNamesAndFolders) {
  fs::create_directory(dir + "/taken.jpg");
  struct Case {
    std::string folder, name;
    std::int32_t result;
  } cases[] = {
      {dir, "", kStillBadName},         {dir, ".", kStillBadName},
      {dir, "..", kStillBadName},       {dir, "../escape", kStillBadName},
      {dir, "a/b", kStillBadName},      {"relative", "x", kStillBadName},
      {dir, std::string(241, 'n'), kStillBadName},
      {dir, "taken", kStillCannotReplace},  // a folder stands at taken.jpg
      {dir + "/missing", "x", kStillCannotReplace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video->requestJPEGFrameCapture(c.folder, c.name, 0.5), c.result);
    EXPECT_FALSE(video->needsFullSizeJPEGFrame());
  }
  EXPECT_EQ(video->captureJPEGFrameAtPath("nofolder", 0.5), kStillBadName);
  EXPECT_EQ(video->captureJPEGFrameAtPath(dir + "/taken", 0.5), kStillCannotReplace);
}

TEST_F(SGVideoTest, StillIsWrittenWhenTheNextFrameComesAndReplacesOnlyWhenComplete) {
  setFormat("2vuy", {25, 1}, 64, 36);
  // An existing file and a link to a file outside the folder: both are replaced, the link's
  // target is left alone.
  const std::string outside = testsupport::makeTempDir("outside") + "/target";
  { QFile f(QString::fromStdString(outside)); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("keep"); }
  { QFile f(QString::fromStdString(dir + "/old.jpg")); ASSERT_TRUE(f.open(QIODevice::WriteOnly)); f.write("old"); }
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/link.jpg").c_str()), 0);

  for (const char* name : {"new", "old", "link"}) {
    SCOPED_TRACE(name);
    stills.clear();
    ASSERT_EQ(video->captureJPEGFrameAtPath(dir + "/" + name, 0.8), 0);
    // Nothing is written while nothing is captured.
    EXPECT_TRUE(stills.empty());
    ASSERT_EQ(engine->startPreviewing(), 0);
    run(0.1);
    engine->stopPreviewing();
    clock->advance(1'000'000'000);
    ASSERT_EQ(stills.size(), 1u);
    EXPECT_TRUE(stills[0].written);
    struct stat st {};
    ASSERT_EQ(::lstat(stills[0].path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    QImage image(QString::fromStdString(stills[0].path));
    EXPECT_EQ(image.size(), QSize(64, 36));
  }
  QFile target(QString::fromStdString(outside));
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), "keep");
  // No temporary file stays behind.
  EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"link.jpg", "new.jpg", "old.jpg"}));
  EXPECT_TRUE(log->problems().empty());

  // The folder goes away before the frame comes: nothing is written anywhere, the failure is
  // logged and told.
  const std::string gone = testsupport::makeTempDir("gone");
  stills.clear();
  ASSERT_EQ(video->requestJPEGFrameCapture(gone, "lost", 0.8), 0);
  fs::remove(gone);
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.1);
  engine->stopPreviewing();
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_FALSE(stills[0].written);
  EXPECT_FALSE(fs::exists(gone));
  ASSERT_EQ(log->problems().size(), 1u);
}
