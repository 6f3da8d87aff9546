#pragma once
// Small value types of the capture layer: four-character codes, statuses, rationals, rectangles,
// the 40-byte audio stream format and channel layouts.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/bytes.h"

namespace platform::media {

using FourCC = std::uint32_t;


// Statuses of the layer. Every error is a negative number within 16 bits, so that a status cut
// to 16 bits (as the capture callbacks return it) never turns into 0.
using Status = std::int32_t;
namespace status {
constexpr Status ok = 0;
constexpr Status paramErr = -50;              // bad argument
constexpr Status notOpen = -28;               // device not open / not running
constexpr Status memFull = -108;              // out of memory
constexpr Status userCanceled = -128;
constexpr Status noDevice = -2003;            // the device named is not present
constexpr Status unsupportedFormat = -2010;   // format or codec not supported
constexpr Status deviceBusy = -2200;          // the channel is running; stop it before changing this
constexpr Status propertyNotSupported = -2195;
constexpr Status propertySizeWrong = -2196;
constexpr Status propertyNotSettable = -2197;
constexpr Status propertyNotGettableNow = -2198;
constexpr Status settingsCorrupt = -2270;     // saved settings bytes that do not parse
constexpr Status tooManyChannels = -2271;     // refused: at most 16 audio channels
constexpr Status badComponentSelector = -32766;  // the digitizer does not know the call
constexpr Status deviceError = -2272;         // the device reported an error
constexpr Status encoderError = -2273;
constexpr Status decoderError = -2274;
}  // namespace status

// Cuts a status to 16 bits as the callbacks return it; never 0 for an error of this layer.
constexpr std::int16_t status16(Status s) { return static_cast<std::int16_t>(s); }

struct Rational {
  std::int64_t num = 0;
  std::int64_t den = 1;
  double toDouble() const { return den ? double(num) / double(den) : 0.0; }
  bool operator==(const Rational&) const = default;
};

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The audio stream format: what the record device delivers, what the channel writes, and what a
// sound description holds. Its 40 bytes are the sample rate as a 64-bit float, then the eight
// 32-bit fields in the order below; properties carry them in host byte order (the struct's own
// memory), stored settings keep them little-endian.
struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t formatID = 0;         // 'lpcm' for linear PCM
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
  std::uint32_t reserved = 0;
  bool operator==(const StreamFormat&) const = default;
};
static_assert(sizeof(StreamFormat) == 40);

constexpr std::size_t kStreamFormatSize = 40;

// The 40 bytes of a stream format, each field in the byte order given.
std::array<std::uint8_t, kStreamFormatSize> streamFormatBytes(const StreamFormat& f,
                                                              std::endian order = std::endian::native);
// The stream format in `bytes`; nothing unless they are exactly 40.
std::optional<StreamFormat> streamFormatFromBytes(std::span<const std::uint8_t> bytes,
                                                  std::endian order = std::endian::native);

namespace formatflag {
constexpr std::uint32_t isFloat = 1u << 0;
constexpr std::uint32_t isBigEndian = 1u << 1;
constexpr std::uint32_t isSignedInteger = 1u << 2;
constexpr std::uint32_t isPacked = 1u << 3;
constexpr std::uint32_t isAlignedHigh = 1u << 4;
constexpr std::uint32_t isNonInterleaved = 1u << 5;
constexpr std::uint32_t isNonMixable = 1u << 6;
}  // namespace formatflag

// Interleaved packed linear PCM of the given kind.
StreamFormat linearPCM(double sampleRate, std::uint32_t channels, std::uint32_t bits, bool isFloat,
                       bool bigEndian = false);

// A channel layout: tag, bitmap and channel descriptions (label, flags, three coordinates).
// In bytes: tag, bitmap, count (32-bit each), then 20 bytes per description.
struct ChannelDescription {
  std::uint32_t label = 0;
  std::uint32_t flags = 0;
  float coordinates[3] = {0, 0, 0};
};
static_assert(sizeof(ChannelDescription) == 20);

struct ChannelLayout {
  std::uint32_t tag = 0;     // 0: described by the channel descriptions
  std::uint32_t bitmap = 0;
  std::vector<ChannelDescription> descriptions;

  std::vector<std::uint8_t> toBytes() const;
  // Bounded parse: the count is believed only as far as the bytes reach. False when the bytes
  // are shorter than the 12-byte header or than the descriptions they announce.
  static bool fromBytes(const void* data, std::size_t size, ChannelLayout& out);
};

constexpr std::uint32_t kChannelLabelDiscrete0 = 0x10000;  // discrete channel n = 0x10000 + n
constexpr std::uint32_t kLayoutTagDiscreteInOrder = 0x930000;  // + channel count

// A time code as hours, minutes, seconds and frames, with the drop-frame flag of its base.
struct TimeCodeValue {
  std::uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0;
  bool operator==(const TimeCodeValue&) const = default;
};

}  // namespace platform::media
