// The frame decoder plug-in, loaded as the recorder loads it, decoding streams made by ffmpeg and
// compared picture by picture with ffmpeg's own decoding.
#include <gtest/gtest.h>

#include <QPluginLoader>

#include "platform/media/descriptions.h"
#include "plugin/frame_decoder_interface.h"
#include "plugin/long_gop_clip.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/sg_video.h"

namespace media = platform::media;
using framedecoder::VideoToolboxDecompressor;

namespace {

// Serialises an ImageDescription that carries only the codec's four-character code and the size;
// width and height are narrowed to int16.
std::vector<std::uint8_t> descriptionOf(std::string_view codec, int width, int height) {
  media::ImageDescription d;
  d.codecType = capture::fourCC(codec);
  d.width = std::int16_t(width);
  d.height = std::int16_t(height);
  return d.bytes();
}

// The plug-in is loaded once per suite. plugIn returns the currently loaded bundle, which is null
// after an unload, so every test depends on the plug-in being loaded again at the end of the first
// test.
class FrameDecoderPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(capture::loadFrameDecoderPlugin(FRAME_DECODER_PLUGIN_FOLDER)); }
  framedecoder::FrameDecoderPluginInterface* plugIn() { return capture::videoToolboxDecompressorBundle(); }
};

}  // namespace

TEST_F(FrameDecoderPluginTest, LoadsOnlyByAbsoluteFolderAndDeclaresItsInterface) {
  ASSERT_NE(plugIn(), nullptr);
  EXPECT_EQ(plugIn()->interfaceVersion(), framedecoder::kInterfaceVersion);
  QPluginLoader loader(QString(FRAME_DECODER_PLUGIN_FOLDER) + "/" + framedecoder::kPluginFileName);
  const QJsonObject meta = loader.metaData();
  // The IID and the bundle identifier are read from the plug-in file's own metadata, without
  // relying on the already-loaded instance.
  EXPECT_EQ(meta.value("IID").toString().toStdString(), FrameDecoderPluginInterface_iid);
  EXPECT_EQ(meta.value("MetaData").toObject().value("bundleIdentifier").toString().toStdString(),
            framedecoder::kBundleIdentifier);
  // Loading again keeps the one loaded; a relative or empty folder is refused.
  EXPECT_TRUE(capture::loadFrameDecoderPlugin(FRAME_DECODER_PLUGIN_FOLDER));
  capture::unloadFrameDecoderPlugin();
  EXPECT_EQ(plugIn(), nullptr);
  // A relative folder and an existing but empty absolute folder both fail, and neither leaves a
  // plug-in loaded.
  EXPECT_FALSE(capture::loadFrameDecoderPlugin("."));
  EXPECT_FALSE(capture::loadFrameDecoderPlugin(testsupport::makeTempDir("empty")));
  EXPECT_EQ(plugIn(), nullptr);
  // Loads the plug-in again so the later tests in the suite have it.
  ASSERT_TRUE(capture::loadFrameDecoderPlugin(FRAME_DECODER_PLUGIN_FOLDER));
}

TEST_F(FrameDecoderPluginTest, FormatMappingAndOutputSize) {
  struct Case {
    const char* codec;
    int width;
    bool session;
    int widthAfter;  // the description's width once the decoder is made
  } cases[] = {
      {"hdv2", 1920, true, 1440}, {"xdv7", 1920, true, 1440}, {"hdv1", 1920, true, 1280}, {"hdva", 1440, true, 1280},
      {"apcn", 1920, true, 1920}, {"ap4h", 1280, true, 1280}, {"avc1", 1920, false, 1920}, {"xd5c", 1920, false, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    // createDecompressor may rewrite the description in place, so the width is read back from
    // bytes afterwards. For example, "hdv2" at 1920 becomes 1440, and "hdv1" at 1920 becomes 1280.
    auto bytes = descriptionOf(c.codec, c.width, 1080);
    // Destination sizes are given as floats, and the fractional part is dropped: 240.9 by 135
    // gives 240 by 135.
    auto decoder = plugIn()->createDecompressor(bytes.data(), bytes.size(), 240.9f, 135.0f);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->hasSession(), c.session);
    EXPECT_EQ(media::ImageDescription::fromBytes(bytes)->width, c.widthAfter);
    EXPECT_EQ(decoder->destinationWidth(), 240);
    EXPECT_EQ(decoder->destinationHeight(), 135);
    // A codec without a session returns no picture for a frame, and has nothing to finish.
    if (!c.session) {
      const std::uint8_t frame[64] = {0, 0, 1, 0xB3};
      EXPECT_EQ(decoder->decompressBlockBuffer(frame, sizeof frame), nullptr);
      EXPECT_FALSE(decoder->finishDelayedFrames());
    }
  }
  // Too short to name a format: no decoder at all.
  std::uint8_t shortDescription[8] = {};
  // Eight bytes are too short to name a format, so createDecompressor returns null instead of a
  // decoder without a session.
  EXPECT_EQ(plugIn()->createDecompressor(shortDescription, sizeof shortDescription, 240, 135), nullptr);
}

TEST_F(FrameDecoderPluginTest, LongGopMpeg2GivesEveryPictureInDisplayOrder) {
  const std::string dir = testsupport::makeTempDir("hdv");
  // The clip has 26 frames, one packet each. The ffmpeg reference is made at the same 240x135
  // destination size.
  auto clip = cliptest::makeClip(dir, "hdv", 1440, 1080, 26, cliptest::hdvArgs());
  ASSERT_TRUE(clip);
  ASSERT_EQ(clip->packets.size(), 26u);
  // The clip states no colours: high definition is BT.709.
  const auto reference = cliptest::ffmpegPictures(*clip, dir, 240, 135, 0, "bt709");
  ASSERT_EQ(reference.size(), 26u);

  auto bytes = descriptionOf("hdv3", 1440, 1080);
  auto decoder = plugIn()->createDecompressor(bytes.data(), bytes.size(), 240, 135);
  ASSERT_TRUE(decoder && decoder->hasSession());
  std::vector<QImage> pictures;
  const QImage* previous = nullptr;
  for (const auto& packet : clip->packets) {
    const QImage* image = decoder->decompressBlockBuffer(packet.data(), packet.size());
    // hasPicture is false while the decoder is still holding frames back for reordering; those
    // packets give nothing to compare.
    if (!decoder->hasPicture()) continue;
    ASSERT_NE(image, nullptr);
    // The decoder keeps one image object and refills it.
    if (previous) {
      EXPECT_EQ(image, previous);
    }
    previous = image;
    pictures.push_back(image->copy());
  }
  // One frame is held back until the sequence ends.
  EXPECT_EQ(pictures.size(), 25u);
  ASSERT_TRUE(decoder->finishDelayedFrames());
  pictures.push_back(decoder->pictureOfSize(240, 135));
  ASSERT_EQ(pictures.size(), reference.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(i);
    // The pictures are compared by index, so the decoder's output order must match ffmpeg's
    // display order, and each picture must reach at least 35 dB PSNR.
    EXPECT_GE(cliptest::psnr(pictures[i], reference[i]), 35.0);
  }
  // After the drain the decoder takes a new sequence.
  const QImage* again = decoder->decompressBlockBuffer(clip->packets[0].data(), clip->packets[0].size());
  EXPECT_FALSE(decoder->hasPicture());
  EXPECT_EQ(again, previous);  // the previous picture stays the answer until a new one comes
}

// Colours are converted with the matrix the stream states, else the one the description states,
// else BT.709 (high definition): against ffmpeg's pictures of the same frames with the same
// matrix, at the coded size (no scaling between them).
TEST_F(FrameDecoderPluginTest, ColoursFollowTheStreamThenTheDescriptionThenHighDefinition) {
  // Each case pairs the colour tags written into the stream with the matrix put in the
  // description, and the matrix ffmpeg must use to make the matching reference.
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // what the stream states
    int describedMatrix;            // what the description states (0: nothing)
    const char* matrix;             // what ffmpeg is told where the stream states nothing
  } cases[] = {
      {"stream BT.709", {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"}, 0, "bt709"},
      {"stream BT.601 over a BT.709 description", {"-colorspace", "smpte170m"}, 1, "bt709"},
      {"nothing stated", {}, 0, "bt709"},
      {"description BT.601", {}, 6, "bt601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testsupport::makeTempDir("colours");
    std::vector<std::string> args = cliptest::hdvArgs();
    args.insert(args.end(), c.tags.begin(), c.tags.end());
    auto clip = cliptest::makeClip(dir, "hdv", 1440, 1080, 4, args);
    ASSERT_TRUE(clip);
    // Reference pictures are made at the coded size, 1440x1080, so no scaling can account for a
    // difference.
    const auto reference = cliptest::ffmpegPictures(*clip, dir, 1440, 1080, 0, c.matrix);
    ASSERT_EQ(reference.size(), 4u);
    media::ImageDescription d;
    d.codecType = capture::fourCC("hdv3");
    d.width = 1440;
    d.height = 1080;
    // Colour parameters are written only when the case gives a matrix, so the cases with 0 carry
    // no colour parameters at all.
    if (c.describedMatrix) d.setColorParameters({1, 1, std::uint16_t(c.describedMatrix)});
    auto bytes = d.bytes();
    auto decoder = plugIn()->createDecompressor(bytes.data(), bytes.size(), 1440, 1080);
    ASSERT_TRUE(decoder && decoder->hasSession());
    std::vector<QImage> pictures;
    for (const auto& packet : clip->packets) {
      const QImage* image = decoder->decompressBlockBuffer(packet.data(), packet.size());
      // A picture is kept only when the decoder reports one and also returns an image.
      if (decoder->hasPicture() && image) pictures.push_back(image->copy());
    }
    // The drain is counted only if it gives a held-back frame.
    if (decoder->finishDelayedFrames()) pictures.push_back(decoder->pictureOfSize(1440, 1080));
    ASSERT_EQ(pictures.size(), reference.size());
    // The bar is 40 dB here, higher than the 35 dB used for the scaled comparisons.
    for (std::size_t i = 0; i < pictures.size(); ++i) EXPECT_GE(cliptest::psnr(pictures[i], reference[i]), 40.0) << i;
  }
}

// Each ProRes packet gives its picture at once, with none held back, so picture i is compared with
// reference i directly.
TEST_F(FrameDecoderPluginTest, ProResIsDecodedAsItself) {
  const std::string dir = testsupport::makeTempDir("prores");
  auto clip = cliptest::makeClip(dir, "prores", 320, 180, 3, {"-c:v", "prores_ks", "-profile:v", "2"});
  ASSERT_TRUE(clip);
  const auto reference = cliptest::ffmpegPictures(*clip, dir, 320, 180);
  ASSERT_EQ(reference.size(), 3u);
  auto bytes = descriptionOf("apcn", 320, 180);
  auto decoder = plugIn()->createDecompressor(bytes.data(), bytes.size(), 320, 180);
  ASSERT_TRUE(decoder && decoder->hasSession());
  for (std::size_t i = 0; i < clip->packets.size(); ++i) {
    const QImage* image = decoder->decompressBlockBuffer(clip->packets[i].data(), clip->packets[i].size());
    ASSERT_NE(image, nullptr);
    EXPECT_GE(cliptest::psnr(*image, reference[i]), 35.0);
  }
}

TEST_F(FrameDecoderPluginTest, DamagedInputAnswersNothingAndTheNextSequenceDecodes) {
  const std::string dir = testsupport::makeTempDir("damaged");
  auto clip = cliptest::makeClip(dir, "hdv", 1440, 1080, 4, cliptest::hdvArgs());
  ASSERT_TRUE(clip);
  auto bytes = descriptionOf("hdv2", 1440, 1080);
  auto decoder = plugIn()->createDecompressor(bytes.data(), bytes.size(), 240, 135);
  ASSERT_TRUE(decoder && decoder->hasSession());
  // No data at all returns null.
  EXPECT_EQ(decoder->decompressBlockBuffer(nullptr, 0), nullptr);
  std::vector<std::uint8_t> noise(5000);
  // The noise is deterministic, so every run feeds the decoder the same bytes.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(i * 7919u >> 3);
  decoder->decompressBlockBuffer(noise.data(), noise.size());  // no crash, no exception
  // The first 100 bytes of a real packet make a truncated frame.
  std::vector<std::uint8_t> cut(clip->packets[0].begin(), clip->packets[0].begin() + 100);
  decoder->decompressBlockBuffer(cut.data(), cut.size());
  int pictures = 0;
  for (const auto& packet : clip->packets) {
    decoder->decompressBlockBuffer(packet.data(), packet.size());
    pictures += decoder->hasPicture() ? 1 : 0;
  }
  if (decoder->finishDelayedFrames()) ++pictures;
  // After the noise and the cut packet, decoding the whole 4-frame clip must still yield at least
  // 3 pictures, counting one from the drain.
  EXPECT_GE(pictures, 3);
}
