#include "platform/media/codec.h"

#include "platform/media/media_log.h"
#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform::media {
namespace {

// One codec the layer encodes: which FFmpeg encoder and how it is set up.
struct CodecEntry {
  FourCC code;
  AVCodecID id;
  const char* encoder;
  AVPixelFormat pix;
  // Fixed raster (0: free size) and rate (0: free rate).
  int width, height;
  Rational rate;
  bool interlaced, topFieldFirst;
  Rational aspect;             // pixel aspect of the fixed raster; free sizes use 1:1
  std::int64_t bitRate;        // long-GOP and intra MPEG-2; 0 elsewhere
  int gop;                     // 0: every frame intra
  int maxBFrames;
  const char* proresProfile;   // prores_ks "profile"
  std::size_t vbvBytes;        // MPEG-2: the decoder buffer, which bounds a frame
};

constexpr Rational r2997{30000, 1001}, r25{25, 1}, r2398{24000, 1001}, r5994{60000, 1001}, r50{50, 1};
constexpr Rational sq{1, 1}, a43{4, 3}, a32{3, 2};

const std::vector<CodecEntry>& codecTable() {
  static const std::vector<CodecEntry> table = {
      // Uncompressed
      {fourCC("2vuy"), AV_CODEC_ID_RAWVIDEO, "rawvideo", AV_PIX_FMT_UYVY422, 0, 0, {}, false, true, sq, 0, 0, 0, nullptr, 0},
      {fourCC("v210"), AV_CODEC_ID_V210, "v210", AV_PIX_FMT_YUV422P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, nullptr, 0},
      {fourCC("r210"), AV_CODEC_ID_R210, "r210", AV_PIX_FMT_GBRP10LE, 0, 0, {}, false, true, sq, 0, 0, 0, nullptr, 0},
      {fourCC("raw "), AV_CODEC_ID_RAWVIDEO, "rawvideo", AV_PIX_FMT_RGB24, 0, 0, {}, false, true, sq, 0, 0, 0, nullptr, 0},
      // DV, DVCPRO, DVCPRO50 (standard definition, bottom field first)
      {fourCC("dvc "), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV411P, 720, 480, r2997, true, false, {8, 9}, 0, 0, 0, nullptr, 0},
      {fourCC("dvcp"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV420P, 720, 576, r25, true, false, {16, 15}, 0, 0, 0, nullptr, 0},
      {fourCC("dvpp"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV411P, 720, 576, r25, true, false, {16, 15}, 0, 0, 0, nullptr, 0},
      {fourCC("dv5n"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 720, 480, r2997, true, false, {8, 9}, 0, 0, 0, nullptr, 0},
      {fourCC("dv5p"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 720, 576, r25, true, false, {16, 15}, 0, 0, 0, nullptr, 0},
      // DVCPRO HD
      {fourCC("dvh5"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 1440, 1080, r25, true, true, a43, 0, 0, 0, nullptr, 0},
      {fourCC("dvh6"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 1280, 1080, r2997, true, true, a32, 0, 0, 0, nullptr, 0},
      {fourCC("dvh2"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 1440, 1080, r25, false, true, a43, 0, 0, 0, nullptr, 0},
      {fourCC("dvh3"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 1280, 1080, r2997, false, true, a32, 0, 0, 0, nullptr, 0},
      {fourCC("dvhp"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 960, 720, r5994, false, true, a43, 0, 0, 0, nullptr, 0},
      {fourCC("dvhq"), AV_CODEC_ID_DVVIDEO, "dvvideo", AV_PIX_FMT_YUV422P, 960, 720, r50, false, true, a43, 0, 0, 0, nullptr, 0},
      // ProRes
      {fourCC("apco"), AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV422P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, "proxy", 0},
      {fourCC("apcs"), AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV422P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, "lt", 0},
      {fourCC("apcn"), AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV422P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, "standard", 0},
      {fourCC("apch"), AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV422P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, "hq", 0},
      {fourCC("ap4h"), AV_CODEC_ID_PRORES, "prores_ks", AV_PIX_FMT_YUV444P10LE, 0, 0, {}, false, true, sq, 0, 0, 0, "4444", 0},
      // HDV (MPEG-2 long GOP, 4:2:0)
      {fourCC("hdv1"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r2997, false, true, sq, 19'000'000, 6, 2, nullptr, 204800},
      {fourCC("hdv2"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2997, true, true, a43, 25'000'000, 15, 2, nullptr, 240640},
      {fourCC("hdv3"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r25, true, true, a43, 25'000'000, 12, 2, nullptr, 327680},
      {fourCC("hdv4"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r2398, false, true, sq, 19'000'000, 6, 2, nullptr, 327680},
      {fourCC("hdv5"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r25, false, true, sq, 19'000'000, 6, 2, nullptr, 340000},
      {fourCC("hdv6"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2398, false, true, a43, 25'000'000, 12, 2, nullptr, 327680},
      {fourCC("hdv7"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r25, false, true, a43, 25'000'000, 12, 2, nullptr, 240640},
      {fourCC("hdv8"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2997, false, true, a43, 25'000'000, 15, 2, nullptr, 204800},
      {fourCC("hdv9"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r5994, false, true, sq, 19'000'000, 12, 2, nullptr, 102400},
      {fourCC("hdva"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r50, false, true, sq, 19'000'000, 12, 2, nullptr, 122880},
      // XDCAM HD (1440 × 1080, 4:2:0) and XDCAM EX (1280 × 720 and 1920 × 1080, 4:2:0)
      {fourCC("xdv1"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r2997, false, true, sq, 35'000'000, 15, 2, nullptr, 204800},
      {fourCC("xdv2"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2997, true, true, a43, 35'000'000, 15, 2, nullptr, 240640},
      {fourCC("xdv3"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r25, true, true, a43, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdv4"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r2398, false, true, sq, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdv5"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r25, false, true, sq, 35'000'000, 12, 2, nullptr, 340000},
      {fourCC("xdv6"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2398, false, true, a43, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdv7"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r25, false, true, a43, 35'000'000, 12, 2, nullptr, 240640},
      {fourCC("xdv8"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1440, 1080, r2997, false, true, a43, 35'000'000, 15, 2, nullptr, 204800},
      {fourCC("xdv9"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r5994, false, true, sq, 35'000'000, 12, 2, nullptr, 102400},
      {fourCC("xdva"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1280, 720, r50, false, true, sq, 35'000'000, 12, 2, nullptr, 122880},
      {fourCC("xdvb"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1920, 1080, r2997, true, true, sq, 35'000'000, 15, 2, nullptr, 299520},
      {fourCC("xdvc"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1920, 1080, r25, true, true, sq, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdvd"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1920, 1080, r2398, false, true, sq, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdve"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1920, 1080, r25, false, true, sq, 35'000'000, 12, 2, nullptr, 327680},
      {fourCC("xdvf"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV420P, 1920, 1080, r2997, false, true, sq, 35'000'000, 15, 2, nullptr, 204800},
      // XDCAM HD422 (4:2:2, 50 Mb/s)
      {fourCC("xd59"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1280, 720, r5994, false, true, sq, 50'000'000, 12, 2, nullptr, 136192},
      {fourCC("xd5a"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1280, 720, r50, false, true, sq, 50'000'000, 12, 2, nullptr, 163840},
      {fourCC("xd5b"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1920, 1080, r2997, true, true, sq, 50'000'000, 15, 2, nullptr, 480000},
      {fourCC("xd5c"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1920, 1080, r25, true, true, sq, 50'000'000, 12, 2, nullptr, 480000},
      {fourCC("xd5d"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1920, 1080, r2398, false, true, sq, 50'000'000, 12, 2, nullptr, 480000},
      {fourCC("xd5e"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1920, 1080, r25, false, true, sq, 50'000'000, 12, 2, nullptr, 312320},
      {fourCC("xd5f"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 1920, 1080, r2997, false, true, sq, 50'000'000, 15, 2, nullptr, 276480},
      // IMX (MPEG-2 4:2:2 intra, with the 32 lines above the picture)
      {fourCC("mx3n"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 512, r2997, true, true, {10, 11}, 30'000'000, 0, 0, nullptr, 125440},
      {fourCC("mx3p"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 608, r25, true, true, {59, 54}, 30'000'000, 0, 0, nullptr, 150528},
      {fourCC("mx4n"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 512, r2997, true, true, {10, 11}, 40'000'000, 0, 0, nullptr, 166912},
      {fourCC("mx4p"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 608, r25, true, true, {59, 54}, 40'000'000, 0, 0, nullptr, 200192},
      {fourCC("mx5n"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 512, r2997, true, true, {10, 11}, 50'000'000, 0, 0, nullptr, 208896},
      {fourCC("mx5p"), AV_CODEC_ID_MPEG2VIDEO, "mpeg2video", AV_PIX_FMT_YUV422P, 720, 608, r25, true, true, {59, 54}, 50'000'000, 0, 0, nullptr, 250368},
      // Photo-JPEG and MPEG-4 (the proxy codec)
      {fourCC("jpeg"), AV_CODEC_ID_MJPEG, "mjpeg", AV_PIX_FMT_YUVJ422P, 0, 0, {}, false, true, sq, 0, 0, 0, nullptr, 0},
      {fourCC("mp4v"), AV_CODEC_ID_MPEG4, "mpeg4", AV_PIX_FMT_YUV420P, 0, 0, {}, false, true, sq, 4'000'000, 12, 0, nullptr, 0},
  };
  return table;
}

const CodecEntry* findEntry(FourCC code) {
  if (code == fourCC("2Vuy")) code = fourCC("2vuy");
  for (const auto& e : codecTable())
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

unsigned ffmpegTag(FourCC code) { return __builtin_bswap32(code); }

namespace {

bool isDV(const CodecEntry& e) { return e.id == AV_CODEC_ID_DVVIDEO; }

// ProRes data rates. The published rate of each profile is a budget of bits per 16 × 16 block
// of the picture that depends on the raster: standard definition (up to 1,620 blocks), 720-line
// (2,700), 1080-line (6,075) and larger rasters spend fewer bits per block. 1080 HQ at 29.97
// frames a second comes to 8,160 blocks × 950 bits, about 232 Mb/s.
struct ProResRate {
  FourCC code;
  int bitsPerBlock[4];
};
constexpr std::size_t kProResRasterBlocks[3] = {1620, 2700, 6075};
constexpr ProResRate kProResRates[] = {
    {fourCC("apco"), {300, 242, 220, 194}},    {fourCC("apcs"), {720, 560, 490, 440}},
    {fourCC("apcn"), {1050, 808, 710, 632}},   {fourCC("apch"), {1566, 1216, 1070, 950}},
    {fourCC("ap4h"), {2350, 1828, 1600, 1425}},
};
// Room above the budget for pictures on which an encoder spends more than the nominal rate.
constexpr double kProResHeadroom = 1.10;

int proresBitsPerBlock(FourCC code, std::size_t blocks) {
  std::size_t band = 0;
  while (band < std::size(kProResRasterBlocks) && blocks > kProResRasterBlocks[band]) ++band;
  for (const auto& r : kProResRates)
    if (r.code == code) return r.bitsPerBlock[band];
  return 0;
}

// The largest ProRes frame of a profile at a size: the frame and picture headers, each slice's
// index entry and header (slices of at most eight blocks, split in powers of two at the end of
// a row), and the profile's bits for every block, with headroom.
std::size_t proresFrameBound(FourCC code, std::size_t width, std::size_t height) {
  const std::size_t blocksWide = (width + 15) / 16, blocksHigh = (height + 15) / 16;
  const std::size_t blocks = blocksWide * blocksHigh;
  const std::size_t slices = blocksHigh * (blocksWide / 8 + std::size_t(__builtin_popcountll(blocksWide % 8)));
  constexpr std::size_t kFrameHeader = 8 + 20 + 128, kPictureHeaders = 2 * 8, kPerSlice = 2 + 8;
  const std::size_t budget = kFrameHeader + kPictureHeaders + slices * kPerSlice +
                             (blocks * std::size_t(proresBitsPerBlock(code, blocks)) + 7) / 8;
  return std::size_t(double(budget) * kProResHeadroom + 0.5);
}

}  // namespace

std::size_t proresNominalFrameBytes(FourCC codec, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  const std::size_t blocks = std::size_t((width + 15) / 16) * std::size_t((height + 15) / 16);
  return blocks * std::size_t(proresBitsPerBlock(codec, blocks)) / 8;
}

namespace {

std::string avError(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

void ffmpegLogCallback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  thread_local int printPrefix = 1;
  thread_local std::string pending;
  char line[1024];
  va_list copy;
  va_copy(copy, args);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &printPrefix);
  va_end(copy);
  pending += line;
  if (!pending.empty() && pending.back() == '\n') {
    pending.pop_back();
    std::string escaped;
    for (unsigned char c : pending) {
      if (c < 0x20 || c == 0x7F) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        escaped += hex;
      } else {
        escaped += char(c);
      }
    }
    log("FFmpeg: " + escaped);
    pending.clear();
  }
}

}  // namespace

std::vector<FourCC> encodableCodecs() {
  std::vector<FourCC> out;
  for (const auto& e : codecTable())
    if (avcodec_find_encoder_by_name(e.encoder)) out.push_back(e.code);
  return out;
}

bool canEncode(FourCC codec) {
  const auto* e = findEntry(codec);
  return e && avcodec_find_encoder_by_name(e->encoder);
}

bool canDecode(FourCC codec) {
  const auto* e = findEntry(codec);
  return e && avcodec_find_decoder(e->id);
}

bool isIntraOnly(FourCC codec) {
  const auto* e = findEntry(codec);
  return e && e->gop == 0;
}

ColourCoding colourCodingOf(const VideoFormat& format) {
  if (isHighDefinition(format.height)) return {1, 1, 1};
  const bool pal = format.frameRate == Rational{25, 1} || format.frameRate == Rational{50, 1};
  return {std::uint16_t(pal ? 5 : 6), 1, 6};
}

bool isLongGop(FourCC codec) {
  const auto* e = findEntry(codec);
  return e && e->gop > 0;
}

std::optional<VideoFormat> videoFormatFor(FourCC codec, Rational frameRate, std::int32_t width,
                                          std::int32_t height, bool wide16x9) {
  const auto* e = findEntry(codec);
  if (!e || !avcodec_find_encoder_by_name(e->encoder)) return std::nullopt;
  VideoFormat f;
  f.codec = e->code;
  if (e->width) {
    f.width = e->width;
    f.height = e->height;
    f.frameRate = e->rate;
    f.interlaced = e->interlaced;
    f.topFieldFirst = e->topFieldFirst;
    f.pixelAspect = e->aspect;
    if (wide16x9 && isDV(*e) && e->width == 720)
      f.pixelAspect = e->height == 480 ? Rational{32, 27} : Rational{64, 45};
  } else {
    f.width = width > 0 ? width : 1920;
    f.height = height > 0 ? height : 1080;
    if (frameRate.num <= 0 || frameRate.den <= 0) return std::nullopt;
    f.frameRate = frameRate;
  }
  if (f.width <= 0 || f.height <= 0 || f.width > 8192 || f.height > 8192) return std::nullopt;
  return f;
}

std::size_t maxCompressedSize(FourCC codec, std::int32_t width, std::int32_t height) {
  const auto* e = findEntry(codec);
  if (!e || !avcodec_find_encoder_by_name(e->encoder)) return 0;
  if (e->width) {
    width = e->width;
    height = e->height;
  }
  if (width <= 0 || height <= 0) return 0;
  const std::size_t w = std::size_t(width), h = std::size_t(height);
  if (isDV(*e)) {
    // A DV frame has the fixed size of its profile.
    const bool ntsc = e->rate == r2997 && e->height <= 480;
    if (e->width == 720) {
      const std::size_t dv25 = ntsc ? 120000 : 144000;
      return e->pix == AV_PIX_FMT_YUV422P ? 2 * dv25 : dv25;
    }
    if (e->height == 1080) return e->rate == r25 ? 576000 : 480000;
    return e->rate == r50 ? 288000 : 240000;  // 720p: 50 or 59.94
  }
  switch (e->id) {
    case AV_CODEC_ID_RAWVIDEO:
      return e->pix == AV_PIX_FMT_UYVY422 ? w * h * 2 : w * h * 3;
    case AV_CODEC_ID_V210:
      return (w + 47) / 48 * 128 * h;
    case AV_CODEC_ID_R210:
      return (w + 63) / 64 * 64 * 4 * h;
    case AV_CODEC_ID_PRORES:
      // The encoder keeps every frame within this (FrameEncoder).
      return proresFrameBound(e->code, w, h);
    case AV_CODEC_ID_MPEG2VIDEO:
      return e->vbvBytes;
    default:  // JPEG, MPEG-4: an intra frame of hard content stays within 3 bytes a pixel
      return w * h * 3 + 65536;
  }
}

void routeFFmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpegLogCallback);
  });
}

void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }
FramePtr allocFrame() { return FramePtr(av_frame_alloc()); }

// ---------------------------------------------------------------------------------------------
// Encoder

namespace {

// Opens an encoder context for the format with the codec's own set-up; `smallerBits` > 0 opens
// the smaller ProRes encode instead: the proxy profile's quantisation, which drops the finest
// detail, at that many bits per block; `quantiser` > 0 opens a ProRes encode at that one
// quantiser for every slice. Nothing when it cannot be opened.
AVCodecContext* openEncoder(const CodecEntry& e, const AVCodec* codec, const VideoFormat& format, int threads,
                            const EncoderTuning& tuning, int smallerBits, Status& status, int quantiser = 0) {
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) {
    status = status::memFull;
    return nullptr;
  }
  c->width = format.width;
  c->height = format.height;
  c->pix_fmt = e.pix;
  c->time_base = AVRational{int(format.frameRate.den), int(format.frameRate.num)};
  c->framerate = AVRational{int(format.frameRate.num), int(format.frameRate.den)};
  c->sample_aspect_ratio = AVRational{int(format.pixelAspect.num), int(format.pixelAspect.den)};
  c->codec_tag = ffmpegTag(e.code);
  // Slice threads only: frame threads would hold frames back and delay every capture.
  c->thread_count = threads > 0 ? threads : 0;
  c->thread_type = FF_THREAD_SLICE;
  c->field_order = !format.interlaced ? AV_FIELD_PROGRESSIVE
                                      : (format.topFieldFirst ? AV_FIELD_TT : AV_FIELD_BB);
  if (format.interlaced) c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  AVDictionary* opts = nullptr;
  if (e.proresProfile) av_dict_set(&opts, "profile", e.proresProfile, 0);
  if (smallerBits > 0) {
    av_dict_set(&opts, "quant_mat", "proxy", 0);
    av_dict_set_int(&opts, "bits_per_mb", smallerBits, 0);
  }
  if (quantiser > 0) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * quantiser;
  }
  if (e.id == AV_CODEC_ID_MPEG2VIDEO) {
    c->bit_rate = e.bitRate;
    c->rc_max_rate = e.bitRate;
    c->rc_min_rate = e.gop == 0 ? e.bitRate : 0;
    c->rc_buffer_size = int(std::min<std::size_t>(e.vbvBytes * 8, INT32_MAX));
    c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    c->gop_size = e.gop == 0 ? 1 : e.gop;
    c->max_b_frames = e.maxBFrames;
    if (e.gop == 0) {
      c->intra_dc_precision = 2;
      c->qmin = 1;
      c->qmax = 28;
      av_dict_set(&opts, "non_linear_quant", "1", 0);
      // At this fixed rate a plain picture's frame is mostly stuffing. On one slice thread
      // libavcodec codes a frame into a buffer sized for an average frame, which it grows for
      // macroblocks but not for the stuffing, and refuses the frame ("stuffing too large"); with
      // two slice threads or more it codes into a buffer of the largest frame. One thread is
      // what it takes by default on a machine (or in a container) with one core.
      if (threads == 1 || (threads <= 0 && av_cpu_count() < 2)) c->thread_count = 2;
    } else {
      c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
      av_dict_set(&opts, "sc_threshold", "1000000000", 0);
    }
    if (e.pix == AV_PIX_FMT_YUV422P) c->profile = 0;  // 4:2:2 profile
  } else if (e.id == AV_CODEC_ID_MPEG4) {
    c->bit_rate = e.bitRate;
    c->gop_size = tuning.intraOnly ? 1 : e.gop;
    c->max_b_frames = 0;
    if (tuning.maxFrameBytes > 0) {
      // A decoder buffer of the bound keeps every frame within it; the average rate leaves room
      // for frames harder than the average.
      const double fps = double(format.frameRate.num) / double(format.frameRate.den);
      const std::int64_t bits = std::int64_t(tuning.maxFrameBytes) * 8;
      c->rc_buffer_size = int(std::min<std::int64_t>(bits, INT32_MAX));
      c->bit_rate = std::int64_t(double(bits) * fps * 0.4);
      c->rc_max_rate = std::int64_t(double(bits) * fps * 0.9);
      c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
    }
  } else if (e.id == AV_CODEC_ID_MJPEG) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 4;
    c->color_range = AVCOL_RANGE_JPEG;
  }
  const int rc = avcodec_open2(c, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    log("Could not open the " + fourCCString(format.codec) + " encoder: " + avError(rc));
    avcodec_free_context(&c);
    status = status::encoderError;
    return nullptr;
  }
  return c;
}

// RGB pictures become Y'CbCr with the matrix the format's sample description states (JPEG's is
// BT.601 at any size, as JFIF readers take it), in the range of the encoder's pixel format (JPEG's
// full, the others' limited).
void setEncodingColours(SwsContext* scaler, const AVCodecContext* c, const VideoFormat& format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c->pix_fmt);
  if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB)) return;
  const int matrix = c->codec_id == AV_CODEC_ID_MJPEG ? int(AVCOL_SPC_BT470BG) : int(colourCodingOf(format).matrix);
  const bool full = c->color_range == AVCOL_RANGE_JPEG || c->pix_fmt == AV_PIX_FMT_YUVJ422P;
  setScalerColours(scaler, nullptr, 0, sws_getCoefficients(matrix), int(full));
}

// The smaller ProRes encodes, tried in turn on a frame larger than its bound: the nominal
// budget with the proxy profile's quantisation, then half of it.
constexpr double kSmallerEncodeBudgets[] = {1.0, 0.5};

// Quantisers of the encode at one quantiser: the finest, the first frame's, and the coarsest
// the encoder takes; beyond it the smaller encodes take over.
constexpr int kFinestQuantiser = 2, kFirstQuantiser = 8, kCoarsestQuantiser = 64;
// Tries at one quantiser for a frame before the smaller encodes take over.
constexpr int kQuantiserTries = 4;
// The share of the bound that the quantiser aims frames at: room for a frame harder than the
// one before it.
constexpr double kQuantiserTarget = 0.85;

}  // namespace

std::unique_ptr<FrameEncoder> FrameEncoder::create(const VideoFormat& format, Status* error,
                                                   int threads, const EncoderTuning& tuning) {
  routeFFmpegLog();
  auto fail = [&](Status s) -> std::unique_ptr<FrameEncoder> {
    if (error) *error = s;
    return nullptr;
  };
  const auto* e = findEntry(format.codec);
  if (!e) return fail(status::unsupportedFormat);
  const AVCodec* codec = avcodec_find_encoder_by_name(e->encoder);
  if (!codec) return fail(status::unsupportedFormat);
  if (format.width <= 0 || format.height <= 0 || format.frameRate.num <= 0 || format.frameRate.den <= 0)
    return fail(status::paramErr);

  std::unique_ptr<FrameEncoder> enc(new FrameEncoder);
  enc->format_ = format;
  enc->threads_ = threads;
  enc->tuning_ = tuning;
  Status status = status::ok;
  enc->ctx_ = openEncoder(*e, codec, format, threads, tuning, 0, status);
  if (!enc->ctx_) return fail(status);
  if (e->id == AV_CODEC_ID_PRORES) {
    enc->frameLimit_ = maxCompressedSize(format.codec, format.width, format.height);
    if (tuning.maxFrameBytes > 0) enc->frameLimit_ = std::min(enc->frameLimit_, tuning.maxFrameBytes);
  }
  AVCodecContext* c = enc->ctx_;
  enc->frame_ = allocFrame();
  enc->frame_->format = c->pix_fmt;
  enc->frame_->width = c->width;
  enc->frame_->height = c->height;
  if (av_frame_get_buffer(enc->frame_.get(), 0) < 0) return fail(status::memFull);
  if (error) *error = status::ok;
  return enc;
}

FrameEncoder::~FrameEncoder() {
  avcodec_free_context(&ctx_);
  for (auto*& c : smaller_) avcodec_free_context(&c);
  for (auto*& c : quantised_) avcodec_free_context(&c);
  sws_freeContext(sws_);
}

Status FrameEncoder::encode(const QImage& picture, std::vector<std::vector<std::uint8_t>>& out) {
  if (picture.isNull()) return status::paramErr;
  const QImage src = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
                         ? picture
                         : picture.convertToFormat(QImage::Format_RGB32);
  sws_ = sws_getCachedContext(sws_, src.width(), src.height(), AV_PIX_FMT_BGRA, ctx_->width,
                              ctx_->height, ctx_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws_) return status::encoderError;
  setEncodingColours(sws_, ctx_, format_);
  if (av_frame_make_writable(frame_.get()) < 0) return status::memFull;
  const std::uint8_t* srcData[4] = {src.constBits(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {int(src.bytesPerLine()), 0, 0, 0};
  sws_scale(sws_, srcData, srcStride, 0, src.height(), frame_->data, frame_->linesize);
  return encodeFrame(frame_.get(), out);
}

Status FrameEncoder::encodeFrame(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out) {
  FramePtr copy = allocFrame();
  if (av_frame_ref(copy.get(), frame) < 0) return status::memFull;
  copy->pts = pts_++;
  copy->interlaced_frame = format_.interlaced ? 1 : 0;
  copy->top_field_first = format_.topFieldFirst ? 1 : 0;
  copy->sample_aspect_ratio = ctx_->sample_aspect_ratio;
  if (tuning_.quantiserFromHistory && frameLimit_ > 0) return encodeAtQuantiser(copy.get(), out);
  const int rc = avcodec_send_frame(ctx_, copy.get());
  if (rc < 0) {
    log("Encoding a " + fourCCString(format_.codec) + " frame failed: " + avError(rc));
    return status::encoderError;
  }
  const std::size_t first = out.size();
  const Status drained = drain(ctx_, out);
  if (drained != status::ok || frameLimit_ == 0) return drained;
  // An intra-only encoder gives this picture's frame at once: one that is larger than the
  // bound is encoded again, smaller, so that no frame is ever too big for its slot.
  for (std::size_t i = first; i < out.size(); ++i)
    if (out[i].size() > frameLimit_) {
      std::vector<std::uint8_t> smaller;
      if (const Status s = encodeSmaller(copy.get(), smaller); s != status::ok) return s;
      out[i] = std::move(smaller);
    }
  return status::ok;
}

Status FrameEncoder::encodeSmaller(const AVFrame* frame, std::vector<std::uint8_t>& result) {
  const auto* e = findEntry(format_.codec);
  const AVCodec* codec = e ? avcodec_find_encoder_by_name(e->encoder) : nullptr;
  if (!codec) return status::encoderError;
  const std::size_t blocks = std::size_t((format_.width + 15) / 16) * std::size_t((format_.height + 15) / 16);
  const int nominal = proresBitsPerBlock(format_.codec, blocks);
  for (std::size_t attempt = 0; attempt < std::size(kSmallerEncodeBudgets); ++attempt) {
    if (smaller_.size() <= attempt) {
      Status status = status::ok;
      const int bits = std::max(1, int(double(nominal) * kSmallerEncodeBudgets[attempt]));
      AVCodecContext* c = openEncoder(*e, codec, format_, threads_, tuning_, bits, status);
      if (!c) return status;
      smaller_.push_back(c);
    }
    if (avcodec_send_frame(smaller_[attempt], frame) < 0) return status::encoderError;
    std::vector<std::vector<std::uint8_t>> out;
    if (const Status s = drain(smaller_[attempt], out); s != status::ok) return s;
    if (out.empty()) return status::encoderError;
    result = std::move(out.front());
    if (result.size() <= frameLimit_) return status::ok;
  }
  log("A " + fourCCString(format_.codec) + " frame stays larger than " + std::to_string(frameLimit_) +
      " bytes after the smaller encodes");
  return status::encoderError;
}

AVCodecContext* FrameEncoder::quantiserContext(int quantiser, Status& status) {
  if (quantised_.size() <= std::size_t(quantiser)) quantised_.resize(std::size_t(quantiser) + 1, nullptr);
  if (!quantised_[std::size_t(quantiser)]) {
    const auto* e = findEntry(format_.codec);
    const AVCodec* codec = e ? avcodec_find_encoder_by_name(e->encoder) : nullptr;
    if (!codec) {
      status = status::encoderError;
      return nullptr;
    }
    quantised_[std::size_t(quantiser)] = openEncoder(*e, codec, format_, threads_, tuning_, 0, status, quantiser);
  }
  return quantised_[std::size_t(quantiser)];
}

// Encoded bits fall about in inverse proportion to the quantiser: the next frame is encoded at
// the quantiser that would have brought this one to the target; a frame over its bound (or one
// the encoder could not fit in its own buffer, which happens to noise at fine quantisers) is
// encoded again at a coarser quantiser, and only when that fails too by the smaller encodes.
Status FrameEncoder::encodeAtQuantiser(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out) {
  const double target = double(frameLimit_) * kQuantiserTarget;
  int quantiser = quantiser_ > 0 ? quantiser_ : kFirstQuantiser;
  std::vector<std::uint8_t> result;
  for (int attempt = 0; attempt < kQuantiserTries; ++attempt) {
    Status status = status::ok;
    AVCodecContext* c = quantiserContext(quantiser, status);
    if (!c) return status;
    std::vector<std::vector<std::uint8_t>> encoded;
    int next = std::min(kCoarsestQuantiser, quantiser * 2);
    if (avcodec_send_frame(c, frame) >= 0 && drain(c, encoded) == status::ok && !encoded.empty()) {
      result = std::move(encoded.front());
      const double wanted = std::ceil(double(quantiser) * double(result.size()) / target);
      next = int(std::clamp(wanted, double(kFinestQuantiser), double(kCoarsestQuantiser)));
      if (result.size() <= frameLimit_) {
        quantiser_ = next;
        out.push_back(std::move(result));
        return status::ok;
      }
    }
    if (quantiser >= kCoarsestQuantiser) break;
    quantiser = std::max(next, quantiser + 1);
    quantiser_ = quantiser;
  }
  if (const Status s = encodeSmaller(frame, result); s != status::ok) return s;
  out.push_back(std::move(result));
  return status::ok;
}

Status FrameEncoder::flush(std::vector<std::vector<std::uint8_t>>& out) {
  const int rc = avcodec_send_frame(ctx_, nullptr);
  if (rc < 0 && rc != AVERROR_EOF) return status::encoderError;
  return drain(ctx_, out);
}

Status FrameEncoder::drain(AVCodecContext* ctx, std::vector<std::vector<std::uint8_t>>& out) {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return status::memFull;
  Status result = status::ok;
  for (;;) {
    const int rc = avcodec_receive_packet(ctx, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      result = status::encoderError;
      break;
    }
    out.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Decoder

std::unique_ptr<FrameDecoder> FrameDecoder::create(FourCC codecCode, std::int32_t width,
                                                   std::int32_t height, int threads, Status* error,
                                                   int halvings) {
  routeFFmpegLog();
  auto fail = [&](Status s) -> std::unique_ptr<FrameDecoder> {
    if (error) *error = s;
    return nullptr;
  };
  const auto* e = findEntry(codecCode);
  if (!e) return fail(status::unsupportedFormat);
  const AVCodec* codec = avcodec_find_decoder(e->id);
  if (!codec) return fail(status::unsupportedFormat);
  std::unique_ptr<FrameDecoder> dec(new FrameDecoder);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return fail(status::memFull);
  dec->ctx_ = c;
  if (e->width) {
    width = e->width;
    height = e->height;
  }
  c->width = width;
  c->height = height;
  c->codec_tag = ffmpegTag(e->code);
  if (e->id == AV_CODEC_ID_RAWVIDEO) {
    // Raw pictures are described by their pixel format alone.
    c->codec_tag = 0;
    c->pix_fmt = e->pix;
  }
  c->thread_count = threads > 0 ? threads : 0;
  c->thread_type = FF_THREAD_SLICE;
  c->lowres = std::clamp(halvings, 0, int(codec->max_lowres));
  // No low-delay flag: it makes MPEG-2 give its pictures in decoding order, so B-frames would
  // come out after the reference frame that follows them.
  const int rc = avcodec_open2(c, codec, nullptr);
  if (rc < 0) {
    log("Could not open the " + fourCCString(e->code) + " decoder: " + avError(rc));
    return fail(status::decoderError);
  }
  dec->packet_ = av_packet_alloc();
  dec->picture_ = allocFrame();
  if (!dec->packet_ || !dec->picture_) return fail(status::memFull);
  if (error) *error = status::ok;
  return dec;
}

FrameDecoder::~FrameDecoder() {
  av_packet_free(&packet_);
  av_buffer_pool_uninit(&inputPool_);
  avcodec_free_context(&ctx_);
  sws_freeContext(sws_);
}

std::vector<FramePtr> FrameDecoder::takePictures() {
  std::vector<FramePtr> out = std::move(earlier_);
  earlier_.clear();
  if (hasPicture_ && picture_) out.push_back(std::move(picture_));
  hasPicture_ = false;
  return out;
}

Status FrameDecoder::decode(const std::uint8_t* data, std::size_t size) {
  hasPicture_ = false;
  earlier_.clear();
  if (draining_) return status::paramErr;
  if (!data || size == 0 || size > std::size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return status::paramErr;
  // Decoders read a little past the end of their input: the frame is copied once into a buffer
  // of our own with a zeroed tail and handed over by reference, so the decoder keeps it without
  // a copy of its own. A picture may point into the buffer it came from (raw video does) and keep
  // it until the picture goes: the buffers come from a pool, so the next frame takes another one
  // and a buffer given back serves again, its pages already mapped.
  const std::size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!inputPool_ || inputBufferSize_ < needed) {
    // Room for frames a little larger than this one, so that the pool is not made again for
    // every key frame of a long-GOP stream. Buffers still held by pictures go when they do.
    const std::size_t room = needed + needed / 2;
    if (room > std::size_t(INT32_MAX)) return status::paramErr;
    av_buffer_pool_uninit(&inputPool_);
    inputPool_ = av_buffer_pool_init(room, nullptr);
    if (!inputPool_) return status::memFull;
    inputBufferSize_ = room;
  }
  AVBufferRef* input = av_buffer_pool_get(inputPool_);
  if (!input) return status::memFull;
  std::memcpy(input->data, data, size);
  std::memset(input->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  av_packet_unref(packet_);
  packet_->buf = input;  // the packet's reference, handed to the decoder
  packet_->data = input->data;
  packet_->size = int(size);
  int rc = avcodec_send_packet(ctx_, packet_);
  av_packet_unref(packet_);
  if (rc < 0 && rc != AVERROR(EAGAIN)) return status::decoderError;
  Status result = status::ok;
  for (;;) {
    FramePtr next = allocFrame();
    rc = avcodec_receive_frame(ctx_, next.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      result = status::decoderError;
      break;
    }
    if (hasPicture_ && picture_) earlier_.push_back(std::move(picture_));
    picture_ = std::move(next);
    hasPicture_ = true;
  }
  return result;
}

void FrameDecoder::restart() {
  avcodec_flush_buffers(ctx_);
  draining_ = false;
  hasPicture_ = false;
  earlier_.clear();
  picture_.reset();
}

bool FrameDecoder::drain() {
  hasPicture_ = false;
  earlier_.clear();
  if (!draining_) {
    draining_ = true;
    if (avcodec_send_packet(ctx_, nullptr) < 0) return false;
  }
  FramePtr next = allocFrame();
  if (avcodec_receive_frame(ctx_, next.get()) < 0) return false;
  picture_ = std::move(next);
  hasPicture_ = true;
  return true;
}

namespace {

// Scales and converts the frame into `image` (made when null or not of that size).
bool scaleFrameInto(const AVFrame* frame, std::int32_t width, std::int32_t height, SwsContext** ctx,
                    QImage& image, int describedMatrix) {
  if (!frame || frame->width <= 0 || frame->height <= 0 || width <= 0 || height <= 0) return false;
  *ctx = sws_getCachedContext(*ctx, frame->width, frame->height, AVPixelFormat(frame->format), width,
                              height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!*ctx) return false;
  applyPictureColours(*ctx, frame, describedMatrix);
  if (image.isNull() || image.width() != width || image.height() != height)
    image = QImage(width, height, QImage::Format_RGB32);
  if (image.isNull()) return false;
  std::uint8_t* dst[4] = {image.bits(), nullptr, nullptr, nullptr};
  const int dstStride[4] = {int(image.bytesPerLine()), 0, 0, 0};
  sws_scale(*ctx, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
  return true;
}

}  // namespace

QImage FrameDecoder::pictureAsImage(std::int32_t width, std::int32_t height) {
  if (!hasPicture_ || !picture_) return {};
  // The image of the last call is filled again when nobody holds it any more.
  if (image_.width() != width || image_.height() != height || !image_.isDetached()) image_ = QImage();
  if (!scaleFrameInto(picture_.get(), width, height, &sws_, image_, describedMatrix_)) return {};
  return image_;
}

QImage frameToImage(const AVFrame* frame, std::int32_t width, std::int32_t height, SwsContext** cache,
                    int describedMatrix) {
  SwsContext* local = nullptr;
  QImage image;
  const bool ok = scaleFrameInto(frame, width, height, cache ? cache : &local, image, describedMatrix);
  sws_freeContext(local);
  return ok ? image : QImage();
}

std::vector<std::uint8_t> encodeJPEG(const QImage& picture, double quality) {
  if (picture.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(int(std::clamp(quality, 0.0, 1.0) * 100.0 + 0.5));
  if (!writer.write(picture)) {
    // Without Qt's JPEG plug-in, FFmpeg's encoder does the work.
    const int q = std::clamp(int(31 - std::clamp(quality, 0.0, 1.0) * 29), 2, 31);
    VideoFormat f{fourCC("jpeg"), picture.width() & ~1, picture.height() & ~1, {25, 1}};
    if (f.width <= 0 || f.height <= 0) return {};
    auto enc = FrameEncoder::create(f);
    if (!enc) return {};
    enc->context()->global_quality = FF_QP2LAMBDA * q;
    std::vector<std::vector<std::uint8_t>> out;
    if (enc->encode(picture, out) != status::ok || out.empty()) return {};
    return out.front();
  }
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> encodeJPEG(const AVFrame* frame, double quality) {
  if (!frame) return {};
  return encodeJPEG(frameToImage(frame, frame->width, frame->height), quality);
}

}  // namespace platform::media
