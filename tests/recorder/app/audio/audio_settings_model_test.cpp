// The audio settings panel's model without a widget (a QCoreApplication runs these tests): it
// stops the engine and previews its channel alone, puts everything back on Cancel and on closing,
// turns the panel's channel choices into the channel map, layout, recorded format and gains, and
// tells each notification of its channel as a change.
#include <gtest/gtest.h>

#include "platform/media/grabber.h"
#include "recorder/app/audio/audio_settings_model.h"
#include "recorder/capture/engine/engine_rig.h"
#include "recorder/capture/engine/sg_audio.h"

using namespace capture;
using app::AudioSettingsModel;
namespace media = platform::media;
namespace prop = platform::media::prop;

namespace {

class AudioSettingsModelTest : public enginetest::EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    audio = engine->audioChannelAtIndex(0);
    ASSERT_TRUE(audio);
    // The model holds the channel and the engine; valid() must be true before any test uses it.
    model = std::make_unique<AudioSettingsModel>(*audio, *engine);
    ASSERT_TRUE(model->valid());
  }
  void TearDown() override {
    // The model is destroyed before the rig tears down the engine it refers to.
    model.reset();
    EngineRig::TearDown();
  }

  SGAudio* audio = nullptr;
  std::unique_ptr<AudioSettingsModel> model;
};

}  // namespace

TEST_F(AudioSettingsModelTest, OpeningPreviewsTheChannelAloneAndClosingPutsTheEngineBack) {
  ASSERT_EQ(engine->startPreviewing(), 0);
  const auto videoUsage = engine->channels()[0]->usage();
  // Starts at 9, so a read that writes nothing can be told apart from the 0 or 1 that metering
  // holds.
  std::uint8_t meteringBefore = 9;
  model->media().getProperty(prop::classChannel, prop::levelMetering, 1, &meteringBefore, nullptr);
  model->open();
  // Opening stops the engine's own preview.
  EXPECT_NE(engine->status(), kSeqGrabPreviewing);
  model->startPreview();
  EXPECT_TRUE(model->isPreviewing());
  EXPECT_TRUE(engine->grabber().isRunning());
  for (const auto& c : engine->channels()) {
    // Every other channel, including video, has usage 0 while the panel previews; closing must
    // restore the video usage saved above.
    if (c.get() != audio) EXPECT_EQ(c->usage(), 0);  // only the panel's channel runs
  }
  // Metering is on while the panel is open.
  std::uint8_t metering = 0;
  // Metering is checked on both the record device and the channel.
  for (auto cls : {prop::classRecordDevice, prop::classChannel}) {
    model->media().getProperty(cls, prop::levelMetering, 1, &metering, nullptr);
    EXPECT_EQ(metering, 1);
  }
  model->close();
  EXPECT_FALSE(model->isPreviewing());
  EXPECT_EQ(engine->channels()[0]->usage(), videoUsage);
  model->media().getProperty(prop::classChannel, prop::levelMetering, 1, &metering, nullptr);
  EXPECT_EQ(metering, meteringBefore);
  EXPECT_EQ(engine->status(), kSeqGrabPreviewing);
}

TEST_F(AudioSettingsModelTest, ChannelChoicesMakeTheMapLayoutFormatAndGainsAndCancelPutsThemBack) {
  model->open();
  const auto before = model->media().channelSettings();
  EXPECT_EQ(model->channelMap(), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(model->labelOf(0), 1u);  // Left
  EXPECT_EQ(model->labelOf(1), 2u);  // Right

  // No channel at all is refused; the channel keeps its map.
  EXPECT_NE(model->setEnabledChannels({}), media::status::ok);
  EXPECT_EQ(model->channelMap(), (std::vector<std::int32_t>{0, 1}));
  // Channel 2 alone, as Mono: a one-channel recorded format with the record layout.
  ASSERT_EQ(model->setEnabledChannels({{1, 42}}), media::status::ok);
  // Called before the output format is read, so the format reflects the new one-channel map.
  model->updateOutputFormat();
  EXPECT_EQ(model->channelMap(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(model->labelOf(1), 42u);
  EXPECT_EQ(model->media().outputFormat().channelsPerFrame, 1u);
  ASSERT_TRUE(model->layout(prop::classChannel));
  EXPECT_EQ(model->layout(prop::classChannel)->descriptions.at(0).label, 42u);
  EXPECT_EQ(model->recordedFormatTitle(), "Linear PCM, 48000 Hz, 16-bit Integer, 1 channel");

  // A recorded kind of the pop-up, and back.
  ASSERT_EQ(model->selectRecordedKind(1), media::status::ok);
  EXPECT_EQ(model->recordedKindIndex(), 1);
  EXPECT_EQ(model->recordedFormatTitle(), "Linear PCM, 48000 Hz, 24-bit Integer, 1 channel");
  // An index equal to the size is one past the last kind and is refused.
  EXPECT_NE(model->selectRecordedKind(app::recordedSampleKinds().size()), media::status::ok);

  // Gains of the recorded channels; the unchanged entry leaves a gain as it is.
  ASSERT_EQ(model->settableGainCount(prop::classChannel), 1u);
  ASSERT_EQ(model->setChannelGains(prop::classChannel, {0.5f}), media::status::ok);
  EXPECT_EQ(model->channelGains(prop::classChannel), (std::vector<float>{0.5f}));
  EXPECT_EQ(model->setMasterGain(model->recordGainClass(), 1.5f), media::status::ok);
  EXPECT_EQ(model->masterGain(prop::classChannel), 1.5f);
  model->setUsingHardwareGains(true);
  EXPECT_EQ(model->recordGainClass(), prop::classRecordDevice);
  // After switching to hardware gains, a negative gain on the channel class is refused.
  EXPECT_NE(model->setMasterGain(prop::classChannel, -1.0f), media::status::ok);

  // A record format of four channels keeps the map's channels that still exist.
  const auto formats = model->formats(prop::classRecordDevice);
  ASSERT_TRUE(formats);
  // Takes the first record format with four channels; there must be one.
  const auto four = std::find_if(formats->begin(), formats->end(), [](const auto& f) { return f.channelsPerFrame == 4; });
  ASSERT_NE(four, formats->end());
  ASSERT_EQ(model->selectRecordFormat(std::size_t(four - formats->begin())), media::status::ok);
  EXPECT_EQ(model->deviceChannelCount(), 4u);
  // Channel index 1 still exists among four, so the map stays {1}.
  EXPECT_EQ(model->channelMap(), (std::vector<std::int32_t>{1}));

  // Restores the channel settings saved when the panel opened.
  ASSERT_EQ(model->restoreSavedSettings(), media::status::ok);
  EXPECT_EQ(model->media().channelSettings(), before);
  model->close();
}

TEST_F(AudioSettingsModelTest, DevicesAndInputsAsThePopUpsShowThem) {
  std::vector<AudioSettingsModel::Device> devices;
  ASSERT_EQ(model->devices(prop::classRecordDevice, devices), media::status::ok);
  ASSERT_FALSE(devices.empty());
  // The test pattern is last in the record device list and is the current device; the preview list
  // starts with "null".
  EXPECT_EQ(devices.back().uid, media::kTestPatternUID);
  EXPECT_EQ(model->currentDeviceUID(prop::classRecordDevice), media::kTestPatternUID);
  ASSERT_EQ(model->devices(prop::classPreviewDevice, devices), media::status::ok);
  EXPECT_EQ(devices.front().uid, "null");
  std::vector<AudioSettingsModel::Choice> inputs;
  std::optional<std::uint32_t> current;
  // The two four-character keys name each input's id and its description in the input list.
  ASSERT_EQ(model->choices(prop::classRecordDevice, prop::inputList, prop::inputSelection, "inID", "inds", inputs, current),
            media::status::ok);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].text, "Tone");
  EXPECT_EQ(current, 0u);
  // Selecting a preview device also sets its master gain; an unknown UID is refused.
  EXPECT_EQ(model->selectPreviewDevice("null", 0.5f), media::status::ok);
  EXPECT_EQ(model->masterGain(prop::classPreviewDevice), 0.5f);
  EXPECT_NE(model->selectPreviewDevice("no such device", 1.0f), media::status::ok);
}

TEST_F(AudioSettingsModelTest, EachNotificationOfTheChannelIsToldAsItsChange) {
  using Change = AudioSettingsModel::Change;
  std::vector<Change> heard;
  model->observe([&](Change c) { heard.push_back(c); });
  using media::fourCC;
  // Each four-character class and property pair maps to exactly one change; both the selection key
  // and the list key map to the same input or output change.
  const struct {
    std::uint32_t cls, id;
    Change change;
  } rows[] = {
      {fourCC("audo"), fourCC("#dva"), Change::deviceList},
      {fourCC("audr"), fourCC("aliv"), Change::recordDeviceDied},
      {fourCC("audr"), fourCC("hogg"), Change::recordDeviceHogged},
      {fourCC("audr"), fourCC("frmt"), Change::recordFormat},
      {fourCC("audr"), fourCC("#frm"), Change::recordFormatList},
      {fourCC("audr"), fourCC("inpt"), Change::recordInput},
      {fourCC("audr"), fourCC("#inp"), Change::recordInput},
      {fourCC("audp"), fourCC("aliv"), Change::previewDeviceDied},
      {fourCC("audp"), fourCC("hogg"), Change::previewDeviceHogged},
      {fourCC("audp"), fourCC("frmt"), Change::previewFormat},
      {fourCC("audp"), fourCC("#frm"), Change::previewFormatList},
      {fourCC("audp"), fourCC("otpt"), Change::previewOutput},
      {fourCC("audp"), fourCC("#otp"), Change::previewOutput},
      {fourCC("audo"), fourCC("frmt"), Change::outputFormat},
  };
  for (const auto& r : rows) {
    // Cleared on every row, so each notification must produce exactly its own single change.
    heard.clear();
    audio->notifyOfChangeInPropClass(r.cls, r.id);
    EXPECT_EQ(heard, std::vector<Change>{r.change}) << media::fourCCString(r.cls) << "/" << media::fourCCString(r.id);
  }
  // Nothing is heard once observing stops.
  model->stopObserving();
  heard.clear();
  // Sent after observing stops: a record-format notification that would otherwise be heard.
  audio->notifyOfChangeInPropClass(media::fourCC("audr"), media::fourCC("frmt"));
  EXPECT_TRUE(heard.empty());
}
