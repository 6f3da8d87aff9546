/*
 * Tests SGAudio against fakes. FakeChannel keeps properties as raw bytes and plist objects keyed
 * by (class, id), records each write and holds property listeners that a test can fire.
 * FakeGrabber makes such channels, sets each up through setUpDevice and only records disposals.
 * The fixture sends the log to a CapturedLog and gathers every posted notification under a mutex,
 * since one test fires a listener from another thread. Tests clear host.chans before they end so
 * that the wrappers, and the disposals they make, go while the fakes still exist.
 */
#include "recorder/capture/engine/sg_audio.h"
#include "common/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/notification_center.h"
#include "recorder/capture/four_char_code.h"
#include "channel_host.h"

using namespace capture;

namespace {

using Key = std::pair<std::uint32_t, std::uint32_t>;

// Each getter copies a stored field and returns 0. The property calls read and write the two maps,
// and a key that was never stored returns -2195.
class FakeChannel : public ChannelComponent {
 public:
  // The default is audi; FakeGrabber::newChannel overwrites it with the type it was asked for.
  std::uint32_t type = fourCC("audi");
  std::int32_t usageValue = 0, playFlags = 0, scale = 48000;
  SGChan* refCon = nullptr;
  // A nonzero refConStatus makes setRefCon return that value without storing the pointer.
  std::int32_t refConStatus = 0;
  int dialogs = 0;
  std::map<Key, std::vector<std::uint8_t>> values;
  std::map<Key, platform::PlistValue> objects;
  std::vector<std::pair<Key, PropertyListener>> listeners;
  // Every setProperty key is appended in order, so a test can tell whether the wrapper wrote
  // anything at all.
  std::vector<Key> sets;

  template <class T>
  void put(std::uint32_t c, std::uint32_t i, const T& v) {
    // Stores the raw bytes of v, sizeof(T) of them, replacing any earlier value under that key.
    std::vector<std::uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    values[{c, i}] = b;
  }
  void fire(std::uint32_t c, std::uint32_t i) {
    // Calls every listener registered on exactly this key, on the calling thread; a key registered
    // twice is called twice.
    for (auto& [key, listener] : listeners)
      if (key == Key{c, i}) listener(c, i);
  }

  std::uint32_t channelType() const override { return type; }
  std::int32_t getUsage(std::int32_t* u) override { *u = usageValue; return 0; }
  std::int32_t setUsage(std::int32_t u) override { usageValue = u; return 0; }
  std::int32_t getPlayFlags(std::int32_t* f) override { *f = playFlags; return 0; }
  std::int32_t setPlayFlags(std::int32_t f) override { playFlags = f; return 0; }
  std::int32_t getTimeScale(std::int32_t* s) override { *s = scale; return 0; }
  std::int32_t setRefCon(SGChan* w) override {
    if (refConStatus) return refConStatus;
    refCon = w;
    return 0;
  }
  std::int32_t settingsDialog() override { ++dialogs; return 0; }
  std::int32_t getPropertyInfo(std::uint32_t c, std::uint32_t i, std::uint32_t*, std::uint32_t* size,
                               std::uint32_t*) override {
    auto it = values.find({c, i});
    if (it == values.end()) return -2195;
    // Only the size is reported; the type and flags out-parameters are left untouched.
    if (size) *size = static_cast<std::uint32_t>(it->second.size());
    return 0;
  }
  std::int32_t getProperty(std::uint32_t c, std::uint32_t i, std::size_t size, void* address,
                           std::size_t* used) override {
    auto it = values.find({c, i});
    if (it == values.end()) return -2195;
    // Copies the smaller of the caller's size and the stored size and reports that count in used;
    // e.g. a 40-byte format read into 8 bytes copies 8.
    const std::size_t n = std::min(size, it->second.size());
    std::memcpy(address, it->second.data(), n);
    if (used) *used = n;
    return 0;
  }
  std::int32_t setProperty(std::uint32_t c, std::uint32_t i, std::size_t size, const void* address) override {
    const auto* p = static_cast<const std::uint8_t*>(address);
    // The whole stored value is replaced, whatever its earlier size.
    values[{c, i}] = std::vector<std::uint8_t>(p, p + size);
    sets.push_back({c, i});
    return 0;
  }
  std::int32_t getPropertyObject(std::uint32_t c, std::uint32_t i, platform::PlistValue* v) override {
    auto it = objects.find({c, i});
    if (it == objects.end()) return -2195;
    *v = it->second;
    return 0;
  }
  std::int32_t addPropertyListener(std::uint32_t c, std::uint32_t i, PropertyListener l) override {
    // Listeners pile up in registration order and nothing is removed until
    // removePropertyListeners, which drops all of them at once.
    listeners.emplace_back(Key{c, i}, std::move(l));
    return 0;
  }
  void removePropertyListeners() override { listeners.clear(); }
};

// The device a new channel opens: 4 channels of 24-bit audio, a device name, properties that
// notify (and one that does not).
void setUpDevice(FakeChannel& c, std::uint32_t channels = 4) {
  // A 40-byte stream format: the sample rate as a double at offset 0 and the channel count as a
  // 32-bit value at offset 28; every other byte is zero.
  std::uint8_t format[40] = {};
  const double rate = 48000;
  std::memcpy(format, &rate, 8);
  std::memcpy(format + 28, &channels, 4);
  c.values[{fourCC("audr"), fourCC("frmt")}] = std::vector<std::uint8_t>(format, format + 40);
  // This name is what summaryString reports for the new channel.
  c.objects[{fourCC("audr"), fourCC("deva")}] =
      platform::PlistDictionary{{"name", "Built-in Line In"}, {"uid", "hw:0"}};
  // Each entry is five 32-bit fields copied raw. The new-channel test expects listeners on three
  // of the four, so the entry marked as not notifying gets none.
  struct Info { std::uint32_t c, i, type, size, flags; };
  const Info infos[] = {
      {fourCC("audr"), fourCC("frmt"), 0, 40, 0x10F},
      {fourCC("audo"), fourCC("frmt"), 0, 40, 0x10F},
      {fourCC("audr"), fourCC("aplv"), 0, 128, 0x00C},  // levels: no notifications
      {fourCC("audo"), fourCC("#dva"), 0, 8, 0x148},
  };
  // Stored under pnfo/list as the raw array bytes: 4 entries × 20 bytes = 80 bytes.
  std::vector<std::uint8_t> list(sizeof infos);
  std::memcpy(list.data(), infos, sizeof infos);
  c.values[{fourCC("pnfo"), fourCC("list")}] = list;
}

class FakeGrabber : public GrabberComponent {
 public:
  std::vector<std::unique_ptr<FakeChannel>> channels;
  std::vector<ChannelComponent*> disposed;
  bool refuse = false;
  // Applied after setUpDevice: a value below 40 truncates the stored stream format.
  std::size_t formatBytes = 40;  // how much of the stream format the device gives
  std::int32_t newChannel(std::uint32_t type, ChannelComponent** out) override {
    // With refuse set, no channel is made and -2003 is returned.
    if (refuse) return -2003;
    auto c = std::make_unique<FakeChannel>();
    c->type = type;
    setUpDevice(*c);
    c->values[{fourCC("audr"), fourCC("frmt")}].resize(formatBytes);
    *out = c.get();
    channels.push_back(std::move(c));
    return 0;
  }
  std::int32_t disposeChannel(ChannelComponent* c) override {
    // Only the pointer is recorded; the channel stays owned by channels or by the test's stack, so
    // a test can still inspect it after its wrapper has gone.
    disposed.push_back(c);
    return 0;
  }
};

using FakeHost = capture::testing::ChannelHost<FakeGrabber>;

using testsupport::CapturedLog;

class SGAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log = std::make_shared<CapturedLog>();
    platform::setLogSink(log);
    // Registered under an empty name so that every notification is collected; the lock is needed
    // because a listener may post from another thread.
    token = platform::NotificationCenter::defaultCenter().addObserver(
        "", [this](const platform::Notification& n) {
          std::lock_guard lock(mutex);
          posted.emplace_back(n.name, n.sender);
        });
  }
  void TearDown() override {
    // The observer is removed before the members go, so a late post cannot reach a destroyed
    // vector.
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    platform::setLogSink(nullptr);
  }

  std::vector<std::uint32_t> channelMap(FakeChannel& c) {
    // operator[] inserts an empty value when cmap is missing, which yields an empty map. The bytes
    // are read as 32-bit values, and a trailing partial value is dropped.
    const auto& b = c.values[{fourCC("audr"), fourCC("cmap")}];
    std::vector<std::uint32_t> m(b.size() / 4);
    std::memcpy(m.data(), b.data(), m.size() * 4);
    return m;
  }

  // Declared first, the host is destroyed last, after the log and the notification members.
  FakeHost host;
  std::shared_ptr<CapturedLog> log;
  platform::NotificationCenter::Token token = 0;
  std::mutex mutex;
  std::vector<std::pair<std::string, const void*>> posted;
};

}  // namespace

TEST_F(SGAudioTest, NewChannelGetsTheIdentityMap) {
  auto audio = SGAudio::create(&host);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(host.component.channels.size(), 1u);
  FakeChannel& channel = *host.component.channels[0];
  EXPECT_EQ(channel.type, fourCC("audi"));
  EXPECT_EQ(audio->chanComponent(), &channel);
  EXPECT_EQ(channel.refCon, audio.get());
  EXPECT_EQ(host.chans, (std::vector<std::shared_ptr<SGChan>>{audio}));
  EXPECT_EQ(channel.usageValue, 3);
  EXPECT_EQ(audio->usage(), 3);
  // The identity map comes from the 4 channels in the device's stream format, and channelsCount
  // follows its length.
  EXPECT_EQ(channelMap(channel), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(audio->channelsCount(), 4);
  EXPECT_EQ(audio->timeScale(), 48000);
  EXPECT_EQ(audio->trackIndex(), 0);
  EXPECT_TRUE(audio->isAudioChannel());
  EXPECT_FALSE(audio->isVideoChannel());
  EXPECT_EQ(audio->summaryString(), "Built-in Line In");
  // Only the properties that notify get a listener.
  EXPECT_EQ(channel.listeners.size(), 3u);
}

// A channel passed in is kept as it is. No new channel is made, no property is written and its map
// {3, 1} stays, so the count is the map's length, 2, not the device's 4.
TEST_F(SGAudioTest, ExistingChannelKeepsItsChannelMap) {
  FakeChannel restored;
  setUpDevice(restored, 4);
  const std::int32_t map[] = {3, 1};
  restored.setProperty(fourCC("audr"), fourCC("cmap"), sizeof map, map);
  restored.sets.clear();
  auto audio = SGAudio::create(&host, &restored);
  ASSERT_NE(audio, nullptr);
  EXPECT_TRUE(host.component.channels.empty()) << "no new channel is made";
  EXPECT_TRUE(restored.sets.empty());
  EXPECT_EQ(channelMap(restored), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(audio->channelsCount(), 2);
  EXPECT_EQ(restored.refCon, audio.get());
  // A channel given from outside is still disposed once its wrapper goes.
  audio.reset();
  host.chans.clear();
  EXPECT_EQ(host.component.disposed, (std::vector<ChannelComponent*>{&restored}));
}

TEST_F(SGAudioTest, CreationFailures) {
  // A null host is refused before anything is made.
  EXPECT_EQ(SGAudio::create(nullptr), nullptr);

  host.component.refuse = true;
  EXPECT_EQ(SGAudio::create(&host), nullptr);
  EXPECT_TRUE(host.chans.empty());

  // A channel that cannot be tagged with its wrapper: the wrapper goes and takes the channel along.
  FakeChannel untaggable;
  // setRefCon fails with -50, so create returns null and nothing is added to host.chans.
  untaggable.refConStatus = -50;
  EXPECT_EQ(SGAudio::create(&host, &untaggable), nullptr);
  EXPECT_TRUE(host.chans.empty());
  EXPECT_EQ(host.component.disposed, (std::vector<ChannelComponent*>{&untaggable}));

  // A stream format shorter than its 40 bytes is not read: no channel map is made.
  host.component.refuse = false;
  // 30 bytes cut through the channel count at offsets 28 to 31, so the format is not read and the
  // count falls back to 1.
  host.component.formatBytes = 30;
  auto audio = SGAudio::create(&host);
  ASSERT_NE(audio, nullptr);
  FakeChannel& c = *host.component.channels.back();
  EXPECT_FALSE(c.values.contains({fourCC("audr"), fourCC("cmap")}));
  EXPECT_EQ(audio->channelsCount(), 1);
  audio.reset();
  host.chans.clear();
}

TEST_F(SGAudioTest, SixteenAudioTracksAtMost) {
  std::vector<std::shared_ptr<SGAudio>> tracks;
  for (std::size_t i = 0; i < kMaxAudioTracks; ++i) {
    tracks.push_back(SGAudio::create(&host));
    ASSERT_NE(tracks.back(), nullptr) << i;
  }
  EXPECT_EQ(SGAudio::create(&host), nullptr);
  EXPECT_EQ(host.component.channels.size(), kMaxAudioTracks) << "no 17th channel is made";
  // The host's own count of audio channels agrees with the number of wrappers held.
  EXPECT_EQ(host.audioChannelsCount(), kMaxAudioTracks);
  FakeChannel spare;
  // At the limit, a channel passed in is refused as well and never tagged, and the refusal leaves
  // a line in the log.
  EXPECT_EQ(SGAudio::create(&host, &spare), nullptr);
  EXPECT_EQ(spare.refCon, nullptr);
  ASSERT_FALSE(log->lines().empty());
}

// All 16 followed class/id pairs each post exactly one notification, named for the pair and with
// the wrapper as its sender, and none of them logs anything.
TEST_F(SGAudioTest, EveryFollowedPropertyPostsItsNotification) {
  auto audio = SGAudio::create(&host);
  ASSERT_NE(audio, nullptr);
  struct Row { const char* cls; const char* id; const char* name; };
  const Row rows[] = {
      {"audr", "#frm", "SGAudioRecordDeviceStreamFormatListChangedNotification"},
      {"audr", "#inp", "SGAudioRecordDeviceInputListChangedNotification"},
      {"audr", "aliv", "SGAudioRecordDeviceDiedNotification"},
      {"audr", "frmt", "SGAudioRecordDeviceStreamFormatChangedNotification"},
      {"audr", "hogg", "SGAudioRecordDeviceHoggedChangedNotification"},
      {"audr", "inpt", "SGAudioRecordDeviceInputSelectionNotification"},
      {"audr", "used", "SGAudioRecordDeviceInUseChangedNotification"},
      {"audp", "#frm", "SGAudioPreviewDeviceStreamFormatListChangedNotification"},
      {"audp", "#otp", "SGAudioPreviewDeviceOutputListChangedNotification"},
      {"audp", "aliv", "SGAudioPreviewDeviceDiedNotification"},
      {"audp", "frmt", "SGAudioPreviewDeviceStreamFormatChangedNotification"},
      {"audp", "hogg", "SGAudioPreviewDeviceHoggedChangedNotification"},
      {"audp", "otpt", "SGAudioPreviewDeviceOutputSelectionChangedNotification"},
      {"audp", "used", "SGAudioPreviewDeviceInUseChangedNotification"},
      {"audo", "frmt", "SGAudioOutputStreamFormatChangedNotification"},
      {"audo", "#dva", "SGAudioDeviceListChangedNotification"},
  };
  for (const auto& r : rows) {
    posted.clear();
    // The check comes straight after the call, so the post has reached the observer by the time
    // the call returns.
    audio->notifyOfChangeInPropClass(fourCC(r.cls), fourCC(r.id));
    ASSERT_EQ(posted.size(), 1u) << r.cls << "/" << r.id;
    EXPECT_EQ(posted[0].first, r.name);
    EXPECT_EQ(posted[0].second, audio.get());
  }
  EXPECT_TRUE(log->lines().empty());
  host.chans.clear();
}

TEST_F(SGAudioTest, OutputFormatChangeReadsTheChannelCountFirst) {
  auto audio = SGAudio::create(&host);
  FakeChannel& c = *host.component.channels[0];
  const std::int32_t map[] = {0, 1};
  // 8 bytes, two 32-bit entries, so a correct reread gives 2 in place of the device's 4.
  c.values[{fourCC("audr"), fourCC("cmap")}] = std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(map),
                                                                          reinterpret_cast<const std::uint8_t*>(map) + 8);
  std::int32_t countSeen = -1;
  const auto t = platform::NotificationCenter::defaultCenter().addObserver(
      "SGAudioOutputStreamFormatChangedNotification",
      [&](const platform::Notification&) { countSeen = audio->channelsCount(); });
  // Reported by the channel's listener, from another thread.
  std::thread([&] { c.fire(fourCC("audo"), fourCC("frmt")); }).join();
  platform::NotificationCenter::defaultCenter().removeObserver(t);
  EXPECT_EQ(countSeen, 2);
  host.chans.clear();
}

TEST_F(SGAudioTest, PropertiesNotFollowedAreLogged) {
  auto audio = SGAudio::create(&host);
  // None of these posts anything. aplv is not followed on audr, audp follows otpt rather than
  // inpt, audo does not follow snds, and vide is not a known class.
  audio->notifyOfChangeInPropClass(fourCC("audr"), fourCC("aplv"));
  audio->notifyOfChangeInPropClass(fourCC("audp"), fourCC("inpt"));
  audio->notifyOfChangeInPropClass(fourCC("audo"), fourCC("snds"));
  audio->notifyOfChangeInPropClass(fourCC("vide"), fourCC("frmt"));
  // A non-printable byte in the code shows as '?' in the log, so 0x0A414243 is logged as ?ABC.
  audio->notifyOfChangeInPropClass(fourCC("audr"), 0x0A414243);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                            "Unknown SGAudioRecordDevice property (aplv)",
                            "Unknown SGAudioPreviewDevice property (inpt)",
                            "Unknown SGAudio property (snds)",
                            "[SGAudio] Unknown property class (vide), id (frmt)",
                            "Unknown SGAudioRecordDevice property (?ABC)",
                        }));
  host.chans.clear();
}

// Destruction removes every listener, clears the channel's refCon and disposes the channel exactly
// once.
TEST_F(SGAudioTest, DestructionStopsListeningAndDisposesTheChannel) {
  auto audio = SGAudio::create(&host);
  FakeChannel& c = *host.component.channels[0];
  std::weak_ptr<SGAudio> weak = audio;
  audio.reset();
  host.chans.clear();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(c.listeners.empty());
  EXPECT_EQ(c.refCon, nullptr);
  EXPECT_EQ(host.component.disposed, (std::vector<ChannelComponent*>{&c}));
}

TEST_F(SGAudioTest, CountersAndRates) {
  auto audio = SGAudio::create(&host);
  // With no block size or duration set yet, the rate is 0 rather than a division by zero.
  EXPECT_EQ(audio->bytesPerSecond(), 0) << "no block yet";
  audio->setBlockSize(19200);
  audio->setBlockDuration(4800);
  // blockSize × timeScale / blockDuration: 19200 × 48000 / 4800 = 192000. With 4801 it is
  // 191960.008, rounded to 191960.
  EXPECT_EQ(audio->bytesPerSecond(), 192000);
  audio->setBlockDuration(4801);
  EXPECT_EQ(audio->bytesPerSecond(), 191960);  // 191960.008 rounded

  audio->incrementRecordedSamples(100);
  audio->decrementRecordedSamples(150);
  // The counter is unsigned 64-bit and wraps: 100 − 150 gives UINT64_MAX − 49, and adding 50
  // brings it back to 0.
  EXPECT_EQ(audio->recordedSamples(), UINT64_MAX - 49);
  audio->incrementRecordedSamples(50);
  EXPECT_EQ(audio->recordedSamples(), 0u);
  audio->incrementRecordedSamples(1ull << 40);
  EXPECT_EQ(audio->recordedSamples(), 1ull << 40);
  audio->resetRecordedSamples();
  EXPECT_EQ(audio->recordedSamples(), 0u);

  // Dropped frames add up across calls until they are reset.
  audio->incrementDroppedFrames(2);
  audio->incrementDroppedFrames(3);
  EXPECT_EQ(audio->droppedFrames(), 5u);
  audio->resetDroppedFrames();
  EXPECT_EQ(audio->droppedFrames(), 0u);

  audio->setTrackIndex(7);
  EXPECT_EQ(audio->trackIndex(), 7);
  audio->setIsDone(true);
  EXPECT_TRUE(audio->isDone());
  host.chans.clear();
}

TEST_F(SGAudioTest, DevicesFlagsAndSettingsPanel) {
  auto audio = SGAudio::create(&host);
  FakeChannel& c = *host.component.channels[0];
  // There is no device list until an object is stored under audo/#dva.
  EXPECT_FALSE(audio->deviceList().has_value());
  c.objects[{fourCC("audo"), fourCC("#dva")}] =
      platform::PlistArray{platform::PlistDictionary{{"name", "A"}}, platform::PlistDictionary{{"name", "B"}}};
  ASSERT_TRUE(audio->deviceList().has_value());
  EXPECT_EQ(audio->deviceList()->size(), 2u);

  EXPECT_EQ(audio->setPreviewFlags(5), 0);
  EXPECT_EQ(audio->previewFlags(), 5);

  int panels = 0;
  // The runner is static and shared by all wrappers, so it is cleared again after use to keep it
  // out of later tests. When cleared, showSettingsDialog still returns 0 but runs nothing, and the
  // channel's own dialog is never called.
  SGAudio::setSettingsPanelRunner([&](SGAudio& a) {
    EXPECT_EQ(&a, audio.get());
    ++panels;
  });
  EXPECT_EQ(audio->showSettingsDialog(), 0);
  SGAudio::setSettingsPanelRunner({});
  EXPECT_EQ(audio->showSettingsDialog(), 0);
  EXPECT_EQ(panels, 1);
  EXPECT_EQ(c.dialogs, 0) << "the audio wrapper uses its own panel";

  // Component-property calls reach the channel.
  std::uint32_t size = 0;
  // The property calls pass straight through to the channel's maps.
  EXPECT_EQ(audio->getPropertyInfoWithClass(fourCC("audr"), fourCC("frmt"), nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 40u);
  std::uint8_t level = 1;
  EXPECT_EQ(audio->setPropertyWithClass(fourCC("audr"), fourCC("lmet"), 1, &level), 0);
  std::uint8_t back = 0;
  std::size_t used = 0;
  EXPECT_EQ(audio->getPropertyWithClass(fourCC("audr"), fourCC("lmet"), 1, &back, &used), 0);
  EXPECT_EQ(back, 1);
  // A property that was never stored returns the fake's nonzero error.
  EXPECT_NE(audio->getPropertyWithClass(fourCC("audr"), fourCC("none"), 1, &back, &used), 0);
  host.chans.clear();
}
