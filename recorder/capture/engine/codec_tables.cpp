/*
 * Reads and patches the bytes of big-endian image descriptions and holds the codec tables the
 * capture engine consults: which codec types can be recorded, a fixed stored-frame size per codec,
 * and display names. The resolution patch works on either raw description bytes or a parsed
 * description. Both versions share displayPatchFor, so one codec gives the same stored size,
 * display size and atom values; they differ only in how they find the pasp and clap atoms.
 * Extension atoms are only overwritten in place, never added. Two separate helpers read a flag
 * from a settings item and rewrite one byte of a frame of certain sizes.
 */
#include "recorder/capture/engine/codec_tables.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <optional>
#include <utility>

#include "recorder/capture/four_char_code.h"

namespace capture {
namespace {

// Reads a big-endian 32-bit value. Callers must make sure bytes at through at + 3 lie inside the
// span, because the index is not checked here.
std::uint32_t readBE32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

void writeBE32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

// Reads a big-endian 16-bit field as signed, so the bytes FF FF give -1.
std::int16_t readBE16s(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>((std::uint16_t(b[at]) << 8) | std::uint16_t(b[at + 1]));
}

// Writes the value's two's-complement bits high byte first, the inverse of readBE16s.
void writeBE16(std::span<std::uint8_t> b, std::size_t at, std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  b[at] = static_cast<std::uint8_t>(u >> 8);
  b[at + 1] = static_cast<std::uint8_t>(u);
}

// The part of the bytes that the description claims as its own: its size field, limited to the
// bytes actually there.
std::size_t descriptionLength(std::span<const std::uint8_t> description) {
  // Fewer than 4 bytes give length 0, so the extension walk finds nothing. A size field of 1000 in
  // 600 bytes gives 600, which keeps every later read inside the span.
  if (description.size() < 4) return 0;
  return std::min<std::size_t>(readBE32(description, 0), description.size());
}

// Writes the values into the first atom of the given type in the description's extension chain
// that has room for all of them, right after its type. The chain is walked atom by atom (size,
// then type); it ends at the description's end or at an atom whose size does not fit.
bool writeExtensionAtomFields(std::span<std::uint8_t> description, std::uint32_t type,
                              std::span<const std::uint32_t> values) {
  const std::size_t end = descriptionLength(description);
  // The room needed is an 8-byte size-and-type header plus 4 bytes per value: 16 for the two pasp
  // values, 24 for the four clap values.
  const std::size_t needed = 8 + 4 * values.size();
  // The walk starts at the fixed offset where extensions follow the description's fixed fields,
  // not at the start of the bytes.
  std::size_t at = kImageDescriptionExtensionsOffset;
  while (at + 8 <= end) {
    const std::uint32_t size = readBE32(description, at);
    // A size below 8 would never move past its own header, and a size reaching past end would read
    // beyond the claimed bytes. Either case ends the walk and returns false.
    if (size < 8 || size > end - at) break;
    // An atom of the right type that is too small is skipped, and the walk goes on to look for a
    // later atom of that type.
    if (readBE32(description, at + 4) == type && size >= needed) {
      for (std::size_t i = 0; i < values.size(); ++i) writeBE32(description, at + 8 + 4 * i, values[i]);
      return true;
    }
    at += size;
  }
  return false;
}

// Codec types that supportedFormat accepts without detailedLog. std::find searches them linearly,
// so their order does not matter.
constexpr std::array kRecordableCodecs = {
    fourCC("2Vuy"), fourCC("2vuy"), fourCC("ap4h"), fourCC("apch"), fourCC("apcn"), fourCC("apco"),
    fourCC("apcs"), fourCC("dv5n"), fourCC("dv5p"), fourCC("dvc "), fourCC("dvcp"), fourCC("dvh2"),
    fourCC("dvh3"), fourCC("dvh5"), fourCC("dvh6"), fourCC("dvhp"), fourCC("dvhq"), fourCC("dvpp"),
    fourCC("hdv1"), fourCC("hdv2"), fourCC("hdv3"), fourCC("hdv4"), fourCC("hdv5"), fourCC("hdv6"),
    fourCC("hdv7"), fourCC("hdv8"), fourCC("hdv9"), fourCC("hdva"), fourCC("mx3n"), fourCC("mx3p"),
    fourCC("mx4n"), fourCC("mx4p"), fourCC("mx5n"), fourCC("mx5p"), fourCC("r210"), fourCC("raw "),
    fourCC("v210"), fourCC("xd59"), fourCC("xd5a"), fourCC("xd5b"), fourCC("xd5c"), fourCC("xd5d"),
    fourCC("xd5e"), fourCC("xd5f"), fourCC("xdv1"), fourCC("xdv2"), fourCC("xdv3"), fourCC("xdv4"),
    fourCC("xdv5"), fourCC("xdv6"), fourCC("xdv7"), fourCC("xdv8"), fourCC("xdv9"), fourCC("xdva"),
    fourCC("xdvb"), fourCC("xdvc"), fourCC("xdvd"), fourCC("xdve"), fourCC("xdvf"),
};

// Display names for nameOfCodecWithType, found by a linear search that stops at the first match;
// the order is not relied on.
constexpr std::pair<std::uint32_t, std::string_view> kCodecNames[] = {
    {fourCC("1   "), "Uncompressed 1-bit Indexed Color"},
    {fourCC("16  "), "Uncompressed 16-bit RGB 555 (Big Endian)"},
    {fourCC("2   "), "Uncompressed 2-bit Indexed Color"},
    {fourCC("24  "), "Uncompressed 24-bit RGB"},
    {fourCC("24BG"), "Uncompressed 24-bit BGR"},
    {fourCC("2vuy"), "Component Y'CbCr 8-bit 4:2:2 ordered Cb Y'0 Cr Y'1"},
    {fourCC("32  "), "Uncompressed 32-bit ARGB"},
    {fourCC("33  "), "Uncompressed 1-bit Grayscale"},
    {fourCC("34  "), "Uncompressed 2-bit Grayscale"},
    {fourCC("36  "), "Uncompressed 4-bit Grayscale"},
    {fourCC("4   "), "Uncompressed 4-bit Indexed Color"},
    {fourCC("40  "), "Uncompressed 8-bit Grayscale"},
    {fourCC("5551"), "Uncompressed 16-bit RGB 5551 (Little Endian)"},
    {fourCC("8   "), "Uncompressed 8-bit Indexed Color"},
    {fourCC("8BPS"), "Planar RGB"},
    {fourCC("ABGR"), "Uncompressed 32-bit ABGR"},
    {fourCC("ACTL"), "Streambox ACT-L2"},
    {fourCC("B565"), "Uncompressed 16-bit RGB 565 (Big Endian)"},
    {fourCC("BGRA"), "Uncompressed 32-bit BGRA"},
    {fourCC("IV41"), "Intel Indeo Video 4.3"},
    {fourCC("IV50"), "Indeo video 5.1"},
    {fourCC("Jvt3"), "Apple H.264/AVC Video (Preview)"},
    {fourCC("L555"), "Uncompressed 16-bit RGB 555 (Little Endian)"},
    {fourCC("L565"), "Uncompressed 16-bit RGB 565 (Little Endian)"},
    {fourCC("RGBA"), "Uncompressed 32-bit RGBA"},
    {fourCC("VP31"), "On2 VP3 Video 3.2"},
    {fourCC("a2vy"), "Two-Plane Component Y'CbCr,A 8-bit 4:2:2,4"},
    {fourCC("ap4h"), "Apple ProRes 4444"},
    {fourCC("apch"), "Apple ProRes 422 (HQ)"},
    {fourCC("apcn"), "Apple ProRes 422"},
    {fourCC("apco"), "Apple ProRes 422 (Proxy)"},
    {fourCC("apcs"), "Apple ProRes 422 (LT)"},
    {fourCC("avc1"), "H.264"},
    {fourCC("avr "), "Motion JPEG AVR"},
    {fourCC("b16g"), "Uncompressed 16-bit Grayscale"},
    {fourCC("b32a"), "Uncompressed 32-bit AlphaGray"},
    {fourCC("b48r"), "Uncompressed 48-bit RGB"},
    {fourCC("b64a"), "Uncompressed 64-bit ARGB"},
    {fourCC("cvid"), "Cinepak"},
    {fourCC("dmb1"), "Motion JPEG OpenDML"},
    {fourCC("drmi"), "AVC0 Media"},
    {fourCC("dv5n"), "DVCPRO50 - NTSC"},
    {fourCC("dv5p"), "DVCPRO50 - PAL"},
    {fourCC("dvc "), "DV/DVCPRO NTSC"},
    {fourCC("dvcp"), "DVC - PAL"},
    {fourCC("dvh2"), "DVCPRO HD (1080p25)"},
    {fourCC("dvh3"), "DVCPRO HD (1080p30)"},
    {fourCC("dvh5"), "DVCPRO HD (1080i50)"},
    {fourCC("dvh6"), "DVCPRO HD (1080i60)"},
    {fourCC("dvhp"), "DVCPRO HD (720p60)"},
    {fourCC("dvhq"), "DVCPRO HD (720p50)"},
    {fourCC("dvpp"), "DVCPRO - PAL"},
    {fourCC("gif "), "GIF"},
    {fourCC("h261"), "H.261"},
    {fourCC("h263"), "H.263"},
    {fourCC("hdv1"), "HDV (720p30)"},
    {fourCC("hdv2"), "HDV (1080i60)"},
    {fourCC("hdv3"), "HDV (1080i50)"},
    {fourCC("hdv4"), "HDV (720p24)"},
    {fourCC("hdv5"), "HDV (720p25)"},
    {fourCC("hdv6"), "HDV (1080p24)"},
    {fourCC("hdv7"), "HDV (1080p25)"},
    {fourCC("hdv8"), "HDV (1080p30)"},
    {fourCC("hdv9"), "HDV (720p60)"},
    {fourCC("hdva"), "HDV (720p50)"},
    {fourCC("icod"), "Apple Intermediate Codec"},
    {fourCC("jpeg"), "Photo - JPEG"},
    {fourCC("mjp2"), "JPEG 2000"},
    {fourCC("mjpa"), "Motion JPEG A"},
    {fourCC("mjpb"), "Motion JPEG B"},
    {fourCC("mp1v"), "MPEG-1 Video"},
    {fourCC("mp2v"), "MPEG-2 Video"},
    {fourCC("mp4v"), "MPEG-4 Video"},
    {fourCC("mplo"), "Implode"},
    {fourCC("png "), "PNG"},
    {fourCC("pxlt"), "Apple Pixlet Video"},
    {fourCC("r210"), "Apple ProRes"},
    {fourCC("r408"), "Component Y'CbCrA 8-bit 4:4:4:4 ordered A Y' Cb Cr"},
    {fourCC("rle "), "Animation"},
    {fourCC("rpza"), "Video"},
    {fourCC("s263"), "H.263"},
    {fourCC("smc "), "Graphics"},
    {fourCC("v210"), "Component Y'CbCr 10-bit 4:2:2"},
    {fourCC("v216"), "Component Y'CbCr 10,12,14,16-bit 4:2:2"},
    {fourCC("v308"), "Component Y'CbCr 8-bit 4:4:4"},
    {fourCC("v408"), "Component Y'CbCrA 8-bit 4:4:4:4 ordered Cb Y' Cr A"},
    {fourCC("v410"), "Component Y'CbCr 10-bit 4:4:4"},
    {fourCC("xd59"), "XDCAM HD422 (720p60)"},
    {fourCC("xd5a"), "XDCAM HD422 (720p50)"},
    {fourCC("xdv1"), "XDCAM EX (720p30)"},
    {fourCC("xdv2"), "XDCAM HD (1080i60)"},
    {fourCC("xdv3"), "XDCAM HD (1080i50)"},
    {fourCC("xdv4"), "XDCAM EX (720p24)"},
    {fourCC("xdv5"), "XDCAM EX (720p25)"},
    {fourCC("xdv6"), "XDCAM HD (1080p24)"},
    {fourCC("xdv7"), "XDCAM HD (1080p25)"},
    {fourCC("xdv8"), "XDCAM HD (1080p30)"},
    {fourCC("xdv9"), "XDCAM EX (720p60)"},
    {fourCC("xdva"), "XDCAM EX (720p50)"},
    {fourCC("xplo"), "Implode"},
    {fourCC("y420"), "Three-Plane Component Y'CbCr 8-bit 4:2:0"},
    {fourCC("yuvs"), "Component Y'CbCr 8-bit 4:2:2 ordered Y'0 Cb Y'1 Cr"},
    {fourCC("zygo"), "ZyGoVideo"},
};

}  // namespace

std::uint32_t imageDescriptionCodecType(std::span<const std::uint8_t> description) {
  // A description too short for the codec field gives 0. Through supportedFormat, 0 matches no
  // recordable codec.
  if (description.size() < kImageDescriptionCodecOffset + 4) return 0;
  return readBE32(description, kImageDescriptionCodecOffset);
}

std::uint32_t videoBlockSize(std::uint32_t codecType, int sourceWidth, int sourceHeight,
                             const CompressorMaxSizeQuery& compressorMaxSize) {
  // Each listed codec gets its fixed size whatever sourceWidth and sourceHeight are. Recordable
  // types not listed here, such as "dvc ", "v210" or "apcn", depend on the compressor query and
  // get 0 when no query is supplied.
  switch (codecType) {
    case fourCC("hdv1"): case fourCC("hdv8"): case fourCC("xdv1"): case fourCC("xdv8"): case fourCC("xdvf"):
      return 204800;
    case fourCC("hdv2"): case fourCC("hdv7"): case fourCC("xdv2"): case fourCC("xdv7"):
      return 240640;
    case fourCC("hdv3"): case fourCC("hdv4"): case fourCC("hdv6"): case fourCC("xdv3"): case fourCC("xdv6"):
    case fourCC("xdvc"): case fourCC("xdve"):
      return 327680;
    case fourCC("hdv5"): case fourCC("xdv5"):
      return 340000;
    case fourCC("hdv9"): case fourCC("xdv9"):
      return 102400;
    case fourCC("hdva"): case fourCC("xdva"):
      return 122880;
    case fourCC("mx3n"): return 125440;
    case fourCC("mx3p"): return 150528;
    case fourCC("mx4n"): return 166912;
    case fourCC("mx4p"): return 200192;
    case fourCC("mx5n"): return 208896;
    case fourCC("mx5p"): return 250368;
    case fourCC("xd59"): return 136192;
    case fourCC("xd5a"): return 163840;
    case fourCC("xd5b"): case fourCC("xd5c"): case fourCC("xd5d"):
      return 480000;
    case fourCC("xd5e"): return 312320;
    case fourCC("xd5f"): return 276480;
    case fourCC("xdvb"): return 299520;
    default:
      // Every ProRes profile, 4444 included, takes the compressor's bound for the size, which
      // follows the profile's published data rate.
      return compressorMaxSize ? compressorMaxSize(codecType, sourceWidth, sourceHeight) : 0;
  }
}

bool supportedFormat(std::uint32_t codecType, std::uint32_t blockSize, bool detailedLog) {
  // A block size of 0, as from a missing compressor query, rejects every codec, listed or not.
  if (blockSize == 0) return false;
  if (std::find(kRecordableCodecs.begin(), kRecordableCodecs.end(), codecType) != kRecordableCodecs.end())
    return true;
  // With detailedLog true, any codec outside the list is accepted; otherwise it is rejected. The
  // flag therefore widens what counts as recordable.
  return detailedLog;
}

bool supportedFormat(std::span<const std::uint8_t> imageDescription, std::uint32_t blockSize, bool detailedLog) {
  // A short description gives false here, even with detailedLog true. Without this check, codec
  // type 0 would reach the other overload and be accepted whenever detailedLog is set.
  if (imageDescription.size() < kImageDescriptionCodecOffset + 4) return false;
  return supportedFormat(imageDescriptionCodecType(imageDescription), blockSize, detailedLog);
}

std::string nameOfCodecWithType(std::uint32_t codecType) {
  // An unknown type gives a fixed placeholder rather than its four-character code.
  for (const auto& [code, name] : kCodecNames)
    if (code == codecType) return std::string(name);
  return "Unknown Codec Type";
}

namespace {

// What the display patch does for one codec and stored size.
struct DisplayPatch {
  // The size the picture is shown at; it starts as the stored size.
  DisplayResolution display;
  std::int16_t width = 0, height = 0;  // the stored size afterwards
  // The pasp values, horizontal then vertical; an atom is written only when this is set.
  std::optional<std::array<std::uint32_t, 2>> spacing;
  // The clap values: width numerator and denominator, then height numerator and denominator.
  std::optional<std::array<std::uint32_t, 4>> cleanAperture;
};

DisplayPatch displayPatchFor(std::uint32_t codecType, std::int16_t width, std::int16_t height) {
  // Starts as a no-op: the display equals the stored size and no atoms are written. The default
  // case, and icod at any height other than 720, return it unchanged.
  DisplayPatch p{{static_cast<float>(width), static_cast<float>(height)}, width, height, {}, {}};
  switch (codecType) {
    case fourCC("dvh2"): case fourCC("dvh5"):  // 1080-line DVCPRO HD at 50 Hz: 1440 stored, 4:3 pixels
      p.display.width = 1920;
      p.width = 1440;
      p.spacing = {{4, 3}};
      p.cleanAperture = {{1416, 1, 1062, 1}};
      break;
    case fourCC("dvh3"): case fourCC("dvh6"):  // 1080-line DVCPRO HD at 60 Hz: 1280 stored, 3:2 pixels
      p.display.width = 1920;
      p.width = 1280;
      p.spacing = {{3, 2}};
      p.cleanAperture = {{3776, 3, 1062, 1}};
      break;
    case fourCC("dvhp"): case fourCC("dvhq"):  // 720-line DVCPRO HD: 960 x 720 stored, 4:3 pixels
      p.display.width = 1280;
      p.width = 960;
      p.height = 720;
      p.spacing = {{4, 3}};
      p.cleanAperture = {{936, 1, 702, 1}};
      break;
    case fourCC("hdv2"): case fourCC("hdv8"):  // 1080-line HDV at 60 Hz: 1440 stored, 4:3 pixels
      p.display.width = 1920;
      p.width = 1440;
      p.spacing = {{4, 3}};
      break;
    case fourCC("hdv3"): case fourCC("hdv6"): case fourCC("hdv7"): case fourCC("xdv2"): case fourCC("xdv3"):
    case fourCC("xdv6"): case fourCC("xdv7"): case fourCC("xdv8"):
      p.display.width = 1920;
      p.width = 1440;
      break;
    case fourCC("hdv1"): case fourCC("hdv4"): case fourCC("hdv5"): case fourCC("hdv9"): case fourCC("hdva"):
    case fourCC("xd59"): case fourCC("xd5a"): case fourCC("xdv1"): case fourCC("xdv4"): case fourCC("xdv5"):
    case fourCC("xdv9"): case fourCC("xdva"):
      // These codecs force both the stored and the display size to 1280 x 720, whatever the
      // description held, and write no atoms.
      p.display = {1280, 720};
      p.width = 1280;
      p.height = 720;
      break;
    case fourCC("icod"):
      // Only a 720-line icod description is changed, to 1280 wide; its height is left as read.
      if (height == 720) {
        p.display.width = 1280;
        p.width = 1280;
      }
      break;
    default:
      break;
  }
  return p;
}

// Writes the values over the first fields of an existing extension atom with room for them.
void writeAtomPayload(platform::media::ExtensionList& extensions, std::uint32_t type,
                      std::span<const std::uint32_t> values) {
  // Only the first atom of the type counts. If it is too small, nothing is written and later atoms
  // of that type are not tried, unlike the walk over raw bytes.
  for (auto& atom : extensions.atoms) {
    if (atom.type != type) continue;
    if (atom.payload.size() >= 4 * values.size())
      for (std::size_t i = 0; i < values.size(); ++i) writeBE32(atom.payload, 4 * i, values[i]);
    return;
  }
}

}  // namespace

DisplayResolution patchVideoResolution(std::span<std::uint8_t> description) {
  // A description too short for the height field is left untouched, and a default-constructed
  // display size is returned.
  if (description.size() < kImageDescriptionHeightOffset + 2) return {};
  const DisplayPatch p = displayPatchFor(imageDescriptionCodecType(description),
                                         readBE16s(description, kImageDescriptionWidthOffset),
                                         readBE16s(description, kImageDescriptionHeightOffset));
  // Width and height are written back even when unchanged. If no pasp or clap atom with room
  // exists, the size still changes and that atom is not added, because the setters' false result
  // is not checked.
  writeBE16(description, kImageDescriptionWidthOffset, p.width);
  writeBE16(description, kImageDescriptionHeightOffset, p.height);
  if (p.spacing) setSpacingAtomOfImageDescription(description, (*p.spacing)[0], (*p.spacing)[1]);
  if (p.cleanAperture) {
    const auto& c = *p.cleanAperture;
    setCleanApertureAtomOfImageDescription(description, c[0], c[1], c[2], c[3]);
  }
  return p.display;
}

DisplayResolution patchVideoResolution(platform::media::ImageDescription& description) {
  // Works on the parsed fields directly, so this version needs no length check; its atoms are
  // matched by exact type in the parsed list.
  const DisplayPatch p = displayPatchFor(description.codecType, description.width, description.height);
  description.width = p.width;
  description.height = p.height;
  if (p.spacing) writeAtomPayload(description.extensions, fourCC("pasp"), *p.spacing);
  if (p.cleanAperture) writeAtomPayload(description.extensions, fourCC("clap"), *p.cleanAperture);
  return p.display;
}

bool setSpacingAtomOfImageDescription(std::span<std::uint8_t> description, std::uint32_t hSpacing,
                                      std::uint32_t vSpacing) {
  const std::uint32_t values[] = {hSpacing, vSpacing};
  return writeExtensionAtomFields(description, fourCC("pasp"), values);
}

bool setCleanApertureAtomOfImageDescription(std::span<std::uint8_t> description, std::uint32_t widthNumerator,
                                            std::uint32_t widthDenominator, std::uint32_t heightNumerator,
                                            std::uint32_t heightDenominator) {
  const std::uint32_t values[] = {widthNumerator, widthDenominator, heightNumerator, heightDenominator};
  return writeExtensionAtomFields(description, fourCC("clap"), values);
}

// Finds the first place where the four tag bytes appear and reads the byte 16 past the tag's start
// as signed. A positive value gives true, so values of 0x80 and above count as false. The loop
// runs only while index i + 16 exists, so that read stays in range. A tag too near the end, or no
// tag at all, gives false.
bool dv169FlagOfSettingsItem(std::span<const std::uint8_t> item) {
  static constexpr std::uint8_t kTag[] = {'1', '6', 'x', '9'};
  for (std::size_t i = 0; i + 16 < item.size(); ++i) {
    if (std::equal(std::begin(kTag), std::end(kTag), item.begin() + static_cast<std::ptrdiff_t>(i)))
      return static_cast<std::int8_t>(item[i + 16]) > 0;
  }
  return false;
}

bool patchDVFrameTo16by9(std::span<std::uint8_t> frame) {
  constexpr std::size_t kAspectByte = 455;
  // Only frames of exactly these four sizes are touched. Each size is larger than 455, so the byte
  // read below is in range.
  switch (frame.size()) {
    case 144000: case 120000: case 288000: case 240000:
      break;
    default:
      return false;
  }
  // Any other value at that byte, including 0xCA already, is left alone and false is returned, so
  // a second call on the same frame changes nothing.
  if (frame[kAspectByte] != 0xC8) return false;
  frame[kAspectByte] = 0xCA;
  return true;
}

}  // namespace capture
