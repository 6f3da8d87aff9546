#include "platform/media/codec_table.h"

#include "platform/media/media_log.h"
#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace platform::media {

using codec_detail::avError;
using codec_detail::findEntry;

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
  // The picture of the call before is let go first: its buffer goes back to the decoder's pool
  // and takes the next picture while it is still in the cache (held, it would make the decoder
  // write every other picture into a second buffer, and cost a tenth of the preview's time).
  hasPicture_ = false;
  earlier_.clear();
  picture_.reset();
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
  picture_.reset();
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

}  // namespace platform::media
