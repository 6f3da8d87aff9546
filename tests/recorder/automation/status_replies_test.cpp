// The status dictionary and the recording-settings reply from a scripted source; plistlib (an
// outside reader) checks that the XML carries the keys with the types the console expects.
#include "recorder/automation/status_replies.h"

#include "platform/foundation/plist_xml.h"
#include "platform/foundation/user_defaults.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using automation::RecordingMovieInfo;

// StatusSource with fixed answers; the fields below let each test switch recording, pause, drop
// frame, auto naming and the movie list.
class FakeSource : public automation::StatusSource {
 public:
  std::string recordingName() const override { return name; }
  bool autoNaming() const override { return autoName; }
  bool isRecording() const override { return recording; }
  bool isPaused() const override { return paused; }
  double recordedSeconds() const override { return recorded; }
  // Durations are marked with "T" and whole seconds, so a reply shows whether elapsed time came
  // from here: 12.5 gives "T12".
  std::string durationText(double s) const override { return "T" + std::to_string(static_cast<int>(s)); }
  std::string currentTimeCodeText() const override { return "10:00:01:02"; }
  // Channel n gives 0.1·n, so audio3 is 0.3, which the dictionary is expected to hold in single
  // precision.
  double audioLevel(int channel) const override { return 0.1 * channel; }
  std::vector<RecordingMovieInfo> movies() const override { return movieList; }
  automation::TimeCodeFields startTimeCode() const override { return {10, 0, 0, 4}; }
  bool dropFrame() const override { return drop; }
  double startTimeCodeInSeconds() const override { return 36000.0; }
  std::string deckStatusText() const override { return "Local"; }
  bool isDeckCapturing() const override { return false; }
  // Carries its own angleID, which the recording-settings reply is expected to replace.
  platform::PlistDictionary captureFormat() const override {
    return {{"framesPerSecond", 29.97}, {"dropFrame", true}, {"hSize", 1920}, {"vSize", 1080},
            {"presetDurationInSeconds", 3600.0}, {"audioTracks", platform::PlistArray{}},
            {"angleID", "from the grabber"}};
  }

  std::string name = "Take";
  bool autoName = false, recording = false, paused = false, drop = false;
  double recorded = 12.5;
  std::vector<RecordingMovieInfo> movieList;
};

TEST(StatusDictionary, IdleRecordingAndPaused) {
  FakeSource idle;
  // Each movie entry gives a path, two flags and a clip identifier; here there is one movie with
  // CLIP-1 while idle.
  idle.movieList = {{"/m/last.mov", false, false, "CLIP-1"}};
  const auto d = automation::statusDictionary(idle);
  // The keys are compared in their order, not only as a set.
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"recordingName", "autorecording", "elapsed", "timeCode", "recordingState",
                                                "audio1", "audio2", "audio3", "audio4", "recordingPaths", "startTimeCode",
                                                "startTimeCodeInSeconds", "durationInSeconds", "clipUniqueID",
                                                "vtrStatus", "vtrIsCapturing"}));
  EXPECT_EQ(d["recordingState"], platform::PlistValue("IDLE"));
  // While idle, the elapsed time and the start time code are zeroes rather than durationText or
  // startTimeCode, and the paths and clip ID stay empty even though a movie is listed.
  EXPECT_EQ(d["elapsed"], platform::PlistValue("00:00:00:00"));
  EXPECT_EQ(d["startTimeCode"], platform::PlistValue("00:00:00:00"));
  EXPECT_TRUE(d["recordingPaths"].array()->empty());
  EXPECT_EQ(d["clipUniqueID"], platform::PlistValue(""));
  EXPECT_EQ(d["durationInSeconds"], platform::PlistValue(12.5));
  EXPECT_DOUBLE_EQ(d["audio3"].toDouble(), static_cast<double>(0.3f)) << "levels in single precision";

  FakeSource rec;
  rec.recording = true;
  rec.drop = true;
  rec.movieList = {{"/m/a.mov", false, false, ""}, {"/m/a-proxy.ref", true, true, "CLIP-2"}};
  const auto r = automation::statusDictionary(rec);
  EXPECT_EQ(r["recordingState"], platform::PlistValue("REC"));
  EXPECT_EQ(r["elapsed"], platform::PlistValue("T12"));
  // Drop frame puts ";" before the frame field: start 10:00:00 with frame 4 gives "10:00:00;04",
  // and without drop frame below it is ":04".
  EXPECT_EQ(r["startTimeCode"], platform::PlistValue("10:00:00;04"));
  const auto& paths = *r["recordingPaths"].array();
  ASSERT_EQ(paths.size(), 2u);
  // Flags false,false give type highRes; true,true give proxyReference.
  EXPECT_EQ(paths[0]["type"], platform::PlistValue("highRes"));
  EXPECT_EQ(paths[1]["type"], platform::PlistValue("proxyReference"));
  EXPECT_EQ(paths[1]["path"], platform::PlistValue("/m/a-proxy.ref"));
  EXPECT_EQ(r["clipUniqueID"], platform::PlistValue("CLIP-2")) << "the first non-empty identifier";

  // Paused while recording reports PAUSE.
  rec.paused = true;
  rec.drop = false;
  const auto p = automation::statusDictionary(rec);
  EXPECT_EQ(p["recordingState"], platform::PlistValue("PAUSE"));
  EXPECT_EQ(p["startTimeCode"], platform::PlistValue("10:00:00:04"));
}

TEST(RecordingSettingsReply, CaptureFormatWithItsOwnFourKeys) {
  platform::UserDefaults defaults("com.lumaphore.test.replies", testsupport::makeTempDir("d") + "/d.plist");
  FakeSource before;
  const auto none = automation::recordingSettingsReply(before, defaults);
  // Before any movie there are no recordPath and clipUniqueID keys.
  EXPECT_FALSE(none.contains("recordPath"));
  EXPECT_FALSE(none.contains("clipUniqueID"));
  EXPECT_EQ(none["angleID"], platform::PlistValue("")) << "replaces the grabber's key; empty when unset";
  EXPECT_EQ(none["startTimeCodeInSeconds"], platform::PlistValue(36000.0));
  EXPECT_EQ(none["hSize"], platform::PlistValue(1920));

  // BonjourCustomName in the defaults becomes the reply's angleID.
  defaults.setString("BonjourCustomName", "Cam A");
  FakeSource after;
  after.movieList = {{"/m/take.mov", false, false, "CLIP-9"}, {"/m/take-proxy.mov", true, false, "X"}};
  const auto d = automation::recordingSettingsReply(after, defaults);
  EXPECT_EQ(d["angleID"], platform::PlistValue("Cam A"));
  // recordPath and clipUniqueID come from the first movie, CLIP-9, not from the second movie's
  // "X".
  EXPECT_EQ(d["recordPath"], platform::PlistValue("/m/take.mov"));
  EXPECT_EQ(d["clipUniqueID"], platform::PlistValue("CLIP-9"));

  if (!testsupport::haveProgram("python3")) GTEST_SKIP() << "python3 missing";
  const std::string path = testsupport::makeTempDir("plist") + "/reply.plist";
  ASSERT_TRUE(platform::writePlistFile(path, platform::PlistValue(d)));
  // Python prints the type names it read, so a frame rate, size or flag written with the wrong
  // property-list type changes the output line.
  const auto r = testsupport::runProgram(
      "python3", {"-c",
                  "import plistlib,sys\n"
                  "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                  "print(type(d['framesPerSecond']).__name__, type(d['hSize']).__name__, type(d['dropFrame']).__name__,"
                  " d['angleID'], d['recordPath'], d['startTimeCodeInSeconds'])\n",
                  path});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "float int bool Cam A /m/take.mov 36000.0\n");
}

}  // namespace
