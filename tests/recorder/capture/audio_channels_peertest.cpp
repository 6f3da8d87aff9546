// The channels of an audio track as the recording-settings reply and AUDIOTRACKINFO describe
// them, from real ALSA devices: one that publishes channel maps (ALSA's null plug-in given maps
// in the test home's .asoundrc), PulseAudio's plug-in (no map: left and right), and the test
// pattern.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/alsa_device.h"
#include "platform/media/grabber.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/engine/capture_format.h"
#include "recorder/capture/four_char_code.h"
#include "recorder/capture/engine/media_components.h"
#include "recorder/capture/engine/sg_audio.h"
#include "channel_host.h"
#include "support/test_home.h"
#include "support/test_support.h"

using namespace capture;
namespace media = platform::media;

namespace {

using Host = capture::testing::ChannelHost<MediaGrabberComponent>;

// ALSA reads the user's configuration once per process, at its first use: written before it.
void writeAlsaConfiguration() {
  std::ofstream(testsupport::testHome() + "/.asoundrc") << R"(
pcm.lumamapped {
  type null
  chmap [ "FL,FR,FC,LFE,RL,RR,FLC,FRC,RC,SL,SR,TC,TFL,TFC,TFR,NA" "MONO" "FR,FL" ]
  hint { show on description "Mapped test input" }
}
)";
}

bool pulseRunning() {
  const char* server = std::getenv("PULSE_SERVER");
  return server && *server && testsupport::runProgram("pactl", {"info"}, 5000).exitCode == 0;
}

std::vector<std::string> destinations(const platform::PlistDictionary& track) {
  std::vector<std::string> out;
  const platform::PlistArray* channels = track["channels"].array();
  if (!channels) return out;
  for (std::size_t i = 0; i < channels->size(); ++i) {
    const auto* channel = (*channels)[i].dictionary();
    EXPECT_EQ((*channel)["index"].integer(), static_cast<std::int64_t>(i));
    const std::string* destination = (*channel)["destination"].string();
    out.push_back(destination ? *destination : "(none)");
  }
  return out;
}

}  // namespace

TEST(AudioTrackChannels, FollowTheDeviceChannelMapOrLeftRightOrDiscrete) {
  writeAlsaConfiguration();
  media::GrabberOptions options;
  options.useV4L2 = false;
  auto grabber = media::Grabber::create(options);
  ASSERT_TRUE(grabber);
  Host host(*grabber);
  auto audio = SGAudio::create(&host);
  ASSERT_NE(audio, nullptr);

  struct Case {
    std::string uid;
    std::uint32_t channels;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"alsa:lumamapped", 2, {"R", "L"}},  // in the map's order
      {"alsa:lumamapped", 1, {"X"}},       // the mono label's short name
      {"alsa:lumamapped", 16,
       {"L", "R", "C", "Lfe", "Ls", "Rs", "Lc", "Rc", "Cs", "Lsd", "Rsd", "Tcs", "Vhl", "Vhc", "Vhr", "D15"}},
      {media::kTestPatternUID, 2, {"L", "R"}},  // no map: left and right
      {media::kTestPatternUID, 3, {"D0", "D1", "D2"}},  // no map: discrete
  };
  if (pulseRunning())
    cases.push_back({"alsa:pulse", 2, {"L", "R"}});
  else
    std::cout << "No PulseAudio service (scripts/services.d/pulseaudio.sh starts one): its plug-in not checked\n";

  auto* channel = dynamic_cast<media::AudioChannel*>(&static_cast<MediaChannelComponent*>(audio->chanComponent())->channel());
  ASSERT_NE(channel, nullptr);
  for (const auto& c : cases) {
    ASSERT_EQ(channel->selectDevice(c.uid), media::status::ok) << c.uid;
    // The device's own format with the case's channel count.
    media::StreamFormat format = channel->deviceFormat();
    format.channelsPerFrame = c.channels;
    format.bytesPerFrame = format.bytesPerPacket = c.channels * format.bitsPerChannel / 8;
    ASSERT_EQ(audio->setPropertyWithClass(fourCC("audr"), fourCC("frmt"), sizeof format, &format), 0)
        << c.uid << " " << c.channels;
    const auto track = audioChannelInfoAsDictionary(audio.get());
    EXPECT_EQ(track["sampleRate"].real(), format.sampleRate) << c.uid;
    EXPECT_EQ(destinations(track), c.expected) << c.uid << " with " << c.channels << " channels";
  }
  audio.reset();
  host.chans.clear();
}
