/*
 * Tests the reading of a recorder's recording-settings reply into LMRecordInfo, and the smaller
 * export types around it: Angle ordering, SwitchEvent, InputItem, SwitcherInput and the natural
 * order of URLs. Each LMRecordInfo test builds a PlistDictionary, passes it to
 * LMRecordInfo::fromDictionary and reads back the derived values: name, file URL, end time, audio
 * counts, video format and fcpxml time strings. Replies with missing or wrongly typed values check
 * that such values read as absent or zero. A test that installs a log handler capturing a local
 * resets it to nullptr before the local goes out of scope.
 */
#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/record_info.h"
#include "console/export/switch_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace console {
namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// One channel entry as the reply nests it: the source index and the destination name that
// outputChannelName later maps.
PlistDictionary channel(int index, const char* destination) {
  return PlistDictionary{{"index", index}, {"destination", destination}};
}

// A 24-bit track whose two channels go to L and R; reply() holds two of them, so the record sees
// two sources.
PlistDictionary stereoTrack(double rate) {
  return PlistDictionary{{"sampleRate", rate},
                         {"bitsPerChannel", 24},
                         {"channels", PlistArray{channel(0, "L"), channel(1, "R")}}};
}

// A reply as the recorder sends it, with the console's "angleName".
PlistDictionary reply() {
  // 25 frames a second with no isInterlaced key, 1920x1080, a 600 s preset starting at 3600 s, and
  // two 48 kHz stereo tracks.
  return PlistDictionary{{"framesPerSecond", 25.0},
                         {"dropFrame", false},
                         {"hSize", 1920},
                         {"vSize", 1080},
                         {"presetDurationInSeconds", 600.0},
                         {"audioTracks", PlistArray{stereoTrack(48000.0), stereoTrack(48000.0)}},
                         {"startTimeCodeInSeconds", 3600.0},
                         {"angleID", "Cam A"},
                         {"recordPath", "/Volumes/Media/Cam A/Take 1.mov"},
                         {"clipUniqueID", "C1"},
                         {"angleName", "Camera A"}};
}

TEST(LMRecordInfo, ReadsAReply) {
  std::vector<std::string> log;
  // The handler collects every line the parse logs; the lambda holds log by reference, so it must
  // be removed before the test ends.
  setExportLogHandler([&](std::string_view line) { log.emplace_back(line); });
  const auto r = LMRecordInfo::fromDictionary(reply());
  setExportLogHandler(nullptr);
  // The name is the last path component without its extension: "/Volumes/Media/Cam A/Take 1.mov"
  // gives "Take 1".
  EXPECT_EQ(r->name(), "Take 1");
  // The file URL percent-encodes the spaces of the record path.
  EXPECT_EQ(r->fileURLString(), "file:///Volumes/Media/Cam%20A/Take%201.mov");
  EXPECT_EQ(r->startTimeCodeInSeconds(), 3600.0);
  // The end is the start plus the preset duration: 3600 + 600 = 4200.
  EXPECT_EQ(r->endTimeCodeInSeconds(), 4200.0);
  EXPECT_EQ(r->durationInSeconds(), 600.0);
  EXPECT_EQ(r->angleID(), "Cam A");
  EXPECT_EQ(r->angleName(), "Camera A");
  // Two tracks give two sources, and the channel count is expected to be one track's 2, not the 4
  // of both tracks summed.
  EXPECT_EQ(r->audioSourcesCount(), 2u);
  EXPECT_EQ(r->audioChannelsCount(), 2u);
  EXPECT_EQ(r->audioRate(), 48000u);
  for (const auto& t : r->audioTrackInfoArray()) {
    // Each track is expected to report index 1.
    EXPECT_EQ(t.trackIndex(), 1u);
    // A track's samples are its rate times the duration: 48000 × 600 = 28,800,000.
    EXPECT_EQ(t.audioSampleCount(), 48000.0 * 600);
  }
  ASSERT_NE(r->videoFormat(), nullptr);
  // isInterlaced is on at creation: 25 frames a second are 25i.
  EXPECT_EQ(r->videoFormat()->rateType(), kRate25i);
  EXPECT_EQ(r->fcFormat(), "FFVideoFormat1080i50");
  EXPECT_EQ(r->fcDurationString(), "3000000/5000s");  // 15000 frames of 200/5000 s
  // The audio start is the start time counted in samples over the audio rate: 3600 × 48000 =
  // 172,800,000.
  EXPECT_EQ(r->fcAudioStartString(), "172800000/48000s");
  // Only the length of the unique identifier is checked, not its text.
  EXPECT_EQ(r->uniqueID().size(), 36u);
  // The multicam start and end are expected to match the record's own start and end.
  EXPECT_EQ(r->multicamStartTimeCodeInSeconds(), 3600.0);
  EXPECT_EQ(r->multicamEndTimeCodeInSeconds(), 4200.0);
  // The parse logs exactly one line, the start time printed with six decimals.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "3600.000000");
}

TEST(LMRecordInfo, StartAndScanCases) {
  struct Case {
    PlistDictionary dict;
    double start, end;
    int rateType;
  };
  // In order: a duration without a start leaves the end at 0; 29.97 without isInterlaced reads as
  // interlaced; with isInterlaced false it is progressive; 50 keeps the progressive code even when
  // interlaced; integer values for rate, scan and start are read as numbers, and with no duration
  // the end equals the start, 10.
  const std::vector<Case> cases = {
      {PlistDictionary{{"presetDurationInSeconds", 600.0}}, 0.0, 0.0, kRateUndefined},
      {PlistDictionary{{"framesPerSecond", 29.97}}, 0.0, 0.0, kRate2997i},
      {PlistDictionary{{"framesPerSecond", 29.97}, {"isInterlaced", false}}, 0.0, 0.0, kRate2997},
      {PlistDictionary{{"framesPerSecond", 50.0}, {"isInterlaced", true}}, 0.0, 0.0, kRate50},
      {PlistDictionary{{"framesPerSecond", 25}, {"isInterlaced", 1}, {"startTimeCodeInSeconds", 10}}, 10.0, 10.0,
       kRate25i},
  };
  for (const auto& c : cases) {
    const auto r = LMRecordInfo::fromDictionary(c.dict);
    EXPECT_EQ(r->startTimeCodeInSeconds(), c.start);
    EXPECT_EQ(r->endTimeCodeInSeconds(), c.end);
    // videoFormat() is expected to be non-null even for the first case, which has no rate at all.
    EXPECT_EQ(r->videoFormat()->rateType(), c.rateType);
  }
}

TEST(LMRecordInfo, EmptyAndMistypedReplies) {
  // An empty dictionary leaves every optional string unset, a 0x0 format with the undefined rate,
  // and no audio with rate 0.
  const auto empty = LMRecordInfo::fromDictionary({});
  EXPECT_FALSE(empty->fileURLString());
  EXPECT_FALSE(empty->name());
  EXPECT_FALSE(empty->angleID());
  EXPECT_EQ(empty->videoFormat()->width(), 0u);
  EXPECT_EQ(empty->videoFormat()->height(), 0u);
  EXPECT_EQ(empty->videoFormat()->rateType(), kRateUndefined);
  EXPECT_FALSE(empty->hasAudio());
  EXPECT_EQ(empty->audioRate(), 0u);

  // Each key holds a type or range the parser does not take: a numeric path, a text width, a
  // negative height, a NaN rate, a text start, a text drop-frame flag, an array angle and a single
  // dictionary in place of the track array.
  const PlistDictionary odd{{"recordPath", 42},
                            {"hSize", "1920"},
                            {"vSize", -1080},
                            {"framesPerSecond", std::numeric_limits<double>::quiet_NaN()},
                            {"startTimeCodeInSeconds", "3600"},
                            {"dropFrame", "YES"},
                            {"angleID", PlistArray{}},
                            {"audioTracks", PlistDictionary{{"sampleRate", 48000.0}}}};
  const auto r = LMRecordInfo::fromDictionary(odd);
  // Each mistyped value is expected to read as absent or zero, with the rest of the record still
  // built.
  EXPECT_FALSE(r->fileURLString());
  EXPECT_EQ(r->videoTrackInfo().frameWidth(), 0u);
  EXPECT_EQ(r->videoTrackInfo().frameHeight(), 0u);
  // The NaN rate must read as 0.0, since a NaN would never compare equal here.
  EXPECT_EQ(r->videoTrackInfo().framePerSecond(), 0.0);
  EXPECT_EQ(r->startTimeCodeInSeconds(), 0.0);
  EXPECT_FALSE(r->dropFrame());
  EXPECT_FALSE(r->angleID());
  EXPECT_FALSE(r->hasAudio());
}

TEST(LMRecordInfo, AudioTracksAndChannels) {
  PlistDictionary d = reply();
  // Of the four tracks only two are kept: the first has rate 0 and the second is not a dictionary;
  // the fourth, with an integer 48000 rate and no channels, still counts.
  d.set("audioTracks",
        PlistArray{PlistDictionary{{"sampleRate", 0.0}, {"channels", PlistArray{channel(0, "L")}}},  // no rate
                   "not a track",
                   PlistDictionary{{"sampleRate", 44100.0},
                                   {"channels", PlistArray{PlistDictionary{{"index", 3}}, 7, channel(1, "Lfe")}}},
                   PlistDictionary{{"sampleRate", 48000}}});
  // A duration that is not a whole number of samples: 44100 × 10.00001 = 441000.441.
  d.set("presetDurationInSeconds", 10.00001);
  const auto r = LMRecordInfo::fromDictionary(d);
  ASSERT_EQ(r->audioSourcesCount(), 2u);
  const auto& first = r->audioTrackInfoArray()[0];
  EXPECT_EQ(first.audioRate(), 44100u);
  ASSERT_TRUE(first.audioChannels());
  ASSERT_EQ(first.audioChannels()->size(), 2u);
  EXPECT_EQ((*first.audioChannels())[0].sourceIndex(), 3u);
  // A channel entry without a destination is expected to read as "C", and the bare 7 between the
  // entries is dropped, leaving two channels.
  EXPECT_EQ((*first.audioChannels())[0].destination(), "C");
  EXPECT_EQ((*first.audioChannels())[1].destination(), "Lfe");
  // The 441000.441 samples of the third track become 441001.
  EXPECT_EQ(first.audioSampleCount(), 441001.0);  // rounded up
  // A track without a channels array has no channel list at all, not an empty one.
  EXPECT_FALSE(r->audioTrackInfoArray()[1].audioChannels());
  // The record's channel count and rate are expected to match the first kept track, two channels
  // at 44100 Hz.
  EXPECT_EQ(r->audioChannelsCount(), 2u);
  EXPECT_EQ(r->audioRate(), 44100u);
}

TEST(LMRecordInfo, OutputChannelNames) {
  // L, R, C, Ls and Rs pass through and Lfe becomes LFE; any other text, the empty one included,
  // maps to "X".
  const std::pair<const char*, const char*> cases[] = {{"L", "L"},   {"R", "R"},     {"C", "C"},   {"Lfe", "LFE"},
                                                       {"Ls", "Ls"}, {"Rs", "Rs"},   {"?", "X"},   {"-", "X"},
                                                       {"D3", "X"},  {"Vhl", "X"},   {"", "X"},    {"X", "X"}};
  // The input is streamed into the failure message so a failing case names itself.
  for (const auto& [in, out] : cases) EXPECT_EQ(FinalCutProXUtility::outputChannelName(in), out) << in;
}

TEST(LMRecordInfo, DropFrameStartsUseTheMeasuredRate) {
  // 04:59:59;29 at 29.97 drop frame, as the recorder computes it with the decimal rate.
  const double frames = 539459;
  // The start seconds are the label's frame count over the decimal rate; the record is expected to
  // recover frame 539459 exactly and print it in drop-frame form with the semicolon.
  const auto r = LMRecordInfo::fromDictionary(PlistDictionary{
      {"framesPerSecond", 29.97}, {"dropFrame", true}, {"isInterlaced", false}, {"startTimeCodeInSeconds", frames / 29.97}});
  EXPECT_EQ(r->startFrameNumber(), 539459u);
  EXPECT_EQ(r->videoFormat()->timeCodeStringWithSeconds(r->startTimeCodeInSeconds()), "04:59:59;29");
}

TEST(LMRecordInfo, FormatCompareIgnoresCaseAndPutsMissingNamesFirst) {
  auto a = LMRecordInfo::fromDictionary(reply());
  auto b = LMRecordInfo::fromDictionary(reply());
  auto none = LMRecordInfo::fromDictionary({});
  // Only the case of b's format name differs from a's, so the compare must ignore case to give 0.
  b->videoFormat()->setFFVideoFormat("ffvideoformat1080I50");
  EXPECT_EQ(a->formatCompare(*b), 0);
  // The empty reply has no format name and sorts before a named one in both argument orders, and
  // equal to itself.
  EXPECT_LT(none->formatCompare(*a), 0);
  EXPECT_GT(a->formatCompare(*none), 0);
  EXPECT_EQ(none->formatCompare(*none), 0);
}

TEST(Angle, ComparesIdentifiersThenNamesIgnoringCase) {
  // The identifiers decide first: "Alpha" sorts before "beta" though its name "z" sorts after "a".
  EXPECT_LT(Angle("Alpha", "z").angleIDCompare(Angle("beta", "a")), 0);
  // Identifiers equal up to case fall back to the names, also compared ignoring case: "a" before
  // "B", which a byte compare would reverse.
  EXPECT_LT(Angle("cam", "a").angleIDCompare(Angle("CAM", "B")), 0);
  EXPECT_EQ(Angle("cam", "x").angleIDCompare(Angle("CAM", "X")), 0);
  // A default Angle holds placeholder texts rather than empty ones.
  const Angle fresh;
  EXPECT_EQ(fresh.angleID(), "unset Angle ID");
  EXPECT_EQ(fresh.angleName(), "unset Angle Name");
}

// ---- switch events and inputs

TEST(SwitchEvent, ValuesAtCreation) {
  // A new event has type 0, start and end -1, rating 1, an empty display name and duration string,
  // and no video angle or ratings image.
  const SwitchEvent e;
  EXPECT_EQ(e.eventType(), 0);
  EXPECT_EQ(e.startTimeInSeconds(), -1.0);
  EXPECT_EQ(e.endTimeInSeconds(), -1.0);
  EXPECT_EQ(e.eventRating(), 1);
  EXPECT_EQ(e.inputDisplayName(), "");
  EXPECT_EQ(e.durationString(25.0, false), "");
  EXPECT_EQ(e.duration(), -1.0);
  EXPECT_FALSE(e.videoAngleID());
  EXPECT_FALSE(e.ratingsImageName());
}

TEST(SwitchEvent, AngleIdentifiers) {
  auto item = std::make_shared<InputItem>();
  // An input item with switcher index 3 gives both angle identifiers as the decimal text of that
  // index.
  item->setSwitcherInputIndex(3);
  SwitchEvent e;
  e.setInputItem(item);
  EXPECT_EQ(e.audioAngleID(), "3");
  EXPECT_EQ(e.videoAngleID(), "3");
  SwitchEvent f;
  f.setAudioAngleID("Cam B");
  // With only the audio identifier set the video identifier falls back to it; once set, each is
  // kept apart.
  EXPECT_EQ(f.videoAngleID(), "Cam B");
  f.setVideoAngleID("Cam A");
  EXPECT_EQ(f.videoAngleID(), "Cam A");
  EXPECT_EQ(f.audioAngleID(), "Cam B");
}

TEST(SwitchEvent, DictionaryForm) {
  auto item = std::make_shared<InputItem>();
  item->setDisplayName("Wide");
  // The dictionary has no SwitchEventInputIndex key.
  const auto cut = SwitchEvent::fromDictionary(
      PlistDictionary{{"SwitchEventType", 1}, {"SwitchEventStartTimeInSeconds", 10.0},
                      {"SwitchEventEndTimeInSeconds", 12.5}, {"Rating", 0}},
      item);
  EXPECT_EQ(cut.inputItem(), item);  // no index reads as 0
  EXPECT_EQ(cut.inputDisplayName(), "Wide");
  // Rating 0 maps to the "Green_star" image.
  EXPECT_EQ(cut.ratingsImageName(), "Green_star");
  // 12.5 − 10 = 2.5 s at 25 frames a second is 2 s and 12 frames.
  EXPECT_EQ(cut.durationString(25.0, false), "00:00:02:12");
  const auto notFound = SwitchEvent::fromDictionary(
      PlistDictionary{{"SwitchEventType", 1}, {"SwitchEventInputIndex", static_cast<long long>(kNotFoundIndex)}}, item);
  EXPECT_EQ(notFound.inputItem(), nullptr);
  // A type-4 event does not take the input item and is shown with a fixed name.
  const auto logging = SwitchEvent::fromDictionary(PlistDictionary{{"SwitchEventType", 4}}, item);
  EXPECT_EQ(logging.inputItem(), nullptr);
  EXPECT_EQ(logging.inputDisplayName(), "Stop - Resume Logging");

  SwitchEvent e;
  e.setEventType(1);
  e.setStartTimeInSeconds(1.0);
  e.setEventStartDate(platform::PlistDate{100.0});
  // The duration comes from the two dates, 130.5 − 100 = 30.5, while the end seconds are still
  // unset.
  e.setEventEndDate(platform::PlistDate{130.5});
  EXPECT_EQ(e.duration(), 30.5);
  const PlistDictionary d = e.dictionaryRepresentation();
  EXPECT_EQ(d["SwitchEventType"].integer(), 1);
  EXPECT_EQ(d["SwitchEventStartTimeInSeconds"].real(), 1.0);
  // With no input item the written index is kNotFoundIndex, and the start date is written as a
  // plist date.
  EXPECT_EQ(d["SwitchEventInputIndex"].integer(), static_cast<std::int64_t>(kNotFoundIndex));
  EXPECT_TRUE(d["SwitchEventStartDate"].isDate());
}

TEST(InputItem, UrlsInNaturalOrder) {
  InputItem item;
  int changes = 0;
  // Every change must be announced under the one key associedFileDescription; the count lets the
  // test check which calls announce nothing.
  item.setObserver([&](std::string_view key) {
    EXPECT_EQ(key, "associedFileDescription");
    ++changes;
  });
  // Without URLs the description is the drop hint.
  EXPECT_EQ(item.associedFileDescription(), "Drop Video File Here to Assign it to this Input");
  item.addURL("file:///m/Take%2010.mov");
  // With one URL the description is its path with the percent escapes decoded.
  EXPECT_EQ(item.associedFileDescription(), "/m/Take 10.mov");
  item.addURL("file:///m/take%202.mov");
  item.addURL("file:///m/Take%201.mov");
  const int before = changes;
  // Adding a URL already present or an empty one changes nothing and announces nothing.
  item.addURL("file:///m/Take%201.mov");  // already there
  item.addURL("");
  EXPECT_EQ(changes, before);
  ASSERT_EQ(item.urls().size(), 3u);
  // Natural order ignores case and compares digit runs as numbers, so 1 < 2 < 10 and "take" sorts
  // among the "Take" names.
  EXPECT_EQ(item.urls()[0], "file:///m/Take%201.mov");
  EXPECT_EQ(item.urls()[1], "file:///m/take%202.mov");
  EXPECT_EQ(item.urls()[2], "file:///m/Take%2010.mov");
  // With more than one URL the description no longer names a file.
  EXPECT_EQ(item.associedFileDescription(), "Multiple files linked");
  EXPECT_TRUE(item.hasOfflineFiles());
  EXPECT_TRUE(item.containsOfflineFiles());
  // Clearing the URLs turns both offline queries false again.
  item.clearURLs();
  EXPECT_FALSE(item.containsOfflineFiles());
  EXPECT_FALSE(item.hasOfflineFiles());
}

TEST(InputItem, NaturalOrderIsStrict) {
  // Texts differing only in case or leading zeros, plus the empty text, probe how the order treats
  // ties.
  const std::vector<std::string> texts = {"a1", "A1", "a01", "a2", "a10", "b", "B", ""};
  // naturalLess must be irreflexive and asymmetric on every pair, as std::sort and ordered
  // containers require of a comparator.
  for (const auto& x : texts) {
    EXPECT_FALSE(naturalLess(x, x)) << x;
    for (const auto& y : texts) {
      if (naturalLess(x, y)) {
        EXPECT_FALSE(naturalLess(y, x)) << x << " " << y;
      }
    }
  }
  // Digit runs compare by value, so "a2" precedes "a10"; letters ignore case, so "a1" precedes
  // "B".
  EXPECT_TRUE(naturalLess("a2", "a10"));
  EXPECT_TRUE(naturalLess("a1", "B"));
}

TEST(InputItem, DictionaryFormAndSwitcherInput) {
  // SwitcherInput::fromDictionary reads the DisplayName and inputIndex keys.
  auto input = std::make_shared<SwitcherInput>(SwitcherInput::fromDictionary(
      PlistDictionary{{"DisplayName", "Camera 2"}, {"inputIndex", 2}}));
  EXPECT_EQ(input->index(), 2u);
  std::vector<std::string> keys;
  // Recording each announced key shows which setters notify.
  input->setObserver([&](std::string_view k) { keys.emplace_back(k); });
  input->setIsProgram(true);
  input->setIsProgram(true);
  input->setIsPreview(false);
  // Only the first setIsProgram(true) announces; repeating it, or setting isPreview to false,
  // announces nothing.
  EXPECT_EQ(keys, std::vector<std::string>{"isProgram"});
  // The program alpha reads 1.0 once the input is program.
  EXPECT_EQ(input->programAlpha(), 1.0);
  // A default SwitcherInput has no index.
  EXPECT_EQ(SwitcherInput().index(), kNotFoundIndex);

  InputItem item;
  // The item reads its display name and program state through the attached input.
  item.setInput(input);
  EXPECT_EQ(item.displayName(), "Camera 2");
  EXPECT_TRUE(item.isProgram());
  // Of the two paths only the string is taken; the 5 is dropped.
  item.applyPropertiesFromDict(PlistDictionary{{"shortCut", "2"}, {"inputIndex", 2}, {"paths", PlistArray{"/m/a.mov", 5}}});
  EXPECT_EQ(item.shortcut(), "2");
  ASSERT_EQ(item.urls().size(), 1u);
  // The written dictionary carries the input's display name and gives back the path string that
  // went in.
  const PlistDictionary d = item.dictionaryRepresentation();
  EXPECT_EQ(d["displayName"].toString(), "Camera 2");
  ASSERT_TRUE(d["paths"].array());
  EXPECT_EQ((*d["paths"].array())[0].toString(), "/m/a.mov");
}

}  // namespace
}  // namespace console
