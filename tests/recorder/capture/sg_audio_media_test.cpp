// The audio wrapper, the capture-format dictionaries and the sync-marker search on the capture
// layer's real grabber, with the built-in test pattern as its only device and a virtual clock.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/media/descriptions.h"
#include "platform/media/grabber.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/engine/audio_sync_marker.h"
#include "recorder/capture/engine/capture_format.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/engine/sg_audio.h"
#include "channel_host.h"

using namespace capture;
namespace media = platform::media;

namespace {

using Host = capture::testing::ChannelHost<MediaGrabberComponent>;

// Each test gets a fresh grabber with ALSA and V4L2 off, so the built-in test pattern is its only
// device. The virtual clock starts at 1'000'000'000 rather than at zero. A ChannelHost wraps the
// grabber for SGAudio::create.
class SGAudioOnGrabber : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<media::VirtualClock>();
    clock->set(1'000'000'000);
    media::GrabberOptions options;
    options.clock = clock;
    options.useALSA = false;
    options.useV4L2 = false;
    grabber = media::Grabber::create(options);
    ASSERT_TRUE(grabber);
    host = std::make_unique<Host>(*grabber);
  }
  void TearDown() override {
    // Wrappers the host still holds are released first, then the host. The grabber, declared
    // earlier, is destroyed after both.
    host->chans.clear();
    host.reset();
  }

  std::shared_ptr<media::VirtualClock> clock;
  std::unique_ptr<media::Grabber> grabber;
  std::unique_ptr<Host> host;
};

}  // namespace

TEST_F(SGAudioOnGrabber, NewChannelOnTheTestPattern) {
  auto audio = SGAudio::create(host.get());
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(grabber->audioChannelCount(), 1u);
  // The wrapper's component is a MediaChannelComponent whose channel() is the grabber's own
  // channel; the dynamic_cast checks that it is an audio channel.
  auto* channel = dynamic_cast<media::AudioChannel*>(&static_cast<MediaChannelComponent*>(audio->chanComponent())->channel());
  ASSERT_NE(channel, nullptr);
  // Compared as SGChan* because the channel is tagged with the wrapper's SGChan base, whose
  // address can differ from the SGAudio pointer under multiple inheritance.
  EXPECT_EQ(channel->refCon(), static_cast<void*>(static_cast<SGChan*>(audio.get())));
  EXPECT_EQ(channel->usage(), 3);

  // The expected map is the identity 0 … n−1 over the device's channelsPerFrame, e.g. {0, 1} for a
  // two-channel device, and channelsCount follows its length.
  const std::uint32_t deviceChannels = channel->deviceFormat().channelsPerFrame;
  ASSERT_GT(deviceChannels, 0u);
  std::vector<std::int32_t> identity(deviceChannels);
  for (std::uint32_t i = 0; i < deviceChannels; ++i) identity[i] = static_cast<std::int32_t>(i);
  EXPECT_EQ(channel->channelMap(), identity);
  EXPECT_EQ(audio->channelsCount(), static_cast<std::int32_t>(deviceChannels));
  EXPECT_EQ(audio->timeScale(), channel->timeScale());
  EXPECT_EQ(audio->summaryString(), media::kTestPatternName);
  ASSERT_TRUE(audio->deviceList().has_value());
  EXPECT_FALSE(audio->deviceList()->empty());

  // The track's dictionary from the same properties.
  const auto info = audioChannelInfoAsDictionary(audio.get());
  EXPECT_EQ(info["sampleRate"].real(), channel->deviceFormat().sampleRate);
  EXPECT_EQ(info["bitsPerChannel"].integer(), static_cast<std::int64_t>(channel->deviceFormat().bitsPerChannel));
  ASSERT_TRUE(info["channels"].isArray());

  // Once both the test's reference and the host's list are dropped, nothing else may keep the
  // wrapper alive, and its destruction removes the grabber's audio channel.
  std::weak_ptr<SGAudio> weak = audio;
  audio.reset();
  host->chans.clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(grabber->audioChannelCount(), 0u);
}

TEST_F(SGAudioOnGrabber, PropertyChangesArePostedOnTheMainThread) {
  auto audio = SGAudio::create(host.get());
  ASSERT_NE(audio, nullptr);
  std::vector<std::pair<std::string, const void*>> posted;
  // An empty name collects every notification; the test then searches for the one it expects.
  const auto token = platform::NotificationCenter::defaultCenter().addObserver(
      "", [&](const platform::Notification& n) { posted.emplace_back(n.name, n.sender); });
  const auto mono = media::linearPCM(48000, 1, 32, true);
  ASSERT_EQ(audio->setPropertyWithClass(fourCC("audr"), fourCC("frmt"), sizeof mono, &mono), 0);
  // The notification is looked for only after the event loop has run, so a post queued to the main
  // thread is included.
  QCoreApplication::processEvents();
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  const auto it = std::find_if(posted.begin(), posted.end(), [](const auto& p) {
    return p.first == "SGAudioRecordDeviceStreamFormatChangedNotification";
  });
  ASSERT_NE(it, posted.end());
  EXPECT_EQ(it->second, static_cast<const void*>(audio.get()));
}

TEST_F(SGAudioOnGrabber, SeventeenthAudioChannelIsRefused) {
  std::vector<std::shared_ptr<SGAudio>> tracks;
  // kMaxAudioTracks wrappers succeed. The next create returns null, and the grabber's count shows
  // no channel was opened for the refused one.
  for (std::size_t i = 0; i < kMaxAudioTracks; ++i) {
    tracks.push_back(SGAudio::create(host.get()));
    ASSERT_NE(tracks.back(), nullptr);
  }
  EXPECT_EQ(SGAudio::create(host.get()), nullptr);
  EXPECT_EQ(grabber->audioChannelCount(), kMaxAudioTracks);
}

TEST_F(SGAudioOnGrabber, MarkerFromTheDigitizerIsFoundAndRemoved) {
  media::Channel* made = nullptr;
  // A small 25 fps 2vuy video channel in record use is made first; its digitizer is the one the
  // marker functions act on.
  ASSERT_EQ(grabber->newChannel(media::kVideoChannelType, &made), 0);
  auto* video = static_cast<media::VideoChannel*>(made);
  ASSERT_EQ(video->setFormat(fourCC("2vuy"), {25, 1}, 64, 36), 0);
  video->setUsage(media::usage::record);
  auto audio = SGAudio::create(host.get());
  ASSERT_NE(audio, nullptr);
  auto* channel = static_cast<MediaChannelComponent*>(audio->chanComponent());
  // Stereo 16-bit at 48 kHz makes each sample frame 4 bytes, which the expected byte count below
  // relies on.
  const auto out = media::linearPCM(48000, 2, 16, false);
  ASSERT_EQ(audio->setPropertyWithClass(fourCC("audo"), fourCC("frmt"), sizeof out, &out), 0);

  std::vector<std::vector<std::uint8_t>> blocks;
  grabber->setDataCallback([&](media::Channel& c, const std::uint8_t* data, std::size_t size, std::int64_t) {
    // Only sound-channel blocks are kept, each copied into its own vector; returning 0 lets
    // recording go on.
    if (c.type() == media::kSoundChannelType) blocks.emplace_back(data, data + size);
    return std::int16_t(0);
  });

  MediaSyncMarkerDigitizer digitizer(video->digitizer());
  // The marker is cleared and then set. A result of 0 from setting is one for which
  // syncMarkerSearchApplies holds.
  EXPECT_EQ(clearDigitizerSyncMarker(&digitizer), 0);
  const std::int32_t set = setDigitizerSyncMarker(&digitizer);
  EXPECT_EQ(set, 0);
  EXPECT_TRUE(syncMarkerSearchApplies(set));
  ASSERT_EQ(grabber->startRecord(), 0);
  // 0.05 s of virtual time and a single idle call are enough to deliver at least one sound block
  // before the stop.
  clock->advanceSeconds(0.05);
  grabber->idle();
  grabber->stop();
  ASSERT_FALSE(blocks.empty());

  std::vector<std::uint8_t> descriptionBytes;
  // The channel's sample description is read back as bytes and parsed into the SoundDescription
  // the search takes.
  ASSERT_EQ(channel->channel().sampleDescription(descriptionBytes), 0);
  const auto description = media::SoundDescription::fromBytes(descriptionBytes);
  ASSERT_TRUE(description.has_value());
  std::uint32_t samples = 0;
  // Only the first block is searched. count comes back in bytes and samples in sample frames.
  const std::uint32_t count = findSyncMarkerInAudio(blocks[0], &*description, &samples);
  // Everything up to and through the marker's two copies goes; the tone starts right after.
  EXPECT_EQ(count, (media::TestPatternSource::kMarkerPreroll + 4) * 4);
  // The two counts differ by the 4-byte frame size; e.g. a preroll of 100 would give 104 frames
  // and 416 bytes.
  EXPECT_EQ(samples, media::TestPatternSource::kMarkerPreroll + 4);
}

TEST_F(SGAudioOnGrabber, VideoChannelSettingsAndBlockSizes) {
  media::Channel* made = nullptr;
  ASSERT_EQ(grabber->newChannel(media::kVideoChannelType, &made), 0);
  auto* video = static_cast<media::VideoChannel*>(made);
  ASSERT_EQ(video->setFormat(fourCC("dvcp")), 0);
  EXPECT_FALSE(get169SettingsFlag(video));
  ASSERT_EQ(video->setWide16x9(true), 0);
  // The 16:9 flag reads false until setWide16x9(true), and a null channel reads false.
  EXPECT_TRUE(get169SettingsFlag(video));
  EXPECT_FALSE(get169SettingsFlag(nullptr));

  // The table's codecs keep their sizes; the others, ProRes among them, ask the codec services.
  EXPECT_EQ(videoBlockSize(fourCC("hdv2"), 1440, 1080), 240640u);
  EXPECT_EQ(videoBlockSize(fourCC("ap4h"), 1920, 1080), media::maxCompressedSize(fourCC("ap4h"), 1920, 1080));
  EXPECT_EQ(videoBlockSize(fourCC("apcn"), 1920, 1080), media::maxCompressedSize(fourCC("apcn"), 1920, 1080));
  EXPECT_GT(videoBlockSize(fourCC("dvcp"), 720, 576), 0u);
  // An unknown code gets a block size of 0, and supportedFormat then rejects it.
  EXPECT_EQ(videoBlockSize(fourCC("zzzz"), 720, 576), 0u);
  EXPECT_FALSE(supportedFormat(fourCC("zzzz"), videoBlockSize(fourCC("zzzz"), 720, 576), true));
}
