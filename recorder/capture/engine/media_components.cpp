/*
 * Adapts the capture layer's grabber, channels and digitizer to the engine's GrabberComponent,
 * ChannelComponent and SyncMarkerDigitizer interfaces. MediaGrabberComponent creates and owns one
 * MediaChannelComponent per capture-layer channel, finds it again by the channel's address, and
 * erases it before asking the grabber to dispose of that channel. Property calls and listeners
 * reach only audio channels; the listener tokens are kept so they can be unregistered on disposal
 * or destruction. The free functions send the DV 16:9 flag and the block size through
 * codec_tables, with the codec services answering as the compressor query.
 */
#include "recorder/capture/engine/media_components.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/media/codec.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/four_char_code.h"

namespace capture {

namespace status = platform::media::status;

// Listeners are unregistered while the channel is still reachable, so no token registered by this
// component outlives it.
MediaChannelComponent::~MediaChannelComponent() { removePropertyListeners(); }

platform::media::AudioChannel* MediaChannelComponent::audio() const {
  // Null when the channel is not an audio channel; every property call below then answers
  // propertyNotSupported without touching the channel.
  return dynamic_cast<platform::media::AudioChannel*>(&channel_);
}

std::int32_t MediaChannelComponent::getUsage(std::int32_t* usage) {
  // A null out-pointer is tolerated and the status is ok either way; the two getters below do the
  // same.
  if (usage) *usage = channel_.usage();
  return status::ok;
}

std::int32_t MediaChannelComponent::getPlayFlags(std::int32_t* flags) {
  if (flags) *flags = channel_.playFlags();
  return status::ok;
}

std::int32_t MediaChannelComponent::getTimeScale(std::int32_t* timeScale) {
  if (timeScale) *timeScale = channel_.timeScale();
  return status::ok;
}

std::int32_t MediaChannelComponent::setRefCon(SGChan* wrapper) {
  channel_.setRefCon(wrapper);
  return status::ok;
}

std::int32_t MediaChannelComponent::getPropertyInfo(std::uint32_t propClass, std::uint32_t propId,
                                                    std::uint32_t* type, std::uint32_t* size, std::uint32_t* flags) {
  auto* a = audio();
  return a ? a->getPropertyInfo(propClass, propId, type, size, flags) : status::propertyNotSupported;
}

std::int32_t MediaChannelComponent::getProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                                void* address, std::size_t* sizeUsed) {
  auto* a = audio();
  return a ? a->getProperty(propClass, propId, size, address, sizeUsed) : status::propertyNotSupported;
}

std::int32_t MediaChannelComponent::setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                                const void* address) {
  auto* a = audio();
  return a ? a->setProperty(propClass, propId, size, address) : status::propertyNotSupported;
}

std::int32_t MediaChannelComponent::getPropertyObject(std::uint32_t propClass, std::uint32_t propId,
                                                      platform::PlistValue* value) {
  auto* a = audio();
  return a ? a->getPropertyObject(propClass, propId, value) : status::propertyNotSupported;
}

std::int32_t MediaChannelComponent::addPropertyListener(std::uint32_t propClass, std::uint32_t propId,
                                                        PropertyListener listener) {
  auto* a = audio();
  if (!a) return status::propertyNotSupported;
  // The token is kept so that removePropertyListeners can unregister exactly the listeners this
  // component added.
  listeners_.push_back(a->addPropertyListener(propClass, propId, std::move(listener)));
  return status::ok;
}

void MediaChannelComponent::removePropertyListeners() {
  // Only an audio channel can have accepted listeners (addPropertyListener refuses others), so for
  // any other channel the list is simply emptied.
  if (auto* a = audio())
    for (auto token : listeners_) a->removePropertyListener(token);
  listeners_.clear();
}

std::int32_t MediaGrabberComponent::newChannel(std::uint32_t channelType, ChannelComponent** channel) {
  platform::media::Channel* made = nullptr;
  const std::int32_t st = grabber_.newChannel(channelType, &made);
  // A failure status is passed on unchanged; a success that produced no channel becomes paramErr,
  // so the caller never gets ok with no component.
  if (st != status::ok || !made) return st != status::ok ? st : status::paramErr;
  *channel = componentFor(made);
  return status::ok;
}

std::int32_t MediaGrabberComponent::disposeChannel(ChannelComponent* channel) {
  auto it = std::find_if(components_.begin(), components_.end(),
                         [channel](const auto& c) { return c.get() == channel; });
  if (it == components_.end()) return status::paramErr;
  // The reference points at the grabber's channel, not into the component, so it stays valid after
  // erase destroys the component.
  platform::media::Channel& media = (*it)->channel();
  (*it)->removePropertyListeners();
  components_.erase(it);
  return grabber_.disposeChannel(&media);
}

MediaChannelComponent* MediaGrabberComponent::componentFor(platform::media::Channel* channel) {
  if (!channel) return nullptr;
  // A channel the grabber already has gets at most one component: an existing one is returned
  // before a new one would be made.
  for (const auto& c : components_)
    if (&c->channel() == channel) return c.get();
  components_.push_back(std::make_unique<MediaChannelComponent>(*channel));
  return components_.back().get();
}

std::int32_t MediaSyncMarkerDigitizer::syncMarkerCall(std::span<const std::uint8_t> pattern,
                                                      std::uint32_t valueCount) {
  // A count of zero clears the marker and the pattern is not read at all.
  if (valueCount == 0) return digitizer_.clearSyncMarker();
  // Each value takes four bytes; the product is formed in size_t so a large count cannot wrap,
  // e.g. 3 values need at least 12 bytes.
  if (pattern.size() < 4 * std::size_t{valueCount}) return status::paramErr;
  // The pattern's floats are little-endian.
  std::vector<float> values(valueCount);
  for (std::uint32_t i = 0; i < valueCount; ++i) {
    // Bytes are assembled low byte first, e.g. 00 00 80 3F gives the bits 0x3F800000, which memcpy
    // turns into the float 1.0.
    const std::uint32_t bits = std::uint32_t(pattern[4 * i]) | (std::uint32_t(pattern[4 * i + 1]) << 8) |
                               (std::uint32_t(pattern[4 * i + 2]) << 16) | (std::uint32_t(pattern[4 * i + 3]) << 24);
    std::memcpy(&values[i], &bits, 4);
  }
  return digitizer_.setSyncMarker(values.data(), static_cast<std::int32_t>(valueCount));
}

bool get169SettingsFlag(const platform::media::VideoChannel* videoChannel) {
  if (!videoChannel) return false;
  // A null channel answers no; otherwise the 'ptom' item's bytes decide, as
  // dv169FlagOfSettingsItem reads them.
  return dv169FlagOfSettingsItem(videoChannel->settingsItem(fourCC("ptom")));
}

std::uint32_t videoBlockSize(std::uint32_t codecType, int sourceWidth, int sourceHeight) {
  return videoBlockSize(codecType, sourceWidth, sourceHeight, [](std::uint32_t codec, int w, int h) -> std::uint32_t {
    const std::size_t size = platform::media::maxCompressedSize(codec, w, h);
    // The size_t answer is clamped to the largest uint32 value, so an oversized answer saturates
    // instead of wrapping to a small block size.
    return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
  });
}

}  // namespace capture
