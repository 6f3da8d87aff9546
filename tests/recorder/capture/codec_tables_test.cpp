#include "recorder/capture/engine/codec_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/descriptions.h"
#include "recorder/capture/four_char_code.h"

using namespace capture;

namespace {

void putBE32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t getBE32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

int getBE16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>((b[at] << 8) | b[at + 1]);
}

struct Atom {
  const char* type;
  std::vector<std::uint32_t> fields;
};

// An 86-byte image description followed by the given extension atoms; the size field covers all.
std::vector<std::uint8_t> description(std::uint32_t codec, int width, int height, const std::vector<Atom>& atoms = {}) {
  std::vector<std::uint8_t> d(86, 0);
  d[4] = codec >> 24; d[5] = codec >> 16; d[6] = codec >> 8; d[7] = codec;
  d[32] = (width >> 8) & 0xFF; d[33] = width & 0xFF;
  d[34] = (height >> 8) & 0xFF; d[35] = height & 0xFF;
  for (const auto& a : atoms) {
    putBE32(d, static_cast<std::uint32_t>(8 + 4 * a.fields.size()));
    d.insert(d.end(), a.type, a.type + 4);
    for (auto f : a.fields) putBE32(d, f);
  }
  const auto n = static_cast<std::uint32_t>(d.size());
  d[0] = n >> 24; d[1] = n >> 16; d[2] = n >> 8; d[3] = n;
  return d;
}

constexpr std::size_t kPasp = 86;        // first atom when 'pasp' comes first
constexpr std::size_t kClap = 86 + 16;   // 'clap' after a 'pasp'

}  // namespace

TEST(CodecTables, BlockSizeTableAndCompressorFallback) {
  int queried = 0;
  CompressorMaxSizeQuery compressor = [&](std::uint32_t codec, int w, int h) -> std::uint32_t {
    ++queried;
    return codec == fourCC("xdv4") ? static_cast<std::uint32_t>(w * h) : 0;
  };
  struct Row { const char* codec; int w, h; std::uint32_t bytes; };
  const Row rows[] = {
      {"hdv1", 1280, 720, 204800}, {"xdvf", 1920, 1080, 204800}, {"hdv2", 1440, 1080, 240640},
      {"xdv7", 1440, 1080, 240640}, {"hdv6", 1440, 1080, 327680}, {"xdve", 1920, 1080, 327680},
      {"hdv5", 1280, 720, 340000},  {"xdv9", 1280, 720, 102400},  {"hdva", 1280, 720, 122880},
      {"mx3n", 720, 512, 125440},   {"mx3p", 720, 608, 150528},   {"mx4n", 720, 512, 166912},
      {"mx4p", 720, 608, 200192},   {"mx5n", 720, 512, 208896},   {"mx5p", 720, 608, 250368},
      {"xd59", 1280, 720, 136192},  {"xd5a", 1280, 720, 163840},  {"xd5c", 1920, 1080, 480000},
      {"xd5e", 1920, 1080, 312320}, {"xd5f", 1920, 1080, 276480}, {"xdvb", 1920, 1080, 299520},
  };
  for (const auto& r : rows)
    EXPECT_EQ(videoBlockSize(fourCC(r.codec), r.w, r.h, compressor), r.bytes) << r.codec << " " << r.w << "x" << r.h;
  EXPECT_EQ(queried, 0);

  // 'xdv4' and 'xdvd' sit among the table's neighbours but ask the compressor; so does every
  // ProRes profile, 4444 included, whatever the size.
  EXPECT_EQ(videoBlockSize(fourCC("xdv4"), 1280, 720, compressor), 1280u * 720u);
  EXPECT_EQ(videoBlockSize(fourCC("xdvd"), 1920, 1080, compressor), 0u);
  EXPECT_EQ(videoBlockSize(fourCC("ap4h"), 1920, 1080, compressor), 0u);
  EXPECT_EQ(videoBlockSize(fourCC("ap4h"), 720, 486, compressor), 0u);
  EXPECT_EQ(queried, 4);
  EXPECT_EQ(videoBlockSize(fourCC("apcn"), 1920, 1080, {}), 0u) << "no compressor at all";
}

TEST(CodecTables, RecordableCodecs) {
  for (const char* c : {"2Vuy", "2vuy", "ap4h", "apch", "apcn", "apco", "apcs", "dv5n", "dv5p", "dvc ", "dvcp",
                        "dvh2", "dvh3", "dvh5", "dvh6", "dvhp", "dvhq", "dvpp", "hdv1", "hdv9", "hdva", "mx3n",
                        "mx5p", "r210", "raw ", "v210", "xd59", "xd5a", "xd5f", "xdv1", "xdv9", "xdva", "xdvf"}) {
    EXPECT_TRUE(supportedFormat(fourCC(c), 1000, false)) << c;
  }
  for (const char* c : {"avc1", "mp4v", "jpeg", "dvh4", "hdvb", "xd5g", "xdvg", "2VUY"}) {
    EXPECT_FALSE(supportedFormat(fourCC(c), 1000, false)) << c;
    EXPECT_TRUE(supportedFormat(fourCC(c), 1000, true)) << c;
  }
  // A codec whose frames cannot be sized cannot be stored, detailed log or not.
  EXPECT_FALSE(supportedFormat(fourCC("apcn"), 0, false));
  EXPECT_FALSE(supportedFormat(fourCC("avc1"), 0, true));

  EXPECT_TRUE(supportedFormat(description(fourCC("apcn"), 1920, 1080), 900000, false));
  EXPECT_FALSE(supportedFormat(description(fourCC("avc1"), 1920, 1080), 900000, false));
  EXPECT_FALSE(supportedFormat(std::vector<std::uint8_t>(6, 0), 900000, true)) << "too short for a codec type";
}

TEST(CodecTables, CodecNames) {
  EXPECT_EQ(nameOfCodecWithType(fourCC("apcn")), "Apple ProRes 422");
  EXPECT_EQ(nameOfCodecWithType(fourCC("2vuy")), "Component Y'CbCr 8-bit 4:2:2 ordered Cb Y'0 Cr Y'1");
  EXPECT_EQ(nameOfCodecWithType(fourCC("1   ")), "Uncompressed 1-bit Indexed Color");
  EXPECT_EQ(nameOfCodecWithType(fourCC("dvc ")), "DV/DVCPRO NTSC");
  EXPECT_EQ(nameOfCodecWithType(fourCC("r210")), "Apple ProRes");
  EXPECT_EQ(nameOfCodecWithType(fourCC("xdva")), "XDCAM EX (720p50)");
  EXPECT_EQ(nameOfCodecWithType(fourCC("zygo")), "ZyGoVideo");
  EXPECT_EQ(nameOfCodecWithType(fourCC("dvh4")), "Unknown Codec Type");
  EXPECT_EQ(nameOfCodecWithType(fourCC("2Vuy")), "Unknown Codec Type") << "recordable but not named";
  EXPECT_EQ(nameOfCodecWithType(0), "Unknown Codec Type");
}

TEST(CodecTables, DisplayPatchByCodec) {
  struct Row {
    const char* codec;
    int w, h;
    float displayW, displayH;
    int storedW, storedH;
    std::uint32_t pasp[2];    // 0 0: left as it was
    std::uint32_t clap[4];
  };
  const Row rows[] = {
      {"dvh2", 1920, 1080, 1920, 1080, 1440, 1080, {4, 3}, {1416, 1, 1062, 1}},
      {"dvh5", 1920, 1080, 1920, 1080, 1440, 1080, {4, 3}, {1416, 1, 1062, 1}},
      {"dvh3", 1920, 1080, 1920, 1080, 1280, 1080, {3, 2}, {3776, 3, 1062, 1}},
      {"dvh6", 1920, 1080, 1920, 1080, 1280, 1080, {3, 2}, {3776, 3, 1062, 1}},
      {"dvhp", 1280, 720, 1280, 720, 960, 720, {4, 3}, {936, 1, 702, 1}},
      {"dvhq", 960, 720, 1280, 720, 960, 720, {4, 3}, {936, 1, 702, 1}},
      // HDV at 60 Hz is stored 1440 wide, as its bitstream is, with 4:3 pixels.
      {"hdv2", 1440, 1080, 1920, 1080, 1440, 1080, {4, 3}, {}},
      {"hdv8", 1920, 1080, 1920, 1080, 1440, 1080, {4, 3}, {}},
      {"hdv3", 1920, 1080, 1920, 1080, 1440, 1080, {}, {}},
      {"xdv8", 1920, 1080, 1920, 1080, 1440, 1080, {}, {}},
      {"hdv1", 1920, 1080, 1280, 720, 1280, 720, {}, {}},
      {"xd5a", 1440, 1080, 1280, 720, 1280, 720, {}, {}},
      {"xdv4", 1280, 720, 1280, 720, 1280, 720, {}, {}},
      {"icod", 1440, 1080, 1440, 1080, 1440, 1080, {}, {}},
      {"icod", 960, 720, 1280, 720, 1280, 720, {}, {}},
      {"apcn", 1920, 1080, 1920, 1080, 1920, 1080, {}, {}},
      {"xd5b", 1920, 1080, 1920, 1080, 1920, 1080, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.codec) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    auto d = description(fourCC(r.codec), r.w, r.h, {{"pasp", {1, 1}}, {"clap", {std::uint32_t(r.w), 1u, std::uint32_t(r.h), 1u, 0, 1, 0, 1}}});
    const auto original = d;
    const DisplayResolution display = patchVideoResolution(d);
    EXPECT_EQ(display, (DisplayResolution{r.displayW, r.displayH}));
    EXPECT_EQ(getBE16(d, 32), r.storedW);
    EXPECT_EQ(getBE16(d, 34), r.storedH);
    const bool writesPasp = r.pasp[0] != 0, writesClap = r.clap[0] != 0;
    EXPECT_EQ(getBE32(d, kPasp + 8), writesPasp ? r.pasp[0] : 1u);
    EXPECT_EQ(getBE32(d, kPasp + 12), writesPasp ? r.pasp[1] : 1u);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(getBE32(d, kClap + 8 + 4 * i), writesClap ? r.clap[i] : getBE32(original, kClap + 8 + 4 * i));
    // The clean aperture's offsets and everything outside the fields stay as they were.
    for (std::size_t i = kClap + 24; i < d.size(); ++i) EXPECT_EQ(d[i], original[i]);
    EXPECT_EQ(d.size(), original.size());

    // The engine patches the same description once per writer: the second pass changes nothing.
    const auto once = d;
    EXPECT_EQ(patchVideoResolution(d), display);
    EXPECT_EQ(d, once);
  }
}

TEST(CodecTables, DisplayPatchLeavesMissingAtomsMissing) {
  auto d = description(fourCC("dvh6"), 1920, 1080);
  EXPECT_EQ(patchVideoResolution(d), (DisplayResolution{1920, 1080}));
  EXPECT_EQ(d.size(), 86u);
  EXPECT_EQ(getBE16(d, 32), 1280);

  // Only 'clap' present: it is written, nothing is added for 'pasp'.
  d = description(fourCC("dvh2"), 1920, 1080, {{"clap", {0, 0, 0, 0, 0, 0, 0, 0}}});
  patchVideoResolution(d);
  EXPECT_EQ(getBE32(d, 86 + 8), 1416u);
  EXPECT_EQ(getBE32(d, 86 + 16), 1062u);
  EXPECT_EQ(d.size(), 86u + 40u);

  EXPECT_EQ(patchVideoResolution(std::span<std::uint8_t>{}), (DisplayResolution{0, 0}));
}

TEST(CodecTables, AtomWritesStayInsideAtomsOfTheDescription) {
  // "pasp" in the compressor name is text, not an atom.
  auto d = description(fourCC("dvh2"), 1920, 1080, {{"fiel", {0x01000000}}});
  const char name[] = "pasp clap";
  std::copy(name, name + 9, d.begin() + 44);
  auto before = d;
  EXPECT_FALSE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_FALSE(setCleanApertureAtomOfImageDescription(d, 1, 2, 3, 4));
  EXPECT_EQ(d, before);

  // An atom's type inside another atom's payload ('colr' carrying the bytes "pasp") is not an atom.
  d = description(fourCC("dvh2"), 1920, 1080, {{"colr", {fourCC("pasp"), 7, 7}}, {"pasp", {1, 1}}});
  EXPECT_TRUE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_EQ(getBE32(d, 86 + 12), 7u);
  EXPECT_EQ(getBE32(d, 86 + 20 + 8), 4u);
  EXPECT_EQ(getBE32(d, 86 + 20 + 12), 3u);

  // A 'pasp' atom too small for its two fields, and a 'clap' atom that ends at the last bytes of the
  // buffer with only two fields: neither is written.
  d = description(fourCC("dvh2"), 1920, 1080, {{"pasp", {1}}, {"clap", {9, 9}}});
  before = d;
  EXPECT_FALSE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_FALSE(setCleanApertureAtomOfImageDescription(d, 1, 2, 3, 4));
  EXPECT_EQ(d, before);

  // The description's size field ends it: an atom in the bytes after it is not the description's.
  d = description(fourCC("dvh2"), 1920, 1080, {{"pasp", {1, 1}}});
  d[0] = d[1] = d[2] = 0;
  d[3] = 86;
  before = d;
  EXPECT_FALSE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_EQ(d, before);

  // An atom whose size runs past the description, or is below 8, ends the chain.
  d = description(fourCC("dvh2"), 1920, 1080, {{"pasp", {1, 1}}});
  d[86 + 3] = 200;
  before = d;
  EXPECT_FALSE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_EQ(d, before);
  d = description(fourCC("dvh2"), 1920, 1080, {{"fiel", {0x01000000}}, {"pasp", {1, 1}}});
  d[86 + 3] = 4;
  before = d;
  EXPECT_FALSE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_EQ(d, before);

  // A size field claiming more than the buffer holds is limited to the buffer.
  d = description(fourCC("dvh2"), 1920, 1080, {{"pasp", {1, 1}}});
  d[0] = 0x7F;
  EXPECT_TRUE(setSpacingAtomOfImageDescription(d, 4, 3));
  EXPECT_EQ(getBE32(d, 86 + 8), 4u);
}

TEST(CodecTables, Dv169FlagOfSettingsItem) {
  auto item = [](std::size_t lead, std::uint8_t flag, std::size_t tail) {
    std::vector<std::uint8_t> b(lead, 0x20);
    for (char c : std::string("16x9")) b.push_back(static_cast<std::uint8_t>(c));
    b.resize(b.size() + 12, 0);
    b.push_back(flag);
    b.resize(b.size() + tail, 0);
    return b;
  };
  EXPECT_FALSE(dv169FlagOfSettingsItem(item(10, 0, 3)));
  EXPECT_TRUE(dv169FlagOfSettingsItem(item(10, 1, 3)));
  EXPECT_TRUE(dv169FlagOfSettingsItem(item(0, 0x7F, 0)) ) << "flag byte is the item's last";
  EXPECT_FALSE(dv169FlagOfSettingsItem(item(10, 0x80, 3))) << "a negative byte is not set";

  // The flag byte would lie past the item: the place is not looked at.
  auto cut = item(10, 1, 0);
  cut.pop_back();
  EXPECT_FALSE(dv169FlagOfSettingsItem(cut));

  // The first match decides.
  auto two = item(0, 0, 0);
  const auto second = item(0, 1, 0);
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_FALSE(dv169FlagOfSettingsItem(two));

  EXPECT_FALSE(dv169FlagOfSettingsItem({}));
  std::vector<std::uint8_t> none(64, 1);
  EXPECT_FALSE(dv169FlagOfSettingsItem(none));
}

TEST(CodecTables, DisplayPatchOfADescriptionKeptAsFields) {
  using platform::media::CleanAperture;
  using platform::media::ImageDescription;
  using platform::media::PixelAspectRatio;
  for (const char* codec : {"dvh2", "dvh6", "dvhq", "hdv2", "xdv3", "hdva", "icod", "apcn"}) {
    SCOPED_TRACE(codec);
    ImageDescription d;
    d.codecType = fourCC(codec);
    d.width = 1920;
    d.height = std::string(codec) == "icod" ? 720 : 1080;
    d.name = "test";
    d.setPixelAspectRatio(PixelAspectRatio{1, 1});
    d.setCleanAperture(CleanAperture{1920, 1, 1080, 1, 0, 1, 0, 1});
    d.setFieldInfo({2, 9});

    // Both forms give the same description and display size.
    auto bytes = d.bytes();
    const DisplayResolution fromBytes = patchVideoResolution(bytes);
    const DisplayResolution fromFields = patchVideoResolution(d);
    EXPECT_EQ(fromFields, fromBytes);
    const auto reread = ImageDescription::fromBytes(bytes);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, d);
  }

  ImageDescription bare;
  bare.codecType = fourCC("dvh5");
  bare.width = 1920;
  bare.height = 1080;
  EXPECT_EQ(patchVideoResolution(bare), (DisplayResolution{1920, 1080}));
  EXPECT_EQ(bare.width, 1440);
  EXPECT_FALSE(bare.pixelAspectRatio().has_value());
  EXPECT_FALSE(bare.cleanAperture().has_value());
}

TEST(CodecTables, DVFrameTo16by9) {
  for (std::size_t size : {144000u, 120000u, 288000u, 240000u}) {
    std::vector<std::uint8_t> frame(size, 0x11);
    frame[455] = 0xC8;
    EXPECT_TRUE(patchDVFrameTo16by9(frame)) << size;
    EXPECT_EQ(frame[455], 0xCA);
    EXPECT_FALSE(patchDVFrameTo16by9(frame)) << "already 16:9";
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0x11), static_cast<std::ptrdiff_t>(size - 1));
  }
  // Other sizes (DVCPRO HD, a cut frame) and other aspect bytes stay as they are.
  for (std::size_t size : {576000u, 143999u, 456u, 0u}) {
    std::vector<std::uint8_t> frame(size, 0);
    if (size > 455) frame[455] = 0xC8;
    EXPECT_FALSE(patchDVFrameTo16by9(frame)) << size;
    if (size > 455) {
      EXPECT_EQ(frame[455], 0xC8);
    }
  }
  std::vector<std::uint8_t> other(144000, 0);
  other[455] = 0xC9;
  EXPECT_FALSE(patchDVFrameTo16by9(other));
  EXPECT_EQ(other[455], 0xC9);
}
