/*
 * Implements one time-code source per kind over the readers the hub owns, and the hub's
 * bookkeeping of the latest reading. The constructor builds every reader on the engine's clock
 * before filling `sources_` by kind, because each source keeps a reference into a reader or into
 * `digitizerSeconds_`; the destructor drops the sources before the readers for the same reason.
 * `selected()` picks a source by the kind the settings name at the moment of the call, and
 * `startSelected`, `stopSelected` and `audioDevicesChanged` act on that one source only. The
 * engine hands each frame's reading to `noteReading`, which stores it and judges whether the time
 * code started or stopped running.
 */
#include "recorder/capture/engine/time_code_hub.h"

#include <cmath>
#include <ctime>

#include "platform/foundation/user_defaults.h"
#include "recorder/capture/recording_log.h"

namespace capture {

namespace {

// Read from the user defaults on every start, so a changed port name takes effect the next time a
// deck or reader box source starts.
std::string serialPortName() { return platform::UserDefaults::standard()->stringForKey("Serial Port Name"); }

// The time of day of the engine's clock.
class ComputerClockSource final : public TimeCodeSource {
 public:
  explicit ComputerClockSource(const platform::Clock& clock) : clock_(clock) {}
  std::int32_t kind() const override { return kTimeCodeSourceComputerClock; }
  // Splits the wall clock into local hours, minutes and seconds plus the microseconds within the
  // current second. For example, 10:20:30.5 at 25 fps non-drop gives 12 frames and 37230 + 12/25 =
  // 37230.48 s.
  double currentSeconds(const LabelRate& picture) override {
    const auto now = clock_.wallNow();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // `to_time_t` keeps whole seconds only, so the sub-second part is taken separately from the
    // microsecond count modulo one million.
    const double fraction =
        double(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000) /
        1e6;
    return computerClockSeconds(local.tm_hour, local.tm_min, local.tm_sec, fraction, picture.framesPerSecond,
                                picture.dropFrame);
  }

 private:
  const platform::Clock& clock_;
};

// The deck's time code while it answers, at its rate and with its flag.
class SerialDeckSource final : public TimeCodeSource {
 public:
  explicit SerialDeckSource(SerialVTRController& deck) : deck_(deck) {}
  std::int32_t kind() const override { return kTimeCodeSourceSerialDeck; }
  bool start(bool) override { return deck_.startRunningWithSerialPortName(serialPortName()); }
  void stop() override {
    // The port must be free before any source opens it again.
    deck_.stopRunning();
    deck_.waitUntilStopped();
  }
  // Reads 0 s while the deck does not answer, instead of its last time code.
  double currentSeconds(const LabelRate&) override { return deck_.isConnected() ? deck_.currentTimeCode() : 0.0; }
  LabelRate rate(const LabelRate&) const override { return {deck_.framesPerSecond(), deck_.dropFrame()}; }

 private:
  SerialVTRController& deck_;
};

// The time code the digitizer gave with the latest frame.
class VideoDigitizerSource final : public TimeCodeSource {
 public:
  // Binds to the hub's `digitizerSeconds_` by reference, so every read returns whatever
  // `setDigitizerSeconds` stored last.
  explicit VideoDigitizerSource(const double& seconds) : seconds_(seconds) {}
  std::int32_t kind() const override { return kTimeCodeSourceVideoDigitizer; }
  double currentSeconds(const LabelRate&) override { return seconds_; }

 private:
  const double& seconds_;
};

// The reader box in its ASCII or binary protocol.
class ReaderBoxSource final : public TimeCodeSource {
 public:
  // Two instances share one box: `binary_` chooses both the reported kind and the protocol the box
  // is started in.
  ReaderBoxSource(AdrienneBoxController& box, bool binary) : box_(box), binary_(binary) {}
  std::int32_t kind() const override {
    return binary_ ? kTimeCodeSourceReaderBoxBinary : kTimeCodeSourceReaderBoxAscii;
  }
  bool start(bool) override { return box_.startRunningWithSerialPortName(serialPortName(), binary_); }
  void stop() override { box_.stopRunning(); }
  double currentSeconds(const LabelRate&) override { return box_.currentTimeCodeSeconds(); }
  LabelRate rate(const LabelRate&) const override { return {box_.framesPerSecond(), box_.dropFrame()}; }

 private:
  AdrienneBoxController& box_;
  bool binary_;
};

// LTC on an input channel of an audio device of the settings.
class AudioLtcSource final : public TimeCodeSource {
 public:
  AudioLtcSource(AudioLTCReader& reader, std::function<const RecordingSettings*()> settings)
      : reader_(reader), settings_(std::move(settings)) {}
  std::int32_t kind() const override { return kTimeCodeSourceAudioLtc; }
  // Here a negative device index counts as missing. At creation, with no named device and a
  // non-empty device list, both device and channel fall to 0, and a channel of -1 becomes 0. On a
  // later restart, any negative device or channel sets both to 0. With an empty list at creation,
  // the negative index is passed on and the reader's result decides.
  bool start(bool atCreation) override {
    const RecordingSettings* settings = settings_ ? settings_() : nullptr;
    const std::string name = settings && settings->timeCodeAudioDeviceName() ? *settings->timeCodeAudioDeviceName() : "";
    int device = reader_.deviceIndexWithName(name);
    int channel = settings ? settings->timeCodeAudioChannelIndex() : 0;
    if (atCreation) {
      // At creation a missing device means the first one, when there is any.
      if (device < 0 && !reader_.deviceNamesArray().empty()) device = channel = 0;
      if (channel == -1) channel = 0;
    } else if (device < 0 || channel < 0) {
      device = channel = 0;
    }
    return reader_.startWithDeviceAtIndex(device, channel);
  }
  void stop() override { reader_.stop(); }
  double currentSeconds(const LabelRate&) override { return reader_.currentTimeCodeSeconds(); }

 private:
  AudioLTCReader& reader_;
  std::function<const RecordingSettings*()> settings_;
};

// A reader that starts and stops itself and knows its rate and flag: the network time-code device
// and the local time-code server on the session bus.
template <class Reader, std::int32_t Kind>
class SelfTimedSource final : public TimeCodeSource {
 public:
  // The kind comes from the template argument, so one class serves both readers that report their
  // own rate and drop-frame flag.
  explicit SelfTimedSource(Reader& reader) : reader_(reader) {}
  std::int32_t kind() const override { return Kind; }
  bool start(bool) override { return reader_.start(); }
  void stop() override { reader_.stop(); }
  double currentSeconds(const LabelRate&) override { return reader_.currentTimeCodeSeconds(); }
  LabelRate rate(const LabelRate&) const override { return {reader_.framesPerSecond(), reader_.dropFrame()}; }

 private:
  Reader& reader_;
};
using NetworkDeviceSource = SelfTimedSource<TimecodeBuddyController, kTimeCodeSourceNetworkDevice>;
using LocalServerSource = SelfTimedSource<TimecodeBuddyServerController, kTimeCodeSourceLocalServer>;

// A kind outside the list: 0 s at the picture's rate.
class SilentSource final : public TimeCodeSource {
 public:
  std::int32_t kind() const override { return -1; }
  double currentSeconds(const LabelRate&) override { return 0.0; }
};

}  // namespace

// Frames are the truncated `fraction × rate`. For example, 1 s with fraction 0.5 at 29.97 drop
// frame gives 14 frames and 1 + 14/29.97 s; times the rate this is 43.97, which rounds to 44, and
// 44/29.97 is returned.
double computerClockSeconds(int hours, int minutes, int seconds, double fraction, double rate, bool dropFrame) {
  const int frames = static_cast<int>(fraction * rate);
  const double value = double(hours % 256) * 3600.0 + double(minutes % 256) * 60.0 + double(seconds % 256) +
                       double(frames % 256) / rate;
  // The clock's hours, minutes and seconds are not whole frames at a drop-frame rate: without this,
  // the label written into the movie and the seconds reported for it could name different frames.
  if (dropFrame && rate > 0 && std::isfinite(rate)) return std::round(value * rate) / rate;
  return value;
}

// The readers must all exist before the loop that fills `sources_`, since `makeSource`
// dereferences each reader pointer.
TimeCodeHub::TimeCodeHub(Options options)
    : clock_(std::move(options.clock)),
      settings_(std::move(options.settings)),
      dropFrameChanged_(std::move(options.dropFrameChanged)) {
  deck_ = std::make_unique<SerialVTRController>(static_cast<SerialVTRController_Delegate*>(this), clock_);
  deck_->setUseVITC(false);
  readerBox_ = std::make_unique<AdrienneBoxController>(clock_);
  audioReader_ = std::make_unique<AudioLTCReader>(options.audioDeviceWatcher, clock_);
  audioReader_->setDelegate(static_cast<AudioLTCReader_Delegate*>(this));
  networkDevice_ = std::make_unique<TimecodeBuddyController>(clock_);
  const auto defaults = platform::UserDefaults::standard();
  // The network device's ports come from the user defaults only here, once. Later changes go
  // through `networkDevice()`.
  networkDevice_->setUdpPortNumber(static_cast<std::int32_t>(defaults->integerForKey("TimeCodeBuddyUDPPortNumber")));
  networkDevice_->setTcpPortNumber(static_cast<std::int32_t>(defaults->integerForKey("TimeCodeBuddyTCPPortNumber")));
  localServer_ = std::make_unique<TimecodeBuddyServerController>();
  // One slot per index from 0 to 7. An index that matches no case in `makeSource` gets its own
  // `SilentSource`.
  for (std::size_t kind = 0; kind < sources_.size(); ++kind) sources_[kind] = makeSource(static_cast<std::int32_t>(kind));
  silent_ = std::make_unique<SilentSource>();
}

// Sources go first because they reference the readers. The hub then stops being the deck's and the
// audio reader's delegate before those readers are torn down.
TimeCodeHub::~TimeCodeHub() {
  for (auto& source : sources_) source.reset();
  deck_->setDelegate(nullptr);
  audioReader_->setDelegate(nullptr);
  deck_.reset();
  readerBox_.reset();
  audioReader_.reset();
  networkDevice_.reset();
  localServer_.reset();
}

std::unique_ptr<TimeCodeSource> TimeCodeHub::makeSource(std::int32_t kind) {
  switch (kind) {
    case kTimeCodeSourceComputerClock:
      return std::make_unique<ComputerClockSource>(*clock_);
    case kTimeCodeSourceSerialDeck:
      return std::make_unique<SerialDeckSource>(*deck_);
    case kTimeCodeSourceVideoDigitizer:
      return std::make_unique<VideoDigitizerSource>(digitizerSeconds_);
    case kTimeCodeSourceReaderBoxAscii:
      return std::make_unique<ReaderBoxSource>(*readerBox_, false);
    case kTimeCodeSourceReaderBoxBinary:
      return std::make_unique<ReaderBoxSource>(*readerBox_, true);
    case kTimeCodeSourceAudioLtc:
      return std::make_unique<AudioLtcSource>(*audioReader_, settings_);
    case kTimeCodeSourceNetworkDevice:
      return std::make_unique<NetworkDeviceSource>(*networkDevice_);
    case kTimeCodeSourceLocalServer:
      return std::make_unique<LocalServerSource>(*localServer_);
    default:
      return std::make_unique<SilentSource>();
  }
}

// Falls back to the computer clock both when no settings callback was given and when it returns
// null.
std::int32_t TimeCodeHub::kind() const {
  const RecordingSettings* settings = settings_ ? settings_() : nullptr;
  return settings ? settings->timeCodeSource() : kTimeCodeSourceComputerClock;
}

// A negative kind or one at or past the array's size, such as 9, reads from `silent_`.
TimeCodeSource& TimeCodeHub::source(std::int32_t kind) {
  if (kind >= 0 && static_cast<std::size_t>(kind) < sources_.size()) return *sources_[static_cast<std::size_t>(kind)];
  return *silent_;
}

void TimeCodeHub::startSelected(bool atCreation) {
  if (!selected().start(atCreation)) recordingLogf("Time-code source {} could not be started", kind());
}

void TimeCodeHub::stopSelected() { selected().stop(); }

// Stops the readers directly rather than through the sources, so readers that no selected source
// started are stopped too. Only a running deck is stopped and waited on until its port is free.
void TimeCodeHub::stopAll() {
  if (deck_->isRunning()) {
    deck_->stopRunning();
    deck_->waitUntilStopped();
  }
  readerBox_->stopRunning();
  audioReader_->stop();
  networkDevice_->stop();
  localServer_->stop();
}

void TimeCodeHub::dropFrameChangedTo(bool dropFrame) {
  if (dropFrameChanged_) dropFrameChanged_(dropFrame);
}

// Restarting with `atCreation` false sends a missing device or a negative channel to device 0,
// channel 0.
void TimeCodeHub::audioDevicesChanged() {
  if (kind() != kTimeCodeSourceAudioLtc) return;
  stopSelected();
  startSelected(false);
}

// Only the reader box and the audio reader are given the picture's rate. Without settings the
// drop-frame flag is false.
void TimeCodeHub::updateSettings(double pictureFramesPerSecond) {
  const RecordingSettings* settings = settings_ ? settings_() : nullptr;
  const bool drop = settings ? settings->dropFrame() : false;
  readerBox_->setFramesPerSecond(pictureFramesPerSecond);
  readerBox_->setDropFrame(drop);
  audioReader_->setFramesPerSecond(pictureFramesPerSecond);
  audioReader_->setDropFrame(drop);
}

// For example, a flag set at 25 fps returns false, and so does a flag set at 29.97 when that is
// not a drop-frame rate by `isDropFrameRate`. A rate of 0 or NaN passes the flag through
// unchanged. The log line is written once per hub, since nothing shown resets
// `ignoredDropFlagLogged_`.
bool TimeCodeHub::sourceDropFlag(bool dropFrame, double framesPerSecond) {
  // A rate not known yet (no frame captured) judges nothing.
  if (!dropFrame || !(framesPerSecond > 0) || TimingUtilities::isDropFrameRate(framesPerSecond)) return dropFrame;
  if (!ignoredDropFlagLogged_) {
    ignoredDropFlagLogged_ = true;
    recordingLogf("The time-code source reports drop frame at {:.3f} frames per second, where there is no drop-frame "
                  "counting: the flag is ignored.",
                  framesPerSecond);
  }
  return false;
}

// The stamp moves only when the seconds change, so the stop delay counts from the last change. For
// example, 10.0 s at 0 ns and again at 150 ms, while running and judged, returns `Stopped`.
// `lastSeconds_` starts at 0.1, so a first reading of 0.0 is stored but does not count as started.
// A backward jump is stored and reported as `Unchanged`. `running_` is never set here; the caller
// sets it with `setRunning`.
TimeCodeHub::Running TimeCodeHub::noteReading(double seconds, const LabelRate& rate, const TimeCodeRecord& record,
                                              std::int64_t nowNs, bool judge) {
  if (seconds == lastSeconds_)
    return nowNs - currentTimeCodeStampNs_ > kStoppedAfterNs && running_ && judge ? Running::Stopped : Running::Unchanged;
  const bool started = seconds > lastSeconds_ && !running_ && judge;
  currentTimeCodeStampNs_ = nowNs;
  lastSeconds_ = seconds;
  currentTimeCode_ = seconds;
  framesPerSecond_ = rate.framesPerSecond;
  dropFrame_ = rate.dropFrame;
  // The text is built from the record's time, not from `seconds`.
  currentTimeCodeString_ = TimingUtilities::stringWithTimeCodeTime(record.t, rate.dropFrame);
  return started ? Running::Started : Running::Unchanged;
}

}  // namespace capture
