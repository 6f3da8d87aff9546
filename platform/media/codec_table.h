#pragma once
// What the codec table, the encoder and the decoder share inside the media layer: one codec's
// entry in the table, its lookup, the ProRes budgets and FFmpeg's error text.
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
// The profile's published budget of bits per 16 × 16 block at a raster of that many blocks.
int proresBitsPerBlock(FourCC code, std::size_t blocks);
std::string avError(int err);

}  // namespace platform::media::codec_detail
