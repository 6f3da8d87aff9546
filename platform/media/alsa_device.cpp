#include "platform/media/alsa_device.h"

#include "platform/media/media_log.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::media {
namespace {

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

Pcm openCapture(const std::string& name, int mode) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, mode) < 0) return nullptr;
  return Pcm(pcm);
}

struct SampleKind {
  snd_pcm_format_t alsa;
  std::uint32_t bits;
  bool isFloat;
};
constexpr SampleKind kKinds[] = {
    {SND_PCM_FORMAT_S16_LE, 16, false},
    {SND_PCM_FORMAT_S24_3LE, 24, false},
    {SND_PCM_FORMAT_S32_LE, 32, false},
    {SND_PCM_FORMAT_FLOAT_LE, 32, true},
};

const SampleKind* kindOf(const StreamFormat& f) {
  for (const auto& k : kKinds)
    if (k.bits == f.bitsPerChannel && k.isFloat == bool(f.formatFlags & formatflag::isFloat) &&
        !(f.formatFlags & formatflag::isBigEndian))
      return &k;
  return nullptr;
}

std::string alsaError(int err) { return snd_strerror(err); }

class ALSADevice : public AudioDevice {
 public:
  ALSADevice(std::string alsaName, DeviceInfo info, std::shared_ptr<Clock> clock)
      : alsaName_(std::move(alsaName)), info_(std::move(info)), clock_(std::move(clock)) {}
  ~ALSADevice() override { stop(); }

  DeviceInfo info() const override { return info_; }

  std::vector<StreamFormat> formats() const override {
    std::vector<StreamFormat> out;
    auto pcm = openCapture(alsaName_, SND_PCM_NONBLOCK);
    if (!pcm) return out;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm.get(), hw) < 0) return out;
    unsigned minCh = 0, maxCh = 0;
    snd_pcm_hw_params_get_channels_min(hw, &minCh);
    snd_pcm_hw_params_get_channels_max(hw, &maxCh);
    maxCh = std::min(maxCh, 16u);
    std::vector<unsigned> channels;
    for (unsigned c : {2u, 1u, maxCh})
      if (c >= minCh && c <= maxCh && std::find(channels.begin(), channels.end(), c) == channels.end())
        channels.push_back(c);
    for (unsigned rate : {48000u, 44100u, 96000u}) {
      if (snd_pcm_hw_params_test_rate(pcm.get(), hw, rate, 0) < 0) continue;
      for (const auto& k : kKinds) {
        if (snd_pcm_hw_params_test_format(pcm.get(), hw, k.alsa) < 0) continue;
        for (unsigned c : channels)
          if (snd_pcm_hw_params_test_channels(pcm.get(), hw, c) == 0) out.push_back(linearPCM(rate, c, k.bits, k.isFloat));
      }
    }
    return out;
  }

  std::vector<std::string> channelNames() const override {
    std::vector<std::string> names;
    auto pcm = openCapture(alsaName_, SND_PCM_NONBLOCK);
    if (!pcm) return names;
    if (snd_pcm_chmap_t* map = snd_pcm_get_chmap(pcm.get())) {
      for (unsigned i = 0; i < map->channels; ++i) {
        const char* n = snd_pcm_chmap_name(snd_pcm_chmap_position(map->pos[i]));
        names.push_back(n ? n : "?");
      }
      std::free(map);
    }
    return names;
  }

  Status open(const StreamFormat& format, int) override {
    if (!kindOf(format)) return status::unsupportedFormat;
    format_ = format;
    return status::ok;
  }

  Status start(std::int64_t) override {
    stop();
    const SampleKind* kind = kindOf(format_);
    if (!kind) return status::unsupportedFormat;
    pcm_ = openCapture(alsaName_, 0);
    if (!pcm_) {
      logProblem("Could not open the audio device \"" + info_.name + "\" for capture.");
      return status::noDevice;
    }
    unsigned rate = unsigned(format_.sampleRate);
    snd_pcm_uframes_t period = rate / 100, buffer = rate / 5;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm_.get(), hw);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm_.get(), hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm_.get(), hw, kind->alsa);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm_.get(), hw, format_.channelsPerFrame);
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm_.get(), hw, rate, 0);
    if (err >= 0) snd_pcm_hw_params_set_period_size_near(pcm_.get(), hw, &period, nullptr);
    if (err >= 0) snd_pcm_hw_params_set_buffer_size_near(pcm_.get(), hw, &buffer);
    if (err >= 0) err = snd_pcm_hw_params(pcm_.get(), hw);
    if (err >= 0) err = snd_pcm_prepare(pcm_.get());
    if (err < 0) {
      logProblem("The audio device \"" + info_.name + "\" refused the format: " + alsaError(err));
      pcm_.reset();
      return status::unsupportedFormat;
    }
    period_ = period;
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return status::ok;
  }

  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    pcm_.reset();
  }

  bool alive() const override { return alive_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(period_ * format_.bytesPerFrame);
    std::int64_t delivered = 0;
    const double rate = format_.sampleRate;
    snd_pcm_start(pcm_.get());
    while (running_) {
      const int ready = snd_pcm_wait(pcm_.get(), 100);  // bounded, so that stop() is heard
      if (!running_) break;
      if (ready == 0) continue;
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), buf.data(), period_);
      if (n == -EAGAIN) continue;
      if (n < 0) {
        if (snd_pcm_recover(pcm_.get(), int(n), 1) == 0) {
          log("Audio input overrun on \"" + info_.name + "\"");
          continue;
        }
        if (n == -ENODEV) alive_ = false;
        error_ = status::deviceError;
        logProblem("Audio input from \"" + info_.name + "\" failed: " + alsaError(int(n)));
        break;
      }
      MediaSample s;
      s.captureNs = clock_->nowNanoseconds() - std::int64_t(double(n) / rate * 1e9);
      s.time = delivered;
      s.frames = std::uint32_t(n);
      s.data.assign(buf.begin(), buf.begin() + std::ptrdiff_t(n * format_.bytesPerFrame));
      delivered += n;
      queue_.push(std::move(s));
    }
  }

  std::string alsaName_;
  DeviceInfo info_;
  std::shared_ptr<Clock> clock_;
  StreamFormat format_ = linearPCM(48000, 2, 16, false);
  Pcm pcm_;
  snd_pcm_uframes_t period_ = 480;
  std::atomic<bool> running_{false};
  std::atomic<bool> alive_{true};
  std::thread thread_;
};

// ALSA writes its own complaints to standard error (missing cards while it walks its
// configuration); the failures that matter are reported through our own log.
void quietALSAErrors(const char*, int, const char*, int, const char*, ...) {}

// Plug-ins that convert or route another device (or need a server of their own) rather than
// capture anything themselves.
bool isConverter(const char* name) {
  static const char* const kinds[] = {"null", "jack", "oss", "upmix", "vdownmix", "speex", "lavrate", "samplerate",
                                      "speexrate", "a52", "usbstream", "dmix", "dsnoop"};
  const std::string n = name;
  const std::string kind = n.substr(0, n.find(':'));
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

class ALSAProvider : public DeviceProvider {
 public:
  explicit ALSAProvider(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(quietALSAErrors); });
  }

  std::vector<DeviceInfo> audioDevices() override {
    std::vector<DeviceInfo> out;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
    for (void** h = hints; *h; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* desc = snd_device_name_get_hint(*h, "DESC");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      const bool capture = !ioid || std::strcmp(ioid, "Input") == 0;
      if (name && capture && !isConverter(name) && openCapture(name, SND_PCM_NONBLOCK)) {
        std::string d = desc ? desc : name;
        std::replace(d.begin(), d.end(), '\n', ' ');
        out.push_back({std::string(kALSAPrefix) + name, d, {"Default"}, false});
      }
      std::free(name);
      std::free(desc);
      std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::unique_ptr<AudioDevice> openAudio(const std::string& uid) override {
    if (uid.rfind(kALSAPrefix, 0) != 0) return nullptr;
    const std::string name = uid.substr(std::strlen(kALSAPrefix));
    for (auto& d : audioDevices())
      if (d.uid == uid) return std::make_unique<ALSADevice>(name, d, clock_);
    return nullptr;
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<DeviceProvider> makeALSAProvider(std::shared_ptr<Clock> clock) {
  return std::make_shared<ALSAProvider>(std::move(clock));
}

}  // namespace platform::media
