// The FCPXML 1.3 multicam document: a project whose resources hold one format per group of
// recordings of equal format, one asset per recorded file and one multicam clip with one angle
// per recorder, and whose sequence places the multicam clip on its spine.
#include "console/export/export_log.h"
#include "console/export/final_cut_pro_x_utility.h"
#include "console/export/record_info.h"
#include "console/export/switch_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace console {

using platform::XmlElement;

namespace {

// Each helper call adds one attribute at the end of the list, so attributes come out in call
// order; a name set twice is written twice.
XmlElement element(std::string name) { return XmlElement(std::move(name)); }

void attr(XmlElement& e, std::string name, std::string value) {
  e.attributes.emplace_back(std::move(name), std::move(value));
}

// An absent value writes no attribute at all, not an empty one.
void attr(XmlElement& e, std::string name, const std::optional<std::string>& value) {
  if (value) e.attributes.emplace_back(std::move(name), *value);
}

// The returned reference points into the parent's children and stays valid only until the next
// child is appended to that parent.
XmlElement& append(XmlElement& parent, XmlElement child) {
  parent.children.push_back(std::move(child));
  return parent.children.back();
}

// Resource identifiers are "r" plus the counter, e.g. 3 gives "r3".
std::string refID(int k) { return fmt::format("r{}", k); }

const char* tcFormat(bool dropFrame) { return dropFrame ? "DF" : "NDF"; }

// ceil(x) that does not step over a whole number by a rounding error of x.
std::int64_t ceilSamples(double x) {
  // Infinite or NaN sample counts come out as 0 samples.
  if (!std::isfinite(x)) return 0;
  const double nearest = std::round(x);
  // Within 1e-6 of a whole number the value is rounded, e.g. 48000 × 1.5 landing at 72000.0000001
  // gives 72000 and not 72001, while 72000.4 still gives 72001.
  if (std::fabs(x - nearest) < 1e-6) return static_cast<std::int64_t>(nearest);
  return static_cast<std::int64_t>(std::ceil(x));
}

// Two absent names do not count as the same, so every record without a format name starts its own
// format group in the document builder.
bool sameName(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

// Records by angle identifier (plain text order, absent first), then by multicam start.
bool angleOrder(const FCPXMediaInfo* a, const FCPXMediaInfo* b) {
  const auto ia = a->angleID(), ib = b->angleID();
  // When the IDs differ, a sorts first only if b has an ID and a has none or a smaller one; equal
  // IDs, including two absent ones, fall through to the start-time comparison.
  if (ia != ib) return ib && (!ia || *ia < *ib);
  return a->multicamStartTimeCodeInSeconds() < b->multicamStartTimeCodeInSeconds();
}

}  // namespace

// Matching ignores case and returns the table's spelling, e.g. "lfe" gives "LFE"; an unlisted
// label and "x" both give "X".
std::string FinalCutProXUtility::outputChannelName(std::string_view destination) {
  static constexpr std::array<std::string_view, 7> kNames = {"L", "R", "C", "LFE", "Ls", "Rs", "X"};
  for (std::string_view name : kNames)
    if (compareIgnoringCase(name, destination) == 0) return std::string(name);
  return "X";
}

std::string FinalCutProXUtility::audioStringWithTimeInSeconds(double seconds, const FCPXMediaInfo& record) {
  // The time is counted in samples of the record's audio rate, e.g. 1.5 s at 48000 gives
  // "72000/48000s"; a zero rate gives "0/1s".
  const std::uint32_t rate = record.audioRate();
  if (rate == 0) return "0/1s";
  return fmt::format("{}/{}s", ceilSamples(static_cast<double>(rate) * seconds), rate);
}

void FinalCutProXUtility::getFirstFCPXMediaInfo(FCPXMediaInfo*& first, FCPXMediaInfo*& last, const Records& records) {
  first = nullptr;
  last = nullptr;
  for (FCPXMediaInfo* r : records) {
    // Strict comparisons keep the earlier record on a tie; both pointers stay null for an empty
    // list.
    if (!first || r->multicamStartTimeCodeInSeconds() < first->multicamStartTimeCodeInSeconds()) first = r;
    if (!last || r->multicamEndTimeCodeInSeconds() > last->multicamEndTimeCodeInSeconds()) last = r;
  }
}

double FinalCutProXUtility::multicamStartTimeInSecondsWithAngleChanges(const std::vector<SwitchEvent>& angleChanges,
                                                                       const FCPXMediaInfo* firstMediaInfo) {
  // With no angle changes and no record the multicam starts at 0.
  if (angleChanges.empty()) return firstMediaInfo ? firstMediaInfo->multicamStartTimeCodeInSeconds() : 0.0;
  const double start = angleChanges.front().startTimeInSeconds();
  return firstMediaInfo ? std::min(start, firstMediaInfo->multicamStartTimeCodeInSeconds()) : start;
}

// ---- resources

XmlElement FinalCutProXUtility::formatElementWithLMRecordInfo(const FCPXMediaInfo& record, const std::string& id) {
  // An absent format name leaves out the name attribute; the size comes from the record's video
  // track, not from the format table.
  XmlElement e = element("format");
  attr(e, "id", id);
  attr(e, "name", record.fcFormat());
  // The rate and the scan are written whether or not the format table named the format, so that
  // an editor knows them for a format it has no name for; a progressive format has no field order.
  const VideoFormat* format = record.videoFormat();
  if (format) attr(e, "frameDuration", format->formatFrameDurationString());
  if (format && format->fieldsOrder() != 0) attr(e, "fieldOrder", format->fieldsOrderString());
  attr(e, "width", fmt::format("{}", static_cast<std::int32_t>(record.videoTrackInfo().frameWidth())));
  attr(e, "height", fmt::format("{}", static_cast<std::int32_t>(record.videoTrackInfo().frameHeight())));
  return e;
}

// Builds the sequence format from the export's video format itself; the document builder falls
// back to it when no record's format name matches.
XmlElement FinalCutProXUtility::formatElementForVideoFormat(const VideoFormat& format, const std::string& id) {
  XmlElement e = element("format");
  attr(e, "id", id);
  attr(e, "name", format.ffVideoFormat());
  attr(e, "frameDuration", format.formatFrameDurationString());
  if (format.fieldsOrder() != 0) attr(e, "fieldOrder", format.fieldsOrderString());
  attr(e, "width", fmt::format("{}", format.width()));
  attr(e, "height", fmt::format("{}", format.height()));
  return e;
}

XmlElement FinalCutProXUtility::assetElementWithLMRecordInfo(FCPXMediaInfo& record, const std::string& id) {
  // The identifier is stored on the record before the element is built, because the clip's video
  // and audio elements later reference the asset through fcRefID; assets must therefore be made
  // before the multicam media.
  record.setFcRefID(id);
  return assetElementWithResourceRef(id, record.uniqueID(), record.name(), record.fileURLString(),
                                     record.fcDurationString(), record.audioSourcesCount(),
                                     record.audioChannelsCount(), record.audioRate(), record.hasVideo());
}

// The duration string is not written; hasAudio follows the count of audio sources, not of
// channels.
XmlElement FinalCutProXUtility::assetElementWithResourceRef(const std::string& id, const std::string& uid,
                                                            const std::optional<std::string>& name,
                                                            const std::optional<std::string>& source,
                                                            const std::string& /*durationString*/,
                                                            std::uint32_t audioSourceCount,
                                                            std::uint32_t audioChannelsCount, std::uint32_t audioRate,
                                                            bool hasVideo) {
  XmlElement e = element("asset");
  attr(e, "id", id);
  attr(e, "name", name);
  attr(e, "uid", uid);
  attr(e, "src", source);
  attr(e, "hasVideo", std::string(hasVideo ? "1" : "0"));
  attr(e, "hasAudio", std::string(audioSourceCount > 0 ? "1" : "0"));
  attr(e, "audioSources", fmt::format("{}", audioSourceCount));
  attr(e, "audioChannels", fmt::format("{}", audioChannelsCount));
  attr(e, "audioRate", fmt::format("{}", audioRate));
  return e;
}

// ---- multicam

XmlElement FinalCutProXUtility::gapElementWithDurationString(const std::string& duration) {
  XmlElement e = element("gap");
  attr(e, "name", std::string("Gap"));
  attr(e, "duration", duration);
  return e;
}

XmlElement FinalCutProXUtility::clipElementWithLMRecordInfo(const FCPXMediaInfo& record, const VideoFormat& v,
                                                            double multicamTCStart) {
  // The clip's own timing, time-code format and format reference use the record's own video format
  // when it has one and the sequence format otherwise, while the nested video element is timed in
  // the sequence format.
  const VideoFormat* own = record.videoFormat();
  const VideoFormat& w = own ? *own : v;
  XmlElement clip = element("clip");
  attr(clip, "name", record.name());
  attr(clip, "start", w.fcStringWithTimeInSeconds(record.startTimeCodeInSeconds()));
  // Offset and duration as frame distances, so that clips and gaps laid end to end land on
  // the frames of their start time codes, and a take shortened by the next take of its angle
  // ends where that one begins.
  attr(clip, "offset", w.fcStringForGapTimeInSeconds(multicamTCStart, record.multicamStartTimeCodeInSeconds()));
  attr(clip, "duration", w.fcStringForGapTimeInSeconds(record.multicamStartTimeCodeInSeconds(),
                                                       record.multicamEndTimeCodeInSeconds()));
  attr(clip, "tcFormat", std::string(tcFormat(w.dropFrame())));
  attr(clip, "format", w.refID());

  XmlElement video = element("video");
  attr(video, "ref", record.fcRefID());
  // The video element spans the whole recorded file, from its start to its end time code, not the
  // possibly shortened multicam end.
  attr(video, "duration", v.fcStringForGapTimeInSeconds(record.startTimeCodeInSeconds(), record.endTimeCodeInSeconds()));
  const std::string start = v.fcStringWithTimeInSeconds(record.startTimeCodeInSeconds());
  attr(video, "start", start);
  // Start and offset are the same value, so the asset is placed at its own time code inside the
  // clip.
  attr(video, "offset", start);

  // The audio start is computed once per record at the record's audio rate and shared by all its
  // tracks.
  const std::string audioStart = audioStringWithTimeInSeconds(record.startTimeCodeInSeconds(), record);
  for (const MyAudioTrackInfo& track : record.audioTrackInfoArray()) {
    // A track with a zero rate gets no audio element.
    if (track.audioRate() == 0) continue;
    XmlElement audio = element("audio");
    attr(audio, "offset", audioStart);
    attr(audio, "start", audioStart);
    // Each track's duration is counted at that track's own rate, e.g. 10 s at 44100 gives
    // "441000/44100s".
    attr(audio, "duration", fmt::format("{}/{}s", ceilSamples(track.audioRate() * track.durationInSeconds()),
                                        track.audioRate()));
    // Every audio element is written on lane -1.
    attr(audio, "lane", fmt::format("{}", -1));
    attr(audio, "ref", record.fcRefID());
    // Channel lists are only written when the track reports channels: source indexes 0 and 1 to
    // destinations "L" and "R" give srcCh "1,2" and outCh "L,R".
    if (track.channelCount() > 0) {
      std::string src, out;
      for (const MyAudioChannel& ch : *track.audioChannels()) {
        if (!src.empty()) {
          src += ',';
          out += ',';
        }
        // Widening before adding one keeps the one-based index from overflowing the source index
        // type.
        src += fmt::format("{}", static_cast<std::int64_t>(ch.sourceIndex()) + 1);
        out += outputChannelName(ch.destination());
      }
      attr(audio, "srcCh", src);
      attr(audio, "outCh", out);
    }
    append(video, std::move(audio));
  }
  append(clip, std::move(video));
  return clip;
}

XmlElement FinalCutProXUtility::mediaMultiCamElementWithLMInfos(const Records& records, const VideoFormat& v,
                                                                const std::string& id, const std::string& formatID,
                                                                const std::string& multiCamDisplayName,
                                                                const std::vector<SwitchEvent>& angleChanges,
                                                                const Angle* audioAngle) {
  // Only the pointer list is copied; ends shortened below are written into the caller's records.
  Records sorted = records;
  std::stable_sort(sorted.begin(), sorted.end(), angleOrder);

  XmlElement media = element("media");
  attr(media, "id", id);
  attr(media, "name", multiCamDisplayName);
  // A new unique identifier is generated on each call, so two exports of the same data differ
  // here.
  attr(media, "uid", generateUniqueID());
  XmlElement multicam = element("multicam");
  attr(multicam, "format", formatID);
  attr(multicam, "audioLayout", std::string("stereo"));

  FCPXMediaInfo* first = nullptr;
  FCPXMediaInfo* last = nullptr;
  getFirstFCPXMediaInfo(first, last, sorted);
  // The multicam starts at the earlier of the first angle change and the earliest record.
  const double t0 = multicamStartTimeInSecondsWithAngleChanges(angleChanges, first);
  // Its end is the later of the last angle change's end and the latest record end, or the latest
  // record end alone without changes; with neither it is t0.
  double t1 = angleChanges.empty() ? (last ? last->multicamEndTimeCodeInSeconds() : t0)
                                   : angleChanges.back().endTimeInSeconds();
  if (last) t1 = std::max(t1, last->multicamEndTimeCodeInSeconds());

  std::vector<Angle> angles;
  // Angles are collected once per distinct ID, in the sorted order, named after the first record
  // of that ID (empty when it has no name).
  for (const FCPXMediaInfo* r : sorted) {
    const auto angleID = r->angleID();
    if (!angleID) continue;  // a record without an angle cannot be placed
    const bool known = std::any_of(angles.begin(), angles.end(), [&](const Angle& a) { return a.angleID() == *angleID; });
    if (!known) angles.emplace_back(*angleID, r->angleName().value_or(std::string()));
  }
  // Stable, so angles that compare equal keep their order of first appearance.
  std::stable_sort(angles.begin(), angles.end(), [](const Angle& a, const Angle& b) { return a.angleIDCompare(b) < 0; });

  for (const Angle& angle : angles) {
    XmlElement mcAngle = element("mc-angle");
    attr(mcAngle, "name", angle.angleName());
    attr(mcAngle, "angleID", angle.angleID());
    Records own;
    // The angle's records come in multicam start order, since the sort put equal IDs in start
    // order.
    for (FCPXMediaInfo* r : sorted)
      if (r->angleID() == angle.angleID()) own.push_back(r);
    // A take that runs into the next take of its angle ends where that one begins.
    for (std::size_t i = own.size(); i-- > 1;) {
      FCPXMediaInfo* r = own[i - 1];
      const double nextStart = own[i]->multicamStartTimeCodeInSeconds();
      if (r->multicamEndTimeCodeInSeconds() > nextStart) r->setMulticamEndTimeCodeInSeconds(nextStart);
    }
    double previousEnd = t0;
    for (FCPXMediaInfo* r : own) {
      // The frame distance from the previous end (t0 for the first take) to this take's start,
      // counted in the sequence format; the absolute value makes the order of the two times
      // irrelevant.
      const std::int64_t gapFrames = std::llabs(v.frameCountBetweenTimeInSeconds(previousEnd, r->multicamStartTimeCodeInSeconds()));
      if (gapFrames > 0) append(mcAngle, gapElementWithDurationString(v.fcStringWithFrameCount(gapFrames)));
      // The end advances even for a take skipped just below, so the next gap is measured from it.
      previousEnd = r->multicamEndTimeCodeInSeconds();
      // A take wholly covered by the next one leaves nothing to show.
      const VideoFormat* w = r->videoFormat();
      // Only a take that has no frames in its own format and whose end was cut short before its
      // recorded end is dropped; a zero-length take that was not shortened is still written.
      if (w && w->frameCountBetweenTimeInSeconds(r->multicamStartTimeCodeInSeconds(), r->multicamEndTimeCodeInSeconds()) <= 0 &&
          r->multicamEndTimeCodeInSeconds() < r->endTimeCodeInSeconds())
        continue;
      // Every clip's offset is measured from the multicam's start t0.
      append(mcAngle, clipElementWithLMRecordInfo(*r, v, t0));
    }
    if (own.empty()) append(mcAngle, gapElementWithDurationString(v.fcStringForGapTimeInSeconds(t0, t1)));
    append(multicam, std::move(mcAngle));
  }

  // An audio angle that no record belongs to still gets an mc-angle, filled with one gap over t0
  // to t1, or left empty when that span has no frames.
  if (audioAngle) {
    const bool known =
        std::any_of(angles.begin(), angles.end(), [&](const Angle& a) { return a.angleID() == audioAngle->angleID(); });
    if (!known) {
      XmlElement mcAngle = element("mc-angle");
      attr(mcAngle, "name", audioAngle->angleName());
      attr(mcAngle, "angleID", audioAngle->angleID());
      if (v.frameCountBetweenTimeInSeconds(t0, t1) != 0)
        append(mcAngle, gapElementWithDurationString(v.fcStringForGapTimeInSeconds(t0, t1)));
      append(multicam, std::move(mcAngle));
    }
  }

  // The multicam's start time code is its t0, expressed in the sequence format.
  attr(multicam, "tcStart", v.fcStringWithTimeInSeconds(t0));
  attr(multicam, "tcFormat", std::string(tcFormat(v.dropFrame())));
  append(media, std::move(multicam));
  return media;
}

// ---- sequence

XmlElement FinalCutProXUtility::markerElementWithMarker(const Marker& marker, const VideoFormat& v) {
  XmlElement e = element("marker");
  // A marker is one frame long at its time-code position.
  attr(e, "start", v.fcStringWithTimeInSeconds(marker.startInSeconds));
  attr(e, "duration", v.frameDurationString());
  attr(e, "value", marker.displayName);
  // Type 1 is written as an uncompleted to-do item.
  if (marker.type == 1) attr(e, "completed", std::string("0"));
  return e;
}

XmlElement FinalCutProXUtility::multicamElementWithRef(const std::string& ref, const std::string& start,
                                                       const std::string& offset, const std::string& name,
                                                       const std::string& duration,
                                                       const std::optional<std::string>& audioAngleID,
                                                       const std::optional<std::string>& videoAngleID,
                                                       const std::vector<Marker>& markers, const VideoFormat& v) {
  // The audio source comes before the video source; an absent angle ID leaves that source without
  // an angleID attribute.
  XmlElement e = element("mc-clip");
  attr(e, "ref", ref);
  attr(e, "name", name);
  attr(e, "start", start);
  attr(e, "offset", offset);
  attr(e, "duration", duration);
  XmlElement audio = element("mc-source");
  attr(audio, "angleID", audioAngleID);
  attr(audio, "srcEnable", std::string("audio"));
  append(e, std::move(audio));
  XmlElement video = element("mc-source");
  attr(video, "angleID", videoAngleID);
  attr(video, "srcEnable", std::string("video"));
  append(e, std::move(video));
  for (const Marker& m : markers) append(e, markerElementWithMarker(m, v));
  return e;
}

XmlElement FinalCutProXUtility::sequenceGapElementWithMarkers(const std::vector<Marker>& markers, const VideoFormat& v,
                                                              const std::string& offset, const std::string& duration) {
  XmlElement e = element("gap");
  attr(e, "offset", offset);
  attr(e, "duration", duration);
  attr(e, "name", std::string("gap"));
  for (const Marker& m : markers) append(e, markerElementWithMarker(m, v));
  return e;
}

std::optional<XmlElement> FinalCutProXUtility::sequenceElementWithLMRecordInfo(
    const Records& records, const VideoFormat& v, const std::vector<SwitchEvent>& angleChanges,
    const Angle* audioAngle, const std::string& formatID, const std::vector<Marker>& markers,
    const std::string& renderFormat, const std::string& multicamRefID) {
  // Without angle changes nothing is built; the document builder then writes the project without a
  // sequence.
  if (angleChanges.empty()) {
    exportLog("Trying to create export xml without AngleChanges");
    return std::nullopt;
  }
  const SwitchEvent& e0 = angleChanges.front();
  const SwitchEvent& en = angleChanges.back();
  FCPXMediaInfo* first = nullptr;
  FCPXMediaInfo* last = nullptr;
  getFirstFCPXMediaInfo(first, last, records);

  XmlElement sequence = element("sequence");
  attr(sequence, "duration", v.fcStringForGapTimeInSeconds(en.endTimeInSeconds(), e0.startTimeInSeconds()));
  attr(sequence, "format", formatID);
  attr(sequence, "tcStart", v.fcStringWithTimeInSeconds(e0.startTimeInSeconds()));
  attr(sequence, "tcFormat", std::string(tcFormat(v.dropFrame())));
  attr(sequence, "renderFormat", renderFormat);

  // Every mc-clip gets the same start: the distance from the first angle change to the multicam
  // start, which the media element computes with the same helper.
  const std::string start = v.fcStringForGapTimeInSeconds(
      e0.startTimeInSeconds(), multicamStartTimeInSecondsWithAngleChanges(angleChanges, first));
  XmlElement spine = element("spine");
  for (const SwitchEvent& e : angleChanges) {
    std::vector<Marker> own;
    for (const Marker& m : markers)
      if (m.startInSeconds >= e.startTimeInSeconds() && m.startInSeconds < e.endTimeInSeconds()) own.push_back(m);
    // The offset is the event's own start time code, not a distance from the first event.
    const std::string offset = v.fcStringWithTimeInSeconds(e.startTimeInSeconds());
    const std::string duration = v.fcStringForGapTimeInSeconds(e.startTimeInSeconds(), e.endTimeInSeconds());
    if (e.eventType() == SwitchEvent::kInputCut) {
      // A given audio angle replaces each event's own audio angle.
      const auto audioID = audioAngle ? std::optional<std::string>(audioAngle->angleID()) : e.audioAngleID();
      append(spine, multicamElementWithRef(multicamRefID, start, offset, "Multi-Clip", duration, audioID,
                                           e.videoAngleID(), own, v));
    } else if (e.eventType() == SwitchEvent::kLoggingStoppedAndResumed) {
      append(spine, sequenceGapElementWithMarkers(own, v, offset, duration));
    }
  }
  append(sequence, std::move(spine));
  return sequence;
}

// ---- document

platform::XmlDocument FinalCutProXUtility::XMLEventDocumentWithLMRecordInfos(
    const Records& records, const std::optional<std::string>& eventName, const std::string& uid,
    const std::string& multiCamDisplayName, const std::vector<SwitchEvent>& angleChanges, const Angle* audioAngle,
    const std::vector<Marker>& markers, const VideoFormat& videoFormat, const std::string& renderFormat) {
  platform::XmlDocument doc;
  doc.root = element("fcpxml");
  attr(doc.root, "version", std::string("1.3"));
  XmlElement project = element("project");
  attr(project, "name", eventName);
  attr(project, "uid", uid);
  XmlElement resources = element("resources");

  // Sorting by format name (case ignored, absent names first) puts records of one format next to
  // each other, so each group gets one format element.
  Records byFormat = records;
  std::stable_sort(byFormat.begin(), byFormat.end(), [](const FCPXMediaInfo* a, const FCPXMediaInfo* b) {
    const auto fa = a->fcFormat(), fb = b->fcFormat();
    if (!fa || !fb) return !fa && fb;
    return compareIgnoringCase(*fa, *fb) < 0;
  });
  // One counter numbers all resources in document order. For example, two records of format A and
  // one of B give r1 format A, r2 and r3 assets, r4 format B, r5 asset, then the media.
  int k = 1;
  std::optional<std::string> sequenceFormatID;
  std::optional<std::string> previousName;
  std::string groupID;
  bool first = true;
  for (FCPXMediaInfo* r : byFormat) {
    const auto name = r->fcFormat();
    // The first record whose format name equals the sequence format's name always starts a new
    // group, because any earlier record with that name would already have set the ID; so refID(k)
    // here is that group's format element.
    if (!sequenceFormatID && sameName(name, videoFormat.ffVideoFormat())) sequenceFormatID = refID(k);
    if (first || !sameName(name, previousName)) {
      append(resources, formatElementWithLMRecordInfo(*r, refID(k)));
      groupID = refID(k);
      previousName = name;
      ++k;
      first = false;
    }
    // The record's video format learns its group's format ID, which its clip later writes as the
    // format reference.
    if (VideoFormat* f = r->videoFormat()) f->setRefID(groupID);
    append(resources, assetElementWithLMRecordInfo(*r, refID(k)));
    ++k;
  }
  // When no record's format matches, the sequence format gets its own format element after all
  // assets.
  if (!sequenceFormatID) {
    append(resources, formatElementForVideoFormat(videoFormat, refID(k)));
    sequenceFormatID = refID(k);
    ++k;
  }
  // The media identifier is taken last, after every format and asset.
  const std::string mediaID = refID(k);
  // The original record order is passed on; the asset IDs set above already hold in these records.
  append(resources, mediaMultiCamElementWithLMInfos(records, videoFormat, mediaID, *sequenceFormatID,
                                                    multiCamDisplayName, angleChanges, audioAngle));
  append(project, std::move(resources));
  if (auto sequence = sequenceElementWithLMRecordInfo(records, videoFormat, angleChanges, audioAngle,
                                                      *sequenceFormatID, markers, renderFormat, mediaID))
    append(project, std::move(*sequence));
  append(doc.root, std::move(project));
  return doc;
}

}  // namespace console
