/*
 * Exposes an AudioChannel's settings through a property interface keyed by a class and an id.
 * propertyDefs is the single table of supported properties with their types and flags, and every
 * call first finds its entry there. Plain values and arrays are copied in and out of caller
 * buffers by the put and take helpers, while device lists and UIDs travel as plist objects through
 * getPropertyObject and setPropertyObject. Changes that would alter a running capture are refused
 * while the grabber runs, and the record device, channel and preview classes map onto separate
 * fields.
 */
#include "platform/media/grabber.h"

#include "platform/media/alsa_device.h"
#include "platform/media/grabber_internal.h"
#include "platform/media/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::media {
namespace {

template <typename T>
Status putValue(const T& v, std::size_t size, void* address, std::size_t* sizeUsed) {
  // The needed size is reported before the buffer is checked, so a call with no buffer still
  // learns the size it needs.
  if (sizeUsed) *sizeUsed = sizeof(T);
  if (!address || size < sizeof(T)) return status::propertySizeWrong;
  std::memcpy(address, &v, sizeof(T));
  return status::ok;
}

template <typename T>
Status putArray(const std::vector<T>& v, std::size_t size, void* address, std::size_t* sizeUsed) {
  const std::size_t n = v.size() * sizeof(T);
  if (sizeUsed) *sizeUsed = n;
  // An empty array succeeds even without a buffer.
  if (n == 0) return status::ok;
  if (!address || size < n) return status::propertySizeWrong;
  std::memcpy(address, v.data(), n);
  return status::ok;
}

template <typename T>
Status takeValue(T& out, std::size_t size, const void* address) {
  // The size must match the type exactly; a larger buffer is also refused.
  if (!address || size != sizeof(T)) return status::propertySizeWrong;
  std::memcpy(&out, address, sizeof(T));
  return status::ok;
}

template <typename T>
Status takeArray(std::vector<T>& out, std::size_t size, const void* address, std::size_t maxCount) {
  // The byte count must be a whole number of elements and at most maxCount of them. For example,
  // 12 bytes of floats gives 3 gains, while 10 bytes is refused. An empty array is accepted.
  if (size % sizeof(T) != 0 || size / sizeof(T) > maxCount || (size && !address)) return status::propertySizeWrong;
  out.resize(size / sizeof(T));
  if (size) std::memcpy(out.data(), address, size);
  return status::ok;
}

struct PropertyDef {
  FourCC cls, id, type;
  std::uint32_t flags;
};
constexpr std::uint32_t kGet = prop::flagCanGetNow | prop::flagCanGetLater;
constexpr std::uint32_t kSet = prop::flagCanSetNow | prop::flagCanSetLater;
constexpr std::uint32_t kNotify = prop::flagWillNotifyListeners;

const std::vector<PropertyDef>& propertyDefs() {
  using namespace prop;
  // This table's order is also the order in which propertyList reports the properties.
  static const std::vector<PropertyDef> defs = {
      {classChannel, deviceList, typeObject, kGet | kNotify},
      {classChannel, soundDescription, typeData, kGet},
      {classChannel, streamFormat, typeStreamFormat, kGet | kSet | kNotify},
      {classChannel, channelLayout, typeData, kGet | kSet},
      {classChannel, masterGain, typeFloat, kGet | kSet},
      {classChannel, perChannelGain, typeFloat, kGet | kSet},
      {classChannel, levelMetering, typeBoolean, kGet | kSet},
      {classChannel, averagePowerLevels, typeFloat, kGet},
      {classChannel, peakHoldLevels, typeFloat, kGet},
      {classChannel, settings, typeData, kGet | kSet},
      {classRecordDevice, deviceUID, typeObject, kGet | kSet},
      {classRecordDevice, deviceAttributes, typeObject, kGet},
      {classRecordDevice, streamFormatList, typeStreamFormat, kGet | kNotify},
      {classRecordDevice, streamFormat, typeStreamFormat, kGet | kSet | kNotify},
      {classRecordDevice, channelMap, typeSInt32, kGet | kSet},
      {classRecordDevice, channelLayout, typeData, kGet | kSet},
      {classRecordDevice, averagePowerLevels, typeFloat, kGet},
      {classRecordDevice, peakHoldLevels, typeFloat, kGet},
      {classRecordDevice, levelMetering, typeBoolean, kGet | kSet},
      {classRecordDevice, masterGain, typeFloat, kGet | kSet},
      {classRecordDevice, perChannelGain, typeFloat, kGet | kSet},
      {classRecordDevice, inputSelection, typeUInt32, kGet | kSet | kNotify},
      {classRecordDevice, inputList, typeObject, kGet | kNotify},
      {classRecordDevice, hardwarePlaythru, typeBoolean, kGet | kSet},
      {classRecordDevice, isAlive, typeBoolean, kGet | kNotify},
      {classRecordDevice, hogged, typeSInt32, kGet | kNotify},
      {classRecordDevice, inUse, typeBoolean, kGet | kNotify},
      {classPreviewDevice, deviceUID, typeObject, kGet | kSet},
      {classPreviewDevice, deviceAttributes, typeObject, kGet},
      {classPreviewDevice, streamFormatList, typeStreamFormat, kGet | kNotify},
      {classPreviewDevice, streamFormat, typeStreamFormat, kGet | kSet | kNotify},
      {classPreviewDevice, masterGain, typeFloat, kGet | kSet},
      {classPreviewDevice, outputSelection, typeUInt32, kGet | kSet | kNotify},
      {classPreviewDevice, outputList, typeObject, kGet | kNotify},
      {classPreviewDevice, hardwarePlaythru, typeBoolean, kGet | kSet},
      {classPreviewDevice, isAlive, typeBoolean, kGet | kNotify},
      {classPreviewDevice, hogged, typeSInt32, kGet | kNotify},
      {classPreviewDevice, inUse, typeBoolean, kGet | kNotify},
      {classPropertyInfo, propertyList, typeData, kGet},
  };
  return defs;
}

const PropertyDef* findDef(FourCC cls, FourCC id) {
  for (const auto& d : propertyDefs())
    if (d.cls == cls && d.id == id) return &d;
  return nullptr;
}

// The process holding an ALSA device's hardware exclusively, -1 when none (or not ALSA).
std::int32_t hoggedBy(const std::string& uid) {
  // Only "alsa:" devices can be looked up, with the prefix removed first.
  return uid.rfind(kALSAPrefix, 0) == 0 ? alsaCaptureDeviceHoggedBy(uid.substr(std::strlen(kALSAPrefix))) : -1;
}

PlistDictionary deviceDictionary(const DeviceInfo& d, bool canRecord, bool canPreview) {
  PlistDictionary dict;
  dict.set("uid ", PlistValue(d.uid));
  dict.set("name", PlistValue(d.name));
  dict.set("rec ", PlistValue(canRecord));
  dict.set("prev", PlistValue(canPreview));
  dict.set("aliv", PlistValue(true));
  // Only record devices are checked for a process holding them, since that check reads
  // capture-side ownership.
  dict.set("hogg", PlistValue(std::int64_t(canRecord ? hoggedBy(d.uid) : -1)));
  dict.set("hard", PlistValue(false));
  return dict;
}

// The no-output choice, with a single output named "Default", heads every preview list.
const DeviceInfo kNullPreview{"null", "No Output", {"Default"}, false};

// The devices the input can be played through: none, then ALSA's playback devices.
std::vector<DeviceInfo> previewDevices() {
  std::vector<DeviceInfo> out{kNullPreview};
  // Each call enumerates the playback devices afresh, which opens each one briefly.
  for (const auto& d : enumerateALSAOutputDevices())
    out.push_back({std::string(kALSAPrefix) + d.id, d.name, {"Default"}, false});
  return out;
}

}  // namespace

Status AudioChannel::getPropertyInfo(FourCC propClass, FourCC propId, FourCC* type, std::uint32_t* size,
                                     std::uint32_t* flags) const {
  const auto* def = findDef(propClass, propId);
  if (!def) return status::propertyNotSupported;
  if (type) *type = def->type;
  if (flags) *flags = def->flags;
  if (size) {
    // Object properties report the size of a PlistValue. The others are measured by calling
    // getProperty with no buffer, which works because the put helpers set sizeUsed before they
    // fail.
    if (def->type == prop::typeObject) {
      *size = sizeof(PlistValue);
    } else {
      std::size_t used = 0;
      getProperty(propClass, propId, 0, nullptr, &used);
      *size = std::uint32_t(used);
    }
  }
  return status::ok;
}

Status AudioChannel::getProperty(FourCC propClass, FourCC propId, std::size_t size, void* address,
                                 std::size_t* sizeUsed) const {
  using namespace prop;
  // sizeUsed starts at 0 so that an unsupported or failing property reports no size.
  if (sizeUsed) *sizeUsed = 0;
  const auto* def = findDef(propClass, propId);
  if (!def) return status::propertyNotSupported;
  if (def->type == typeObject) return status::propertyNotSupported;  // use getPropertyObject
  const bool rec = propClass == classRecordDevice, chan = propClass == classChannel;
  switch (propId) {
    case soundDescription: {
      std::vector<std::uint8_t> bytes;
      if (const Status s = sampleDescription(bytes)) return s;
      return putArray(bytes, size, address, sizeUsed);
    }
    case streamFormat:
      // Only the record class reads the capture format; the channel class and the preview class
      // both get the output format.
      return putValue(rec ? deviceFormat_ : chan ? outputFormat_ : outputFormat_, size, address, sizeUsed);
    case streamFormatList:
      // The record class lists every format the device offers, while the others list only the
      // current output format.
      return putArray(rec ? deviceFormats_ : std::vector<StreamFormat>{outputFormat_}, size, address, sizeUsed);
    case prop::channelMap:
      return putArray(channelMap_, size, address, sizeUsed);
    case channelLayout:
      return putArray((rec ? deviceLayout_ : outputLayout_).toBytes(), size, address, sizeUsed);
    case averagePowerLevels:
    case peakHoldLevels: {
      if (!(rec ? deviceMetering_ : metering_)) return status::propertyNotGettableNow;
      std::vector<float> levels = propId == averagePowerLevels ? averageDb_ : peakDb_;
      // Before any block has been metered the lists are empty, so they are padded to the output
      // channel count with minus infinity.
      levels.resize(outputFormat_.channelsPerFrame, -std::numeric_limits<float>::infinity());
      return putArray(levels, size, address, sizeUsed);
    }
    case levelMetering:
      return putValue(std::uint8_t((rec ? deviceMetering_ : metering_) ? 1 : 0), size, address, sizeUsed);
    case masterGain:
      // The record class, the channel class and the preview class each have their own master gain.
      return putValue(rec ? deviceMasterGain_ : chan ? masterGain_ : previewGain_, size, address, sizeUsed);
    case perChannelGain:
      return putArray(rec ? deviceChannelGains_ : channelGains_, size, address, sizeUsed);
    case inputSelection:
      return putValue(std::uint32_t(input_), size, address, sizeUsed);
    case outputSelection:
      return putValue(std::uint32_t(0), size, address, sizeUsed);
    case hardwarePlaythru:
      return putValue(std::uint8_t(rec ? hardwarePlaythru_ : 0), size, address, sizeUsed);
    case isAlive:
      // A record device is alive when it is not missing and, if it is open, when the open device
      // says so.
      return putValue(std::uint8_t(rec ? (!deviceMissing_ && (!open_ || open_->alive())) : 1), size, address, sizeUsed);
    case hogged:
      return putValue(std::int32_t(rec ? hoggedBy(device_.uid) : -1), size, address, sizeUsed);
    case inUse:
      return putValue(std::uint8_t(rec && grabber_.isRunning() ? 1 : 0), size, address, sizeUsed);
    case settings:
      return putArray(channelSettings(), size, address, sizeUsed);
    case propertyList: {
      std::vector<PropertyInfoRecord> records;
      for (const auto& d : propertyDefs()) {
        std::uint32_t sz = 0;
        // Sizes are measured only for plain values. The propertyList entry itself is skipped,
        // because measuring it would call back into this case, so it reports 0.
        if (d.type != typeObject && d.cls != classPropertyInfo) getPropertyInfo(d.cls, d.id, nullptr, &sz, nullptr);
        records.push_back({d.cls, d.id, d.type, d.type == typeObject ? std::uint32_t(sizeof(PlistValue)) : sz, d.flags});
      }
      return putArray(records, size, address, sizeUsed);
    }
    default:
      return status::propertyNotSupported;
  }
}

Status AudioChannel::setProperty(FourCC propClass, FourCC propId, std::size_t size, const void* address) {
  using namespace prop;
  const auto* def = findDef(propClass, propId);
  if (!def) return status::propertyNotSupported;
  // Object properties go through setPropertyObject instead, and properties that cannot be set now
  // are refused.
  if (!(def->flags & flagCanSetNow) || def->type == typeObject) return status::propertyNotSettable;
  const bool rec = propClass == classRecordDevice, chan = propClass == classChannel;
  const bool running = grabber_.isRunning();
  switch (propId) {
    case streamFormat: {
      StreamFormat f;
      // The size is checked before the busy state, so a malformed value gets a size error even
      // while running.
      if (const Status s = takeValue(f, size, address)) return s;
      if (running && (rec || chan)) return status::deviceBusy;
      if (rec) {
        if (std::find(deviceFormats_.begin(), deviceFormats_.end(), f) == deviceFormats_.end())
          return status::unsupportedFormat;
        // The new capture format must be one the device offered. The output keeps its channel
        // count but follows the new rate, and the open device is dropped so that prepare reopens
        // it in this format.
        deviceFormat_ = f;
        deviceLayout_ = deviceLayoutFor(f.channelsPerFrame);
        silenceChannelsPast(channelMap_, f.channelsPerFrame);
        deviceChannelGains_.resize(f.channelsPerFrame, 1.0f);
        outputFormat_.sampleRate = f.sampleRate;
        if (open_) {
          open_->stop();
          open_.reset();
        }
        notify(classRecordDevice, streamFormat);
        return status::ok;
      }
      if (chan) {
        // convertBlock does not resample, so the output rate must equal the device's rate; the
        // channel count is also capped at kMaxMapEntries.
        if (!isSupportedPCM(f) || f.sampleRate != deviceFormat_.sampleRate || f.channelsPerFrame > kMaxMapEntries)
          return status::unsupportedFormat;
        outputFormat_ = f;
        // Existing channel gains are kept, and any added channels start at 1.0.
        channelGains_.resize(f.channelsPerFrame, 1.0f);
        notify(classChannel, streamFormat);
        return status::ok;
      }
      return status::ok;  // the preview format: nothing is played here
    }
    case prop::channelMap: {
      std::vector<std::int32_t> map;
      if (const Status s = takeArray(map, size, address, kMaxMapEntries)) return s;
      if (running) return status::deviceBusy;
      // Each entry must be -1 (silence) or a channel the device has; with 2 channels only -1, 0
      // and 1 pass. The map may be longer or shorter than the output, as convertBlock treats
      // missing entries as silence.
      for (auto v : map)
        if (v < -1 || v >= std::int32_t(deviceFormat_.channelsPerFrame)) return status::paramErr;
      channelMap_ = std::move(map);
      return status::ok;
    }
    case channelLayout: {
      ChannelLayout layout;
      // The byte count must be exactly 12 plus 20 per description, so a layout of 2 descriptions
      // must arrive as 52 bytes.
      if (!ChannelLayout::fromBytes(address, size, layout) || 12 + 20 * layout.descriptions.size() != size)
        return status::propertySizeWrong;
      (rec ? deviceLayout_ : outputLayout_) = std::move(layout);
      return status::ok;
    }
    case levelMetering: {
      std::uint8_t on = 0;
      if (const Status s = takeValue(on, size, address)) return s;
      (rec ? deviceMetering_ : metering_) = on != 0;
      return status::ok;
    }
    case masterGain: {
      float g = 0;
      if (const Status s = takeValue(g, size, address)) return s;
      if (!isValidGain(g)) return status::paramErr;
      (rec ? deviceMasterGain_ : chan ? masterGain_ : previewGain_) = g;
      // With a card mixer, the record gains are pushed to the card at once instead of being
      // applied in convertBlock.
      if (rec && mixer_) applyMixerGains(*mixer_, deviceMasterGain_, deviceChannelGains_);
      return status::ok;
    }
    case perChannelGain: {
      std::vector<float> gains;
      if (const Status s = takeArray(gains, size, address, kMaxMapEntries)) return s;
      auto& target = rec ? deviceChannelGains_ : channelGains_;
      // The array must have one entry per channel the target currently has.
      if (gains.size() != target.size()) return status::propertySizeWrong;
      // An entry of -1 leaves that channel's gain as it is.
      for (float g : gains)
        if (g != kGainUnchanged && !isValidGain(g)) return status::paramErr;
      // All entries are checked before any is stored, so one bad value leaves every gain
      // unchanged.
      for (std::size_t i = 0; i < gains.size(); ++i)
        if (gains[i] != kGainUnchanged) target[i] = gains[i];
      if (rec && mixer_) applyMixerGains(*mixer_, deviceMasterGain_, deviceChannelGains_);
      return status::ok;
    }
    case inputSelection: {
      std::uint32_t in = 0;
      if (const Status s = takeValue(in, size, address)) return s;
      if (running) return status::deviceBusy;
      // The range is checked only when the device lists its inputs. The open device is dropped so
      // that prepare opens the new input.
      if (!device_.inputs.empty() && in >= device_.inputs.size()) return status::paramErr;
      input_ = std::int32_t(in);
      if (open_) {
        open_->stop();
        open_.reset();
      }
      notify(classRecordDevice, inputSelection);
      return status::ok;
    }
    case outputSelection: {
      std::uint32_t out = 0;
      if (const Status s = takeValue(out, size, address)) return s;
      // The only output is the single "Default" entry, so only selection 0 is accepted.
      return out == 0 ? status::ok : status::paramErr;
    }
    case hardwarePlaythru: {
      std::uint8_t on = 0;
      if (const Status s = takeValue(on, size, address)) return s;
      // Only the record class stores the flag; the preview class accepts it without effect.
      if (rec) hardwarePlaythru_ = on;
      return status::ok;
    }
    case settings:
      return setChannelSettings(static_cast<const std::uint8_t*>(address), size);
    default:
      return status::propertyNotSettable;
  }
}

Status AudioChannel::getPropertyObject(FourCC propClass, FourCC propId, PlistValue* value) const {
  using namespace prop;
  if (!value) return status::paramErr;
  const auto* def = findDef(propClass, propId);
  if (!def || def->type != typeObject) return status::propertyNotSupported;
  const bool rec = propClass == classRecordDevice;
  switch (propId) {
    case prop::deviceList: {
      // One entry per device; a device that both records and plays says so in one entry.
      auto previews = previewDevices();
      PlistArray list;
      for (const auto& d : grabber_.audioDevices()) {
        auto it = std::find_if(previews.begin(), previews.end(), [&](const DeviceInfo& p) { return p.uid == d.uid; });
        const bool plays = it != previews.end();
        // A matched playback device is removed so that it is not listed a second time as
        // play-only.
        if (plays) previews.erase(it);
        list.push_back(PlistValue(deviceDictionary(d, true, plays)));
      }
      for (const auto& p : previews) list.push_back(PlistValue(deviceDictionary(p, false, true)));
      *value = PlistValue(std::move(list));
      return status::ok;
    }
    case deviceUID:
      *value = PlistValue(rec ? device_.uid : previewUID_);
      return status::ok;
    case deviceAttributes: {
      DeviceInfo preview = kNullPreview;
      if (!rec)
        for (const auto& p : previewDevices())
          if (p.uid == previewUID_) preview = p;
      auto dict = rec ? deviceDictionary(device_, true, false) : deviceDictionary(preview, false, true);
      if (rec && deviceMissing_) dict.set("aliv", PlistValue(false));
      *value = PlistValue(std::move(dict));
      return status::ok;
    }
    case inputList:
    case outputList: {
      PlistArray list;
      // Outputs always list "No Output"'s single "Default" entry, which matches outputSelection
      // accepting only 0.
      const auto& names = propId == inputList ? device_.inputs : kNullPreview.inputs;
      for (std::size_t i = 0; i < names.size(); ++i) {
        PlistDictionary d;
        d.set(propId == inputList ? "inID" : "otID", PlistValue(std::int64_t(i)));
        d.set(propId == inputList ? "inds" : "otds", PlistValue(names[i]));
        list.push_back(PlistValue(std::move(d)));
      }
      *value = PlistValue(std::move(list));
      return status::ok;
    }
    default:
      return status::propertyNotSupported;
  }
}

Status AudioChannel::setPropertyObject(FourCC propClass, FourCC propId, const PlistValue& value) {
  if (propId != prop::deviceUID || !value.isString()) return status::propertyNotSettable;
  // Choosing a record device by UID or name always selects its input 0.
  if (propClass == prop::classRecordDevice) return selectDevice(*value.string(), 0);
  if (propClass == prop::classPreviewDevice) {
    const auto devices = previewDevices();
    if (std::none_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.uid == *value.string(); }))
      return status::noDevice;
    // Setting the current preview UID again succeeds even while running; only a change is refused
    // as busy.
    if (grabber_.isRunning() && *value.string() != previewUID_) return status::deviceBusy;
    previewUID_ = *value.string();
    return status::ok;
  }
  return status::propertyNotSettable;
}
}  // namespace platform::media
