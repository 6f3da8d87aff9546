#include "platform/media/codec_table.h"

#include "platform/media/media_log.h"
#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/cpu.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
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
// them (eight to a doubling), the share of the bound a raised cap aims frames at, how many
// frames raises stay below a cap whose frame came out too large, and how many raised encodes
// stay open.
constexpr int kMostBitsPerBlock = 8192;
constexpr double kCapStepsPerDoubling = 8;
constexpr double kCapTarget = 0.95;
constexpr int kCeilingFrames = 60;
constexpr std::size_t kCappedEncodes = 2;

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
  if (!sendFrame(ctx_, copy.get(), format_.codec)) return status::encoderError;
  const std::size_t first = out.size();
  const Status drained = drain(ctx_, out);
  if (drained != status::ok || frameLimit_ == 0) return drained;
  if (slotBits_ > 0 && out.size() > first) steerCap(0, out.back().size());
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

// The frame is encoded at the raised cap; one that comes out larger than its bound is encoded
// again at the slot's own cap (and, should that still be too large, by the smaller encodes).
Status FrameEncoder::encodeFillingSlot(const AVFrame* frame, std::vector<std::vector<std::uint8_t>>& out) {
  const int step = capStep_;
  Status status = status::ok;
  AVCodecContext* c = capContext(step, status);
  if (!c) return status;
  std::vector<std::vector<std::uint8_t>> encoded;
  if (!sendFrame(c, frame, format_.codec)) return status::encoderError;
  if (const Status s = drain(c, encoded); s != status::ok) return s;
  if (encoded.empty()) return status::encoderError;
  if (encoded.front().size() <= frameLimit_) {
    steerCap(step, encoded.front().size());
    out.push_back(std::move(encoded.front()));
    return status::ok;
  }
  ceilingStep_ = step;
  ceilingFrames_ = kCeilingFrames;
  const int fitted = fitStep_;
  encoded.clear();
  if (!sendFrame(ctx_, frame, format_.codec)) return status::encoderError;
  if (const Status s = drain(ctx_, encoded); s != status::ok) return s;
  if (encoded.empty()) return status::encoderError;
  std::vector<std::uint8_t> result = std::move(encoded.front());
  // The next frame starts from this one at the slot's cap (a noisy picture stays there); a
  // picture with room to spare goes on halfway between the last cap that fitted and this one.
  steerCap(0, result.size());
  if (capStep_ > 0 && fitted < step) capStep_ = std::clamp((fitted + step) / 2, capStep_, step - 1);
  if (result.size() > frameLimit_)
    if (const Status s = encodeSmaller(frame, result); s != status::ok) return s;
  out.push_back(std::move(result));
  return status::ok;
}

// Steers the cap from a frame that fitted its bound at `step` (or, at the slot's own cap, came
// out larger and was made smaller). A frame that fills most of its bound keeps its cap. One below
// it raises the cap: at least by the target over its size (a row's bits grow no faster than its
// cap, so that much still fits), and halfway to the least cap not known to fit, so that a
// picture that needs far fewer bits than its rows are allowed finds its cap in a few frames.
void FrameEncoder::steerCap(int step, std::size_t frameBytes) {
  if (ceilingFrames_ > 0 && --ceilingFrames_ == 0) ceilingStep_ = 0;
  const int top = capStepCount(slotBits_);
  const int least = ceilingStep_ > 0 ? ceilingStep_ : top + 1;
  const double target = double(frameLimit_) * kCapTarget;
  fitStep_ = step;
  capStep_ = step;
  if (frameBytes == 0 || double(frameBytes) >= target) return;
  const int raised = step + int(std::floor(std::log2(target / double(frameBytes)) * kCapStepsPerDoubling));
  capStep_ = std::clamp(std::max(raised, (step + least) / 2), 0, std::min(top, least - 1));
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

}  // namespace platform::media
