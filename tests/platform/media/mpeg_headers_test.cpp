// What the MPEG-2 header readers take from a frame's first bytes. A frame whose data begins with
// slices lost its own headers (a dropout, a cut): a picture header further on belongs to other
// data and must not make it a key frame or give it a place. libavcodec's parser reads such a
// frame the same way (tests/fuzz/mpeg_headers checks the readers against it on any bytes).
#include "platform/media/frame_order.h"
#include "platform/media/mpeg_headers.h"
#include "platform/media/types.h"

#include <gtest/gtest.h>
#include <vector>

using namespace platform::media;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kSequence = {0, 0, 1, 0xB3, 0x05, 0xA0, 0x43, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
const Bytes kGroup = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};
// temporal_reference 5, picture_coding_type 1 (I)
const Bytes kIPicture = {0, 0, 1, 0x00, 0x01, 0x4F, 0xFF, 0xF8};
const Bytes kSlice = {0, 0, 1, 0x01, 0x2A, 0x55, 0x10, 0x80};

}  // namespace

TEST(MPEG2Headers, APictureIsReadOnlyBeforeTheSlices) {
  struct Case {
    const char* what;
    Bytes frame;
    int pictureType;
    std::size_t sequenceEnd;  // 0: no sequence header
    int temporalReference;    // -1: order not known
    bool startsGroup;
  };
  const Case cases[] = {
      {"whole I-frame", kSequence + kGroup + kIPicture + kSlice, 1, kSequence.size(), 5, true},
      {"I-picture without headers", kIPicture + kSlice, 1, 0, 5, false},
      {"slices, then a picture", kSlice + kIPicture + kSlice, 0, 0, -1, false},
      {"sequence header, slices, then a picture", kSequence + kSlice + kIPicture, 0, kSequence.size(), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MPEG2FrameHeaders headers = mpeg2FrameHeaders(c.frame.data(), c.frame.size());
    EXPECT_EQ(headers.pictureType, c.pictureType);
    EXPECT_EQ(headers.sequenceStart, 0u);
    EXPECT_EQ(headers.sequenceEnd, c.sequenceEnd);
    const CompressedFrameOrder order = compressedFrameOrder(fourCC("hdv2"), c.frame.data(), c.frame.size());
    EXPECT_EQ(order.known, c.temporalReference >= 0);
    EXPECT_EQ(order.keyFrame, c.pictureType == 1);
    EXPECT_EQ(order.temporalReference, c.temporalReference);
    EXPECT_EQ(order.startsGroup, c.startsGroup);
  }
}

// A group of pictures header marks its group closed in the bit after its 25-bit time code: the
// proxy writer then starts a run of frames at its key frame rather than decoding it twice.
TEST(MPEG2Headers, AClosedGroupIsReadFromItsHeader) {
  const Bytes closedGroup = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
  const Bytes brokenLink = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x20};
  struct Case {
    const char* what;
    Bytes frame;
    bool closed;
  };
  const Case cases[] = {
      {"open group", kSequence + kGroup + kIPicture + kSlice, false},
      {"closed group", kSequence + closedGroup + kIPicture + kSlice, true},
      {"broken link, open group", kSequence + brokenLink + kIPicture + kSlice, false},
      {"no group header", kSequence + kIPicture + kSlice, false},
      {"closed group header cut before its flags", kSequence + Bytes(closedGroup.begin(), closedGroup.end() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mpeg2FrameHeaders(c.frame.data(), c.frame.size()).closedGroup, c.closed);
  }
}
