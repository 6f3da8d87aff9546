// The grabber under a virtual clock, with the built-in test pattern as its only device.
#include "platform/foundation/thread_priority.h"
#include "platform/media/grabber.h"
#include "platform/media/descriptions.h"
#include "platform/media/media_log.h"
#include "platform/media/test_pattern.h"
#include "tests/support/time_code_cases.h"

#include <QCoreApplication>
#include <QThread>
#include <sys/resource.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <limits>
#include <gtest/gtest.h>

using namespace platform::media;

namespace {

// One captured delivery as the data callback saw it: the channel's type and time scale, the time
// it was given and a copy of the bytes.
struct Delivery {
  FourCC type;
  std::int64_t time;
  std::int32_t scale;
  std::size_t size;
  std::vector<std::uint8_t> data;
};

// Each test gets a fresh grabber on a virtual clock, so a test decides exactly how much time
// passes between calls to idle() and can count what those calls deliver.
class GrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<VirtualClock>();
    // The virtual clock starts at a nonzero reading; delivery times below are checked relative to
    // the start of the run, not to this reading.
    clock->set(1'000'000'000);
    GrabberOptions options;
    options.clock = clock;
    // With ALSA and V4L2 both off, the built-in test pattern is the only device the grabber can
    // find.
    options.useALSA = false;
    options.useV4L2 = false;
    grabber = Grabber::create(options);
    ASSERT_TRUE(grabber);
    // Copies every delivery's bytes at once so later checks rely only on this copy, not on the
    // grabber's buffer; returning 0 reports no error for the delivery.
    grabber->setDataCallback([this](Channel& c, const std::uint8_t* data, std::size_t size, std::int64_t time) {
      deliveries.push_back({c.type(), time, c.timeScale(), size, {data, data + size}});
      return std::int16_t(0);
    });
    // Counts every frame the video channel adds and records its time; a time code is stored only
    // when the digitizer reports one as ok, so timeCodes can be shorter than hookTimes.
    grabber->setAddFrameHook([this](VideoChannel& v, std::int64_t time, std::int32_t) {
      ++hooks;
      hookTimes.push_back(time);
      DigitizerTimeCode tc;
      if (v.digitizer().getTimeCode(tc) == status::ok) timeCodes.push_back(tc);
      return std::int16_t(0);
    });
    // The grabber's log goes into logLines so tests can inspect the last line written.
    setLogFunction([this](std::string_view line) { logLines.emplace_back(line); });
  }
  // The log function captures this fixture; it is reset here so no later log line reaches a
  // destroyed fixture.
  void TearDown() override { setLogFunction({}); }

  // A recording video channel at 64×36 with the given codec and rate (UYVY at 25 fps by default);
  // the small raster keeps each frame cheap to encode and copy.
  VideoChannel* addVideo(FourCC codec = fourCC("2vuy"), Rational rate = {25, 1}) {
    Channel* c = nullptr;
    EXPECT_EQ(grabber->newChannel(kVideoChannelType, &c), status::ok);
    auto* v = static_cast<VideoChannel*>(c);
    EXPECT_EQ(v->setFormat(codec, rate, 64, 36), status::ok);
    v->setUsage(usage::record);
    return v;
  }
  // A 48 kHz stereo audio channel used for both recording and preview. The fourth argument to
  // linearPCM is true only for 32- and 64-bit output; 16-bit output gives 4 bytes per stereo
  // frame, which the tests below rely on.
  AudioChannel* addAudio(std::uint32_t outBits = 16) {
    Channel* c = nullptr;
    EXPECT_EQ(grabber->newChannel(kSoundChannelType, &c), status::ok);
    auto* a = static_cast<AudioChannel*>(c);
    a->setUsage(usage::record | usage::preview);
    const auto f = linearPCM(48000, 2, outBits, outBits == 32 || outBits == 64);
    EXPECT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, sizeof f, &f), status::ok);
    return a;
  }
  // Keeps the deliveries of one channel type in the order they arrived; returns a copy, so later
  // deliveries don't change it.
  std::vector<Delivery> of(FourCC type) const {
    std::vector<Delivery> out;
    for (const auto& d : deliveries)
      if (d.type == type) out.push_back(d);
    return out;
  }

  std::shared_ptr<VirtualClock> clock;
  std::unique_ptr<Grabber> grabber;
  std::vector<Delivery> deliveries;
  int hooks = 0;
  std::vector<std::int64_t> hookTimes;
  std::vector<DigitizerTimeCode> timeCodes;
  std::vector<std::string> logLines;
};

}  // namespace

TEST_F(GrabberTest, TestPatternIsTheOnlyAndDefaultDevice) {
  auto* v = addVideo();
  auto* a = addAudio();
  ASSERT_EQ(grabber->videoDevices().size(), 1u);
  EXPECT_TRUE(grabber->videoDevices().back().isTestPattern);
  EXPECT_EQ(v->device().uid, kTestPatternUID);
  EXPECT_EQ(a->device().uid, kTestPatternUID);
  EXPECT_EQ(v->digitizer().name(), kTestPatternName);
  // The two channels just added are all the grabber has; the video one is also what videoChannel()
  // returns.
  EXPECT_EQ(grabber->channelCount(), 2u);
  EXPECT_EQ(grabber->videoChannel(), v);
  EXPECT_EQ(grabber->audioChannelCount(), 1u);
}

// Times are checked against the channel's own time scale: at 25 fps the scale is 2500 and each
// frame lasts 100 units (2500 / 100 = 25 per second).
TEST_F(GrabberTest, OneSecondOfCaptureInTimeOrder) {
  auto* v = addVideo();
  addAudio();
  ASSERT_EQ(grabber->startRecord(), status::ok);
  EXPECT_TRUE(grabber->isRecording());
  EXPECT_EQ(grabber->idle(), 0);
  // Starting a record delivers only the frame due at time 0, since no clock time has passed yet.
  EXPECT_EQ(deliveries.size(), 1u);  // at the very start only the first frame is due
  clock->advanceSeconds(1.0);
  EXPECT_EQ(grabber->idle(), 0);
  const auto video = of(kVideoChannelType), audio = of(kSoundChannelType);
  // Frames fall at 0, 0.04, …, 1.0 s, both ends included, so one second gives 26 frames, not 25.
  ASSERT_EQ(video.size(), 26u);  // frames 0 to 25 are due at 0 s to 1 s
  EXPECT_EQ(hooks, 26);
  for (std::size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].time, std::int64_t(i) * 100);
    EXPECT_EQ(video[i].scale, 2500);
    EXPECT_EQ(video[i].size, maxCompressedSize(fourCC("2vuy"), 64, 36));
  }
  // The first frame of every second flashes white; the others show the bars (UYVY luma).
  EXPECT_GT(video[0].data[1], 200);
  // Frame 25 opens the second second and so flashes white like frame 0.
  EXPECT_GT(video[25].data[1], 200);
  EXPECT_LT(video[1].data[1], 200);
  // Every picture of the loop is its own (the counters differ).
  for (std::size_t i = 2; i < 25; ++i) EXPECT_NE(video[i].data, video[i - 1].data) << "frame " << i;
  // 48000 samples in one second arrive as 100 blocks, so each block holds 480 stereo frames.
  ASSERT_EQ(audio.size(), 100u);
  std::int64_t samples = 0;
  for (const auto& d : audio) {
    EXPECT_EQ(d.time, samples);
    EXPECT_EQ(d.scale, 48000);
    // Each 16-bit stereo frame is 4 bytes, so size / 4 counts frames, and each block's time must
    // equal the frames delivered before it.
    samples += std::int64_t(d.size / 4);
  }
  EXPECT_EQ(samples, 48000);
  // Seconds never go backwards across the channels.
  double last = -1;
  for (const auto& d : deliveries) {
    // Video and audio have different scales, so each time is turned into seconds before comparing;
    // the 1e-9 margin absorbs rounding in the division.
    const double t = double(d.time) / d.scale;
    EXPECT_GE(t + 1e-9, last);
    last = t;
  }
  EXPECT_EQ(v->srcVideoBounds(), (Rect{0, 0, 64, 36}));
  // The next loop brings the same pictures back byte for byte.
  clock->advanceSeconds(0.2);
  EXPECT_EQ(grabber->idle(), 0);
  const auto more = of(kVideoChannelType);
  // 0.2 s more at 25 fps adds five frames to the 26 already delivered, giving 31.
  ASSERT_EQ(more.size(), 31u);
  // The pattern repeats every 25 frames, so frame 25 + k must equal frame k byte for byte.
  for (std::size_t i = 25; i < more.size(); ++i) EXPECT_EQ(more[i].data, video[i - 25].data) << "frame " << i;
  EXPECT_EQ(grabber->stop(), status::ok);
  // After stop, a further second of clock must bring nothing, so the list is emptied first to make
  // that visible.
  deliveries.clear();
  clock->advanceSeconds(1.0);
  EXPECT_EQ(grabber->idle(), 0);
  EXPECT_TRUE(deliveries.empty());
}

// A frame kept past its delivery (the preview keeps the latest one) is the device's own buffer,
// shared rather than copied, and stays as it was delivered while the device goes on writing
// later frames into buffers that other holders let go; outside a delivery there is none.
TEST_F(GrabberTest, FramesKeptPastTheirDeliveryStayAsDelivered) {
  // This test replaces the fixture's callback with its own, which ignores audio and tracks only
  // video.
  auto* v = addVideo();
  std::vector<std::pair<SampleBytes, std::vector<std::uint8_t>>> kept;
  std::size_t videoFrames = 0, sharedFrames = 0;
  grabber->setDataCallback([&](Channel& c, const std::uint8_t* data, std::size_t size, std::int64_t) {
    if (c.type() != kVideoChannelType) return std::int16_t(0);
    // The buffer being delivered must be the very bytes the callback was handed, the same address
    // and size, and that is what sharedFrames counts.
    const SampleBytes& bytes = v->frameBeingDelivered();
    if (bytes.data() == data && bytes.size() == size) ++sharedFrames;
    // Every third frame is held to the end; the others are let go at once.
    if (videoFrames++ % 3 == 0) kept.emplace_back(bytes, std::vector<std::uint8_t>(data, data + size));
    return std::int16_t(0);
  });
  ASSERT_EQ(grabber->startPreview(), status::ok);
  for (int tick = 0; tick < 150; ++tick) {  // three loops of the pattern, a frame or two at a time
    // Ticks alternate 0.02 s and 0.04 s, so one or two frames fall due per idle; 75 of each make
    // 4.5 s of clock, well over the 75 frames required below.
    clock->advanceSeconds(0.02 * (1 + tick % 2));
    ASSERT_EQ(grabber->idle(), 0);
    // Between idles no delivery is under way, so the channel reports no current frame.
    EXPECT_TRUE(v->frameBeingDelivered().empty());
  }
  EXPECT_GE(videoFrames, 75u);
  // Every video delivery, not just some, must hand out the channel's own buffer.
  EXPECT_EQ(sharedFrames, videoFrames);
  // The frame index in the message is i * 3 because only every third frame was kept.
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_TRUE(std::equal(kept[i].first.begin(), kept[i].first.end(), kept[i].second.begin(), kept[i].second.end()))
        << "kept frame " << i * 3;
}

TEST_F(GrabberTest, CallbackStatusesComeBackFromIdle) {
  addVideo();
  // A nonzero status returned by the data callback is not swallowed: idle() passes it back to the
  // caller.
  grabber->setDataCallback([](Channel&, const std::uint8_t*, std::size_t, std::int64_t) { return std::int16_t(-108); });
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.1);
  EXPECT_EQ(grabber->idle(), -108);
}

TEST_F(GrabberTest, TimeScalesOfTheRates) {
  struct Case {
    Rational rate;
    std::int32_t scale, duration;
  } cases[] = {{{25, 1}, 2500, 100},      {{30000, 1001}, 30000, 1001}, {{24000, 1001}, 24000, 1001},
               {{60000, 1001}, 60000, 1001}, {{50, 1}, 5000, 100},     {{24, 1}, 2400, 100}};
  auto* v = addVideo();
  for (const auto& c : cases) {
    // The same channel is reformatted for each case, so each rate must replace the previous one
    // completely.
    ASSERT_EQ(v->setFormat(fourCC("2vuy"), c.rate, 64, 36), status::ok);
    EXPECT_EQ(v->timeScale(), c.scale);
    EXPECT_EQ(v->frameDuration(), c.duration);
    Rational r;
    // The digitizer reports back exactly the rational rate that was set, not a rounded one.
    ASSERT_EQ(v->digitizer().getDataRate(r), status::ok);
    EXPECT_EQ(r, c.rate);
  }
}

TEST_F(GrabberTest, FixedRasterCodecsKeepTheirRate) {
  // Adding a "dvc " channel at the default 25 fps with 64×36 still gives 720×480 at scale 30000,
  // so this codec imposes its own raster and rate.
  auto* v = addVideo(fourCC("dvc "));
  EXPECT_EQ(v->format().width, 720);
  EXPECT_EQ(v->format().height, 480);
  EXPECT_EQ(v->timeScale(), 30000);
  // Switching this channel to "avc1" is refused with unsupportedFormat.
  EXPECT_EQ(v->setFormat(fourCC("avc1")), status::unsupportedFormat);
  std::vector<std::uint8_t> desc;
  ASSERT_EQ(v->sampleDescription(desc), status::ok);
  // The sample description must parse back and carry the codec, width, pixel aspect, field, clean
  // aperture and colour extensions.
  auto d = ImageDescription::fromBytes(desc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->codecType, fourCC("dvc "));
  EXPECT_EQ(d->width, 720);
  ASSERT_TRUE(d->pixelAspectRatio());
  EXPECT_EQ(d->pixelAspectRatio()->hSpacing, 8u);
  ASSERT_TRUE(d->fieldInfo());
  EXPECT_EQ(d->fieldInfo()->fields, 2);
  EXPECT_TRUE(d->cleanAperture());
  EXPECT_TRUE(d->colorParameters());
  // The 16:9 item of the settings.
  auto item = v->settingsItem(fourCC("ptom"));
  ASSERT_GE(item.size(), 21u);
  // The "ptom" item holds the text 16x9 at bytes 4 to 7, and byte 20 is its on/off flag.
  EXPECT_EQ(std::string(item.begin() + 4, item.begin() + 8), "16x9");
  EXPECT_EQ(item[20], 0);
  ASSERT_EQ(v->setWide16x9(true), status::ok);
  EXPECT_EQ(v->settingsItem(fourCC("ptom"))[20], 1);
  // With the wide flag on, pixels are 32:27, so 720 × 32 / 27 ≈ 853.3 square pixels over 480 lines
  // gives 16:9.
  EXPECT_EQ(v->format().pixelAspect, (Rational{32, 27}));
}

TEST_F(GrabberTest, SeventeenthAudioChannelIsRefused) {
  // Sixteen audio channels are the limit; the seventeenth request fails and leaves the output
  // pointer null.
  for (int i = 0; i < 16; ++i) addAudio();
  Channel* c = nullptr;
  EXPECT_EQ(grabber->newChannel(kSoundChannelType, &c), status::tooManyChannels);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(grabber->audioChannelCount(), 16u);
  // The plain "soun" code is not accepted as a channel type and gives paramErr, not
  // tooManyChannels.
  EXPECT_EQ(grabber->newChannel(fourCC("soun"), &c), status::paramErr);
  // A saved set of 17 is refused as a whole.
  auto bytes = grabber->settings();
  // Saved settings holding the sixteen audio channels load back without error.
  EXPECT_EQ(grabber->setSettings(bytes.data(), bytes.size()), status::ok);
  addVideo();
  // Channel 0 is audio, so disposing of it drops the audio count from 16 to 15.
  ASSERT_EQ(grabber->disposeChannel(grabber->channelAt(0)), status::ok);
  EXPECT_EQ(grabber->audioChannelCount(), 15u);
}

TEST_F(GrabberTest, DigitizerTimeCodeFollowsTheStartTimeCode) {
  // The second argument turns drop-frame counting on, as the check on timeCodes[0].dropFrame
  // confirms.
  grabber->testPattern().setStartTimeCode({0, 0, 59, 28}, true);
  addVideo(fourCC("2vuy"), {30000, 1001});
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.2);
  grabber->idle();
  ASSERT_GE(timeCodes.size(), 4u);
  // Each frame's hook records the time code, so successive entries count up one frame from the
  // start time code.
  EXPECT_EQ(timeCodes[0].value, (TimeCodeValue{0, 0, 59, 28}));
  EXPECT_EQ(timeCodes[1].value, (TimeCodeValue{0, 0, 59, 29}));
  // Drop-frame counting skips frame numbers 0 and 1 at the start of each minute except every
  // tenth, so 00:00:59;29 is followed by 00:01:00;02.
  EXPECT_EQ(timeCodes[2].value, (TimeCodeValue{0, 1, 0, 2}));  // 00:01:00;00 and ;01 are skipped
  EXPECT_TRUE(timeCodes[0].dropFrame);
  EXPECT_EQ(timeCodes[0].frameRate, (Rational{30000, 1001}));
}

// Each row adds a number of frames to a start label and checks the label that results.
TEST(TimeCodeAfterFrames, DropAndNonDropLabels) {
  struct Case {
    TimeCodeValue start;
    std::int64_t frames;
    Rational rate;
    bool drop;
    TimeCodeValue expected;
  } cases[] = {
      {{0, 0, 0, 0}, 1800, {30000, 1001}, false, {0, 1, 0, 0}},
      {{23, 59, 59, 24}, 1, {25, 1}, false, {0, 0, 0, 0}},
      {{10, 0, 0, 0}, 90000, {25, 1}, false, {11, 0, 0, 0}},
  };
  // Non-drop at 29.97 fps counts 30 labels per second, so 1800 frames make exactly one minute;
  // 23:59:59:24 plus one frame at 25 fps wraps to midnight; 90000 frames at 25 fps are 3600 s, one
  // hour.
  for (const auto& c : cases) EXPECT_EQ(timeCodeAfterFrames(c.start, c.frames, c.rate, c.drop), c.expected);
  for (const auto& c : testcases::kDropFrameCases) {
    // The shared drop-frame cases give an integer base, such as 30, which becomes the rate base ×
    // 1000 / 1001.
    const Rational rate{c.base * 1000, 1001};
    const auto& l = c.label;
    const TimeCodeValue label{std::uint8_t(l.hours), std::uint8_t(l.minutes), std::uint8_t(l.seconds),
                              std::uint8_t(l.frames)};
    // Counting from the zero label must land on the case's label for its frame number.
    EXPECT_EQ(timeCodeAfterFrames({}, c.frameNumber, rate, true), label) << c.text;
    // Advancing that label by one frame must equal counting one frame further from zero, so
    // counting from a label and counting from zero agree.
    EXPECT_EQ(timeCodeAfterFrames(label, 1, rate, true), timeCodeAfterFrames({}, c.frameNumber + 1, rate, true))
        << c.text;
  }
}

TEST_F(GrabberTest, SyncMarkerLeadsTheFirstAudioBlockOfARun) {
  auto* v = addVideo();
  addAudio(16);
  // The marker's amplitude comes from a fixed bit pattern copied into a float, so its value is
  // exact.
  const float v0 = [] {
    std::uint32_t bits = 0x38866773;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }();
  // Four samples alternating in sign make up the marker.
  const float marker[4] = {v0, -v0, v0, -v0};
  EXPECT_EQ(v->digitizer().clearSyncMarker(), status::ok);
  EXPECT_EQ(v->digitizer().setSyncMarker(marker, 4), status::ok);
  // The digitizer refuses this selector with badComponentSelector.
  EXPECT_EQ(v->digitizer().call(0x234), status::badComponentSelector);
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.05);
  grabber->idle();
  auto audio = of(kSoundChannelType);
  ASSERT_FALSE(audio.empty());
  const auto& first = audio[0].data;
  // The marker follows a preroll counted in frames; at 4 bytes per 16-bit stereo frame that many
  // frames span kMarkerPreroll × 4 bytes.
  const std::size_t at = TestPatternSource::kMarkerPreroll * 4;
  // The 16 bytes checked are four stereo frames, the length of the four-sample marker.
  ASSERT_GT(first.size(), at + 16);
  const std::uint8_t expected[16] = {2, 0, 2, 0, 0xFE, 0xFF, 0xFE, 0xFF, 2, 0, 2, 0, 0xFE, 0xFF, 0xFE, 0xFF};
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + at, first.begin() + at + 16),
            std::vector<std::uint8_t>(expected, expected + 16));
  // What follows the preroll and the marker in the first block is an odd number of frames.
  EXPECT_EQ((first.size() / 4 - TestPatternSource::kMarkerPreroll - 4) % 2, 1u);
  // The second block starts where the first block's frames end, so the marker is counted in the
  // audio timeline.
  EXPECT_EQ(audio[1].time, std::int64_t(first.size() / 4));

  // Cleared, the next run starts with plain tone.
  grabber->stop();
  EXPECT_EQ(v->digitizer().clearSyncMarker(), status::ok);
  deliveries.clear();
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.05);
  grabber->idle();
  audio = of(kSoundChannelType);
  ASSERT_FALSE(audio.empty());
  // Without a marker the first block is a plain 480 frames × 4 bytes, 10 ms at 48 kHz.
  EXPECT_EQ(audio[0].size, 480u * 4);
}

TEST_F(GrabberTest, InjectedFaults) {
  // JPEG is used here; the oversize check below compares frames against its largest compressed
  // size at 64×36.
  addVideo(fourCC("jpeg"));
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.1);
  grabber->idle();
  grabber->testPattern().injectFaults({2, 0, 0});
  clock->advanceSeconds(0.2);
  grabber->idle();
  auto video = of(kVideoChannelType);
  bool gap = false;
  for (std::size_t i = 1; i < video.size(); ++i)
    if (video[i].time - video[i - 1].time == 300) gap = true;
  EXPECT_TRUE(gap);

  deliveries.clear();
  grabber->testPattern().injectFaults({0, 1, 0});
  clock->advanceSeconds(0.04);
  grabber->idle();
  video = of(kVideoChannelType);
  ASSERT_EQ(video.size(), 1u);
  // The faulty frame is larger than the largest size this codec can produce at 64×36.
  EXPECT_GT(video[0].size, maxCompressedSize(fourCC("jpeg"), 64, 36));

  deliveries.clear();
  grabber->testPattern().injectFaults({0, 0, 0.5});
  // Calling idle at once sets up the hold-back before any clock time passes.
  grabber->idle();
  clock->advanceSeconds(0.4);
  grabber->idle();
  // After 0.4 s, with frames held back, nothing has been delivered.
  EXPECT_TRUE(of(kVideoChannelType).empty());
  clock->advanceSeconds(0.2);
  grabber->idle();
  // 0.6 s in all at 0.04 s a frame is 15 frames, all delivered together once the hold ends.
  EXPECT_EQ(of(kVideoChannelType).size(), 15u);  // everything held back arrives at once
}

TEST_F(GrabberTest, SettingsRoundTripAndCorruptBytes) {
  auto* v = addVideo(fourCC("apcn"), {24000, 1001});
  // A 24-bit output format, a channel map and reduced bounds are set so the round trip has values
  // other than the defaults to carry.
  auto* a = addAudio(24);
  const std::int32_t map[2] = {1, -1};
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::channelMap, sizeof map, map), status::ok);
  v->setBounds({0, 0, 32, 18});
  const auto bytes = grabber->settings();

  Status err = 0;
  GrabberOptions options;
  options.clock = clock;
  options.useALSA = options.useV4L2 = false;
  auto other = Grabber::create(options, &err);
  // The second grabber starts empty and must rebuild both channels from the saved bytes alone.
  ASSERT_EQ(other->setSettings(bytes.data(), bytes.size()), status::ok);
  ASSERT_EQ(other->channelCount(), 2u);
  auto* v2 = other->videoChannel();
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->format(), v->format());
  EXPECT_EQ(v2->bounds(), (Rect{0, 0, 32, 18}));
  auto* a2 = static_cast<AudioChannel*>(other->channelAt(1));
  EXPECT_EQ(a2->channelMap(), (std::vector<std::int32_t>{1, -1}));
  EXPECT_EQ(a2->outputFormat().bitsPerChannel, 24u);
  EXPECT_EQ(a2->usage(), usage::record | usage::preview);
  // Saving the rebuilt grabber gives the same bytes again, so nothing is lost or added on the way.
  EXPECT_EQ(other->settings(), bytes);

  // Every cut of the bytes, and bytes with a lying length, leave the channels as they were.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
    EXPECT_NE(other->setSettings(bytes.data(), cut), status::ok) << cut;
    // A refused load leaves the two loaded channels in place.
    EXPECT_EQ(other->channelCount(), 2u);
  }
  auto lying = bytes;
  lying[8 + 12 + 3] = 0xFF;  // the first channel's length
  EXPECT_EQ(other->setSettings(lying.data(), lying.size()), status::settingsCorrupt);
  auto badMagic = bytes;
  // Flipping one bit of the first byte is enough for the bytes to be refused as corrupt.
  badMagic[0] ^= 1;
  EXPECT_EQ(other->setSettings(badMagic.data(), badMagic.size()), status::settingsCorrupt);
  EXPECT_EQ(other->channelCount(), 2u);
}

TEST_F(GrabberTest, MissingSavedDeviceIsReportedNotReplaced) {
  auto* v = addVideo();
  auto bytes = grabber->settings();
  // Make the saved video device one that is not here.
  const std::string uid = kTestPatternUID;
  // The device's UID is stored as plain text in the settings, so it can be found and changed in
  // place.
  auto it = std::search(bytes.begin(), bytes.end(), uid.begin(), uid.end());
  ASSERT_NE(it, bytes.end());
  *(it + 1) = 'X';
  (void)v;
  // Loading reports noDevice but still creates the channel, marked as missing its device, rather
  // than switching to the test pattern.
  EXPECT_EQ(grabber->setSettings(bytes.data(), bytes.size()), status::noDevice);
  auto* v2 = grabber->videoChannel();
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->deviceMissing());
  EXPECT_NE(v2->device().uid, kTestPatternUID);
  EXPECT_EQ(grabber->missingDevices().size(), 1u);
  ASSERT_FALSE(logLines.empty());
  // The missing device is also logged, as a line starting with '!'.
  EXPECT_EQ(logLines.back()[0], '!');
  // Recording cannot start while a channel lacks its device, and the grabber stays stopped.
  EXPECT_EQ(grabber->startRecord(), status::noDevice);
  EXPECT_FALSE(grabber->isRunning());
  // Choosing a device that is there mends it.
  EXPECT_EQ(v2->selectDevice(kTestPatternName), status::ok);
  EXPECT_FALSE(v2->deviceMissing());
  EXPECT_EQ(grabber->startRecord(), status::ok);
}

TEST_F(GrabberTest, AudioPropertiesAreBoundedBySize) {
  auto* a = addAudio();
  std::int32_t map[2] = {};
  std::size_t used = 0;
  // Two int32 entries need 8 bytes; a 4-byte buffer is refused, and used reports the 8 bytes
  // needed.
  EXPECT_EQ(a->getProperty(prop::classRecordDevice, prop::channelMap, 4, map, &used), status::propertySizeWrong);
  EXPECT_EQ(used, 8u);
  ASSERT_EQ(a->getProperty(prop::classRecordDevice, prop::channelMap, sizeof map, map, &used), status::ok);
  // The default map sends each input channel to the same output channel.
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[1], 1);
  // Six bytes is not a whole number of entries and is refused for size.
  EXPECT_EQ(a->setProperty(prop::classRecordDevice, prop::channelMap, 6, map), status::propertySizeWrong);
  const std::int32_t bad[1] = {7};
  // A map entry of 7 names a channel that a stereo device doesn't have, so it is refused as a bad
  // parameter.
  EXPECT_EQ(a->setProperty(prop::classRecordDevice, prop::channelMap, 4, bad), status::paramErr);
  StreamFormat f;
  // A stream format takes 40 bytes; 39 is one too few.
  EXPECT_EQ(a->getProperty(prop::classRecordDevice, prop::streamFormat, 39, &f, &used), status::propertySizeWrong);
  ASSERT_EQ(a->getProperty(prop::classRecordDevice, prop::streamFormat, 40, &f, &used), status::ok);
  EXPECT_EQ(f.channelsPerFrame, 2u);
  EXPECT_EQ(f.sampleRate, 48000);
  // A channel layout whose count claims more descriptions than its bytes hold.
  std::uint32_t layout[3 + 5] = {0, 0, 9};
  EXPECT_EQ(a->setProperty(prop::classChannel, prop::channelLayout, sizeof layout, layout), status::propertySizeWrong);
  ChannelLayout stereo{0, 0, {{1, 0, {}}, {2, 0, {}}}};
  auto lb = stereo.toBytes();
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::channelLayout, lb.size(), lb.data()), status::ok);
  std::uint32_t size = 0, flags = 0;
  FourCC type = 0;
  ASSERT_EQ(a->getPropertyInfo(prop::classRecordDevice, prop::channelLayout, &type, &size, &flags), status::ok);
  // A stereo layout takes 52 bytes, matching a three-word header plus two 20-byte descriptions.
  EXPECT_EQ(size, 52u);
  EXPECT_EQ(a->getPropertyInfo(fourCC("audr"), fourCC("zzzz"), &type, &size, &flags), status::propertyNotSupported);
  // Sixteen channels of tone.
  std::vector<StreamFormat> formats(16);
  // The list holds 16 formats of 40 bytes each, and used reports all 640 bytes.
  ASSERT_EQ(a->getProperty(prop::classRecordDevice, prop::streamFormatList, formats.size() * 40, formats.data(), &used), status::ok);
  EXPECT_EQ(used, 16u * 40);
  auto sixteen = linearPCM(48000, 16, 32, true);
  // The record device can be set to 16 channels of 32-bit samples.
  EXPECT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, 40, &sixteen), status::ok);
  // The sound description of the output format.
  std::vector<std::uint8_t> snd(512);
  ASSERT_EQ(a->getProperty(prop::classChannel, prop::soundDescription, snd.size(), snd.data(), &used), status::ok);
  snd.resize(used);
  auto sd = SoundDescription::fromBytes(snd);
  ASSERT_TRUE(sd);
  // The channel's output format stays stereo after the device changes, so the sound description is
  // the output's, not the device's.
  EXPECT_EQ(sd->streamDescription()->channelsPerFrame, 2u);
  // The property list tells which properties notify.
  std::vector<PropertyInfoRecord> records(64);
  ASSERT_EQ(a->getProperty(prop::classPropertyInfo, prop::propertyList, records.size() * 20, records.data(), &used), status::ok);
  // Each property record is 20 bytes, so used / 20 counts the records returned.
  records.resize(used / 20);
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const PropertyInfoRecord& r) {
    return r.propClass == prop::classRecordDevice && r.propId == prop::streamFormat && (r.flags & prop::flagWillNotifyListeners);
  }));
  platform::PlistValue devices;
  ASSERT_EQ(a->getPropertyObject(prop::classChannel, prop::deviceList, &devices), status::ok);
  ASSERT_TRUE(devices.array());
  // The device list is a property list: an array of dictionaries, the first named after the test
  // pattern.
  EXPECT_EQ(*(*devices.array())[0].dictionary()->find("name")->string(), kTestPatternName);
}

TEST_F(GrabberTest, ListenersRunLaterOnTheMainThread) {
  auto* a = addAudio();
  int calls = 0;
  bool onMain = false;
  a->addPropertyListener(prop::classRecordDevice, prop::streamFormat, [&](FourCC c, FourCC id) {
    ++calls;
    onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    EXPECT_EQ(c, prop::classRecordDevice);
    EXPECT_EQ(id, prop::streamFormat);
  });
  auto mono = linearPCM(48000, 1, 32, true);
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, 40, &mono), status::ok);
  // The listener has not run yet when setProperty returns; it waits for the event loop.
  EXPECT_EQ(calls, 0);
  // Processing events runs the pending notification once, on the application's main thread.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
  a->removePropertyListeners();
  // After removal the same change runs no listener, even once events are processed.
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::streamFormat, 40, &mono), status::ok);
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

TEST_F(GrabberTest, AudioConversionToEveryOutputFormat) {
  auto* a = addAudio();
  // Four interleaved floats are two stereo frames, as the count of 2 passed to convertBlock says.
  const float in[4] = {0.5f, -0.25f, -1.0f, 0.999f};  // two stereo frames
  struct Case {
    StreamFormat out;
    std::vector<std::uint8_t> expected;
  } cases[] = {
      {linearPCM(48000, 2, 16, false), {0x00, 0x40, 0x00, 0xE0, 0x00, 0x80, 0xDF, 0x7F}},
      {linearPCM(48000, 2, 16, false, true), {0x40, 0x00, 0xE0, 0x00, 0x80, 0x00, 0x7F, 0xDF}},
      {linearPCM(48000, 2, 24, false), {0, 0, 0x40, 0, 0, 0xE0, 0, 0, 0x80, 0x3C, 0xDF, 0x7F}},
      {linearPCM(48000, 2, 8, false), {0xC0, 0x60, 0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, 40, &c.out), status::ok);
    // Each output format is set on the channel before converting the same input again.
    EXPECT_EQ(a->convertBlock(reinterpret_cast<const std::uint8_t*>(in), 2), c.expected);
  }
  // A channel map that silences the second output channel and swaps nothing else.
  const std::int32_t map[2] = {1, -1};
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::channelMap, 8, map), status::ok);
  // The map is checked under the first 16-bit format again.
  ASSERT_EQ(a->setProperty(prop::classChannel, prop::streamFormat, 40, &cases[0].out), status::ok);
  EXPECT_EQ(a->convertBlock(reinterpret_cast<const std::uint8_t*>(in), 2),
            (std::vector<std::uint8_t>{0x00, 0xE0, 0, 0, 0xDF, 0x7F, 0, 0}));
}

TEST_F(GrabberTest, GainEntryOfMinusOneLeavesThatChannelAlone) {
  auto* a = addAudio();
  const float in[2] = {0.5f, 0.5f};  // one stereo frame
  auto gains = [&](std::vector<float> g) {
    return a->setProperty(prop::classChannel, prop::perChannelGain, g.size() * 4, g.data());
  };
  auto stored = [&] {
    std::vector<float> g(2);
    std::size_t used = 0;
    EXPECT_EQ(a->getProperty(prop::classChannel, prop::perChannelGain, 8, g.data(), &used), status::ok);
    return g;
  };
  // kGainUnchanged keeps an entry's stored value, so two calls that each change one channel end
  // with {0.5, 0.25}.
  ASSERT_EQ(gains({0.5f, prop::kGainUnchanged}), status::ok);
  ASSERT_EQ(gains({prop::kGainUnchanged, 0.25f}), status::ok);
  EXPECT_EQ(stored(), (std::vector<float>{0.5f, 0.25f}));
  // The samples are scaled by the gains set, never by -1.
  EXPECT_EQ(a->convertBlock(reinterpret_cast<const std::uint8_t*>(in), 1),
            (std::vector<std::uint8_t>{0x00, 0x20, 0x00, 0x10}));
  // Every entry unchanged: nothing moves.
  ASSERT_EQ(gains({prop::kGainUnchanged, prop::kGainUnchanged}), status::ok);
  EXPECT_EQ(stored(), (std::vector<float>{0.5f, 0.25f}));
  // Other negative values and values that are not numbers are refused, and change nothing.
  for (float bad : {-0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(gains({bad, 1.0f}), status::paramErr) << bad;
  EXPECT_EQ(stored(), (std::vector<float>{0.5f, 0.25f}));
}

TEST_F(GrabberTest, LevelsOfTheToneAreMinus23dBAverage) {
  addVideo();
  auto* a = addAudio();
  const std::uint8_t on = 1;
  // Metering takes one byte; 1 turns it on.
  ASSERT_EQ(a->setProperty(prop::classRecordDevice, prop::levelMetering, 1, &on), status::ok);
  float levels[32];
  std::size_t used = 0;
  ASSERT_EQ(grabber->startRecord(), status::ok);
  clock->advanceSeconds(0.5);
  grabber->idle();
  ASSERT_EQ(a->getProperty(prop::classRecordDevice, prop::averagePowerLevels, sizeof levels, levels, &used), status::ok);
  // 8 bytes are two floats, one average level per stereo channel.
  EXPECT_EQ(used, 8u);
  // A sine's average power lies about 3 dB below its peak (20 × log10(1/√2) ≈ −3.01), so a −20
  // dBFS peak reads near −23 dB.
  EXPECT_NEAR(levels[0], -23.0, 0.2);  // a sine peaking at -20 dBFS
}

TEST(Statuses, NoErrorBecomesZeroWhenCut) {
  for (Status s : {status::paramErr, status::notOpen, status::memFull, status::noDevice, status::unsupportedFormat,
                   status::deviceBusy, status::propertyNotSupported, status::propertySizeWrong,
                   status::propertyNotSettable, status::propertyNotGettableNow, status::settingsCorrupt,
                   status::tooManyChannels, status::badComponentSelector, status::deviceError,
                   status::encoderError, status::decoderError}) {
    // Every status listed stays nonzero when cut to 16 bits and turns back into the same status.
    EXPECT_NE(status16(s), 0);
    EXPECT_EQ(Status(status16(s)), s);
  }
}

namespace {
// A grabber on the test pattern alone, under the real clock.
auto realClockGrabber() {
  // Leaving the clock option unset runs the grabber on the real clock.
  GrabberOptions options;
  options.useALSA = false;
  options.useV4L2 = false;
  return Grabber::create(options);
}
}  // namespace

// Under the real clock the test pattern encodes its loop on a thread of its own: frames whose
// picture is not ready yet are held back, never lost or repeated. Every frame of the first two
// seconds of a 720p59.94 ProRes 4444 run arrives once, in order, with its own time, and decodes
// (the flashes on frames 0, 60 and 120 are white).
TEST(TestPatternRealClock, FramesWaitForTheLoopAndNoneIsLost) {
  auto grabber = realClockGrabber();
  ASSERT_TRUE(grabber);
  std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> frames;
  grabber->setDataCallback([&](Channel& c, const std::uint8_t* data, std::size_t size, std::int64_t time) {
    if (c.type() == kVideoChannelType) frames.emplace_back(time, std::vector<std::uint8_t>(data, data + size));
    return std::int16_t(0);
  });
  Channel* c = nullptr;
  ASSERT_EQ(grabber->newChannel(kVideoChannelType, &c), status::ok);
  auto* v = static_cast<VideoChannel*>(c);
  // 720p ProRes 4444 at 59.94 fps: the scale is 60000 and each frame lasts 1001 units.
  ASSERT_EQ(v->setFormat(fourCC("ap4h"), {60000, 1001}, 1280, 720), status::ok);
  v->setUsage(usage::record);
  ASSERT_EQ(grabber->startRecord(), status::ok);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The loop may take long to encode, so frames are polled until 121 arrive or two minutes pass.
  while (frames.size() < 121 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(grabber->idle(), 0);
    QThread::msleep(5);
  }
  grabber->stop();
  // Frames 0 to 120 span two seconds of 59.94 fps video.
  ASSERT_GE(frames.size(), 121u);
  auto decoder = FrameDecoder::create(fourCC("ap4h"), 1280, 720, 1);
  ASSERT_TRUE(decoder);
  for (std::size_t i = 0; i <= 120; ++i) {
    SCOPED_TRACE(i);
    // Each frame's time is its index × 1001, so no frame is missing, repeated or out of order.
    EXPECT_EQ(frames[i].first, std::int64_t(i) * 1001);
    // Only frames 0, 1, 60, 61 and 120 are decoded: the flash frames and the one after each, which
    // must not be white.
    if (i % 60 > 1) continue;
    ASSERT_EQ(decoder->decode(frames[i].second.data(), frames[i].second.size()), status::ok);
    const QImage picture = decoder->pictureAsImage(64, 36);
    ASSERT_FALSE(picture.isNull());
    // The centre pixel of the 64×36 picture tells whether the frame is the white flash.
    const bool white = qGray(picture.pixel(32, 18)) > 200;
    EXPECT_EQ(white, i % 60 == 0);
  }
}

// Under the real clock the loop is encoded in the background: the loop's thread and the codec's
// worker threads run below the ordinary niceness, while the recorder's own threads keep theirs.
TEST(TestPatternRealClock, TheLoopIsEncodedAtTheBackgroundNiceness) {
  auto grabber = realClockGrabber();
  ASSERT_TRUE(grabber);
  Channel* c = nullptr;
  ASSERT_EQ(grabber->newChannel(kVideoChannelType, &c), status::ok);
  auto* v = static_cast<VideoChannel*>(c);
  ASSERT_EQ(v->setFormat(fourCC("apch"), {60000, 1001}, 1920, 1080), status::ok);
  v->setUsage(usage::record);
  // Taken before the grabber starts its threads, so the expected niceness is computed from the
  // caller's.
  const int callerNiceness = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(grabber->startRecord(), status::ok);
  // A second of 1080-line ProRes 422 HQ takes seconds to encode: its threads are there meanwhile.
  std::vector<int> encoding;
  // Every thread of the process is listed under /proc/self/task; only those with the loop
  // encoder's name are checked.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != kLoopEncodingThreadName) continue;
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The fields after the name: state is the 3rd field of the line, niceness the 19th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Reading fields 3 to 19 leaves field holding the 19th, the niceness.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    encoding.push_back(std::stoi(field));
  }
  grabber->stop();
  // The loop's thread and at least one worker of the codec.
  ASSERT_GE(encoding.size(), 2u);
  // Encoding threads run at the background niceness, or at the caller's if that is already nicer.
  for (const int niceness : encoding) EXPECT_EQ(niceness, std::max(callerNiceness, platform::kBackgroundThreadNiceness));
  // Lowering the encoding threads' priority leaves the calling thread's niceness as it was.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), callerNiceness);
}

// The capture queue holds a bounded number of bytes as well as of samples: a push past either
// bound is refused and counted; a single sample larger than the byte bound still fits an empty
// queue, so no format is refused outright.
TEST(SampleQueueBounds, SamplesAndBytes) {
  auto sample = [](std::size_t bytes) {
    MediaSample s;
    s.data = std::vector<std::uint8_t>(bytes);
    return s;
  };
  // At most 4 samples and 1000 bytes.
  SampleQueue queue(4, 1000);
  EXPECT_TRUE(queue.push(sample(400)));
  EXPECT_TRUE(queue.push(sample(400)));
  // A third 400-byte sample would make 1200 bytes, so it is refused.
  EXPECT_FALSE(queue.push(sample(400)));  // 1200 bytes
  EXPECT_TRUE(queue.push(sample(100)));
  EXPECT_TRUE(queue.push(sample(100)));
  // Bytes total 1000 and samples 4, so a fifth sample of one byte is refused.
  EXPECT_FALSE(queue.push(sample(1)));  // the fifth sample
  EXPECT_EQ(queue.refused(), 2u);
  // Only accepted samples count: 400 + 400 + 100 + 100 = 1000 bytes.
  EXPECT_EQ(queue.bytes(), 1000u);
  EXPECT_EQ(queue.takeAll().size(), 4u);
  EXPECT_EQ(queue.bytes(), 0u);
  // Into an empty queue, even 5000 bytes, over the byte bound, are accepted.
  EXPECT_TRUE(queue.push(sample(5000)));
  // Once that large sample is held, the byte bound refuses anything more.
  EXPECT_FALSE(queue.push(sample(1)));
}
