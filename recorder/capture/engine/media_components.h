#pragma once
// The channel wrappers' view of the capture layer (platform/media): its grabber and channels as
// GrabberComponent and ChannelComponent, the video digitizer's marker call, the DV 16:9 flag of
// the video channel's settings and the codec services' frame sizes.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/grabber.h"
#include "recorder/capture/engine/audio_sync_marker.h"
#include "recorder/capture/engine/sg_chan.h"

namespace capture {

class MediaChannelComponent : public ChannelComponent {
 public:
  explicit MediaChannelComponent(platform::media::Channel& channel) : channel_(channel) {}
  ~MediaChannelComponent() override;

  platform::media::Channel& channel() const { return channel_; }

  std::uint32_t channelType() const override { return channel_.type(); }
  std::int32_t getUsage(std::int32_t* usage) override;
  std::int32_t setUsage(std::int32_t usage) override { return channel_.setUsage(usage); }
  std::int32_t getPlayFlags(std::int32_t* flags) override;
  std::int32_t setPlayFlags(std::int32_t flags) override { return channel_.setPlayFlags(flags); }
  std::int32_t getTimeScale(std::int32_t* timeScale) override;
  std::int32_t setRefCon(SGChan* wrapper) override;
  std::int32_t settingsDialog() override { return channel_.settingsDialog(); }

  std::int32_t getPropertyInfo(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                               std::uint32_t* size, std::uint32_t* flags) override;
  std::int32_t getProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size, void* address,
                           std::size_t* sizeUsed) override;
  std::int32_t setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                           const void* address) override;
  std::int32_t getPropertyObject(std::uint32_t propClass, std::uint32_t propId, platform::PlistValue* value) override;
  std::int32_t addPropertyListener(std::uint32_t propClass, std::uint32_t propId, PropertyListener listener) override;
  void removePropertyListeners() override;

 private:
  platform::media::AudioChannel* audio() const;

  platform::media::Channel& channel_;
  std::vector<platform::media::AudioChannel::ListenerToken> listeners_;
};

// The wrapper a capture-layer channel was tagged with (its reference constant), or null.
inline SGChan* wrapperOfChannel(const platform::media::Channel& channel) {
  return static_cast<SGChan*>(channel.refCon());
}

// The grabber's channels, each behind one MediaChannelComponent kept for the channel's life.
class MediaGrabberComponent : public GrabberComponent {
 public:
  explicit MediaGrabberComponent(platform::media::Grabber& grabber) : grabber_(grabber) {}

  platform::media::Grabber& grabber() const { return grabber_; }

  std::int32_t newChannel(std::uint32_t channelType, ChannelComponent** channel) override;
  std::int32_t disposeChannel(ChannelComponent* channel) override;
  // The component of a channel the grabber already has (restored settings); made on first use.
  MediaChannelComponent* componentFor(platform::media::Channel* channel);

 private:
  platform::media::Grabber& grabber_;
  std::vector<std::unique_ptr<MediaChannelComponent>> components_;
};

// The video digitizer's marker call.
class MediaSyncMarkerDigitizer : public SyncMarkerDigitizer {
 public:
  explicit MediaSyncMarkerDigitizer(platform::media::Digitizer& digitizer) : digitizer_(digitizer) {}
  std::int32_t syncMarkerCall(std::span<const std::uint8_t> pattern, std::uint32_t valueCount) override;

 private:
  platform::media::Digitizer& digitizer_;
};

// Whether the video channel's settings set a DV source to 16:9 (its 'ptom' item).
bool get169SettingsFlag(const platform::media::VideoChannel* videoChannel);

// The largest compressed frame for the codec and source size, with the codec services answering
// for the codecs the engine's table does not hold.
std::uint32_t videoBlockSize(std::uint32_t codecType, int sourceWidth, int sourceHeight);

}  // namespace capture
