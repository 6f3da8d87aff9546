/*
 * Builds the property-list dictionaries that report the capture format: the engine's recording
 * settings and, for each audio track, its stream format and channel layout read from the channel's
 * properties. recordingSettingsDict calls audioChannelInfoAsDictionary once per audio channel, in
 * the given order, and collects the results into "audioTracks". audioChannelInfoAsData serializes
 * that same dictionary as XML. Channel layout labels become short names through the table that
 * channelLabelNames builds once, on first use.
 */
#include "recorder/capture/engine/capture_format.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/plist_xml.h"
#include "platform/media/types.h"
#include "recorder/capture/four_char_code.h"

namespace capture {
namespace {

// A channel layout: tag, bitmap and description count (32-bit, host order), then 20 bytes per
// description starting with its label.
constexpr std::size_t kLayoutHeaderSize = 12;
constexpr std::size_t kChannelDescriptionSize = 20;
// A layout tag of zero means the layout is given by its channel descriptions; any other tag leaves
// the "channels" array empty.
constexpr std::uint32_t kLayoutTagUseChannelDescriptions = 0;

// Reads four bytes in host byte order; memcpy avoids an unaligned, type-punned read from the byte
// buffer.
std::uint32_t hostU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Truncates toward zero for the dictionary's integer sizes, so 719.9 gives 719. NaN, infinities
// and magnitudes of 9.2e18 or more do not fit an int64 conversion and give 0.
std::int64_t wholeNumber(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18 || v <= -9.2e18) return 0;
  return static_cast<std::int64_t>(v);  // toward zero
}

}  // namespace

const std::map<std::int32_t, std::string>& channelLabelNames() {
  // Built once by the static initializer and shared by every later call. emplace leaves an
  // existing key unchanged, but none of the keys 65536 to 65568 is in the literal list.
  static const std::map<std::int32_t, std::string> names = [] {
    std::map<std::int32_t, std::string> m = {
        {-1, "?"},    {0, "-"},     {100, "?"},   {1, "L"},     {2, "R"},     {3, "C"},     {4, "Lfe"},
        {5, "Ls"},    {6, "Rs"},    {7, "Lc"},    {8, "Rc"},    {9, "Cs"},    {10, "Lsd"},  {11, "Rsd"},
        {12, "Tcs"},  {13, "Vhl"},  {14, "Vhc"},  {15, "Vhr"},  {16, "Tbl"},  {17, "Tbc"},  {18, "Tbr"},
        {33, "Rsl"},  {34, "Rsr"},  {35, "Lw"},   {36, "Rw"},   {37, "Lfe2"}, {38, "Lt"},   {39, "Rt"},
        {40, "Hi"},   {41, "N"},    {42, "X"},    {43, "Dcm"},  {44, "Csd"},  {200, "Aw"},  {201, "Ax"},
        {202, "Ay"},  {203, "Az"},  {204, "Mm"},  {205, "Ms"},  {206, "Xyx"}, {207, "Xyy"}, {301, "Hl"},
        {302, "Hr"},  {304, "Ct"},  {305, "Fl"},  {400, "D"},
    };
    // The discrete labels 0 to 32.
    for (int n = 0; n <= 32; ++n) m.emplace(65536 + n, fmt::format("D{}", n));
    return m;
  }();
  return names;
}

platform::PlistDictionary recordingSettingsDict(const CaptureFormatSource& source) {
  platform::PlistArray tracks;
  // Each channel gives one entry, including a null one, which gives an empty dictionary.
  for (AudioPropertyAccess* channel : source.audioChannels) tracks.emplace_back(audioChannelInfoAsDictionary(channel));
  platform::PlistDictionary dict;
  dict.set("framesPerSecond", source.framesPerSecond);
  dict.set("dropFrame", source.dropFrame);
  // Without a video channel, both sizes are reported as 0 whatever the output bounds hold.
  dict.set("hSize", source.hasVideoChannel ? wholeNumber(source.outputWidth) : std::int64_t{0});
  dict.set("vSize", source.hasVideoChannel ? wholeNumber(source.outputHeight) : std::int64_t{0});
  dict.set("presetDurationInSeconds", source.movieDuration);
  dict.set("audioTracks", std::move(tracks));
  return dict;
}

platform::PlistDictionary audioChannelInfoAsDictionary(AudioPropertyAccess* channel) {
  platform::PlistDictionary dict;
  if (!channel) return dict;

  // The stream format is read into a fixed buffer of kStreamFormatSize bytes. A failed read, or
  // one that fills fewer bytes, returns an empty dictionary with neither "sampleRate" nor
  // "channels".
  std::array<std::uint8_t, platform::media::kStreamFormatSize> bytes{};
  std::size_t used = 0;
  if (channel->getPropertyWithClass(fourCC("audr"), fourCC("frmt"), bytes.size(), bytes.data(), &used) != 0 ||
      used < bytes.size())
    return dict;
  const auto format = platform::media::streamFormatFromBytes(bytes);
  if (!format) return dict;
  dict.set("sampleRate", format->sampleRate);
  dict.set("bitsPerChannel", static_cast<std::int64_t>(format->bitsPerChannel));

  platform::PlistArray channels;
  std::uint32_t layoutSize = 0;
  // The layout size is asked for first so that the buffer fits any number of channel descriptions.
  // If that fails or gives 0, "channels" stays an empty array while the sample rate and bit depth
  // remain.
  if (channel->getPropertyInfoWithClass(fourCC("audr"), fourCC("clay"), nullptr, &layoutSize, nullptr) == 0 &&
      layoutSize > 0) {
    std::vector<std::uint8_t> layout(layoutSize);
    std::size_t layoutUsed = 0;
    if (channel->getPropertyWithClass(fourCC("audr"), fourCC("clay"), layout.size(), layout.data(), &layoutUsed) ==
            0 &&
        layoutUsed >= kLayoutHeaderSize) {
      // Clamped so that a reported length larger than the buffer cannot make the description count
      // reach past it.
      layoutUsed = std::min(layoutUsed, layout.size());
      const std::uint32_t tag = hostU32(layout.data());
      const std::uint32_t count = hostU32(layout.data() + 8);
      // Only the descriptions that the bytes really hold are read.
      const std::size_t present = (layoutUsed - kLayoutHeaderSize) / kChannelDescriptionSize;
      const std::size_t n = std::min<std::size_t>(count, present);
      if (tag == kLayoutTagUseChannelDescriptions) {
        const auto& names = channelLabelNames();
        for (std::size_t i = 0; i < n; ++i) {
          const auto label =
              static_cast<std::int32_t>(hostU32(layout.data() + kLayoutHeaderSize + i * kChannelDescriptionSize));
          // A label missing from the table is logged and reported as "?", so every description
          // read still gives one entry with its index.
          std::string destination = "?";
          if (auto it = names.find(label); it != names.end()) {
            destination = it->second;
          } else {
            platform::writeToLog(fmt::format("Unknown channel label: {}", label));
          }
          channels.emplace_back(platform::PlistDictionary{{"index", static_cast<std::int64_t>(i)},
                                                          {"destination", std::move(destination)}});
        }
      }
    }
  }
  dict.set("channels", std::move(channels));
  return dict;
}

std::optional<std::string> audioChannelInfoAsData(AudioPropertyAccess* channel) {
  // An empty string from the writer is taken as failure.
  std::string xml = platform::writePlist(platform::PlistValue(audioChannelInfoAsDictionary(channel)));
  if (xml.empty()) return std::nullopt;
  return xml;
}

}  // namespace capture
