/*
 * Turns a grabber's audio device into a channel's samples. A device is chosen with applyDevice,
 * which records its formats, channel labels and gains; prepare opens it (or reuses the open one),
 * start begins capture and the optional play-through, and pump and take are then called
 * repeatedly. take converts each block the device queued from deviceFormat_ to outputFormat_
 * through channelMap_ and the gains, then meters it and plays it through if asked. Property
 * listeners are told on the main thread, and alive_ keeps notices that are still queued from
 * reaching a destroyed channel.
 */
#include "platform/media/grabber.h"

#include "platform/foundation/run_loop.h"
#include "platform/media/alsa_device.h"
#include "platform/media/descriptions.h"
#include "platform/media/grabber_internal.h"
#include "platform/media/media_log.h"
#include "platform/media/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::media {

// ---------------------------------------------------------------------------------------------
// Audio channel

AudioChannel::AudioChannel(Grabber& grabber) : Channel(grabber) {
  // The channel starts on the grabber's first audio device, input 0, with a fresh channel map;
  // with no devices it is left without one.
  const auto devices = grabber.audioDevices();
  if (!devices.empty()) applyDevice(devices.front().uid, 0, false);
}

// Notices already queued by notify check this flag and do nothing once it is false.
AudioChannel::~AudioChannel() {
  *alive_ = false;
  if (open_) open_->stop();
}

void AudioChannel::openMixer() {
  mixer_.reset();
  // Only "alsa:" devices can have a card mixer; for any other device mixer_ stays empty and
  // convertBlock applies the device gains to the samples.
  if (device_.uid.rfind(kALSAPrefix, 0) != 0) return;
  auto mixer = std::make_unique<ALSACaptureMixer>();
  // The mixer is kept only if it opened; otherwise mixer_ stays empty and the gains are applied in
  // software.
  if (mixer->open(device_.uid.substr(std::strlen(kALSAPrefix)))) mixer_ = std::move(mixer);
}

// The device gains on the card: the master gain times each channel's gain.
void applyMixerGains(ALSACaptureMixer& mixer, float master, const std::vector<float>& channels) {
  // Channel i of the control gets master × gain i; for example, a master of 0.5 with gains {1, 2}
  // sets 0.5 and 1.0.
  for (std::size_t i = 0; i < channels.size(); ++i) mixer.setGain(int(i), master * channels[i]);
}

// The time scale is the output rate rounded to whole hertz, so 44100.0 gives 44100.
std::int32_t AudioChannel::timeScale() const { return std::int32_t(std::llround(outputFormat_.sampleRate)); }

Status AudioChannel::sampleDescription(std::vector<std::uint8_t>& out) const {
  if (!isSupportedPCM(outputFormat_)) return status::unsupportedFormat;
  auto d = SoundDescription::linearPCM(outputFormat_.sampleRate, outputFormat_.channelsPerFrame,
                                       outputFormat_.bitsPerChannel, outputFormat_.formatFlags);
  out = d.bytes();
  return status::ok;
}

void AudioChannel::setOutputChannels(std::uint32_t channels) {
  // Float-ness, byte order and sample size are carried over from the current output format;
  // applyDevice clears that format first, so a new device starts as 16-bit integers.
  const bool isFloat = outputFormat_.formatFlags & formatflag::isFloat;
  const bool be = outputFormat_.formatFlags & formatflag::isBigEndian;
  const auto bits = outputFormat_.bitsPerChannel ? outputFormat_.bitsPerChannel : 16;
  outputFormat_ = linearPCM(deviceFormat_.sampleRate, channels, bits, isFloat, be);
  // Every output channel's gain goes back to 1.0 when the channel count is set this way.
  channelGains_.assign(channels, 1.0f);
}

// The new device and its formats are checked before anything is torn down, so a failed switch
// leaves the current device as it was.
Status AudioChannel::applyDevice(const std::string& uid, std::int32_t input, bool keepMap) {
  auto device = grabber_.openAudioDevice(uid);
  if (!device) return status::noDevice;
  auto formats = device->formats();
  if (formats.empty()) return status::unsupportedFormat;
  if (open_) {
    open_->stop();
    open_.reset();
  }
  // device_ is taken from the grabber's list by matching uid; if the uid is not there, device_
  // keeps its old value.
  for (const auto& d : grabber_.audioDevices())
    if (d.uid == uid) device_ = d;
  input_ = input;
  deviceMissing_ = false;
  deviceFormats_ = std::move(formats);
  deviceChannelLabels_.clear();
  // Labels are asked once per channel count found among the formats, so formats that differ only
  // in rate share one query.
  for (const auto& f : deviceFormats_)
    if (!deviceChannelLabels_.count(f.channelsPerFrame))
      deviceChannelLabels_[f.channelsPerFrame] = device->channelLabels(f.channelsPerFrame);
  // The first format the device reports becomes the capture format.
  deviceFormat_ = deviceFormats_.front();
  deviceChannelGains_.assign(deviceFormat_.channelsPerFrame, 1.0f);
  openMixer();
  // With keepMap the map, output format and layouts stay as they were; convertBlock writes silence
  // for any map entry the new device's channels do not cover.
  if (!keepMap) {
    channelMap_.clear();
    // The identity map: output channel i takes device channel i.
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
  // The device's own labels are used only when their count matches; otherwise the default labels
  // for that many channels are used.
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
  // checkIdle returns a non-zero status when the channel may not change now, and that status is
  // passed on.
  if (const Status s = checkIdle()) return s;
  auto d = findDevice(grabber_.audioDevices(), uidOrName);
  if (!d) return status::noDevice;
  // The input must be non-negative, and when the device lists inputs it must also be below their
  // count.
  if (input < 0 || (!d->inputs.empty() && std::size_t(input) >= d->inputs.size())) return status::paramErr;
  const Status s = applyDevice(d->uid, input, false);
  if (s == status::ok) {
    // Both the record device's format and the channel's format may have changed, so listeners on
    // either are told.
    notify(prop::classRecordDevice, prop::streamFormat);
    notify(prop::classChannel, prop::streamFormat);
  }
  return s;
}

std::vector<std::uint8_t> AudioChannel::convertBlock(const std::uint8_t* data, std::size_t frames) const {
  const auto& in = deviceFormat_;
  const auto& out = outputFormat_;
  std::vector<std::uint8_t> result(frames * out.bytesPerFrame);
  const std::uint32_t inBytes = in.bitsPerChannel / 8, outBytes = out.bitsPerChannel / 8;
  // Device gains the card applies (its capture control) are not applied again here.
  const float deviceMaster = mixer_ ? 1.0f : deviceMasterGain_;
  // When every gain is 1.0 the multiplication is skipped, so samples pass through unchanged rather
  // than being rounded through a product.
  const bool exact = masterGain_ == 1.0f && deviceMaster == 1.0f;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::uint8_t* src = data + f * in.bytesPerFrame;
    std::uint8_t* dst = result.data() + f * out.bytesPerFrame;
    for (std::uint32_t c = 0; c < out.channelsPerFrame; ++c) {
      double x = 0;
      // Map entries past the map's end count as -1. For example, the map {1, 0} swaps a stereo
      // pair, and an entry of -1 writes silence into that output channel.
      const std::int32_t from = c < channelMap_.size() ? channelMap_[c] : -1;
      if (from >= 0 && std::uint32_t(from) < in.channelsPerFrame) {
        x = readSample(src + std::size_t(from) * inBytes, in);
        // from is below in.channelsPerFrame, and deviceChannelGains_ is sized to that count
        // whenever the device format is set, so this index stays in range.
        const double device = mixer_ ? 1.0 : double(deviceChannelGains_[std::size_t(from)]);
        const double g = device * (c < channelGains_.size() ? channelGains_[c] : 1.0f);
        if (!exact || g != 1.0) x *= g * masterGain_ * deviceMaster;
      }
      writeSample(dst + std::size_t(c) * outBytes, out, x);
    }
  }
  return result;
}

Status AudioChannel::prepare() {
  if (deviceMissing_) return status::noDevice;
  if (!isSupportedPCM(outputFormat_)) return status::unsupportedFormat;
  // The same device is reopened on the existing handle with the current format and input rather
  // than being fetched again.
  if (open_ && openUid_ == device_.uid) return open_->open(deviceFormat_, input_);
  auto device = grabber_.openAudioDevice(device_.uid);
  if (!device) return status::noDevice;
  // The new device replaces open_ only after it opens, so a failure leaves open_ as it was.
  if (const Status s = device->open(deviceFormat_, input_)) return s;
  open_ = std::move(device);
  openUid_ = device_.uid;
  return status::ok;
}

Status AudioChannel::start(std::int64_t runStartNs) {
  // Leftovers from the previous run, such as queued blocks, the pending error and the earlier
  // play-through stream, are cleared before the device starts again.
  deathReported_ = false;
  open_->queue().clear();
  open_->takeError();
  playthrough_.reset();
  // Play-through is only possible to "alsa:" outputs. If that output fails to open, the problem is
  // logged and recording still starts without it.
  if (previewUID_.rfind(kALSAPrefix, 0) == 0) {
    auto out = std::make_unique<ALSAOutputStream>();
    std::string error;
    if (out->open(previewUID_.substr(std::strlen(kALSAPrefix)), outputFormat_.channelsPerFrame,
                  std::uint32_t(std::lround(outputFormat_.sampleRate)), &error))
      playthrough_ = std::move(out);
    else
      logProblem("Could not play the input through \"" + previewUID_ + "\": " + error);
  }
  // This relies on prepare having already set open_.
  return open_->start(runStartNs);
}

void AudioChannel::stop() {
  // The device handle is kept so that prepare can reuse it for the next run.
  if (open_) open_->stop();
  playthrough_.reset();
}

bool AudioChannel::playsThrough() const {
  if (!playthrough_) return false;
  // playDuringRecord plays at all times, while preview plays only when the grabber is not
  // recording.
  return (usage_ & usage::playDuringRecord) || ((usage_ & usage::preview) && !grabber_.isRecording());
}

void AudioChannel::playThrough(const std::uint8_t* data, std::size_t frames) {
  const auto& f = outputFormat_;
  const std::uint32_t n = f.channelsPerFrame, bytes = f.bitsPerChannel / 8;
  std::vector<std::int16_t> samples(frames * n);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint32_t c = 0; c < n; ++c) {
      const double x = readSample(data + i * f.bytesPerFrame + c * bytes, f) * previewGain_;
      // Each output sample is scaled by previewGain_ and by 32768, then clamped to the 16-bit
      // range. For example, a value of 1.0 becomes 32768, which is clamped to 32767.
      samples[i * n + c] = std::int16_t(std::clamp(std::nearbyint(x * 32768.0), -32768.0, 32767.0));
    }
  // A negative result means the device failed. The stream is then dropped, and start creates a new
  // one.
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
    // The frame count is the byte count divided by the device's frame size, which is taken as at
    // least 1 so that a zero size cannot divide by zero.
    const std::size_t frames = s.data.size() / std::max<std::uint32_t>(deviceFormat_.bytesPerFrame, 1);
    s.data = convertBlock(s.data.data(), frames);
    s.frames = std::uint32_t(frames);
    // Metering and play-through both work on the converted block, so they reflect the output
    // format, the channel map and the gains.
    if (metering_ || deviceMetering_) meter(s.data.data(), frames);
    if (playsThrough()) playThrough(s.data.data(), frames);
  }
  return samples;
}

void AudioChannel::notify(FourCC propClass, FourCC propId) {
  // The tokens are chosen now, but the listeners run later on the main thread. The weak pointer
  // and the flag drop the call if the channel has gone by then.
  std::weak_ptr<bool> alive = alive_;
  std::vector<ListenerToken> tokens;
  for (const auto& [token, entry] : listeners_)
    if (std::get<0>(entry) == propClass && std::get<1>(entry) == propId) tokens.push_back(token);
  if (tokens.empty()) return;
  performOnMainThread([this, alive, tokens, propClass, propId] {
    if (alive.expired() || !*alive.lock()) return;
    for (auto token : tokens) {
      // Each token is looked up again because its listener may have been removed before the queued
      // call ran.
      auto it = listeners_.find(token);
      if (it != listeners_.end()) std::get<2>(it->second)(propClass, propId);
    }
  });
}

AudioChannel::ListenerToken AudioChannel::addPropertyListener(FourCC propClass, FourCC propId, PropertyListener listener) {
  // Tokens come from a counter that only goes up, so a removed token is not handed out again.
  const auto token = nextToken_++;
  listeners_.emplace(token, std::make_tuple(propClass, propId, std::move(listener)));
  return token;
}

void AudioChannel::removePropertyListener(ListenerToken token) { listeners_.erase(token); }
void AudioChannel::removePropertyListeners() { listeners_.clear(); }
}  // namespace platform::media
