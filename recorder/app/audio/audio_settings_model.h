#pragma once
// What the audio settings panel shows and changes, without widgets: one audio channel of the
// engine seen through its properties (devices, inputs, formats, gains, channel map and layout,
// levels), the panel's own preview of that channel alone, the settings Cancel puts back, and the
// channel's notifications told as changes. The panel turns these into controls.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/types.h"

namespace capture {
class SGAudio;
class SeqGrab;
}  // namespace capture
namespace platform::media {
class AudioChannel;
class AudioDeviceWatcher;
}  // namespace platform::media

namespace app {

// Gain sliders run from 0.00 to 2.00 (+6 dB) in hundredths.
inline constexpr int kGainSteps = 100;
inline constexpr int kGainMax = 200;

// The name of an audio channel label for the label pop-ups ("Left", "Discrete 3" …).
std::string channelLabelTitle(std::uint32_t label);
// The labels a channel can be given by name, "Unknown" (-1) first.
struct ChannelLabelName {
  std::int32_t label;
  const char* title;
};
const std::vector<ChannelLabelName>& channelLabelNames();

// "48000 Hz, 32-bit Float, 2 channels".
std::string streamFormatTitle(const platform::media::StreamFormat& f);

// The recorded sample kinds: linear PCM only (the movie writer sizes samples by bytes per frame).
struct SampleKind {
  std::uint32_t bits;
  bool isFloat;
};
const std::vector<SampleKind>& recordedSampleKinds();

// "%.2f" of a linear gain, or its decibels with " dB".
std::string gainTitle(double gain, bool asDecibels);

class AudioSettingsModel {
 public:
  // What a notification of the channel (or the device watcher) says changed.
  enum class Change {
    deviceList,        // the channel's device list changed
    devicesCameOrWent, // the system's devices changed (the record device may be gone)
    recordDeviceDied,
    recordDeviceHogged,
    recordFormat,
    recordFormatList,
    recordInput,
    previewDeviceDied,
    previewDeviceHogged,
    previewFormat,
    previewFormatList,
    previewOutput,
    outputFormat,
  };

  // One entry of a device list.
  struct Device {
    std::string uid, name;
    std::int64_t hoggedBy = -1;  // the process holding it exclusively, -1 when none
    bool alive = true;
  };
  // One entry of an input (output) list.
  struct Choice {
    std::int64_t id = 0;
    std::string text;
  };
  // An enabled device channel and the label it is recorded with.
  struct EnabledChannel {
    std::int32_t deviceChannel;
    std::uint32_t label;
  };

  AudioSettingsModel(capture::SGAudio& channel, capture::SeqGrab& engine);
  ~AudioSettingsModel();
  AudioSettingsModel(const AudioSettingsModel&) = delete;
  AudioSettingsModel& operator=(const AudioSettingsModel&) = delete;

  // False when the channel is not an audio channel of the capture layer (nothing to show).
  bool valid() const { return x_media != nullptr; }
  capture::SGAudio& channel() const { return x_chan; }
  platform::media::AudioChannel& media() const { return *x_media; }
  // The channel's place in the engine's channel list, video channels included (0-based): the row
  // of the settings sheet's channel table it is shown in.
  std::size_t channelPosition() const;

  // Opening: the engine stops (a preview is remembered), the settings Cancel puts back are kept
  // and level metering is turned on where it was off. Closing: the panel's preview and the
  // observing stop, metering goes back as it was, the engine previews again if it did.
  void open();
  void close();
  // Puts back the settings kept at opening (Cancel).
  std::int32_t restoreSavedSettings();
  void forgetSavedSettings() { x_savedSettings.clear(); }

  // The panel's preview: only this channel runs, the others wait with their usages kept.
  void startPreview();
  void stopPreview();
  bool isPreviewing() const { return x_previewing; }

  // Every change the channel's notifications (and the device watcher) tell goes to `listener`.
  void observe(std::function<void(Change)> listener);
  void stopObserving();

  // Devices.
  std::optional<platform::PlistArray> deviceList() const;
  // The devices that can record (record class) or play (preview class); the read's status.
  std::int32_t devices(std::uint32_t propClass, std::vector<Device>& out) const;
  std::string currentDeviceUID(std::uint32_t propClass) const;
  std::int32_t selectRecordDevice(const std::string& uid);
  // The preview device, played at `gain`.
  std::int32_t selectPreviewDevice(const std::string& uid, float gain);

  // Inputs and outputs: the class's list of {identifier, description} entries and the current
  // one (nothing when there is no selection); the list's read status.
  std::int32_t choices(std::uint32_t propClass, std::uint32_t listId, std::uint32_t selectionId, const char* idKey,
                       const char* textKey, std::vector<Choice>& out, std::optional<std::uint32_t>& current) const;
  std::int32_t selectInput(std::uint32_t input);

  // Formats.
  std::optional<std::vector<platform::media::StreamFormat>> formats(std::uint32_t propClass,
                                                                   std::int32_t* error = nullptr) const;
  std::optional<platform::media::StreamFormat> format(std::uint32_t propClass) const;
  // The record device's format at `index` of its list; channels past its count leave the map,
  // which keeps at least one channel, and the recorded format follows.
  std::int32_t selectRecordFormat(std::size_t index);
  // The recorded format after a change of channels: the record device's format with the channel
  // map's count, movie-safe, keeping the recorded sample kind unless `fromDevice`; the channel's
  // layout follows the record device's.
  void updateOutputFormat(bool fromDevice = false);
  // The recorded sample kind at `index` of recordedSampleKinds().
  std::int32_t selectRecordedKind(std::size_t index);
  // Index in recordedSampleKinds() of the recorded format, or -1.
  int recordedKindIndex() const;
  // "Linear PCM, …" of the recorded format as its sound description says; nothing when unreadable.
  std::optional<std::string> recordedFormatTitle() const;

  // Channels.
  std::vector<std::int32_t> channelMap() const;
  std::uint32_t deviceChannelCount() const;
  std::optional<platform::media::ChannelLayout> layout(std::uint32_t propClass) const;
  // The label the device channel has in the record layout, if it is in the map.
  std::optional<std::uint32_t> labelOf(std::int32_t deviceChannel) const;
  // The channel map and layout of the enabled channels; refused (paramErr) when none is.
  std::int32_t setEnabledChannels(const std::vector<EnabledChannel>& enabled);
  // The record layout alone (labels changed).
  std::int32_t setLabels(const std::vector<EnabledChannel>& enabled);

  // Gains: the record class's (channel or hardware), the preview device's.
  std::uint32_t recordGainClass() const;
  void setUsingHardwareGains(bool on) { x_hardwareGains = on; }
  bool usingHardwareGains() const { return x_hardwareGains; }
  std::optional<float> masterGain(std::uint32_t propClass) const;
  std::int32_t setMasterGain(std::uint32_t propClass, float gain);
  std::optional<std::vector<float>> channelGains(std::uint32_t propClass) const;
  // The number of per-channel gains the class takes now; nothing when it cannot be set.
  std::optional<std::size_t> settableGainCount(std::uint32_t propClass) const;
  std::int32_t setChannelGains(std::uint32_t propClass, const std::vector<float>& gains);
  // Average and peak level (dB) of the recorded channel at `position`; nothing when unreadable.
  std::optional<std::pair<float, float>> levels(std::size_t position) const;

  // Preview options.
  std::int32_t previewFlags() const;
  void setPreviewFlags(std::int32_t flags);
  bool playsWhileRecording() const;
  void setPlayWhileRecording(bool on);

  // Sets a property; a refusal because the panel's preview runs is retried with it stopped.
  std::int32_t setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size, const void* address);

 private:
  capture::SGAudio& x_chan;
  capture::SeqGrab& x_engine;
  platform::media::AudioChannel* x_media = nullptr;
  std::vector<std::uint8_t> x_savedSettings;
  bool x_engineWasPreviewing = false;
  std::uint8_t x_recordMetering = 0, x_channelMetering = 0;
  bool x_previewing = false;
  bool x_hardwareGains = false;
  std::vector<std::int32_t> x_otherUsages;  // the channels' usages while the panel previews
  std::unique_ptr<platform::Timer> x_previewTimer;
  bool x_observing = false;
  std::shared_ptr<platform::media::AudioDeviceWatcher> x_watcher;
  std::uint64_t x_watcherObserver = 0;
};

}  // namespace app
