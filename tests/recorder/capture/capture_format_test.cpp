/*
 * Checks how the capture-format code turns an audio track's stream format and channel layout into
 * property-list dictionaries. audioChannelInfoAsDictionary reports the sample rate, the bits per
 * channel and one destination per channel, named through channelLabelNames. recordingSettingsDict
 * wraps those tracks together with the frame rate, sizes and duration. Every test reads its
 * properties from a FakeAudioProperties keyed by four-char class and selector, built by the
 * fixture's track helper. The fixture captures the log so tests can check which labels were
 * reported, and audioChannelInfoAsData is checked by parsing its XML with Python's plistlib.
 */
#include "recorder/capture/engine/capture_format.h"
#include "common/captured_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_audio_properties.h"
#include "platform/foundation/log_sink.h"
#include "platform/media/types.h"
#include "recorder/capture/four_char_code.h"
#include "support/test_support.h"

using namespace capture;
using capture::testing::FakeAudioProperties;
using capture::testing::channelLayoutBytes;

namespace {

using testsupport::CapturedLog;

class CaptureFormat : public ::testing::Test {
 protected:
  // Each test installs a fresh CapturedLog as the platform sink and removes it afterwards, so
  // log->lines() holds only that test's messages.
  void SetUp() override {
    log = std::make_shared<CapturedLog>();
    platform::setLogSink(log);
  }
  void TearDown() override { platform::setLogSink(nullptr); }

  // Stores the serialized two-channel linear PCM format at the given rate and depth under 'frmt',
  // and the given layout bytes under 'clay' unchanged.
  FakeAudioProperties track(double rate, std::uint32_t bits, std::vector<std::uint8_t> layout) {
    FakeAudioProperties p;
    const auto f = platform::media::streamFormatBytes(platform::media::linearPCM(rate, 2, bits, false));
    p.values[{fourCC("audr"), fourCC("frmt")}] = std::vector<std::uint8_t>(f.begin(), f.end());
    p.values[{fourCC("audr"), fourCC("clay")}] = std::move(layout);
    return p;
  }

  // Collects the destinations in order and checks that each entry's index equals its position; a
  // missing array fails the test and gives an empty list.
  std::vector<std::string> destinations(const platform::PlistDictionary& d) {
    std::vector<std::string> out;
    const auto* channels = d["channels"].array();
    EXPECT_NE(channels, nullptr);
    if (!channels) return out;
    for (std::size_t i = 0; i < channels->size(); ++i) {
      EXPECT_EQ((*channels)[i]["index"].integer(), static_cast<std::int64_t>(i));
      out.push_back((*channels)[i]["destination"].toString());
    }
    return out;
  }

  std::shared_ptr<CapturedLog> log;
};

}  // namespace

// The table has 79 entries; -1 and 100 are keys that map to "?", while 19, 303 and 65569 are
// absent.
TEST_F(CaptureFormat, ChannelLabelNames) {
  const auto& names = channelLabelNames();
  EXPECT_EQ(names.size(), 79u);
  EXPECT_EQ(names.at(-1), "?");
  EXPECT_EQ(names.at(0), "-");
  EXPECT_EQ(names.at(100), "?");
  EXPECT_EQ(names.at(4), "Lfe");
  EXPECT_EQ(names.at(37), "Lfe2");
  EXPECT_EQ(names.at(44), "Csd");
  EXPECT_EQ(names.at(207), "Xyy");
  EXPECT_EQ(names.at(305), "Fl");
  EXPECT_EQ(names.at(400), "D");
  EXPECT_EQ(names.at(65536), "D0");
  EXPECT_EQ(names.at(65568), "D32");
  EXPECT_FALSE(names.contains(19));
  EXPECT_FALSE(names.contains(303));
  EXPECT_FALSE(names.contains(65569));
}

TEST_F(CaptureFormat, StereoTrackFromChannelDescriptions) {
  // Labels 1 and 2 give L and R. The keys keep a fixed order, the rate is a real, and a layout
  // with only known labels logs nothing.
  auto p = track(48000, 24, channelLayoutBytes(0, {1, 2}));
  const auto d = audioChannelInfoAsDictionary(&p);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"sampleRate", "bitsPerChannel", "channels"}));
  EXPECT_TRUE(d["sampleRate"].isReal());
  EXPECT_EQ(d["sampleRate"].real(), 48000.0);
  EXPECT_EQ(d["bitsPerChannel"].integer(), 24);
  EXPECT_EQ(destinations(d), (std::vector<std::string>{"L", "R"}));
  EXPECT_TRUE(log->lines().empty());
}

TEST_F(CaptureFormat, LabelsByTable) {
  // 0xFFFFFFFF, 100 and 12345 all give "?", but only 12345 is missing from the table; 65536 + 7
  // gives D7.
  auto p = track(44100, 16, channelLayoutBytes(0, {0xFFFFFFFFu, 0, 100, 3, 4, 65536 + 7, 12345, 2}));
  EXPECT_EQ(destinations(audioChannelInfoAsDictionary(&p)),
            (std::vector<std::string>{"?", "-", "?", "C", "Lfe", "D7", "?", "R"}));
  EXPECT_EQ(log->lines(), std::vector<std::string>{"Unknown channel label: 12345"})
      << "only the label the table lacks is logged";
}

TEST_F(CaptureFormat, LayoutsWithoutUsableDescriptions) {
  // A layout given by its tag, and one of no channel descriptions: "channels" is empty.
  for (auto layout : {channelLayoutBytes(0x650002 /* stereo by tag */, {1, 2}), channelLayoutBytes(0, {}),
                      std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(8, 0)}) {
    auto p = track(48000, 16, layout);
    const auto d = audioChannelInfoAsDictionary(&p);
    ASSERT_TRUE(d["channels"].isArray());
    EXPECT_TRUE(d["channels"].array()->empty());
    EXPECT_EQ(d["bitsPerChannel"].integer(), 16);
  }
  // No layout property at all.
  auto p = track(48000, 16, {});
  // Without 'clay' the key "channels" is still present and holds an empty array.
  p.values.erase({fourCC("audr"), fourCC("clay")});
  EXPECT_TRUE(audioChannelInfoAsDictionary(&p)["channels"].array()->empty());
}

TEST_F(CaptureFormat, LayoutCountIsBoundedByItsBytes) {
  // The layout announces 6 descriptions but holds 2.
  auto p = track(48000, 16, channelLayoutBytes(0, {5, 6}, 6));
  EXPECT_EQ(destinations(audioChannelInfoAsDictionary(&p)), (std::vector<std::string>{"Ls", "Rs"}));
  // The info call claims more bytes than the value has.
  p.claimedSizes[{fourCC("audr"), fourCC("clay")}] = 4096;
  EXPECT_EQ(destinations(audioChannelInfoAsDictionary(&p)), (std::vector<std::string>{"Ls", "Rs"}));
  // A huge announced count with a cut description.
  auto bytes = channelLayoutBytes(0, {1, 2, 3}, 0xFFFFFFFFu);
  // Cutting 10 bytes truncates the third description, so only the first two count, despite the
  // announced 0xFFFFFFFF.
  bytes.resize(bytes.size() - 10);
  auto q = track(48000, 16, bytes);
  EXPECT_EQ(destinations(audioChannelInfoAsDictionary(&q)), (std::vector<std::string>{"L", "R"}));
}

TEST_F(CaptureFormat, UnreadableStreamFormatGivesAnEmptyDictionary) {
  EXPECT_TRUE(audioChannelInfoAsDictionary(nullptr).empty());
  auto p = track(48000, 16, channelLayoutBytes(0, {1, 2}));
  // 24 bytes is too short for a stream format, so the whole dictionary is empty, not just the
  // channels.
  p.values[{fourCC("audr"), fourCC("frmt")}].resize(24);  // short value
  EXPECT_TRUE(audioChannelInfoAsDictionary(&p).empty());
  p.values.erase({fourCC("audr"), fourCC("frmt")});
  EXPECT_TRUE(audioChannelInfoAsDictionary(&p).empty());
}

TEST_F(CaptureFormat, RecordingSettingsDict) {
  CaptureFormatSource s;
  // A default source gives 25 fps, no drop frame, zero sizes and no tracks, with the keys in a
  // fixed order.
  auto d = recordingSettingsDict(s);
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"framesPerSecond", "dropFrame", "hSize", "vSize",
                                                "presetDurationInSeconds", "audioTracks"}));
  EXPECT_EQ(d["framesPerSecond"].real(), 25.0);
  EXPECT_EQ(d["dropFrame"].boolean(), false);
  EXPECT_EQ(d["hSize"].integer(), 0);
  EXPECT_EQ(d["vSize"].integer(), 0);
  EXPECT_TRUE(d["presetDurationInSeconds"].isReal());
  ASSERT_TRUE(d["audioTracks"].isArray());
  EXPECT_TRUE(d["audioTracks"].array()->empty());

  auto a = track(48000, 16, channelLayoutBytes(0, {1, 2}));
  auto b = track(96000, 24, channelLayoutBytes(0, {3}));
  s.framesPerSecond = 30000.0 / 1001.0;
  s.dropFrame = true;
  s.hasVideoChannel = true;
  // 1919.9 is truncated to 1919 in hSize.
  s.outputWidth = 1919.9;
  s.outputHeight = 1080;
  s.movieDuration = 3600.5;
  // Tracks follow the order of audioChannels, so index 1 is the 96000 Hz track with the single C
  // channel.
  s.audioChannels = {&a, &b};
  d = recordingSettingsDict(s);
  EXPECT_EQ(d["framesPerSecond"].real(), 30000.0 / 1001.0);
  EXPECT_EQ(d["dropFrame"].boolean(), true);
  EXPECT_EQ(d["hSize"].integer(), 1919);
  EXPECT_EQ(d["vSize"].integer(), 1080);
  EXPECT_EQ(d["presetDurationInSeconds"].real(), 3600.5);
  const auto* tracks = d["audioTracks"].array();
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[1]["sampleRate"].real(), 96000.0);
  EXPECT_EQ(destinations(*(*tracks)[1].dictionary()), (std::vector<std::string>{"C"}));
}

TEST_F(CaptureFormat, TrackInfoAsXmlReadByPlistlib) {
  // The script prints the repr of the sample rate; 48000.0 shows it was stored as a real, not an
  // integer.
  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  auto p = track(48000, 24, channelLayoutBytes(0, {1, 2}));
  const auto xml = audioChannelInfoAsData(&p);
  ASSERT_TRUE(xml.has_value());
  const auto r = testsupport::runProgram(
      "python3",
      {"-c",
       "import plistlib,sys\n"
       "d=plistlib.loads(sys.stdin.buffer.read())\n"
       "print(repr(d['sampleRate']), d['bitsPerChannel'], [(c['index'], c['destination']) for c in d['channels']])"},
      30000, *xml);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "48000.0 24 [(0, 'L'), (1, 'R')]\n");

  // An empty dictionary is still a property list.
  const auto empty = audioChannelInfoAsData(nullptr);
  ASSERT_TRUE(empty.has_value());
  const auto e = testsupport::runProgram("python3", {"-c", "import plistlib,sys\nprint(plistlib.loads(sys.stdin.buffer.read()))"},
                                         30000, *empty);
  EXPECT_EQ(e.out, "{}\n");
}
