// The engine's outside time-code sources: the per-frame reading of a reader box on a
// pseudo-terminal, the settings it gives the reader box and the audio reader, and the audio
// source started again on the settings' device when the device list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_rig.h"
#include "peers/readerbox/reader_box_simulator.h"
#include "platform/media/audio_device_watcher.h"
#include "platform/serial/serial_port.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using platform::media::ALSAInputDevice;
using platform::media::AudioDeviceWatcher;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents();
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

class EngineSources : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<enginetest::LogCatcher>();
    platform::setLogSink(log);
  }
  void TearDown() override {
    engine.reset();
    platform::setLogSink(nullptr);
  }
  void make(std::int32_t source, std::shared_ptr<AudioDeviceWatcher> watcher = nullptr) {
    controller.recordingSettings.setTimeCodeSource(source);
    clock = std::make_shared<platform::media::VirtualClock>();
    capture::SeqGrabOptions options;
    options.grabber.clock = clock;
    options.grabber.useALSA = false;
    options.grabber.useV4L2 = false;
    options.startIdleTimer = false;
    options.audioDeviceWatcher = std::move(watcher);
    engine = capture::SeqGrab::create(&controller, options);
    ASSERT_TRUE(engine);
  }

  std::shared_ptr<enginetest::LogCatcher> log;
  enginetest::Controller controller;
  std::shared_ptr<platform::media::VirtualClock> clock;
  std::unique_ptr<capture::SeqGrab> engine;
};

}  // namespace

TEST_F(EngineSources, ReaderBoxGivesTheFrameItsTimeCodeAtTheEnginesRate) {
  const std::string folder = testsupport::makeTempDir("ports");
  platform::serial::setExtraPortFolder(folder);
  peers::ReaderBoxSimulator box;
  ASSERT_TRUE(box.offerAs(folder, "Reader Box"));
  platform::UserDefaults::standard()->setString("Serial Port Name", "Reader Box");
  make(capture::kTimeCodeSourceReaderBoxBinary);
  ASSERT_TRUE(engine->readerBoxController()->isRunning());

  // The reader box takes the video's rate and the settings' drop-frame flag.
  engine->setVideoFramesPerSecond(29.97);
  controller.recordingSettings.setDropFrame(true);
  engine->updateTimeCodeSettings();
  EXPECT_EQ(engine->readerBoxController()->framesPerSecond(), 29.97);
  EXPECT_TRUE(engine->readerBoxController()->dropFrame());
  EXPECT_EQ(engine->audioLTCReader()->framesPerSecond(), 29.97);
  EXPECT_TRUE(engine->audioLTCReader()->dropFrame());

  box.write(peers::ReaderBoxSimulator::packet(peers::ReaderBoxSimulator::Protocol::Binary, 10, 0, 0, 5));
  ASSERT_TRUE(waitUntil([&] { return engine->readerBoxController()->currentTimeCodeString() == "10:00:00;05"; }));
  const double seconds = engine->getTimeCode(0);
  EXPECT_DOUBLE_EQ(seconds, TimingUtilities::secondsWithTimeCodeTime({10, 0, 0, 5}, 29.97, true));
  EXPECT_EQ(engine->currentTimeCodeString(), "10:00:00;05");
  EXPECT_TRUE(engine->timeCodeDropFrame());

  // Another source: the box's port is free again at once.
  engine->stopCurrentTimeCodeSource();
  EXPECT_FALSE(engine->readerBoxController()->isRunning());
  platform::serial::SerialPort port;
  EXPECT_TRUE(port.open("Reader Box", platform::serial::LineSettings{}));
  platform::serial::setExtraPortFolder("");
}

TEST_F(EngineSources, AudioSourceStartsAgainWhenTheDeviceListChanges) {
  std::mutex mutex;
  std::vector<ALSAInputDevice> list = {{"hw:98", "Other Interface", 2, 2}};
  std::atomic<int> listed{0};  // enumerations made
  auto watcher = std::make_shared<AudioDeviceWatcher>(
      [&] {
        std::lock_guard lock(mutex);
        ++listed;
        return list;
      },
      20ms, "");
  controller.recordingSettings.setTimeCodeAudioDeviceName("Desk Interface");
  controller.recordingSettings.setTimeCodeAudioChannelIndex(1);
  make(capture::kTimeCodeSourceAudioLtc, watcher);
  // At creation a device that is not listed means the first one (these devices do not open).
  EXPECT_TRUE(log->has("Could not open the audio time-code device hw:98"));
  {
    std::lock_guard lock(mutex);
    list.push_back({"hw:99", "Desk Interface", 2, 0});
  }
  ASSERT_TRUE(waitUntil([&] { return log->has("Could not open the audio time-code device hw:99"); }));

  // With another source selected a change of the audio devices restarts nothing.
  engine->stopCurrentTimeCodeSource();
  controller.recordingSettings.setTimeCodeSource(capture::kTimeCodeSourceComputerClock);
  const std::size_t lines = [&] {
    std::lock_guard lock(log->mutex);
    return log->lines.size();
  }();
  {
    std::lock_guard lock(mutex);
    list.pop_back();
  }
  ASSERT_TRUE(waitUntil([&] { return engine->audioLTCReader()->deviceNamesArray().size() == 1; }));
  // Several enumerations of the same list later, and the notices of the change run.
  const int seen = listed.load();
  ASSERT_TRUE(waitUntil([&] { return listed.load() > seen + 3; }));
  QCoreApplication::processEvents();
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->lines.size(), lines);
}
