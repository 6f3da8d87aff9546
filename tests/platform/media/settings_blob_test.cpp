// The grabber's settings blob as stored in the recorder's defaults ("Audio/Video Settings"): a
// blob written by an earlier build must read back to the same settings, and what this build
// writes must be what that build would read.
#include "platform/media/grabber.h"
#include "platform/media/media_log.h"
#include "platform/media/test_pattern.h"

#include <QByteArray>
#include <algorithm>
#include <cstring>
#include <limits>
#include <gtest/gtest.h>

using namespace platform::media;

namespace {

std::unique_ptr<Grabber> testPatternGrabber() {
  GrabberOptions options;
  options.clock = std::make_shared<VirtualClock>();
  options.useALSA = false;
  options.useV4L2 = false;
  return Grabber::create(options);
}

AudioChannel* newAudio(Grabber& grabber) {
  Channel* c = nullptr;
  EXPECT_EQ(grabber.newChannel(kSoundChannelType, &c), status::ok);
  return static_cast<AudioChannel*>(c);
}

// The settings of the fixture below: a 23.976 ProRes video channel and two audio channels, the
// first with every field away from its default (a 4-channel float device read into 3 big-endian
// 24-bit channels through a map with a silent entry, gains that are not 1, a layout with
// coordinates, play-through flags), the second as made.
void makeFixtureSettings(Grabber& grabber) {
  Channel* c = nullptr;
  ASSERT_EQ(grabber.newChannel(kVideoChannelType, &c), status::ok);
  auto* v = static_cast<VideoChannel*>(c);
  ASSERT_EQ(v->setFormat(fourCC("apcn"), {24000, 1001}, 64, 36), status::ok);
  ASSERT_EQ(v->setBounds({2, 4, 32, 18}), status::ok);
  v->setUsage(usage::record | usage::preview);

  auto* a = newAudio(grabber);
  a->setUsage(usage::record | usage::playDuringRecord);
  a->setPlayFlags(3);
  const auto device = linearPCM(48000, 4, 32, true);
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, sizeof device, &device), status::ok);
  const auto output = linearPCM(48000, 3, 24, false, true);
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, sizeof output, &output), status::ok);
  const std::int32_t map[3] = {3, -1, 0};
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::channelMap, sizeof map, map), status::ok);
  const float master = 0.5f, deviceMaster = 0.75f, preview = 0.8f;
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::masterGain, 4, &master), status::ok);
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::masterGain, 4, &deviceMaster), status::ok);
  ASSERT_EQ(a->setProperty(prop::classPreviewDevice, prop::masterGain, 4, &preview), status::ok);
  const float gains[3] = {0.25f, 1.0f, 2.0f};
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::perChannelGain, sizeof gains, gains), status::ok);
  const float deviceGains[4] = {1.0f, 0.5f, 1.0f, 0.125f};
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::perChannelGain, sizeof deviceGains, deviceGains), status::ok);
  ChannelLayout layout;
  layout.tag = 0;
  layout.bitmap = 7;
  layout.descriptions = {
      {1, 0, {0, 0, 0}}, {2, 1, {0.5f, -1.25f, 3.0f}}, {kChannelLabelDiscrete0 + 2, 2, {-0.0f, 1e-3f, 90.0f}}};
  const auto layoutBytes = layout.toBytes();
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::channelLayout, layoutBytes.size(), layoutBytes.data()), status::ok);
  const std::uint8_t on = 1;
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::hardwarePlaythru, 1, &on), status::ok);

  newAudio(grabber)->setUsage(usage::record);
}

// Grabber::settings() of makeFixtureSettings() as written by the build of 15 December 2026
// (commit f3037c9, x86-64, little-endian), before the blob was written field by field: run
// makeFixtureSettings() on a test-pattern grabber and base64 the bytes of settings().
constexpr const char* kStoredBlob =
    "TE1HUwABAAN2aWRlAAAAAwAAAAAAAABmAAEAAAAVbHVtYXBob3JlLnRlc3RwYXR0ZXJuAAAAFkx1bWFwaG9yZSBUZXN0IFBhdHRl"
    "cm4AAAAAYXBjbgAAAEAAAAAkAAAAAAAAXcAAAAAAAAAD6QAAAAACAAAABAAAACAAAAASYXVkaQAAAAUAAAADAAABfgABAAAAFWx1"
    "bWFwaG9yZS50ZXN0cGF0dGVybgAAABZMdW1hcGhvcmUgVGVzdCBQYXR0ZXJuAAAAAAAAAAAAcOdAbWNwbAkAAAAQAAAAAQAAABAA"
    "AAAEAAAAIAAAAAAAAAAAAAAAAHDnQG1jcGwOAAAACQAAAAEAAAAJAAAAAwAAABgAAAAAAAAAAAAAAwAAAAP/////AAAAAAAAAFwA"
    "AAAAAAAAAAQAAAAAAAEAAAAAAAAAAAAAAAAAAAAAAAEAAQAAAAAAAAAAAAAAAAAAAAAAAgABAAAAAAAAAAAAAAAAAAAAAAADAAEA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAEgAAAAABwAAAAMAAAABAAAAAAAAAAAAAAAAAAAAAAAAAAIAAAABAAAAAAAAPwAAoL8AAEBAAgAB"
    "AAIAAAAAAACAbxKDOgAAtEIAAAA/AABAPwAAAAMAAIA+AACAPwAAAEAAAAAEAACAPwAAAD8AAIA/AAAAPgAAAARudWxszcxMPwFh"
    "dWRpAAAAAQAAAAAAAAEyAAEAAAAVbHVtYXBob3JlLnRlc3RwYXR0ZXJuAAAAFkx1bWFwaG9yZSBUZXN0IFBhdHRlcm4AAAAAAAAA"
    "AABw50BtY3BsCQAAAAgAAAABAAAACAAAAAIAAAAgAAAAAAAAAAAAAAAAcOdAbWNwbAwAAAAEAAAAAQAAAAQAAAACAAAAEAAAAAAA"
    "AAAAAAACAAAAAAAAAAEAAAA0AAAAAAAAAAACAAAAAQAAAAAAAAAAAAAAAAAAAAAAAAACAAAAAAAAAAAAAAAAAAAAAAAAAAAAADQA"
    "AAAAAAAAAAIAAAABAAAAAAAAAAAAAAAAAAAAAAAAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAACAPwAAgD8AAAACAACAPwAAgD8AAAAC"
    "AACAPwAAgD8AAAAEbnVsbAAAgD8A";

std::vector<std::uint8_t> storedBlob() {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray(kStoredBlob));
  return {bytes.begin(), bytes.end()};
}

float floatProperty(const AudioChannel& a, FourCC cls, FourCC id) {
  float v = 0;
  EXPECT_EQ(a.getProperty(cls, id, 4, &v, nullptr), status::ok);
  return v;
}

std::vector<float> floatsProperty(const AudioChannel& a, FourCC cls, FourCC id) {
  std::size_t used = 0;
  a.getProperty(cls, id, 0, nullptr, &used);
  std::vector<float> v(used / 4);
  EXPECT_EQ(a.getProperty(cls, id, used, v.data(), &used), status::ok);
  return v;
}

ChannelLayout layoutProperty(const AudioChannel& a, FourCC cls) {
  std::size_t used = 0;
  a.getProperty(cls, prop::channelLayout, 0, nullptr, &used);
  std::vector<std::uint8_t> bytes(used);
  EXPECT_EQ(a.getProperty(cls, prop::channelLayout, used, bytes.data(), &used), status::ok);
  ChannelLayout layout;
  EXPECT_TRUE(ChannelLayout::fromBytes(bytes.data(), bytes.size(), layout));
  return layout;
}

void expectSameLayout(const ChannelLayout& a, const ChannelLayout& b) {
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.bitmap, b.bitmap);
  ASSERT_EQ(a.descriptions.size(), b.descriptions.size());
  for (std::size_t i = 0; i < a.descriptions.size(); ++i) {
    EXPECT_EQ(a.descriptions[i].label, b.descriptions[i].label) << i;
    EXPECT_EQ(a.descriptions[i].flags, b.descriptions[i].flags) << i;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(a.descriptions[i].coordinates[k], b.descriptions[i].coordinates[k]) << i;
  }
}

// Every setting a user can see, channel by channel.
void expectSameSettings(const Grabber& got, const Grabber& want) {
  ASSERT_EQ(got.channelCount(), want.channelCount());
  for (std::size_t i = 0; i < want.channelCount(); ++i) {
    SCOPED_TRACE(i);
    const Channel& g = *got.channelAt(i);
    const Channel& w = *want.channelAt(i);
    ASSERT_EQ(g.type(), w.type());
    EXPECT_EQ(g.usage(), w.usage());
    EXPECT_EQ(g.playFlags(), w.playFlags());
    EXPECT_EQ(g.device().uid, w.device().uid);
    EXPECT_EQ(g.inputIndex(), w.inputIndex());
    EXPECT_FALSE(g.deviceMissing());
    if (g.type() == kVideoChannelType) {
      const auto& gv = static_cast<const VideoChannel&>(g);
      const auto& wv = static_cast<const VideoChannel&>(w);
      EXPECT_EQ(gv.format(), wv.format());
      EXPECT_EQ(gv.bounds(), wv.bounds());
      EXPECT_EQ(gv.wide16x9(), wv.wide16x9());
      continue;
    }
    const auto& ga = static_cast<const AudioChannel&>(g);
    const auto& wa = static_cast<const AudioChannel&>(w);
    EXPECT_EQ(ga.deviceFormat(), wa.deviceFormat());
    EXPECT_EQ(ga.outputFormat(), wa.outputFormat());
    EXPECT_EQ(ga.channelMap(), wa.channelMap());
    for (FourCC cls : {prop::classChannel, prop::classRecordDevice, prop::classPreviewDevice})
      EXPECT_EQ(floatProperty(ga, cls, prop::masterGain), floatProperty(wa, cls, prop::masterGain));
    for (FourCC cls : {prop::classChannel, prop::classRecordDevice}) {
      EXPECT_EQ(floatsProperty(ga, cls, prop::perChannelGain), floatsProperty(wa, cls, prop::perChannelGain));
      expectSameLayout(layoutProperty(ga, cls), layoutProperty(wa, cls));
    }
    std::uint8_t gh = 9, wh = 8;
    ga.getProperty(prop::classRecordDevice, prop::hardwarePlaythru, 1, &gh, nullptr);
    wa.getProperty(prop::classRecordDevice, prop::hardwarePlaythru, 1, &wh, nullptr);
    EXPECT_EQ(gh, wh);
  }
}

}  // namespace

TEST(SettingsBlob, AStoredBlobReadsBackToTheSettingsThatWroteIt) {
  auto want = testPatternGrabber();
  makeFixtureSettings(*want);
  auto got = testPatternGrabber();
  const auto stored = storedBlob();
  ASSERT_EQ(got->setSettings(stored.data(), stored.size()), status::ok);
  expectSameSettings(*got, *want);
}

TEST(SettingsBlob, WhatThisBuildWritesIsTheStoredBlob) {
  // The same bytes, so that an older build reads settings this one saved.
  auto grabber = testPatternGrabber();
  makeFixtureSettings(*grabber);
  const auto written = grabber->settings();
  EXPECT_EQ(written, storedBlob()) << "written: "
                                   << QByteArray(reinterpret_cast<const char*>(written.data()), qsizetype(written.size()))
                                          .toBase64()
                                          .constData();
}

namespace {

// The fixture with the f32 LE field found `offset` bytes after the first occurrence of `anchor`
// set to `value`.
std::vector<std::uint8_t> withFloat(std::vector<std::uint8_t> blob, const std::vector<std::uint8_t>& anchor,
                                    std::size_t offset, float value) {
  const auto at = std::search(blob.begin(), blob.end(), anchor.begin(), anchor.end());
  EXPECT_NE(at, blob.end());
  if (at == blob.end()) return blob;
  std::memcpy(&*(at + std::ptrdiff_t(offset)), &value, 4);  // this machine is little-endian, as the field
  return blob;
}

class RefusedBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogFunction([this](std::string_view line) { logLines.emplace_back(line); });
    grabber = testPatternGrabber();
    makeFixtureSettings(*grabber);
    kept = grabber->settings();
  }
  void TearDown() override { setLogFunction({}); }

  // The blob is refused with the log's word for it, and the grabber keeps every setting it had.
  void expectRefused(const std::vector<std::uint8_t>& blob, const std::string& why) {
    logLines.clear();
    EXPECT_NE(grabber->setSettings(blob.data(), blob.size()), status::ok) << why;
    EXPECT_EQ(grabber->settings(), kept) << why;
    ASSERT_FALSE(logLines.empty()) << why;
    EXPECT_NE(logLines.back().find("The saved capture settings were not used: "), std::string::npos) << logLines.back();
  }

  std::unique_ptr<Grabber> grabber;
  std::vector<std::uint8_t> kept;
  std::vector<std::string> logLines;
};

}  // namespace

TEST_F(RefusedBlob, EveryCutOfAStoredBlobIsRefusedAndChangesNothing) {
  const auto stored = storedBlob();
  for (std::size_t cut = 0; cut < stored.size(); ++cut)
    expectRefused(std::vector<std::uint8_t>(stored.begin(), stored.begin() + std::ptrdiff_t(cut)),
                  "cut at " + std::to_string(cut));
  auto longer = stored;
  longer.push_back(0);
  expectRefused(longer, "a byte after the last channel");
}

TEST_F(RefusedBlob, GainsTheChannelWouldNotTakeAreRefused) {
  // The gains a property write refuses (negative, not finite) are refused from stored bytes too.
  const std::vector<std::uint8_t> masters{0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x40, 0x3F};  // 0.5, 0.75
  const std::vector<std::uint8_t> recorded{0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x80, 0x3E};  // 3 gains, 0.25 …
  const std::vector<std::uint8_t> device{0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x80, 0x3F};  // 4 gains, 1.0 …
  const std::vector<std::uint8_t> preview{'n', 'u', 'l', 'l', 0xCD, 0xCC, 0x4C, 0x3F};  // "null", 0.8
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* field;
    const std::vector<std::uint8_t>* anchor;
    std::size_t offset;
    float value;
  } cases[] = {
      {"master gain", &masters, 0, -0.5f},
      {"master gain", &masters, 0, nan},
      {"device master gain", &masters, 4, -inf},
      {"recorded channel gain", &recorded, 4, nan},
      {"recorded channel gain", &recorded, 4, -1.0f},
      {"recorded channel gain", &recorded, 8, inf},
      {"device channel gain", &device, 16, -0.125f},
      {"device channel gain", &device, 4, nan},
      {"preview gain", &preview, 4, -0.8f},
      {"preview gain", &preview, 4, inf},
  };
  for (const auto& c : cases)
    expectRefused(withFloat(storedBlob(), *c.anchor, c.offset, c.value), std::string(c.field) + " " + std::to_string(c.value));
  // The same fields at a gain the channel takes are read.
  const auto zero = withFloat(storedBlob(), recorded, 4, 0.0f);
  EXPECT_EQ(grabber->setSettings(zero.data(), zero.size()), status::ok);
}

TEST_F(RefusedBlob, ALayoutThatAnnouncesMoreThanItHoldsIsRefused) {
  // The recorded layout of the first audio channel: 72 bytes, tag 0, bitmap 7, three descriptions.
  const std::vector<std::uint8_t> head{0x00, 0x00, 0x00, 0x48, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
  auto blob = storedBlob();
  const auto at = std::search(blob.begin(), blob.end(), head.begin(), head.end());
  ASSERT_NE(at, blob.end());
  *(at + 12) = 4;
  expectRefused(blob, "four descriptions in the bytes of three");
}

TEST(SettingsBlob, ADeviceFormatNoLongerOfferedKeepsSettingsThatReadBack) {
  // The first audio channel's device format (four float channels) with a flag the test pattern's
  // formats lack: the device's first format (two channels) is kept, and the map entry that named
  // device channel 3 goes silent, so the settings written next are read again.
  auto blob = storedBlob();
  const std::vector<std::uint8_t> deviceFormat{'m', 'c', 'p', 'l', 0x09, 0x00, 0x00, 0x00, 0x10};
  const auto at = std::search(blob.begin(), blob.end(), deviceFormat.begin(), deviceFormat.end());
  ASSERT_NE(at, blob.end());
  *(at + 4) |= 0x40;  // non-mixable
  auto grabber = testPatternGrabber();
  ASSERT_EQ(grabber->setSettings(blob.data(), blob.size()), status::unsupportedFormat);
  auto* audio = static_cast<AudioChannel*>(grabber->channelAt(1));
  EXPECT_EQ(audio->deviceFormat().channelsPerFrame, 2u);
  EXPECT_EQ(audio->channelMap(), (std::vector<std::int32_t>{-1, -1, 0}));
  const auto written = grabber->settings();
  auto again = testPatternGrabber();
  EXPECT_EQ(again->setSettings(written.data(), written.size()), status::ok);
  EXPECT_EQ(again->settings(), written);
}
