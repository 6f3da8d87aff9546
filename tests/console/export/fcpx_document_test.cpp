/*
 * Builds event documents from made-up recordings through FinalCutProXUtility and checks the
 * element tree that comes back: resource numbering, format attributes, angles with their gaps and
 * clips, the sequence, and markers. A Take describes one recording; record turns it into an
 * LMRecordInfo by way of a plist dictionary. build then derives the default input cut and audio
 * angle with wholeRange, lets a test edit them, and calls XMLEventDocumentWithLMRecordInfos. Built
 * keeps the records alive for the document's pointer list and walks project, resources and
 * multicam. The golden tests serialise the same inputs with fixed asset ids, mask the multicam uid
 * and compare the text with files under tests/console/export/golden.
 */
#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/record_info.h"
#include "console/export/switch_event.h"

#include "support/test_support.h"
#include "console/export/fcpxml_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace console {
namespace {

using platform::PlistArray;
using platform::PlistDictionary;
using platform::XmlElement;

// ---- tree helpers

std::string attribute(const XmlElement& e, const std::string& name) {
  // Attributes are an ordered list of pairs, so this is a linear scan that returns the first
  // match.
  for (const auto& [k, v] : e.attributes)
    if (k == name) return v;
  // The "<absent>" marker lets a missing attribute be compared as a plain string in EXPECT_EQ, as
  // the format table does.
  return "<absent>";
}

// The pointers point into e.children, so they stay valid only while e lives and its child list is
// not changed.
std::vector<const XmlElement*> children(const XmlElement& e, const std::string& name) {
  std::vector<const XmlElement*> out;
  for (const auto& c : e.children)
    if (c.name == name) out.push_back(&c);
  return out;
}

// A wrong count only records a test failure. The lookup still returns the first match, or a shared
// empty element when there is none, so chained lookups such as only(only(...)) keep going instead
// of dereferencing an empty list.
const XmlElement& only(const XmlElement& e, const std::string& name) {
  const auto list = children(e, name);
  EXPECT_EQ(list.size(), 1u) << name;
  static const XmlElement none;
  return list.empty() ? none : *list.front();
}

// "format r1, asset r2, …" of the resources.
std::string resourceList(const XmlElement& resources) {
  std::string out;
  // Example: a format r1 followed by an asset r2 gives "format r1, asset r2"; the separator is
  // added only once out is not empty.
  for (const auto& c : resources.children) out += (out.empty() ? "" : ", ") + c.name + " " + attribute(c, "id");
  return out;
}

// The defaults are a one-hour start timecode, 60 seconds, and 25 fps progressive 1920x1080 with
// audio. Tests set fields with designated initializers, which must follow declaration order, so
// reordering these members breaks the calls.
struct Take {
  std::string angle;
  double start = 3600.0;
  double duration = 60.0;
  double fps = 25.0;
  bool interlaced = false;
  std::uint32_t width = 1920, height = 1080;
  bool audio = true;
  std::string file = "Take";
};

std::unique_ptr<LMRecordInfo> record(const Take& t) {
  PlistDictionary d{{"framesPerSecond", t.fps},
                    {"dropFrame", t.fps < 30.0 ? false : true},
                    {"hSize", static_cast<long long>(t.width)},
                    {"vSize", static_cast<long long>(t.height)},
                    {"presetDurationInSeconds", t.duration},
                    {"startTimeCodeInSeconds", t.start},
                    {"angleID", t.angle},
                    {"angleName", "Name of " + t.angle},
                    {"recordPath", "/media/" + t.angle + "/" + t.file + ".mov"},
                    {"isInterlaced", t.interlaced}};
  // Channel index 0 goes to "L" and index 1 to "?". ClipWithAudio expects these to come out as
  // srcCh "1,2" and outCh "L,X".
  if (t.audio)
    d.set("audioTracks", PlistArray{PlistDictionary{
                             {"sampleRate", 48000.0},
                             {"channels", PlistArray{PlistDictionary{{"index", 0}, {"destination", "L"}},
                                                     PlistDictionary{{"index", 1}, {"destination", "?"}}}}}});
  // Callers dereference the result without a check, so the dictionary must hold every key
  // fromDictionary needs.
  return LMRecordInfo::fromDictionary(d);
}

// Records owns the LMRecordInfos because the list given to the exporter holds only raw pointers.
// Tests also read record state afterwards, such as fcRefID and interlaced.
struct Built {
  std::vector<std::unique_ptr<LMRecordInfo>> records;
  platform::XmlDocument doc;
  // Each accessor walks the tree again from the root through only. A wrong structure therefore
  // shows up as an expectation failure and an empty element, not a crash.
  const XmlElement& project() const { return only(doc.root, "project"); }
  const XmlElement& resources() const { return only(project(), "resources"); }
  const XmlElement& multicam() const { return only(only(resources(), "media"), "multicam"); }
  // Returns nullptr when no mc-angle has that angleID; the tests that can hit this check with
  // ASSERT_NE before dereferencing.
  const XmlElement* angle(const std::string& id) const {
    for (const auto* a : children(multicam(), "mc-angle"))
      if (attribute(*a, "angleID") == id) return a;
    return nullptr;
  }
};

// What the export switches to when nothing was switched: one input cut from the first record's
// start to the last record's end, and the first record's angle for audio.
struct WholeRange {
  SwitchEvent cut;
  Angle audio;
};
// Dereferences first and last, so the list must not be empty: getFirstFCPXMediaInfo leaves both
// null for an empty list.
WholeRange wholeRange(const FinalCutProXUtility::Records& list) {
  FCPXMediaInfo* first = nullptr;
  FCPXMediaInfo* last = nullptr;
  // On equal times the earlier record in the list wins, as FirstAndLastPreferEarlierRecordsOnTies
  // shows.
  FinalCutProXUtility::getFirstFCPXMediaInfo(first, last, list);
  SwitchEvent e;
  e.setEventType(SwitchEvent::kInputCut);
  e.setStartTimeInSeconds(first->startTimeCodeInSeconds());
  e.setEndTimeInSeconds(last->endTimeCodeInSeconds());
  e.setVideoAngleID(first->angleID());
  e.setAudioAngleID(first->angleID());
  return {e, Angle(*first->angleID(), *first->angleName())};
}

// Builds the document the way the export does, over the whole range.
Built build(const std::vector<Take>& takes, const std::function<void(std::vector<SwitchEvent>&, std::optional<Angle>&)>&
                                                tweak = {}) {
  Built b;
  FinalCutProXUtility::Records list;
  for (const auto& t : takes) {
    b.records.push_back(record(t));
    // The pointer is taken from the unique_ptr, so it stays valid when b.records grows and moves
    // its elements.
    list.push_back(b.records.back().get());
  }
  const WholeRange whole = wholeRange(list);
  std::vector<SwitchEvent> changes{whole.cut};
  std::optional<Angle> audio = whole.audio;
  // The tweak runs after the defaults are set, so a test can clear the changes or swap in an audio
  // angle of its own.
  if (tweak) tweak(changes, audio);
  // The first record's video format is offered as the sequence format, and the marker list is
  // empty. A tweak that resets the optional passes a null audio angle. build needs at least one
  // take because of front().
  b.doc = FinalCutProXUtility::XMLEventDocumentWithLMRecordInfos(list, std::string("Gang"), "1", "Gang", changes,
                                                                 audio ? &*audio : nullptr, {},
                                                                 *b.records.front()->videoFormat(),
                                                                 "FFRenderFormatProRes422HQ");
  return b;
}

// ---- resource numbering

TEST(FcpxDocument, TwoFormatsTheSecondBeingTheSequences) {
  // Sorted by format name, the 1080i50 record comes first; the sequence is the 720p25 one.
  const Built b = build({{.angle = "B", .fps = 25.0, .interlaced = false, .width = 1280, .height = 720},
                         {.angle = "A", .fps = 25.0, .interlaced = true}});
  // Formats sort by name: "FFVideoFormat1080i50" comes before "FFVideoFormat720p25" because '1' <
  // '7'. Each format is followed by its assets, and the media element gets the last id. The
  // sequence takes the first take's 720p format, which becomes r3.
  EXPECT_EQ(resourceList(b.resources()), "format r1, asset r2, format r3, asset r4, media r5");
  EXPECT_EQ(attribute(b.resources().children[0], "name"), "FFVideoFormat1080i50");
  EXPECT_EQ(attribute(b.resources().children[2], "name"), "FFVideoFormat720p25");
  EXPECT_EQ(attribute(b.multicam(), "format"), "r3");
  EXPECT_EQ(attribute(only(b.project(), "sequence"), "format"), "r3");
  // The assets name their records; each clip names its own group's format.
  EXPECT_EQ(b.records[1]->fcRefID(), "r2");
  EXPECT_EQ(attribute(b.resources().children[1], "src"), "file:///media/A/Take.mov");
  EXPECT_EQ(attribute(only(*b.angle("A"), "clip"), "format"), "r1");
  EXPECT_EQ(attribute(only(*b.angle("B"), "clip"), "format"), "r3");
}

TEST(FcpxDocument, OneFormatShared) {
  const Built b = build({{.angle = "A"}, {.angle = "B"}, {.angle = "C"}});
  // All three takes share one format, so the ids run format r1, three assets r2 to r4, then media
  // r5.
  EXPECT_EQ(resourceList(b.resources()), "format r1, asset r2, asset r3, asset r4, media r5");
  EXPECT_EQ(attribute(b.multicam(), "format"), "r1");
}

TEST(FcpxDocument, NoMatchingFormatNameAddsTheSequenceFormat) {
  // 1000x500 has no row in the format table: no record has a format name.
  const Built b = build({{.angle = "A", .width = 1000, .height = 500}, {.angle = "B", .width = 1000, .height = 500}});
  // Unnamed formats are not merged: each record gets its own format (r1, r3). A further format,
  // r5, is added for the sequence just before the media element.
  EXPECT_EQ(resourceList(b.resources()), "format r1, asset r2, format r3, asset r4, format r5, media r6");
  const XmlElement& extra = b.resources().children[4];
  EXPECT_EQ(attribute(extra, "name"), "<absent>");
  EXPECT_EQ(attribute(extra, "fieldOrder"), "<absent>");
  EXPECT_EQ(attribute(extra, "width"), "1000");
  EXPECT_EQ(attribute(b.multicam(), "format"), "r5");
}

// The format element says the rate and the scan of every recording, named by the table or not: a
// progressive format has no field order, a 720-line format is progressive whatever the scan
// option, NTSC standard definition is lower field first, and a format outside the table still
// declares its frame duration and size.
TEST(FcpxDocument, FormatElementsCarryRateAndScan) {
  // Holds one case: the recording's rate, scan and size, and the name, frame duration and field
  // order the format element must carry.
  struct Row {
    double fps;
    bool interlaced;
    std::uint32_t width, height;
    const char* name;
    const char* frameDuration;
    const char* fieldOrder;
  };
  // Worked durations: 200/5000s is 0.04 s, one frame at 25 fps; 2/25s is 0.08 s, one frame at 12.5
  // fps. The 720-line rows ask for interlaced but expect no field order.
  const Row rows[] = {
      {25.0, false, 1920, 1080, "FFVideoFormat1080p25", "1/25s", "<absent>"},
      {25.0, true, 1920, 1080, "FFVideoFormat1080i50", "200/5000s", "upper first"},
      {30000.0 / 1001.0, true, 1920, 1080, "FFVideoFormat1080i5994", "2002/60000s", "upper first"},
      {30000.0 / 1001.0, false, 1920, 1080, "FFVideoFormat1080p2997", "1001/30000s", "<absent>"},
      {60000.0 / 1001.0, true, 1280, 720, "FFVideoFormat720p5994", "1001/60000s", "<absent>"},
      {30000.0 / 1001.0, true, 1280, 720, "FFVideoFormat720p2997", "1001/30000s", "<absent>"},
      {25.0, true, 960, 720, "FFVideoFormat960x720p25", "1/25s", "<absent>"},
      {30000.0 / 1001.0, true, 720, 486, "FFVideoFormat720x486i5994", "2002/60000s", "lower first"},
      {30000.0 / 1001.0, true, 720, 480, "FFVideoFormatDV720x480i5994", "2002/60000s", "lower first"},
      {25.0, true, 720, 576, "FFVideoFormat720x576i50", "200/5000s", "upper first"},
      {50.0, true, 320, 180, "<absent>", "100/5000s", "<absent>"},
      {25.0, true, 320, 180, "<absent>", "200/5000s", "upper first"},
      {48.0, false, 320, 180, "<absent>", "1/48s", "<absent>"},
      {12.5, false, 320, 180, "<absent>", "2/25s", "<absent>"},
      {120000.0 / 1001.0, false, 320, 180, "<absent>", "1001/120000s", "<absent>"},
  };
  for (const Row& row : rows) {
    // Each row builds its own one-take document, so the row's format is the first resource.
    const Built b = build({{.angle = "A", .fps = row.fps, .interlaced = row.interlaced, .width = row.width, .height = row.height}});
    const XmlElement& format = b.resources().children.front();
    const std::string what = std::to_string(row.fps) + (row.interlaced ? " interlaced " : " progressive ") +
                             std::to_string(row.width) + "x" + std::to_string(row.height);
    EXPECT_EQ(attribute(format, "name"), row.name) << what;
    EXPECT_EQ(attribute(format, "frameDuration"), row.frameDuration) << what;
    EXPECT_EQ(attribute(format, "fieldOrder"), row.fieldOrder) << what;
    EXPECT_EQ(attribute(format, "width"), std::to_string(row.width)) << what;
    EXPECT_EQ(attribute(format, "height"), std::to_string(row.height)) << what;
    // The record reports progressive for any 720-line height, even when the take asked for
    // interlaced.
    EXPECT_EQ(b.records.front()->interlaced(), row.interlaced && row.height != 720) << what;
  }
}

// ---- angles, gaps, clips

TEST(FcpxDocument, OverlappingTakesAreTrimmedInTheirAngle) {
  // Take "two" in angle A starts five seconds before "one" ends, so the two overlap inside the
  // same angle.
  const Built b = build({{.angle = "A", .start = 100.0, .duration = 10.0, .file = "one"},
                         {.angle = "A", .start = 105.0, .duration = 10.0, .file = "two"},
                         {.angle = "B", .start = 100.0, .duration = 20.0}});
  const XmlElement* a = b.angle("A");
  ASSERT_NE(a, nullptr);
  // "two" begins before "one" ends, so no gap element lies between the two clips.
  ASSERT_EQ(a->children.size(), 2u);  // no gap between the two takes
  EXPECT_EQ(a->children[0].name, "clip");
  EXPECT_EQ(attribute(a->children[0], "name"), "one");
  // "one" starts at 100 s and "two" at 105 s: 5 s × 25 fps = 125 frames. "two" then runs its full
  // 10 s, 250 frames, from offset 125.
  EXPECT_EQ(attribute(a->children[0], "duration"), "125/25s");  // cut where "two" begins
  EXPECT_EQ(attribute(a->children[1], "offset"), "125/25s");
  EXPECT_EQ(attribute(a->children[1], "duration"), "250/25s");
  // The media of the first take is described whole.
  EXPECT_EQ(attribute(only(a->children[0], "video"), "duration"), "250/25s");
  // The multicam end moves back to where "two" begins, while the record itself still ends at 110
  // s.
  EXPECT_EQ(b.records[0]->multicamEndTimeCodeInSeconds(), 105.0);
}

TEST(FcpxDocument, GapsOfAtLeastOneFrame) {
  // The multicam starts at 100 s, which is 2500 frames. B is 0.01 s later, a quarter frame at 25
  // fps, so it gets no gap. C is 2 s later, so a 50-frame gap comes before its clip.
  const Built b = build({{.angle = "A", .start = 100.0, .duration = 10.0},
                         {.angle = "B", .start = 100.01, .duration = 10.0},   // a quarter frame later
                         {.angle = "C", .start = 102.0, .duration = 5.0}});
  EXPECT_EQ(b.angle("A")->children.size(), 1u);
  EXPECT_EQ(b.angle("B")->children.size(), 1u);
  const XmlElement* c = b.angle("C");
  ASSERT_EQ(c->children.size(), 2u);
  EXPECT_EQ(c->children[0].name, "gap");
  EXPECT_EQ(attribute(c->children[0], "name"), "Gap");
  EXPECT_EQ(attribute(c->children[0], "duration"), "50/25s");
  EXPECT_EQ(attribute(b.multicam(), "tcStart"), "2500/25s");
  // At 25 fps the record's dropFrame is false, so the timecode format is NDF.
  EXPECT_EQ(attribute(b.multicam(), "tcFormat"), "NDF");
}

TEST(FcpxDocument, AnglesOrderedIgnoringCase) {
  // Sorting ignores case, so "b" comes between "A" and "C" even though a byte-wise order would put
  // it last.
  const Built b = build({{.angle = "b"}, {.angle = "A"}, {.angle = "C"}});
  const auto angles = children(b.multicam(), "mc-angle");
  ASSERT_EQ(angles.size(), 3u);
  EXPECT_EQ(attribute(*angles[0], "angleID"), "A");
  EXPECT_EQ(attribute(*angles[1], "angleID"), "b");
  EXPECT_EQ(attribute(*angles[2], "angleID"), "C");
  EXPECT_EQ(attribute(*angles[0], "name"), "Name of A");
}

TEST(FcpxDocument, AudioAngleOfItsOwn) {
  // The audio angle "Mix" belongs to no record. It still gets an angle of its own, holding one
  // item that spans the 4 s multicam: 100 frames.
  const Built b = build({{.angle = "A", .start = 10.0, .duration = 4.0}},
                        [](std::vector<SwitchEvent>&, std::optional<Angle>& audio) { audio = Angle("Mix", "Mixer"); });
  const XmlElement* mix = b.angle("Mix");
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(attribute(*mix, "name"), "Mixer");
  ASSERT_EQ(mix->children.size(), 1u);
  EXPECT_EQ(attribute(mix->children[0], "duration"), "100/25s");
  // The audio source comes before the video source, and each enables only its own kind of media.
  const auto sources = children(only(only(only(b.project(), "sequence"), "spine"), "mc-clip"), "mc-source");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(attribute(*sources[0], "angleID"), "Mix");
  EXPECT_EQ(attribute(*sources[0], "srcEnable"), "audio");
  EXPECT_EQ(attribute(*sources[1], "angleID"), "A");
  EXPECT_EQ(attribute(*sources[1], "srcEnable"), "video");
}

TEST(FcpxDocument, ClipWithAudio) {
  const Built b = build({{.angle = "A", .start = 3600.0, .duration = 10.0}});
  const XmlElement& clip = only(*b.angle("A"), "clip");
  // 3600 s × 25 = 90000 frames. The audio uses its 48000 Hz rate: 3600 × 48000 = 172800000, and 10
  // s = 480000.
  EXPECT_EQ(attribute(clip, "start"), "90000/25s");
  EXPECT_EQ(attribute(clip, "offset"), "0/25s");
  EXPECT_EQ(attribute(clip, "tcFormat"), "NDF");
  const XmlElement& video = only(clip, "video");
  EXPECT_EQ(attribute(video, "ref"), "r2");
  EXPECT_EQ(attribute(video, "start"), "90000/25s");
  const XmlElement& audio = only(video, "audio");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"offset", "172800000/48000s"}, {"start", "172800000/48000s"}, {"duration", "480000/48000s"},
      {"lane", "-1"}, {"ref", "r2"}, {"srcCh", "1,2"}, {"outCh", "L,X"}};
  // The attributes are compared as a whole ordered list, so both their order and their count are
  // part of the expected output.
  EXPECT_EQ(audio.attributes, expected);
  const XmlElement& asset = b.resources().children[1];
  EXPECT_EQ(attribute(asset, "hasAudio"), "1");
  EXPECT_EQ(attribute(asset, "audioRate"), "48000");
}

TEST(FcpxDocument, RecordWithoutAudio) {
  // With no audio tracks, the asset reports zero for every audio field and the video element gets
  // no audio child.
  const Built b = build({{.angle = "A", .audio = false}});
  const XmlElement& asset = b.resources().children[1];
  EXPECT_EQ(attribute(asset, "hasAudio"), "0");
  EXPECT_EQ(attribute(asset, "audioSources"), "0");
  EXPECT_EQ(attribute(asset, "audioChannels"), "0");
  EXPECT_EQ(attribute(asset, "audioRate"), "0");
  EXPECT_TRUE(only(only(*b.angle("A"), "clip"), "video").children.empty());
}

TEST(FcpxDocument, SequenceOfTheInputCut) {
  // A runs from 100 to 110 s and B from 98 to 118 s. The cut runs from the earliest start, 98 s
  // (2450 frames), to the latest end: 20 s, or 500 frames.
  const Built b = build({{.angle = "A", .start = 100.0, .duration = 10.0}, {.angle = "B", .start = 98.0, .duration = 20.0}});
  const XmlElement& sequence = only(b.project(), "sequence");
  EXPECT_EQ(attribute(sequence, "duration"), "500/25s");
  EXPECT_EQ(attribute(sequence, "tcStart"), "2450/25s");
  EXPECT_EQ(attribute(sequence, "renderFormat"), "FFRenderFormatProRes422HQ");
  const XmlElement& mc = only(only(sequence, "spine"), "mc-clip");
  // Format r1 and assets r2 and r3 come first, so the media element the mc-clip refers to is r4.
  EXPECT_EQ(attribute(mc, "ref"), "r4");  // format r1, assets r2 and r3
  EXPECT_EQ(attribute(mc, "name"), "Multi-Clip");
  EXPECT_EQ(attribute(mc, "start"), "0/25s");
  EXPECT_EQ(attribute(mc, "offset"), "2450/25s");
  EXPECT_EQ(attribute(mc, "duration"), "500/25s");
}

TEST(FcpxDocument, WithoutAngleChangesNoSequence) {
  std::vector<std::string> log;
  // The lambda captures log by reference, so the handler is cleared right after the build, before
  // log goes out of scope.
  setExportLogHandler([&](std::string_view line) { log.emplace_back(line); });
  // Clearing the changes leaves the project with no sequence element, and the export logs the
  // reason instead.
  const Built b = build({{.angle = "A"}}, [](std::vector<SwitchEvent>& changes, std::optional<Angle>&) { changes.clear(); });
  setExportLogHandler(nullptr);
  EXPECT_TRUE(children(b.project(), "sequence").empty());
  EXPECT_NE(std::find(log.begin(), log.end(), "Trying to create export xml without AngleChanges"), log.end());
}

TEST(FcpxDocument, MarkersAndLoggingGaps) {
  VideoFormat v;
  v.setRateType(kRate25);
  // At 25 fps, 2 s is frame 50 and a marker lasts one frame. A non-zero third field adds a
  // completed attribute; zero leaves it out, which gives the three attributes checked next.
  const XmlElement marker = FinalCutProXUtility::markerElementWithMarker(Marker{2.0, "Goal", 1}, v);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"start", "50/25s"}, {"duration", "1/25s"}, {"value", "Goal"}, {"completed", "0"}};
  EXPECT_EQ(marker.attributes, expected);
  EXPECT_EQ(FinalCutProXUtility::markerElementWithMarker(Marker{2.0, "Note", 0}, v).attributes.size(), 3u);

  auto r = record({.angle = "A", .start = 0.0, .duration = 10.0});
  SwitchEvent cut;
  cut.setEventType(SwitchEvent::kInputCut);
  cut.setStartTimeInSeconds(0.0);
  cut.setEndTimeInSeconds(4.0);
  cut.setVideoAngleID("A");
  // pause is a copy of cut with a new type and 4–6 s. other keeps the cut's times but is a
  // switcher-connected event, and it adds nothing to the spine, which ends with just two children.
  SwitchEvent pause = cut;
  pause.setEventType(SwitchEvent::kLoggingStoppedAndResumed);
  pause.setStartTimeInSeconds(4.0);
  pause.setEndTimeInSeconds(6.0);
  SwitchEvent other = cut;
  other.setEventType(SwitchEvent::kSwitcherConnected);
  // Called directly rather than through build, with no audio angle and two markers: one at 1 s
  // inside the cut and one at 4 s.
  const auto sequence = FinalCutProXUtility::sequenceElementWithLMRecordInfo(
      {r.get()}, v, {cut, pause, other}, nullptr, "r1", {Marker{1.0, "in cut", 0}, Marker{4.0, "in gap", 0}},
      "FFRenderFormatProRes422HQ", "r3");
  ASSERT_TRUE(sequence);
  const XmlElement& spine = only(*sequence, "spine");
  ASSERT_EQ(spine.children.size(), 2u);
  EXPECT_EQ(spine.children[0].name, "mc-clip");
  // children returns pointers, so [0][0] dereferences the first one. The marker at 1 s lands in
  // the clip of the 0–4 s cut.
  EXPECT_EQ(attribute(children(spine.children[0], "marker")[0][0], "value"), "in cut");
  EXPECT_EQ(spine.children[1].name, "gap");
  EXPECT_EQ(attribute(spine.children[1], "name"), "gap");
  // The gap starts where the cut ends: 4 s × 25 = 100 frames. The marker at 4 s is placed in it;
  // this spine gap is named "gap", while gaps inside angles are named "Gap".
  EXPECT_EQ(attribute(spine.children[1], "offset"), "100/25s");
  EXPECT_EQ(attribute(children(spine.children[1], "marker")[0][0], "value"), "in gap");
}

TEST(FcpxDocument, FirstAndLastPreferEarlierRecordsOnTies) {
  auto a = record({.angle = "A", .start = 10.0, .duration = 5.0});
  auto b = record({.angle = "B", .start = 10.0, .duration = 5.0});
  FCPXMediaInfo* first = nullptr;
  FCPXMediaInfo* last = nullptr;
  // Both records start and end at the same times, so both first and last resolve to the earlier
  // one.
  FinalCutProXUtility::getFirstFCPXMediaInfo(first, last, {a.get(), b.get()});
  EXPECT_EQ(first, a.get());
  EXPECT_EQ(last, a.get());
  // An empty list sets both outputs to null again, even though they held pointers before the call.
  FinalCutProXUtility::getFirstFCPXMediaInfo(first, last, {});
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(last, nullptr);
}

}  // namespace
}  // namespace console

namespace console {
namespace {

// ---- golden documents of the resource-numbering cases

namespace golden {

// Reads the file as raw bytes. A missing file gives an empty string, so the comparison fails with
// a message instead of throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The document of the takes with fixed asset identifiers; the multicam's fresh uid is replaced.
std::string document(const std::vector<Take>& takes) {
  std::vector<std::unique_ptr<LMRecordInfo>> records;
  FinalCutProXUtility::Records list;
  for (const auto& t : takes) {
    records.push_back(record(t));
    // Fixed unique IDs keep the asset identifiers in the output the same from run to run.
    records.back()->setUniqueID("ASSET-" + t.angle + "-" + t.file);
    list.push_back(records.back().get());
  }
  const WholeRange whole = wholeRange(list);
  std::string error;
  std::string data = FinalCutProXUtility::XMLEventDataWithLMRecordInfos(
      list, std::string("Gang"), "1", "Gang", {whole.cut}, &whole.audio, {}, *records.front()->videoFormat(),
      "FFRenderFormatProRes422HQ", &error);
  // Finds the first media element, then the first uid attribute after it, and replaces the 36
  // characters after uid=" with MEDIA-UID. If either search fails, the text is left as it is.
  const std::string key = "<media id=\"";
  const std::size_t media = data.find(key);
  const std::size_t uid = data.find("uid=\"", media);
  if (media != std::string::npos && uid != std::string::npos) data.replace(uid + 5, 36, "MEDIA-UID");
  return data;
}

void expectGolden(const std::string& name, const std::string& data) {
  const std::string path = testsupport::sourceDir() + "/tests/console/export/golden/" + name;
  // With the variable set, the golden file is rewritten from the current output and nothing is
  // compared.
  if (std::getenv("LUMAPHORE_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << data;
    return;
  }
  EXPECT_EQ(data, readFile(path)) << "golden file " << path;
  // Well-formed for an outside parser, and of the structure the console writes.
  if (testsupport::haveProgram("xmllint")) consoletest::expectWellFormedAndValidFcpxml(path);
}

}  // namespace golden

TEST(FcpxDocumentGolden, TwoFormatsTheSecondBeingTheSequences) {
  // A runs 30 s against B's default 60 s, so the two assets differ in duration as well as in
  // format.
  golden::expectGolden("two-formats.fcpxml",
                       golden::document({{.angle = "B", .fps = 25.0, .interlaced = false, .width = 1280, .height = 720},
                                         {.angle = "A", .duration = 30.0, .fps = 25.0, .interlaced = true}}));
}

TEST(FcpxDocumentGolden, OneFormatShared) {
  // B has no audio and the three starts are staggered, which puts gaps into two of the angles.
  golden::expectGolden("one-format.fcpxml", golden::document({{.angle = "A", .start = 3600.0},
                                                              {.angle = "B", .start = 3602.5, .audio = false},
                                                              {.angle = "C", .start = 3601.0, .duration = 20.0}}));
}

TEST(FcpxDocumentGolden, SequenceFormatOfItsOwn) {
  // 1000x500 matches no named format, so the sequence gets a format of its own. B starts 10 s
  // after A.
  golden::expectGolden("sequence-format.fcpxml",
                       golden::document({{.angle = "A", .width = 1000, .height = 500},
                                         {.angle = "B", .start = 3610.0, .width = 1000, .height = 500}}));
}

}  // namespace
}  // namespace console
