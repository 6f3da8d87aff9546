#pragma once
// ALSA audio input: the capture devices ALSA's hints list (those that open for capture), their
// hardware formats and channel maps, and a capture thread per open device.
#include "platform/media/device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

std::shared_ptr<DeviceProvider> makeALSAProvider(std::shared_ptr<Clock> clock);

// "alsa:" followed by the ALSA device name.
inline constexpr const char* kALSAPrefix = "alsa:";

// An ALSA device that captures, with the channels it really has (not what its plug-ins can make
// of them).
struct ALSAInputDevice {
  std::string id;    // the ALSA device name
  std::string name;  // shown to the user
  std::uint32_t inputChannels = 0;
  std::uint32_t outputChannels = 0;  // 0 when it does not play
  bool operator==(const ALSAInputDevice&) const = default;
};

// The devices that open for capture, in ALSA's order. Opens each device briefly: not for the main
// thread of a running program.
std::vector<ALSAInputDevice> enumerateALSAInputDevices();

// The process that holds the capture side of a hardware device open, as /proc/asound tells it
// ("owner_pid" of the device's open substream), or -1 when none does or the device is not a
// card's PCM (plug-ins, sound servers). This process itself never counts. `procRoot` is for tests.
std::int32_t alsaCaptureDeviceHoggedBy(const std::string& alsaName, const std::string& procRoot = "/proc/asound");

// The devices that open for playback, in ALSA's order (the same rules as the capture list).
struct ALSAOutputDevice {
  std::string id;    // the ALSA device name
  std::string name;  // shown to the user
  bool operator==(const ALSAOutputDevice&) const = default;
};
std::vector<ALSAOutputDevice> enumerateALSAOutputDevices();

// Interleaved signed 16-bit playback that never blocks its caller: what does not fit in the
// device's buffer (about 200 ms) is dropped, and an underrun starts the stream again.
class ALSAOutputStream {
 public:
  ALSAOutputStream();
  ~ALSAOutputStream();
  ALSAOutputStream(const ALSAOutputStream&) = delete;
  ALSAOutputStream& operator=(const ALSAOutputStream&) = delete;

  bool open(const std::string& deviceName, std::uint32_t channels, std::uint32_t sampleRate, std::string* error);
  void close();
  bool isOpen() const { return static_cast<bool>(handle_); }
  std::uint32_t channels() const { return channels_; }
  std::uint32_t sampleRate() const { return rate_; }
  // Frames accepted (the rest were dropped), or a negative error number when the device failed.
  long write(const std::int16_t* samples, std::uint32_t frames);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint32_t channels_ = 0;
  std::uint32_t rate_ = 0;
};

// The capture volume of the card behind a hardware device, where its mixer has one: gains are
// then set on the card instead of being applied to the samples. Linear gains (1.0 = 0 dB) are
// mapped to the control's decibel range, and clamped to it.
class ALSACaptureMixer {
 public:
  ALSACaptureMixer();
  ~ALSACaptureMixer();
  ALSACaptureMixer(const ALSACaptureMixer&) = delete;
  ALSACaptureMixer& operator=(const ALSACaptureMixer&) = delete;

  // False when the device names no card or its mixer has no capture volume.
  bool open(const std::string& alsaName);
  bool isOpen() const { return static_cast<bool>(handle_); }
  // Sets every channel (channel -1) or one channel of the control; false when the card refused.
  bool setGain(int channel, float linear);
  // The channel's gain as the card has it now; 1.0 when it cannot be read.
  float gain(int channel) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Interleaved signed 16-bit capture from one device, read by its owner's thread.
class ALSAInputStream {
 public:
  // read() after an overrun: the lost block is not handed on.
  static constexpr long kOverrun = -1000000;

  ALSAInputStream();
  ~ALSAInputStream();
  ALSAInputStream(const ALSAInputStream&) = delete;
  ALSAInputStream& operator=(const ALSAInputStream&) = delete;

  // Opens and starts the device at the rate with that many channels; false with the failing step
  // and ALSA's reason in *error.
  bool open(const std::string& deviceName, std::uint32_t channels, std::uint32_t sampleRate, std::string* error);
  void close();
  bool isOpen() const { return static_cast<bool>(handle_); }
  std::uint32_t channels() const { return channels_; }
  // Frames of about 10 ms.
  std::uint32_t periodFrames() const { return period_; }
  // Waits at most timeoutMs for input and reads up to `frames` frames into samples (frames ×
  // channels values): the frames read, 0 when none came, kOverrun after an overrun, or a negative
  // error number when the device failed.
  long read(std::int16_t* samples, std::uint32_t frames, int timeoutMs);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint32_t channels_ = 0;
  std::uint32_t period_ = 480;
};

}  // namespace platform::media
