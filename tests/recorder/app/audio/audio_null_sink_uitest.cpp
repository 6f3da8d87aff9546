// Audio through PulseAudio's null sink, captured by our ALSA input from the sink's monitor:
// sines peaking at -6 dBFS and 0 dBFS and a clipped one, whose peak and average levels agree with
// ffmpeg's astats over the very samples they were measured on, and light the strip's clip lamp
// exactly when they reach full scale; play-through of the input on an ALSA playback device; and
// the panel choosing the device, its rate and sample size and a gain for a take. Skipped when no
// PulseAudio service runs (scripts/services.d/pulseaudio.sh starts one).
#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "audio_panel_harness.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/alsa_device.h"
#include "platform/media/grabber.h"
#include "platform/media/test_pattern.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/app/audio/metering_view.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"
#include "recorder/capture/buffers/circular_video_buffer.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/engine/seq_grab.h"
#include "recorder/capture/engine/sg_audio.h"
#include "recorder/capture/engine/sg_video.h"

namespace media = platform::media;
namespace prop = platform::media::prop;
using Clock = std::chrono::steady_clock;

namespace {

// True only when PULSE_SERVER is set to a non-empty value and `pactl info` exits with 0 within 5
// s; an unset or empty variable short-circuits, so pactl is never run.
bool pulseRunning() {
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server && testsupport::runProgram("pactl", {"info"}, 5000).exitCode == 0;
}

// The ALSA device UID of the pulse plug-in, built on the ALSA prefix; the tests record from it and
// offer it as the preview device.
const std::string kPulse = std::string(media::kALSAPrefix) + "pulse";

// Plays a 1 kHz stereo sine of the given amplitude (1 = full scale; above it clips) into the
// null sink for `seconds`, on a thread of its own.
class Player {
 public:
  // Both channels get the same expression, e.g. amplitude 0.5 gives "0.5*sin(2*PI*1000*t)" at
  // 48000 Hz for d seconds; -re makes ffmpeg feed the samples at real-time speed, so playing lasts
  // about `seconds`.
  Player(const std::string& sink, double amplitude, double seconds) {
    const std::string wave = fmt::format("{}*sin(2*PI*1000*t)", amplitude);
    const std::string source = fmt::format("aevalsrc=exprs={}|{}:s=48000:d={}", wave, wave, seconds);
    // The thread captures `this` and writes result_ and done_, so a Player must stay where it is
    // until joined; the destructor does that join.
    thread_ = std::thread([this, source, sink] {
      result_ = testsupport::runProgram("ffmpeg", {"-hide_banner", "-nostats", "-re", "-f", "lavfi", "-i", source,
                                                   "-c:a", "pcm_s16le", "-f", "pulse", "-buffer_duration", "100",
                                                   "-device", sink, "lumaphore test sine"},
                                        60000);
      // Set only after result_ has been assigned, so a poller that sees done() true knows the run
      // has finished; result_ itself is still read through join().
      done_ = true;
    });
  }
  ~Player() { join(); }
  bool done() const { return done_; }
  // Safe to call repeatedly: once joined, the thread is no longer joinable, and each later call
  // returns the same stored result.
  const testsupport::ProcessResult& join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  testsupport::ProcessResult result_;
};

class NullSinkTest : public ::testing::Test {
 protected:
  // Both skips come before any module is loaded; the module must exist before PULSE_SINK and
  // PULSE_SOURCE name it and its monitor.
  void SetUp() override {
    if (!pulseRunning()) GTEST_SKIP() << "No PulseAudio service: audio through the null sink not tested";
    if (!testsupport::haveProgram("ffmpeg") || !testsupport::haveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    // A null sink of this test's own, so that nothing else played meanwhile reaches its monitor;
    // ALSA's pulse plug-in plays to it and captures from its monitor.
    sink = "lumaphore_panel_" + std::to_string(::getpid());
    // The sink's rate, sample format and channel count match the stream format that the first test
    // sets on the capture channel.
    const auto loaded = testsupport::runProgram(
        "pactl", {"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000", "format=s16le", "channels=2"},
        10000);
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    // pactl prints the new module's index followed by a newline; trailing whitespace is trimmed so
    // TearDown can pass the index to unload-module.
    module = loaded.out;
    while (!module.empty() && std::isspace(static_cast<unsigned char>(module.back()))) module.pop_back();
    ::setenv("PULSE_SINK", sink.c_str(), 1);
    ::setenv("PULSE_SOURCE", (sink + ".monitor").c_str(), 1);
    // Alerts raised while a test runs go to this scripted presenter instead; TearDown installs
    // nullptr again.
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
  }
  // Runs after a skip in SetUp too; the module is then empty, so nothing is unloaded, and
  // unsetting variables that were never set is harmless.
  void TearDown() override {
    platform::setAlertPresenter(nullptr);
    if (!module.empty()) testsupport::runProgram("pactl", {"unload-module", module}, 10000);
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
  }
  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  // The sink name carries the process id, so test processes running side by side each get their
  // own sink.
  std::string sink, module;
};

// A grabber with ALSA's devices and the test pattern, and a new audio channel on one device.
std::unique_ptr<media::Grabber> alsaGrabber() {
  media::GrabberOptions options;
  options.useV4L2 = false;
  auto grabber = media::Grabber::create(options);
  EXPECT_TRUE(grabber);
  return grabber;
}
// Returns nullptr when the sound channel cannot be made or the device cannot be selected; the
// static_cast relies on a channel of the sound type being an AudioChannel.
media::AudioChannel* audioChannelOn(media::Grabber& grabber, const std::string& uid) {
  media::Channel* c = nullptr;
  if (grabber.newChannel(media::kSoundChannelType, &c) != 0) return nullptr;
  auto* a = static_cast<media::AudioChannel*>(c);
  return a->selectDevice(uid) == 0 ? a : nullptr;
}

// One measurement: the block the channel last metered in an idle, and its levels.
struct Window {
  // A copy of the bytes that the data callback delivered last during one idle; average and peak
  // are channel 0's levels in dB, read right after that idle.
  std::vector<std::uint8_t> block;
  float average = 0, peak = 0;
};

}  // namespace

TEST_F(NullSinkTest, SineLevelsAgreeWithAstatsAndLightTheLampAtFullScale) {
  auto grabber = alsaGrabber();
  media::AudioChannel* a = audioChannelOn(*grabber, kPulse);
  ASSERT_TRUE(a);
  a->setUsage(media::usage::record);
  // 48 kHz, two channels, 16-bit, the same layout that astats is told about for each window's raw
  // file, so both sides read the bytes alike.
  const auto format = media::linearPCM(48000, 2, 16, false);
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, sizeof format, &format), 0);
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, sizeof format, &format), 0);
  const std::uint8_t on = 1;
  // Turned on so that the averagePowerLevels and peakHoldLevels reads in the loop return levels.
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &on), 0);
  std::vector<std::uint8_t> lastBlock;
  // Each delivery overwrites the copy, so after an idle only the last block of that idle remains.
  grabber->setDataCallback([&](media::Channel&, const std::uint8_t* data, std::size_t size, std::int64_t) {
    lastBlock.assign(data, data + size);
    return std::int16_t(0);
  });
  const std::string folder = testsupport::makeTempDir("sines");

  struct Case {
    const char* name;
    double amplitude;
    // A sine's RMS is its peak less 3.01 dB: amplitude 0.5 peaks at 20·log10(0.5) = -6.02 and
    // averages -9.03. Clipped at amplitude 2, two thirds of each cycle sit at full scale and the
    // rest follows the sine, giving a mean square of about 0.78, or -1.07 dB.
    double peakDb, rmsDb;  // what a 16-bit sine of that amplitude measures
    bool lamp;
  } cases[] = {
      {"-6 dBFS", 0.5, -6.02, -9.03, false},
      {"0 dBFS", 1.0, 0.0, -3.01, true},
      {"clipping", 2.0, 0.0, -1.07, true},
  };
  // Recording starts and stops for each case, so every case's windows come from its own sine only.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(grabber->startRecord(), 0);
    std::vector<Window> windows;
    {
      Player player(sink, k.amplitude, 3.0);
      const auto deadline = Clock::now() + std::chrono::seconds(40);
      // Polls until the player finishes, with a 40 s limit; clearing lastBlock first means a
      // window is kept only when this idle delivered new data.
      while (!player.done() && Clock::now() < deadline) {
        lastBlock.clear();
        grabber->idle();
        float average[2], peak[2];
        std::size_t used = 0;
        // Keeps only windows whose peak is within 1 dB of the expected one (above -7.02 for the -6
        // dBFS case), which drops the silence before and after the sine.
        if (!lastBlock.empty() &&
            a->getProperty(prop::classRecordDevice, prop::averagePowerLevels, sizeof average, average, &used) == 0 &&
            a->getProperty(prop::classRecordDevice, prop::peakHoldLevels, sizeof peak, peak, &used) == 0 &&
            peak[0] > k.peakDb - 1.0)
          windows.push_back({lastBlock, average[0], peak[0]});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The second join() in the message finds the thread already joined and returns the same
      // result.
      ASSERT_EQ(player.join().exitCode, 0) << player.join().err;
    }
    grabber->stop();
    // Windows from the steady middle of the sine.
    ASSERT_GE(windows.size(), 12u) << "the sine did not come through";
    app::HorizontalMeteringView meter;
    meter.resize(100, 14);
    meter.setHasClipIndicator(true);
    // Six windows around the middle, e.g. 20 windows gives indices 7 to 12; the 12-window minimum
    // keeps the start index non-negative.
    for (std::size_t i = windows.size() / 2 - 3; i < windows.size() / 2 + 3; ++i) {
      const Window& w = windows[i];
      // Each window overwrites the same file, which astats reads as raw s16le stereo at 48 kHz, so
      // it measures exactly the bytes the channel metered.
      const std::string raw = folder + "/window.raw";
      std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(w.block.data()),
                                                 std::streamsize(w.block.size()));
      const auto theirs = audiotest::astats({"-f", "s16le", "-ar", "48000", "-ac", "2", "-i", raw});
      ASSERT_TRUE(theirs.ok);
      EXPECT_NEAR(w.peak, theirs.peak, 0.1) << "window " << i;
      EXPECT_NEAR(w.average, theirs.rms, 0.1) << "window " << i;
      EXPECT_NEAR(w.peak, k.peakDb, 0.1) << "window " << i;
      EXPECT_NEAR(w.average, k.rmsDb, 0.1) << "window " << i;
      // Printed only for the middle window, to show one measurement per case.
      if (i == windows.size() / 2)
        std::cout << k.name << ": peak " << w.peak << " dB (astats " << theirs.peak << "), average " << w.average
                  << " dB (astats RMS " << theirs.rms << ")\n";
      // The meter is fed every window in turn, so the lamp check also needs it to stay off
      // throughout the -6 dBFS case.
      meter.updateMeters({w.average, w.peak});
      EXPECT_EQ(meter.lamp(0) != app::MeteringView::Lamp::Off, k.lamp) << "window " << i;
    }
    // The needle position is checked only in the case without a lamp, after the last window.
    if (!k.lamp) {
      EXPECT_NEAR(meter.peakPosition(0), 50.1, 0.2);
    }
  }
  std::filesystem::remove_all(folder);
}

TEST_F(NullSinkTest, PlayThroughPlaysTheInputOnThePreviewDevice) {
  auto grabber = alsaGrabber();
  // Both usages are set, so the tone is recorded and played on the preview device at once.
  media::AudioChannel* a = audioChannelOn(*grabber, media::kTestPatternUID);  // the tone: -20 dBFS peak
  ASSERT_TRUE(a);
  a->setUsage(media::usage::record | media::usage::preview);
  // PulseAudio's playback device is offered, and chosen.
  platform::PlistValue devices;
  // Entries are dictionaries with four-character keys; note the trailing space in "uid ". The
  // pulse device must be listed with "prev" true.
  ASSERT_EQ(a->getPropertyObject(prop::classChannel, prop::deviceList, &devices), 0);
  bool offered = false;
  for (const auto& d : *devices.array())
    if (d["uid "].string() && *d["uid "].string() == kPulse && d["prev"].boolean() && *d["prev"].boolean())
      offered = true;
  EXPECT_TRUE(offered);
  ASSERT_EQ(a->setPropertyObject(prop::classPreviewDevice, prop::deviceUID, platform::PlistValue(kPulse)), 0);
  const float half = 0.5f;  // the preview gain: -6.02 dB on top of the tone
  // Expected result: the tone's -23 dB RMS (its -20 dBFS peak less 3.01 dB) plus 20·log10(0.5) =
  // -6.02, i.e. about -29.02 dB.
  ASSERT_EQ(a->setProperty(prop::classPreviewDevice, prop::masterGain, sizeof half, &half), 0);
  ASSERT_EQ(grabber->startPreview(), 0);

  const std::string folder = testsupport::makeTempDir("playthru");
  const std::string heard = folder + "/heard.wav";
  testsupport::ProcessResult recorded;
  std::atomic<bool> done{false};
  // The sink's monitor, recorded for two seconds once the preview runs.
  std::thread recorder([&] {
    recorded = testsupport::runProgram("ffmpeg", {"-hide_banner", "-nostats", "-y", "-f", "pulse", "-i",
                                                  sink + ".monitor", "-t", "3", heard},
                                       60000);
    done = true;
  });
  const auto deadline = Clock::now() + std::chrono::seconds(50);
  while (!done && Clock::now() < deadline) {
    grabber->idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  recorder.join();
  grabber->stop();
  ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
  // The last second: the tone at -23 dB RMS, less the preview gain.
  const auto levels = audiotest::astats({"-ss", "1.5", "-i", heard});
  ASSERT_TRUE(levels.ok);
  std::cout << "played through: RMS " << levels.rms << " dB\n";
  EXPECT_NEAR(levels.rms, -23.0 - 6.02, 0.5);
  std::filesystem::remove_all(folder);
}

namespace {

struct Controller : capture::SeqGrab_Controller {
  // Sets the movie's duration from the video channel's recorded seconds, or 0 without a video
  // channel, before stopping.
  void stopButtonPushed(capture::SeqGrab* sender) override {
    sender->setMovieDuration(sender->videoChannel() ? sender->videoChannel()->recordedSeconds() : 0.0);
    sender->stopRecording();
  }
};

// Processes Qt events in slices of up to 20 ms until the time is up, so it can overrun by at most
// about one slice.
void runFor(double seconds) {
  const auto until = Clock::now() + std::chrono::milliseconds(int(seconds * 1000));
  while (Clock::now() < until) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

TEST_F(NullSinkTest, PanelChoosesDeviceRateSampleSizeAndGainOfATake) {
  auto videoRing = std::make_unique<capture::CircularVideoBuffer>();
  // The engine finds its rings through these globals; they are cleared at the end of the test,
  // after the engine and channels are gone.
  capture::gVideoBuffer = videoRing.get();
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, capture::CircularAudioBuffer::kTrackCount> audioRings;
  for (std::size_t i = 0; i < audioRings.size(); ++i) {
    audioRings[i] = std::make_unique<capture::CircularAudioBuffer>();
    capture::gAudioBuffers[i] = audioRings[i].get();
  }
  platform::UserDefaults::standard()->registerDefaults({{"Should Report Dropped Frames", false}});
  Controller controller;
  capture::SeqGrabOptions options;
  options.grabber.useV4L2 = false;
  auto engine = capture::SeqGrab::create(&controller, options);
  ASSERT_TRUE(engine);
  auto video = capture::SGVideo::create(engine.get());
  ASSERT_TRUE(video);
  auto* vc = engine->grabber().videoChannel();
  // A small 64×36 2vuy video format at 25 fps for the video channel.
  ASSERT_EQ(vc->setFormat(media::fourCC("2vuy"), {25, 1}, 64, 36), 0);
  vc->setUsage(media::usage::record);
  auto audio = capture::SGAudio::create(engine.get());
  ASSERT_TRUE(audio);
  audio->setUsage(media::usage::record);

  // Lasts 15 s, long enough to cover both the panel and the take; its -6.02 dBFS peak gives an RMS
  // of -9.03 dB.
  Player player(sink, 0.5, 15.0);  // -6 dBFS for the whole test
  const int result = audiotest::runPanel(*audio, *engine, [&](app::SGAudioSettings& panel) {
    ASSERT_TRUE(audiotest::choose(panel.recDevicesPopUp(), "PulseAudio"));
    EXPECT_EQ(audio->summaryString().rfind("PulseAudio", 0), 0u);
    // Chosen by title prefix; the take's stream is later checked for exactly this: one channel,
    // 44100 Hz, pcm_s24le.
    ASSERT_TRUE(audiotest::choose(panel.recDeviceFormatPopUp(), "44100 Hz, 24-bit Integer, 1 channel"));
    EXPECT_EQ(panel.recDeviceChannelStrips().size(), 1u);
    EXPECT_EQ(panel.recDeviceInputsPopUp()->currentText(), "Default");
    // The take's level is later expected to be 6.02 dB below the sine's, which is a gain of 0.5.
    panel.recMasterGainSlider()->setValue(50);
    // The strip's meter follows the sine while the panel previews.
    runFor(1.5);
    EXPECT_GT(panel.recDeviceChannelStrips()[0]->meteringView()->peakPosition(0), 40.0);
    panel.okButton()->click();
  });
  // 1 is what showPanel returns here after OK is clicked.
  ASSERT_EQ(result, 1);

  const std::string folder = testsupport::makeTempDir("pulsetake");
  const std::string path = folder + "/take.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  runFor(0.5);
  engine->setMovieDestinations(
      std::vector<capture::RecordingDestination>{[&] {
        capture::RecordingDestination d;
        d.setIsHighRes(true);
        d.setPath(path);
        return d;
      }()},
      capture::kSeqGrabFlagDontWriteMovie);
  // The long movie duration leaves the 2 s capture duration set after startRecording to end the
  // take; the loop then waits up to 30 s for the engine to be previewing again.
  engine->setMovieDuration(60.0);
  ASSERT_EQ(engine->startRecording(), 0);
  engine->setCaptureDuration(2.0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (engine->status() != capture::kSeqGrabPreviewing && Clock::now() < deadline) runFor(0.05);
  EXPECT_EQ(engine->status(), capture::kSeqGrabPreviewing);
  // Every movie is waited on before ffprobe reads the file.
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  engine->stopPreviewing();

  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  QJsonObject sound;
  // If several audio streams are listed, the last one is kept.
  for (const auto& s : QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray())
    if (s.toObject()["codec_type"] == "audio") sound = s.toObject();
  ASSERT_FALSE(sound.isEmpty()) << r.out;
  EXPECT_EQ(sound["channels"].toInt(), 1);
  EXPECT_EQ(sound["sample_rate"].toString(), "44100");
  EXPECT_EQ(sound["codec_name"].toString(), "pcm_s24le");
  // -6.02 dBFS sine (RMS -9.03) with the master gain of 0.5.
  const auto levels = audiotest::astats({"-i", path});
  ASSERT_TRUE(levels.ok);
  std::cout << "take: RMS " << levels.rms << " dB\n";
  EXPECT_NEAR(levels.rms, -9.03 - 6.02, 0.2);

  // The engine goes first, then the channels; only afterwards are the globals cleared, and the
  // rings are freed when the test's scope ends.
  engine.reset();
  video.reset();
  audio.reset();
  capture::gVideoBuffer = nullptr;
  capture::gAudioBuffers.fill(nullptr);
  std::filesystem::remove_all(folder);
}
