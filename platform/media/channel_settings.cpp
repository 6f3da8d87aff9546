// The grabber's settings as bytes, the form the recorder stores them in ("Audio/Video Settings").
// Fields are big-endian with the widths given, except those marked LE: earlier builds copied those
// from memory on little-endian machines, and they keep exactly those bytes.
//   settings  'LMGS' u32, version u16 (1), channel count u16 (at most 64), then per channel its
//             type u32 ('vide' or 'audi'), usage i32, play flags i32, length u32 and settings
//   string    length u32 (at most 4096), then the bytes
//   video     version u16 (1), device uid and name strings, input i32, codec u32, width i32,
//             height i32, rate numerator u64 and denominator u64, 16:9 u8, bounds x, y, width,
//             height i32
//   audio     version u16 (1), device uid and name strings, input i32, device and recorded
//             stream formats, channel map count u32 (at most 64) and i32 entries, device and
//             recorded layouts, master gain f32 LE, device master gain f32 LE, count u32 and
//             f32 LE gain of each recorded channel, count u32 and f32 LE gain of each device
//             channel, preview device uid string, preview gain f32 LE, hardware play-through u8
//   format    40 bytes LE: sample rate f64, then u32 format ID, flags, bytes per packet, frames
//             per packet, bytes per frame, channels per frame, bits per channel, reserved
//   layout    length u32 (at most 1292), then LE: tag, bitmap and description count u32, and
//             per description label u32, flags u32, three coordinates f32
// A gain is finite and not negative.
#include "platform/media/grabber.h"

#include "platform/media/alsa_device.h"
#include "platform/media/grabber_internal.h"
#include "platform/media/media_log.h"
#include "platform/media/pcm.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

namespace platform::media {
namespace {

constexpr std::uint32_t kSettingsMagic = fourCC("LMGS");
constexpr std::uint16_t kSettingsVersion = 1;
constexpr std::uint16_t kChannelSettingsVersion = 1;
constexpr std::size_t kMaxSavedChannels = 64;
constexpr std::size_t kMaxStringBytes = 4096;
constexpr std::size_t kMaxLayoutBytes = 12 + 20 * kMaxMapEntries;

void writeString(ByteWriter& w, const std::string& s) {
  const auto n = std::min<std::size_t>(s.size(), kMaxStringBytes);
  w.u32(std::uint32_t(n));
  w.bytes(s.data(), n);
}

// Makes every later read of `r` fail.
void failReader(ByteReader& r) { r.skip(r.remaining() + 1); }

void putU32LE(ByteWriter& w, std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  w.bytes(b, 4);
}
void putF32LE(ByteWriter& w, float v) { putU32LE(w, std::bit_cast<std::uint32_t>(v)); }

std::uint32_t getU32LE(ByteReader& r) {
  const auto b = r.bytes(4);
  if (b.empty()) return 0;
  return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}
float getF32LE(ByteReader& r) { return std::bit_cast<float>(getU32LE(r)); }

void putStreamFormat(ByteWriter& w, const StreamFormat& f) {
  const auto bytes = streamFormatBytes(f, std::endian::little);
  w.bytes(bytes.data(), bytes.size());
}

// A cut-off format leaves `r` failed and gives an empty format.
StreamFormat getStreamFormat(ByteReader& r) {
  return streamFormatFromBytes(r.bytes(kStreamFormatSize), std::endian::little).value_or(StreamFormat{});
}

void putLayout(ByteWriter& w, const ChannelLayout& layout) {
  w.u32(std::uint32_t(12 + 20 * layout.descriptions.size()));
  putU32LE(w, layout.tag);
  putU32LE(w, layout.bitmap);
  putU32LE(w, std::uint32_t(layout.descriptions.size()));
  for (const auto& d : layout.descriptions) {
    putU32LE(w, d.label);
    putU32LE(w, d.flags);
    for (float c : d.coordinates) putF32LE(w, c);
  }
}

// False when the field is not a layout: shorter than its 12-byte head, or announcing more
// descriptions than it holds (bytes after the descriptions are ignored).
bool getLayout(ByteReader& r, ChannelLayout& out) {
  const std::uint32_t size = r.u32();
  if (size > kMaxLayoutBytes) {
    failReader(r);
    return false;
  }
  ByteReader field(r.bytes(size));
  if (r.failed() || size < 12) return false;
  out.tag = getU32LE(field);
  out.bitmap = getU32LE(field);
  const std::uint32_t count = getU32LE(field);
  if (count > (size - 12) / 20) return false;
  out.descriptions.resize(count);
  for (auto& d : out.descriptions) {
    d.label = getU32LE(field);
    d.flags = getU32LE(field);
    for (float& c : d.coordinates) c = getF32LE(field);
  }
  return true;
}

void putGains(ByteWriter& w, const std::vector<float>& gains) {
  w.u32(std::uint32_t(gains.size()));
  for (float g : gains) putF32LE(w, g);
}

std::vector<float> getGains(ByteReader& r) {
  const std::uint32_t n = r.u32();
  if (n > kMaxMapEntries) {
    failReader(r);
    return {};
  }
  std::vector<float> gains(n);
  for (auto& g : gains) g = getF32LE(r);
  return gains;
}

// The head both kinds of channel settings start with: version, device uid and name, input.
struct ChannelHead {
  std::string uid, name;
  std::int32_t input = 0;
};

void putChannelHead(ByteWriter& w, const DeviceInfo& device, std::int32_t input) {
  w.u16(kChannelSettingsVersion);
  writeString(w, device.uid);
  writeString(w, device.name);
  w.i32(input);
}

// Nothing when the version is not one this program reads.
std::optional<ChannelHead> getChannelHead(ByteReader& r) {
  if (r.u16() != kChannelSettingsVersion) return std::nullopt;
  ChannelHead head;
  head.uid = readSettingsString(r);
  head.name = readSettingsString(r);
  head.input = r.i32();
  return head;
}

}  // namespace

std::string readSettingsString(ByteReader& r) {
  const std::uint32_t n = r.u32();
  if (n > kMaxStringBytes) {
    failReader(r);
    return {};
  }
  const auto bytes = r.bytes(n);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> VideoChannel::channelSettings() const {
  ByteWriter w;
  putChannelHead(w, device_, input_);
  w.u32(format_.codec);
  w.i32(format_.width);
  w.i32(format_.height);
  w.u64(std::uint64_t(format_.frameRate.num));
  w.u64(std::uint64_t(format_.frameRate.den));
  w.u8(wide16x9_ ? 1 : 0);
  w.i32(bounds_.x);
  w.i32(bounds_.y);
  w.i32(bounds_.width);
  w.i32(bounds_.height);
  return w.take();
}

Status VideoChannel::setChannelSettings(const std::uint8_t* data, std::size_t size) {
  if (const Status s = checkIdle()) return s;
  if (!data && size) return status::paramErr;
  ByteReader r({data, size});
  const auto head = getChannelHead(r);
  if (!head) return status::settingsCorrupt;
  const auto& [uid, name, input] = *head;
  const FourCC codec = r.u32();
  const std::int32_t width = r.i32();
  const std::int32_t height = r.i32();
  const auto num = std::int64_t(r.u64());
  const auto den = std::int64_t(r.u64());
  const bool wide = r.u8() != 0;
  Rect bounds{r.i32(), r.i32(), r.i32(), r.i32()};
  if (r.failed() || input < 0 || num <= 0 || den <= 0 || num > 1'000'000 || den > 1'000'000 ||
      bounds.width < 0 || bounds.height < 0)
    return status::settingsCorrupt;
  auto f = videoFormatFor(codec, {num, den}, width, height, wide);
  if (!f) return status::unsupportedFormat;
  if (open_) {
    open_->stop();
    open_.reset();
  }
  wide16x9_ = wide;
  format_ = *f;
  bounds_ = bounds;
  input_ = input;
  if (auto d = findDevice(grabber_.videoDevices(), uid)) {
    device_ = *d;
    deviceMissing_ = false;
    return status::ok;
  }
  device_ = DeviceInfo{uid, name, {}, false};
  deviceMissing_ = true;
  reportMissing("video", name);
  return status::noDevice;
}

std::vector<std::uint8_t> AudioChannel::channelSettings() const {
  ByteWriter w;
  putChannelHead(w, device_, input_);
  putStreamFormat(w, deviceFormat_);
  putStreamFormat(w, outputFormat_);
  w.u32(std::uint32_t(channelMap_.size()));
  for (auto v : channelMap_) w.i32(v);
  putLayout(w, deviceLayout_);
  putLayout(w, outputLayout_);
  putF32LE(w, masterGain_);
  putF32LE(w, deviceMasterGain_);
  putGains(w, channelGains_);
  putGains(w, deviceChannelGains_);
  writeString(w, previewUID_);
  putF32LE(w, previewGain_);
  w.u8(hardwarePlaythru_);
  return w.take();
}

Status AudioChannel::setChannelSettings(const std::uint8_t* data, std::size_t size) {
  if (const Status s = checkIdle()) return s;
  if (!data && size) return status::paramErr;
  ByteReader r({data, size});
  const auto head = getChannelHead(r);
  if (!head) return status::settingsCorrupt;
  const auto& [uid, name, input] = *head;
  const StreamFormat devFmt = getStreamFormat(r);
  const StreamFormat outFmt = getStreamFormat(r);
  const std::uint32_t mapCount = r.u32();
  if (mapCount > kMaxMapEntries) return status::settingsCorrupt;
  std::vector<std::int32_t> map(mapCount);
  for (auto& v : map) v = r.i32();
  ChannelLayout devLayout, outLayout;
  const bool devLayoutRead = getLayout(r, devLayout);
  const bool outLayoutRead = getLayout(r, outLayout);
  const float mg = getF32LE(r);
  const float dmg = getF32LE(r);
  const auto gains = getGains(r);
  const auto devGains = getGains(r);
  const std::string previewUID = readSettingsString(r);
  const float pg = getF32LE(r);
  const std::uint8_t hard = r.u8();
  if (r.failed() || input < 0 || !isSupportedPCM(devFmt) || !isSupportedPCM(outFmt) || !devLayoutRead ||
      !outLayoutRead || gains.size() != outFmt.channelsPerFrame || devGains.size() != devFmt.channelsPerFrame ||
      !isValidGain(mg) || !isValidGain(dmg) || !isValidGain(pg))
    return status::settingsCorrupt;
  for (auto v : map)
    if (v < -1 || v >= std::int32_t(devFmt.channelsPerFrame)) return status::settingsCorrupt;
  for (const auto* list : {&gains, &devGains})
    if (!std::all_of(list->begin(), list->end(), isValidGain)) return status::settingsCorrupt;

  Status result = status::ok;
  if (findDevice(grabber_.audioDevices(), uid) && applyDevice(uid, input, true) == status::ok) {
    if (std::find(deviceFormats_.begin(), deviceFormats_.end(), devFmt) == deviceFormats_.end())
      result = status::unsupportedFormat;  // the device no longer offers it: keep its first format
    else
      deviceFormat_ = devFmt;
  } else {
    if (open_) {
      open_->stop();
      open_.reset();
    }
    device_ = DeviceInfo{uid, name, {}, false};
    deviceMissing_ = true;
    deviceFormat_ = devFmt;
    deviceFormats_ = {devFmt};
    reportMissing("audio", name);
    result = status::noDevice;
  }
  input_ = input;
  channelMap_ = map;
  silenceChannelsPast(channelMap_, deviceFormat_.channelsPerFrame);  // when the device's first format was kept
  outputFormat_ = outFmt;
  outputFormat_.sampleRate = deviceFormat_.sampleRate;
  // Settings saved before devices described their channels carry a layout without descriptions.
  deviceLayout_ = devLayout.descriptions.empty() && !deviceMissing_ ? deviceLayoutFor(deviceFormat_.channelsPerFrame)
                                                                    : devLayout;
  outputLayout_ = outLayout;
  masterGain_ = mg;
  deviceMasterGain_ = dmg;
  channelGains_ = gains;
  deviceChannelGains_ = devGains;
  deviceChannelGains_.resize(deviceFormat_.channelsPerFrame, 1.0f);
  if (mixer_) applyMixerGains(*mixer_, deviceMasterGain_, deviceChannelGains_);
  previewUID_ = previewUID;
  previewGain_ = pg;
  hardwarePlaythru_ = hard;
  return result;
}

std::vector<std::uint8_t> Grabber::settings() const {
  ByteWriter w;
  w.u32(kSettingsMagic);
  w.u16(kSettingsVersion);
  w.u16(std::uint16_t(channels_.size()));
  for (const auto& c : channels_) {
    w.u32(c->type());
    w.i32(c->usage());
    w.i32(c->playFlags());
    const auto bytes = c->channelSettings();
    w.u32(std::uint32_t(bytes.size()));
    w.bytes(bytes.data(), bytes.size());
  }
  return w.take();
}

Status Grabber::setSettings(const std::uint8_t* data, std::size_t size) {
  if (running_) return status::deviceBusy;
  // Settings that cannot be read change nothing; the log says what is wrong with them.
  const auto refuse = [](const std::string& why, Status s = status::settingsCorrupt) {
    logProblem("The saved capture settings were not used: " + why + "; the channels stay as they were.");
    return s;
  };
  if (!data || size == 0) return refuse("they are empty");
  ByteReader r({data, size});
  if (r.u32() != kSettingsMagic || r.u16() != kSettingsVersion)
    return refuse("they are not capture settings of a version this program reads");
  const std::uint16_t count = r.u16();
  if (r.failed()) return refuse("they are cut short");
  if (count > kMaxSavedChannels) return refuse(fmt::format("they name {} channels", count));
  std::vector<std::unique_ptr<Channel>> made;
  std::size_t audio = 0;
  Status result = status::ok;
  for (std::uint16_t i = 0; i < count; ++i) {
    const FourCC type = r.u32();
    const std::int32_t use = r.i32();
    const std::int32_t flags = r.i32();
    const std::uint32_t length = r.u32();
    const auto bytes = r.bytes(length);
    if (r.failed()) return refuse("they are cut short");
    std::unique_ptr<Channel> c;
    if (type == kVideoChannelType) {
      c.reset(new VideoChannel(*this));
    } else if (type == kSoundChannelType) {
      if (++audio > kMaxAudioChannels)
        return refuse(fmt::format("they hold more than {} audio channels", kMaxAudioChannels), status::tooManyChannels);
      c.reset(new AudioChannel(*this));
    } else {
      return refuse(fmt::format("channel {} is of an unknown type", i + 1));
    }
    c->usage_ = use;
    c->playFlags_ = flags;
    const Status s = c->setChannelSettings(bytes.data(), bytes.size());
    if (s == status::settingsCorrupt || s == status::paramErr)
      return refuse(fmt::format("the settings of channel {} ({}) are damaged", i + 1,
                                type == kVideoChannelType ? "video" : "audio"));
    if (s && !result) result = s;
    made.push_back(std::move(c));
  }
  if (r.remaining() != 0) return refuse("bytes follow the last channel");
  channels_ = std::move(made);
  return result;
}

}  // namespace platform::media
