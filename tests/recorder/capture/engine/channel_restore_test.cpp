// Channel restore from saved settings: every wrapper is removed and made again for the channels
// the settings describe, each change announced; damaged settings leave the previous channels, with
// their wrappers, in place.
#include "platform/foundation/notification_center.h"
#include "engine_rig.h"

using namespace capture;
using namespace enginetest;
namespace media = platform::media;

namespace {
// Keeps each channel added or removed notification from the engine as "name object" text, so tests
// can check the order of changes.
class ChannelRestoreTest : public EngineRig {
 protected:
  void SetUp() override {
    EngineRig::SetUp();
    auto& centre = platform::NotificationCenter::defaultCenter();
    for (const char* name : {kSeqGrabChannelAddedNotification, kSeqGrabChannelRemovedNotification})
      tokens.push_back(centre.addObserver(name, [this](const platform::Notification& n) {
        events.push_back(n.name + " " + n.object.toString());
      }, nullptr, engine.get()));
  }
  // The observers and the video wrapper are released here, before the rig's teardown releases the
  // engine.
  void TearDown() override {
    for (auto t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
    video.reset();
    EngineRig::TearDown();
  }
  std::vector<platform::NotificationCenter::Token> tokens;
  std::vector<std::string> events;
};
}  // namespace

TEST_F(ChannelRestoreTest, SavedSettingsRebuildTheChannels) {
  auto* vc = engine->grabber().videoChannel();
  // The 29.97 fps format set here is the one the saved settings hold.
  ASSERT_EQ(vc->setFormat(media::fourCC("2vuy"), {30000, 1001}, 64, 36), media::status::ok);
  const auto saved = engine->settings();
  ASSERT_TRUE(saved);
  // Another configuration is in place when the saved one comes back.
  engine->removeChannel(engine->audioChannelAtIndex(1));
  ASSERT_EQ(engine->grabber().videoChannel()->setFormat(media::fourCC("2vuy"), {25, 1}, 64, 36), media::status::ok);
  events.clear();

  ASSERT_EQ(engine->setSettings(*saved), 0);
  // The two current wrappers are removed from the highest index down. The saved video channel and
  // two audio channels are then added from index 0 up.
  EXPECT_EQ((std::vector<std::string>{"SeqGrabChannelRemovedNotification 1", "SeqGrabChannelRemovedNotification 0",
                                      "SeqGrabChannelAddedNotification 0", "SeqGrabChannelAddedNotification 1",
                                      "SeqGrabChannelAddedNotification 2"}),
            events);
  ASSERT_TRUE(engine->videoChannel());
  EXPECT_EQ(engine->audioChannelsCount(), 2u);
  EXPECT_TRUE(engine->validateTracksConfiguration());
  // The restored channels record.
  ASSERT_EQ(engine->startPreviewing(), 0);
  ASSERT_EQ(engine->startRecording(), 0);
  run(1.0);
  EXPECT_GT(videoRing->storedFrames(), 20u);
  // After one virtual second, the stored frames and the measured rate show the saved 29.97 fps is
  // back, not the later 25 fps.
  EXPECT_NEAR(engine->videoFramesPerSecond(), 29.97, 0.001);
  // Data in audio ring 1 shows that the track removed before the restore records again.
  EXPECT_GT(audioRings[1]->totalBytesWritten(), 0u);
  engine->stopRecording();
  runUntilPreviewing();
}

TEST_F(ChannelRestoreTest, DamagedSettingsLeaveThePreviousChannels) {
  // Three damaged inputs: empty, three bytes, and 4096 bytes of 0xFF.
  for (const std::vector<std::uint8_t>& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 2, 3},
                                                 std::vector<std::uint8_t>(4096, 0xFF)}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_NE(engine->setSettings(bytes), 0);
    // After each refusal the earlier video channel and both audio channels must still be there,
    // and previewing must still start and stop.
    ASSERT_TRUE(engine->videoChannel());
    EXPECT_EQ(engine->audioChannelsCount(), 2u);
    ASSERT_EQ(engine->startPreviewing(), 0);
    run(0.2);
    EXPECT_EQ(engine->stopPreviewing(), 0);
  }
}
