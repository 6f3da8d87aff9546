#pragma once
// The audio channel wrapper: a sound channel of the capture layer, its component properties
// (devices, formats, channel map, levels), the notifications the audio settings panel follows,
// and the count of samples recorded for its track.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/plist.h"
#include "recorder/capture/engine/audio_property_access.h"
#include "recorder/capture/engine/sg_chan.h"

namespace capture {

// At most this many audio channels (tracks) exist in the engine.
inline constexpr std::size_t kMaxAudioTracks = 16;

// The notification posted for a change of the property (class, id), or nothing for a property
// the audio wrapper does not follow.
std::optional<std::string_view> audioPropertyNotificationName(std::uint32_t propClass, std::uint32_t propId);

class SGAudio : public SGChan, public AudioPropertyAccess {
 public:
  // A wrapper on a new sound channel of the engine, or, with a channel, on that existing channel
  // (its channel map is kept). Nothing when there is no engine, when the engine already has the
  // largest number of audio channels, or when the channel cannot be made or tagged. The wrapper
  // adds itself to the engine's channel list.
  static std::shared_ptr<SGAudio> create(SGChanHost* grabber, ChannelComponent* channel = nullptr);
  ~SGAudio() override;

  std::int32_t getPropertyInfoWithClass(std::uint32_t propClass, std::uint32_t propId, std::uint32_t* type,
                                        std::uint32_t* size, std::uint32_t* flags) override;
  std::int32_t getPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size, void* address,
                                    std::size_t* sizeUsed) override;
  std::int32_t setPropertyWithClass(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                    const void* address) override;

  // The audio devices (a list of device dictionaries), or nothing.
  std::optional<platform::PlistArray> deviceList();
  // Channels recorded: the size of the record device's channel map / 4; stored as the count.
  std::int32_t getChannelsCount();
  // The record device's name.
  std::string summaryString() const override;
  // Runs the audio settings panel for the channel; 0.
  std::int32_t showSettingsDialog() override;
  bool isAudioChannel() const override { return true; }

  std::int32_t trackIndex() const { return mTrackIndex; }
  void setTrackIndex(std::int32_t index) { mTrackIndex = index; }

  // 64-bit, wrapping on underflow.
  void incrementRecordedSamples(std::uint64_t count) { mRecordedSamples.fetch_add(count); }
  void decrementRecordedSamples(std::uint64_t count) { mRecordedSamples.fetch_sub(count); }
  std::uint64_t recordedSamples() const { return mRecordedSamples.load(); }
  void resetRecordedSamples() { mRecordedSamples.store(0); }

  // Posts the notification of the property (object: this wrapper) on the calling thread, after
  // reading the channel count again for the output format; logs a property it does not follow.
  void notifyOfChangeInPropClass(std::uint32_t propClass, std::uint32_t propId);

  // The audio settings panel lives in the user interface, which installs how to run it.
  using SettingsPanelRunner = std::function<void(SGAudio&)>;
  static void setSettingsPanelRunner(SettingsPanelRunner runner);

 private:
  SGAudio(SGChanHost* grabber, ChannelComponent* channel);

  std::int32_t mTrackIndex = 0;
  std::atomic<std::uint64_t> mRecordedSamples{0};
};

}  // namespace capture
