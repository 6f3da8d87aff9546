#pragma once
// ALSA audio input: the capture devices ALSA's hints list (those that open for capture), their
// hardware formats and channel maps, and a capture thread per open device.
#include "platform/media/device.h"

#include <memory>

namespace platform::media {

std::shared_ptr<DeviceProvider> makeALSAProvider(std::shared_ptr<Clock> clock);

// "alsa:" followed by the ALSA device name.
inline constexpr const char* kALSAPrefix = "alsa:";

}  // namespace platform::media
