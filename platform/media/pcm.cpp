/*
 * Checks that a stream format is interleaved packed linear PCM of a supported size, and converts
 * single samples between that format and doubles with full scale at 1. readSample puts big-endian
 * bytes into little-endian order before decoding, and writeSample encodes little-endian bytes and
 * reverses them last.
 */
#include "platform/media/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::media {

bool isSupportedPCM(const StreamFormat& f) {
  if (f.formatID != fourCC("lpcm")) return false;
  if (f.formatFlags & formatflag::isNonInterleaved) return false;
  if (f.channelsPerFrame < 1 || f.channelsPerFrame > 64) return false;
  if (!(f.sampleRate >= 1000 && f.sampleRate <= 768000)) return false;
  // Bits are rounded up to whole bytes, and the final check then requires packed frames: 24-bit
  // stereo needs a bytesPerFrame of 6.
  const std::uint32_t bytes = (f.bitsPerChannel + 7) / 8;
  if (f.formatFlags & formatflag::isFloat) {
    if (f.bitsPerChannel != 32 && f.bitsPerChannel != 64) return false;
  } else if (f.bitsPerChannel != 8 && f.bitsPerChannel != 16 && f.bitsPerChannel != 24 && f.bitsPerChannel != 32) {
    return false;
  }
  return f.bytesPerFrame == bytes * f.channelsPerFrame;
}


double readSample(const std::uint8_t* p, const StreamFormat& f) {
  const std::uint32_t bytes = f.bitsPerChannel / 8;
  const bool be = f.formatFlags & formatflag::isBigEndian;
  std::uint8_t b[8];
  for (std::uint32_t i = 0; i < bytes; ++i) b[i] = be ? p[bytes - 1 - i] : p[i];  // little-endian now
  if (f.formatFlags & formatflag::isFloat) {
    if (bytes == 4) {
      float v;
      std::memcpy(&v, b, 4);
      // NaN and infinite samples read as silence.
      return std::isfinite(v) ? v : 0.0;
    }
    double v;
    std::memcpy(&v, b, 8);
    return std::isfinite(v) ? v : 0.0;
  }
  if (bytes == 1) {
    if (f.formatFlags & formatflag::isSignedInteger) return std::int8_t(b[0]) / 128.0;
    // Unsigned 8-bit samples centre on 128: byte 0 reads as -1 and byte 255 as 127/128.
    return (int(b[0]) - 128) / 128.0;
  }
  std::uint32_t u = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) u |= std::uint32_t(b[i]) << (8 * i);
  const int shift = 32 - int(bytes * 8);
  // Shifting the sample to the top of 32 bits and back sign-extends it: 24-bit 0xFFFFFF gives -1,
  // which reads as -1/8388608.
  const std::int32_t v = std::int32_t(u << shift) >> shift;
  return double(v) / double(1u << (bytes * 8 - 1));
}

void writeSample(std::uint8_t* p, const StreamFormat& f, double x) {
  const std::uint32_t bytes = f.bitsPerChannel / 8;
  const bool be = f.formatFlags & formatflag::isBigEndian;
  std::uint8_t b[8] = {};
  if (f.formatFlags & formatflag::isFloat) {
    if (bytes == 4) {
      const float v = float(x);
      std::memcpy(b, &v, 4);
    } else {
      std::memcpy(b, &x, 8);
    }
  } else if (bytes == 1) {
    // Rounded, then clipped: x = 1.0 gives 128, which is held at 127.
    const double s = std::clamp(std::nearbyint(x * 128.0), -128.0, 127.0);
    b[0] = (f.formatFlags & formatflag::isSignedInteger) ? std::uint8_t(std::int8_t(s)) : std::uint8_t(int(s) + 128);
  } else {
    const double full = double(1u << (bytes * 8 - 1));
    // full is 2^(bits-1). For 16 bits, x = -1 writes -32768 and x = 1 clips to 32767.
    const double s = std::clamp(std::nearbyint(x * full), -full, full - 1);
    const std::uint32_t u = std::uint32_t(std::int32_t(s));
    for (std::uint32_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(u >> (8 * i));
  }
  for (std::uint32_t i = 0; i < bytes; ++i) p[i] = be ? b[bytes - 1 - i] : b[i];
}
}  // namespace platform::media
