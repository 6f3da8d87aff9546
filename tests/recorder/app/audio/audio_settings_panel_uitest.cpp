// The audio settings panel under the offscreen platform, on the test pattern's tone: its strips
// turn mute, solo and gains into the channel's gain array, a track never loses its last channel,
// the channel area grows with the channel count, Cancel puts everything back, a recording keeps
// the panel shut, the choices made in the panel reach a take (ffprobe and astats read it), and a
// record device that goes away is told to the user while the panel stays usable.
// A picture of the panel is saved in the build folder.
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "audio_panel_harness.h"
#include "recorder/app/audio/metering_view.h"
#include "platform/media/audio_device_watcher.h"
#include "platform/media/grabber.h"
#include "platform/ui/alert_presenter.h"
#include "recorder/capture/engine/engine_rig.h"
#include "recorder/capture/engine/sg_audio.h"
#include "support/test_home.h"

using namespace capture;
using audiotest::choose;
using audiotest::runPanel;
namespace media = platform::media;
namespace prop = platform::media::prop;

namespace {

class AudioPanelTest : public enginetest::EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    alerts = std::make_shared<platform::ScriptedAlertPresenter>();
    platform::setAlertPresenter(alerts);
    audio = engine->audioChannelAtIndex(0);
    ASSERT_TRUE(audio);
  }
  void TearDown() override {
    platform::setAlertPresenter(nullptr);
    EngineRig::TearDown();
  }

  media::AudioChannel& channel() {
    return *dynamic_cast<media::AudioChannel*>(&dynamic_cast<MediaChannelComponent*>(audio->chanComponent())->channel());
  }
  std::vector<float> gains(std::uint32_t cls) {
    std::vector<float> g(64);
    std::size_t used = 0;
    EXPECT_EQ(channel().getProperty(cls, prop::perChannelGain, g.size() * 4, g.data(), &used), 0);
    g.resize(used / 4);
    return g;
  }

  std::shared_ptr<platform::ScriptedAlertPresenter> alerts;
  SGAudio* audio = nullptr;
};

}  // namespace

TEST_F(AudioPanelTest, StripsMakeTheGainArrayAndKeepOneChannel) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  const auto before = channel().channelSettings();
  const int result = runPanel(*audio, *engine, [&](app::SGAudioSettings& panel) {
    EXPECT_EQ(panel.windowTitle(), "Audio Settings (Channel 2)");  // the row after the video channel
    EXPECT_FALSE(engine->status() == kSeqGrabPreviewing);  // the engine stopped for the panel
    EXPECT_TRUE(panel.isPreviewing());                      // the panel previews the channel alone
    const auto& strips = panel.recDeviceChannelStrips();
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[0]->enableButton()->text(), "Channel 01");
    EXPECT_EQ(strips[0]->labelPopUp()->currentText(), "Left");
    EXPECT_EQ(strips[1]->labelPopUp()->currentText(), "Right");

    strips[0]->gainSlider()->setValue(50);
    EXPECT_EQ(gains(prop::classChannel), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(strips[0]->gainText()->text(), "0.50");
    strips[1]->muteButton()->click();
    EXPECT_EQ(gains(prop::classChannel), (std::vector<float>{0.5f, 0.0f}));
    strips[1]->muteButton()->click();
    strips[0]->soloButton()->click();
    EXPECT_EQ(gains(prop::classChannel), (std::vector<float>{0.5f, 0.0f}));
    strips[0]->soloButton()->click();
    EXPECT_EQ(gains(prop::classChannel), (std::vector<float>{0.5f, 1.0f}));
    panel.showGainAsDBButton()->click();
    EXPECT_EQ(strips[0]->gainText()->text(), "-6.02 dB");

    // Channel 2 off: a one-channel track.
    strips[1]->enableButton()->click();
    EXPECT_EQ(channel().channelMap(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(channel().outputFormat().channelsPerFrame, 1u);
    EXPECT_EQ(strips[1]->gainText()->text(), "N/A");
    // The last channel stays: a track of no channels is refused with a word to the user.
    strips[0]->enableButton()->click();
    EXPECT_TRUE(strips[0]->isEnabled());
    EXPECT_EQ(channel().channelMap(), (std::vector<std::int32_t>{0}));
    ASSERT_EQ(alerts->shownCount(), 1u);
    EXPECT_EQ(alerts->shown()[0].title, "Lumaphore");
    strips[1]->enableButton()->click();
    EXPECT_EQ(channel().channelMap(), (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(channel().outputFormat().channelsPerFrame, 2u);
    panel.recMasterGainSlider()->setValue(25);
    panel.cancelButton()->click();
  });
  EXPECT_EQ(result, 0);
  // Cancel: every setting as it was; the engine previews again.
  EXPECT_EQ(channel().channelSettings(), before);
  EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
}

TEST_F(AudioPanelTest, ChannelAreaGrowsWithTheChannelsAndStaysAtLeast204High) {
  runPanel(*audio, *engine, [&](app::SGAudioSettings& panel) {
    EXPECT_EQ(panel.channelsContainer()->height(), 204);
    ASSERT_TRUE(choose(panel.recDeviceFormatPopUp(), "48000 Hz, 32-bit Float, 16 channels"));
    EXPECT_EQ(panel.recDeviceChannelStrips().size(), 16u);
    EXPECT_EQ(panel.channelsContainer()->height(), 404);
    // The first two channels stay the recorded ones; the tone has no names for sixteen channels:
    // they are discrete.
    const auto& strips = panel.recDeviceChannelStrips();
    EXPECT_FALSE(strips[15]->isEnabled());
    EXPECT_EQ(strips[0]->labelPopUp()->currentText(), "Discrete 0");
    strips[15]->enableButton()->click();
    EXPECT_EQ(channel().channelMap(), (std::vector<std::int32_t>{0, 1, 15}));
    EXPECT_EQ(strips[15]->labelPopUp()->currentText(), "Discrete 15");
    EXPECT_EQ(channel().outputFormat().channelsPerFrame, 3u);
    ASSERT_TRUE(choose(panel.recDeviceFormatPopUp(), "48000 Hz, 32-bit Float, 2 channels"));
    EXPECT_EQ(panel.recDeviceChannelStrips().size(), 2u);
    EXPECT_EQ(panel.channelsContainer()->height(), 204);
    // Only linear PCM is offered for the recorded format.
    for (int i = 0; i < panel.outputFormatPopUp()->count(); ++i)
      EXPECT_TRUE(panel.outputFormatPopUp()->itemText(i).startsWith("Linear PCM")) << i;
    panel.okButton()->click();
  });
  EXPECT_TRUE(alerts->shown().empty());
}

TEST_F(AudioPanelTest, ClosedWhileRecording) {
  const std::string folder = testsupport::makeTempDir("panelrec");
  ASSERT_EQ(engine->startPreviewing(), 0);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(folder + "/take.mov", true, false)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(60.0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(0.2);
  EXPECT_EQ(app::openAudioSettingsPanel(*engine, 0), -1);
  ASSERT_EQ(alerts->shownCount(), 1u);
  EXPECT_EQ(alerts->shown()[0].message, "The audio settings cannot be changed while recording.");
  EXPECT_EQ(engine->status(), kSeqGrabRecording);  // the take goes on
  engine->stopRecording();
  runUntilPreviewing();
  waitForWriters();
  // No such channel.
  EXPECT_EQ(app::openAudioSettingsPanel(*engine, 7), -1);
}

TEST_F(AudioPanelTest, ChoicesReachTheTake) {
  if (!testsupport::haveProgram("ffprobe") || !testsupport::haveProgram("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
  const int result = runPanel(*audio, *engine, [&](app::SGAudioSettings& panel) {
    const auto& strips = panel.recDeviceChannelStrips();
    ASSERT_EQ(strips.size(), 2u);
    strips[1]->enableButton()->click();                      // mono
    ASSERT_TRUE(choose(panel.outputFormatPopUp(), "Linear PCM, 24-bit Integer"));
    panel.recMasterGainSlider()->setValue(50);               // -6.02 dB
    EXPECT_EQ(panel.recMasterGainText()->text(), "0.50");
    EXPECT_EQ(panel.outputFormatText()->text(), "Linear PCM, 48000 Hz, 24-bit Integer, 1 channel");
    // A quarter of a second of the tone through the panel's preview, for the meter in the picture.
    for (int i = 0; i < 5; ++i) {
      clock->advance(50'000'000);
      engine->grabber().idle();
    }
    strips[0]->updateChannelLevel();
    EXPECT_GT(strips[0]->meteringView()->peakPosition(0), 0.0);
    const std::string picture = testsupport::binaryDir() + "/audio-settings-panel.png";
    EXPECT_TRUE(panel.grab().save(QString::fromStdString(picture)));
    panel.okButton()->click();
  });
  ASSERT_EQ(result, 1);

  const std::string folder = testsupport::makeTempDir("paneltake");
  const std::string path = folder + "/take.mov";
  ASSERT_EQ(engine->startPreviewing(), 0);
  run(0.2);
  engine->setMovieDestinations(std::vector<RecordingDestination>{destination(path, true, false)},
                               kSeqGrabFlagDontWriteMovie);
  engine->setMovieDuration(60.0);
  ASSERT_EQ(engine->startRecording(), 0);
  engine->setCaptureDuration(2.0);
  runUntilPreviewing();
  waitForWriters();

  const auto r = testsupport::runProgram("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto streams = QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object()["streams"].toArray();
  QJsonObject sound;
  for (const auto& s : streams)
    if (s.toObject()["codec_type"] == "audio" && sound.isEmpty()) sound = s.toObject();
  ASSERT_FALSE(sound.isEmpty()) << r.out;
  EXPECT_EQ(sound["channels"].toInt(), 1);
  EXPECT_EQ(sound["sample_rate"].toString(), "48000");
  EXPECT_EQ(sound["codec_name"].toString(), "pcm_s24le");
  // The tone peaks at -20 dBFS (RMS -23.01); the master gain of 0.5 takes 6.02 dB off.
  const auto levels = audiotest::astats({"-i", path});
  ASSERT_TRUE(levels.ok);
  EXPECT_NEAR(levels.rms, -23.01 - 6.02, 0.1);
  std::filesystem::remove_all(folder);
}

namespace {

// An ALSA device of the tests' own, listed by ALSA's hints. ALSA follows changes of the files it
// read, but not a file that did not exist when it first read its configuration: the file is
// written before anything here uses ALSA.
std::string asoundrcPath() { return testsupport::testHome() + "/.asoundrc"; }
void writeVanishingDevice() {
  std::ofstream(asoundrcPath()) << "pcm.lumagone {\n  type null\n  hint { show on description \"Vanishing test input\" }\n}\n";
}
struct AlsaConfiguration : testing::Environment {
  void SetUp() override { writeVanishingDevice(); }
};
[[maybe_unused]] testing::Environment* const kAlsaConfiguration = testing::AddGlobalTestEnvironment(new AlsaConfiguration);

}  // namespace

TEST(AudioPanelDevices, ARecordDeviceThatGoesAwayIsToldAndThePanelStaysUsable) {
  const std::string asoundrc = asoundrcPath();
  writeVanishingDevice();
  auto alerts = std::make_shared<platform::ScriptedAlertPresenter>();
  platform::setAlertPresenter(alerts);
  enginetest::Controller controller;
  capture::SeqGrabOptions options;
  options.grabber.clock = std::make_shared<media::VirtualClock>();
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  auto engine = SeqGrab::create(&controller, options);
  ASSERT_TRUE(engine);
  auto audio = SGAudio::create(engine.get());
  ASSERT_TRUE(audio);

  const int result = runPanel(*audio, *engine, [&](app::SGAudioSettings& panel) {
    ASSERT_TRUE(choose(panel.recDevicesPopUp(), "Vanishing test input"));
    EXPECT_EQ(audio->summaryString(), "Vanishing test input");
    std::ofstream(asoundrc) << "# the device is gone\n";
    media::AudioDeviceWatcher::shared()->refresh();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (alerts->shownCount() == 0 && std::chrono::steady_clock::now() < deadline)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(alerts->shownCount(), 1u);
    EXPECT_EQ(alerts->shown()[0].title, "Lumaphore");
    EXPECT_EQ(alerts->shown()[0].message, "Record device \"Vanishing test input\" disappeared.");
    EXPECT_EQ(panel.recDevicesPopUp()->findText("Vanishing test input"), -1);
    // Another device can be chosen, and kept.
    ASSERT_TRUE(choose(panel.recDevicesPopUp(), "Lumaphore Test Pattern"));
    EXPECT_EQ(panel.recDeviceChannelStrips().size(), 2u);
    panel.okButton()->click();
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(audio->summaryString(), "Lumaphore Test Pattern");
  EXPECT_EQ(alerts->shownCount(), 1u);
  audio.reset();
  engine.reset();
  platform::setAlertPresenter(nullptr);
}
