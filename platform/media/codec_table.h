#pragma once
// What the codec table, the encoder and the decoder share inside the media layer: one codec's
// entry in the table, its lookup, the ProRes frame layout and FFmpeg's error text.
#include "platform/media/codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

namespace platform::media::codec_detail {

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

const CodecEntry* findEntry(FourCC code);
// The bytes of a ProRes frame at that size that are not its pictures' blocks: the frame and
// picture headers, and the index entry and header of every slice.
std::size_t proresHeaderBytes(std::size_t width, std::size_t height);
// The bits of each 16 × 16 block that fill a slot of that many bytes, beside the headers.
int proresSlotBitsPerBlock(std::size_t width, std::size_t height, std::size_t slotBytes);
std::string avError(int err);

}  // namespace platform::media::codec_detail
