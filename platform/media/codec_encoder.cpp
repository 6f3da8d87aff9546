#include "platform/media/codec_table.h"

#include "platform/media/media_log.h"
#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace platform::media {

using codec_detail::avError;
using codec_detail::CodecEntry;
using codec_detail::findEntry;
using codec_detail::proresSlotBitsPerBlock;

namespace {

// How a ProRes encode spends its bits: `bitsPerBlock` > 0 aims its frames at that many bits per
// 16 × 16 block (else the profile's own budget); `proxyMatrix` quantises with the proxy
// profile's matrix, which drops the finest detail; `quantiser` > 0 codes every slice at that one
// quantiser.
struct ProResSetUp {
  int bitsPerBlock = 0;
  bool proxyMatrix = false;
  int quantiser = 0;
};

// Hands a frame to an encoder; a refusal is logged with the reason and is the encoder's error.
bool sendFrame(AVCodecContext* c, const AVFrame* frame, FourCC codec) {
  const int rc = avcodec_send_frame(c, frame);
  if (rc >= 0) return true;
  log("Encoding a " + fourCCString(codec) + " frame failed: " + avError(rc));
  return false;
}

// Opens an encoder context for the format with the codec's own set-up and, for ProRes, the
// set-up given. Nothing when it cannot be opened.
AVCodecContext* openEncoder(const CodecEntry& e, const AVCodec* codec, const VideoFormat& format, int threads,
                            const EncoderTuning& tuning, const ProResSetUp& prores, Status& status) {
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
  if (prores.proxyMatrix) av_dict_set(&opts, "quant_mat", "proxy", 0);
  if (prores.bitsPerBlock > 0) av_dict_set_int(&opts, "bits_per_mb", prores.bitsPerBlock, 0);
  if (prores.quantiser > 0) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * prores.quantiser;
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

// The smaller ProRes encodes, tried in turn on a frame larger than its bound: the slot's budget
// with the proxy profile's quantisation, then half of it.
constexpr double kSmallerEncodeBudgets[] = {1.0, 0.5};
// The least bits per block the encoder takes.
constexpr int kLeastBitsPerBlock = 128;

// Quantisers of the encode at one quantiser: the finest, the first frame's, and the coarsest
// the encoder takes; beyond it the smaller encodes take over.
constexpr int kFinestQuantiser = 2, kFirstQuantiser = 8, kCoarsestQuantiser = 64;
// Tries at one quantiser for a frame before the smaller encodes take over.
constexpr int kQuantiserTries = 4;
// The share of the bound that the quantiser aims frames at: room for a frame harder than the
// one before it.
constexpr double kQuantiserTarget = 0.85;

// Caps of bits per block above the slot's own: the most the encoder takes, the steps between
// them (128 to a doubling: near the most that fits, a frame of a clean picture gains a dB or more
// from a cap 2 % higher for a few hundred bytes), the share of the bound a frame too large is
// aimed at when encoded again, how many frames caps stay below one whose frame came out too
// large, and how many raised encodes stay open.
constexpr int kMostBitsPerBlock = 8192;
constexpr double kCapStepsPerDoubling = 128;
constexpr double kCapRetryTarget = 0.95;
constexpr int kCeilingFrames = 60;
constexpr std::size_t kCappedEncodes = 2;
// A row of slices whose bits reach this share of its blocks' cap (after any of its slices) was
// held back by the cap.
constexpr double kBoundShare = 0.9;
// A frame that would fill no more than this share of its bound at a cap that was too large for
// the frames before is of another picture.
constexpr double kNewPictureShare = 0.9;

// Caps go up from the slot's own in steps; the last step is the most the encoder takes.
int capStepCount(int slotBits) {
  if (slotBits >= kMostBitsPerBlock) return 0;
  return int(std::ceil(std::log2(double(kMostBitsPerBlock) / double(slotBits)) * kCapStepsPerDoubling));
}
int capAtStep(int step, int slotBits) {
  if (step <= 0) return slotBits;
  if (step >= capStepCount(slotBits)) return std::max(slotBits, kMostBitsPerBlock);
  return int(std::lround(double(slotBits) * std::exp2(double(step) / kCapStepsPerDoubling)));
}
// The highest step whose cap is at most `bits`.
int stepAtMost(double bits, int slotBits) {
  if (bits <= double(slotBits)) return 0;
  int step = int(std::floor(std::log2(bits / double(slotBits)) * kCapStepsPerDoubling));
  while (step > 0 && double(capAtStep(step, slotBits)) > bits) --step;
  return step;
}

std::size_t bigEndian(const std::uint8_t* p, int bytes) {
  std::size_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// One row of slices of a ProRes frame: its bytes, its blocks, and whether the encoder's cap held
// it back.
struct SliceRow {
  double bytes = 0;
  double blocks = 0;
  bool bound = false;
};

// The rows of slices of a frame encoded at `bitsPerBlock` for pictures `blocksWide` blocks wide,
// read from each picture's header and slice table (slices of a row halve at its end to fit it).
// The encoder keeps the bits of a row, up to each of its slices, within the cap times the blocks
// so far. Empty when the frame cannot be read.
std::vector<SliceRow> sliceRowsOf(const std::vector<std::uint8_t>& f, int blocksWide, int bitsPerBlock) {
  std::vector<SliceRow> rows;
  if (f.size() < 10 || blocksWide <= 0) return {};
  std::size_t at = 8 + bigEndian(f.data() + 8, 2);
  while (at + 8 <= f.size()) {
    const std::uint8_t* picture = f.data() + at;
    const std::size_t headerBytes = picture[0] >> 3, pictureBytes = bigEndian(picture + 1, 4);
    const std::size_t slices = bigEndian(picture + 5, 2);
    std::vector<int> rowSlices;  // the blocks of each slice of a row
    for (int left = blocksWide, wide = 1 << (picture[7] >> 4); left > 0; left -= wide) {
      while (wide > left) wide >>= 1;
      rowSlices.push_back(wide);
    }
    if (headerBytes < 8 || pictureBytes < headerBytes + 2 * slices || pictureBytes > f.size() - at ||
        slices % rowSlices.size() != 0)
      return {};
    const std::uint8_t* index = picture + headerBytes;
    for (std::size_t s = 0; s < slices; s += rowSlices.size()) {
      SliceRow row;
      for (std::size_t i = 0; i < rowSlices.size(); ++i) {
        row.bytes += double(bigEndian(index + 2 * (s + i), 2));
        row.blocks += rowSlices[i];
        if (row.bytes * 8 >= kBoundShare * row.blocks * bitsPerBlock) row.bound = true;
      }
      rows.push_back(row);
    }
    at += pictureBytes;
  }
  return rows;
}

// The cap at which a picture's frame would come to `target` bytes, from its frame at
// `bitsPerBlock`: a row the cap held back grows and shrinks with the cap; one it did not keeps its
// bytes, and shrinks only to a lower cap's share. Within [`least`, the most the encoder takes];
// 0 when the frame cannot be read.
double capForTarget(const std::vector<std::uint8_t>& frame, int blocksWide, int bitsPerBlock, double target, int least) {
  const std::vector<SliceRow> rows = sliceRowsOf(frame, blocksWide, bitsPerBlock);
  if (rows.empty()) return 0;
  double sliceBytes = 0;
  for (const SliceRow& r : rows) sliceBytes += r.bytes;
  const double fixed = double(frame.size()) - sliceBytes;
  const auto bytesAt = [&](double cap) {
    double total = fixed;
    for (const SliceRow& r : rows)
      total += r.bound ? r.bytes * cap / bitsPerBlock : std::min(r.bytes, cap * r.blocks / 8);
    return total;
  };
  double low = least, high = kMostBitsPerBlock;
  if (bytesAt(high) <= target) return high;
  if (bytesAt(low) >= target) return low;
  while (high - low > 1) {
    const double mid = (low + high) / 2;
    (bytesAt(mid) <= target ? low : high) = mid;
  }
  return low;
}

// How far the last-resort encode softens a picture at most: passes of the low-pass below (64
// passes spread an edge over about a dozen pixels).
constexpr int kMostSofteningPasses = 64;

// One pass of a [1 2 1] / 4 low-pass across and down every plane of a planar picture of 16-bit
// samples, in place; an edge repeats its last sample. False for pictures of other layouts.
bool lowPass(AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(f->format));
  if (!d || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) || d->comp[0].step != 2) return false;
  std::vector<std::uint16_t> above, here;
  for (int plane = 0; plane < d->nb_components; ++plane) {
    const bool chroma = plane == 1 || plane == 2;
    const int w = chroma ? AV_CEIL_RSHIFT(f->width, int(d->log2_chroma_w)) : f->width;
    const int h = chroma ? AV_CEIL_RSHIFT(f->height, int(d->log2_chroma_h)) : f->height;
    if (w <= 0 || h <= 0) continue;
    const auto row = [&](int y) { return reinterpret_cast<std::uint16_t*>(f->data[plane] + std::ptrdiff_t(y) * f->linesize[plane]); };
    for (int y = 0; y < h; ++y) {
      std::uint16_t* line = row(y);
      here.assign(line, line + w);
      for (int x = 0; x < w; ++x)
        line[x] = std::uint16_t((here[std::size_t(std::max(x - 1, 0))] + 2u * here[std::size_t(x)] +
                                 here[std::size_t(std::min(x + 1, w - 1))] + 2u) >> 2);
    }
    above.assign(row(0), row(0) + w);
    for (int y = 0; y < h; ++y) {
      std::uint16_t* line = row(y);
      const std::uint16_t* below = row(std::min(y + 1, h - 1));
      here.assign(line, line + w);
      for (int x = 0; x < w; ++x)
        line[x] = std::uint16_t((above[std::size_t(x)] + 2u * here[std::size_t(x)] + below[x] + 2u) >> 2);
      above.swap(here);
    }
  }
  return true;
}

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
  // A ProRes frame is aimed at its slot: the bytes a slot holds are spent on the picture rather
  // than left as padding.
  ProResSetUp prores;
  if (e->id == AV_CODEC_ID_PRORES) {
    enc->frameLimit_ = maxCompressedSize(format.codec, format.width, format.height);
    if (tuning.maxFrameBytes > 0) enc->frameLimit_ = std::min(enc->frameLimit_, tuning.maxFrameBytes);
    prores.bitsPerBlock = proresSlotBitsPerBlock(std::size_t(format.width), std::size_t(format.height), enc->frameLimit_);
    enc->slotBits_ = prores.bitsPerBlock;
    // The first frame tries the most: a picture that needs less fills its slot from the start,
    // one that needs more is encoded again at the slot's cap and steers the frames after it.
    enc->capStep_ = capStepCount(prores.bitsPerBlock);
  }
  Status status = status::ok;
  enc->ctx_ = openEncoder(*e, codec, format, threads, tuning, prores, status);
  if (!enc->ctx_) return fail(status);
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
  for (auto& [bits, c] : capped_) avcodec_free_context(&c);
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
  if (slotBits_ > 0 && capStep_ > 0) return encodeFillingSlot(copy.get(), out);
  ++encodes_;
  if (!sendFrame(ctx_, copy.get(), format_.codec)) return status::encoderError;
  const std::size_t first = out.size();
  const Status drained = drain(ctx_, out);
  if (drained != status::ok || frameLimit_ == 0) return drained;
  if (slotBits_ > 0 && out.size() > first) steerCap(0, out.back());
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

AVCodecContext* FrameEncoder::capContext(int step, Status& status) {
  const int bitsPerBlock = capAtStep(step, slotBits_);
  const auto found = std::find_if(capped_.begin(), capped_.end(), [&](const auto& c) { return c.first == bitsPerBlock; });
  if (found != capped_.end()) {
    std::rotate(capped_.begin(), found, found + 1);
    return capped_.front().second;
  }
  const auto* e = findEntry(format_.codec);
  const AVCodec* codec = e ? avcodec_find_encoder_by_name(e->encoder) : nullptr;
  if (!codec) {
    status = status::encoderError;
    return nullptr;
  }
  AVCodecContext* c = openEncoder(*e, codec, format_, threads_, tuning_, {bitsPerBlock, false, 0}, status);
  if (!c) return nullptr;
  if (capped_.size() >= kCappedEncodes) {
    avcodec_free_context(&capped_.back().second);
    capped_.pop_back();
  }
  capped_.insert(capped_.begin(), {bitsPerBlock, c});
  return c;
}

// The frame is encoded at the raised cap. One that comes out larger than its bound is encoded
// again at lower caps: the last that fitted, halfway down from it to the cap this frame's rows say
// would fit (a low guess: rows below their cap keep their bits), and that cap; then at the slot's
// own cap, then by the smaller encodes. The cap that was too large bounds the caps of the frames
// after it.
Status FrameEncoder::encodeFillingSlot(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out) {
  std::vector<std::uint8_t> result;
  std::vector<int> lower;  // the caps to try again at, highest first
  std::size_t tried = 0;
  for (int step = capStep_; step > 0;) {
    Status status = status::ok;
    AVCodecContext* c = capContext(step, status);
    if (!c) return status;
    if (const Status s = encodeOnce(c, frame, result); s != status::ok) return s;
    if (result.size() <= frameLimit_) {
      if (step < capStep_) retryFitStep_ = step;
      steerCap(step, result);
      out.push_back(std::move(result));
      return status::ok;
    }
    ceilingStep_ = ceilingFrames_ > 0 ? std::min(ceilingStep_, step) : step;
    ceilingFrames_ = kCeilingFrames;
    if (step == capStep_) {
      const double cap = capForTarget(result, (format_.width + 15) / 16, capAtStep(step, slotBits_),
                                      double(frameLimit_) * kCapRetryTarget, slotBits_);
      const int least = std::min(stepAtMost(cap, slotBits_), step - 1);
      int from = step;
      const auto retryAt = [&](int s) {
        if (s < from && s > least) lower.push_back(from = s);
      };
      // A frame too large lately fitted at a cap: this one tries it, and first halfway up from it to
      // the least cap known too large. Frames a little larger than the ones around them (a moving
      // picture's vary by a few per cent) thus climb to the most that fits over the next few of
      // them, at the cost of one encode more on a try that does not fit: the last bytes of a
      // frame whose slices sit at the finest quantisers are worth several dB.
      if (retryFitStep_ > 0) {
        retryAt((retryFitStep_ + ceilingStep_) / 2);
        retryAt(retryFitStep_);
      }
      retryAt(fitStep_);
      if ((from + least) / 2 > least) lower.push_back((from + least) / 2);
      lower.push_back(least);
    } else if (retryFitStep_ >= step) {
      retryFitStep_ = 0;
    }
    step = tried < lower.size() ? lower[tried++] : 0;
  }
  if (const Status s = encodeOnce(ctx_, frame, result); s != status::ok) return s;
  steerCap(0, result);
  if (result.size() > frameLimit_)
    if (const Status s = encodeSmaller(frame, result); s != status::ok) return s;
  out.push_back(std::move(result));
  return status::ok;
}

// Steers the cap from a frame encoded at `step` that fitted its bound (or, at the slot's own cap,
// came out larger and was made smaller). The next frame is encoded at the cap that would have
// brought this one to its bound, and at least a step higher: below any cap whose frame came out
// too large lately, so that the caps settle just below the least cap that does not fit, and try
// it again after a while.
void FrameEncoder::steerCap(int step, const std::vector<std::uint8_t>& frame) {
  if (ceilingFrames_ > 0 && --ceilingFrames_ == 0) ceilingStep_ = retryFitStep_ = 0;
  const int top = capStepCount(slotBits_);
  const bool fitted = frame.size() <= frameLimit_;
  if (fitted) fitStep_ = step;
  const int bits = capAtStep(step, slotBits_);
  const int blocksWide = (format_.width + 15) / 16;
  double cap = capForTarget(frame, blocksWide, bits, double(frameLimit_), slotBits_);
  // A picture whose frame would fit well within its bound even at the cap that was too large
  // is another picture than the one that was: the caps go up again.
  if (ceilingStep_ > 0 && fitted &&
      stepAtMost(capForTarget(frame, blocksWide, bits, double(frameLimit_) * kNewPictureShare, slotBits_), slotBits_) >=
          ceilingStep_)
    ceilingStep_ = ceilingFrames_ = retryFitStep_ = 0;
  const int least = ceilingStep_ > 0 ? ceilingStep_ : top + 1;
  // A frame that cannot be read: its rows grow no faster than their cap.
  if (cap <= 0) cap = double(bits) * std::max(1.0, double(frameLimit_) / double(std::max<std::size_t>(frame.size(), 1)));
  // A picture whose rows leave room (not noise, whose every row fills its cap) goes at least
  // halfway to the least cap not known to fit: the bits of rows already at their finest
  // quantiser do not grow, so its frames grow far less than its cap.
  int next = stepAtMost(cap, slotBits_);
  if (fitted) next = std::max(next > step + 1 ? std::max(next, (step + least) / 2) : next, step + 1);
  capStep_ = std::clamp(next, 0, std::min(top, least - 1));
}

Status FrameEncoder::encodeSmaller(const AVFrame* frame, std::vector<std::uint8_t>& result) {
  const auto* e = findEntry(format_.codec);
  const AVCodec* codec = e ? avcodec_find_encoder_by_name(e->encoder) : nullptr;
  if (!codec) return status::encoderError;
  const int slotBits = proresSlotBitsPerBlock(std::size_t(format_.width), std::size_t(format_.height), frameLimit_);
  for (std::size_t attempt = 0; attempt < std::size(kSmallerEncodeBudgets); ++attempt) {
    if (smaller_.size() <= attempt) {
      Status status = status::ok;
      const ProResSetUp smaller{std::max(kLeastBitsPerBlock, int(double(slotBits) * kSmallerEncodeBudgets[attempt])),
                                true, 0};
      AVCodecContext* c = openEncoder(*e, codec, format_, threads_, tuning_, smaller, status);
      if (!c) return status;
      smaller_.push_back(c);
    }
    if (const Status s = encodeOnce(smaller_[attempt], frame, result); s != status::ok) return s;
    if (result.size() <= frameLimit_) return status::ok;
  }
  return encodeSoftened(frame, result);
}

// The last resort for a picture whose frame exceeds its slot even at the coarsest quantisers
// (one-pixel patterns, full-scale noise at small sizes): a copy of it, low-passed more and more,
// is encoded at the slot's budget until its frame fits. The take keeps the frame, softer, rather
// than losing it.
Status FrameEncoder::encodeSoftened(const AVFrame* frame, std::vector<std::uint8_t>& result) {
  FramePtr soft = allocFrame();
  soft->format = frame->format;
  soft->width = frame->width;
  soft->height = frame->height;
  if (av_frame_get_buffer(soft.get(), 0) < 0 || av_frame_copy(soft.get(), frame) < 0 ||
      av_frame_copy_props(soft.get(), frame) < 0)
    return status::memFull;
  int passes = 0;
  for (int wanted = 1; wanted <= kMostSofteningPasses; wanted *= 2) {
    for (; passes < wanted; ++passes)
      if (!lowPass(soft.get())) return status::encoderError;
    if (const Status s = encodeOnce(smaller_.front(), soft.get(), result); s != status::ok) return s;
    if (result.size() <= frameLimit_) {
      if (!softenedLogged_)
        log("A " + fourCCString(format_.codec) + " frame does not fit its " + std::to_string(frameLimit_) +
            "-byte slot at the coarsest quantiser: such frames of this take are recorded softened (the first: frame " +
            std::to_string(frame->pts) + ")");
      softenedLogged_ = true;
      return status::ok;
    }
  }
  log("A " + fourCCString(format_.codec) + " frame stays larger than " + std::to_string(frameLimit_) +
      " bytes after the smaller encodes");
  return status::encoderError;
}

// Encodes one picture with an intra-only encoder, whose frame comes out at once.
Status FrameEncoder::encodeOnce(AVCodecContext* c, const AVFrame* frame, std::vector<std::uint8_t>& result) {
  ++encodes_;
  std::vector<std::vector<std::uint8_t>> out;
  if (!sendFrame(c, frame, format_.codec)) return status::encoderError;
  if (const Status s = drain(c, out); s != status::ok) return s;
  if (out.empty()) return status::encoderError;
  result = std::move(out.front());
  return status::ok;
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
    quantised_[std::size_t(quantiser)] = openEncoder(*e, codec, format_, threads_, tuning_, {0, false, quantiser}, status);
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
    int next = std::min(kCoarsestQuantiser, quantiser * 2);
    if (encodeOnce(c, frame, result) == status::ok) {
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

}  // namespace platform::media
