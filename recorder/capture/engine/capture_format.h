#pragma once
// The capture format as the remote protocol reports it: the engine's capture-format dictionary
// (start of the recording-settings reply) and one audio track's description (AUDIOTRACKINFO),
// with the short names of the audio channel labels they use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/plist.h"
#include "recorder/capture/engine/audio_property_access.h"

namespace capture {

// Short names of the audio channel labels ("L", "R", "C", "Lfe", "D0" … "D32"), keyed by the
// label read as a signed 32-bit number (the unknown label 0xFFFFFFFF is -1).
const std::map<std::int32_t, std::string>& channelLabelNames();

// What the capture-format dictionary reports of the engine.
struct CaptureFormatSource {
  double framesPerSecond = 25.0;  // the digitizer's frame rate
  bool dropFrame = false;
  bool hasVideoChannel = false;
  double outputWidth = 0;   // the video channel's output bounds
  double outputHeight = 0;
  double movieDuration = 0;  // planned movie length, seconds
  std::vector<AudioPropertyAccess*> audioChannels;  // in track order
};

// "framesPerSecond", "dropFrame", "hSize", "vSize", "presetDurationInSeconds", "audioTracks".
platform::PlistDictionary recordingSettingsDict(const CaptureFormatSource& source);

// One audio track: "sampleRate" and "bitsPerChannel" of the record device's stream format and
// "channels", one {"index", "destination"} per channel description of its channel layout. An
// empty dictionary when there is no channel or its stream format cannot be read.
platform::PlistDictionary audioChannelInfoAsDictionary(AudioPropertyAccess* channel);

// The same as an XML property list; nothing when it cannot be made.
std::optional<std::string> audioChannelInfoAsData(AudioPropertyAccess* channel);

}  // namespace capture
