#pragma once
// Where a compressed frame of a long-GOP stream stands, read from its own bytes: whether it
// decodes on its own, whether a new group begins with it, and where it is shown within its group.
// MPEG-2 pictures are sent in decoding order, B-pictures after the later picture they refer to;
// each picture header carries its place in display order within its group (temporal_reference).
#include <cstddef>
#include <cstdint>

#include "platform/media/types.h"

namespace platform::media {

struct CompressedFrameOrder {
  bool known = false;        // a picture header was found
  bool keyFrame = false;     // an MPEG-2 I-picture or MPEG-4 I-VOP
  bool startsGroup = false;  // a sequence or group-of-pictures header comes before the picture
  // MPEG-2: the picture's place in display order within its group, counted modulo 1024.
  // MPEG-4 (no B-VOPs in our streams): -1, the frame is shown in decoding order.
  int temporalReference = -1;
};

// Reads the headers at the start of one frame of `codec`; nothing known for codes whose frames
// all stand alone or that are not MPEG-2 or MPEG-4 video.
CompressedFrameOrder compressedFrameOrder(FourCC codec, const std::uint8_t* data, std::size_t size);

}  // namespace platform::media
