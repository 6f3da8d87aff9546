/*
 * Encodes a QImage or an FFmpeg frame as JPEG bytes. It first writes through Qt's image writer
 * into an in-memory buffer, and if that write fails it encodes a single frame with FFmpeg instead;
 * every failure yields an empty vector.
 */
#include "platform/media/codec.h"

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform::media {

std::vector<std::uint8_t> encodeJPEG(const QImage& picture, double quality) {
  if (picture.isNull()) return {};
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  // Quality is clamped to 0–1 and rounded onto Qt's 0–100 scale, so 0.85 becomes 85. The fallback
  // maps the same range to a quantiser running from 31 at 0 to 2 at 1.
  writer.setQuality(int(std::clamp(quality, 0.0, 1.0) * 100.0 + 0.5));
  if (!writer.write(picture)) {
    // Without Qt's JPEG plug-in, FFmpeg's encoder does the work.
    const int q = std::clamp(int(31 - std::clamp(quality, 0.0, 1.0) * 29), 2, 31);
    // Sides are rounded down to even, so a 1-pixel-wide picture becomes 0 wide and returns empty.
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
