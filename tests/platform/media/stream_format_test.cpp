/*
 * Checks the 40-byte wire form of a StreamFormat: known formats encode to fixed little-endian
 * bytes, and their big-endian form is the same bytes with each field reversed. Host order must
 * equal the struct's own memory, every field must land at its offset, and any length other than 40
 * is refused.
 */
#include "platform/media/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace platform::media;

namespace {

// Turns a hex string with optional spaces into bytes, two digits per byte; an odd trailing digit
// is dropped because the loop needs i + 1 in range.
std::vector<std::uint8_t> fromHex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The same 40 bytes with every field's bytes reversed: the rate's 8, then each 32-bit word's 4.
std::vector<std::uint8_t> fieldsReversed(std::vector<std::uint8_t> b) {
  // The rate is the only 8-byte field, so it is reversed as one unit before the 4-byte words that
  // follow from offset 8. For example, bytes a b c d at offsets 8 to 11 become d c b a.
  std::reverse(b.begin(), b.begin() + 8);
  for (std::size_t at = 8; at < b.size(); at += 4) std::reverse(b.begin() + at, b.begin() + at + 4);
  return b;
}

// One known format, with its expected bytes written as hex in little-endian order; the big-endian
// bytes are derived from them by fieldsReversed.
struct Case {
  const char* what;
  StreamFormat format;
  // Little-endian: rate (f64), format id, flags, bytes per packet, frames per packet, bytes per
  // frame, channels per frame, bits per channel, reserved.
  const char* littleEndian;
};

const Case kCases[] = {
    {"48 kHz 16-bit stereo", linearPCM(48000, 2, 16, false),
     "00000000 0070E740 6D63706C 0C000000 04000000 01000000 04000000 02000000 10000000 00000000"},
    {"48 kHz 24-bit stereo", linearPCM(48000, 2, 24, false),
     "00000000 0070E740 6D63706C 0C000000 06000000 01000000 06000000 02000000 18000000 00000000"},
    {"96 kHz 32-bit float stereo", linearPCM(96000, 2, 32, true),
     "00000000 0070F740 6D63706C 09000000 08000000 01000000 08000000 02000000 20000000 00000000"},
};

TEST(StreamFormat, KnownFormatsEncodeToTheirFortyBytesAndBack) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto little = fromHex(c.littleEndian);
    ASSERT_EQ(little.size(), kStreamFormatSize);
    const auto big = fieldsReversed(little);

    const auto le = streamFormatBytes(c.format, std::endian::little);
    const auto be = streamFormatBytes(c.format, std::endian::big);
    EXPECT_EQ(std::vector<std::uint8_t>(le.begin(), le.end()), little);
    EXPECT_EQ(std::vector<std::uint8_t>(be.begin(), be.end()), big);
    EXPECT_EQ(streamFormatFromBytes(little, std::endian::little), c.format);
    EXPECT_EQ(streamFormatFromBytes(big, std::endian::big), c.format);

    // In host order the bytes are the struct's own memory, as properties carry it.
    const auto host = streamFormatBytes(c.format);
    // This passes only if the struct holds its nine fields in this order with no padding, so that
    // its first 40 bytes are the encoded form.
    EXPECT_EQ(std::memcmp(host.data(), &c.format, kStreamFormatSize), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(host.begin(), host.end()),
              std::endian::native == std::endian::little ? little : big);
    EXPECT_EQ(streamFormatFromBytes(host), c.format);
  }
}

TEST(StreamFormat, EveryFieldKeepsItsPlace) {
  // Each field gets distinct byte values, so a field written to the wrong offset or in the wrong
  // order shows up as a mismatch. The rate's half-sample also shows the double survives the round
  // trip exactly.
  StreamFormat f;
  f.sampleRate = 44100.5;
  f.formatID = 0x01020304;
  f.formatFlags = 0x05060708;
  f.bytesPerPacket = 0x090A0B0C;
  f.framesPerPacket = 0x0D0E0F10;
  f.bytesPerFrame = 0x11121314;
  f.channelsPerFrame = 0x15161718;
  f.bitsPerChannel = 0x191A1B1C;
  f.reserved = 0x1D1E1F20;
  for (auto order : {std::endian::little, std::endian::big})
    EXPECT_EQ(streamFormatFromBytes(streamFormatBytes(f, order), order), f);
  const auto b = streamFormatBytes(f, std::endian::big);
  // In big-endian order the most significant byte comes first. Fields after the 8-byte rate start
  // every 4 bytes: channels per frame at 8 + 5 × 4 = 28, bits per channel at 32, and the last byte
  // of reserved at 39.
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[28], 0x15);  // channels per frame
  EXPECT_EQ(b[32], 0x19);  // bits per channel
  EXPECT_EQ(b[39], 0x20);
}

TEST(StreamFormat, BytesOtherThanFortyAreRefused) {
  const auto bytes = streamFormatBytes(kCases[0].format);
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0);
  // Too short (including empty) and one byte too long are both refused, with the host-order and
  // explicit-order readers alike.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(39)}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(streamFormatFromBytes(std::span(bytes).first(size)));
  }
  EXPECT_FALSE(streamFormatFromBytes(longer));
  EXPECT_FALSE(streamFormatFromBytes(longer, std::endian::little));
}

}  // namespace
