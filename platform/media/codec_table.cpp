/*
 * Holds a fixed table of video codecs keyed by four-character code, with their FFmpeg codec,
 * encoder name, pixel format and, for fixed profiles, size, rate, field order, aspect and buffer
 * size. Each public query looks a code up through findEntry, then checks FFmpeg for an encoder or
 * decoder, or derives a VideoFormat or a per-frame compressed-size bound from the entry. ProRes
 * bounds come from published profile rates scaled by picture area and floored by a
 * header-and-block estimate. FFmpeg's log is redirected once, buffered per thread until a whole
 * line arrives, and forwarded to the application log.
 */
#include "platform/media/codec_table.h"

#include "platform/media/media_log.h"
#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform::media {

using codec_detail::CodecEntry;

namespace {

// Frame rates as exact rationals: 30000/1001 is about 29.97 a second and 24000/1001 is about
// 23.98.
constexpr Rational r2997{30000, 1001}, r25{25, 1}, r2398{24000, 1001}, r5994{60000, 1001}, r50{50, 1};
// Pixel aspects used by the table, for example 1440 wide × 4/3 displays 1920 wide.
constexpr Rational sq{1, 1}, a43{4, 3}, a32{3, 2};

// The table is built once, on the first call, by thread-safe static initialisation and is never
// modified, so pointers into it returned by findEntry stay valid for the whole program.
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

}  // namespace

namespace codec_detail {

const CodecEntry* findEntry(FourCC code) {
  // The capitalised spelling is accepted as an alias of the lowercase entry. The loop then returns
  // the first entry with the code, or null if none matches.
  if (code == fourCC("2Vuy")) code = fourCC("2vuy");
  for (const auto& e : codecTable())
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace codec_detail

using codec_detail::findEntry;

// Reverses the four bytes of the packed code to give FFmpeg's tag ordering.
unsigned ffmpegTag(FourCC code) { return __builtin_bswap32(code); }

namespace {

bool isDV(const CodecEntry& e) { return e.id == AV_CODEC_ID_DVVIDEO; }

// ProRes data rates: the published rate of each profile at 1920 × 1080 and 29.97 frames a
// second. Other sizes and rates scale with the pixels of a frame and the frames a second, so
// that a frame of a profile at a size has the same bytes at any rate.
struct ProResRate {
  FourCC code;
  double megabitsAt1080p2997;
};
constexpr ProResRate kProResRates[] = {
    {fourCC("apco"), 45}, {fourCC("apcs"), 102}, {fourCC("apcn"), 147}, {fourCC("apch"), 220}, {fourCC("ap4h"), 330},
};
// A frame's slot, headers included, over the published rate's bytes: room for pictures on which
// the rate is hard to meet, while a take's file stays near the profile's rate.
constexpr double kProResSlotShare = 1.19;
// The least a slot leaves each 16 × 16 block: the least bits a block the encoder is given. It
// binds only at sizes far below any the recorder writes, where the headers take most of a frame.
// A picture that needs more at the coarsest quantiser (one-pixel patterns, full-scale noise) is
// recorded softened to fit (FrameEncoder).
constexpr std::size_t kProResLeastBitsPerBlock = 128;

// Counts 16 × 16 blocks, rounding each side up: 1920 × 1080 gives 120 × 68 = 8160.
std::size_t blocksOf(std::size_t width, std::size_t height) { return ((width + 15) / 16) * ((height + 15) / 16); }

// Converts megabits a second into bytes a frame at 30000/1001 frames a second, then scales by
// area; the caller's frame rate plays no part. For apch at 1920 × 1080: 220e6 / 8 × 1001 / 30000 ≈
// 917,583 bytes.
double proresPublishedFrameBytes(FourCC code, std::size_t width, std::size_t height) {
  for (const auto& r : kProResRates)
    if (r.code == code)
      return r.megabitsAt1080p2997 * 1e6 / 8.0 * 1001.0 / 30000.0 * double(width) * double(height) / (1920.0 * 1080.0);
  // A code outside kProResRates gives 0, which leaves only the floor in proresFrameBound.
  return 0;
}

// The slot of a ProRes frame of a profile at a size: the published rate's bytes and the share
// above, and never less than the headers and the least bits of every block.
std::size_t proresFrameBound(FourCC code, std::size_t width, std::size_t height) {
  const std::size_t least = codec_detail::proresHeaderBytes(width, height) +
                            (blocksOf(width, height) * kProResLeastBitsPerBlock + 7) / 8;
  // At 1920 × 1080, apch gives 917,583 × 1.19 ≈ 1,091,924, well above the floor of 10,372 +
  // 130,560. At 16 × 16 the published share is about 27 bytes, so the floor of 182 + 16 = 198
  // wins.
  return std::max(least, std::size_t(proresPublishedFrameBytes(code, width, height) * kProResSlotShare));
}

}  // namespace

// The frame and picture headers, and each slice's index entry and header (slices of at most
// eight blocks, split in powers of two at the end of a row).
std::size_t codec_detail::proresHeaderBytes(std::size_t width, std::size_t height) {
  // Both block counts round up, as in blocksOf.
  const std::size_t blocksWide = (width + 15) / 16, blocksHigh = (height + 15) / 16;
  // Each block row holds full eight-block slices, plus one slice per set bit of the remainder. For
  // 720 wide, 45 blocks give 5 full slices plus slices of 4 and 1, so 7 a row.
  const std::size_t slices = blocksHigh * (blocksWide / 8 + std::size_t(__builtin_popcountll(blocksWide % 8)));
  constexpr std::size_t kFrameHeader = 8 + 20 + 128, kPictureHeaders = 2 * 8, kPerSlice = 2 + 8;
  // At 1920 × 1080 there are 68 rows × 15 slices = 1020 slices, for 156 + 16 + 10,200 = 10,372
  // bytes.
  return kFrameHeader + kPictureHeaders + slices * kPerSlice;
}

// Spreads a slot's bytes, less the headers, over the picture's blocks. The apch slot at 1920 ×
// 1080 gives (1,091,924 − 10,372) × 8 / 8160 ≈ 1060 bits a block.
int codec_detail::proresSlotBitsPerBlock(std::size_t width, std::size_t height, std::size_t slotBytes) {
  const std::size_t headers = proresHeaderBytes(width, height), blocks = blocksOf(width, height);
  // A zero-size picture, or a slot no larger than its headers, still returns 1 so callers never
  // get zero.
  if (blocks == 0 || slotBytes <= headers) return 1;
  // The result is capped at 8192 bits a block.
  return int(std::clamp<std::size_t>((slotBytes - headers) * 8 / blocks, 1, 8192));
}

std::size_t proresNominalFrameBytes(FourCC codec, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return 0;
  // Gives the published bytes rounded to nearest, without the slot share: apcn at 1920 × 1080 is
  // 613,112.5, which rounds to 613,113. Non-ProRes codes give 0.
  return std::size_t(proresPublishedFrameBytes(codec, std::size_t(width), std::size_t(height)) + 0.5);
}

std::string codec_detail::avError(int err) {
  // The buffer is zeroed and sized by FFmpeg's own maximum, so the text is terminated even if
  // av_strerror writes nothing.
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

namespace {

void ffmpegLogCallback(void* avcl, int level, const char* fmt, va_list args) {
  // Messages more verbose than warnings are dropped here as well as by the level set in
  // routeFFmpegLog.
  if (level > AV_LOG_WARNING) return;
  // FFmpeg updates this flag through av_log_format_line2 between fragments; keeping it per thread
  // means a line continued across calls is not prefixed again.
  thread_local int printPrefix = 1;
  // FFmpeg may emit one line in several calls, so fragments accumulate per thread until one ends
  // in a newline.
  thread_local std::string pending;
  char line[1024];
  va_list copy;
  // Formats from a copy so the caller's va_list is left unconsumed.
  va_copy(copy, args);
  av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &printPrefix);
  va_end(copy);
  pending += line;
  if (!pending.empty() && pending.back() == '\n') {
    pending.pop_back();
    std::string escaped;
    for (unsigned char c : pending) {
      // Control characters are written as hex escapes, so a tab appears as \x09 and a logged
      // message stays on one line.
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

// Lists codes whose named encoder exists in the linked FFmpeg, in table order.
std::vector<FourCC> encodableCodecs() {
  std::vector<FourCC> out;
  for (const auto& e : codecTable())
    if (avcodec_find_encoder_by_name(e.encoder)) out.push_back(e.code);
  return out;
}

bool canEncode(FourCC codec) {
  const auto* e = findEntry(codec);
  // Encoding checks by encoder name while canDecode checks by codec id, so a code can be decodable
  // without being encodable.
  return e && avcodec_find_encoder_by_name(e->encoder);
}

bool canDecode(FourCC codec) {
  const auto* e = findEntry(codec);
  return e && avcodec_find_decoder(e->id);
}

bool isIntraOnly(FourCC codec) {
  const auto* e = findEntry(codec);
  // An unknown code counts as neither intra-only nor long-GOP.
  return e && e->gop == 0;
}

ColourCoding colourCodingOf(const VideoFormat& format) {
  // Formats that isHighDefinition accepts get {1, 1, 1} whatever their rate.
  if (isHighDefinition(format.height)) return {1, 1, 1};
  // Only rates equal to 25/1 or 50/1 select 5; every other rate, including 30000/1001, selects 6.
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
  // Unknown codes, and codes whose encoder is absent, give no format.
  if (!e || !avcodec_find_encoder_by_name(e->encoder)) return std::nullopt;
  VideoFormat f;
  f.codec = e->code;
  // Entries with a fixed size impose their own size, rate, field order and aspect, and ignore the
  // caller's arguments.
  if (e->width) {
    f.width = e->width;
    f.height = e->height;
    f.frameRate = e->rate;
    f.interlaced = e->interlaced;
    f.topFieldFirst = e->topFieldFirst;
    f.pixelAspect = e->aspect;
    // The 16:9 request only affects 720-wide DV: 480 lines get 32/27 (720 × 32/27 ≈ 853
    // displayed), and other heights get 64/45 (720 × 64/45 = 1024).
    if (wide16x9 && isDV(*e) && e->width == 720)
      f.pixelAspect = e->height == 480 ? Rational{32, 27} : Rational{64, 45};
  } else {
    // Open-size entries take the caller's size, with 1920 × 1080 for a non-positive side. Fields
    // not set here keep VideoFormat's defaults.
    f.width = width > 0 ? width : 1920;
    f.height = height > 0 ? height : 1080;
    // The rate is checked only on this branch, and both parts must be positive.
    if (frameRate.num <= 0 || frameRate.den <= 0) return std::nullopt;
    f.frameRate = frameRate;
  }
  // Both branches are bounded by kLargestPictureSide on each side.
  if (f.width <= 0 || f.height <= 0 || f.width > kLargestPictureSide || f.height > kLargestPictureSide)
    return std::nullopt;
  return f;
}

// Returns an upper bound on one compressed frame in bytes, or 0 for an unknown or unencodable code
// or a non-positive size.
std::size_t maxCompressedSize(FourCC codec, std::int32_t width, std::int32_t height) {
  const auto* e = findEntry(codec);
  if (!e || !avcodec_find_encoder_by_name(e->encoder)) return 0;
  // Fixed-size entries replace the caller's size before the check below.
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
      // The 4:2:2 profiles take twice the 4:1:1 and 4:2:0 size, so 720 × 576 at 25 gives 288,000.
      return e->pix == AV_PIX_FMT_YUV422P ? 2 * dv25 : dv25;
    }
    if (e->height == 1080) return e->rate == r25 ? 576000 : 480000;
    return e->rate == r50 ? 288000 : 240000;  // 720p: 50 or 59.94
  }
  switch (e->id) {
    case AV_CODEC_ID_RAWVIDEO:
      // Two bytes a pixel for packed 4:2:2 and three for RGB24: 1920 × 1080 gives 4,147,200 or
      // 6,220,800.
      return e->pix == AV_PIX_FMT_UYVY422 ? w * h * 2 : w * h * 3;
    case AV_CODEC_ID_V210:
      // Each row is rounded up to whole groups of 48 pixels at 128 bytes: 1920 wide gives 40 × 128
      // = 5120 bytes a row.
      return (w + 47) / 48 * 128 * h;
    case AV_CODEC_ID_R210:
      // Each row is padded to a multiple of 64 pixels at four bytes each: 1920 wide gives 7680
      // bytes a row.
      return (w + 63) / 64 * 64 * 4 * h;
    case AV_CODEC_ID_PRORES:
      // The encoder keeps every frame within this (FrameEncoder).
      return proresFrameBound(e->code, w, h);
    case AV_CODEC_ID_MPEG2VIDEO:
      // MPEG-2 returns the entry's fixed buffer size; every MPEG-2 entry has a fixed size, so the
      // arguments do not affect it.
      return e->vbvBytes;
    default:  // JPEG, MPEG-4: an intra frame of hard content stays within 3 bytes a pixel
      // 1920 × 1080 gives 6,220,800 + 65,536 = 6,286,336 bytes.
      return w * h * 3 + 65536;
  }
}

void routeFFmpegLog() {
  static std::once_flag once;
  // call_once installs the level and callback exactly once, however many threads call this.
  // Messages logged before the first call go to FFmpeg's default handler.
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_WARNING);
    av_log_set_callback(ffmpegLogCallback);
  });
}

// Lets FramePtr release frames with av_frame_free.
void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }
// The pointer is empty if av_frame_alloc fails, so callers must check it.
FramePtr allocFrame() { return FramePtr(av_frame_alloc()); }

}  // namespace platform::media
