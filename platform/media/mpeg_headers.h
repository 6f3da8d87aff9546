#pragma once
// Headers of MPEG-2 and MPEG-4 video frames, read from and written for their elementary streams.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::media {

// What the decoding side needs of a long-GOP MPEG-2 frame: its picture coding type (1 I, 2 P,
// 3 B; 0 without a picture header before its slices), where the sequence header it begins
// with (with the extensions and user data after it) lies, if it has one, and whether a group of
// pictures header before the picture marks the group closed (its first B-frames are predicted
// from pictures of the group alone).
struct MPEG2FrameHeaders {
  int pictureType = 0;
  std::size_t sequenceStart = 0, sequenceEnd = 0;
  bool closedGroup = false;
};

MPEG2FrameHeaders mpeg2FrameHeaders(const std::uint8_t* bytes, std::size_t size);

// The 'esds' content of an MPEG-4 visual stream whose frames each begin with their headers
// (visual object sequence, object, object layer): those headers, up to the first picture, are
// the decoder's configuration.
std::vector<std::uint8_t> mpeg4ElementaryStreamDescriptor(const std::vector<std::uint8_t>& frame,
                                                          std::uint32_t slotSize);

}  // namespace platform::media
