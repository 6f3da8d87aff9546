/*
 * Backs the audio settings panel of one capture channel by reading and writing properties of its
 * media channel in the record device, preview device and channel classes. open() stops the
 * engine's preview and grabber, saves the channel settings for Cancel and turns level metering on;
 * close() turns off what open turned on, stops the panel's preview and observing, and restarts an
 * engine preview that open stopped. startPreview() runs the grabber with only this channel in use,
 * idling it on a 50 ms timer; changes the device refuses while busy stop and restart that preview.
 * Free helpers title labels, formats and gains for display.
 */
#include "recorder/app/audio/audio_settings_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "platform/media/audio_device_watcher.h"
#include "platform/media/descriptions.h"
#include "platform/media/grabber.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/engine/sg_audio.h"

namespace app {

namespace media = platform::media;
namespace prop = platform::media::prop;
using media::status::ok;

namespace {

// Titles that channelLabelTitle looks up; -1 is stored signed and, after the cast there, matches
// label 0xFFFFFFFF.
const std::vector<ChannelLabelName> kLabelNames = {
    {-1, "Unknown"},
    {1, "Left"},
    {2, "Right"},
    {3, "Center"},
    {4, "LFE Screen"},
    {5, "Left Surround"},
    {6, "Right Surround"},
    {7, "Left Center"},
    {8, "Right Center"},
    {9, "Center Surround"},
    {10, "Left Surround Direct"},
    {11, "Right Surround Direct"},
    {12, "Top Center Surround"},
    {13, "Vertical Height Left"},
    {14, "Vertical Height Center"},
    {15, "Vertical Height Right"},
    {16, "Top Back Left"},
    {17, "Top Back Center"},
    {18, "Top Back Right"},
    {33, "Rear Surround Left"},
    {34, "Rear Surround Right"},
    {35, "Left Wide"},
    {36, "Right Wide"},
    {37, "LFE 2"},
    {42, "Mono"},
    {44, "Center Surround Direct"},
};

// The sample kinds a recording can use, in the order recordedKindIndex and selectRecordedKind
// index them: 16-, 24- and 32-bit integer, then 32-bit float.
const std::vector<SampleKind> kOutputKinds = {{16, false}, {24, false}, {32, false}, {32, true}};

template <typename T>
std::optional<T> getValue(const media::AudioChannel& c, std::uint32_t cls, std::uint32_t id) {
  T v{};
  std::size_t used = 0;
  // A read counts only when it fills exactly sizeof(T) bytes; a failed or short read gives
  // nullopt.
  if (c.getProperty(cls, id, sizeof v, &v, &used) != ok || used != sizeof v) return std::nullopt;
  return v;
}

template <typename T>
std::optional<std::vector<T>> getArray(const media::AudioChannel& c, std::uint32_t cls, std::uint32_t id,
                                       std::int32_t* error = nullptr) {
  std::size_t used = 0;
  // The size is asked first with no buffer; a wrong-size status or a zero size counts as a
  // successful size query.
  media::Status st = c.getProperty(cls, id, 0, nullptr, &used);
  if (st == media::status::propertySizeWrong || (st == ok && used == 0)) st = ok;  // size asked
  // The buffer holds whole elements only: 10 bytes of 4-byte floats gives 2.
  std::vector<T> out(used / sizeof(T));
  // An empty list skips the second read and returns an empty vector.
  if (st == ok && !out.empty()) st = c.getProperty(cls, id, out.size() * sizeof(T), out.data(), &used);
  if (error) *error = st;
  if (st != ok) return std::nullopt;
  // The second read may fill less than was asked, so the vector is cut to what was filled.
  out.resize(std::min(out.size(), used / sizeof(T)));
  return out;
}

std::string sampleKindTitle(const media::StreamFormat& f) {
  if (f.formatFlags & media::formatflag::isFloat) return fmt::format("{}-bit Float", f.bitsPerChannel);
  return fmt::format("{}-bit Integer", f.bitsPerChannel);
}

// A recorded format the movie can hold: interleaved packed PCM, float as 32 or 64 bits, whole bytes.
media::StreamFormat movieSafe(double rate, std::uint32_t channels, std::uint32_t bits, bool isFloat) {
  // Float becomes 32 or 64 bits and any kind rounds up to whole bytes: 20-bit integer gives 24,
  // 48-bit float gives 64.
  if (isFloat) bits = bits > 32 ? 64 : 32;
  bits = (bits + 7) / 8 * 8;
  return media::linearPCM(rate, channels, bits, isFloat);
}

// The layout of the enabled channels: described by channels, one description per channel
// carrying its label; the channel map in `map`.
media::ChannelLayout enabledLayout(const std::vector<AudioSettingsModel::EnabledChannel>& enabled,
                                   std::vector<std::int32_t>* map) {
  media::ChannelLayout layout;
  for (const auto& e : enabled) {
    // The map lists device channels in the order given and the layout's descriptions follow the
    // same order, so description i labels map[i].
    if (map) map->push_back(e.deviceChannel);
    media::ChannelDescription d;
    d.label = e.label;
    layout.descriptions.push_back(d);
  }
  return layout;
}

}  // namespace

std::string channelLabelTitle(std::uint32_t label) {
  // Discrete labels form a range of 0x10000 starting at kChannelLabelDiscrete0 and are titled by
  // their offset, so the base plus 3 gives "Discrete 3"; a label neither discrete nor in the table
  // gives an empty string.
  if (label >= media::kChannelLabelDiscrete0 && label < media::kChannelLabelDiscrete0 + 0x10000)
    return fmt::format("Discrete {}", label - media::kChannelLabelDiscrete0);
  for (const auto& n : kLabelNames)
    if (static_cast<std::uint32_t>(n.label) == label) return n.title;
  return {};
}

const std::vector<ChannelLabelName>& channelLabelNames() { return kLabelNames; }

std::string streamFormatTitle(const media::StreamFormat& f) {
  // {:g} drops trailing zeros: 48000.0 Hz, 24-bit integer, 2 channels gives "48000 Hz, 24-bit
  // Integer, 2 channels".
  return fmt::format("{:g} Hz, {}, {} {}", f.sampleRate, sampleKindTitle(f), f.channelsPerFrame,
                     f.channelsPerFrame == 1 ? "channel" : "channels");
}

const std::vector<SampleKind>& recordedSampleKinds() { return kOutputKinds; }

// A non-finite gain shows as 0; decibels are 20·log10(gain), so 0.5 gives "-6.02 dB" and 0 or a
// negative gain gives "-inf dB".
std::string gainTitle(double gain, bool asDecibels) {
  if (!std::isfinite(gain)) gain = 0.0;
  if (asDecibels) {
    const double db = 20.0 * std::log10(gain);
    return std::isfinite(db) ? fmt::format("{:.2f} dB", db) : std::string("-inf dB");
  }
  return fmt::format("{:.2f}", gain);
}

// ---------------------------------------------------------------------------------------------

AudioSettingsModel::AudioSettingsModel(capture::SGAudio& channel, capture::SeqGrab& engine)
    : x_chan(channel), x_engine(engine) {
  // x_media stays null when the component is not a media channel component or its channel not an
  // audio channel; startPreview checks for that, and the other methods need it set.
  if (auto* component = dynamic_cast<capture::MediaChannelComponent*>(channel.chanComponent()))
    x_media = dynamic_cast<media::AudioChannel*>(&component->channel());
}

AudioSettingsModel::~AudioSettingsModel() {
  // Both return at once when nothing runs, so destruction after close() repeats nothing.
  stopObserving();
  stopPreview();
}

std::size_t AudioSettingsModel::channelPosition() const {
  const auto& channels = x_engine.channels();
  for (std::size_t i = 0; i < channels.size(); ++i)
    if (channels[i].get() == &x_chan) return i;
  return 0;
}

std::uint32_t AudioSettingsModel::recordGainClass() const {
  return x_hardwareGains ? prop::classRecordDevice : prop::classChannel;
}

// ---- opening and closing ----

void AudioSettingsModel::open() {
  // The engine stops; a preview is restarted after.
  x_engineWasPreviewing = x_engine.status() == capture::kSeqGrabPreviewing;
  if (x_engineWasPreviewing) x_engine.stopPreviewing();
  if (x_engine.grabber().isRunning()) x_engine.grabber().stop();
  // The settings Cancel puts back.
  x_savedSettings = x_media->channelSettings();
  // Level metering on where it was off.
  x_recordMetering = getValue<std::uint8_t>(*x_media, prop::classRecordDevice, prop::levelMetering).value_or(0);
  x_channelMetering = getValue<std::uint8_t>(*x_media, prop::classChannel, prop::levelMetering).value_or(0);
  const std::uint8_t on = 1;
  // The metering states at open are remembered, and close turns off only what this call turned on.
  if (!x_recordMetering) x_media->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &on);
  if (!x_channelMetering) x_media->setProperty(prop::classChannel, prop::levelMetering, 1, &on);
}

void AudioSettingsModel::close() {
  stopObserving();
  stopPreview();
  const std::uint8_t off = 0;
  // close undoes only what open did: metering that was off goes off again, and the engine preview
  // restarts only if open stopped it.
  if (!x_recordMetering) x_media->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &off);
  if (!x_channelMetering) x_media->setProperty(prop::classChannel, prop::levelMetering, 1, &off);
  if (x_engineWasPreviewing) x_engine.startPreviewing();
}

std::int32_t AudioSettingsModel::restoreSavedSettings() {
  // Puts back the settings saved at open and returns the status of that set.
  const auto st = x_media->setChannelSettings(x_savedSettings.data(), x_savedSettings.size());
  x_chan.getChannelsCount();
  return st;
}

// ---- the panel's own preview ----

void AudioSettingsModel::startPreview() {
  // Does nothing when already previewing, without a media channel, or when the grabber is already
  // running.
  if (x_previewing || !x_media) return;
  auto& grabber = x_engine.grabber();
  if (grabber.isRunning()) return;
  // Only this channel runs.
  x_otherUsages.clear();
  // Every channel's usage is saved by position, this one's included, and all the others are set to
  // 0.
  for (const auto& c : x_engine.channels()) {
    x_otherUsages.push_back(c->usage());
    if (c.get() != &x_chan) c->setUsage(0);
  }
  const auto st = grabber.startPreview();
  // On failure the saved usages go back and no timer starts, so x_previewing stays false.
  if (st != ok) {
    platform::writeToLog(fmt::format("The audio settings could not preview the channel ({})", st), true);
    for (std::size_t i = 0; i < x_engine.channels().size() && i < x_otherUsages.size(); ++i)
      x_engine.channels()[i]->setUsage(x_otherUsages[i]);
    return;
  }
  x_previewing = true;
  // The grabber is idled every 0.05 s by a timer scheduled in the modal-panel, event-tracking and
  // default modes, so it also fires while those are in effect.
  x_previewTimer = platform::Timer::scheduled(
      0.05, [this] { x_engine.grabber().idle(); }, true,
      platform::RunLoopMode::ModalPanel | platform::RunLoopMode::EventTracking | platform::RunLoopMode::Default);
}

void AudioSettingsModel::stopPreview() {
  // The timer goes even when no preview ran; then the grabber stops and the other channels get
  // their saved usages back, while this channel's usage is left as it is.
  if (x_previewTimer) {
    x_previewTimer->invalidate();
    x_previewTimer.reset();
  }
  if (!x_previewing) return;
  x_engine.grabber().stop();
  for (std::size_t i = 0; i < x_engine.channels().size() && i < x_otherUsages.size(); ++i)
    if (x_engine.channels()[i].get() != &x_chan) x_engine.channels()[i]->setUsage(x_otherUsages[i]);
  x_previewing = false;
}

std::int32_t AudioSettingsModel::setProperty(std::uint32_t propClass, std::uint32_t propId, std::size_t size,
                                             const void* address) {
  auto st = x_media->setProperty(propClass, propId, size, address);
  // A busy device while the panel previews is retried once with the preview stopped, then the
  // preview restarts; the retry's status is returned.
  if (st == media::status::deviceBusy && x_previewing) {
    stopPreview();
    st = x_media->setProperty(propClass, propId, size, address);
    startPreview();
  }
  return st;
}

// ---- notifications ----

void AudioSettingsModel::observe(std::function<void(Change)> listener) {
  stopObserving();
  auto& center = platform::NotificationCenter::defaultCenter();
  // Notifications count only when posted by this channel object, and all are registered under this
  // model so removeObservers(this) drops them together.
  const void* sender = static_cast<const void*>(&x_chan);
  // The input selection and input list both report recordInput, and the output selection and
  // output list both report previewOutput.
  const std::pair<const char*, Change> names[] = {
      {"SGAudioDeviceListChangedNotification", Change::deviceList},
      {"SGAudioRecordDeviceDiedNotification", Change::recordDeviceDied},
      {"SGAudioRecordDeviceHoggedChangedNotification", Change::recordDeviceHogged},
      {"SGAudioRecordDeviceStreamFormatChangedNotification", Change::recordFormat},
      {"SGAudioRecordDeviceStreamFormatListChangedNotification", Change::recordFormatList},
      {"SGAudioRecordDeviceInputSelectionNotification", Change::recordInput},
      {"SGAudioRecordDeviceInputListChangedNotification", Change::recordInput},
      {"SGAudioPreviewDeviceDiedNotification", Change::previewDeviceDied},
      {"SGAudioPreviewDeviceHoggedChangedNotification", Change::previewDeviceHogged},
      {"SGAudioPreviewDeviceStreamFormatChangedNotification", Change::previewFormat},
      {"SGAudioPreviewDeviceStreamFormatListChangedNotification", Change::previewFormatList},
      {"SGAudioPreviewDeviceOutputSelectionChangedNotification", Change::previewOutput},
      {"SGAudioPreviewDeviceOutputListChangedNotification", Change::previewOutput},
      {"SGAudioOutputStreamFormatChangedNotification", Change::outputFormat},
  };
  for (const auto& [name, change] : names)
    center.addObserver(name, [listener, change = change](const platform::Notification&) { listener(change); }, this,
                       sender);
  // Devices that come and go (cards, USB interfaces, sound servers).
  x_watcher = media::AudioDeviceWatcher::shared();
  // The shared device watcher is held until stopObserving, which removes this observer by the
  // token kept here.
  x_watcherObserver = x_watcher->addObserver([listener] { listener(Change::devicesCameOrWent); });
  x_observing = true;
}

void AudioSettingsModel::stopObserving() {
  if (!x_observing) return;
  platform::NotificationCenter::defaultCenter().removeObservers(this);
  if (x_watcher) {
    x_watcher->removeObserver(x_watcherObserver);
    x_watcher.reset();
  }
  x_observing = false;
}

// ---- devices ----

std::optional<platform::PlistArray> AudioSettingsModel::deviceList() const {
  platform::PlistValue value;
  if (x_media->getPropertyObject(prop::classChannel, prop::deviceList, &value) != ok || !value.array())
    return std::nullopt;
  return *value.array();
}

std::int32_t AudioSettingsModel::devices(std::uint32_t propClass, std::vector<Device>& out) const {
  out.clear();
  platform::PlistValue listValue;
  const auto st = x_media->getPropertyObject(prop::classChannel, prop::deviceList, &listValue);
  // A read that succeeds but gives no array returns paramErr.
  if (st != ok || !listValue.array()) return st != ok ? st : media::status::paramErr;
  const bool record = propClass == prop::classRecordDevice;
  for (const auto& d : *listValue.array()) {
    // Devices marked unable to record (or to preview, for the preview class) are skipped; a device
    // without that key is kept.
    const auto can = d[record ? "rec " : "prev"].boolean();
    if (can && !*can) continue;
    Device device;
    device.uid = d["uid "].string() ? *d["uid "].string() : std::string();
    device.name = d["name"].string() ? *d["name"].string() : std::string();
    // hoggedBy is -1 when the key is missing; alive is cleared only when its key is present and
    // false.
    device.hoggedBy = d["hogg"].integer().value_or(-1);
    if (const auto alive = d["aliv"].boolean(); alive && !*alive) device.alive = false;
    out.push_back(std::move(device));
  }
  return ok;
}

std::string AudioSettingsModel::currentDeviceUID(std::uint32_t propClass) const {
  platform::PlistValue value;
  // Empty when the UID cannot be read or is not a string.
  if (x_media->getPropertyObject(propClass, prop::deviceUID, &value) != ok || !value.string()) return {};
  return *value.string();
}

std::int32_t AudioSettingsModel::selectRecordDevice(const std::string& uid) {
  stopPreview();
  // The preview stops for the change and is not restarted here.
  return x_media->setPropertyObject(prop::classRecordDevice, prop::deviceUID, platform::PlistValue(uid));
}

std::int32_t AudioSettingsModel::selectPreviewDevice(const std::string& uid, float gain) {
  stopPreview();
  const auto st = x_media->setPropertyObject(prop::classPreviewDevice, prop::deviceUID, platform::PlistValue(uid));
  // The gain is set only when the device change succeeded, its status is not reported, and the
  // preview restarts either way.
  if (st == ok) x_media->setProperty(prop::classPreviewDevice, prop::masterGain, sizeof gain, &gain);
  startPreview();
  return st;
}

// ---- inputs and outputs ----

std::int32_t AudioSettingsModel::choices(std::uint32_t propClass, std::uint32_t listId, std::uint32_t selectionId,
                                         const char* idKey, const char* textKey, std::vector<Choice>& out,
                                         std::optional<std::uint32_t>& current) const {
  out.clear();
  platform::PlistValue value;
  const auto st = x_media->getPropertyObject(propClass, listId, &value);
  // The selection is read separately from the list, so it may be set even when the list read
  // fails.
  current = getValue<std::uint32_t>(*x_media, propClass, selectionId);
  if (st == ok && value.array())
    for (const auto& entry : *value.array()) {
      const auto id = entry[idKey].integer();
      const auto* text = entry[textKey].string();
      // Entries missing the id or the text key, or holding another type there, are left out.
      if (id && text) out.push_back({*id, *text});
    }
  return st;
}

std::int32_t AudioSettingsModel::selectInput(std::uint32_t input) {
  // Goes through setProperty, so a busy device is retried with the preview stopped.
  return setProperty(prop::classRecordDevice, prop::inputSelection, sizeof input, &input);
}

// ---- formats ----

std::optional<std::vector<media::StreamFormat>> AudioSettingsModel::formats(std::uint32_t propClass,
                                                                           std::int32_t* error) const {
  return getArray<media::StreamFormat>(*x_media, propClass, prop::streamFormatList, error);
}

std::optional<media::StreamFormat> AudioSettingsModel::format(std::uint32_t propClass) const {
  return getValue<media::StreamFormat>(*x_media, propClass, prop::streamFormat);
}

std::int32_t AudioSettingsModel::selectRecordFormat(std::size_t index) {
  const auto list = formats(prop::classRecordDevice);
  // The index refers to the record device's format list as read now; an index out of range gives
  // paramErr.
  if (!list || index >= list->size()) return media::status::paramErr;
  const auto f = (*list)[index];
  stopPreview();
  const auto st = x_media->setProperty(prop::classRecordDevice, prop::streamFormat, sizeof f, &f);
  if (st != ok) return st;
  // Channels beyond the new count left the map; the map keeps at least one channel.
  std::vector<std::int32_t> map;
  // Negative entries mark those channels; the rest keep their order, and with none left device
  // channel 0 is mapped, at 4 bytes per entry.
  for (auto v : x_media->channelMap())
    if (v >= 0) map.push_back(v);
  if (map.empty()) map.push_back(0);
  x_media->setProperty(prop::classRecordDevice, prop::channelMap, map.size() * 4, map.data());
  return ok;
}

void AudioSettingsModel::updateOutputFormat(bool fromDevice) {
  const auto device = x_media->deviceFormat();
  const auto current = x_media->outputFormat();
  const auto channels = std::uint32_t(std::max<std::size_t>(1, x_media->channelMap().size()));
  // The sample kind comes from the device when asked or when no output format is set yet (0 bits);
  // the rate always comes from the device and the channel count from the map, at least 1.
  const auto& kind = fromDevice || current.bitsPerChannel == 0 ? device : current;
  const auto out = movieSafe(device.sampleRate, channels, kind.bitsPerChannel,
                             kind.formatFlags & media::formatflag::isFloat);
  // The format is written only when it differs from the current one.
  if (!(out == current)) x_media->setProperty(prop::classChannel, prop::streamFormat, sizeof out, &out);
  // The channel's layout follows the record device's.
  if (auto recordLayout = layout(prop::classRecordDevice)) {
    const auto bytes = recordLayout->toBytes();
    x_media->setProperty(prop::classChannel, prop::channelLayout, bytes.size(), bytes.data());
  }
  x_chan.getChannelsCount();
}

std::int32_t AudioSettingsModel::selectRecordedKind(std::size_t index) {
  if (index >= kOutputKinds.size()) return media::status::paramErr;
  const auto device = x_media->deviceFormat();
  const auto channels = std::uint32_t(std::max<std::size_t>(1, x_media->channelMap().size()));
  // The format takes the device rate, the mapped channel count and the chosen kind: index 1 with a
  // 48000 Hz device and 2 mapped channels gives 48000 Hz, 24-bit integer, 2 channels.
  const auto out = movieSafe(device.sampleRate, channels, kOutputKinds[index].bits, kOutputKinds[index].isFloat);
  stopPreview();
  const auto st = x_media->setProperty(prop::classChannel, prop::streamFormat, sizeof out, &out);
  x_chan.getChannelsCount();
  return st;
}

// -1 when the output format's bits and float flag match none of the kinds.
int AudioSettingsModel::recordedKindIndex() const {
  const auto f = x_media->outputFormat();
  int found = -1;
  for (std::size_t i = 0; i < kOutputKinds.size(); ++i)
    if (kOutputKinds[i].bits == f.bitsPerChannel && kOutputKinds[i].isFloat == bool(f.formatFlags & media::formatflag::isFloat))
      found = int(i);
  return found;
}

std::optional<std::string> AudioSettingsModel::recordedFormatTitle() const {
  auto bytes = getArray<std::uint8_t>(*x_media, prop::classChannel, prop::soundDescription);
  std::optional<media::SoundDescription> d;
  if (bytes) d = media::SoundDescription::fromBytes(*bytes);
  const auto stream = d ? d->streamDescription() : std::nullopt;
  if (!stream) return std::nullopt;
  media::StreamFormat f;
  f.sampleRate = stream->sampleRate;
  f.formatFlags = stream->formatFlags;
  f.channelsPerFrame = stream->channelsPerFrame;
  // Bits per channel come from the frame size when both it and the channel count are known (8
  // bytes over 2 channels gives 32); a stated bitsPerChannel then takes over.
  f.bitsPerChannel = stream->bytesPerFrame && stream->channelsPerFrame
                         ? stream->bytesPerFrame / stream->channelsPerFrame * 8
                         : stream->bitsPerChannel;
  if (stream->bitsPerChannel) f.bitsPerChannel = stream->bitsPerChannel;
  return "Linear PCM, " + streamFormatTitle(f);
}

// ---- channels ----

std::vector<std::int32_t> AudioSettingsModel::channelMap() const { return x_media->channelMap(); }

std::uint32_t AudioSettingsModel::deviceChannelCount() const { return x_media->deviceFormat().channelsPerFrame; }

std::optional<media::ChannelLayout> AudioSettingsModel::layout(std::uint32_t propClass) const {
  auto bytes = getArray<std::uint8_t>(*x_media, propClass, prop::channelLayout);
  media::ChannelLayout out;
  if (!bytes || !media::ChannelLayout::fromBytes(bytes->data(), bytes->size(), out)) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> AudioSettingsModel::labelOf(std::int32_t deviceChannel) const {
  const auto map = channelMap();
  // The label sits at the channel's position in the map, since the record layout lists channels in
  // map order: device channel 5 mapped at position 1 takes descriptions[1].
  const auto it = std::find(map.begin(), map.end(), deviceChannel);
  const auto recordLayout = layout(prop::classRecordDevice);
  if (it == map.end() || !recordLayout) return std::nullopt;
  const auto position = std::size_t(it - map.begin());
  if (position >= recordLayout->descriptions.size()) return std::nullopt;
  return recordLayout->descriptions[position].label;
}

std::int32_t AudioSettingsModel::setEnabledChannels(const std::vector<EnabledChannel>& enabled) {
  std::vector<std::int32_t> map;
  const auto enabledChannels = enabledLayout(enabled, &map);
  // An empty selection is refused with paramErr before anything is set.
  if (map.empty()) return media::status::paramErr;
  auto st = setProperty(prop::classRecordDevice, prop::channelMap, map.size() * 4, map.data());
  if (st == ok) {
    const auto bytes = enabledChannels.toBytes();
    // The layout is written only after the map succeeded, so both have the same order and count.
    st = setProperty(prop::classRecordDevice, prop::channelLayout, bytes.size(), bytes.data());
  }
  return st;
}

std::int32_t AudioSettingsModel::setLabels(const std::vector<EnabledChannel>& enabled) {
  // Only the layout is written and the map is left as it is, so the labels land on the mapped
  // channels by position.
  const auto bytes = enabledLayout(enabled, nullptr).toBytes();
  return setProperty(prop::classRecordDevice, prop::channelLayout, bytes.size(), bytes.data());
}

// ---- gains ----

std::optional<float> AudioSettingsModel::masterGain(std::uint32_t propClass) const {
  return getValue<float>(*x_media, propClass, prop::masterGain);
}

std::int32_t AudioSettingsModel::setMasterGain(std::uint32_t propClass, float gain) {
  return setProperty(propClass, prop::masterGain, sizeof gain, &gain);
}

std::optional<std::vector<float>> AudioSettingsModel::channelGains(std::uint32_t propClass) const {
  return getArray<float>(*x_media, propClass, prop::perChannelGain);
}

std::optional<std::size_t> AudioSettingsModel::settableGainCount(std::uint32_t propClass) const {
  std::uint32_t flags = 0, size = 0;
  // Settable only when the property can be set now and holds at least one float; a size of 8 gives
  // 2 gains.
  if (x_media->getPropertyInfo(propClass, prop::perChannelGain, nullptr, &size, &flags) != ok ||
      !(flags & prop::flagCanSetNow) || size < 4)
    return std::nullopt;
  return size / 4;
}

std::int32_t AudioSettingsModel::setChannelGains(std::uint32_t propClass, const std::vector<float>& gains) {
  return setProperty(propClass, prop::perChannelGain, gains.size() * 4, gains.data());
}

std::optional<std::pair<float, float>> AudioSettingsModel::levels(std::size_t position) const {
  // The average and peak-hold levels of the record device at one position; nullopt when either
  // read fails or is too short for it.
  const auto averages = getArray<float>(*x_media, prop::classRecordDevice, prop::averagePowerLevels);
  const auto peaks = getArray<float>(*x_media, prop::classRecordDevice, prop::peakHoldLevels);
  if (!averages || !peaks || position >= averages->size() || position >= peaks->size()) return std::nullopt;
  return std::pair{(*averages)[position], (*peaks)[position]};
}

// ---- preview options ----

std::int32_t AudioSettingsModel::previewFlags() const { return x_chan.previewFlags(); }

void AudioSettingsModel::setPreviewFlags(std::int32_t flags) {
  stopPreview();
  x_chan.setPreviewFlags(flags);
  startPreview();
}

bool AudioSettingsModel::playsWhileRecording() const { return x_chan.usage() & media::usage::playDuringRecord; }

void AudioSettingsModel::setPlayWhileRecording(bool on) {
  std::int32_t usage = x_chan.usage();
  if (on)
    usage |= media::usage::playDuringRecord;
  else
    usage &= ~media::usage::playDuringRecord;
  // While the panel previews, the usage it restores afterwards is the one to change.
  for (std::size_t i = 0; i < x_engine.channels().size() && i < x_otherUsages.size(); ++i)
    if (x_engine.channels()[i].get() == &x_chan) x_otherUsages[i] = usage;
  x_chan.setUsage(usage);
}

}  // namespace app
