#include "platform/media/grabber.h"

#include "platform/media/alsa_device.h"
#include "platform/media/grabber_internal.h"
#include "platform/media/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::media {
namespace {

constexpr std::uint32_t kSettingsMagic = fourCC("LMGS");
constexpr std::uint16_t kSettingsVersion = 1;
constexpr std::uint16_t kChannelSettingsVersion = 1;
constexpr std::size_t kMaxSavedChannels = 64;

void writeString(ByteWriter& w, const std::string& s) {
  const auto n = std::min<std::size_t>(s.size(), 4096);
  w.u32(std::uint32_t(n));
  w.bytes(s.data(), n);
}

}  // namespace

std::string readSettingsString(ByteReader& r) {
  const std::uint32_t n = r.u32();
  if (n > 4096) {
    r.skip(r.remaining() + 1);  // marks the reader failed
    return {};
  }
  const auto bytes = r.bytes(n);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> VideoChannel::channelSettings() const {
  ByteWriter w;
  w.u16(kChannelSettingsVersion);
  writeString(w, device_.uid);
  writeString(w, device_.name);
  w.i32(input_);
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
  if (r.u16() != kChannelSettingsVersion) return status::settingsCorrupt;
  const std::string uid = readSettingsString(r);
  const std::string name = readSettingsString(r);
  const std::int32_t input = r.i32();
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
  w.u16(kChannelSettingsVersion);
  writeString(w, device_.uid);
  writeString(w, device_.name);
  w.i32(input_);
  w.bytes(&deviceFormat_, sizeof deviceFormat_);
  w.bytes(&outputFormat_, sizeof outputFormat_);
  w.u32(std::uint32_t(channelMap_.size()));
  for (auto v : channelMap_) w.i32(v);
  auto put = [&](const std::vector<std::uint8_t>& b) {
    w.u32(std::uint32_t(b.size()));
    w.bytes(b.data(), b.size());
  };
  put(deviceLayout_.toBytes());
  put(outputLayout_.toBytes());
  w.bytes(&masterGain_, 4);
  w.bytes(&deviceMasterGain_, 4);
  w.u32(std::uint32_t(channelGains_.size()));
  for (float g : channelGains_) w.bytes(&g, 4);
  w.u32(std::uint32_t(deviceChannelGains_.size()));
  for (float g : deviceChannelGains_) w.bytes(&g, 4);
  writeString(w, previewUID_);
  w.bytes(&previewGain_, 4);
  w.u8(hardwarePlaythru_);
  return w.take();
}

Status AudioChannel::setChannelSettings(const std::uint8_t* data, std::size_t size) {
  if (const Status s = checkIdle()) return s;
  if (!data && size) return status::paramErr;
  ByteReader r({data, size});
  if (r.u16() != kChannelSettingsVersion) return status::settingsCorrupt;
  const std::string uid = readSettingsString(r);
  const std::string name = readSettingsString(r);
  const std::int32_t input = r.i32();
  StreamFormat devFmt, outFmt;
  auto span = r.bytes(sizeof devFmt);
  if (!span.empty()) std::memcpy(&devFmt, span.data(), sizeof devFmt);
  span = r.bytes(sizeof outFmt);
  if (!span.empty()) std::memcpy(&outFmt, span.data(), sizeof outFmt);
  const std::uint32_t mapCount = r.u32();
  if (mapCount > kMaxMapEntries) return status::settingsCorrupt;
  std::vector<std::int32_t> map(mapCount);
  for (auto& v : map) v = r.i32();
  auto getBytes = [&]() {
    const std::uint32_t n = r.u32();
    if (n > 12 + 20 * kMaxMapEntries) {
      r.skip(r.remaining() + 1);
      return std::vector<std::uint8_t>{};
    }
    auto b = r.bytes(n);
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  const auto devLayoutBytes = getBytes();
  const auto outLayoutBytes = getBytes();
  float mg = 1, dmg = 1, pg = 1;
  auto getFloat = [&](float& f) {
    auto b = r.bytes(4);
    if (!b.empty()) std::memcpy(&f, b.data(), 4);
  };
  getFloat(mg);
  getFloat(dmg);
  auto getFloats = [&]() {
    const std::uint32_t n = r.u32();
    std::vector<float> v;
    if (n > kMaxMapEntries) {
      r.skip(r.remaining() + 1);
      return v;
    }
    v.resize(n);
    for (auto& f : v) getFloat(f);
    return v;
  };
  auto gains = getFloats();
  auto devGains = getFloats();
  const std::string previewUID = readSettingsString(r);
  getFloat(pg);
  const std::uint8_t hard = r.u8();
  ChannelLayout devLayout, outLayout;
  if (r.failed() || input < 0 || !isSupportedPCM(devFmt) || !isSupportedPCM(outFmt) ||
      !ChannelLayout::fromBytes(devLayoutBytes.data(), devLayoutBytes.size(), devLayout) ||
      !ChannelLayout::fromBytes(outLayoutBytes.data(), outLayoutBytes.size(), outLayout) ||
      gains.size() != outFmt.channelsPerFrame || devGains.size() != devFmt.channelsPerFrame ||
      !std::isfinite(mg) || !std::isfinite(dmg) || !std::isfinite(pg))
    return status::settingsCorrupt;
  for (auto v : map)
    if (v < -1 || v >= std::int32_t(devFmt.channelsPerFrame)) return status::settingsCorrupt;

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
  if (!data || size == 0) return status::settingsCorrupt;
  ByteReader r({data, size});
  if (r.u32() != kSettingsMagic || r.u16() != kSettingsVersion) return status::settingsCorrupt;
  const std::uint16_t count = r.u16();
  if (r.failed() || count > kMaxSavedChannels) return status::settingsCorrupt;
  std::vector<std::unique_ptr<Channel>> made;
  std::size_t audio = 0;
  Status result = status::ok;
  for (std::uint16_t i = 0; i < count; ++i) {
    const FourCC type = r.u32();
    const std::int32_t use = r.i32();
    const std::int32_t flags = r.i32();
    const std::uint32_t length = r.u32();
    const auto bytes = r.bytes(length);
    if (r.failed()) return status::settingsCorrupt;
    std::unique_ptr<Channel> c;
    if (type == kVideoChannelType) {
      c.reset(new VideoChannel(*this));
    } else if (type == kSoundChannelType) {
      if (++audio > kMaxAudioChannels) return status::tooManyChannels;
      c.reset(new AudioChannel(*this));
    } else {
      return status::settingsCorrupt;
    }
    c->usage_ = use;
    c->playFlags_ = flags;
    const Status s = c->setChannelSettings(bytes.data(), bytes.size());
    if (s == status::settingsCorrupt || s == status::paramErr) return status::settingsCorrupt;
    if (s && !result) result = s;
    made.push_back(std::move(c));
  }
  if (r.remaining() != 0) return status::settingsCorrupt;
  channels_ = std::move(made);
  return result;
}
}  // namespace platform::media
