#pragma once
// ProRes pictures decoded at a quarter of their width and height, for proxies.
//
// A ProRes frame codes every 8 × 8 block's DCT coefficients in order of frequency, the same
// frequency of all blocks of a slice one after the other. The four lowest frequencies of each
// block (its mean and its first horizontal, vertical and diagonal terms) give the block's 2 × 2
// picture, the mean of each 4 × 4 quarter of it; reading a slice stops at the fifth frequency,
// so most of the frame's bits are never read and no full-size inverse transform is made. This is
// what the "lowres" decoding of MPEG-2 and DV does, which FFmpeg's ProRes decoder does not offer.
// The picture is about what an area-averaging scale of the full picture to a quarter gives.
#include <cstddef>
#include <cstdint>

#include "platform/media/codec.h"

namespace platform::media {

class ProResQuarterDecoder {
 public:
  // Decodes one frame ('icpf', progressive or two fields; alpha is left out) into `picture`,
  // which is made, or filled again when nobody else holds it and its buffer holds the frame's
  // coded size: 10-bit 4:2:2 or 4:4:4 planar (AV_PIX_FMT_YUV422P10 or AV_PIX_FMT_YUV444P10),
  // width / 4 × height / 4 of the frame's size. A slice whose data is damaged is left grey. A
  // frame whose headers are damaged, that states more bytes than it is given, that is larger
  // than kLargestPictureSide either way or too short for the slices of its size gives
  // decoderError; no picture is made for it. Bytes after the frame's stated size are not read.
  Status decode(const std::uint8_t* data, std::size_t size, FramePtr& picture);
};

}  // namespace platform::media
