#pragma once
// The audio sync marker: a short pattern that the video digitizer places into the audio at the
// point where audio and video line up when a recording starts. The first audio block of the
// recording is searched for it, converted to the block's sample format, and the audio up to it is
// removed.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media/descriptions.h"

namespace capture {

// Four 32-bit IEEE floats, little-endian: +v, -v, +v, -v with v = 0x38866773 (about 6.4089e-05).
inline constexpr std::array<std::uint8_t, 16> kSyncMarkerPattern = {
    0x73, 0x67, 0x86, 0x38, 0x73, 0x67, 0x86, 0xB8, 0x73, 0x67, 0x86, 0x38, 0x73, 0x67, 0x86, 0xB8};
inline constexpr std::uint32_t kSyncMarkerValueCount = 4;

// Sample frames removed, besides the pattern, when the block holds no marker.
inline constexpr std::uint32_t kSyncMarkerDefaultFrames = 8192;

// Status of a component that does not know the call (the digitizer has no marker support).
inline constexpr std::int32_t kBadComponentSelector = -32766;
inline constexpr std::int32_t kSyncMarkerParamErr = -50;

// The video digitizer's private marker call (selector 0x233) as the capture layer offers it.
class SyncMarkerDigitizer {
 public:
  virtual ~SyncMarkerDigitizer() = default;
  // Takes the marker: valueCount 32-bit floats at pattern. An empty pattern (count 0) clears it.
  // Returns a status; kBadComponentSelector when the digitizer does not know the call.
  virtual std::int32_t syncMarkerCall(std::span<const std::uint8_t> pattern, std::uint32_t valueCount) = 0;
};

// Hand the digitizer the marker pattern, or clear it; -50 without a digitizer.
std::int32_t setDigitizerSyncMarker(SyncMarkerDigitizer* digitizer);
std::int32_t clearDigitizerSyncMarker(SyncMarkerDigitizer* digitizer);

// Whether the first audio block of a recording is searched for the marker (and trimmed) after
// setting the marker gave this status. A digitizer that does not know the call places no marker
// and aligns audio and video by their capture times, so nothing is trimmed; after any other
// failure the search still runs and removes the no-marker amount.
bool syncMarkerSearchApplies(std::int32_t setStatus);

struct SyncMarkerSearchOptions {
  // The 24-bit positive value: v scaled to full scale and rounded (538), as current systems
  // convert; false gives the truncated value (537) of older conversions.
  bool roundedTwentyFourBit = true;
  // With the detailed log on, a block of 4097 bytes or more is written unchanged to this file
  // (created 0600 without following a link, truncated when present). Empty: no dump.
  bool detailedLog = false;
  std::string debugDumpPath;
};

// The engine's options: the detailed-log flag of the process and the dump file
// "Lumaphore.debug" in the user's log folder.
SyncMarkerSearchOptions defaultSyncMarkerSearchOptions();

// Two sample frames of the stream's format: the first value in every channel, then the second,
// each in the stream's byte order. Nothing for a format the marker cannot be written in
// (integer widths other than 8, 16, 24 and 32 bits, unsigned widths other than 8, no channels).
std::optional<std::vector<std::uint8_t>> syncMarkerSearchPattern(const platform::media::StreamFormat& format,
                                                                  bool roundedTwentyFourBit = true);

// Bytes to remove from the front of the first audio block of a recording: the end of the last
// place where two copies of the pattern stand back to back, or, when there is none, the pattern's
// length plus 8192 sample frames; 0 when the format is not supported (or, for the sound-
// description form, when the description cannot be read). When the count is not 0 and the
// format's bytes per frame are not 0, *outSamples gets count / bytes per frame.
// In 8-bit formats the marker's values are those of silence, so a match would mean nothing: the
// block is not searched and the no-marker count applies.
std::uint32_t findSyncMarkerInAudio(std::span<const std::uint8_t> data,
                                    const platform::media::StreamFormat& format, std::uint32_t* outSamples,
                                    const SyncMarkerSearchOptions& options = {});
std::uint32_t findSyncMarkerInAudio(std::span<const std::uint8_t> data,
                                    const platform::media::SoundDescription* description, std::uint32_t* outSamples,
                                    const SyncMarkerSearchOptions& options = {});

}  // namespace capture
