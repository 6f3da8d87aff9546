// Every encoder's frames, written into a short QuickTime file with libavformat, read back by
// ffprobe with the right codec tag, raster and aspect ratio; the decoder reads them back too.
#include "platform/media/codec.h"
#include "platform/media/grabber.h"
#include "platform/media/media_log.h"
#include "platform/media/test_pattern.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QPainter>
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>

using namespace platform::media;

namespace {

QImage testPicture(int w, int h, int n) {
  QImage img(w, h, QImage::Format_RGB32);
  const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
  QPainter p(&img);
  for (int i = 0; i < 7; ++i) p.fillRect(i * w / 7, 0, w / 7 + 1, h, bars[i]);
  p.fillRect(n * 8 % w, h / 2, 16, 16, Qt::black);
  return img;
}

// Writes the compressed frames into a QuickTime movie with the codec tag of the format.
bool writeMovie(const std::string& path, FrameEncoder& enc,
                const std::vector<std::vector<std::uint8_t>>& frames) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mov", path.c_str()) < 0) return false;
  oc->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;  // keep our codec tag
  AVStream* st = avformat_new_stream(oc, nullptr);
  avcodec_parameters_from_context(st->codecpar, enc.context());
  st->codecpar->codec_tag = ffmpegTag(enc.format().codec);
  st->time_base = AVRational{int(enc.format().frameRate.den), int(enc.format().frameRate.num)};
  st->sample_aspect_ratio = enc.context()->sample_aspect_ratio;
  bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
            avformat_write_header(oc, nullptr) >= 0;
  for (std::size_t i = 0; ok && i < frames.size(); ++i) {
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, int(frames[i].size()));
    std::memcpy(pkt->data, frames[i].data(), frames[i].size());
    pkt->stream_index = 0;
    pkt->pts = pkt->dts = av_rescale_q(std::int64_t(i), enc.context()->time_base, st->time_base);
    pkt->duration = av_rescale_q(1, enc.context()->time_base, st->time_base);
    pkt->flags |= AV_PKT_FLAG_KEY;
    ok = av_write_frame(oc, pkt) >= 0;
    av_packet_free(&pkt);
  }
  if (ok) ok = av_write_trailer(oc) >= 0;
  avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

std::string reduced(std::int64_t a, std::int64_t b) {
  const auto g = std::gcd(a, b);
  return std::to_string(a / g) + ":" + std::to_string(b / g);
}

QJsonObject probeFirstStream(const std::string& path) {
  auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray()[0].toObject();
}

}  // namespace

TEST(Codec, EveryEncoderMakesMoviesThatFfprobeReads) {
  ASSERT_TRUE(testsupport::haveProgram("ffprobe"));
  const auto dir = testsupport::makeTempDir("codec");
  const auto codecs = encodableCodecs();
  ASSERT_GE(codecs.size(), 50u);
  for (FourCC code : codecs) {
    SCOPED_TRACE(fourCCString(code));
    auto format = videoFormatFor(code, {25, 1}, 320, 240);
    ASSERT_TRUE(format);
    Status err = 0;
    auto enc = FrameEncoder::create(*format, &err, 2);
    ASSERT_TRUE(enc) << err;
    std::vector<std::vector<std::uint8_t>> frames;
    const int count = 4;
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(enc->encode(testPicture(format->width, format->height, i), frames), status::ok);
    ASSERT_EQ(enc->flush(frames), status::ok);
    ASSERT_EQ(frames.size(), std::size_t(count));
    const auto bound = maxCompressedSize(code, format->width, format->height);
    for (const auto& f : frames) EXPECT_LE(f.size(), bound);

    // The decoder takes the frames in order and gives every picture back at its raster.
    auto dec = FrameDecoder::create(code, format->width, format->height, 2);
    ASSERT_TRUE(dec);
    int pictures = 0;
    for (const auto& f : frames) {
      ASSERT_EQ(dec->decode(f.data(), f.size()), status::ok);
      if (dec->hasPicture()) {
        ++pictures;
        EXPECT_EQ(dec->picture()->width, format->width);
        EXPECT_FALSE(dec->pictureAsImage(240, 135).isNull());
      }
    }
    EXPECT_GE(pictures, count - 1);

    const auto path = dir + "/" + fourCCString(code) + ".mov";
    ASSERT_TRUE(writeMovie(path, *enc, frames));
    auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto stream = QJsonDocument::fromJson(QByteArray::fromStdString(r.out))
                            .object()["streams"].toArray()[0].toObject();
    EXPECT_EQ(stream["codec_tag_string"].toString().toStdString(), fourCCString(code));
    EXPECT_EQ(stream["width"].toInt(), format->width);
    EXPECT_EQ(stream["height"].toInt(), format->height);
    EXPECT_EQ(stream["display_aspect_ratio"].toString().toStdString(),
              reduced(std::int64_t(format->width) * format->pixelAspect.num,
                      std::int64_t(format->height) * format->pixelAspect.den));
  }
}

TEST(Codec, StandardDefinitionDVCarriesItsWideFlag) {
  for (const char* code : {"dvc ", "dvcp", "dv5p"}) {
    SCOPED_TRACE(code);
    for (bool wide : {false, true}) {
      auto format = videoFormatFor(fourCC(reinterpret_cast<const char(&)[5]>(*code)), {}, 0, 0, wide);
      ASSERT_TRUE(format);
      auto enc = FrameEncoder::create(*format);
      ASSERT_TRUE(enc);
      std::vector<std::vector<std::uint8_t>> frames;
      ASSERT_EQ(enc->encode(testPicture(720, 576, 0), frames), status::ok);
      ASSERT_EQ(frames.size(), 1u);
      ASSERT_EQ(frames[0].size(), maxCompressedSize(format->codec, 720, 480));
      EXPECT_EQ(frames[0][455], wide ? 0xCA : 0xC8);
    }
  }
}

TEST(Codec, SizesOfFixedRastersAndUnknownCodes) {
  EXPECT_EQ(maxCompressedSize(fourCC("dvc "), 0, 0), 120000u);
  EXPECT_EQ(maxCompressedSize(fourCC("dvcp"), 0, 0), 144000u);
  EXPECT_EQ(maxCompressedSize(fourCC("dv5n"), 0, 0), 240000u);
  EXPECT_EQ(maxCompressedSize(fourCC("dv5p"), 0, 0), 288000u);
  EXPECT_EQ(maxCompressedSize(fourCC("dvh5"), 0, 0), 576000u);
  EXPECT_EQ(maxCompressedSize(fourCC("2vuy"), 1920, 1080), 1920u * 1080 * 2);
  EXPECT_EQ(maxCompressedSize(fourCC("v210"), 1920, 1080), 5120u * 1080);
  EXPECT_EQ(maxCompressedSize(fourCC("avc1"), 1920, 1080), 0u);
  EXPECT_FALSE(videoFormatFor(fourCC("avc1")));
  EXPECT_FALSE(FrameEncoder::create(VideoFormat{fourCC("apcn"), 0, 0}));
}

// Pictures of white noise: the hardest content there is for an intra codec.
QImage noisePicture(int w, int h, std::uint32_t seed) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 random(seed);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = 0xFF000000u | (random() & 0xFFFFFFu);
  }
  return img;
}

// A ProRes slot, which a take's file spends on every frame, holds at least the profile's
// published data rate (1920 x 1080 at 29.97 frames a second, scaled by the pixels of a frame)
// and at most 1.2 times it, at every size the recorder writes: full quality and the proxies
// of a quarter (high definition) or half (standard definition) of it.
TEST(Codec, ProResSlotsStayNearThePublishedDataRates) {
  struct Profile { FourCC code; double megabits, most; };
  const Profile profiles[] = {{fourCC("apco"), 45, 1.2},  {fourCC("apcs"), 102, 1.2}, {fourCC("apcn"), 147, 1.2},
                              {fourCC("apch"), 220, 1.2}, {fourCC("ap4h"), 330, 1.2}};
  const std::pair<int, int> sizes[] = {{1920, 1080}, {1280, 720}, {720, 486}, {720, 576},
                                       {480, 270},   {320, 180},  {360, 243}, {360, 288}};
  for (const auto& p : profiles)
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(fourCCString(p.code) + " " + std::to_string(w) + "x" + std::to_string(h));
      const double rate = p.megabits * 1e6 / 8 * 1001 / 30000 * w * h / (1920.0 * 1080.0);
      const double slot = double(maxCompressedSize(p.code, w, h));
      EXPECT_GE(slot, rate);
      EXPECT_LE(slot, p.most * rate);
      EXPECT_NEAR(double(proresNominalFrameBytes(p.code, w, h)), rate, 1.0);
    }
}

// The slot of every ProRes profile follows its published data rate: at most 1.25 times the
// largest frame ffmpeg's prores_ks makes of noisy pictures at that profile and size, and our
// encoder keeps every frame of those pictures within it (a second, smaller encode where the
// first comes out larger); the frames still decode.
TEST(Codec, ProResFramesStayWithinASlotOfTheProfilesRate) {
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));
  struct Case { FourCC code; const char* profile; const char* pixels; int w, h; };
  const Case cases[] = {
      {fourCC("apco"), "0", "yuv422p10le", 480, 270},
      {fourCC("apcs"), "1", "yuv422p10le", 1280, 720},  {fourCC("apcn"), "2", "yuv422p10le", 720, 486},
      {fourCC("apch"), "3", "yuv422p10le", 1920, 1080}, {fourCC("apch"), "3", "yuv422p10le", 64, 36},
      {fourCC("ap4h"), "4", "yuv444p10le", 1920, 1080}, {fourCC("ap4h"), "4", "yuv444p10le", 1280, 720},
  };
  constexpr int kFrames = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCCString(c.code) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const FourCC code = c.code;
    std::vector<QImage> pictures;
    std::string raw;
    for (int i = 0; i < kFrames; ++i) {
      pictures.push_back(noisePicture(c.w, c.h, std::uint32_t(i + 1)));
      raw.append(reinterpret_cast<const char*>(pictures.back().constBits()), pictures.back().sizeInBytes());
    }
    const auto r = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                   std::to_string(c.w) + "x" + std::to_string(c.h), "-r", "25", "-i", "-", "-c:v", "prores_ks",
                   "-profile:v", c.profile, "-pix_fmt", c.pixels, "-f", "framecrc", "-"},
        120000, raw);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::size_t theirs = 0;
    for (const auto& line : QString::fromStdString(r.out).split('\n'))
      if (line.startsWith("0,")) theirs = std::max<std::size_t>(theirs, line.split(',')[4].trimmed().toULongLong());
    ASSERT_GT(theirs, 0u);

    const std::size_t bound = maxCompressedSize(code, c.w, c.h);
    EXPECT_LE(double(bound), 1.25 * double(theirs)) << "theirs " << theirs;

    auto format = videoFormatFor(code, {25, 1}, c.w, c.h);
    ASSERT_TRUE(format);
    // The encoder's own search for quantisers, and one quantiser a frame chosen from the frames
    // before (which starts at the finest and must come down to the slot on the first frame).
    for (const bool fromHistory : {false, true}) {
      SCOPED_TRACE(fromHistory ? "quantiser from history" : "encoder's own rate");
      EncoderTuning tuning;
      tuning.quantiserFromHistory = fromHistory;
      auto enc = FrameEncoder::create(*format, nullptr, 2, tuning);
      ASSERT_TRUE(enc);
      std::vector<std::vector<std::uint8_t>> frames;
      for (const auto& picture : pictures) ASSERT_EQ(enc->encode(picture, frames), status::ok);
      ASSERT_EQ(frames.size(), std::size_t(kFrames));
      auto dec = FrameDecoder::create(code, c.w, c.h, 2);
      ASSERT_TRUE(dec);
      for (const auto& f : frames) {
        EXPECT_LE(f.size(), bound);
        EXPECT_GT(f.size(), bound / 2) << "noise fills most of the slot";
        ASSERT_EQ(dec->decode(f.data(), f.size()), status::ok);
        EXPECT_TRUE(dec->hasPicture());
      }
    }
  }
}

// Raw 10-bit pictures that ffmpeg makes of a lavfi source: `frames` of them, in `pixels`.
std::string lavfiPictures(const std::string& source, const char* pixels, int frames) {
  const auto r = testsupport::runProgram("ffmpeg", {"-v", "error", "-nostdin", "-f", "lavfi", "-i", source, "-frames:v",
                                                    std::to_string(frames), "-pix_fmt", pixels, "-f", "rawvideo", "-"});
  return r.exitCode == 0 ? r.out : std::string();
}

// A 10-bit picture read from raw planes, one after the other.
FramePtr pictureOf(const std::string& raw, AVPixelFormat pixels, int w, int h) {
  FramePtr f = allocFrame();
  f->format = pixels;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  const int chromaWidth = pixels == AV_PIX_FMT_YUV444P10LE ? w : w / 2;
  std::size_t at = 0;
  for (int plane = 0; plane < 3; ++plane) {
    const std::size_t line = std::size_t(plane == 0 ? w : chromaWidth) * 2;
    for (int y = 0; y < h; ++y, at += line) {
      if (at + line > raw.size()) return nullptr;
      std::memcpy(f->data[plane] + std::ptrdiff_t(y) * f->linesize[plane], raw.data() + at, line);
    }
  }
  return f;
}

// The PSNR of a decoded picture against its 10-bit source, over the samples of Y, Cb and Cr
// (FFmpeg's decoder gives 4:4:4 ProRes as 12-bit samples).
double psnrOf(const AVFrame* decoded, const AVFrame* source) {
  const int chromaWidth = source->format == AV_PIX_FMT_YUV444P10LE ? source->width : source->width / 2;
  const int shift = decoded->format == AV_PIX_FMT_YUV444P12LE ? 2 : 0;
  double squares = 0, samples = 0;
  for (int plane = 0; plane < 3; ++plane)
    for (int y = 0; y < source->height; ++y) {
      const auto* a = reinterpret_cast<const std::uint16_t*>(decoded->data[plane] + std::ptrdiff_t(y) * decoded->linesize[plane]);
      const auto* b = reinterpret_cast<const std::uint16_t*>(source->data[plane] + std::ptrdiff_t(y) * source->linesize[plane]);
      for (int x = 0; x < (plane == 0 ? source->width : chromaWidth); ++x, ++samples)
        squares += double(int(a[x]) - (int(b[x]) << shift)) * double(int(a[x]) - (int(b[x]) << shift));
    }
  const double peak = double((1023 << shift) | ((1 << shift) - 1));
  return squares == 0 ? 99.0 : 10 * std::log10(peak * peak * samples / squares);
}

// ProRes's encoder caps the bits of each row of slices at its bits a block, so a picture whose
// detail sits in some rows (ffmpeg's test pattern) comes out far below its slot at the slot's
// own bits a block. Our frames of it are as good as prores_ks's at its most bits a block, whose
// frame still fits the slot. A noisy picture after it still fits, and a few frames of the clean
// picture after that are as good again.
TEST(Codec, ProResFramesOfCleanPicturesSpendTheirSlot) {
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));
  struct Case { FourCC code; const char* profile; const char* pixelName; AVPixelFormat pixels; int w, h; };
  const Case cases[] = {{fourCC("apch"), "3", "yuv422p10le", AV_PIX_FMT_YUV422P10LE, 1920, 1080},
                        {fourCC("apcn"), "2", "yuv422p10le", AV_PIX_FMT_YUV422P10LE, 720, 486},
                        {fourCC("ap4h"), "4", "yuv444p10le", AV_PIX_FMT_YUV444P10LE, 1280, 720}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(fourCCString(c.code) + " " + size);
    const std::string clean = lavfiPictures("testsrc2=s=" + size, c.pixelName, 1);
    const std::string noisy = lavfiPictures("testsrc2=s=" + size + ",noise=alls=60:allf=t", c.pixelName, 1);
    const FramePtr cleanPicture = pictureOf(clean, c.pixels, c.w, c.h), noisyPicture = pictureOf(noisy, c.pixels, c.w, c.h);
    ASSERT_TRUE(cleanPicture && noisyPicture);
    const std::size_t slot = maxCompressedSize(c.code, c.w, c.h);

    const auto r = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", c.pixelName, "-s", size, "-r", "25", "-i",
                   "-", "-c:v", "prores_ks", "-profile:v", c.profile, "-bits_per_mb", "8192", "-f", "rawvideo", "-"},
        120000, clean);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_LE(r.out.size(), slot) << "prores_ks's frame at its most bits a block fits the slot";
    auto dec = FrameDecoder::create(c.code, c.w, c.h, 2);
    ASSERT_TRUE(dec);
    ASSERT_EQ(dec->decode(reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size()), status::ok);
    ASSERT_TRUE(dec->hasPicture());
    const double theirs = psnrOf(dec->picture(), cleanPicture.get());

    auto format = videoFormatFor(c.code, {25, 1}, c.w, c.h);
    ASSERT_TRUE(format);
    auto enc = FrameEncoder::create(*format, nullptr, 2);
    ASSERT_TRUE(enc);
    std::vector<std::vector<std::uint8_t>> frames;
    const AVFrame* take[] = {cleanPicture.get(), noisyPicture.get(), noisyPicture.get(),
                             cleanPicture.get(), cleanPicture.get(), cleanPicture.get()};
    for (const AVFrame* picture : take) ASSERT_EQ(enc->encodeFrame(picture, frames), status::ok);
    ASSERT_EQ(frames.size(), std::size(take));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_LE(frames[i].size(), slot);
      ASSERT_EQ(dec->decode(frames[i].data(), frames[i].size()), status::ok);
      ASSERT_TRUE(dec->hasPicture());
      if (take[i] == noisyPicture.get()) {
        EXPECT_GT(frames[i].size(), slot / 2) << "noise fills most of the slot";
      } else if (i == 0 || i + 1 == frames.size()) {
        EXPECT_GE(psnrOf(dec->picture(), cleanPicture.get()), theirs - 0.5)
            << frames[i].size() << " bytes, prores_ks " << r.out.size() << " bytes";
      }
    }
  }
}

// ProRes frames of raw pictures by ffmpeg's prores_ks at `bitsPerBlock`, one a picture.
std::vector<std::string> proresKsFrames(const std::string& raw, const std::string& size, const char* profile,
                                        int bitsPerBlock) {
  const auto r = testsupport::runProgram(
      "ffmpeg", {"-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "yuv422p10le", "-s", size, "-r", "25", "-i", "-",
                 "-c:v", "prores_ks", "-profile:v", profile, "-bits_per_mb", std::to_string(bitsPerBlock), "-f", "rawvideo",
                 "-"},
      120000, raw);
  std::vector<std::string> frames;
  // Each frame begins with its own length.
  for (std::size_t at = 0; r.exitCode == 0 && at + 4 <= r.out.size();) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(r.out.data() + at);
    const std::size_t length = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
    if (length < 8 || at + length > r.out.size()) return {};
    frames.push_back(r.out.substr(at, length));
    at += length;
  }
  return frames;
}

// A moving clean picture whose frames at the encoder's most bits a block vary by a few per cent
// about its slot: ffmpeg's test pattern at 360 x 243 in ProRes 422 HQ, whose fourth frame alone
// is too large at the most. A recording of it, the pictures coming round again and again, settles
// within half a second at caps as good as prores_ks's at the most bits a block at which every
// one of its frames fits: the last round's frames together within 0.5 dB of prores_ks's.
TEST(Codec, ProResFramesOfAMovingPictureSettleAtTheMostThatFits) {
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));
  constexpr int kW = 360, kH = 243, kPictures = 4, kRounds = 9;
  const std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  const std::string raw =
      lavfiPictures("testsrc2=s=360x244,format=yuv422p10le,crop=360:243:0:0", "yuv422p10le", kPictures);
  const std::size_t pictureBytes = std::size_t(kW) * kH * 2 * 2;
  ASSERT_EQ(raw.size(), pictureBytes * kPictures);
  std::vector<FramePtr> pictures;
  for (int i = 0; i < kPictures; ++i) {
    pictures.push_back(pictureOf(raw.substr(std::size_t(i) * pictureBytes, pictureBytes), AV_PIX_FMT_YUV422P10LE, kW, kH));
    ASSERT_TRUE(pictures.back());
  }
  const std::size_t slot = maxCompressedSize(fourCC("apch"), kW, kH);
  const auto largest = [](const std::vector<std::string>& frames) {
    std::size_t most = 0;
    for (const auto& f : frames) most = std::max(most, f.size());
    return most;
  };
  ASSERT_GT(largest(proresKsFrames(raw, size, "3", 8192)), slot) << "a frame too large at the most bits a block";
  // prores_ks given the slot: the most bits a block at which its largest frame fits.
  int low = 128, high = 8192;
  while (high - low > 1) {
    const int mid = (low + high) / 2;
    const auto frames = proresKsFrames(raw, size, "3", mid);
    ASSERT_EQ(frames.size(), std::size_t(kPictures));
    (largest(frames) <= slot ? low : high) = mid;
  }
  const auto theirs = proresKsFrames(raw, size, "3", low);
  ASSERT_EQ(theirs.size(), std::size_t(kPictures));

  auto format = videoFormatFor(fourCC("apch"), {60000, 1001}, kW, kH);
  ASSERT_TRUE(format);
  auto enc = FrameEncoder::create(*format, nullptr, 2);
  ASSERT_TRUE(enc);
  std::vector<std::vector<std::uint8_t>> frames;
  for (int round = 0; round < kRounds; ++round)
    for (const auto& picture : pictures) ASSERT_EQ(enc->encodeFrame(picture.get(), frames), status::ok);
  ASSERT_EQ(frames.size(), std::size_t(kPictures * kRounds));
  auto dec = FrameDecoder::create(fourCC("apch"), kW, kH, 2);
  ASSERT_TRUE(dec);
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_LE(frames[i].size(), slot) << "frame " << i;
  // The PSNR of the frames of a round together: that of their mean squared error.
  double oursError = 0, theirError = 0;
  const auto errorOf = [&](const std::uint8_t* frame, std::size_t bytes, int i) {
    EXPECT_EQ(dec->decode(frame, bytes), status::ok);
    return dec->hasPicture() ? std::pow(10.0, -psnrOf(dec->picture(), pictures[std::size_t(i)].get()) / 10) : 1.0;
  };
  std::string sizes;
  for (int i = 0; i < kPictures; ++i) {
    const auto& ours = frames[frames.size() - kPictures + std::size_t(i)];
    const auto& their = theirs[std::size_t(i)];
    oursError += errorOf(ours.data(), ours.size(), i) / kPictures;
    theirError += errorOf(reinterpret_cast<const std::uint8_t*>(their.data()), their.size(), i) / kPictures;
    sizes += " " + std::to_string(ours.size()) + "/" + std::to_string(their.size());
  }
  EXPECT_GE(-10 * std::log10(oursError), -10 * std::log10(theirError) - 0.5)
      << "prores_ks at " << low << " bits a block; bytes of each picture, ours/theirs:" << sizes;
}

// Pictures whose frames exceed a ProRes Proxy slot even at the coarsest quantisers: one-pixel
// binary patterns (ffmpeg's cellauto) and full-scale noise made at the small sizes a proxy or
// a small source is recorded at. The take keeps every frame: such a frame is recorded from a
// softened copy of its picture, within its slot, and decodes; the take's log says so once. The
// ordinary pictures of the same take, which fit, are not softened: a take of them alone logs
// nothing and gives the same frames.
TEST(Codec, ProResFramesOfPicturesBeyondTheCoarsestQuantiserAreKeptSoftened) {
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));
  // Our own lines (FFmpeg's encoder warns once when it grows its buffer for such a picture).
  std::vector<std::string> lines;
  setLogFunction([&](std::string_view line) {
    if (!line.starts_with("FFmpeg:")) lines.emplace_back(line);
  });
  struct Size { int w, h; };
  for (const Size size : {Size{360, 243}, Size{320, 180}, Size{480, 270}}) {
    const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h);
    SCOPED_TRACE("apco " + name);
    // testsrc2 and cellauto make pictures of even heights: an odd one is cut from the next.
    const std::string cut = ",format=yuv422p10le,crop=" + std::to_string(size.w) + ":" + std::to_string(size.h) + ":0:0";
    const std::string even = std::to_string(size.w) + "x" + std::to_string(size.h + size.h % 2);
    const std::string ordinary = lavfiPictures("testsrc2=s=" + even + cut, "yuv422p10le", 1);
    const std::string pattern = lavfiPictures("cellauto=s=" + even + ":rule=30" + cut, "yuv422p10le", 1);
    const FramePtr ordinaryPicture = pictureOf(ordinary, AV_PIX_FMT_YUV422P10LE, size.w, size.h);
    const FramePtr patternPicture = pictureOf(pattern, AV_PIX_FMT_YUV422P10LE, size.w, size.h);
    ASSERT_TRUE(ordinaryPicture && patternPicture);
    const QImage noise = noisePicture(size.w, size.h, 7);
    auto format = videoFormatFor(fourCC("apco"), {30000, 1001}, size.w, size.h);
    ASSERT_TRUE(format);
    const std::size_t slot = maxCompressedSize(fourCC("apco"), size.w, size.h);
    for (const bool fromHistory : {false, true}) {
      SCOPED_TRACE(fromHistory ? "quantiser from history" : "encoder's own rate");
      EncoderTuning tuning;
      tuning.quantiserFromHistory = fromHistory;
      std::vector<std::vector<std::uint8_t>> alone;
      auto plain = FrameEncoder::create(*format, nullptr, 2, tuning);
      ASSERT_TRUE(plain);
      lines.clear();
      for (int i = 0; i < 2; ++i) ASSERT_EQ(plain->encodeFrame(ordinaryPicture.get(), alone), status::ok);
      EXPECT_TRUE(lines.empty()) << lines.front();

      auto enc = FrameEncoder::create(*format, nullptr, 2, tuning);
      ASSERT_TRUE(enc);
      std::vector<std::vector<std::uint8_t>> frames;
      ASSERT_EQ(enc->encodeFrame(ordinaryPicture.get(), frames), status::ok);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(enc->encodeFrame(patternPicture.get(), frames), status::ok) << "frame " << frames.size();
        EXPECT_EQ(enc->encode(noise, frames), status::ok) << "frame " << frames.size();
      }
      ASSERT_EQ(frames.size(), 5u) << "every frame of the take is kept";
      EXPECT_EQ(frames.front(), alone.front());
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      EXPECT_NE(lines.front().find("recorded softened"), std::string::npos) << lines.front();
      auto dec = FrameDecoder::create(fourCC("apco"), size.w, size.h, 2);
      ASSERT_TRUE(dec);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_LE(frames[i].size(), slot);
        ASSERT_EQ(dec->decode(frames[i].data(), frames[i].size()), status::ok);
        EXPECT_TRUE(dec->hasPicture());
      }
    }
  }
  setLogFunction({});
}

// IMX is coded at a fixed rate: the encoder pads a frame of a plain picture with stuffing up to
// the frame's share of it. Encoded on one thread, as asked or as a machine (or a container) with
// one core gives it by default, every frame of colour bars still comes out, fills its share and
// decodes.
TEST(Codec, ImxFramesOfPlainPicturesOnOneThread) {
  constexpr int kFrames = 4;
  for (const char* name : {"mx3n", "mx3p", "mx4n", "mx4p", "mx5n", "mx5p"})
    for (const bool oneCore : {false, true}) {
      SCOPED_TRACE(std::string(name) + (oneCore ? ", default threads on one core" : ", one thread"));
      const FourCC code = fourCC(*reinterpret_cast<const char(*)[5]>(name));
      auto format = videoFormatFor(code, {}, 0, 0);
      ASSERT_TRUE(format);
      std::optional<testsupport::OnOneProcessor> pin;
      if (oneCore) {
        pin.emplace();
        ASSERT_TRUE(pin->pinned());
      }
      auto enc = FrameEncoder::create(*format, nullptr, oneCore ? 0 : 1);
      std::vector<std::vector<std::uint8_t>> frames;
      bool encoded = enc != nullptr;
      for (int i = 0; encoded && i < kFrames; ++i)
        encoded = enc->encode(testPicture(format->width, format->height, i), frames) == status::ok;
      encoded = encoded && enc->flush(frames) == status::ok;
      if (oneCore) {
        ASSERT_TRUE(pin->release());
      }
      ASSERT_TRUE(encoded);
      ASSERT_EQ(frames.size(), std::size_t(kFrames));
      const std::size_t bound = maxCompressedSize(code, format->width, format->height);
      auto dec = FrameDecoder::create(code, format->width, format->height, 1);
      ASSERT_TRUE(dec);
      int pictures = 0;
      for (const auto& f : frames) {
        EXPECT_LE(f.size(), bound);
        // (The first frame starts from a decoder buffer three quarters full.)
        if (&f != &frames.front()) {
          EXPECT_GT(f.size(), bound * 9 / 10) << "stuffing fills the frame";
        }
        ASSERT_EQ(dec->decode(f.data(), f.size()), status::ok);
        if (dec->hasPicture()) ++pictures;
      }
      while (dec->drain()) ++pictures;
      EXPECT_EQ(pictures, kFrames);
    }
}

TEST(Codec, JpegOfAPicture) {
  auto bytes = encodeJPEG(testPicture(64, 48, 0), 0.5);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes.back(), 0xD9);
}

// The test pattern's own frames, as the grabber delivers them, make movies that ffprobe reads
// with the codec's tag, raster and aspect ratio, and that ffmpeg decodes without an error.
TEST(Codec, TestPatternFramesMakeMoviesThatFfprobeReads) {
  ASSERT_TRUE(testsupport::haveProgram("ffprobe"));
  const auto dir = testsupport::makeTempDir("pattern");
  auto clock = std::make_shared<VirtualClock>();
  GrabberOptions options;
  options.clock = clock;
  options.useALSA = options.useV4L2 = false;
  auto grabber = Grabber::create(options);
  Channel* c = nullptr;
  ASSERT_EQ(grabber->newChannel(kVideoChannelType, &c), status::ok);
  auto* video = static_cast<VideoChannel*>(c);
  video->setUsage(usage::record);
  std::vector<std::vector<std::uint8_t>> frames;
  grabber->setDataCallback([&](Channel&, const std::uint8_t* data, std::size_t size, std::int64_t) {
    frames.emplace_back(data, data + size);
    return std::int16_t(0);
  });
  for (const char* name : {"dvcp", "dvh5", "apch", "ap4h", "hdv3", "xd5c", "mx5p", "v210", "jpeg", "mp4v"}) {
    SCOPED_TRACE(name);
    const FourCC code = fourCC(*reinterpret_cast<const char(*)[5]>(name));
    ASSERT_EQ(video->setFormat(code, {25, 1}, 320, 180), status::ok);
    frames.clear();
    ASSERT_EQ(grabber->startRecord(), status::ok);
    clock->advanceSeconds(1.1);
    grabber->idle();
    grabber->stop();
    ASSERT_GE(frames.size(), 26u);
    auto enc = FrameEncoder::create(video->format());  // the codec parameters of the file
    ASSERT_TRUE(enc);
    const auto path = dir + "/" + name + ".mov";
    ASSERT_TRUE(writeMovie(path, *enc, frames));
    const auto stream = probeFirstStream(path);
    const auto& f = video->format();
    EXPECT_EQ(stream["codec_tag_string"].toString().toStdString(), fourCCString(code));
    EXPECT_EQ(stream["width"].toInt(), f.width);
    EXPECT_EQ(stream["height"].toInt(), f.height);
    EXPECT_EQ(stream["display_aspect_ratio"].toString().toStdString(),
              reduced(std::int64_t(f.width) * f.pixelAspect.num, std::int64_t(f.height) * f.pixelAspect.den));
    auto decode = testsupport::runProgram("ffmpeg", {"-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    // (Long-GOP frames stand in the file in decoding order with plain time stamps: the null
    // muxer's remark on them is not a decoding error.)
    EXPECT_EQ(decode.err.find("rror while decoding"), std::string::npos) << decode.err;
    EXPECT_EQ(decode.err.find("concealing"), std::string::npos) << decode.err;
  }
}

// Pictures are coded in the colours their sample description states (BT.709 for high
// definition, BT.601 for standard definition): ffmpeg, told that matrix, gets the colours back.
TEST(Codec, PicturesAreCodedInTheColoursTheirDescriptionStates) {
  if (!testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const std::string dir = testsupport::makeTempDir("colours");
  const QColor bars[] = {QColor(191, 191, 191), QColor(191, 191, 0), QColor(0, 191, 191), QColor(0, 191, 0),
                         QColor(191, 0, 191),   QColor(191, 0, 0),   QColor(0, 0, 191)};
  struct Case {
    const char* code;
    const char* extension;  // of the elementary stream ffmpeg reads
    const char* matrix;     // what the description states
  } cases[] = {{"hdv3", "m2v", "bt709"}, {"xd5c", "m2v", "bt709"}, {"dvcp", "dv", "bt601"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto format = videoFormatFor(fourCC(*reinterpret_cast<const char(*)[5]>(c.code)));
    ASSERT_TRUE(format);
    EXPECT_EQ(colourCodingOf(*format).matrix, std::string(c.matrix) == "bt709" ? 1 : 6);
    QImage picture(format->width, format->height, QImage::Format_RGB32);
    QPainter painter(&picture);
    for (int i = 0; i < 7; ++i)
      painter.fillRect(i * format->width / 7, 0, (i + 1) * format->width / 7 - i * format->width / 7, format->height, bars[i]);
    painter.end();
    auto encoder = FrameEncoder::create(*format);
    ASSERT_TRUE(encoder);
    std::vector<std::vector<std::uint8_t>> frames;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(encoder->encode(picture, frames), status::ok);
    ASSERT_EQ(encoder->flush(frames), status::ok);
    const std::string stream = dir + "/" + c.code + "." + c.extension;
    {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    }
    const int w = format->width, h = format->height;
    const auto rgb = testsupport::runProgram(
        "ffmpeg", {"-v", "error", "-i", stream, "-frames:v", "1", "-vf", std::string("scale=in_color_matrix=") + c.matrix,
                   "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
    ASSERT_EQ(rgb.exitCode, 0) << rgb.err;
    ASSERT_GE(rgb.out.size(), std::size_t(w) * h * 3);
    for (int i = 0; i < 7; ++i) {
      const std::size_t at = (std::size_t(h / 2) * w + std::size_t((2 * i + 1) * w / 14)) * 3;
      const auto value = [&](int k) { return int(std::uint8_t(rgb.out[at + std::size_t(k)])); };
      EXPECT_NEAR(value(0), bars[i].red(), 6) << "bar " << i;
      EXPECT_NEAR(value(1), bars[i].green(), 6) << "bar " << i;
      EXPECT_NEAR(value(2), bars[i].blue(), 6) << "bar " << i;
    }
  }
}
