// The quarter-size ProRes decoder on any bytes, two frames into one picture as the proxy pool
// decodes them, beside libavcodec's ProRes decoder.
//
// An input that begins as a ProRes frame (its size, then 'icpf') holds two frames: the first as
// long as its size field says (or the whole input), the second the rest. Neither may make the
// decoder read or write outside the frame or the picture (the sanitizers see that; the first
// frame is decoded into a picture the harness made of the size the frame states, each plane in a
// buffer of its own, so that a plane overrun is seen too). A frame libavcodec refuses for its
// headers ours refuses too (one it refuses because every slice is damaged ours may still decode:
// it reads only the lowest frequencies of each block); a frame both decode gives libavcodec's
// format at a quarter of its size.
//
// Any other input describes two pictures (sizes, chroma, field order, profile, smooth content
// with noise): libavcodec's ProRes encoder codes them, and ours decodes both frames into one
// picture, each within the proxy's PSNR floor (30 dB) of libavcodec's decode of the same frame
// reduced to a quarter by 4 × 4 means (field by field for interlaced frames).
#include "fuzz_support.h"
#include "platform/media/codec.h"
#include "platform/media/prores_quarter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <vector>

namespace media = platform::media;

namespace {

constexpr double kPsnrFloor = 30.0;
// Frames stating more pixels than this are not given to libavcodec, which would make the whole
// picture before reading a slice; ours is still run on them.
constexpr long kLargestReferencePixels = 2048L * 2048L;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
int be16(const std::uint8_t* p) { return p[0] << 8 | p[1]; }

bool isFrame(const std::uint8_t* data, std::size_t size) { return size >= 8 && std::memcmp(data + 4, "icpf", 4) == 0; }

// libavcodec's decoder says why it refuses a frame only in its log: remember whether it refused
// because every slice of a picture was damaged.
bool gSlicesDamaged = false;
void logCallback(void*, int, const char* format, va_list) {
  if (std::strcmp(format, "error decoding picture\n") == 0) gSlicesDamaged = true;
}

struct Reference {
  AVCodecContext* context = nullptr;
  Reference() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PRORES);
    context = avcodec_alloc_context3(codec);
    fuzzsupport::check(context != nullptr, "libavcodec's ProRes decoder is made");
    context->thread_count = 1;
    fuzzsupport::check(avcodec_open2(context, codec, nullptr) == 0, "libavcodec's ProRes decoder opens");
  }
  ~Reference() { avcodec_free_context(&context); }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  // libavcodec's picture of the frame, or none; `slicesDamaged` tells why there is none.
  media::FramePtr decode(const std::uint8_t* data, std::size_t size, bool& slicesDamaged) {
    AVPacket* packet = av_packet_alloc();
    fuzzsupport::check(packet && av_new_packet(packet, int(size)) == 0, "a packet is made");
    std::memcpy(packet->data, data, size);
    gSlicesDamaged = false;
    media::FramePtr picture = media::allocFrame();
    const bool decoded =
        avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, picture.get()) == 0;
    av_packet_free(&packet);
    slicesDamaged = gSlicesDamaged;
    if (!decoded) picture.reset();
    return picture;
  }
};

// The format ours gives for libavcodec's (ours leaves alpha out).
int withoutAlpha(int format) {
  if (format == AV_PIX_FMT_YUVA444P10) return AV_PIX_FMT_YUV444P10;
  if (format == AV_PIX_FMT_YUVA422P10) return AV_PIX_FMT_YUV422P10;
  return format;
}

// A picture of the quarter size the frame states, each plane in a buffer of exactly its lines.
media::FramePtr exactPicture(const std::uint8_t* data, std::size_t size) {
  if (size < 28) return nullptr;
  const int width = be16(data + 16) / 4, height = be16(data + 18) / 4;
  if (width <= 0 || height <= 0 || long(width) * height * 16 > kLargestReferencePixels) return nullptr;
  const bool chroma444 = (data[20] >> 6) == 3;
  media::FramePtr picture = media::allocFrame();
  picture->format = chroma444 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV422P10;
  picture->width = width;
  picture->height = height;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 || chroma444 ? width : (width + 1) / 2;
    picture->linesize[plane] = w * 2;
    picture->buf[plane] = av_buffer_alloc(std::size_t(w) * 2 * std::size_t(height));
    fuzzsupport::check(picture->buf[plane] != nullptr, "a plane is made");
    picture->data[plane] = picture->buf[plane]->data;
  }
  return picture;
}

// Ours on one frame into `picture`. Whether it made a picture for a frame too short to hold
// one goes to `tooShort`, checked once both frames are decoded (so that what the second frame
// does to a picture reused from the first is seen too).
media::Status decodeOurs(media::ProResQuarterDecoder& ours, const std::vector<std::uint8_t>& frame,
                         media::FramePtr& picture, bool& tooShort) {
  const AVFrame* before = picture.get();
  const media::Status status = ours.decode(frame.data(), frame.size(), picture);
  if (status == media::status::ok) fuzzsupport::check(picture != nullptr, "a decoded frame gives a picture");
  // Each slice of a picture takes at least 8 bytes (its index entry and header) and codes at
  // most 8 macroblocks, 16 × 16 pixels each: 16 pixels at a quarter a byte.
  if (picture && picture.get() != before && long(picture->width) * picture->height > 16 * long(frame.size()))
    tooShort = true;
  return status;
}

void checkFrames(const std::uint8_t* data, std::size_t size) {
  const std::size_t firstSize = std::min<std::size_t>(std::max<std::uint32_t>(be32(data), 1), size);
  const std::array<std::pair<const std::uint8_t*, std::size_t>, 2> frames = {
      std::pair{data, firstSize}, std::pair{data + firstSize, size - firstSize}};
  // Two runs of ours: from no picture, as the proxy pool starts, and from one the harness made.
  media::ProResQuarterDecoder ours, oursGiven;
  media::FramePtr picture, given = exactPicture(data, firstSize);
  Reference reference;
  bool tooShort = false;
  for (const auto& [bytes, length] : frames) {
    // Ours reads only the frame's bytes: a copy the sanitizers fence exactly.
    const std::vector<std::uint8_t> frame(bytes, bytes + length);
    const media::Status status = decodeOurs(ours, frame, picture, tooShort);
    fuzzsupport::check(decodeOurs(oursGiven, frame, given, tooShort) == status,
                       "the picture given does not change the outcome");
    const bool stated = length >= 28 && long(be16(bytes + 16)) * be16(bytes + 18) <= kLargestReferencePixels;
    if (!stated) continue;
    bool slicesDamaged = false;
    const media::FramePtr theirs = reference.decode(bytes, length, slicesDamaged);
    if (!theirs) {
      fuzzsupport::check(status != media::status::ok || slicesDamaged,
                         "a frame libavcodec refuses for its headers is refused");
      continue;
    }
    if (status != media::status::ok) continue;
    fuzzsupport::check(picture->format == withoutAlpha(theirs->format), "the picture has libavcodec's format");
    fuzzsupport::check(picture->width == theirs->width / 4 && picture->height == theirs->height / 4,
                       "the picture is a quarter of libavcodec's");
  }
  fuzzsupport::check(!tooShort, "a picture is made only for a frame that can hold its slices");
}

// Bytes read one after the other, zeros past the end.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
  const std::uint8_t* rest() const { return data_ + at_; }
  std::size_t restSize() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Described {
  int width = 16, height = 16;
  int profile = 3;        // prores_ks: 0 proxy … 3 HQ, 4 4444
  int fieldOrder = 0;     // 0 progressive, 1 top field first, 2 bottom field first
  int noise = 0;          // ± in 10-bit steps
};

// A smooth picture: the values of a coarse grid (32 pixels apart) from the input, bilinear
// between them, plus noise.
media::FramePtr pictureOf(const Described& d, Bytes& content) {
  media::FramePtr picture = media::allocFrame();
  picture->format = d.profile == 4 ? AV_PIX_FMT_YUV444P10 : AV_PIX_FMT_YUV422P10;
  picture->width = d.width;
  picture->height = d.height;
  fuzzsupport::check(av_frame_get_buffer(picture.get(), 0) == 0, "a source picture is made");
  constexpr int kSpacing = 32;
  std::uint32_t noise = 0x9E3779B9u ^ std::uint32_t(d.width * 65537 + d.height);
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 || d.profile == 4 ? d.width : (d.width + 1) / 2;
    const int gridW = w / kSpacing + 2, gridH = d.height / kSpacing + 2;
    std::vector<int> grid(std::size_t(gridW * gridH));
    for (int& g : grid) g = 64 + content.next() * 940 / 255;
    for (int y = 0; y < d.height; ++y) {
      auto* line = reinterpret_cast<std::uint16_t*>(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane]);
      const int gy = y / kSpacing, fy = y % kSpacing;
      for (int x = 0; x < w; ++x) {
        const int gx = x / kSpacing, fx = x % kSpacing;
        auto g = [&](int i, int j) { return grid[std::size_t(j * gridW + i)]; };
        const int top = g(gx, gy) * (kSpacing - fx) + g(gx + 1, gy) * fx;
        const int bottom = g(gx, gy + 1) * (kSpacing - fx) + g(gx + 1, gy + 1) * fx;
        int v = (top * (kSpacing - fy) + bottom * fy) / (kSpacing * kSpacing);
        if (d.noise) {
          noise = noise * 1664525u + 1013904223u;
          v += int(noise >> 16) % (2 * d.noise + 1) - d.noise;
        }
        line[x] = std::uint16_t(std::clamp(v, 64, 940));
      }
    }
  }
  return picture;
}

std::vector<std::uint8_t> encode(const Described& d, const AVFrame* picture) {
  const AVCodec* codec = avcodec_find_encoder_by_name("prores_ks");
  fuzzsupport::check(codec != nullptr, "libavcodec has the prores_ks encoder");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = d.width;
  context->height = d.height;
  context->pix_fmt = AVPixelFormat(picture->format);
  context->time_base = {1, 25};
  context->thread_count = 1;
  if (d.fieldOrder) context->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
  av_opt_set_int(context->priv_data, "profile", d.profile, 0);
  fuzzsupport::check(avcodec_open2(context, codec, nullptr) == 0, "prores_ks opens");
  media::FramePtr source = media::allocFrame();
  av_frame_ref(source.get(), picture);
  source->interlaced_frame = d.fieldOrder != 0;
  source->top_field_first = d.fieldOrder == 1;
  source->pts = 0;
  AVPacket* packet = av_packet_alloc();
  fuzzsupport::check(avcodec_send_frame(context, source.get()) == 0 && avcodec_send_frame(context, nullptr) == 0 &&
                         avcodec_receive_packet(context, packet) == 0,
                     "prores_ks codes the picture");
  std::vector<std::uint8_t> frame(packet->data, packet->data + packet->size);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return frame;
}

// PSNR (10-bit, all planes) of ours against libavcodec's picture reduced to a quarter: each of
// our pixels against the mean of the 4 × 4 samples it stands for, taken within one field of an
// interlaced frame. Pixels whose samples reach past the picture's last line are left out.
double quarterPsnr(const AVFrame* quarter, const AVFrame* full, bool interlaced) {
  double sum = 0;
  std::size_t count = 0;
  const bool chroma444 = full->format == AV_PIX_FMT_YUV444P10 || full->format == AV_PIX_FMT_YUVA444P10;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane == 0 || chroma444 ? quarter->width : quarter->width / 2;
    for (int y = 0; y < quarter->height; ++y) {
      // The frame lines of the samples: four consecutive, or four of one field.
      std::array<int, 4> lines;
      for (int k = 0; k < 4; ++k) lines[std::size_t(k)] = interlaced ? (y / 2 * 4 + k) * 2 + y % 2 : y * 4 + k;
      if (lines[3] >= full->height) continue;
      const auto* ours = reinterpret_cast<const std::uint16_t*>(quarter->data[plane] + std::ptrdiff_t(y) * quarter->linesize[plane]);
      for (int x = 0; x < w; ++x) {
        double mean = 0;
        for (int line : lines) {
          const auto* theirs = reinterpret_cast<const std::uint16_t*>(full->data[plane] + std::ptrdiff_t(line) * full->linesize[plane]);
          for (int dx = 0; dx < 4; ++dx) mean += theirs[x * 4 + dx];
        }
        const double difference = ours[x] - mean / 16;
        sum += difference * difference;
        ++count;
      }
    }
  }
  return count && sum > 0 ? 10 * std::log10(1023.0 * 1023.0 * double(count) / sum) : 99;
}

Described describe(Bytes& b, const std::optional<Described>& first) {
  Described d;
  const std::uint8_t kind = b.next();
  if (first && (kind & 0xC0) == 0) {
    // The same quarter size from a slightly different coded size, as a take's frames might be.
    d = *first;
    d.width = std::min(first->width + (kind & 3), 300);
    d.height = std::min(first->height + ((kind >> 2) & 3), 300);
    return d;
  }
  d.fieldOrder = kind % 3;
  d.profile = (kind >> 2) % 5;
  d.width = 16 + b.next();
  d.height = 16 + b.next();
  d.noise = b.next() % 161;
  return d;
}

void checkDescribed(const std::uint8_t* data, std::size_t size) {
  Bytes b(data, size);
  media::ProResQuarterDecoder ours;
  media::FramePtr picture;
  Reference reference;
  std::optional<Described> first;
  for (int i = 0; i < 2; ++i) {
    const Described d = describe(b, first);
    first = d;
    const media::FramePtr source = pictureOf(d, b);
    const std::vector<std::uint8_t> frame = encode(d, source.get());
    fuzzsupport::check(ours.decode(frame.data(), frame.size(), picture) == media::status::ok,
                       "a frame of libavcodec's encoder decodes");
    bool slicesDamaged = false;
    const media::FramePtr theirs = reference.decode(frame.data(), frame.size(), slicesDamaged);
    fuzzsupport::check(theirs != nullptr, "libavcodec decodes its encoder's frame");
    fuzzsupport::check(picture->format == theirs->format, "the picture has libavcodec's format");
    fuzzsupport::check(picture->width == d.width / 4 && picture->height == d.height / 4, "the picture is a quarter");
    fuzzsupport::check(bool(picture->interlaced_frame) == (d.fieldOrder != 0), "the picture's fields");
    fuzzsupport::check(quarterPsnr(picture.get(), theirs.get(), d.fieldOrder != 0) >= kPsnrFloor,
                       "the picture is within the proxy's PSNR floor of libavcodec's, reduced");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  av_log_set_callback(logCallback);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (isFrame(data, size))
    checkFrames(data, size);
  else
    checkDescribed(data, size);
  return 0;
}
