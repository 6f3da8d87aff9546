#include "recorder/capture/movies/movie_atoms.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/media/bytes.h"
#include "recorder/capture/buffers/circular_audio_buffer.h"

namespace capture {

using platform::media::ByteWriter;
using platform::media::fourCC;

namespace {

// Writes atoms, or only measures them. Measuring stores nothing and counts the long tables
// (chunk offsets, sample-to-chunk runs) instead of listing them, so the size of the movie atom of
// any duration is known at once, before anything is built.
class AtomWriter {
 public:
  static AtomWriter writing(std::size_t reserve) { return AtomWriter(false, reserve); }
  static AtomWriter measuring() { return AtomWriter(true, 0); }
  bool isMeasuring() const { return measure_; }

  void u8(std::uint8_t v) { if (!measure_) w_.u8(v); size_ += 1; }
  void u16(std::uint16_t v) { if (!measure_) w_.u16(v); size_ += 2; }
  void u32(std::uint32_t v) { if (!measure_) w_.u32(v); size_ += 4; }
  void u64(std::uint64_t v) { if (!measure_) w_.u64(v); size_ += 8; }
  void i32(std::int32_t v) { u32(std::uint32_t(v)); }
  void fourcc(std::uint32_t v) { u32(v); }
  void fixed32(double v) { if (!measure_) w_.fixed32(v); size_ += 4; }
  void zeros(std::size_t n) { if (!measure_) w_.zeros(n); size_ += n; }
  void bytes(const void* p, std::size_t n) { if (!measure_) w_.bytes(p, n); size_ += n; }
  void bytes(const std::vector<std::uint8_t>& v) { bytes(v.data(), v.size()); }
  // Bytes a measured table would take.
  void counted(std::uint64_t n) { size_ += n; }
  // A count or duration that says how much media a track has, noted with its place when asked.
  void field(std::uint64_t v, bool wide, AtomFieldKind kind = AtomFieldKind::Value) {
    if (fields_) fields_->push_back({size_, std::uint8_t(wide ? 8 : 4), v, kind});
    if (wide) u64(v); else u32(std::uint32_t(v));
  }
  // Where a table's entries begin (`value`: what the entries' values are raised by).
  void entries(AtomFieldKind kind, std::uint64_t value = 0) {
    if (fields_) fields_->push_back({size_, 0, value, kind});
  }
  void noteFields(std::vector<AtomField>* fields) { fields_ = fields; }

  std::uint64_t beginAtom(std::uint32_t type) {
    const std::uint64_t at = size_;
    u32(0);
    u32(type);
    return at;
  }
  std::uint64_t beginFullAtom(std::uint32_t type, std::uint8_t version, std::uint32_t flags) {
    const std::uint64_t at = beginAtom(type);
    u32((std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
    return at;
  }
  std::uint64_t endAtom(std::uint64_t at) {
    const std::uint64_t n = size_ - at;
    if (!measure_) w_.patch32(std::size_t(at), std::uint32_t(n));
    return n;
  }
  std::uint64_t size() const { return size_; }
  std::vector<std::uint8_t> take() { return w_.take(); }

 private:
  AtomWriter(bool measure, std::size_t reserve) : w_(reserve), measure_(measure) {}
  ByteWriter w_;
  bool measure_;
  std::uint64_t size_ = 0;
  std::vector<AtomField>* fields_ = nullptr;
};

constexpr std::uint32_t kTrackFlags = 0x0F;  // enabled, in movie, in preview, in poster

enum class MediaKind { Video, Sound, TimeCode };

// One track of the movie: its media's kind and how long the media and the track last.
struct Track {
  MediaKind kind = MediaKind::Video;
  std::uint32_t id = 0;
  std::size_t sound = 0;  // which sound track, for sound
  std::int32_t mediaTimeScale = 0;
  std::uint64_t mediaDuration = 0;
  std::uint64_t duration = 0;  // in the movie time scale
};

bool needs64(std::uint64_t v) { return v > std::numeric_limits<std::uint32_t>::max(); }

std::uint64_t rescale(std::uint64_t value, std::int64_t from, std::int64_t to) {
  if (from <= 0) return 0;
  const unsigned __int128 n = (unsigned __int128)value * std::uint64_t(to);
  return std::uint64_t((2 * n + std::uint64_t(from)) / (2 * (unsigned __int128)std::uint64_t(from)));
}

void writeMatrix(AtomWriter& w) {
  const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (auto v : m) w.u32(v);
}

void writeTimes(AtomWriter& w, bool v1, std::uint64_t creation) {
  if (v1) {
    w.u64(creation);
    w.u64(creation);
  } else {
    w.u32(std::uint32_t(creation));
    w.u32(std::uint32_t(creation));
  }
}

std::uint64_t mvhd(AtomWriter& w, const MovieDescription& d, std::int32_t timeScale, std::uint64_t duration,
                 std::uint32_t nextTrackID) {
  const bool v1 = needs64(duration) || needs64(d.creationTime);
  std::uint64_t at = w.beginFullAtom(fourCC("mvhd"), v1 ? 1 : 0, 0);
  writeTimes(w, v1, d.creationTime);
  w.i32(timeScale);
  w.field(duration, v1);
  w.u32(0x00010000);  // preferred rate 1.0
  w.u16(0x0100);      // preferred volume 1.0
  w.zeros(10);
  writeMatrix(w);
  w.zeros(24);        // preview, poster, selection and current times
  w.u32(nextTrackID);
  return w.endAtom(at);
}

std::uint64_t tkhd(AtomWriter& w, const MovieDescription& d, std::uint32_t trackID, std::uint64_t duration,
                 std::uint16_t volume, double width, double height) {
  const bool v1 = needs64(duration) || needs64(d.creationTime);
  std::uint64_t at = w.beginFullAtom(fourCC("tkhd"), v1 ? 1 : 0, kTrackFlags);
  writeTimes(w, v1, d.creationTime);
  w.u32(trackID);
  w.u32(0);
  w.field(duration, v1);
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate group
  w.u16(volume);
  w.u16(0);
  writeMatrix(w);
  w.fixed32(width);
  w.fixed32(height);
  return w.endAtom(at);
}

// One edit: the whole media at rate 1.0, from `mediaTime` (0 but for video whose display lags
// its decoding, where the first frame shown is composed that late).
std::uint64_t edts(AtomWriter& w, std::uint64_t trackDuration, std::uint64_t mediaTime = 0) {
  std::uint64_t at = w.beginAtom(fourCC("edts"));
  const bool v1 = needs64(trackDuration) || needs64(mediaTime);
  std::uint64_t e = w.beginFullAtom(fourCC("elst"), v1 ? 1 : 0, 0);
  w.u32(1);
  w.field(trackDuration, v1);
  if (v1) w.u64(mediaTime); else w.u32(std::uint32_t(mediaTime));
  w.u32(0x00010000);
  w.endAtom(e);
  return w.endAtom(at);
}

std::uint64_t tref(AtomWriter& w, std::uint32_t timeCodeTrackID) {
  std::uint64_t at = w.beginAtom(fourCC("tref"));
  std::uint64_t t = w.beginAtom(fourCC("tmcd"));
  w.u32(timeCodeTrackID);
  w.endAtom(t);
  return w.endAtom(at);
}

std::uint64_t mdhd(AtomWriter& w, const MovieDescription& d, std::int32_t timeScale, std::uint64_t duration) {
  const bool v1 = needs64(duration) || needs64(d.creationTime);
  std::uint64_t at = w.beginFullAtom(fourCC("mdhd"), v1 ? 1 : 0, 0);
  writeTimes(w, v1, d.creationTime);
  w.i32(timeScale);
  w.field(duration, v1);
  w.u16(0);  // language
  w.u16(0);  // quality
  return w.endAtom(at);
}

std::uint64_t hdlr(AtomWriter& w, std::uint32_t componentType, std::uint32_t subtype, const std::string& name) {
  std::uint64_t at = w.beginFullAtom(fourCC("hdlr"), 0, 0);
  w.fourcc(componentType);
  w.fourcc(subtype);
  w.fourcc(fourCC("appl"));
  w.u32(0);  // flags
  w.u32(0);  // flags mask
  w.u8(std::uint8_t(name.size()));
  w.bytes(name.data(), name.size());
  return w.endAtom(at);
}

std::uint64_t vmhd(AtomWriter& w) {
  std::uint64_t at = w.beginFullAtom(fourCC("vmhd"), 0, 1);
  w.u16(0x40);  // dither copy
  w.u16(0x8000);
  w.u16(0x8000);
  w.u16(0x8000);
  return w.endAtom(at);
}

std::uint64_t smhd(AtomWriter& w) {
  std::uint64_t at = w.beginFullAtom(fourCC("smhd"), 0, 0);
  w.u16(0);  // balance
  w.u16(0);
  return w.endAtom(at);
}

// Base media header of the time-code media, with its text display settings.
std::uint64_t gmhd(AtomWriter& w) {
  std::uint64_t at = w.beginAtom(fourCC("gmhd"));
  std::uint64_t g = w.beginFullAtom(fourCC("gmin"), 0, 0);
  w.u16(0x40);
  w.u16(0x8000);
  w.u16(0x8000);
  w.u16(0x8000);
  w.u16(0);  // balance
  w.u16(0);
  w.endAtom(g);
  std::uint64_t t = w.beginAtom(fourCC("tmcd"));
  std::uint64_t i = w.beginFullAtom(fourCC("tcmi"), 0, 0);
  w.u16(0);   // text font
  w.u16(0);   // text face
  w.u16(12);  // text size
  w.u16(0);
  w.u16(0xFFFF);  // text colour
  w.u16(0xFFFF);
  w.u16(0xFFFF);
  w.u16(0);  // background colour
  w.u16(0);
  w.u16(0);
  w.u8(0);  // font name
  w.endAtom(i);
  w.endAtom(t);
  return w.endAtom(at);
}

enum class DataRefs { OwnFile, Source };

std::uint64_t dinf(AtomWriter& w, DataRefs refs, const std::vector<std::uint8_t>& sourceAlias) {
  std::uint64_t at = w.beginAtom(fourCC("dinf"));
  std::uint64_t d = w.beginFullAtom(fourCC("dref"), 0, 0);
  if (refs == DataRefs::OwnFile) {
    w.u32(2);
    // 1: a handle reference that refers to no data.
    std::uint64_t h = w.beginFullAtom(fourCC("hndl"), 0, 0);
    w.endAtom(h);
    // 2: the movie's own file.
    std::uint64_t a = w.beginFullAtom(fourCC("alis"), 0, 1);
    w.endAtom(a);
  } else {
    w.u32(1);
    std::uint64_t a = w.beginFullAtom(fourCC("alis"), 0, 0);
    w.bytes(sourceAlias);
    w.endAtom(a);
  }
  w.endAtom(d);
  return w.endAtom(at);
}

std::uint64_t stsd(AtomWriter& w, const std::vector<std::uint8_t>& entry) {
  std::uint64_t at = w.beginFullAtom(fourCC("stsd"), 0, 0);
  w.u32(1);
  w.bytes(entry);
  return w.endAtom(at);
}

// `samples` samples of `duration` each. The count follows the media, unless `durationFollows`:
// then the duration does (the time code's one sample, lasting the whole track).
std::uint64_t stts(AtomWriter& w, std::uint64_t samples, std::uint32_t duration, bool durationFollows = false) {
  std::uint64_t at = w.beginFullAtom(fourCC("stts"), 0, 0);
  // Counts are 32-bit: a longer run is split into several entries.
  constexpr std::uint64_t kLongestRun = 0xFFFFFFFFu;
  w.u32(std::uint32_t((samples + kLongestRun - 1) / kLongestRun));
  while (samples > 0) {
    const std::uint32_t n = std::uint32_t(std::min(samples, kLongestRun));
    if (durationFollows) {
      w.u32(n);
      w.field(duration, false);
    } else {
      w.field(n, false);
      w.u32(duration);
    }
    samples -= n;
  }
  return w.endAtom(at);
}

// Sample-to-chunk: one entry wherever the samples per chunk change.
std::uint64_t stsc(AtomWriter& w, const ChunkTable& chunks) {
  std::uint64_t at = w.beginFullAtom(fourCC("stsc"), 0, 0);
  const std::uint64_t runs = chunks.sampleRuns();
  w.field(runs, false);
  if (w.isMeasuring()) {
    w.counted(12 * runs);
    return w.endAtom(at);
  }
  std::uint32_t previous = 0;
  const std::size_t count = chunks.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t samples = chunks.samples(i);
    if (i == 0 || samples != previous) {
      w.u32(std::uint32_t(i + 1));
      w.u32(samples);
      w.u32(1);
      previous = samples;
    }
  }
  return w.endAtom(at);
}

std::uint64_t stsz(AtomWriter& w, std::uint32_t sampleSize, std::uint64_t samples) {
  std::uint64_t at = w.beginFullAtom(fourCC("stsz"), 0, 0);
  w.u32(sampleSize);
  w.field(std::min<std::uint64_t>(samples, 0xFFFFFFFFu), false);
  return w.endAtom(at);
}

// Chunk offsets, in the 64-bit form when any offset needs it.
std::uint64_t stco(AtomWriter& w, const ChunkTable& chunks) {
  const std::size_t count = chunks.size();
  const bool wide = count > 0 && needs64(chunks.offset(count - 1));
  std::uint64_t at = w.beginFullAtom(wide ? fourCC("co64") : fourCC("stco"), 0, 0);
  w.field(count, false);
  if (w.isMeasuring()) {
    w.counted(std::uint64_t(count) * (wide ? 8 : 4));
  } else if (wide) {
    for (std::size_t i = 0; i < count; ++i) w.u64(chunks.offset(i));
  } else {
    for (std::size_t i = 0; i < count; ++i) w.u32(std::uint32_t(chunks.offset(i)));
  }
  return w.endAtom(at);
}

// Sync samples (1-based sample numbers); left out when every sample is one. With room for every
// frame, the entries past the count are zero.
std::uint64_t stss(AtomWriter& w, const VideoTimingTable& timing, bool perFrame) {
  std::uint64_t at = w.beginFullAtom(fourCC("stss"), 0, 0);
  const std::uint64_t count = timing.syncFrames();
  w.field(count, false);
  w.entries(AtomFieldKind::SyncEntries);
  const std::uint64_t room = perFrame ? timing.frames() - count : 0;
  if (w.isMeasuring()) {
    w.counted(4 * (count + room));
    return w.endAtom(at);
  }
  for (std::uint64_t i = 0; i < timing.frames(); ++i)
    if (timing.at(i).sync) w.u32(std::uint32_t(i + 1));
  w.zeros(std::size_t(4 * room));
  return w.endAtom(at);
}

// Composition offsets in runs (or one entry per frame), raised by the timing's delay so that none
// is negative.
std::uint64_t ctts(AtomWriter& w, const VideoTimingTable& timing, std::uint32_t frameDuration, bool perFrame) {
  std::uint64_t at = w.beginFullAtom(fourCC("ctts"), 0, 0);
  const std::uint64_t runs = perFrame ? timing.frames() : timing.offsetRuns();
  const std::int64_t delay = timing.delay();
  w.field(runs, false);
  w.entries(AtomFieldKind::OffsetEntries, std::uint64_t(delay));
  if (w.isMeasuring()) {
    w.counted(8 * runs);
    return w.endAtom(at);
  }
  std::uint64_t i = 0;
  while (i < timing.frames()) {
    const std::int32_t offset = timing.at(i).offset;
    std::uint64_t n = 1;
    while (!perFrame && i + n < timing.frames() && timing.at(i + n).offset == offset) ++n;
    w.u32(std::uint32_t(n));
    w.u32(std::uint32_t((offset + delay) * std::int64_t(frameDuration)));
    i += n;
  }
  return w.endAtom(at);
}

// What a track's sample table lists. `chunks` and `timing` point into the movie's tables.
struct Samples {
  std::vector<std::uint8_t> description;  // the one sample description entry
  std::uint64_t count = 0;
  std::uint32_t duration = 0;
  bool durationFollows = false;  // the duration, not the count, follows the media
  const ChunkTable* chunks = nullptr;
  std::uint32_t size = 0;
  const VideoTimingTable* timing = nullptr;  // video only
};

std::uint64_t stbl(AtomWriter& w, const Samples& s, bool perFrameTiming) {
  std::uint64_t at = w.beginAtom(fourCC("stbl"));
  stsd(w, s.description);
  stts(w, s.count, s.duration, s.durationFollows);
  if (s.timing && (perFrameTiming || !s.timing->everyFrameSync())) stss(w, *s.timing, perFrameTiming);
  if (s.timing && (perFrameTiming || !s.timing->inDecodingOrder())) ctts(w, *s.timing, s.duration, perFrameTiming);
  stsc(w, *s.chunks);
  stsz(w, s.size, s.count);
  stco(w, *s.chunks);
  return w.endAtom(at);
}

// A sample description with its data-reference index replaced.
std::vector<std::uint8_t> withDataRefIndex(std::vector<std::uint8_t> entry, std::uint16_t index) {
  if (entry.size() >= 16) {
    entry[14] = std::uint8_t(index >> 8);
    entry[15] = std::uint8_t(index);
  }
  return entry;
}

Samples trackSamples(const MovieDescription& d, const MovieTables& refs, const Track& t) {
  // The full movie's descriptions name its own-file reference; a reference movie's its only one.
  const std::uint16_t dataRef = d.referenceMovie ? 1 : 2;
  switch (t.kind) {
    case MediaKind::Video:
      return {withDataRefIndex(d.videoDescription, dataRef), refs.videoFrames,
              std::uint32_t(d.format.videoFrameDuration), false, &refs.video, d.format.videoFrameSize,
              &refs.videoTiming};
    case MediaKind::Sound: {
      const MovieAudioTrack& a = d.audio[t.sound];
      return {withDataRefIndex(a.description, dataRef), t.mediaDuration, 1, false, &refs.audio[t.sound],
              a.bytesPerSample};
    }
    case MediaKind::TimeCode: {
      // One 4-byte sample in the movie's own header area, lasting the whole track.
      static const ChunkTable chunk(std::vector<ChunkReference>{{kTimeCodeSampleOffset, 4, 1}});
      platform::media::TimeCodeDescription tc = d.timeCode;
      tc.dataRefIndex = 2;
      return {tc.bytes(), 1, std::uint32_t(std::min<std::uint64_t>(t.mediaDuration, 0xFFFFFFFFu)), true, &chunk, 4};
    }
  }
  return {};
}

std::uint64_t minf(AtomWriter& w, const MovieDescription& d, const MovieTables& refs, const Track& t) {
  std::uint64_t at = w.beginAtom(fourCC("minf"));
  switch (t.kind) {
    case MediaKind::Video: vmhd(w); break;
    case MediaKind::Sound: smhd(w); break;
    case MediaKind::TimeCode: gmhd(w); break;
  }
  hdlr(w, fourCC("dhlr"), fourCC("alis"), "Apple Alias Data Handler");
  // The time-code sample lies in the movie's own header area, in full and reference movies alike.
  const bool source = d.referenceMovie && t.kind != MediaKind::TimeCode;
  dinf(w, source ? DataRefs::Source : DataRefs::OwnFile, d.sourceAlias);
  stbl(w, trackSamples(d, refs, t), refs.perFrameTiming);
  return w.endAtom(at);
}

std::uint64_t mdia(AtomWriter& w, const MovieDescription& d, const MovieTables& refs, const Track& t) {
  std::uint64_t at = w.beginAtom(fourCC("mdia"));
  mdhd(w, d, t.mediaTimeScale, t.mediaDuration);
  switch (t.kind) {
    case MediaKind::Video: hdlr(w, fourCC("mhlr"), fourCC("vide"), "Apple Video Media Handler"); break;
    case MediaKind::Sound: hdlr(w, fourCC("mhlr"), fourCC("soun"), "Apple Sound Media Handler"); break;
    case MediaKind::TimeCode: hdlr(w, fourCC("mhlr"), fourCC("tmcd"), "Time Code Media Handler"); break;
  }
  minf(w, d, refs, t);
  return w.endAtom(at);
}

std::uint64_t trak(AtomWriter& w, const MovieDescription& d, const MovieTables& refs, const Track& t,
                   std::uint32_t timeCodeTrackID) {
  const bool video = t.kind == MediaKind::Video;
  std::uint64_t at = w.beginAtom(fourCC("trak"));
  // Video is silent and has the picture's size; sound and time code have full volume and no size.
  tkhd(w, d, t.id, t.duration, video ? 0 : 0x0100, video ? d.width : 0, video ? d.height : 0);
  edts(w, t.duration,
       video ? std::uint64_t(refs.videoTiming.delay()) * std::uint64_t(d.format.videoFrameDuration) : 0);
  if (video && d.timeCodeTrackReference) tref(w, timeCodeTrackID);
  mdia(w, d, refs, t);
  return w.endAtom(at);
}

// The tracks in the order of the file: video (ID 1), one per sound track (IDs 2…), time code
// (the last ID).
std::vector<Track> movieTracks(const MovieDescription& d, const MovieTables& refs, std::int32_t movieTimeScale) {
  const auto& f = d.format;
  std::vector<Track> tracks;
  auto add = [&](MediaKind kind, std::size_t sound, std::int32_t timeScale, std::uint64_t mediaDuration) {
    tracks.push_back({kind, std::uint32_t(tracks.size() + 1), sound, timeScale, mediaDuration,
                      rescale(mediaDuration, timeScale, movieTimeScale)});
  };
  add(MediaKind::Video, 0, f.videoTimeScale, refs.videoFrames * std::uint64_t(f.videoFrameDuration));
  // Sound media count sample frames: their time scale is the sample rate the layout uses.
  for (std::size_t t = 0; t < d.audio.size(); ++t)
    add(MediaKind::Sound, t, std::int32_t(f.audio[t].sampleRate), refs.audioSamples[t]);
  add(MediaKind::TimeCode, 0, f.videoTimeScale, std::uint64_t(std::max<std::int64_t>(d.timeCodeDuration, 1)));
  return tracks;
}

// QuickTime metadata: handler 'mdta', the keys, then one item per key with a UTF-8 'data' value.
std::uint64_t meta(AtomWriter& w, const std::vector<std::pair<std::string, std::string>>& items) {
  std::uint64_t at = w.beginAtom(fourCC("meta"));
  std::uint64_t h = w.beginFullAtom(fourCC("hdlr"), 0, 0);
  w.u32(0);
  w.fourcc(fourCC("mdta"));
  w.zeros(12);
  w.u8(0);
  w.endAtom(h);
  std::uint64_t k = w.beginFullAtom(fourCC("keys"), 0, 0);
  w.u32(std::uint32_t(items.size()));
  for (const auto& [key, value] : items) {
    w.u32(std::uint32_t(8 + key.size()));
    w.fourcc(fourCC("mdta"));
    w.bytes(key.data(), key.size());
  }
  w.endAtom(k);
  std::uint64_t l = w.beginAtom(fourCC("ilst"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint64_t item = w.beginAtom(std::uint32_t(i + 1));
    std::uint64_t data = w.beginAtom(fourCC("data"));
    w.u32(1);  // well-known type: UTF-8 text
    w.u32(0);  // locale
    w.bytes(items[i].second.data(), items[i].second.size());
    w.endAtom(data);
    w.endAtom(item);
  }
  w.endAtom(l);
  return w.endAtom(at);
}

}  // namespace

std::vector<std::uint8_t> buildMovieAtom(const MovieDescription& d, const MovieSampleReferences& references) {
  return buildMovieAtom(d, movieTables(references));
}

namespace {

void writeMovieAtom(AtomWriter& w, const MovieDescription& d, const MovieTables& refs) {
  const std::int32_t movieTimeScale = d.movieTimeScale.value_or(d.format.videoTimeScale);
  const std::vector<Track> tracks = movieTracks(d, refs, movieTimeScale);
  const std::uint32_t timeCodeTrackID = tracks.back().id;
  std::uint64_t duration = 0;
  for (const Track& t : tracks) duration = std::max(duration, t.duration);

  std::uint64_t moov = w.beginAtom(fourCC("moov"));
  mvhd(w, d, movieTimeScale, duration, timeCodeTrackID + 1);
  for (const Track& t : tracks) trak(w, d, refs, t, timeCodeTrackID);
  if (d.writeMetadata && !d.metadata.empty()) meta(w, d.metadata);
  w.endAtom(moov);
}

}  // namespace

std::uint64_t movieAtomSize(const MovieDescription& d, const MovieTables& refs) {
  AtomWriter w = AtomWriter::measuring();
  writeMovieAtom(w, d, refs);
  return w.size();
}

std::vector<AtomField> movieAtomFields(const MovieDescription& d, const MovieTables& refs) {
  std::vector<AtomField> fields;
  AtomWriter w = AtomWriter::measuring();
  w.noteFields(&fields);
  writeMovieAtom(w, d, refs);
  return fields;
}

std::vector<std::uint8_t> buildMovieAtom(const MovieDescription& d, const MovieTables& refs,
                                         std::vector<AtomField>* fields, std::size_t spare) {
  // Room for the whole header area, which the movie atom usually becomes the start of.
  const std::uint64_t size = movieAtomSize(d, refs);
  AtomWriter w = AtomWriter::writing(std::size_t(std::max<std::uint64_t>(size + spare, kMovieHeaderAreaSize)));
  if (fields) fields->clear();
  w.noteFields(fields);
  writeMovieAtom(w, d, refs);
  return w.take();
}

std::uint64_t longestMovieDurationInEveryFormat() {
  // The largest frame of each size class (class 'A' just past its threshold: its pattern has the
  // fewest chunks, and its offsets pass 4 GiB as soon as any class's do).
  const std::pair<char, std::uint32_t> classes[] = {
      {'A', 1500001}, {'B', 1500000}, {'C', 600000}, {'D', 400000}, {'E', 200000}};
  std::uint64_t longest = kMaxMovieAtomSize;  // seconds: far past anything that fits
  for (int rate : {24, 25, 30, 50, 60}) {
    for (const auto& [sizeClass, frameBytes] : classes) {
      MovieDescription d;
      d.format.videoTimeScale = rate * 100;
      d.format.videoFrameDuration = 100;
      d.format.videoFrameSize = frameBytes;
      d.format.pattern = *chunkPattern(rate, frameBytes);
      d.format.audio.assign(std::size_t(CircularAudioBuffer::kTrackCount), AudioTrackFormat{48000, 4});
      d.audio.assign(std::size_t(CircularAudioBuffer::kTrackCount), MovieAudioTrack{48000, {}, 4});
      d.timeCode.numberOfFrames = std::uint8_t(rate);
      auto fits = [&](std::uint64_t seconds) {
        const std::uint64_t frames = framesInDuration(d.format, double(seconds));
        d.timeCodeDuration = std::int64_t(frames) * d.format.videoFrameDuration;
        return movieAtomSize(d, movieTables(d.format, frames)) + kHeaderReserveBytes <= kMaxMovieAtomSize;
      };
      // Sizes grow with the duration: the last second that fits, by bisection.
      std::uint64_t low = 0, high = longest + 1;
      while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
      }
      longest = std::min(longest, low);
    }
  }
  return longest;
}

}  // namespace capture
