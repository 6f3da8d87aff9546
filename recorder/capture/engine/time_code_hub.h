#pragma once
// The engine's time-code sources behind one interface, and the hub that owns them. The hub keeps
// the readers (the deck, the reader box, the audio LTC reader, the network time-code device and
// the local time-code server) for the engine's whole life, all on the engine's clock, and one
// source per kind over them; the settings choose which source runs and labels the frames. It also
// keeps the latest reading: the current time code, its rate and drop-frame flag, and whether it
// runs.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/clock.h"
#include "platform/media/audio_device_watcher.h"
#include "recorder/capture/values/recording_settings.h"
#include "recorder/timecode/adrienne_box_controller.h"
#include "recorder/timecode/audio_ltc_reader.h"
#include "recorder/timecode/serial_vtr_controller.h"
#include "recorder/timecode/timecode_buddy_controller.h"
#include "recorder/timecode/timecode_buddy_server_controller.h"
#include "recorder/timecode/timing_utilities.h"

namespace capture {

// A rate of time-code labels and its drop-frame flag.
struct LabelRate {
  double framesPerSecond = 25.0;
  bool dropFrame = false;
};

// One kind of time-code source.
class TimeCodeSource {
 public:
  virtual ~TimeCodeSource() = default;
  // The kind it is (kTimeCodeSource…).
  virtual std::int32_t kind() const = 0;
  // Starts reading; false when it could not. `atCreation`: the engine's first start.
  virtual bool start(bool /*atCreation*/) { return true; }
  // Stops reading; a source on a serial port has freed the port when this returns.
  virtual void stop() {}
  // The time code now, in seconds. `picture`: the picture's rate and drop-frame flag, which a
  // source that knows no rate of its own counts in.
  virtual double currentSeconds(const LabelRate& picture) = 0;
  // The rate the seconds count in: the source's own, else the picture's.
  virtual LabelRate rate(const LabelRate& picture) const { return picture; }
};

// The time of day of the computer clock as time-code seconds at the rate: each of hours,
// minutes, seconds and frames modulo 256, the frames the whole part of fraction × rate. With drop
// frame the value is put on its nearest whole frame count divided by the rate, the form of
// drop-frame time-code seconds.
double computerClockSeconds(int hours, int minutes, int seconds, double fraction, double rate, bool dropFrame = false);

class TimeCodeHub : private SerialVTRController_Delegate, private AudioLTCReader_Delegate {
 public:
  struct Options {
    // The engine's clock: every reader waits and stamps on it.
    std::shared_ptr<platform::Clock> clock = platform::systemClock();
    // The recording settings (kind, audio device, drop frame); nothing before they are loaded.
    std::function<const RecordingSettings*()> settings;
    // The deck or the audio reader changed the drop-frame flag of its time code (main thread).
    std::function<void(bool dropFrame)> dropFrameChanged;
    // Where the audio reader lists its devices (the program's watcher when null).
    std::shared_ptr<platform::media::AudioDeviceWatcher> audioDeviceWatcher;
  };
  // A time code unchanged this long has stopped.
  static constexpr std::int64_t kStoppedAfterNs = 100'000'000;

  explicit TimeCodeHub(Options options);
  ~TimeCodeHub() override;
  TimeCodeHub(const TimeCodeHub&) = delete;
  TimeCodeHub& operator=(const TimeCodeHub&) = delete;

  // The kind the settings choose (the computer clock before they are loaded).
  std::int32_t kind() const;
  // The source of a kind; a kind outside the list reads 0 s at the picture's rate.
  TimeCodeSource& source(std::int32_t kind);
  TimeCodeSource& selected() { return source(kind()); }
  const std::shared_ptr<platform::Clock>& clock() const { return clock_; }

  // Starts or stops the selected source (a failed start is logged).
  void startSelected(bool atCreation);
  void stopSelected();
  // Stops every reader.
  void stopAll();
  // The audio devices changed: the audio source, when selected, starts again on the settings'
  // device; the other sources keep running.
  void audioDevicesChanged();
  // The reader box and the audio reader count at the picture's rate with the settings' flag.
  void updateSettings(double pictureFramesPerSecond);

  // A source's drop-frame flag as the engine takes it: at a rate without drop-frame counting (any
  // but 29.97 and 59.94) it is ignored, and logged once.
  bool sourceDropFlag(bool dropFrame, double framesPerSecond);

  // Keeps the selected source's reading of a frame (seconds with the offset, in `rate`, labelled
  // `record`) as the current time code, and answers whether the time code started or stopped
  // running with it: it starts when the seconds move forward, and stops when they have not
  // changed for kStoppedAfterNs; both are judged only when `judge` holds.
  enum class Running { Unchanged, Started, Stopped };
  Running noteReading(double seconds, const LabelRate& rate, const TimeCodeRecord& record, std::int64_t nowNs,
                      bool judge);
  double currentTimeCode() const { return currentTimeCode_; }
  const std::string& currentTimeCodeString() const { return currentTimeCodeString_; }
  double framesPerSecond() const { return framesPerSecond_; }
  bool dropFrame() const { return dropFrame_; }
  bool isRunning() const { return running_; }
  void setRunning(bool running) { running_ = running; }

  // Frames added to every reading.
  void setOffsetInFrames(double frames) { offsetInFrames_ = frames; }
  double offsetInFrames() const { return offsetInFrames_; }
  // The digitizer's time code of the latest frame, which its source reads.
  void setDigitizerSeconds(double seconds) { digitizerSeconds_ = seconds; }
  double digitizerSeconds() const { return digitizerSeconds_; }

  // The readers, which live as long as the hub.
  SerialVTRController& deck() const { return *deck_; }
  AdrienneBoxController& readerBox() const { return *readerBox_; }
  AudioLTCReader& audioReader() const { return *audioReader_; }
  TimecodeBuddyController& networkDevice() const { return *networkDevice_; }
  TimecodeBuddyServerController& localServer() const { return *localServer_; }

 private:
  std::unique_ptr<TimeCodeSource> makeSource(std::int32_t kind);
  // The readers' calls (main thread).
  void dropFrameChangedTo(bool dropFrame) override;
  void deviceListChanged() override { audioDevicesChanged(); }

  std::shared_ptr<platform::Clock> clock_;
  std::function<const RecordingSettings*()> settings_;
  std::function<void(bool)> dropFrameChanged_;
  std::unique_ptr<SerialVTRController> deck_;
  std::unique_ptr<AdrienneBoxController> readerBox_;
  std::unique_ptr<AudioLTCReader> audioReader_;
  std::unique_ptr<TimecodeBuddyController> networkDevice_;
  std::unique_ptr<TimecodeBuddyServerController> localServer_;
  std::array<std::unique_ptr<TimeCodeSource>, 8> sources_;  // by kind
  std::unique_ptr<TimeCodeSource> silent_;                  // any other kind

  double digitizerSeconds_ = 0.0;
  double offsetInFrames_ = 0.0;
  bool ignoredDropFlagLogged_ = false;
  double lastSeconds_ = 0.1;
  double currentTimeCode_ = 0.0;
  std::string currentTimeCodeString_ = "00:00:00:00";
  std::int64_t currentTimeCodeStampNs_ = 0;
  double framesPerSecond_ = 25.0;
  bool dropFrame_ = false;
  bool running_ = false;
};

}  // namespace capture
