#pragma once
// The capture engine's decisions that follow from the video codec: the largest compressed frame
// (which sizes the video ring and the writers' frame slots), whether the codec can be recorded,
// the display size and aspect information written into movies, the codec's name for the movie
// metadata, and whether a DV source is set to 16:9.
//
// Image descriptions are QuickTime's, handled here as bytes: description size at 0 (big-endian
// 32-bit), codec type at 4, width and height as signed big-endian 16-bit values at 32 and 34,
// and the extension atoms ('pasp', 'clap', 'fiel', 'colr' …) as a size/type chain from byte 86.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/media/descriptions.h"

namespace capture {

inline constexpr std::size_t kImageDescriptionCodecOffset = 4;
inline constexpr std::size_t kImageDescriptionWidthOffset = 32;
inline constexpr std::size_t kImageDescriptionHeightOffset = 34;
inline constexpr std::size_t kImageDescriptionExtensionsOffset = 86;

// Codec type of an image description; 0 when the bytes are too short to hold it.
std::uint32_t imageDescriptionCodecType(std::span<const std::uint8_t> description);

// The largest compressed frame the codec's compressor produces for the given source size at
// normal quality, or 0 when there is no compressor for the codec.
using CompressorMaxSizeQuery = std::function<std::uint32_t(std::uint32_t codecType, int width, int height)>;

// Largest compressed frame in bytes for the codec and the source bounds: from the engine's own
// table for the HDV, XDCAM and IMX families (their decoder buffers), from the compressor for
// every other codec, ProRes included (0 when there is none, or when no query is given).
std::uint32_t videoBlockSize(std::uint32_t codecType, int sourceWidth, int sourceHeight,
                             const CompressorMaxSizeQuery& compressorMaxSize);

// True for the codecs the recorder can record; any other codec only while the detailed log is
// on. A codec whose block size is 0 cannot be stored in the video ring and is never recordable.
bool supportedFormat(std::uint32_t codecType, std::uint32_t videoBlockSize, bool detailedLog);
bool supportedFormat(std::span<const std::uint8_t> imageDescription, std::uint32_t videoBlockSize,
                     bool detailedLog);

// The codec's name as written into the movie metadata; "Unknown Codec Type" for codes not known.
std::string nameOfCodecWithType(std::uint32_t codecType);

struct DisplayResolution {
  float width = 0.0f;
  float height = 0.0f;
  bool operator==(const DisplayResolution&) const = default;
};

// Rewrites the stored size and the 'pasp'/'clap' values of the description for codecs whose
// frames are stored anamorphically or at a size other than the one displayed, and returns the
// display size. Applying it again to the patched description gives the same result. A
// description too short to hold its size is left alone and gives 0 × 0.
DisplayResolution patchVideoResolution(std::span<std::uint8_t> imageDescription);
// The same on a description kept as fields: its 'pasp' and 'clap' atoms are written only when
// present and large enough.
DisplayResolution patchVideoResolution(platform::media::ImageDescription& imageDescription);

// Write the values big-endian into the description's existing 'pasp' / 'clap' extension atom.
// Only an atom of the chain from byte 86 (within the description's own size) that is large enough
// for the fields is written; without one nothing is written and the result is false.
bool setSpacingAtomOfImageDescription(std::span<std::uint8_t> imageDescription, std::uint32_t hSpacing,
                                      std::uint32_t vSpacing);
bool setCleanApertureAtomOfImageDescription(std::span<std::uint8_t> imageDescription,
                                            std::uint32_t widthNumerator, std::uint32_t widthDenominator,
                                            std::uint32_t heightNumerator, std::uint32_t heightDenominator);

// Whether a video channel's 'ptom' settings item marks a DV source as 16:9: the byte 16 places
// after the first "16x9" in the item, read as a signed byte, is above 0. Only places where that
// byte lies inside the item are looked at; without such a place the answer is no.
bool dv169FlagOfSettingsItem(std::span<const std::uint8_t> ptomItem);

// Sets a standard-definition DV or DVCPRO50 frame (144000, 120000, 288000 or 240000 bytes) to
// 16:9 when its aspect byte (455) says 4:3 (0xC8 becomes 0xCA); other frames are left alone.
// True when the frame was changed.
bool patchDVFrameTo16by9(std::span<std::uint8_t> frame);

}  // namespace capture
