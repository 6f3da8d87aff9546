#pragma once
// Linear PCM samples of any supported stream format read as, and written from, values in [-1, 1).
#include "platform/media/types.h"

#include <cstdint>

namespace platform::media {

// Interleaved packed linear PCM of 8, 16, 24 or 32-bit integers or 32 or 64-bit floats.
bool isSupportedPCM(const StreamFormat& f);
// One sample of a linear-PCM stream as a value in [-1, 1).
double readSample(const std::uint8_t* p, const StreamFormat& f);
// One sample written in the stream's format, clipped to its range.
void writeSample(std::uint8_t* p, const StreamFormat& f, double x);

}  // namespace platform::media
