// ALSA audio input tested for real: ffmpeg plays a tone into PulseAudio's null sink, our ALSA
// device captures the sink's monitor through ALSA's pulse plug-in, and the level we measure
// agrees with ffmpeg's astats on the same tone.
#include "platform/media/alsa_device.h"
#include "platform/media/grabber.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace platform::media;

namespace {

bool pulseRunning() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !*server) return false;
  return testsupport::runProgram("pactl", {"info"}, 5000).exitCode == 0;
}

// A stereo tone (the same sine on both channels), so that no channel mixing alters its level.
const char* kTone = "sine=frequency=1000:sample_rate=48000:duration=3,pan=stereo|c0=c0|c1=c0";

}  // namespace

TEST(ALSAInput, ToneThroughPulseLevelAgreesWithAstats) {
  if (!pulseRunning())
    GTEST_SKIP() << "No PulseAudio service (scripts/services.d/pulseaudio.sh starts one): ALSA capture not tested";
  ASSERT_TRUE(testsupport::haveProgram("ffmpeg"));

  GrabberOptions options;
  options.useV4L2 = false;
  auto grabber = Grabber::create(options);
  ASSERT_TRUE(grabber);
  const auto devices = grabber->audioDevices();
  ASSERT_GE(devices.size(), 2u);
  EXPECT_TRUE(devices.back().isTestPattern);  // the test pattern comes last
  const std::string uid = std::string(kALSAPrefix) + "pulse";
  ASSERT_TRUE(std::any_of(devices.begin(), devices.end(), [&](const DeviceInfo& d) { return d.uid == uid; }));

  Channel* c = nullptr;
  ASSERT_EQ(grabber->newChannel(kSoundChannelType, &c), status::ok);
  auto* a = static_cast<AudioChannel*>(c);
  ASSERT_EQ(a->selectDevice(uid), status::ok);
  a->setUsage(usage::record);
  const auto format = linearPCM(48000, 2, 16, false);
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, sizeof format, &format), status::ok);
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, sizeof format, &format), status::ok);

  std::vector<std::int16_t> captured;
  std::int64_t expectedTime = 0;
  grabber->setDataCallback([&](Channel&, const std::uint8_t* data, std::size_t size, std::int64_t time) {
    EXPECT_EQ(time, expectedTime);
    expectedTime += std::int64_t(size / 4);
    const auto* s = reinterpret_cast<const std::int16_t*>(data);
    captured.insert(captured.end(), s, s + size / 2);
    return std::int16_t(0);
  });
  ASSERT_EQ(grabber->startRecord(), status::ok);

  testsupport::ProcessResult play;
  std::atomic<bool> played{false};
  std::thread player([&] {
    play = testsupport::runProgram("ffmpeg", {"-hide_banner", "-nostats", "-re", "-f", "lavfi", "-i", kTone, "-f", "pulse",
                                              "-buffer_duration", "100", "-device", "lumaphore_null", "lumaphore test tone"},
                                   30000);
    played = true;
  });
  // Capture until the player is done (it may start late on a busy machine), and a little after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  auto after = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < std::min(deadline, after)) {
    EXPECT_EQ(grabber->idle(), 0);
    if (played && after == std::chrono::steady_clock::time_point::max())
      after = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  player.join();
  grabber->stop();
  ASSERT_EQ(play.exitCode, 0) << play.err;

  // The steady part of the tone: from 0.5 s after it starts to 0.5 s before it ends.
  const std::size_t frames = captured.size() / 2;
  std::size_t first = frames, last = 0;
  for (std::size_t i = 0; i < frames; ++i)
    if (std::abs(captured[2 * i]) > 200) {
      first = std::min(first, i);
      last = i;
    }
  ASSERT_LT(first, last);
  ASSERT_GT(last - first, 48000u * 2) << "the tone did not come through";
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = first + 24000; i < last - 24000; ++i, ++n) {
    const double x = captured[2 * i] / 32768.0;
    sum += x * x;
  }
  const double ours = 10 * std::log10(sum / double(n));

  auto stats = testsupport::runProgram("ffmpeg", {"-hide_banner", "-nostats", "-f", "lavfi", "-i", kTone, "-af",
                                                  "astats=measure_overall=RMS_level", "-f", "null", "-"});
  ASSERT_EQ(stats.exitCode, 0) << stats.err;
  std::smatch m;
  const std::regex rms(R"(Overall[\s\S]*?RMS level dB: (-?[0-9.]+))");
  ASSERT_TRUE(std::regex_search(stats.err, m, rms)) << stats.err;
  const double theirs = std::stod(m[1]);
  EXPECT_NEAR(ours, theirs, 0.5) << "ours " << ours << " dB, astats " << theirs << " dB";
}
