#include "platform/media/grabber.h"

#include "platform/foundation/run_loop.h"
#include "platform/media/alsa_device.h"
#include "platform/media/descriptions.h"
#include "platform/media/media_log.h"
#include "platform/media/test_pattern.h"
#include "platform/media/v4l2_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace platform::media {
namespace {

constexpr std::uint32_t kSettingsMagic = fourCC("LMGS");
constexpr std::uint16_t kSettingsVersion = 1;
constexpr std::uint16_t kChannelSettingsVersion = 1;
constexpr std::size_t kMaxSavedChannels = 64;
constexpr std::size_t kMaxMapEntries = 64;

class SystemClock : public Clock {
 public:
  std::int64_t nowNanoseconds() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

void writeString(ByteWriter& w, const std::string& s) {
  const auto n = std::min<std::size_t>(s.size(), 4096);
  w.u32(std::uint32_t(n));
  w.bytes(s.data(), n);
}

bool isSupportedPCM(const StreamFormat& f) {
  if (f.formatID != fourCC("lpcm")) return false;
  if (f.formatFlags & formatflag::isNonInterleaved) return false;
  if (f.channelsPerFrame < 1 || f.channelsPerFrame > 64) return false;
  if (!(f.sampleRate >= 1000 && f.sampleRate <= 768000)) return false;
  const std::uint32_t bytes = (f.bitsPerChannel + 7) / 8;
  if (f.formatFlags & formatflag::isFloat) {
    if (f.bitsPerChannel != 32 && f.bitsPerChannel != 64) return false;
  } else if (f.bitsPerChannel != 8 && f.bitsPerChannel != 16 && f.bitsPerChannel != 24 && f.bitsPerChannel != 32) {
    return false;
  }
  return f.bytesPerFrame == bytes * f.channelsPerFrame;
}

// One sample of a linear-PCM stream as a value in [-1, 1).
double readSample(const std::uint8_t* p, const StreamFormat& f) {
  const std::uint32_t bytes = f.bitsPerChannel / 8;
  const bool be = f.formatFlags & formatflag::isBigEndian;
  std::uint8_t b[8];
  for (std::uint32_t i = 0; i < bytes; ++i) b[i] = be ? p[bytes - 1 - i] : p[i];  // little-endian now
  if (f.formatFlags & formatflag::isFloat) {
    if (bytes == 4) {
      float v;
      std::memcpy(&v, b, 4);
      return std::isfinite(v) ? v : 0.0;
    }
    double v;
    std::memcpy(&v, b, 8);
    return std::isfinite(v) ? v : 0.0;
  }
  if (bytes == 1) {
    if (f.formatFlags & formatflag::isSignedInteger) return std::int8_t(b[0]) / 128.0;
    return (int(b[0]) - 128) / 128.0;
  }
  std::uint32_t u = 0;
  for (std::uint32_t i = 0; i < bytes; ++i) u |= std::uint32_t(b[i]) << (8 * i);
  const int shift = 32 - int(bytes * 8);
  const std::int32_t v = std::int32_t(u << shift) >> shift;
  return double(v) / double(1u << (bytes * 8 - 1));
}

void writeSample(std::uint8_t* p, const StreamFormat& f, double x) {
  const std::uint32_t bytes = f.bitsPerChannel / 8;
  const bool be = f.formatFlags & formatflag::isBigEndian;
  std::uint8_t b[8] = {};
  if (f.formatFlags & formatflag::isFloat) {
    if (bytes == 4) {
      const float v = float(x);
      std::memcpy(b, &v, 4);
    } else {
      std::memcpy(b, &x, 8);
    }
  } else if (bytes == 1) {
    const double s = std::clamp(std::nearbyint(x * 128.0), -128.0, 127.0);
    b[0] = (f.formatFlags & formatflag::isSignedInteger) ? std::uint8_t(std::int8_t(s)) : std::uint8_t(int(s) + 128);
  } else {
    const double full = double(1u << (bytes * 8 - 1));
    const double s = std::clamp(std::nearbyint(x * full), -full, full - 1);
    const std::uint32_t u = std::uint32_t(std::int32_t(s));
    for (std::uint32_t i = 0; i < bytes; ++i) b[i] = std::uint8_t(u >> (8 * i));
  }
  for (std::uint32_t i = 0; i < bytes; ++i) p[i] = be ? b[bytes - 1 - i] : b[i];
}

std::int32_t videoTimeScale(Rational rate) {
  if (rate.den == 1001) return std::int32_t(rate.num);
  if (rate.num <= 0 || rate.den <= 0) return 2500;
  return std::int32_t(std::llround(double(rate.num) * 100.0 / double(rate.den)));
}

template <typename T>
Status putValue(const T& v, std::size_t size, void* address, std::size_t* sizeUsed) {
  if (sizeUsed) *sizeUsed = sizeof(T);
  if (!address || size < sizeof(T)) return status::propertySizeWrong;
  std::memcpy(address, &v, sizeof(T));
  return status::ok;
}

template <typename T>
Status putArray(const std::vector<T>& v, std::size_t size, void* address, std::size_t* sizeUsed) {
  const std::size_t n = v.size() * sizeof(T);
  if (sizeUsed) *sizeUsed = n;
  if (n == 0) return status::ok;
  if (!address || size < n) return status::propertySizeWrong;
  std::memcpy(address, v.data(), n);
  return status::ok;
}

template <typename T>
Status takeValue(T& out, std::size_t size, const void* address) {
  if (!address || size != sizeof(T)) return status::propertySizeWrong;
  std::memcpy(&out, address, sizeof(T));
  return status::ok;
}

template <typename T>
Status takeArray(std::vector<T>& out, std::size_t size, const void* address, std::size_t maxCount) {
  if (size % sizeof(T) != 0 || size / sizeof(T) > maxCount || (size && !address)) return status::propertySizeWrong;
  out.resize(size / sizeof(T));
  if (size) std::memcpy(out.data(), address, size);
  return status::ok;
}

float toDb(double power) { return power > 0 ? float(10.0 * std::log10(power)) : -std::numeric_limits<float>::infinity(); }

}  // namespace

std::shared_ptr<Clock> systemClock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

bool SampleQueue::push(MediaSample sample) {
  std::lock_guard lock(mutex_);
  // One sample always fits an empty queue, however large.
  if (items_.size() >= capacity_ || (!items_.empty() && bytes_ + sample.data.size() > maxBytes_)) {
    refused_.fetch_add(1);
    return false;
  }
  bytes_ += sample.data.size();
  items_.push_back(std::move(sample));
  return true;
}

std::vector<MediaSample> SampleQueue::takeAll() {
  std::lock_guard lock(mutex_);
  std::vector<MediaSample> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  bytes_ = 0;
  return out;
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  bytes_ = 0;
}

std::string readSettingsString(ByteReader& r) {
  const std::uint32_t n = r.u32();
  if (n > 4096) {
    r.skip(r.remaining() + 1);  // marks the reader failed
    return {};
  }
  const auto bytes = r.bytes(n);
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------
// Channel

Channel::~Channel() = default;

namespace {
// The settings dialogs by channel type; main thread only, as the dialogs are.
std::map<FourCC, Channel::SettingsDialogRunner>& settingsDialogRunners() {
  static std::map<FourCC, Channel::SettingsDialogRunner> runners;
  return runners;
}
}  // namespace

void Channel::setSettingsDialogRunner(FourCC type, SettingsDialogRunner runner) {
  if (runner) settingsDialogRunners()[type] = std::move(runner);
  else settingsDialogRunners().erase(type);
}

Status Channel::settingsDialog() {
  const auto found = settingsDialogRunners().find(type());
  if (found == settingsDialogRunners().end()) return status::userCanceled;
  const SettingsDialogRunner runner = found->second;  // the dialog may replace the runner
  return runner(*this);
}

Status Channel::setUsage(std::int32_t usage) {
  usage_ = usage;
  return status::ok;
}

Status Channel::setPlayFlags(std::int32_t flags) {
  playFlags_ = flags;
  return status::ok;
}

std::vector<DeviceInfo> Channel::deviceList() const {
  return type() == kVideoChannelType ? grabber_.videoDevices() : grabber_.audioDevices();
}

std::string Channel::inputName() const {
  if (input_ >= 0 && std::size_t(input_) < device_.inputs.size()) return device_.inputs[std::size_t(input_)];
  return {};
}

Status Channel::checkIdle() const { return grabber_.isRunning() ? status::deviceBusy : status::ok; }

namespace {
// Finds a device by identifier, then by name.
std::optional<DeviceInfo> findDevice(const std::vector<DeviceInfo>& list, const std::string& key) {
  for (const auto& d : list)
    if (d.uid == key) return d;
  for (const auto& d : list)
    if (d.name == key) return d;
  return std::nullopt;
}

void reportMissing(const std::string& kind, const std::string& name) {
  logProblem("The " + kind + " device \"" + name +
             "\" of the saved settings is not present; its channel captures nothing until another device is chosen.");
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Video channel and digitizer

VideoChannel::VideoChannel(Grabber& grabber) : Channel(grabber) {
  const auto devices = grabber.videoDevices();
  if (!devices.empty()) device_ = devices.front();
  // PAL DV by default; uncompressed 4:2:2 where this FFmpeg has no DV encoder.
  auto f = videoFormatFor(fourCC("dvcp"));
  if (!f) f = videoFormatFor(fourCC("2vuy"), {25, 1}, 720, 576);
  if (f) format_ = *f;
  bounds_ = {0, 0, format_.width, format_.height};
}

VideoChannel::~VideoChannel() {
  if (open_) open_->stop();
}

std::int32_t VideoChannel::timeScale() const { return videoTimeScale(format_.frameRate); }

std::int32_t VideoChannel::frameDuration() const {
  if (format_.frameRate.den == 1001) return 1001;
  if (format_.frameRate.num <= 0) return 100;
  return std::int32_t(std::llround(double(timeScale()) * double(format_.frameRate.den) / double(format_.frameRate.num)));
}

Status VideoChannel::sampleDescription(std::vector<std::uint8_t>& out) const {
  ImageDescription d;
  d.codecType = format_.codec;
  d.width = std::int16_t(format_.width);
  d.height = std::int16_t(format_.height);
  d.vendor = fourCC("appl");
  d.temporalQuality = 0;
  d.spatialQuality = 0x200;  // normal quality
  d.depth = 24;
  d.clutID = -1;
  const ColourCoding colours = colourCodingOf(format_);
  d.setColorParameters(ColorParameters{colours.primaries, colours.transferFunction, colours.matrix});
  d.setFieldInfo(format_.interlaced ? FieldInfo{2, std::uint8_t(format_.topFieldFirst ? 1 : 6)} : FieldInfo{1, 0});
  d.setPixelAspectRatio(PixelAspectRatio{std::uint32_t(format_.pixelAspect.num), std::uint32_t(format_.pixelAspect.den)});
  CleanAperture clap;
  clap.widthN = format_.width;
  clap.heightN = format_.height;
  d.setCleanAperture(clap);
  out = d.bytes();
  return status::ok;
}

Status VideoChannel::setFormat(FourCC codec, Rational frameRate, std::int32_t width, std::int32_t height) {
  if (const Status s = checkIdle()) return s;
  auto f = videoFormatFor(codec, frameRate, width, height, wide16x9_);
  if (!f) return status::unsupportedFormat;
  if (open_ && !(*f == format_)) {
    open_->stop();
    open_.reset();
  }
  format_ = *f;
  bounds_ = {0, 0, format_.width, format_.height};
  return status::ok;
}

Status VideoChannel::setWide16x9(bool on) {
  if (const Status s = checkIdle()) return s;
  wide16x9_ = on;
  return setFormat(format_.codec, format_.frameRate, format_.width, format_.height);
}

std::vector<std::uint8_t> VideoChannel::settingsItem(FourCC type) const {
  if (type != fourCC("ptom")) return {};
  std::vector<std::uint8_t> item(24, 0);
  std::memcpy(item.data() + 4, "16x9", 4);
  item[4 + 16] = wide16x9_ ? 1 : 0;
  return item;
}

Rect VideoChannel::srcVideoBounds() const {
  if (open_) return open_->sourceBounds();
  return {0, 0, format_.width, format_.height};
}

Status VideoChannel::setBounds(const Rect& r) {
  if (r.width < 0 || r.height < 0) return status::paramErr;
  bounds_ = r;
  return status::ok;
}

Status VideoChannel::selectDevice(const std::string& uidOrName, std::int32_t input) {
  if (const Status s = checkIdle()) return s;
  auto d = findDevice(grabber_.videoDevices(), uidOrName);
  if (!d) return status::noDevice;
  if (input < 0 || (!d->inputs.empty() && std::size_t(input) >= d->inputs.size())) return status::paramErr;
  if (open_) {
    open_->stop();
    open_.reset();
  }
  device_ = *d;
  input_ = input;
  deviceMissing_ = false;
  return status::ok;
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

Status VideoChannel::prepare() {
  if (deviceMissing_) return status::noDevice;
  if (open_) return status::ok;
  auto device = grabber_.openVideoDevice(device_.uid);
  if (!device) return status::noDevice;
  VideoFormat actual;
  if (const Status s = device->open(format_, input_, actual)) return s;
  format_ = actual;
  open_ = std::move(device);
  openUid_ = device_.uid;
  if (!pendingMarker_.empty())
    markerKnown_ = open_->digitizerCall(kSelectorSyncMarker, pendingMarker_.data(), std::int32_t(pendingMarker_.size())) == status::ok;
  return status::ok;
}

Status VideoChannel::start(std::int64_t runStartNs) {
  digitizer_.latest_.reset();
  open_->queue().clear();
  open_->takeError();
  return open_->start(runStartNs);
}

void VideoChannel::stop() {
  if (open_) open_->stop();
}

void VideoChannel::pump(std::int64_t nowNs) {
  if (open_) open_->pump(nowNs);
}

std::vector<MediaSample> VideoChannel::take() { return open_ ? open_->queue().takeAll() : std::vector<MediaSample>{}; }

std::string Digitizer::name() const { return channel_.device().name; }

Status Digitizer::getDataRate(Rational& framesPerSecond) const {
  if (channel_.deviceMissing()) return status::notOpen;
  framesPerSecond = channel_.format().frameRate;
  return status::ok;
}

Status Digitizer::getTimeCode(DigitizerTimeCode& out) const {
  if (!latest_) return status::notOpen;
  out = *latest_;
  return status::ok;
}

Status Digitizer::call(std::uint16_t selector, const float* values, std::int32_t count) {
  if (selector != kSelectorSyncMarker) return status::badComponentSelector;
  if (count < 0 || count > 64 || (count > 0 && !values)) return status::paramErr;
  if (channel_.deviceMissing()) return status::notOpen;
  channel_.pendingMarker_.assign(values, values + count);
  // The device learns the marker when it is open (now, or at the next run).
  if (!channel_.open_) {
    if (const Status s = channel_.prepare()) return s;
    return channel_.markerKnown_ || count == 0 ? status::ok : status::badComponentSelector;
  }
  return channel_.open_->digitizerCall(selector, count ? values : nullptr, count);
}

// ---------------------------------------------------------------------------------------------
// Audio channel

AudioChannel::AudioChannel(Grabber& grabber) : Channel(grabber) {
  const auto devices = grabber.audioDevices();
  if (!devices.empty()) applyDevice(devices.front().uid, 0, false);
}

AudioChannel::~AudioChannel() {
  *alive_ = false;
  if (open_) open_->stop();
}

void AudioChannel::openMixer() {
  mixer_.reset();
  if (device_.uid.rfind(kALSAPrefix, 0) != 0) return;
  auto mixer = std::make_unique<ALSACaptureMixer>();
  if (mixer->open(device_.uid.substr(std::strlen(kALSAPrefix)))) mixer_ = std::move(mixer);
}

namespace {
// The device gains on the card: the master gain times each channel's gain.
void applyMixerGains(ALSACaptureMixer& mixer, float master, const std::vector<float>& channels) {
  for (std::size_t i = 0; i < channels.size(); ++i) mixer.setGain(int(i), master * channels[i]);
}
}  // namespace

std::int32_t AudioChannel::timeScale() const { return std::int32_t(std::llround(outputFormat_.sampleRate)); }

Status AudioChannel::sampleDescription(std::vector<std::uint8_t>& out) const {
  if (!isSupportedPCM(outputFormat_)) return status::unsupportedFormat;
  auto d = SoundDescription::linearPCM(outputFormat_.sampleRate, outputFormat_.channelsPerFrame,
                                       outputFormat_.bitsPerChannel, outputFormat_.formatFlags);
  out = d.bytes();
  return status::ok;
}

void AudioChannel::setOutputChannels(std::uint32_t channels) {
  const bool isFloat = outputFormat_.formatFlags & formatflag::isFloat;
  const bool be = outputFormat_.formatFlags & formatflag::isBigEndian;
  const auto bits = outputFormat_.bitsPerChannel ? outputFormat_.bitsPerChannel : 16;
  outputFormat_ = linearPCM(deviceFormat_.sampleRate, channels, bits, isFloat, be);
  channelGains_.assign(channels, 1.0f);
}

Status AudioChannel::applyDevice(const std::string& uid, std::int32_t input, bool keepMap) {
  auto device = grabber_.openAudioDevice(uid);
  if (!device) return status::noDevice;
  auto formats = device->formats();
  if (formats.empty()) return status::unsupportedFormat;
  if (open_) {
    open_->stop();
    open_.reset();
  }
  for (const auto& d : grabber_.audioDevices())
    if (d.uid == uid) device_ = d;
  input_ = input;
  deviceMissing_ = false;
  deviceFormats_ = std::move(formats);
  deviceChannelLabels_.clear();
  for (const auto& f : deviceFormats_)
    if (!deviceChannelLabels_.count(f.channelsPerFrame))
      deviceChannelLabels_[f.channelsPerFrame] = device->channelLabels(f.channelsPerFrame);
  deviceFormat_ = deviceFormats_.front();
  deviceChannelGains_.assign(deviceFormat_.channelsPerFrame, 1.0f);
  openMixer();
  if (!keepMap) {
    channelMap_.clear();
    for (std::uint32_t i = 0; i < deviceFormat_.channelsPerFrame; ++i) channelMap_.push_back(std::int32_t(i));
    outputFormat_ = StreamFormat{};
    setOutputChannels(deviceFormat_.channelsPerFrame);
    deviceLayout_ = deviceLayoutFor(deviceFormat_.channelsPerFrame);
    outputLayout_ = deviceLayout_;
  }
  return status::ok;
}

ChannelLayout AudioChannel::deviceLayoutFor(std::uint32_t channels) const {
  auto it = deviceChannelLabels_.find(channels);
  std::vector<std::uint32_t> labels =
      it != deviceChannelLabels_.end() && it->second.size() == channels ? it->second : defaultChannelLabels(channels);
  ChannelLayout layout;
  for (std::uint32_t label : labels) {
    ChannelDescription d;
    d.label = label;
    layout.descriptions.push_back(d);
  }
  return layout;
}

Status AudioChannel::selectDevice(const std::string& uidOrName, std::int32_t input) {
  if (const Status s = checkIdle()) return s;
  auto d = findDevice(grabber_.audioDevices(), uidOrName);
  if (!d) return status::noDevice;
  if (input < 0 || (!d->inputs.empty() && std::size_t(input) >= d->inputs.size())) return status::paramErr;
  const Status s = applyDevice(d->uid, input, false);
  if (s == status::ok) {
    notify(prop::classRecordDevice, prop::streamFormat);
    notify(prop::classChannel, prop::streamFormat);
  }
  return s;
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

std::vector<std::uint8_t> AudioChannel::convertBlock(const std::uint8_t* data, std::size_t frames) const {
  const auto& in = deviceFormat_;
  const auto& out = outputFormat_;
  std::vector<std::uint8_t> result(frames * out.bytesPerFrame);
  const std::uint32_t inBytes = in.bitsPerChannel / 8, outBytes = out.bitsPerChannel / 8;
  // Device gains the card applies (its capture control) are not applied again here.
  const float deviceMaster = mixer_ ? 1.0f : deviceMasterGain_;
  const bool exact = masterGain_ == 1.0f && deviceMaster == 1.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* src = data + f * in.bytesPerFrame;
    std::uint8_t* dst = result.data() + f * out.bytesPerFrame;
    for (std::uint32_t c = 0; c < out.channelsPerFrame; ++c) {
      double x = 0;
      const std::int32_t from = c < channelMap_.size() ? channelMap_[c] : -1;
      if (from >= 0 && std::uint32_t(from) < in.channelsPerFrame) {
        x = readSample(src + std::size_t(from) * inBytes, in);
        const double device = mixer_ ? 1.0 : double(deviceChannelGains_[std::size_t(from)]);
        const double g = device * (c < channelGains_.size() ? channelGains_[c] : 1.0f);
        if (!exact || g != 1.0) x *= g * masterGain_ * deviceMaster;
      }
      writeSample(dst + std::size_t(c) * outBytes, out, x);
    }
  }
  return result;
}

void AudioChannel::meter(const std::uint8_t* data, std::size_t frames) {
  const auto& out = outputFormat_;
  const std::uint32_t n = out.channelsPerFrame, bytes = out.bitsPerChannel / 8;
  std::vector<double> sum(n, 0.0), peak(n, 0.0);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < n; ++c) {
      const double x = readSample(data + f * out.bytesPerFrame + c * bytes, out);
      sum[c] += x * x;
      peak[c] = std::max(peak[c], std::abs(x));
    }
  averageDb_.resize(n);
  peakDb_.resize(n);
  for (std::uint32_t c = 0; c < n; ++c) {
    averageDb_[c] = frames ? toDb(sum[c] / double(frames)) : -std::numeric_limits<float>::infinity();
    peakDb_[c] = toDb(peak[c] * peak[c]);
  }
}

Status AudioChannel::prepare() {
  if (deviceMissing_) return status::noDevice;
  if (!isSupportedPCM(outputFormat_)) return status::unsupportedFormat;
  if (open_ && openUid_ == device_.uid) return open_->open(deviceFormat_, input_);
  auto device = grabber_.openAudioDevice(device_.uid);
  if (!device) return status::noDevice;
  if (const Status s = device->open(deviceFormat_, input_)) return s;
  open_ = std::move(device);
  openUid_ = device_.uid;
  return status::ok;
}

Status AudioChannel::start(std::int64_t runStartNs) {
  deathReported_ = false;
  open_->queue().clear();
  open_->takeError();
  playthrough_.reset();
  if (previewUID_.rfind(kALSAPrefix, 0) == 0) {
    auto out = std::make_unique<ALSAOutputStream>();
    std::string error;
    if (out->open(previewUID_.substr(std::strlen(kALSAPrefix)), outputFormat_.channelsPerFrame,
                  std::uint32_t(std::lround(outputFormat_.sampleRate)), &error))
      playthrough_ = std::move(out);
    else
      logProblem("Could not play the input through \"" + previewUID_ + "\": " + error);
  }
  return open_->start(runStartNs);
}

void AudioChannel::stop() {
  if (open_) open_->stop();
  playthrough_.reset();
}

bool AudioChannel::playsThrough() const {
  if (!playthrough_) return false;
  return (usage_ & usage::playDuringRecord) || ((usage_ & usage::preview) && !grabber_.isRecording());
}

void AudioChannel::playThrough(const std::uint8_t* data, std::size_t frames) {
  const auto& f = outputFormat_;
  const std::uint32_t n = f.channelsPerFrame, bytes = f.bitsPerChannel / 8;
  std::vector<std::int16_t> samples(frames * n);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < n; ++c) {
      const double x = readSample(data + i * f.bytesPerFrame + c * bytes, f) * previewGain_;
      samples[i * n + c] = std::int16_t(std::clamp(std::nearbyint(x * 32768.0), -32768.0, 32767.0));
    }
  if (playthrough_->write(samples.data(), std::uint32_t(frames)) < 0) {
    logProblem("Play-through on \"" + previewUID_ + "\" failed; it stops until the next start.");
    playthrough_.reset();
  }
}

void AudioChannel::pump(std::int64_t nowNs) {
  if (open_) open_->pump(nowNs);
}

std::vector<MediaSample> AudioChannel::take() {
  if (!open_) return {};
  auto samples = open_->queue().takeAll();
  for (auto& s : samples) {
    const std::size_t frames = s.data.size() / std::max<std::uint32_t>(deviceFormat_.bytesPerFrame, 1);
    s.data = convertBlock(s.data.data(), frames);
    s.frames = std::uint32_t(frames);
    if (metering_ || deviceMetering_) meter(s.data.data(), frames);
    if (playsThrough()) playThrough(s.data.data(), frames);
  }
  return samples;
}

void AudioChannel::notify(FourCC propClass, FourCC propId) {
  std::weak_ptr<bool> alive = alive_;
  std::vector<ListenerToken> tokens;
  for (const auto& [token, entry] : listeners_)
    if (std::get<0>(entry) == propClass && std::get<1>(entry) == propId) tokens.push_back(token);
  if (tokens.empty()) return;
  performOnMainThread([this, alive, tokens, propClass, propId] {
    if (alive.expired() || !*alive.lock()) return;
    for (auto token : tokens) {
      auto it = listeners_.find(token);
      if (it != listeners_.end()) std::get<2>(it->second)(propClass, propId);
    }
  });
}

AudioChannel::ListenerToken AudioChannel::addPropertyListener(FourCC propClass, FourCC propId, PropertyListener listener) {
  const auto token = nextToken_++;
  listeners_.emplace(token, std::make_tuple(propClass, propId, std::move(listener)));
  return token;
}

void AudioChannel::removePropertyListener(ListenerToken token) { listeners_.erase(token); }
void AudioChannel::removePropertyListeners() { listeners_.clear(); }

namespace {
struct PropertyDef {
  FourCC cls, id, type;
  std::uint32_t flags;
};
constexpr std::uint32_t kGet = prop::flagCanGetNow | prop::flagCanGetLater;
constexpr std::uint32_t kSet = prop::flagCanSetNow | prop::flagCanSetLater;
constexpr std::uint32_t kNotify = prop::flagWillNotifyListeners;

const std::vector<PropertyDef>& propertyDefs() {
  using namespace prop;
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
  return uid.rfind(kALSAPrefix, 0) == 0 ? alsaCaptureDeviceHoggedBy(uid.substr(std::strlen(kALSAPrefix))) : -1;
}

PlistDictionary deviceDictionary(const DeviceInfo& d, bool canRecord, bool canPreview) {
  PlistDictionary dict;
  dict.set("uid ", PlistValue(d.uid));
  dict.set("name", PlistValue(d.name));
  dict.set("rec ", PlistValue(canRecord));
  dict.set("prev", PlistValue(canPreview));
  dict.set("aliv", PlistValue(true));
  dict.set("hogg", PlistValue(std::int64_t(canRecord ? hoggedBy(d.uid) : -1)));
  dict.set("hard", PlistValue(false));
  return dict;
}

const DeviceInfo kNullPreview{"null", "No Output", {"Default"}, false};

// The devices the input can be played through: none, then ALSA's playback devices.
std::vector<DeviceInfo> previewDevices() {
  std::vector<DeviceInfo> out{kNullPreview};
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
      return putValue(rec ? deviceFormat_ : chan ? outputFormat_ : outputFormat_, size, address, sizeUsed);
    case streamFormatList:
      return putArray(rec ? deviceFormats_ : std::vector<StreamFormat>{outputFormat_}, size, address, sizeUsed);
    case prop::channelMap:
      return putArray(channelMap_, size, address, sizeUsed);
    case channelLayout:
      return putArray((rec ? deviceLayout_ : outputLayout_).toBytes(), size, address, sizeUsed);
    case averagePowerLevels:
    case peakHoldLevels: {
      if (!(rec ? deviceMetering_ : metering_)) return status::propertyNotGettableNow;
      std::vector<float> levels = propId == averagePowerLevels ? averageDb_ : peakDb_;
      levels.resize(outputFormat_.channelsPerFrame, -std::numeric_limits<float>::infinity());
      return putArray(levels, size, address, sizeUsed);
    }
    case levelMetering:
      return putValue(std::uint8_t((rec ? deviceMetering_ : metering_) ? 1 : 0), size, address, sizeUsed);
    case masterGain:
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
  if (!(def->flags & flagCanSetNow) || def->type == typeObject) return status::propertyNotSettable;
  const bool rec = propClass == classRecordDevice, chan = propClass == classChannel;
  const bool running = grabber_.isRunning();
  switch (propId) {
    case streamFormat: {
      StreamFormat f;
      if (const Status s = takeValue(f, size, address)) return s;
      if (running && (rec || chan)) return status::deviceBusy;
      if (rec) {
        if (std::find(deviceFormats_.begin(), deviceFormats_.end(), f) == deviceFormats_.end())
          return status::unsupportedFormat;
        deviceFormat_ = f;
        deviceLayout_ = deviceLayoutFor(f.channelsPerFrame);
        for (auto& v : channelMap_)
          if (v >= std::int32_t(f.channelsPerFrame)) v = -1;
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
        if (!isSupportedPCM(f) || f.sampleRate != deviceFormat_.sampleRate || f.channelsPerFrame > kMaxMapEntries)
          return status::unsupportedFormat;
        outputFormat_ = f;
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
      for (auto v : map)
        if (v < -1 || v >= std::int32_t(deviceFormat_.channelsPerFrame)) return status::paramErr;
      channelMap_ = std::move(map);
      return status::ok;
    }
    case channelLayout: {
      ChannelLayout layout;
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
      if (!std::isfinite(g) || g < 0) return status::paramErr;
      (rec ? deviceMasterGain_ : chan ? masterGain_ : previewGain_) = g;
      if (rec && mixer_) applyMixerGains(*mixer_, deviceMasterGain_, deviceChannelGains_);
      return status::ok;
    }
    case perChannelGain: {
      std::vector<float> gains;
      if (const Status s = takeArray(gains, size, address, kMaxMapEntries)) return s;
      auto& target = rec ? deviceChannelGains_ : channelGains_;
      if (gains.size() != target.size()) return status::propertySizeWrong;
      // An entry of -1 leaves that channel's gain as it is.
      for (float g : gains)
        if (g != kGainUnchanged && (!std::isfinite(g) || g < 0)) return status::paramErr;
      for (std::size_t i = 0; i < gains.size(); ++i)
        if (gains[i] != kGainUnchanged) target[i] = gains[i];
      if (rec && mixer_) applyMixerGains(*mixer_, deviceMasterGain_, deviceChannelGains_);
      return status::ok;
    }
    case inputSelection: {
      std::uint32_t in = 0;
      if (const Status s = takeValue(in, size, address)) return s;
      if (running) return status::deviceBusy;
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
      return out == 0 ? status::ok : status::paramErr;
    }
    case hardwarePlaythru: {
      std::uint8_t on = 0;
      if (const Status s = takeValue(on, size, address)) return s;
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
  if (propClass == prop::classRecordDevice) return selectDevice(*value.string(), 0);
  if (propClass == prop::classPreviewDevice) {
    const auto devices = previewDevices();
    if (std::none_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.uid == *value.string(); }))
      return status::noDevice;
    if (grabber_.isRunning() && *value.string() != previewUID_) return status::deviceBusy;
    previewUID_ = *value.string();
    return status::ok;
  }
  return status::propertyNotSettable;
}

// ---------------------------------------------------------------------------------------------
// Grabber

std::unique_ptr<Grabber> Grabber::create(const GrabberOptions& options, Status* error) {
  routeFFmpegLog();
  std::unique_ptr<Grabber> g(new Grabber);
  g->clock_ = options.clock ? options.clock : systemClock();
  g->testPattern_ = std::make_shared<TestPatternSource>(g->clock_);
  if (options.useALSA) g->providers_.push_back(makeALSAProvider(g->clock_));
  if (options.useV4L2) g->providers_.push_back(makeV4L2Provider(g->clock_));
  g->providers_.push_back(std::make_shared<TestPatternProvider>(g->testPattern_));
  if (error) *error = status::ok;
  return g;
}

Grabber::~Grabber() {
  stop();
  channels_.clear();
}

void Grabber::addProvider(std::shared_ptr<DeviceProvider> provider) {
  if (provider) providers_.insert(providers_.begin(), std::move(provider));
}

std::vector<DeviceInfo> Grabber::videoDevices() const {
  std::vector<DeviceInfo> out;
  for (const auto& p : providers_)
    for (auto& d : p->videoDevices()) out.push_back(std::move(d));
  return out;
}

std::vector<DeviceInfo> Grabber::audioDevices() const {
  std::vector<DeviceInfo> out;
  for (const auto& p : providers_)
    for (auto& d : p->audioDevices()) out.push_back(std::move(d));
  return out;
}

std::unique_ptr<VideoDevice> Grabber::openVideoDevice(const std::string& uid) const {
  for (const auto& p : providers_)
    if (auto d = p->openVideo(uid)) return d;
  return nullptr;
}

std::unique_ptr<AudioDevice> Grabber::openAudioDevice(const std::string& uid) const {
  for (const auto& p : providers_)
    if (auto d = p->openAudio(uid)) return d;
  return nullptr;
}

Status Grabber::newChannel(FourCC type, Channel** channel) {
  if (!channel) return status::paramErr;
  *channel = nullptr;
  if (running_) return status::deviceBusy;
  std::unique_ptr<Channel> c;
  if (type == kVideoChannelType) {
    c.reset(new VideoChannel(*this));
  } else if (type == kSoundChannelType) {
    if (audioChannelCount() >= kMaxAudioChannels) return status::tooManyChannels;
    c.reset(new AudioChannel(*this));
  } else {
    return status::paramErr;
  }
  *channel = c.get();
  channels_.push_back(std::move(c));
  return status::ok;
}

Status Grabber::disposeChannel(Channel* channel) {
  auto it = std::find_if(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == channel; });
  if (it == channels_.end()) return status::paramErr;
  (*it)->stop();
  channels_.erase(it);
  return status::ok;
}

Channel* Grabber::channelAt(std::size_t index) const { return index < channels_.size() ? channels_[index].get() : nullptr; }

VideoChannel* Grabber::videoChannel() const {
  for (const auto& c : channels_)
    if (c->type() == kVideoChannelType) return static_cast<VideoChannel*>(c.get());
  return nullptr;
}

std::size_t Grabber::audioChannelCount() const {
  return std::size_t(std::count_if(channels_.begin(), channels_.end(),
                                   [](const auto& c) { return c->type() == kSoundChannelType; }));
}

Status Grabber::startPreview() { return startRun(false); }
Status Grabber::startRecord() { return startRun(true); }

Status Grabber::startRun(bool record) {
  if (running_) stop();
  const std::int32_t mask = record ? usage::record : (usage::record | usage::preview);
  std::vector<Channel*> active;
  for (const auto& c : channels_)
    if (c->usage() & mask) active.push_back(c.get());
  for (auto* c : active)
    if (const Status s = c->prepare()) return s;
  runStartNs_ = clock_->nowNanoseconds();
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (const Status s = active[i]->start(runStartNs_)) {
      for (std::size_t j = 0; j < i; ++j) active[j]->stop();
      return s;
    }
  }
  running_ = true;
  recording_ = record;
  paused_ = false;
  return status::ok;
}

Status Grabber::stop() {
  if (!running_) return status::ok;
  for (const auto& c : channels_) c->stop();
  running_ = false;
  recording_ = false;
  paused_ = false;
  return status::ok;
}

Status Grabber::pause(bool paused) {
  if (!running_) return status::notOpen;
  paused_ = paused;
  return status::ok;
}

std::int16_t Grabber::idle() {
  if (!running_) return 0;
  struct Item {
    Channel* channel;
    std::size_t order;
    MediaSample sample;
  };
  std::vector<Item> items;
  Status result = status::ok;
  const bool pumpHere = clock_->isVirtual();
  const std::int64_t now = clock_->nowNanoseconds();
  const std::int32_t mask = recording_ ? usage::record : (usage::record | usage::preview);
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    Channel* c = channels_[i].get();
    if (!(c->usage() & mask)) continue;
    if (pumpHere) c->pump(now);
    for (auto& s : c->take()) items.push_back({c, i, std::move(s)});
    Status deviceStatus = status::ok;
    if (c->type() == kVideoChannelType) {
      auto* v = static_cast<VideoChannel*>(c);
      if (v->open_) deviceStatus = v->open_->takeError();
    } else {
      auto* a = static_cast<AudioChannel*>(c);
      if (a->open_) {
        deviceStatus = a->open_->takeError();
        // A device that went away is told once to the channel's listeners.
        if (!a->open_->alive() && !a->deathReported_) {
          a->deathReported_ = true;
          a->notify(prop::classRecordDevice, prop::isAlive);
        }
      }
    }
    if (deviceStatus && !result) result = deviceStatus;
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.sample.captureNs != b.sample.captureNs ? a.sample.captureNs < b.sample.captureNs : a.order < b.order;
  });
  const auto present = [this](const Channel* channel) {
    return std::any_of(channels_.begin(), channels_.end(), [&](const auto& c) { return c.get() == channel; });
  };
  for (auto& item : items) {
    // A callback may dispose of a channel; skip media of channels that are gone.
    if (!present(item.channel)) continue;
    if (!running_) break;
    std::int16_t s = 0;
    const SampleBytes bytes = std::move(item.sample.data);  // alive until the callbacks return
    VideoChannel* video = nullptr;
    if (item.channel->type() == kVideoChannelType) {
      video = static_cast<VideoChannel*>(item.channel);
      if (item.sample.timeCode)
        video->digitizer_.latest_ = DigitizerTimeCode{*item.sample.timeCode, item.sample.dropFrame, video->format().frameRate};
      else
        video->digitizer_.latest_.reset();
      video->delivering_ = bytes;
      if (addFrameHook_) s = addFrameHook_(*video, item.sample.time, video->timeScale());
      if (s && !result) result = s;
    }
    if (dataCallback_) s = dataCallback_(*item.channel, bytes.data(), bytes.size(), item.sample.time);
    if (s && !result) result = s;
    if (video && present(video)) video->delivering_ = {};
  }
  return status16(result);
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

std::vector<std::string> Grabber::missingDevices() const {
  std::vector<std::string> out;
  for (const auto& c : channels_)
    if (c->deviceMissing()) out.push_back(c->device().name);
  return out;
}

}  // namespace platform::media
