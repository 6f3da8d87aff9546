#include "platform/media/frame_order.h"

#include "platform/media/codec.h"

namespace platform::media {

namespace {

// The headers before a picture lie within its first bytes (sequence header with both quantiser
// matrices, extensions, group header: well under 1 KiB); the rest of a frame is slices.
constexpr std::size_t kHeaderSearchBytes = 64 * 1024;

constexpr std::uint8_t kMpeg2Picture = 0x00, kMpeg2Sequence = 0xB3, kMpeg2Group = 0xB8;
constexpr std::uint8_t kMpeg2FirstSlice = 0x01, kMpeg2LastSlice = 0xAF;
constexpr std::uint8_t kMpeg4VisualObjectSequence = 0xB0, kMpeg4Group = 0xB3, kMpeg4Vop = 0xB6;

}  // namespace

CompressedFrameOrder compressedFrameOrder(FourCC codec, const std::uint8_t* data, std::size_t size) {
  CompressedFrameOrder order;
  if (!data || !isLongGop(codec)) return order;
  const bool mpeg4 = codec == fourCC("mp4v");
  const std::size_t end = size < kHeaderSearchBytes ? size : kHeaderSearchBytes;
  for (std::size_t i = 0; i + 5 < end; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::uint8_t code = data[i + 3];
    if (mpeg4) {
      if (code == kMpeg4VisualObjectSequence || code == kMpeg4Group || code < 0x30) order.startsGroup = true;
      if (code == kMpeg4Vop) {
        order.known = true;
        order.keyFrame = (data[i + 4] >> 6) == 0;  // vop_coding_type
        return order;
      }
    } else {
      // Slice data before any picture header: the frame lost its header (a picture further on
      // belongs to other data).
      if (code >= kMpeg2FirstSlice && code <= kMpeg2LastSlice) return {};
      if (code == kMpeg2Sequence || code == kMpeg2Group) order.startsGroup = true;
      if (code == kMpeg2Picture) {
        order.known = true;
        order.temporalReference = (data[i + 4] << 2) | (data[i + 5] >> 6);
        order.keyFrame = ((data[i + 5] >> 3) & 7) == 1;  // picture_coding_type
        return order;
      }
    }
    i += 2;
  }
  return {};
}

}  // namespace platform::media
