// The audio time-code reader: its device list from a device watcher driven by the test's own
// enumerator, the start's refusals, and libltc's time code played into PulseAudio's null sink and
// read back through ALSA, frame by frame.
#include "recorder/timecode/audio_ltc_reader.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "deck_test_support.h"
#include "peers/ltc/ltc_signal.h"
#include "support/test_support.h"

using decktest::KeptLog;
using decktest::waitUntil;
using platform::media::ALSAInputDevice;
using platform::media::AudioDeviceWatcher;
using namespace std::chrono_literals;

namespace {

struct Recorder : AudioLTCReader_Delegate {
  int listChanges = 0;
  std::vector<bool> dropChanges;
  std::mutex mutex;
  std::vector<TimeCodeTime> labels;  // written on the capture thread
  AudioLTCReader* reader = nullptr;
  void deviceListChanged() override { ++listChanges; }
  void dropFrameChangedTo(bool drop) override { dropChanges.push_back(drop); }
  void timeCodeChanged() override {
    std::lock_guard lock(mutex);
    labels.push_back(reader->currentTimeCode());
  }
  std::vector<TimeCodeTime> taken() {
    std::lock_guard lock(mutex);
    return labels;
  }
};

// A list the test changes, seen by a watcher that looks every 20 ms.
struct ScriptedDevices {
  std::mutex mutex;
  std::vector<ALSAInputDevice> list;
  std::atomic<int> asked{0};
  void set(std::vector<ALSAInputDevice> l) {
    std::lock_guard lock(mutex);
    list = std::move(l);
  }
  AudioDeviceWatcher::Enumerator enumerator() {
    return [this] {
      ++asked;
      std::lock_guard lock(mutex);
      return list;
    };
  }
};

bool pulseRunning() {
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server && testsupport::runProgram("pactl", {"info"}, 5000).exitCode == 0;
}

}  // namespace

TEST(AudioLTCReader, DeviceListFollowsRealChangesOnly) {
  auto log = std::make_shared<KeptLog>();
  platform::setLogSink(log);
  ScriptedDevices devices;
  devices.set({{"hw:0", "Desk Interface", 4, 4}, {"hw:1", "Speakers", 0, 2}, {"hw:2", "Camera Mic", 1, 0}});
  auto watcher = std::make_shared<AudioDeviceWatcher>(devices.enumerator(), 20ms, "");
  AudioLTCReader reader(watcher);
  Recorder delegate;
  reader.setDelegate(&delegate);

  // Devices without inputs are left out; channel names by the input stream and channel.
  EXPECT_EQ(reader.deviceNamesArray(), (std::vector<std::string>{"Desk Interface", "Camera Mic"}));
  EXPECT_EQ(reader.channelNamesArrayForDeviceIndex(0),
            (std::vector<std::string>{"Input 1 / Channel 1", "Input 1 / Channel 2", "Input 1 / Channel 3",
                                      "Input 1 / Channel 4"}));
  EXPECT_EQ(reader.deviceIndexWithName("Camera Mic"), 1);
  EXPECT_EQ(reader.deviceIndexWithName("Speakers"), -1);
  EXPECT_TRUE(reader.channelNamesArrayForDeviceIndex(-1).empty());
  EXPECT_TRUE(reader.channelNamesArrayForDeviceIndex(2).empty());

  // The watcher enumerates again and again; only a change reaches the delegate, once.
  const int before = devices.asked.load();
  ASSERT_TRUE(waitUntil([&] { return devices.asked.load() > before + 5; }));
  EXPECT_EQ(delegate.listChanges, 0);
  devices.set({{"hw:2", "Camera Mic", 1, 0}});
  ASSERT_TRUE(waitUntil([&] { return delegate.listChanges == 1; }));
  // Several enumerations of the same list later, and their notices run: still the one change.
  const int seen = devices.asked.load();
  ASSERT_TRUE(waitUntil([&] { return devices.asked.load() > seen + 3; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.listChanges, 1);
  EXPECT_EQ(reader.deviceNamesArray(), (std::vector<std::string>{"Camera Mic"}));

  // A device or channel outside the list fails the start cleanly.
  struct Case {
    int device, channel;
    const char* line;
  } cases[] = {
      {1, 0, "Audio time-code device 1 is not in the list of 1 devices"},
      {-2, 0, "Audio time-code device -2 is not in the list of 1 devices"},
      {0, 1, "Audio time-code channel 2 is not one of the device's 1 channels"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(reader.startWithDeviceAtIndex(c.device, c.channel));
    EXPECT_FALSE(reader.isRunning());
    EXPECT_EQ(log->count(c.line), 1) << c.line;
  }
  devices.set({});
  ASSERT_TRUE(waitUntil([&] { return delegate.listChanges == 2; }));
  EXPECT_FALSE(reader.startWithDeviceAtIndex(0, 0));
  reader.setDelegate(nullptr);
  platform::setLogSink(nullptr);
}

TEST(AudioLTCReader, WatcherLooksAgainWhenTheDeviceFolderChanges) {
  const std::string folder = testsupport::makeTempDir("snd");
  ScriptedDevices devices;
  auto watcher = std::make_shared<AudioDeviceWatcher>(devices.enumerator(), std::chrono::hours(1), folder);
  int changes = 0;
  watcher->addObserver([&] { ++changes; });
  devices.set({{"hw:3", "New Card", 2, 2}});
  // Nothing looks for an hour, unless the folder changes.
  std::ofstream(folder + "/pcmC3D0c") << "";
  ASSERT_TRUE(waitUntil([&] { return changes == 1; }));
  EXPECT_EQ(watcher->devices().size(), 1u);
}

TEST(AudioLTCReader, TimeCodeThroughALSA) {
  if (!pulseRunning())
    GTEST_SKIP() << "No PulseAudio service (scripts/services.d/pulseaudio.sh starts one): LTC through ALSA not tested";
  const std::string generator = testsupport::binaryDir() + "/tests/peers/ltc/ltc_generator";
  AudioLTCReader reader;  // the program's own watcher, on ALSA
  const int device = [&] {
    for (std::size_t i = 0; i < reader.devices().size(); ++i)
      if (reader.devices()[i].id == "pulse") return static_cast<int>(i);
    return -1;
  }();
  ASSERT_GE(device, 0) << "ALSA's pulse device is not listed";
  Recorder delegate;
  delegate.reader = &reader;
  reader.setDelegate(&delegate);

  struct Case {
    const char* fps;
    double rate;
    const char* start;
    bool drop;
  } cases[] = {{"25", 25, "10:00:00:00", false}, {"29.97", 29.97, "00:00:58:00", true}};
  for (const auto& c : cases) {
    reader.setFramesPerSecond(c.rate);
    ASSERT_TRUE(reader.startWithDeviceAtIndex(device, 0));
    const std::string raw = testsupport::makeTempDir("ltc") + "/ltc.raw";
    auto made = testsupport::runProgram("sh", {"-c", generator + " --fps " + c.fps + " --start " + c.start +
                                                         " --seconds 4 --channels 2 --labels > '" + raw + "'"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The labels encoded, one a line.
    std::vector<std::string> encoded;
    for (std::size_t at = 0; at < made.err.size();) {
      const std::size_t end = made.err.find('\n', at);
      encoded.push_back(made.err.substr(at, end - at));
      at = end == std::string::npos ? made.err.size() : end + 1;
    }
    auto played = testsupport::runProgram(
        "ffmpeg", {"-hide_banner", "-nostats", "-re", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", raw, "-f",
                   "pulse", "-buffer_duration", "100", "-device", "lumaphore_null", "lumaphore ltc"},
        60000);
    ASSERT_EQ(played.exitCode, 0) << played.err;
    waitUntil([] { return false; }, 500ms);
    reader.stop();
    const auto labels = delegate.taken();
    // Every frame decoded is one that was encoded, in order, none twice and none wrong. A loaded
    // machine may make the sound server skip a moment, which loses the frames it cuts (and the one
    // after each cut, which has no sync word before it): how many arrive is the machine's, not the
    // decoder's, so no share is asked for.
    ASSERT_FALSE(labels.empty()) << c.fps << ": nothing decoded";
    std::size_t next = 0, followers = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const std::string text = TimingUtilities::stringWithTimeCodeTime(labels[i], c.drop);
      const auto at = std::find(encoded.begin() + static_cast<std::ptrdiff_t>(next), encoded.end(), text);
      ASSERT_NE(at, encoded.end()) << text << " was not encoded after " << (next ? encoded[next - 1] : "the start");
      const std::size_t index = static_cast<std::size_t>(at - encoded.begin());
      followers += i > 0 && index == next;
      next = index + 1;
    }
    // Frames that arrive back to back decode back to back: the decoder skips none of them.
    EXPECT_GT(followers, 0u) << c.fps << ": no frame decoded right after the one before (" << labels.size()
                             << " of " << encoded.size() << " decoded)";
    EXPECT_EQ(reader.dropFrame(), c.drop);
    EXPECT_EQ(reader.currentTimeCodeString(), TimingUtilities::stringWithTimeCodeTime(labels.back(), c.drop));
    std::lock_guard lock(delegate.mutex);
    delegate.labels.clear();
  }
  // The flag the signal carries reached the main thread when it changed.
  ASSERT_TRUE(waitUntil([&] { return !delegate.dropChanges.empty(); }));
  EXPECT_EQ(delegate.dropChanges, std::vector<bool>{true});
  reader.setDelegate(nullptr);
}
