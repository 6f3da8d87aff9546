/*
 * Checks that the image, sound and timecode descriptions write their fields at fixed big-endian
 * offsets and read back into equal values. Each test fills in a description and calls bytes(). It
 * then reads fields back with the be32/be16 helpers and passes the bytes to fromBytes, whose
 * result is false when the input is refused. The sound tests also check the stream description
 * derived from each one.
 */
#include "platform/media/descriptions.h"

#include <gtest/gtest.h>

using namespace platform::media;

namespace {

// Reads four bytes starting at at, most significant first, so 00 00 00 56 gives 86; at+3 must lie
// inside b.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint16_t((b[at] << 8) | b[at + 1]);
}

}  // namespace

TEST(ImageDescription, FixedFieldsSitAtTheirQuickTimeOffsets) {
  ImageDescription d;
  d.codecType = fourCC("2vuy");
  d.dataRefIndex = 2;
  d.width = 720;
  d.height = 486;
  d.name = "Component Y'CbCr 8-bit 4:2:2";
  auto b = d.bytes();
  // With no extension atoms the image description is its 86-byte fixed part, and offset 0 repeats
  // that total.
  ASSERT_EQ(b.size(), 86u);
  EXPECT_EQ(be32(b, 0), 86u);
  EXPECT_EQ(be32(b, 4), fourCC("2vuy"));
  EXPECT_EQ(be32(b, 8), 0u);
  EXPECT_EQ(be16(b, 12), 0u);
  EXPECT_EQ(be16(b, 14), 2u);
  EXPECT_EQ(be16(b, 32), 720u);
  EXPECT_EQ(be16(b, 34), 486u);
  // Resolution is stored as 16.16 fixed point, so 72 dpi is 72 shifted left 16.
  EXPECT_EQ(be32(b, 36), 72u << 16);
  EXPECT_EQ(be16(b, 48), 1u);                 // frame count
  // The compressor name is a length-prefixed string, so the byte at 50 is its length.
  EXPECT_EQ(b[50], d.name.size());            // compressor name length
  EXPECT_EQ(be16(b, 82), 24u);                // depth
  EXPECT_EQ(be16(b, 84), 0xFFFFu);            // colour table id -1
}

TEST(ImageDescription, ExtensionAtomsRoundTripInOrder) {
  ImageDescription d;
  d.codecType = fourCC("apcn");
  d.width = 1920;
  d.height = 1080;
  d.setFieldInfo({2, 9});
  d.setColorParameters({1, 1, 1});
  d.setPixelAspectRatio({1, 1});
  d.setCleanAperture({1888, 1, 1062, 1, 0, 1, 0, 1});
  d.extensions.set(fourCC("gama"), {0x00, 0x02, 0x33, 0x33});
  // Since pasp already exists it keeps its slot, giving the order fiel, colr, pasp, clap, gama
  // that the checks below expect.
  d.setPixelAspectRatio({4, 3});  // replaced in place, order kept
  auto b = d.bytes();
  EXPECT_EQ(be32(b, 0), b.size());
  // The first extension atom starts right after the 86-byte fixed part, and its type follows its
  // 4-byte size.
  EXPECT_EQ(be32(b, 86 + 4), fourCC("fiel"));
  auto back = ImageDescription::fromBytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->pixelAspectRatio(), (PixelAspectRatio{4, 3}));
  EXPECT_EQ(back->cleanAperture()->widthN, 1888);
  EXPECT_EQ(back->fieldInfo(), (FieldInfo{2, 9}));
  ASSERT_EQ(back->extensions.atoms.size(), 5u);
  EXPECT_EQ(back->extensions.atoms[2].type, fourCC("pasp"));
}

TEST(ImageDescription, MalformedBytesAreRefused) {
  ImageDescription d;
  d.codecType = fourCC("dvc ");
  d.setPixelAspectRatio({10, 11});
  auto b = d.bytes();
  // Forty bytes stop inside the fixed part, so there is not enough to parse.
  EXPECT_FALSE(ImageDescription::fromBytes(std::span(b).first(40)));
  auto bad = b;
  // Offset 89 is the low byte of the first extension atom's size field.
  bad[86 + 3] = 200;  // extension atom claims more than the description holds
  EXPECT_FALSE(ImageDescription::fromBytes(bad));
  auto shortSize = b;
  // Offset 3 is the low byte of the entry's total size, so 8 falls below 86.
  shortSize[3] = 8;  // entry size below the fixed header
  EXPECT_FALSE(ImageDescription::fromBytes(shortSize));
}

TEST(SoundDescription, SixteenBitStereoIsTheClassicForm) {
  // Sixteen-bit stereo without the big-endian flag becomes version 0 sowt in 36 bytes, and 2
  // channels of 2 bytes make 4 bytes per frame.
  auto d = SoundDescription::linearPCM(48000, 2, 16, kAudioFormatFlagIsSignedInteger);
  auto b = d.bytes();
  ASSERT_EQ(b.size(), 36u);
  EXPECT_EQ(be32(b, 4), fourCC("sowt"));
  EXPECT_EQ(be16(b, 16), 0u);       // version
  EXPECT_EQ(be16(b, 24), 2u);       // channels
  EXPECT_EQ(be16(b, 26), 16u);      // sample size
  EXPECT_EQ(be32(b, 32), 48000u << 16);
  auto asbd = d.streamDescription();
  ASSERT_TRUE(asbd);
  EXPECT_EQ(asbd->bytesPerFrame, 4u);
  EXPECT_EQ(asbd->sampleRate, 48000.0);
  EXPECT_EQ(SoundDescription::linearPCM(48000, 1, 16, kAudioFormatFlagIsBigEndian).dataFormat, fourCC("twos"));
}

TEST(SoundDescription, OtherLayoutsUseVersionTwo) {
  struct Case { double rate; std::uint32_t channels, bits, flags, bytesPerFrame; };
  // bytesPerFrame is channels times bits over 8, for example 16 channels of 24 bits give 48.
  const Case cases[] = {
      {48000, 8, 16, 0, 16},
      {48000, 2, 24, 0, 6},
      {96000, 2, 32, kAudioFormatFlagIsFloat, 8},
      {44100, 16, 24, kAudioFormatFlagIsBigEndian, 48},
  };
  for (const auto& c : cases) {
    auto d = SoundDescription::linearPCM(c.rate, c.channels, c.bits, c.flags);
    auto b = d.bytes();
    ASSERT_EQ(b.size(), 72u);
    EXPECT_EQ(be32(b, 4), fourCC("lpcm"));
    EXPECT_EQ(be16(b, 16), 2u);
    // In version 2 the field at 36 holds the 72-byte size of the version 2 structure.
    EXPECT_EQ(be32(b, 36), 72u);
    EXPECT_EQ(be32(b, 48), c.channels);
    EXPECT_EQ(be32(b, 56), c.bits);
    EXPECT_EQ(be32(b, 64), c.bytesPerFrame);
    auto back = SoundDescription::fromBytes(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
    auto asbd = back->streamDescription();
    ASSERT_TRUE(asbd);
    EXPECT_EQ(asbd->sampleRate, c.rate);
    EXPECT_EQ(asbd->bytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(asbd->channelsPerFrame, c.channels);
    EXPECT_EQ(bool(asbd->formatFlags & kAudioFormatFlagIsFloat), bool(c.flags & kAudioFormatFlagIsFloat));
  }
}

TEST(SoundDescription, VersionOneCarriesItsPacketFields) {
  SoundDescription d;
  d.dataFormat = fourCC("in24");
  // Version 1 adds 16 bytes of packet fields to the 36-byte base, giving 52, and the chan atom
  // adds 8 header bytes plus its 12-byte payload.
  d.version = 1;
  d.numChannels = 2;
  d.sampleSize = 16;
  d.compressionID = -1;
  d.sampleRate = 48000;
  d.samplesPerPacket = 1;
  d.bytesPerPacket = 3;
  d.bytesPerFrame = 6;
  d.bytesPerSample = 3;
  d.extensions.set(fourCC("chan"), std::vector<std::uint8_t>(12, 0));
  auto b = d.bytes();
  EXPECT_EQ(b.size(), 52u + 20u);
  auto back = SoundDescription::fromBytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->streamDescription()->bytesPerFrame, 6u);
  // Bits per channel comes from bytesPerSample, so 3 bytes give 24 even though sampleSize says 16.
  EXPECT_EQ(back->streamDescription()->bitsPerChannel, 24u);
}

TEST(SoundDescription, CompressedFormatsHaveNoStreamDescription) {
  SoundDescription d;
  d.dataFormat = fourCC("aac ");
  d.numChannels = 2;
  d.sampleRate = 48000;
  // There is no linear PCM layout for aac, so streamDescription gives nothing.
  EXPECT_FALSE(d.streamDescription());
}

TEST(TimeCodeDescription, LayoutWithReelName) {
  TimeCodeDescription d;
  d.dataRefIndex = 2;
  d.flags = kTimeCodeDropFrame;
  d.timeScale = 30000;
  d.frameDuration = 1001;
  d.numberOfFrames = 30;
  d.sourceName = "001";
  auto b = d.bytes();
  // The name atom is 8 header bytes, a 2-byte length at 42, 2 more bytes, then the 3 text bytes,
  // 15 in all.
  ASSERT_EQ(b.size(), 34u + 15u);
  EXPECT_EQ(be32(b, 4), fourCC("tmcd"));
  EXPECT_EQ(be16(b, 14), 2u);
  EXPECT_EQ(be32(b, 20), 1u);
  EXPECT_EQ(be32(b, 24), 30000u);
  EXPECT_EQ(be32(b, 28), 1001u);
  // The frame count is a single byte at offset 32.
  EXPECT_EQ(b[32], 30);
  EXPECT_EQ(be32(b, 34), 15u);
  EXPECT_EQ(be32(b, 38), fourCC("name"));
  EXPECT_EQ(be16(b, 42), 3u);
  EXPECT_EQ(std::string(b.begin() + 46, b.end()), "001");
  auto back = TimeCodeDescription::fromBytes(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  TimeCodeDescription plain = d;
  plain.sourceName.reset();
  // Without a source name no name atom is written, leaving only the 34-byte fixed part.
  EXPECT_EQ(plain.bytes().size(), 34u);
  EXPECT_FALSE(TimeCodeDescription::fromBytes(ImageDescription{}.bytes()));
}
