// The grabber's stored settings ("Audio/Video Settings" of the recorder's defaults) on any bytes:
// they are taken or refused, never a fault. A refusal changes nothing (every channel keeps its
// settings); settings that are taken are written in bytes that read back to the same bytes.
#include "fuzz_support.h"
#include "platform/media/grabber.h"

namespace media = platform::media;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  media::GrabberOptions options;
  options.clock = std::make_shared<media::VirtualClock>();
  options.useALSA = false;
  options.useV4L2 = false;
  const auto grabber = media::Grabber::create(options);
  media::Channel* channel = nullptr;
  grabber->newChannel(media::kVideoChannelType, &channel);
  grabber->newChannel(media::kSoundChannelType, &channel);
  const auto before = grabber->settings();

  const media::Status status = grabber->setSettings(data, size);
  if (status == media::status::settingsCorrupt || status == media::status::tooManyChannels) {
    fuzzsupport::check(grabber->settings() == before, "refused settings change nothing");
    return 0;
  }
  // Taken, perhaps with a device that is not here or a format it no longer offers.
  fuzzsupport::check(status == media::status::ok || status == media::status::noDevice ||
                         status == media::status::unsupportedFormat,
                     "settings are taken or refused");
  const auto written = grabber->settings();
  const media::Status again = grabber->setSettings(written.data(), written.size());
  fuzzsupport::check(again != media::status::settingsCorrupt && again != media::status::tooManyChannels,
                     "written settings read back");
  fuzzsupport::check(grabber->settings() == written, "written settings are written again the same");
  return 0;
}
