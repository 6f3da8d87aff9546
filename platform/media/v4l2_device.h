#pragma once
// V4L2 video input through libavdevice: the /dev/video devices, read on a thread, decoded and
// encoded into the channel's codec.
#include "platform/media/device.h"

#include <memory>

namespace platform::media {

std::shared_ptr<DeviceProvider> makeV4L2Provider(std::shared_ptr<Clock> clock);

inline constexpr const char* kV4L2Prefix = "v4l2:";

}  // namespace platform::media
