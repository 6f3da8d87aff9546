#pragma once
// What the grabber's source files share: device look-up, the missing-device report, the card's
// gains, the rules on gains and channel maps, and the bound on per-channel arrays.
#include "platform/media/grabber.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace platform::media {

// Channel maps, gains and formats carry at most this many entries.
inline constexpr std::size_t kMaxMapEntries = 64;

// A gain the channel takes (master, per channel, device, preview): finite and not negative.
inline bool isValidGain(float gain) { return std::isfinite(gain) && gain >= 0; }

// Entries of a channel map naming device channels past `channels` become silent (-1): the map
// never points past the device's format.
inline void silenceChannelsPast(std::vector<std::int32_t>& map, std::uint32_t channels) {
  for (auto& v : map)
    if (v >= std::int32_t(channels)) v = -1;
}

// Finds a device by identifier, then by name.
std::optional<DeviceInfo> findDevice(const std::vector<DeviceInfo>& list, const std::string& key);
// Logs that a device named by saved settings is not present.
void reportMissing(const std::string& kind, const std::string& name);
// The device gains on the card: the master gain times each channel's gain.
void applyMixerGains(ALSACaptureMixer& mixer, float master, const std::vector<float>& channels);

}  // namespace platform::media
