/*
 * Reads linear time code from an audio input. The device list comes from an audio-device watcher
 * and is rebuilt on each change it reports. A start opens an ALSA input stream and runs a capture
 * thread that decodes one channel and stores each decoded label. The label, its seconds, string,
 * drop flag and time stamp sit under _currentTimeCodeAccessLock for readers on any thread. The
 * delegate sits in a Shared block, so notices queued for the main thread reach it only while the
 * reader exists.
 */
#include "recorder/timecode/audio_ltc_reader.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/run_loop.h"
#include "recorder/timecode/ltc_decoder.h"

// Reached by the notices queued for the main thread and by the capture thread; the delegate is
// cleared when the reader goes.
struct AudioLTCReader::Shared {
  std::mutex mutex;
  AudioLTCReader_Delegate* delegate = nullptr;  // under mutex
  bool dropFrame = false;                       // the flag the last notice reports, under mutex
};

// A null watcher falls back to the shared one. The list is built once before the observer is
// added, so it holds the devices present at construction without waiting for a change.
AudioLTCReader::AudioLTCReader(std::shared_ptr<platform::media::AudioDeviceWatcher> watcher,
                               std::shared_ptr<platform::Clock> clock)
    : _watcher(watcher ? std::move(watcher) : platform::media::AudioDeviceWatcher::shared()),
      _clock(std::move(clock)),
      _shared(std::make_shared<Shared>()) {
  updateDeviceList();
  _watcherId = _watcher->addObserver([this] { updateDeviceList(); });
}

AudioLTCReader::~AudioLTCReader() {
  // The delegate is cleared first, and timeCodeChanged is only called under the same mutex, so no
  // call reaches it once this returns. The stop() after that joins the capture thread.
  setDelegate(nullptr);
  _watcher->removeObserver(_watcherId);
  stop();
}

void AudioLTCReader::setDelegate(AudioLTCReader_Delegate* delegate) {
  std::lock_guard lock(_shared->mutex);
  _shared->delegate = delegate;
}

AudioLTCReader_Delegate* AudioLTCReader::delegate() const {
  std::lock_guard lock(_shared->mutex);
  return _shared->delegate;
}

void AudioLTCReader::setDropFrame(bool dropFrame) {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  _dropFrame = dropFrame;
}

bool AudioLTCReader::dropFrame() const {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  return _dropFrame;
}

std::vector<std::string> AudioLTCReader::deviceNamesArray() const {
  std::vector<std::string> names;
  for (const auto& d : _devicesArray) names.push_back(d.name);
  return names;
}

int AudioLTCReader::deviceIndexWithName(const std::string& name) const {
  // Gives -1 when no device has the name; with duplicate names the first one wins.
  for (std::size_t i = 0; i < _devicesArray.size(); ++i)
    if (_devicesArray[i].name == name) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> AudioLTCReader::channelNamesArrayForDeviceIndex(int index) const {
  // An index out of range gives an empty list rather than failing.
  if (index < 0 || static_cast<std::size_t>(index) >= _devicesArray.size()) return {};
  return _devicesArray[static_cast<std::size_t>(index)].inputs;
}

void AudioLTCReader::updateDeviceList() {
  _devicesArray.clear();
  for (const auto& d : _watcher->devices()) {
    // Devices with no input channels or no name are left out, so indices here count only usable
    // inputs.
    if (d.inputChannels == 0 || d.name.empty()) continue;
    // For example, a device with 2 input channels lists "Input 1 / Channel 1" and "Input 1 /
    // Channel 2".
    Device device{d.id, d.name, {}, d.inputChannels, d.outputChannels};
    // ALSA devices have one input stream.
    for (std::uint32_t c = 1; c <= d.inputChannels; ++c) device.inputs.push_back(fmt::format("Input 1 / Channel {}", c));
    _devicesArray.push_back(std::move(device));
  }
  // The delegate is read under the mutex but called outside it.
  if (AudioLTCReader_Delegate* d = delegate()) d->deviceListChanged();
}

bool AudioLTCReader::startWithDeviceAtIndex(int deviceIndex, int channelIndex) {
  // Any running capture is joined first, so only one capture thread reads at a time.
  stop();
  std::string id = "default";
  std::uint32_t channels = 2;
  // Index -1 selects the "default" device with two channels; any other index outside the list
  // fails the start.
  if (deviceIndex >= 0 && static_cast<std::size_t>(deviceIndex) < _devicesArray.size()) {
    id = _devicesArray[static_cast<std::size_t>(deviceIndex)].id;
    channels = _devicesArray[static_cast<std::size_t>(deviceIndex)].inputChannels;
  } else if (deviceIndex != -1) {
    platform::writeToLogf("Audio time-code device {} is not in the list of {} devices", deviceIndex,
                          _devicesArray.size());
    return false;
  }
  // A negative channel becomes the first. For example, channelIndex 2 on a 2-channel device fails,
  // and the log names channel 3.
  if (channelIndex < 0) channelIndex = 0;
  if (static_cast<std::uint32_t>(channelIndex) >= channels) {
    platform::writeToLogf("Audio time-code channel {} is not one of the device's {} channels", channelIndex + 1,
                          channels);
    return false;
  }
  // Opened here, so that a device that cannot be opened fails the start.
  auto stream = std::make_shared<platform::media::ALSAInputStream>();
  std::string error;
  if (!stream->open(id, channels, kSampleRate, &error)) {
    platform::writeToLogf("Could not open the audio time-code device {} ({})", id, error);
    return false;
  }
  // Cleared only after the stream opened, so a failed start leaves the flag as stop() set it.
  _mustStop.store(false);
  // The lambda holds its own reference to the stream, which keeps the stream alive for as long as
  // the thread runs.
  _capture = std::thread([this, stream, channelIndex] {
    LTCDecoder decoder;
    const std::uint32_t channels = stream->channels();
    const std::uint32_t frames = stream->periodFrames();
    // One period of interleaved samples, frames × channels values.
    std::vector<std::int16_t> block(static_cast<std::size_t>(frames) * channels);
    LTCDecoder::Frame decoded[8];
    while (!_mustStop.load()) {
      const long n = stream->read(block.data(), frames, 100);  // bounded, so that stop() is heard
      if (n == platform::media::ALSAInputStream::kOverrun) {
        platform::writeToLog("Audio time-code input overrun");
        continue;
      }
      // Any other negative result ends the thread, which stays joinable until the next stop()
      // joins it.
      if (n < 0) {
        platform::writeToLogf("Audio time-code input failed (err = {})", n);
        break;
      }
      // Only what was read is decoded.
      const std::size_t count = decoder.decode(block.data() + channelIndex, static_cast<std::size_t>(n), channels,
                                               decoded, std::size(decoded));
      // The decoder is given the block offset by channelIndex and the channel count, and has room
      // for at most eight frames per block.
      for (std::size_t i = 0; i < count; ++i)
        setCurrentSMPTETimeCode(decoded[i].label, decoded[i].dropBit, decoded[i].completedByOne);
    }
  });
  return true;
}

void AudioLTCReader::stop() {
  // The thread sees the flag after its current read, which is bounded, and the join waits for it
  // to end.
  _mustStop.store(true);
  if (_capture.joinable()) _capture.join();
}

void AudioLTCReader::setCurrentSMPTETimeCode(TimeCodeTime label, bool dropFromSignal, bool completedByOne) {
  const double rate = _framesPerSecond.load();
  // A frame cut short by a one bit carries its drop flag only at rates that can drop frames.
  const bool wholeRate = std::isfinite(rate) && rate == std::floor(rate);
  // Traced: at 25 fps with completedByOne set, drop is false whatever the signal says. At 29.97
  // (not whole) or at 30 and 60, the signal's drop bit is kept.
  const bool drop = completedByOne && wholeRate && rate != 30.0 && rate != 60.0 ? false : dropFromSignal;
  bool changed;
  {
    std::lock_guard lock(_currentTimeCodeAccessLock);
    // The comparison uses the stored flag, which setDropFrame also writes, so a manual setting
    // that matches the signal raises no notice.
    changed = drop != _dropFrame;
    _dropFrame = drop;
    _currentTimeCode = label;
    _currentTimeCodeSeconds = TimingUtilities::secondsWithTimeCodeTime(label, rate, drop);
    _currentTimeCodeString = TimingUtilities::stringWithTimeCodeTime(label, drop);
    _lastTimeCodeChangeTimeStamp = _clock->wallNow() - std::chrono::milliseconds(4);
  }
  if (changed) {
    // The notice holds only a weak pointer, so one that runs after the reader is gone does
    // nothing. The delegate is copied under the mutex and called outside it.
    platform::performOnMainThread([weak = std::weak_ptr<Shared>(_shared), drop] {
      auto shared = weak.lock();
      if (!shared) return;
      AudioLTCReader_Delegate* d;
      {
        std::lock_guard lock(shared->mutex);
        d = shared->delegate;
      }
      if (d) d->dropFrameChangedTo(drop);
    });
  }
  // Under the lock, so that a delegate being cleared is never called after.
  std::lock_guard lock(_shared->mutex);
  // This runs on the capture thread, once for every decoded frame.
  if (_shared->delegate) _shared->delegate->timeCodeChanged();
}

// Each getter copies one field under the lock the capture thread writes with. Separate calls for
// the label, seconds and string may therefore return values from different frames.
TimeCodeSeconds AudioLTCReader::currentTimeCodeSeconds() const {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  return _currentTimeCodeSeconds;
}

std::string AudioLTCReader::currentTimeCodeString() const {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  return _currentTimeCodeString;
}

TimeCodeTime AudioLTCReader::currentTimeCode() const {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  return _currentTimeCode;
}

std::optional<std::chrono::system_clock::time_point> AudioLTCReader::lastTimeCodeChangeTimeStamp() const {
  std::lock_guard lock(_currentTimeCodeAccessLock);
  return _lastTimeCodeChangeTimeStamp;
}
