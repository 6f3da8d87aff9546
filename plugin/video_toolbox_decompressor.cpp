/*
 * Decodes QuickTime-described compressed video with FFmpeg and scales the pictures to 32-bit RGB
 * with swscale. Construction reads the description (codec code, coded size, 'nclc' matrix),
 * patches HDV and XDCAM widths and opens a single-threaded codec context; a failure leaves
 * context_ null, which the decode calls check. Each decode releases the previous picture, sends
 * one padded packet and drains the frames that come out, keeping the newest in picture_.
 * finishDelayedFrames drains the held-back frame and flushes for a new sequence.
 */
#include "plugin/video_toolbox_decompressor.h"

#include "platform/media/picture_colours.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace framedecoder {

namespace {

// Packs a four-character code big-endian with the first character in the top byte: "apch" gives
// 0x61706368, the same value readU32 gets from the description.
constexpr std::uint32_t code(const char (&c)[5]) {
  return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
         (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Offsets in an image description (QuickTime layout, size field first).
constexpr std::size_t kCodecOffset = 4;
constexpr std::size_t kWidthOffset = 32;
constexpr std::size_t kHeightOffset = 34;
constexpr std::size_t kMinimumDescription = 36;
// The fixed fields end here; extension atoms ('colr', 'fiel', 'pasp' …) follow to the end.
constexpr std::size_t kExtensionsOffset = 86;

std::uint32_t readU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::int16_t readI16(const std::uint8_t* p) { return std::int16_t((p[0] << 8) | p[1]); }
void writeI16(std::uint8_t* p, std::int16_t v) {
  p[0] = std::uint8_t(std::uint16_t(v) >> 8);
  p[1] = std::uint8_t(v);
}

std::uint16_t readU16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

// The matrix of the description's 'nclc' colour atom; 0 when there is none.
int describedMatrixOf(const std::uint8_t* desc, std::size_t length) {
  std::size_t at = kExtensionsOffset;
  // Walks the atoms as size and type pairs, each with an 8-byte header; a size under 8 or one
  // running past the end stops the walk, so it always moves forward and stays inside the buffer.
  while (at + 8 <= length) {
    const std::uint32_t size = readU32(desc + at);
    if (size < 8 || size > length - at) break;
    // An 'nclc' colr atom holds primaries, transfer and matrix as 16-bit values after its 4-byte
    // parameter type, which puts the matrix at offset 16 from the atom start and needs an 18-byte
    // atom.
    if (readU32(desc + at + 4) == code("colr") && size >= 18 && readU32(desc + at + 8) == code("nclc"))
      return readU16(desc + at + 16);
    at += size;
  }
  return 0;
}

// Failures go to the system log, one line each, with the status.
void systemLog(const char* what, long status) {
  char line[160];
  std::snprintf(line, sizeof line, "%s: %li", what, status);
  syslog(LOG_NOTICE, "%s", line);
}

}  // namespace

// Maps a four-character code to an FFmpeg codec and a raster width to force; an unknown code gives
// codecId 0, which createFormatDescription treats as no format.
FormatMapping formatMappingForCodec(std::uint32_t codecType) noexcept {
  switch (codecType) {
    case code("apch"):
    case code("apcn"):
    case code("apco"):
    case code("apcs"):
    case code("ap4h"):
      return {AV_CODEC_ID_PRORES, 0};
    case code("hdv1"):
    case code("hdv4"):
    case code("hdv5"):
    case code("hdv9"):
    case code("hdva"):
      // These codes get a coded raster 1280 wide and the group below 1440, written into the
      // description whatever width it stated.
      return {AV_CODEC_ID_MPEG2VIDEO, 1280};
    case code("hdv2"):
    case code("hdv3"):
    case code("hdv6"):
    case code("hdv7"):
    case code("hdv8"):
    case code("xdv2"):
    case code("xdv3"):
    case code("xdv6"):
    case code("xdv7"):
    case code("xdv8"):
      return {AV_CODEC_ID_MPEG2VIDEO, 1440};
    default:
      return {};
  }
}

FFmpegDecompressor::FFmpegDecompressor(std::uint8_t* imageDesc, std::size_t length, float width, float height) {
  // The output size is cut to whole pixels (240.9 × 135.0 gives 240 × 135).
  destinationWidth_ = width > 0 && width < 65536 ? int(width) : 0;
  destinationHeight_ = height > 0 && height < 65536 ? int(height) : 0;
  // A session is opened only when the description names a known codec; otherwise context_ stays
  // null and hasSession() is false.
  if (createFormatDescription(imageDesc, length)) createDecompressionSession(destinationWidth_, destinationHeight_);
}

FFmpegDecompressor::~FFmpegDecompressor() {
  av_packet_free(&packet_);
  av_frame_free(&picture_);
  av_frame_free(&incoming_);
  avcodec_free_context(&context_);
  sws_freeContext(scaler_);
}

bool FFmpegDecompressor::createFormatDescription(std::uint8_t* imageDesc, std::size_t length) {
  if (!imageDesc || length < kMinimumDescription) return false;
  codecType_ = readU32(imageDesc + kCodecOffset);
  const FormatMapping mapping = formatMappingForCodec(codecType_);
  if (mapping.codecId == 0) return false;
  // The forced width is written into the caller's buffer and then read back, so codedWidth_ and
  // the caller both see 1280 or 1440.
  if (mapping.width != 0) writeI16(imageDesc + kWidthOffset, std::int16_t(mapping.width));
  codecId_ = mapping.codecId;
  codedWidth_ = readI16(imageDesc + kWidthOffset);
  codedHeight_ = readI16(imageDesc + kHeightOffset);
  describedMatrix_ = describedMatrixOf(imageDesc, length);
  return true;
}

bool FFmpegDecompressor::createDecompressionSession(int width, int height) {
  const AVCodec* codec = avcodec_find_decoder(AVCodecID(codecId_));
  int status = AVERROR_DECODER_NOT_FOUND;
  // A zero output size (from a width or height outside 1 to 65535) gives EINVAL without allocating
  // anything; an unknown codec keeps DECODER_NOT_FOUND.
  if (codec && width > 0 && height > 0) {
    context_ = avcodec_alloc_context3(codec);
    status = context_ ? 0 : AVERROR(ENOMEM);
    if (context_) {
      context_->width = codedWidth_ > 0 ? codedWidth_ : 0;
      context_->height = codedHeight_ > 0 ? codedHeight_ : 0;
      // FFmpeg's codec_tag is little-endian, so the big-endian code is byte-swapped: 0x61706368
      // ('apch') becomes 0x68637061.
      if (codecId_ == AV_CODEC_ID_PRORES)
        context_->codec_tag = (codecType_ >> 24) | ((codecType_ >> 8) & 0xFF00) | ((codecType_ << 8) & 0xFF0000) |
                              (codecType_ << 24);
      // The plug-in runs no threads of its own: the decode happens on the caller's thread.
      context_->thread_count = 1;
      status = avcodec_open2(context_, codec, nullptr);
    }
    if (status == 0) {
      packet_ = av_packet_alloc();
      picture_ = av_frame_alloc();
      incoming_ = av_frame_alloc();
      if (!packet_ || !picture_ || !incoming_) status = AVERROR(ENOMEM);
    }
  } else if (codec) {
    status = AVERROR(EINVAL);
  }
  // Any failure frees whatever was allocated and leaves context_ null, so later decode calls
  // report failure.
  if (status != 0) {
    systemLog("Could not create decompression session", status);
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    av_frame_free(&incoming_);
    avcodec_free_context(&context_);
    return false;
  }
  return true;
}

// Drains every frame the codec has ready; each replaces the one before, so afterwards picture_
// holds only the newest. EAGAIN (more input needed) and EOF (fully drained) end the loop as a
// success.
bool FFmpegDecompressor::receivePictures() {
  for (;;) {
    const int rc = avcodec_receive_frame(context_, incoming_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      systemLog("Could not decode the sample buffer", rc);
      return false;
    }
    av_frame_unref(picture_);
    av_frame_move_ref(picture_, incoming_);
    hasPicture_ = true;
  }
}

// The picture of the call before is let go first: its buffer goes back to the decoder's pool and
// takes the next picture while it is still in the cache (held, it would make the decoder write
// every other picture into a second buffer).
void FFmpegDecompressor::releasePicture() {
  hasPicture_ = false;
  if (picture_) av_frame_unref(picture_);
}

bool FFmpegDecompressor::decodeBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept {
  releasePicture();
  if (!context_) return false;
  try {
    // The packet size is an int, so a length that would pass INT32_MAX once padded is refused.
    if (!bytes || length == 0 || length > std::size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      systemLog("Could not create the block buffer from the data", AVERROR(EINVAL));
      return false;
    }
    // The decoder reads a little past the end of its input: it gets a zeroed tail.
    padded_.resize(length + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(padded_.data(), bytes, length);
    std::memset(padded_.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // packet_ points into padded_, which the decoder keeps between calls; the pointer and size are
    // cleared right after sending.
    av_packet_unref(packet_);
    packet_->data = padded_.data();
    packet_->size = int(length);
    packet_->pts = frameNumber_++;
    const int rc = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    // EAGAIN is not counted as a failure; the frames waiting are drained below.
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
      systemLog("Could not decode the sample buffer", rc);
      return false;
    }
    return receivePictures();
  } catch (...) {
    systemLog("Could not decode the sample buffer", AVERROR(ENOMEM));
    return false;
  }
}

QImage FFmpegDecompressor::pictureOfSize(int width, int height) noexcept {
  if (!hasPicture_ || width <= 0 || height <= 0 || picture_->width <= 0 || picture_->height <= 0) return {};
  try {
    // The scaler is reused while the source size, pixel format and target size stay the same, and
    // rebuilt when any of them changes.
    scaler_ = sws_getCachedContext(scaler_, picture_->width, picture_->height, AVPixelFormat(picture_->format), width,
                                   height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler_) return {};
    platform::media::applyPictureColours(scaler_, picture_, describedMatrix_);
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) return {};
    std::uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    sws_scale(scaler_, picture_->data, picture_->linesize, 0, picture_->height, planes, strides);
    return image;
  } catch (...) {
    return {};
  }
}

const QImage* FFmpegDecompressor::decompressBlockBuffer(const std::uint8_t* bytes, std::size_t length) noexcept {
  if (!decodeBlockBuffer(bytes, length)) return nullptr;
  try {
    // Without a new picture decompressedImage_ keeps its old contents, so the previous picture is
    // returned again.
    if (hasPicture_) decompressedImage_ = pictureOfSize(destinationWidth_, destinationHeight_);
  } catch (...) {
    return nullptr;
  }
  return decompressedImage_.isNull() ? nullptr : &decompressedImage_;
}

bool FFmpegDecompressor::finishDelayedFrames() noexcept {
  releasePicture();
  if (!context_) return false;
  // A null packet puts the codec into draining, after which receivePictures collects the held-back
  // frames until EOF.
  const int rc = avcodec_send_packet(context_, nullptr);
  const bool ok = rc >= 0 && receivePictures();
  // The flush ends the drain so the next packet starts a new sequence; picture_ keeps its own
  // reference to what came out.
  avcodec_flush_buffers(context_);
  return ok && hasPicture_;
}

}  // namespace framedecoder
