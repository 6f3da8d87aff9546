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
