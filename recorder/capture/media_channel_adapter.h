#pragma once
// The channel wrappers (SGChan, SGAudio, SGVideo) talk to ChannelComponent and GrabberComponent;
// these adapters give them the capture layer's Grabber and its channels behind those interfaces.
#include <map>
#include <memory>

#include "platform/media/grabber.h"
#include "recorder/capture/sg_chan.h"

namespace capture {

class EngineChannelComponent : public ChannelComponent {
 public:
  explicit EngineChannelComponent(platform::media::Channel& channel) : channel_(channel) {}

  platform::media::Channel& media() const { return channel_; }
  // The video or audio channel, or null when the channel is of the other kind.
  platform::media::VideoChannel* videoChannel() const;
  platform::media::AudioChannel* audioChannel() const;

  std::uint32_t channelType() const override { return channel_.type(); }
  std::int32_t getUsage(std::int32_t* usage) override;
  std::int32_t setUsage(std::int32_t usage) override { return channel_.setUsage(usage); }
  std::int32_t getPlayFlags(std::int32_t* flags) override;
  std::int32_t setPlayFlags(std::int32_t flags) override { return channel_.setPlayFlags(flags); }
  std::int32_t getTimeScale(std::int32_t* timeScale) override;
  std::int32_t setRefCon(SGChan* wrapper) override;
  std::int32_t settingsDialog() override { return channel_.settingsDialog(); }

  std::int32_t getPropertyInfo(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type, std::uint32_t* size,
                               std::uint32_t* flags) override;
  std::int32_t getProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size, void* address,
                           std::size_t* sizeUsed) override;
  std::int32_t setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                           const void* address) override;
  std::int32_t getPropertyObject(std::uint32_t propClass, std::uint32_t propId, platform::PlistValue* value) override;
  std::int32_t addPropertyListener(std::uint32_t propClass, std::uint32_t propId, PropertyListener listener) override;
  void removePropertyListeners() override;

 private:
  platform::media::Channel& channel_;
};

// The wrapper a capture-layer channel was tagged with (its reference constant), or null.
inline SGChan* wrapperOfChannel(const platform::media::Channel& channel) {
  return static_cast<SGChan*>(channel.refCon());
}

class EngineGrabberComponent : public GrabberComponent {
 public:
  explicit EngineGrabberComponent(platform::media::Grabber& grabber) : grabber_(grabber) {}
  ~EngineGrabberComponent() override;

  std::int32_t newChannel(std::uint32_t channelType, ChannelComponent** channel) override;
  std::int32_t disposeChannel(ChannelComponent* channel) override;

  // The component of a channel the grabber already has (made by restored settings); made on
  // first use and kept until the channel is disposed of.
  EngineChannelComponent* componentFor(platform::media::Channel* channel);
  platform::media::Grabber& grabber() const { return grabber_; }

 private:
  platform::media::Grabber& grabber_;
  std::map<platform::media::Channel*, std::unique_ptr<EngineChannelComponent>> components_;
};

}  // namespace capture
