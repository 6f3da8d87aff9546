/*
 * Tests RecordingSettings against a fixture that gives each test its own log sink and its own
 * standard UserDefaults file. The tests check the constructed defaults and the keys and value
 * types of settingsDictionary(). They cover round trips through a dictionary, through save and
 * load, and through copy(). They also cover the rule that looping and the movie-header update
 * exclude each other, the rules for reading "Destinations" and the metadata keys, and the fallback
 * and single log line for each invalid value. Duplicate-destination detection is tested as it
 * depends on the "ReferenceFilesExtension" default and on resolved folder paths.
 */
#include "recorder/capture/values/recording_settings.h"
#include "common/captured_log.h"

#include "platform/foundation/log_sink.h"
#include "platform/foundation/paths.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/four_char_code.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>

using namespace capture;
using platform::PlistArray;
using platform::PlistData;
using platform::PlistDictionary;
using platform::PlistValue;
using platform::UserDefaults;

namespace {

using CollectingSink = testsupport::CapturedLog;

class RecordingSettingsTest : public testing::Test {
 protected:
  // Installs the collecting sink and the per-test defaults as process-wide hooks. saveSettings()
  // and loadSettings() called without an argument use these defaults, as the tests below read them
  // back from its file.
  void SetUp() override {
    sink = std::make_shared<CollectingSink>();
    platform::setLogSink(sink);
    defaults = std::make_shared<UserDefaults>("com.example.Settings", testsupport::makeTempDir("rs") + "/d.plist");
    UserDefaults::setStandard(defaults);
  }
  // Both global hooks are reset, so no later test logs into this sink or reads this test's
  // defaults.
  void TearDown() override {
    platform::setLogSink(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  // Starts from a default destination, which is high res, and uses the bool setters, so any other
  // kind clears high res. Kind 3 and anything above it give proxy reference.
  std::shared_ptr<RecordingDestination> destination(const std::string& folder, int kind) {
    auto d = std::make_shared<RecordingDestination>();
    d->setFolderPath(folder);
    switch (kind) {
      case 0: d->setIsHighRes(true); break;
      case 1: d->setIsHighResReference(true); break;
      case 2: d->setIsProxy(true); break;
      default: d->setIsProxyReference(true); break;
    }
    return d;
  }

  std::shared_ptr<CollectingSink> sink;
  std::shared_ptr<UserDefaults> defaults;
};

// The full key order of settingsDictionary() when every optional value is present.
const std::vector<std::string> kAllKeys = {
    "Auto Name Recordings", "Movie Duration", "Recording Name", "Audio/Video Settings", "VTR Serial Port Name",
    "TimeCode Audio Device Name", "TimeCode Audio Channel Index", "TimeCode Offset", "Drop Frame", "TimeCode Source",
    "Update Movie Header After Capture", "Loop Recording", "Use VITC Instead of LTC",
    "Start/Stop Recording With Timecode", "Metadata Set Name", "User Metadata", "Custom Metadata Keyset",
    "Destinations", "Proxy Codec Type", "Video Device Name", "ImageCaptureDestinationPath", "ImageCaptureQuality"};

}  // namespace

// The device name and the audio/video settings start absent, not empty. Header update is on and
// looping is off.
TEST_F(RecordingSettingsTest, DefaultsAfterConstruction) {
  RecordingSettings s;
  EXPECT_FALSE(s.autoNameRecordings());
  EXPECT_EQ(s.recordingName(), "Untitled");
  EXPECT_EQ(s.vtrSerialPortName(), "RS422 Deck Control");
  EXPECT_FALSE(s.timeCodeAudioDeviceName());
  EXPECT_EQ(s.timeCodeAudioChannelIndex(), 0);
  EXPECT_TRUE(s.userMetadata().empty());
  EXPECT_EQ(s.selectedMetadataSetName(), "");
  EXPECT_EQ(s.videoDeviceName(), "");
  EXPECT_EQ(s.JPEGDestinationPath(), platform::userPath("~/Pictures"));
  EXPECT_EQ(s.JPEGQuality(), 0.5);
  EXPECT_EQ(s.movieDuration(), 3600.0);
  EXPECT_FALSE(s.audioVideoSettings());
  EXPECT_FALSE(s.dropFrame());
  EXPECT_FALSE(s.looping());
  EXPECT_TRUE(s.updateMovieHeaderAfterCapture());
  EXPECT_EQ(s.timeCodeOffsetInFrames(), 0.0);
  EXPECT_EQ(s.timeCodeSource(), kTimeCodeSourceComputerClock);
  ASSERT_EQ(s.destinationsArray().size(), 1u);
  EXPECT_TRUE(s.destinationsArray()[0]->isHighRes());
  EXPECT_EQ(s.destinationsArray()[0]->folderPath(), RecordingDestination::defaultMovieDestination());
  EXPECT_EQ(s.proxyCodecType(), fourCC("apco"));
  EXPECT_FALSE(s.useVITC());
  EXPECT_FALSE(s.startStopRecordingWithTimecode());
}

// Absent optional values are left out of the dictionary, while the others are written with fixed
// plist types. The codec is stored as a plain integer, not as text.
TEST_F(RecordingSettingsTest, FreshDictionaryLeavesOutAbsentValuesAndReadsBack) {
  RecordingSettings s;
  const PlistDictionary d = s.settingsDictionary();
  std::vector<std::string> expected = kAllKeys;
  std::erase(expected, "Audio/Video Settings");
  std::erase(expected, "TimeCode Audio Device Name");
  EXPECT_EQ(d.keys(), expected);
  EXPECT_TRUE(d["Auto Name Recordings"].isBoolean());
  EXPECT_TRUE(d["Movie Duration"].isReal());
  EXPECT_TRUE(d["TimeCode Audio Channel Index"].isInteger());
  EXPECT_TRUE(d["TimeCode Offset"].isReal());
  EXPECT_TRUE(d["TimeCode Source"].isInteger());
  EXPECT_EQ(d["Proxy Codec Type"], PlistValue(0x6170636F));
  EXPECT_TRUE(d["ImageCaptureQuality"].isReal());

  RecordingSettings back(d);
  // A missing device name reads back as an empty string rather than staying absent. The second
  // dictionary therefore gains that key, and it must be removed before comparing.
  EXPECT_EQ(back.timeCodeAudioDeviceName(), "");
  PlistDictionary again = back.settingsDictionary();
  EXPECT_EQ(again["TimeCode Audio Device Name"], PlistValue(""));
  again.remove("TimeCode Audio Device Name");
  EXPECT_EQ(again, d);
  // Reading its own defaults logs nothing.
  EXPECT_TRUE(sink->lines().empty());
}

TEST_F(RecordingSettingsTest, EverySettingSurvivesTheDictionaryAndTheDefaults) {
  RecordingSettings s;
  s.setAutoNameRecordings(true);
  s.setRecordingName("Morning Show");
  s.setVtrSerialPortName("/dev/ttyUSB0");
  s.setTimeCodeAudioDeviceName("hw:1");
  s.setTimeCodeAudioChannelIndex(3);
  s.setUserMetadata(PlistDictionary{{"com.apple.quicktime.title", "Take"}});
  s.setCustomMetadataKeyset(PlistDictionary{{"Reel", "string"}});
  s.setSelectedMetadataSetName("Custom");
  s.setVideoDeviceName("Test Pattern");
  s.setJPEGDestinationPath("/media/stills");
  s.setJPEGQuality(0.85);
  s.setMovieDuration(5400.5);
  s.setAudioVideoSettings(PlistData{{1, 2, 3, 255}});
  s.setDropFrame(true);
  s.setLooping(true);
  s.setTimeCodeOffsetInFrames(-2.5);
  s.setTimeCodeSource(kTimeCodeSourceAudioLtc);
  s.setDestinationsArray({destination("/media/a", 0), destination("/media/b", 3)});
  s.setProxyCodecType(fourCC("mp4v"));
  s.setUseVITC(true);
  s.setStartStopRecordingWithTimecode(true);

  const PlistDictionary d = s.settingsDictionary();
  EXPECT_EQ(d.keys(), kAllKeys);
  EXPECT_EQ(RecordingSettings(d).settingsDictionary(), d);

  s.saveSettings();
  // A separate UserDefaults instance over the same file and domain, so loading does not go through
  // the instance that saved.
  UserDefaults fromDisk("com.example.Settings", defaults->filePath());
  RecordingSettings loaded;
  loaded.loadSettings(fromDisk);
  EXPECT_EQ(loaded.settingsDictionary(), d);
  EXPECT_EQ(loaded.destinationsArray().size(), 2u);
  EXPECT_TRUE(loaded.destinationsArray()[1]->isProxyReference());
  EXPECT_TRUE(loaded.looping());
  // setLooping(true) above turned off the header update, which starts on, and that state also
  // survives the round trip through the file.
  EXPECT_FALSE(loaded.updateMovieHeaderAfterCapture());
  EXPECT_TRUE(sink->lines().empty());
}

// With nothing stored, loading leaves every value, including the changed name, as it was.
TEST_F(RecordingSettingsTest, LoadingWithoutStoredSettingsChangesNothing) {
  RecordingSettings s;
  s.setRecordingName("Kept");
  s.loadSettings();
  EXPECT_EQ(s.recordingName(), "Kept");
  // A stored value that is not a dictionary changes nothing either, and is logged.
  defaults->setObject(kRecordingSettingsDefaultsKey, "garbage");
  s.loadSettings();
  EXPECT_EQ(s.recordingName(), "Kept");
  // The non-dictionary value is reported once and otherwise ignored.
  EXPECT_EQ(sink->lines().size(), 1u);
}

// Turning either flag on turns the other off. Turning one off leaves the other unchanged.
TEST_F(RecordingSettingsTest, ExclusiveFlags) {
  RecordingSettings s;
  s.setUpdateMovieHeaderAfterCapture(true);
  s.setLooping(false);
  EXPECT_TRUE(s.updateMovieHeaderAfterCapture());
  s.setLooping(true);
  EXPECT_FALSE(s.updateMovieHeaderAfterCapture());
  s.setUpdateMovieHeaderAfterCapture(false);
  EXPECT_TRUE(s.looping());
  s.setUpdateMovieHeaderAfterCapture(true);
  EXPECT_FALSE(s.looping());

  // When a dictionary sets both flags, looping wins. When it sets neither, both stay off, so
  // reading does not force one of them on.
  RecordingSettings both(PlistDictionary{{"Loop Recording", true}, {"Update Movie Header After Capture", true}});
  EXPECT_TRUE(both.looping());
  EXPECT_FALSE(both.updateMovieHeaderAfterCapture());
  RecordingSettings neither(PlistDictionary{{"Loop Recording", false}, {"Update Movie Header After Capture", false}});
  EXPECT_FALSE(neither.looping());
  EXPECT_FALSE(neither.updateMovieHeaderAfterCapture());
  // Copies set the header update before looping, so looping survives.
  RecordingSettings looping;
  looping.setLooping(true);
  EXPECT_TRUE(looping.copy().looping());
}

// A missing or non-array "Destinations" keeps the existing list. Any array replaces it: elements
// that are not dictionaries are skipped, and an empty array leaves no destinations.
TEST_F(RecordingSettingsTest, DestinationsKeyRules) {
  RecordingSettings s;
  // The shared pointer is held so that the identity checks below prove the list was not rebuilt.
  const auto original = s.destinationsArray()[0];

  s.setSettingsDictionary(PlistDictionary{});  // missing: untouched
  ASSERT_EQ(s.destinationsArray().size(), 1u);
  EXPECT_EQ(s.destinationsArray()[0], original);

  s.setSettingsDictionary(PlistDictionary{{"Destinations", "not a list"}});  // ignored
  ASSERT_EQ(s.destinationsArray().size(), 1u);
  EXPECT_EQ(s.destinationsArray()[0], original);

  s.setSettingsDictionary(PlistDictionary{
      {"Destinations", PlistArray{PlistDictionary{{"proxy", true}, {"folderPath", "/p"}}, 42, PlistDictionary{}}}});
  ASSERT_EQ(s.destinationsArray().size(), 2u);  // the element that is not a dictionary is skipped
  EXPECT_TRUE(s.destinationsArray()[0]->isProxy());
  EXPECT_EQ(s.destinationsArray()[0]->folderPath(), "/p");
  // The empty dictionary element gives a destination with no kind, since the destination
  // constructor reads missing flags as false.
  EXPECT_FALSE(s.destinationsArray()[1]->isHighRes());

  s.setSettingsDictionary(PlistDictionary{{"Destinations", PlistArray{}}});  // empty: none left
  EXPECT_TRUE(s.destinationsArray().empty());
}

// A non-dictionary "User Metadata" keeps the previous dictionary, and an array for the keyset
// leaves its empty default.
TEST_F(RecordingSettingsTest, MetadataMustBeDictionaries) {
  RecordingSettings s;
  s.setUserMetadata(PlistDictionary{{"a", "b"}});
  s.setSettingsDictionary(PlistDictionary{{"User Metadata", "text"}, {"Custom Metadata Keyset", PlistArray{}}});
  EXPECT_EQ(s.userMetadata(), (PlistDictionary{{"a", "b"}}));
  EXPECT_TRUE(s.customMetadataKeyset().empty());
  s.setSettingsDictionary(PlistDictionary{{"User Metadata", PlistDictionary{{"c", 1}}}});
  EXPECT_EQ(s.userMetadata(), (PlistDictionary{{"c", 1}}));
}

TEST_F(RecordingSettingsTest, CopySharesTheDestinationsInANewList) {
  RecordingSettings s;
  s.setDestinationsArray({destination("/a", 0), destination("/b", 2)});
  // Reading a dictionary would turn an absent device name into "". The dictionaries only match
  // because copy() keeps it absent.
  s.setTimeCodeAudioDeviceName(std::nullopt);
  RecordingSettings c = s.copy();
  EXPECT_EQ(c.settingsDictionary(), s.settingsDictionary());
  ASSERT_EQ(c.destinationsArray().size(), 2u);
  // The copy holds the same destination objects in its own vector. Popping from the copy leaves
  // the original's size alone, but changing a shared destination shows through both.
  EXPECT_EQ(c.destinationsArray()[0].get(), s.destinationsArray()[0].get());
  c.destinationsArray().pop_back();
  EXPECT_EQ(s.destinationsArray().size(), 2u);
  c.destinationsArray()[0]->setPath("/a/Take.mov");
  EXPECT_EQ(s.destinationsArray()[0]->path(), "/a/Take.mov");
}

// Values from outside that are out of range fall back to their defaults, one log line each,
// and every other key still loads.
TEST_F(RecordingSettingsTest, InvalidValuesFallBackAndAreLogged) {
  // Each case gives the key to overwrite, the value to inject, a check on the loaded settings, and
  // whether one problem line is expected.
  struct Case {
    const char* key;
    PlistValue value;
    std::function<bool(const RecordingSettings&)> check;
    bool logged;
  };
  // These factories build checks that capture the expected value, so each row of the table states
  // its outcome in one call.
  const auto duration = [](double v) { return [v](const RecordingSettings& s) { return s.movieDuration() == v; }; };
  const auto source = [](int v) { return [v](const RecordingSettings& s) { return s.timeCodeSource() == v; }; };
  const auto codec = [](const char* v) {
    return [v](const RecordingSettings& s) { return s.proxyCodecType() == fourCC(v); };
  };
  const auto quality = [](double v) { return [v](const RecordingSettings& s) { return s.JPEGQuality() == v; }; };
  // Duration must be finite, positive and at most kMaxMovieDuration, and the string "90" parses
  // without a log. Source accepts 7 but not 8 or -1, and 2^32+1 is rejected rather than truncated
  // to 1. The codec accepts fourCC("mp4v") and rejects other codes, values with high bits set, and
  // text, falling back to fourCC("apco"). Quality must lie in [0, 1], and the integer 0 is
  // accepted. "YES" reads as a true Drop Frame without a log.
  const Case cases[] = {
      {"Movie Duration", PlistValue(0.0), duration(3600.0), true},
      {"Movie Duration", PlistValue(-5), duration(3600.0), true},
      {"Movie Duration", PlistValue(NAN), duration(3600.0), true},
      {"Movie Duration", PlistValue(INFINITY), duration(3600.0), true},
      {"Movie Duration", PlistValue("90"), duration(90.0), false},
      {"Movie Duration", PlistValue(PlistArray{}), duration(3600.0), true},
      {"Movie Duration", PlistValue(0.04), duration(0.04), false},
      // Past the longest duration whose header fits, as "1e9" was once saved.
      {"Movie Duration", PlistValue(1e9), duration(3600.0), true},
      {"Movie Duration", PlistValue(RecordingSettings::kMaxMovieDuration + 1), duration(3600.0), true},
      {"Movie Duration", PlistValue(RecordingSettings::kMaxMovieDuration),
       duration(RecordingSettings::kMaxMovieDuration), false},
      {"TimeCode Source", PlistValue(7), source(7), false},
      {"TimeCode Source", PlistValue(8), source(0), true},
      {"TimeCode Source", PlistValue(-1), source(0), true},
      {"TimeCode Source", PlistValue(4294967297LL), source(0), true},
      {"TimeCode Source", PlistValue(PlistDictionary{}), source(0), true},
      {"Proxy Codec Type", PlistValue(static_cast<long long>(fourCC("mp4v"))), codec("mp4v"), false},
      {"Proxy Codec Type", PlistValue(static_cast<long long>(fourCC("avc1"))), codec("apco"), true},
      {"Proxy Codec Type", PlistValue(static_cast<long long>(fourCC("mp4v")) + (1LL << 32)), codec("apco"), true},
      {"Proxy Codec Type", PlistValue("mp4v"), codec("apco"), true},
      {"ImageCaptureQuality", PlistValue(1.0), quality(1.0), false},
      {"ImageCaptureQuality", PlistValue(0), quality(0.0), false},
      {"ImageCaptureQuality", PlistValue(1.5), quality(0.5), true},
      {"ImageCaptureQuality", PlistValue(-0.1), quality(0.5), true},
      {"ImageCaptureQuality", PlistValue(NAN), quality(0.5), true},
      {"TimeCode Offset", PlistValue(NAN),
       [](const RecordingSettings& s) { return s.timeCodeOffsetInFrames() == 0.0; }, true},
      {"Recording Name", PlistValue(12), [](const RecordingSettings& s) { return s.recordingName() == "Untitled"; }, true},
      {"Drop Frame", PlistValue(PlistArray{true}), [](const RecordingSettings& s) { return !s.dropFrame(); }, true},
      {"Drop Frame", PlistValue("YES"), [](const RecordingSettings& s) { return s.dropFrame(); }, false},
      {"Audio/Video Settings", PlistValue("text"),
       [](const RecordingSettings& s) { return !s.audioVideoSettings(); }, true},
  };
  // Each case starts from three valid keys and overwrites one of them or adds one. The checks then
  // confirm that the other valid keys still loaded, so a bad value affects only its own key.
  for (const auto& c : cases) {
    // The sink is cleared so that the log count covers this case alone.
    sink->clear();
    PlistDictionary d{{"Recording Name", "Still loads"}, {"TimeCode Source", 2}, {"Movie Duration", 60.0}};
    d.set(c.key, c.value);
    RecordingSettings s(d);
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.toString());
    EXPECT_TRUE(c.check(s));
    if (std::string(c.key) != "Recording Name") {
      EXPECT_EQ(s.recordingName(), "Still loads");
    }
    if (std::string(c.key) != "TimeCode Source") {
      EXPECT_EQ(s.timeCodeSource(), 2);
    }
    if (std::string(c.key) != "Movie Duration") {
      EXPECT_EQ(s.movieDuration(), 60.0);
    }
    const auto logged = sink->entries();
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(logged[0].problem) << logged[0];
      // rfind with a start of 0 checks that the logged text starts with the quoted key name.
      EXPECT_EQ(logged[0].text.rfind("Recording settings: invalid \"" + std::string(c.key) + "\"", 0), 0u) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty()) << sink->text();
    }
  }
}

// The newline in the bad value is logged as the two characters backslash and n. The log entry
// therefore stays on one line, and the injected text cannot appear as a line of its own.
TEST_F(RecordingSettingsTest, LoggedValuesHaveControlCharactersEscaped) {
  RecordingSettings s(PlistDictionary{{"Movie Duration", "0\nINJECTED"}});
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  EXPECT_NE(lines[0].find("\\nINJECTED"), std::string::npos);
}

// Two destinations with the same folder and the same kind count as duplicates, and so do high res
// with proxy, and high-res reference with proxy reference. High res with proxy reference is
// allowed only when the extension is "ref", whether it is another value or unset. Different
// folders, a single destination, or none give no duplicate.
TEST_F(RecordingSettingsTest, DuplicateDestinations) {
  struct Case { std::vector<std::pair<const char*, int>> destinations; const char* extension; bool expected; };
  // Kinds: 0 high res, 1 high-res reference, 2 proxy, 3 proxy reference.
  const Case cases[] = {
      {{{"/x", 0}, {"/x", 1}, {"/x", 0}}, "ref", true},
      {{{"/x", 0}, {"/x", 3}}, "ref", false},
      {{{"/x", 0}, {"/x", 3}}, "alias", true},
      {{{"/x", 0}, {"/x", 3}}, nullptr, true},  // not registered: not "ref"
      {{{"/x", 1}, {"/x", 3}}, "ref", true},
      {{{"/x", 0}, {"/x", 2}}, "ref", true},
      {{{"/x", 0}, {"/y", 0}}, "ref", false},
      {{{"/x", 0}}, "ref", false},
      {{}, "ref", false},
  };
  for (const auto& c : cases) {
    // The extension is set or removed in every iteration, so no case inherits the value from the
    // previous one.
    if (c.extension) defaults->setString("ReferenceFilesExtension", c.extension);
    else defaults->removeObject("ReferenceFilesExtension");
    RecordingSettings s;
    DestinationList list;
    for (const auto& [folder, kind] : c.destinations) list.push_back(destination(folder, kind));
    s.setDestinationsArray(list);
    EXPECT_EQ(s.checkForDuplicateDestinations(), c.expected) << c.destinations.size() << " " << (c.extension ? c.extension : "-");
  }
}

// Folders are compared after resolving links, a trailing slash, "." and relative paths against the
// current directory. A parent folder is still a different folder. The current directory is
// restored at the end.
TEST_F(RecordingSettingsTest, DuplicateDestinationsThroughLinksAndRelativeFolders) {
  namespace fs = std::filesystem;
  const std::string root = fs::canonical(testsupport::makeTempDir("dup")).string();
  fs::create_directories(root + "/media/takes");
  fs::create_directory_symlink(root + "/media", root + "/alias");
  defaults->setString("ReferenceFilesExtension", "ref");
  RecordingSettings s;
  s.setDestinationsArray({destination(root + "/media/takes", 0), destination(root + "/alias/takes/", 2)});
  EXPECT_TRUE(s.checkForDuplicateDestinations());
  const auto cwd = fs::current_path();
  fs::current_path(root);
  s.setDestinationsArray({destination(root + "/media/takes", 0), destination("media/./takes", 0)});
  EXPECT_TRUE(s.checkForDuplicateDestinations());
  s.setDestinationsArray({destination(root + "/media/takes", 0), destination("media", 0)});
  EXPECT_FALSE(s.checkForDuplicateDestinations());
  fs::current_path(cwd);
}
