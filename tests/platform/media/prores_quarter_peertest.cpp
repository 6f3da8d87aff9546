// ProRes decoded at a quarter of its size, beside FFmpeg's full decode of the same frames made by
// ffmpeg's prores_ks: each quarter-size pixel is close to the mean of the 4 × 4 pixels it stands
// for, in every profile, chroma format and field order; damaged frames give an error or grey,
// never a crash.
#include "platform/media/prores_quarter.h"
#include "support/test_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace platform::media;

namespace {

// The video packets of a movie.
std::vector<std::vector<std::uint8_t>> packetsOf(const std::string& path) {
  std::vector<std::vector<std::uint8_t>> out;
  AVFormatContext* ic = nullptr;
  if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(ic, pkt) >= 0) {
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&ic);
  return out;
}

// PSNR (10-bit) of the quarter picture's plane against the 4 × 4 means of the full picture's.
double planePsnr(const AVFrame* quarter, const AVFrame* full, int plane, int xStep) {
  double sum = 0;
  std::size_t n = 0;
  const int w = plane == 0 ? quarter->width : quarter->width / xStep;
  for (int y = 0; y < quarter->height; ++y)
    for (int x = 0; x < w; ++x) {
      double mean = 0;
      for (int dy = 0; dy < 4; ++dy) {
        const auto* line = reinterpret_cast<const std::uint16_t*>(full->data[plane] + (y * 4 + dy) * full->linesize[plane]);
        for (int dx = 0; dx < 4; ++dx) mean += line[x * 4 + dx];
      }
      mean /= 16;
      const auto* ours = reinterpret_cast<const std::uint16_t*>(quarter->data[plane] + y * quarter->linesize[plane]);
      const double d = ours[x] - mean;
      sum += d * d;
      ++n;
    }
  return n && sum > 0 ? 10 * std::log10(1023.0 * 1023.0 * double(n) / sum) : 99;
}

}  // namespace

TEST(ProResQuarter, PicturesMatchTheMeansOfFullDecodes) {
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));
  struct Case {
    const char* name;
    const char* profile;
    const char* pixels;
    const char* size;
    std::vector<std::string> extra;  // field order
    bool interlaced;
  };
  const Case cases[] = {
      {"HQ 1080p noisy", "3", "yuv422p10le", "1920x1080", {}, false},
      {"Proxy 720p", "0", "yuv422p10le", "1280x720", {}, false},
      {"4444 1080p", "4", "yuv444p10le", "1920x1080", {}, false},
      {"422 1080i top field first", "2", "yuv422p10le", "1920x1080", {"-flags", "+ildct+ilme", "-top", "1"}, true},
      {"LT 1080i bottom field first", "1", "yuv422p10le", "1920x1080", {"-flags", "+ildct+ilme", "-top", "0"}, true},
      {"HQ odd size", "3", "yuv422p10le", "1000x562", {}, false},
  };
  const std::string folder = testsupport::makeTempDir("prores-quarter");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/clip.mov";
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     std::string("testsrc2=s=") + c.size + ":r=25" +
                                         (std::string(c.name).find("noisy") != std::string::npos ? ",noise=alls=40:allf=t" : ""),
                                     "-frames:v", "3", "-c:v", "prores_ks", "-profile:v", c.profile, "-pix_fmt", c.pixels};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(path);
    const auto made = testsupport::runProgram("ffmpeg", args, 120000);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto packets = packetsOf(path);
    ASSERT_EQ(packets.size(), 3u);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PRORES);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    ProResQuarterDecoder quarter;
    FramePtr picture;
    for (const auto& bytes : packets) {
      ASSERT_EQ(quarter.decode(bytes.data(), bytes.size(), picture), status::ok);
      AVPacket* pkt = av_packet_alloc();
      av_new_packet(pkt, int(bytes.size()));
      std::copy(bytes.begin(), bytes.end(), pkt->data);
      ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
      av_packet_free(&pkt);
      FramePtr full = allocFrame();
      ASSERT_EQ(avcodec_receive_frame(ctx, full.get()), 0);
      EXPECT_EQ(picture->format, full->format);
      EXPECT_EQ(picture->width, full->width / 4);
      EXPECT_EQ(picture->height, full->height / 4);
      EXPECT_EQ(bool(picture->interlaced_frame), c.interlaced);
      const int xStep = full->format == AV_PIX_FMT_YUV444P10 ? 1 : 2;
      // Interlaced pictures are reduced field by field: compare against the frame's 4 × 4 means
      // only loosely, the fields' lines being apart.
      const double floor = c.interlaced ? 24 : 34;
      for (int plane = 0; plane < 3; ++plane) EXPECT_GT(planePsnr(picture.get(), full.get(), plane, xStep), floor) << plane;
    }
    avcodec_free_context(&ctx);

    // Damage: a cut frame, a frame whose slices are noise, a frame with a bad header. None crashes;
    // a picture that comes out has the right size.
    std::vector<std::uint8_t> cut(packets[0].begin(), packets[0].begin() + std::ptrdiff_t(packets[0].size() / 3));
    std::vector<std::uint8_t> scrambled = packets[0];
    for (std::size_t i = 400; i < scrambled.size(); i += 7) scrambled[i] ^= std::uint8_t(i * 31);
    std::vector<std::uint8_t> badHeader = packets[0];
    badHeader[4] = 'x';
    for (const auto* damaged : {&cut, &scrambled, &badHeader}) {
      FramePtr out;
      if (quarter.decode(damaged->data(), damaged->size(), out) == status::ok) {
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, picture->width);
      }
    }
    EXPECT_NE(quarter.decode(badHeader.data(), badHeader.size(), picture), status::ok);
    EXPECT_NE(quarter.decode(nullptr, 0, picture), status::ok);
  }
}
