#pragma once
// Reads linear time code (SMPTE LTC) recorded as audio on one input channel of an audio device.
// The reader keeps the list of the devices that have inputs, follows its changes (through the
// program's audio device watcher), captures the chosen device at 48 kHz in 16-bit samples on a
// thread of its own, decodes the chosen channel and keeps the last frame's time code, which the
// capture engine polls on every frame.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/media/audio_device_watcher.h"
#include "recorder/timecode/timing_utilities.h"

class AudioLTCReader_Delegate {
 public:
  virtual ~AudioLTCReader_Delegate() = default;
  // The device list changed (main thread).
  virtual void deviceListChanged() {}
  // The drop-frame flag carried by the time code changed (main thread).
  virtual void dropFrameChangedTo(bool /*dropFrame*/) {}
  // A frame was decoded (the capture thread).
  virtual void timeCodeChanged() {}
};

class AudioLTCReader {
 public:
  // The capture rate: the decoder's split between half and whole bit cells holds at 44.1 and
  // 48 kHz only.
  static constexpr std::uint32_t kSampleRate = 48000;

  struct Device {
    std::string id;    // the ALSA device name
    std::string name;  // shown to the user
    std::vector<std::string> inputs;  // "Input 1 / Channel n" for each input channel
    std::uint32_t inputChannels = 0;
    std::uint32_t outputChannels = 0;
  };

  // Builds the device list from the watcher (the program's own when null) and follows it. The
  // time stamps of decoded frames are clock's wall time.
  explicit AudioLTCReader(std::shared_ptr<platform::media::AudioDeviceWatcher> watcher = nullptr,
                          std::shared_ptr<platform::Clock> clock = platform::systemClock());
  ~AudioLTCReader();
  AudioLTCReader(const AudioLTCReader&) = delete;
  AudioLTCReader& operator=(const AudioLTCReader&) = delete;

  // Not owned; the owner clears it before it goes.
  void setDelegate(AudioLTCReader_Delegate* delegate);
  AudioLTCReader_Delegate* delegate() const;

  void setFramesPerSecond(double fps) { _framesPerSecond.store(fps); }
  double framesPerSecond() const { return _framesPerSecond.load(); }
  void setDropFrame(bool dropFrame);
  bool dropFrame() const;

  // The device list (main thread).
  const std::vector<Device>& devices() const { return _devicesArray; }
  std::vector<std::string> deviceNamesArray() const;
  int deviceIndexWithName(const std::string& name) const;
  std::vector<std::string> channelNamesArrayForDeviceIndex(int index) const;
  // Rebuilds the lists from the watcher and tells the delegate.
  void updateDeviceList();

  // Starts capturing the device (-1: the system's default input) and decoding the channel (-1:
  // the first). A running capture is stopped first. False, with the reason in the log, when the
  // index is outside the list, the channel outside the device, or the device cannot be opened.
  bool startWithDeviceAtIndex(int deviceIndex, int channelIndex);
  void stop();
  bool isRunning() const { return _capture.joinable(); }

  // The last frame (from any thread).
  TimeCodeSeconds currentTimeCodeSeconds() const;
  std::string currentTimeCodeString() const;
  TimeCodeTime currentTimeCode() const;
  std::optional<std::chrono::system_clock::time_point> lastTimeCodeChangeTimeStamp() const;

 private:
  struct Shared;
  void captureThread(std::string device, std::uint32_t channels, std::uint32_t channel);
  void setCurrentSMPTETimeCode(TimeCodeTime label, bool dropFromSignal, bool completedByOne);

  std::shared_ptr<platform::media::AudioDeviceWatcher> _watcher;
  platform::media::AudioDeviceWatcher::ObserverId _watcherId = 0;
  std::vector<Device> _devicesArray;

  std::atomic<double> _framesPerSecond{25.0};
  // The stored time code: label, flag, seconds, text and time stamp change together.
  mutable std::mutex _currentTimeCodeAccessLock;
  bool _dropFrame = false;                         // under the lock
  TimeCodeTime _currentTimeCode{};                 // under the lock
  TimeCodeSeconds _currentTimeCodeSeconds = 0.0;   // under the lock
  std::string _currentTimeCodeString = "--:--:--:--";  // under the lock
  std::optional<std::chrono::system_clock::time_point> _lastTimeCodeChangeTimeStamp;  // under the lock

  std::shared_ptr<platform::Clock> _clock;
  std::shared_ptr<Shared> _shared;  // what the main-thread notices reach
  std::atomic<bool> _mustStop{false};
  std::thread _capture;
};
