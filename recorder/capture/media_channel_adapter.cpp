/*
 * Adapts the capture layer's channels and grabber to the component interfaces the channel wrappers
 * call. `EngineChannelComponent` forwards usage, play flags, time scale and reference constant to
 * any channel, but forwards property calls only when the channel is an audio channel.
 * `EngineGrabberComponent` creates and disposes of channels through the grabber and owns one
 * component per channel in a map keyed by the channel's address. The map keeps each component
 * until `disposeChannel` removes it.
 */
#include "recorder/capture/media_channel_adapter.h"

namespace capture {

namespace media = platform::media;

media::VideoChannel* EngineChannelComponent::videoChannel() const {
  // The static cast relies on the channel's type tag, so each accessor returns null for a channel
  // of the other kind.
  return channel_.type() == media::kVideoChannelType ? static_cast<media::VideoChannel*>(&channel_) : nullptr;
}

media::AudioChannel* EngineChannelComponent::audioChannel() const {
  return channel_.type() == media::kSoundChannelType ? static_cast<media::AudioChannel*>(&channel_) : nullptr;
}

// A null out-pointer yields `paramErr` and reads nothing.
std::int32_t EngineChannelComponent::getUsage(std::int32_t* usage) {
  if (!usage) return media::status::paramErr;
  *usage = channel_.usage();
  return 0;
}

std::int32_t EngineChannelComponent::getPlayFlags(std::int32_t* flags) {
  if (!flags) return media::status::paramErr;
  *flags = channel_.playFlags();
  return 0;
}

std::int32_t EngineChannelComponent::getTimeScale(std::int32_t* timeScale) {
  if (!timeScale) return media::status::paramErr;
  *timeScale = channel_.timeScale();
  return 0;
}

std::int32_t EngineChannelComponent::setRefCon(SGChan* wrapper) {
  channel_.setRefCon(wrapper);
  return 0;
}

// Video channels answer every property call with `propertyNotSupported`.
std::int32_t EngineChannelComponent::getPropertyInfo(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                                                    std::uint32_t* size, std::uint32_t* flags) {
  auto* a = audioChannel();
  return a ? a->getPropertyInfo(propClass, propId, type, size, flags) : media::status::propertyNotSupported;
}

std::int32_t EngineChannelComponent::getProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                                void* address, std::size_t* sizeUsed) {
  auto* a = audioChannel();
  return a ? a->getProperty(propClass, propId, size, address, sizeUsed) : media::status::propertyNotSupported;
}

std::int32_t EngineChannelComponent::setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                                const void* address) {
  auto* a = audioChannel();
  return a ? a->setProperty(propClass, propId, size, address) : media::status::propertyNotSupported;
}

std::int32_t EngineChannelComponent::getPropertyObject(std::uint32_t propClass, std::uint32_t propId,
                                                      platform::PlistValue* value) {
  auto* a = audioChannel();
  return a ? a->getPropertyObject(propClass, propId, value) : media::status::propertyNotSupported;
}

std::int32_t EngineChannelComponent::addPropertyListener(std::uint32_t propClass, std::uint32_t propId,
                                                        PropertyListener listener) {
  auto* a = audioChannel();
  if (!a) return media::status::propertyNotSupported;
  a->addPropertyListener(propClass, propId, std::move(listener));
  return 0;
}

void EngineChannelComponent::removePropertyListeners() {
  if (auto* a = audioChannel()) a->removePropertyListeners();
}

EngineGrabberComponent::~EngineGrabberComponent() = default;

std::int32_t EngineGrabberComponent::newChannel(std::uint32_t channelType, ChannelComponent** channel) {
  // The out-pointer is cleared first so that the caller holds null on any failure. A success code
  // that comes with no channel is turned into `paramErr`.
  if (!channel) return media::status::paramErr;
  *channel = nullptr;
  media::Channel* made = nullptr;
  const auto err = grabber_.newChannel(channelType, &made);
  if (err != 0 || !made) return err != 0 ? err : media::status::paramErr;
  *channel = componentFor(made);
  return 0;
}

std::int32_t EngineGrabberComponent::disposeChannel(ChannelComponent* channel) {
  // Only components found in this grabber component's map are accepted. The map entry is erased,
  // destroying the component and its reference to the channel, before the grabber disposes of that
  // channel. After this call the caller's pointer is dangling.
  auto* component = dynamic_cast<EngineChannelComponent*>(channel);
  if (!component) return media::status::paramErr;
  media::Channel* media = &component->media();
  const auto it = components_.find(media);
  if (it == components_.end()) return media::status::paramErr;
  media->setRefCon(nullptr);
  components_.erase(it);
  return grabber_.disposeChannel(media);
}

EngineChannelComponent* EngineGrabberComponent::componentFor(media::Channel* channel) {
  if (!channel) return nullptr;
  // `operator[]` inserts an empty slot on first use, so repeated calls for the same channel return
  // the same component. A null channel returns early and inserts nothing.
  auto& slot = components_[channel];
  if (!slot) slot = std::make_unique<EngineChannelComponent>(*channel);
  return slot.get();
}

}  // namespace capture
