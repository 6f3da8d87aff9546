#pragma once
// QuickTime sample descriptions: the image, sound and time-code descriptions that capture channels
// give and that movie files carry in their 'stsd' atoms. Each is kept as fields and turned into
// (or read from) the exact bytes of a sample-description entry: size, data format, six reserved
// bytes (a 32-bit and a 16-bit field), the data-reference index, then the kind's own fields and
// its extension atoms.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/bytes.h"
#include "platform/media/types.h"

namespace platform::media {

// An atom appended to a description after its fixed fields ('pasp', 'colr', 'chan', 'avcC' …).
struct ExtensionAtom {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> payload;  // the atom's content after its 8-byte header
  bool operator==(const ExtensionAtom&) const = default;
};

struct PixelAspectRatio {  // 'pasp'
  std::uint32_t hSpacing = 1;
  std::uint32_t vSpacing = 1;
  bool operator==(const PixelAspectRatio&) const = default;
};

struct CleanAperture {  // 'clap': each value a fraction N/D
  std::int32_t widthN = 0, widthD = 1;
  std::int32_t heightN = 0, heightD = 1;
  std::int32_t horizOffN = 0, horizOffD = 1;
  std::int32_t vertOffN = 0, vertOffD = 1;
  bool operator==(const CleanAperture&) const = default;
};

struct FieldInfo {  // 'fiel'
  std::uint8_t fields = 1;  // 1 progressive, 2 interlaced
  std::uint8_t detail = 0;  // 0 for one field; 1 top first, 6 bottom first, 9 and 14 separated forms
  bool operator==(const FieldInfo&) const = default;
};

struct ColorParameters {  // 'colr' of type 'nclc'
  std::uint16_t primaries = 1;
  std::uint16_t transferFunction = 1;
  std::uint16_t matrix = 1;
  bool operator==(const ColorParameters&) const = default;
};

// Shared handling of the trailing extension atoms.
class ExtensionList {
 public:
  std::vector<ExtensionAtom> atoms;

  const ExtensionAtom* find(std::uint32_t type) const;
  // Replaces the atom of that type in place, or appends it.
  void set(std::uint32_t type, std::vector<std::uint8_t> payload);
  void remove(std::uint32_t type);

  void write(ByteWriter& w) const;
  // Reads atoms until the end; false on a malformed atom.
  bool read(ByteReader& r);
  bool operator==(const ExtensionList&) const = default;
};

struct ImageDescription {
  std::uint32_t codecType = 0;  // the data format ('2vuy', 'apcn', 'dvc ', 'xd5b' …)
  std::uint32_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t dataRefIndex = 1;
  std::int16_t version = 0;
  std::int16_t revisionLevel = 0;
  std::uint32_t vendor = 0;
  std::uint32_t temporalQuality = 0;
  std::uint32_t spatialQuality = 0;
  std::int16_t width = 0;
  std::int16_t height = 0;
  double hRes = 72.0;
  double vRes = 72.0;
  std::uint32_t dataSize = 0;
  std::int16_t frameCount = 1;
  std::string name;  // compressor name, at most 31 bytes
  std::int16_t depth = 24;
  std::int16_t clutID = -1;
  ExtensionList extensions;

  std::optional<PixelAspectRatio> pixelAspectRatio() const;
  void setPixelAspectRatio(const PixelAspectRatio& v);
  std::optional<CleanAperture> cleanAperture() const;
  void setCleanAperture(const CleanAperture& v);
  std::optional<FieldInfo> fieldInfo() const;
  void setFieldInfo(const FieldInfo& v);
  std::optional<ColorParameters> colorParameters() const;
  void setColorParameters(const ColorParameters& v);

  std::vector<std::uint8_t> bytes() const;
  static std::optional<ImageDescription> fromBytes(std::span<const std::uint8_t> bytes);
  bool operator==(const ImageDescription&) const = default;
};

// Linear-PCM format flags of an audio stream description.
enum AudioFormatFlags : std::uint32_t {
  kAudioFormatFlagIsFloat = 1u << 0,
  kAudioFormatFlagIsBigEndian = 1u << 1,
  kAudioFormatFlagIsSignedInteger = 1u << 2,
  kAudioFormatFlagIsPacked = 1u << 3,
  kAudioFormatFlagIsAlignedHigh = 1u << 4,
  kAudioFormatFlagIsNonInterleaved = 1u << 5,
};

struct SoundDescription {
  std::uint32_t dataFormat = 0;  // 'sowt', 'twos', 'lpcm' …
  std::uint32_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t dataRefIndex = 1;
  std::int16_t version = 0;  // 0, 1 or 2
  std::int16_t revisionLevel = 0;
  std::uint32_t vendor = 0;
  // Versions 0 and 1.
  std::uint16_t numChannels = 0;
  std::uint16_t sampleSize = 16;
  std::int16_t compressionID = 0;
  std::uint16_t packetSize = 0;
  double sampleRate = 0;  // 16.16 unsigned in the file
  // Version 1.
  std::uint32_t samplesPerPacket = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t bytesPerSample = 0;
  // Version 2.
  double audioSampleRate = 0;
  std::uint32_t numAudioChannels = 0;
  std::uint32_t constBitsPerChannel = 0;
  std::uint32_t formatSpecificFlags = 0;
  std::uint32_t constBytesPerAudioPacket = 0;
  std::uint32_t constLPCMFramesPerAudioPacket = 0;
  ExtensionList extensions;

  // Interleaved linear PCM: 16-bit mono or stereo gets the classic version-0 form ('sowt' or
  // 'twos'); every other layout (more channels, 24 or 32 bits, float, rates of 65536 Hz or more)
  // gets the version-2 'lpcm' form.
  static SoundDescription linearPCM(double sampleRate, std::uint32_t channels, std::uint32_t bitsPerChannel,
                                    std::uint32_t formatFlags);
  // The stream format (rate, bytes per sample frame, channels …); nothing for a compressed or
  // unknown format.
  std::optional<StreamFormat> streamDescription() const;

  std::vector<std::uint8_t> bytes() const;
  static std::optional<SoundDescription> fromBytes(std::span<const std::uint8_t> bytes);
  bool operator==(const SoundDescription&) const = default;
};

// Time-code definition flags.
enum TimeCodeFlags : std::uint32_t {
  kTimeCodeDropFrame = 1,
  kTimeCode24HourMax = 2,
  kTimeCodeNegTimesOK = 4,
  kTimeCodeCounter = 8,
};

struct TimeCodeDescription {
  std::uint32_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint16_t dataRefIndex = 1;
  std::uint32_t reserved3 = 0;
  std::uint32_t flags = 0;
  std::int32_t timeScale = 0;
  std::int32_t frameDuration = 0;
  std::uint8_t numberOfFrames = 0;
  std::optional<std::string> sourceName;  // the reel name, a 'name' text item
  std::uint16_t sourceNameLanguage = 0;

  std::vector<std::uint8_t> bytes() const;
  static std::optional<TimeCodeDescription> fromBytes(std::span<const std::uint8_t> bytes);
  bool operator==(const TimeCodeDescription&) const = default;
};

}  // namespace platform::media
