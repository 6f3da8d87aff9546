#include "recorder/capture/movies/alias_record.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/movie_layout.h"
#include "recorder/capture/movies/new_quicktime_movie.h"
#include "recorder/capture/movies/quicktime_time.h"
#include "recorder/capture/values/recording_settings.h"
#include "tests/support/time_code_cases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

using namespace capture;

namespace {

MovieLayoutFormat format(std::int32_t timeScale, std::int32_t frameDuration, std::uint32_t frameSize, int tracks,
                         std::uint32_t sampleRate = 48000, std::uint32_t bytesPerSample = 4) {
  MovieLayoutFormat f;
  f.videoTimeScale = timeScale;
  f.videoFrameDuration = frameDuration;
  f.videoFrameSize = frameSize;
  f.pattern = *chunkPattern(f.framesPerCycle(), frameSize);
  f.audio.assign(std::size_t(tracks), AudioTrackFormat{sampleRate, bytesPerSample});
  return f;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

}  // namespace

TEST(MovieLayout, FrameSizeClassesAndPatterns) {
  EXPECT_EQ(frameSizeClass(1500001), 'A');
  EXPECT_EQ(frameSizeClass(1500000), 'B');
  EXPECT_EQ(frameSizeClass(600000), 'C');
  EXPECT_EQ(frameSizeClass(400000), 'D');
  EXPECT_EQ(frameSizeClass(200000), 'E');
  EXPECT_FALSE(chunkPattern(12, 100000));
  const char* keys[] = {"24", "25", "30", "50", "60"};
  for (const char* rate : keys)
    for (char c = 'A'; c <= 'E'; ++c) {
      auto p = chunkPatternWithKey(std::string(rate) + c);
      ASSERT_TRUE(p) << rate << c;
      int sum = 0;
      for (int n : *p) sum += n;
      EXPECT_EQ(sum, std::stoi(rate)) << rate << c;
    }
  EXPECT_EQ(*chunkPatternWithKey("25D"), (std::vector<int>{4, 4, 4, 4, 4, 4, 1}));
  // "a × n" is n chunks of a frames: the larger the frames, the fewer in a chunk.
  EXPECT_EQ(*chunkPatternWithKey("24A"), std::vector<int>(24, 1));
  EXPECT_EQ(*chunkPatternWithKey("60A"), std::vector<int>(30, 2));
  EXPECT_EQ(*chunkPatternWithKey("60B"), std::vector<int>(12, 5));
  EXPECT_EQ(*chunkPatternWithKey("50C"), std::vector<int>(5, 10));
  EXPECT_EQ(*chunkPatternWithKey("30D"), std::vector<int>(10, 3));
  EXPECT_EQ(*chunkPatternWithKey("60D"), std::vector<int>(5, 12));
  EXPECT_EQ(*chunkPatternWithKey("50E"), (std::vector<int>{18, 18, 14}));
}

TEST(MovieLayout, OneHourAt25NeedsTheWideForms) {
  auto f = format(2500, 100, 829440, 2);
  EXPECT_EQ(f.pattern, std::vector<int>(5, 5));
  EXPECT_EQ(f.cycleBytes(), 20736000u + 2 * 192000u);
  auto refs = movieSampleReferences(f, framesInDuration(f, 3600.0));
  EXPECT_EQ(refs.wholeCycles, 3600u);
  EXPECT_EQ(refs.partialFrames, 0u);
  EXPECT_EQ(refs.theoreticalFileSize, 76036194304ull);
  EXPECT_EQ(refs.video[0].offset, kMovieHeaderAreaSize);
  EXPECT_EQ(refs.audio[1][0].offset, kMovieHeaderAreaSize + 20736000u + 192000u);

  MovieDescription d;
  d.format = f;
  d.width = 720;
  d.height = 576;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(2, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  auto moov = buildMovieAtom(d, refs);
  auto area = buildMovieHeaderArea(moov, refs.theoreticalFileSize, MediaDataHeaderForm::Closed, 90000);
  ASSERT_TRUE(area);
  const std::size_t e = moov.size();
  const std::size_t m = kMediaDataHeaderOffset;
  EXPECT_EQ(be32(*area, e), m - e);
  EXPECT_EQ(be32(*area, e + 4), platform::media::fourCC("free"));
  EXPECT_EQ(be32(*area, m), 1u);
  EXPECT_EQ(be32(*area, m + 4), platform::media::fourCC("mdat"));
  EXPECT_EQ((std::uint64_t(be32(*area, m + 8)) << 32) | be32(*area, m + 12), refs.theoreticalFileSize - m);
  EXPECT_EQ(be32(*area, kTimeCodeSampleOffset), 90000u);
  std::string text(moov.begin(), moov.end());
  EXPECT_NE(text.find("co64"), std::string::npos);
}

TEST(MovieLayout, PartialCyclesAreCountedInWholeFrames) {
  // 29.97 for an hour: 3596 cycles of 30 frames and 48048 samples, then 12 frames and 19219 samples.
  auto f = format(30000, 1001, 300000, 1);
  const auto frames = framesInDuration(f, 3600.0);
  EXPECT_EQ(frames, 107892u);
  auto refs = movieSampleReferences(f, frames);
  EXPECT_EQ(refs.wholeCycles, 3596u);
  EXPECT_EQ(refs.partialFrames, 12u);
  EXPECT_EQ(f.samplesPerCycle(0), 48048u);
  EXPECT_EQ(refs.audio[0].back().samples, 19219u);
  EXPECT_EQ(refs.audio[0][0].samples, 48048u);

  // 262 frames at 25: 10 cycles, then 12 frames (7 + 5 of the pattern 7, 7, 7, 4) and 23040 samples.
  auto g = format(2500, 100, 144000, 2);
  auto r = movieSampleReferences(g, 262);
  EXPECT_EQ(r.wholeCycles, 10u);
  EXPECT_EQ(r.partialFrames, 12u);
  ASSERT_EQ(r.video.size(), 10u * 4 + 2);
  EXPECT_EQ(r.video[40].samples, 7u);
  EXPECT_EQ(r.video[41].samples, 5u);
  EXPECT_EQ(r.audio[0].back().samples, 23040u);
  EXPECT_EQ(r.audio[1].back().samples, 23040u);
  EXPECT_EQ(r.theoreticalFileSize, kMovieHeaderAreaSize + 10 * g.cycleBytes() + 12 * 144000u + 2 * 23040u * 4);

  // No zero-length reference: no frames, no chunks.
  auto none = movieSampleReferences(g, 0);
  EXPECT_TRUE(none.video.empty());
  EXPECT_TRUE(none.audio[0].empty());
  EXPECT_EQ(none.theoreticalFileSize, kMovieHeaderAreaSize);

  // 44.1 kHz at 29.97: round(44100 × 1.001) per cycle.
  auto h = format(30000, 1001, 100000, 1, 44100);
  EXPECT_EQ(h.samplesPerCycle(0), 44144u);
}

TEST(MovieLayout, HeaderAreaForms) {
  std::vector<std::uint8_t> moov(1000, 7);
  auto open = buildMovieHeaderArea(moov, 5000000, MediaDataHeaderForm::OpenEnded, 1);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), kMovieHeaderAreaSize);
  // The movie atom, a 'free' atom up to the media-data header, which sits just before the
  // time-code sample.
  const std::size_t m = kMediaDataHeaderOffset;
  EXPECT_EQ(m + 16, kTimeCodeSampleOffset);
  EXPECT_EQ(be32(*open, 1000), m - 1000);
  EXPECT_EQ(be32(*open, 1004), platform::media::fourCC("free"));
  EXPECT_EQ(be32(*open, m), 0u);
  EXPECT_EQ(be32(*open, m + 4), platform::media::fourCC("mdat"));
  EXPECT_EQ(be32(*open, m + 12), platform::media::fourCC("wide"));
  auto closed = buildMovieHeaderArea(moov, 5000000, MediaDataHeaderForm::Closed, 1);
  EXPECT_EQ(be32(*closed, m), 5000000u - m);
  EXPECT_EQ(be32(*closed, m + 12), platform::media::fourCC("wide"));
  EXPECT_EQ(be32(*closed, kTimeCodeSampleOffset), 1u);
  EXPECT_EQ((*closed)[2000], 0);

  EXPECT_TRUE(buildMovieHeaderArea(std::vector<std::uint8_t>(kMaxMovieAtomSize), 1, MediaDataHeaderForm::Closed, 0));
  EXPECT_TRUE(buildMovieHeaderArea(std::vector<std::uint8_t>(kMaxMovieAtomSize - 8), 1, MediaDataHeaderForm::Closed, 0));
  // Fewer than 8 bytes left before the media-data header: no atom fills them.
  EXPECT_FALSE(buildMovieHeaderArea(std::vector<std::uint8_t>(kMaxMovieAtomSize - 7), 1, MediaDataHeaderForm::Closed, 0));
  EXPECT_FALSE(buildMovieHeaderArea(std::vector<std::uint8_t>(kMaxMovieAtomSize + 1), 1, MediaDataHeaderForm::Closed, 0));
}

TEST(MovieLayout, StartFrameNumbers) {
  struct Case { int h, m, s, f, fps; bool drop; std::uint32_t expected; };
  const Case cases[] = {
      {1, 0, 0, 0, 25, false, 90000}, {10, 0, 0, 0, 30, false, 1080000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timeCodeFrameNumber(c.h, c.m, c.s, c.f, c.fps, c.drop), c.expected) << c.h << ":" << c.m;
  for (const auto& c : testcases::kDropFrameCases) {
    const auto& l = c.label;
    EXPECT_EQ(timeCodeFrameNumber(l.hours, l.minutes, l.seconds, l.frames, c.base, true), c.frameNumber) << c.text;
  }
}

TEST(MovieLayout, AliasLevelsFollowThePaths) {
  struct Case { const char* target; const char* alias; int from, to; };
  const Case cases[] = {
      {"/x/A/src.mov", "/x/A/ref.mov", 1, 1},
      {"/x/B/src.mov", "/x/A/ref.mov", 2, 2},
      {"/x/B/C/src.mov", "/x/A/ref.mov", 2, 3},
      {"/x/src.mov", "/x/A/B/ref.mov", 3, 1},
  };
  for (const auto& c : cases) {
    auto rec = aliasRecord(c.target, c.alias);
    ASSERT_TRUE(rec);
    ASSERT_GE(rec->size(), 150u);
    EXPECT_EQ(((*rec)[130] << 8) | (*rec)[131], c.from) << c.target;
    EXPECT_EQ(((*rec)[132] << 8) | (*rec)[133], c.to) << c.target;
    EXPECT_EQ(((*rec)[4] << 8) | (*rec)[5], int(rec->size()));
    EXPECT_EQ((*rec)[114], 0);
    EXPECT_EQ((*rec)[115], 0);
  }
  EXPECT_FALSE(aliasRecord("relative.mov", "/x/ref.mov"));
}

TEST(MovieLayout, HeaderSizeDecidesWhetherARecordingFits) {
  // Six hours with sixteen tracks at 25 fps and ProRes-sized frames (five chunks a cycle) fits;
  // thirty 2-frame chunks a cycle (frames past 1.5 MB at 60 fps) for the same time do not.
  auto fits = format(2500, 100, 900000, 16);
  auto refs = movieSampleReferences(fits, framesInDuration(fits, 6 * 3600.0));
  MovieDescription d;
  d.format = fits;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  const auto start = std::chrono::steady_clock::now();
  auto moov = buildMovieAtom(d, refs);
  (void)start;
  EXPECT_LE(moov.size(), kMaxMovieAtomSize);

  auto tooMany = format(6000, 100, 2000000, 16);  // 60 fps class 'A'
  auto refs2 = movieSampleReferences(tooMany, framesInDuration(tooMany, 6 * 3600.0));
  d.format = tooMany;
  EXPECT_GT(buildMovieAtom(d, refs2).size(), kMaxMovieAtomSize);
}

TEST(MovieLayout, ComputedTablesGiveTheSameMovieAsListedOnes) {
  struct Case { std::int32_t ts, fd; std::uint32_t frameSize; int tracks; std::uint32_t rate; std::uint64_t frames; };
  const Case cases[] = {
      {2500, 100, 829440, 2, 48000, 90000},  {30000, 1001, 300000, 3, 48000, 107892}, {2500, 100, 144000, 2, 48000, 262},
      {60000, 1001, 100000, 1, 44100, 61},   {2400, 100, 2000000, 16, 48000, 24 * 3600 + 5},
      {5000, 100, 500000, 0, 48000, 1234},   {2500, 100, 144000, 2, 48000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    auto f = format(c.ts, c.fd, c.frameSize, c.tracks, c.rate);
    MovieDescription d;
    d.format = f;
    d.videoDescription = platform::media::ImageDescription{}.bytes();
    d.audio.assign(std::size_t(c.tracks),
                   MovieAudioTrack{std::int32_t(c.rate), platform::media::SoundDescription::linearPCM(c.rate, 2, 16, 0).bytes(), 4});
    const auto listed = movieSampleReferences(f, c.frames);
    const auto computed = movieTables(f, c.frames);
    EXPECT_EQ(computed.theoreticalFileSize, listed.theoreticalFileSize);
    EXPECT_EQ(computed.audioSamples, listed.audioSamples);
    const auto built = buildMovieAtom(d, computed);
    EXPECT_TRUE(buildMovieAtom(d, listed) == built);
    EXPECT_EQ(movieAtomSize(d, computed), built.size());
  }
}

TEST(MovieLayout, TheDurationBoundIsTheLongestThatFitsEveryFormat) {
  EXPECT_EQ(RecordingSettings::kMaxMovieDuration, double(longestMovieDurationInEveryFormat()));
  // A format that decides it: thirty chunks a second (frames past 1.5 MB at 60 fps), sixteen
  // tracks. At the bound its header, with real descriptions and metadata, is built within the
  // area; one second more leaves less than the reserve.
  auto f = format(6000, 100, 2000000, 16);
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 8, 24, 0).bytes(), 24});
  d.metadata = {{"com.apple.proapps.clipID", "0A1B2C3D-0000-4000-8000-00000000ABCD"},
                {"com.apple.quicktime.software", std::string(200, 'x')}};
  const auto bound = std::uint64_t(RecordingSettings::kMaxMovieDuration);
  const auto built = buildMovieAtom(d, movieTables(f, framesInDuration(f, double(bound))));
  EXPECT_LE(built.size(), kMaxMovieAtomSize);
  EXPECT_GT(movieAtomSize(d, movieTables(f, framesInDuration(f, double(bound + 1)))) + kHeaderReserveBytes,
            kMaxMovieAtomSize);
}

TEST(MovieLayout, AnyDurationIsCheckedWithoutBuildingItsHeader) {
  // Durations far past the bound (a remote client once asked for 1e9 s) are refused as too long;
  // the check measures, so it neither allocates the tables nor overflows.
  auto f = format(30000, 1001, 829440, 2);
  for (double seconds : {RecordingSettings::kMaxMovieDuration, 3e7, 1e9, 1e300, double(INFINITY)}) {
    SCOPED_TRACE(seconds);
    NewQuickTimeMovie writer;
    writer.setVideoTimeScale(f.videoTimeScale);
    writer.setVideoFrameDuration(f.videoFrameDuration);
    writer.setFrameRate(f.frameRate());
    writer.setVideoFrameSizeInBytes(f.videoFrameSize);
    writer.setVideoDescriptionHandle(platform::media::ImageDescription{}.bytes());
    writer.setAudioTracksCount(2);
    for (int t = 0; t < 2; ++t)
      writer.setAudioDescriptionHandle(platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), t);
    writer.setMovieDuration(seconds);
    const auto error = writer.checkHeaderFits();
    if (seconds <= RecordingSettings::kMaxMovieDuration) {
      EXPECT_FALSE(error) << *error;
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->rfind("Movie is too long, please record a shorter duration (", 0), 0u) << *error;
    }
  }
}

TEST(MovieLayout, VideoTimingIsCountedAsItIsListed) {
  // A closed group of ten as FFmpeg's MPEG-2 encoder makes it (I P B B P B B P B B: display
  // places 0 3 1 2 6 4 5 9 7 8), listed in part and then expected.
  const std::vector<VideoFrameTiming> group = {{0, true},  {2, false}, {-1, false}, {-1, false}, {2, false},
                                               {-1, false}, {-1, false}, {2, false}, {-1, false}, {-1, false}};
  std::vector<VideoFrameTiming> twoGroups = group;
  twoGroups.insert(twoGroups.end(), group.begin(), group.end());
  struct Case {
    const char* name;
    std::vector<VideoFrameTiming> listed, pattern;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {"intra", {}, {}, 1000},
      {"listed only", twoGroups, {}, 20},
      {"cut inside the list", twoGroups, {}, 13},
      {"expected only", {}, group, 10 * 9000 + 7},
      {"listed, then expected", std::vector<VideoFrameTiming>(twoGroups.begin(), twoGroups.begin() + 14), group, 2503},
      {"expected shorter than a group", {}, group, 3},
      {"one frame", {}, group, 1},
      {"none", twoGroups, group, 0},
  };
  auto f = format(2500, 100, 240640, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoTimingTable t(c.listed, c.pattern, c.frames);
    std::uint64_t sync = 0, runs = 0;
    std::int64_t lag = 0;
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      sync += t.at(i).sync ? 1 : 0;
      runs += i == 0 || t.at(i).offset != t.at(i - 1).offset ? 1 : 0;
      lag = std::max<std::int64_t>(lag, -t.at(i).offset);
    }
    EXPECT_EQ(t.syncFrames(), sync);
    EXPECT_EQ(t.offsetRuns(), runs);
    EXPECT_EQ(t.delay(), std::uint32_t(lag));
    // The header is measured before it is built: with the timing tables both must agree.
    MovieDescription d;
    d.format = f;
    d.videoDescription = platform::media::ImageDescription{}.bytes();
    d.audio.assign(2, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
    auto tables = movieTables(f, c.frames);
    tables.videoTiming = t;
    EXPECT_EQ(movieAtomSize(d, tables), buildMovieAtom(d, tables).size());
  }
}

TEST(MovieLayout, HeaderSlotsComeBeforeTheirCycles) {
  // Two slots, before cycles 3 and 5: the media of those cycles and every one after go round
  // them, in the listed and the computed tables alike, and the file ends after a slot its last
  // whole cycle reached.
  auto f = format(2500, 100, 144000, 2);
  f.headerSlots = {{3, 8192}, {5, 12288}};
  EXPECT_EQ(cycleOffset(f, 2), kMovieHeaderAreaSize + 2 * f.cycleBytes());
  EXPECT_EQ(cycleOffset(f, 3), kMovieHeaderAreaSize + 3 * f.cycleBytes() + 8192);
  EXPECT_EQ(cycleOffset(f, 6), kMovieHeaderAreaSize + 6 * f.cycleBytes() + 8192 + 12288);
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(2, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  for (std::uint64_t frames : {std::uint64_t(60), std::uint64_t(75), std::uint64_t(125), std::uint64_t(137)}) {
    SCOPED_TRACE(frames);
    const auto listed = movieSampleReferences(f, frames);
    const auto computed = movieTables(f, frames);
    EXPECT_EQ(computed.theoreticalFileSize, listed.theoreticalFileSize);
    EXPECT_EQ(computed.theoreticalFileSize,
              cycleOffset(f, frames / 25) + (frames % 25) * (144000 + 2 * 4 * 1920));
    EXPECT_TRUE(buildMovieAtom(d, listed) == buildMovieAtom(d, computed));
    for (std::size_t i = 0; i < listed.video.size(); ++i) {
      const std::uint64_t cycle = i / f.pattern.size();
      EXPECT_GE(listed.video[i].offset, cycleOffset(f, cycle)) << "chunk " << i;
      EXPECT_LT(listed.video[i].offset, cycleOffset(f, cycle + 1)) << "chunk " << i;
    }
  }
}

TEST(MovieLayout, AtomFieldsOfFewerFramesFitTheLongerAtom) {
  // A movie atom listed for a stretch ahead, with one timing entry per frame, and the same atom
  // measured for the frames on disk: the same fields in the same order, so the longer atom takes
  // the shorter one's counts and durations in place.
  const std::vector<VideoFrameTiming> group = {{0, true},  {2, false}, {-1, false}, {-1, false}, {2, false},
                                               {-1, false}, {-1, false}, {2, false}, {-1, false}, {-1, false}};
  auto f = format(2500, 100, 327680, 2);
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(2, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  auto tables = [&](std::uint64_t frames) {
    MovieTables t = movieTables(f, frames);
    t.videoTiming = VideoTimingTable({}, group, frames);
    t.perFrameTiming = true;
    return t;
  };
  std::vector<AtomField> room;
  d.timeCodeDuration = 250 * 100;
  const auto atom = buildMovieAtom(d, tables(250), &room);
  EXPECT_EQ(movieAtomSize(d, tables(250)), atom.size());
  d.timeCodeDuration = 75 * 100;
  const auto now = movieAtomFields(d, tables(75));
  ASSERT_EQ(room.size(), now.size());
  std::size_t syncEntries = 0, offsetEntries = 0;
  for (std::size_t i = 0; i < room.size(); ++i) {
    EXPECT_EQ(room[i].kind, now[i].kind);
    if (room[i].kind == AtomFieldKind::Value) {
      EXPECT_LE(now[i].value, room[i].value);
      // The longer atom holds its own value where the field is.
      std::uint64_t there = 0;
      for (int b = 0; b < room[i].width; ++b) there = there << 8 | atom[std::size_t(room[i].offset) + std::size_t(b)];
      EXPECT_EQ(there, room[i].value) << "field " << i;
    }
    syncEntries += room[i].kind == AtomFieldKind::SyncEntries ? 1 : 0;
    offsetEntries += room[i].kind == AtomFieldKind::OffsetEntries ? 1 : 0;
  }
  EXPECT_EQ(syncEntries, 1u);
  EXPECT_EQ(offsetEntries, 1u);
}

TEST(MovieLayout, HeaderSlotsOfADayFollowTheAreasRule) {
  // The rule a take past its header area follows (a slot before the cycle where the last header
  // ends, with room for as many cycles as the area held) at the real sizes: 24 h of HDV (25 fps,
  // 327,680-byte slots, groups of 10, 10 and 5 frames) with sixteen audio tracks. The header area
  // holds a few hours of it; the last slot holds tens of megabytes of tables, and the slots
  // take well under one percent of the file.
  const std::vector<VideoFrameTiming> ten = {{0, true},  {2, false}, {-1, false}, {-1, false}, {2, false},
                                             {-1, false}, {-1, false}, {2, false}, {-1, false}, {-1, false}};
  std::vector<VideoFrameTiming> second = ten;
  second.insert(second.end(), ten.begin(), ten.end());
  second.insert(second.end(), {{0, true}, {2, false}, {-1, false}, {-1, false}, {0, false}});
  auto f = format(2500, 100, 327680, 16);
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  auto tables = [&](std::uint64_t cycles, bool perFrame) {
    MovieTables t = movieTables(f, cycles * 25);
    t.videoTiming = VideoTimingTable({}, second, cycles * 25);
    t.perFrameTiming = perFrame;
    d.timeCodeDuration = std::int64_t(cycles * 25 * 100);
    return t;
  };
  // The cycles the area holds, with their timing, as the writer extends its header.
  std::uint64_t held = 0, tooMany = 86400;
  while (tooMany - held > 1) {
    const std::uint64_t middle = (held + tooMany) / 2;
    (movieAtomSize(d, tables(middle, false)) <= kMaxMovieAtomSize ? held : tooMany) = middle;
  }
  EXPECT_GT(held, 3600u);
  EXPECT_LT(held, 6 * 3600u);
  const std::uint64_t stretch = headerSlotStretch(held);
  std::uint64_t slotBytes = 0, lastAtom = 0, slots = 0;
  for (std::uint64_t cycle = held; cycle < 86400; cycle += stretch) {
    f.headerSlots.push_back({cycle, std::uint64_t(1) << 40});
    d.format = f;
    lastAtom = movieAtomSize(d, tables(cycle + stretch, true));
    f.headerSlots.back().bytes = headerSlotBytes(lastAtom);
    EXPECT_GE(f.headerSlots.back().bytes, lastAtom + 8);
    slotBytes += f.headerSlots.back().bytes;
    ++slots;
  }
  EXPECT_EQ(slots, (86400 - held + stretch - 1) / stretch);
  EXPECT_GT(lastAtom, 20u << 20);
  EXPECT_LT(lastAtom, 100u << 20);
  const std::uint64_t day = cycleOffset(f, 86400);
  EXPECT_LT(double(slotBytes), 0.01 * double(day));
  std::printf("24 h of HDV, 16 tracks: the area holds %llu cycles; %llu slots of up to %llu bytes, %llu bytes in all "
              "(%.2f %% of %llu)\n",
              (unsigned long long)held, (unsigned long long)slots, (unsigned long long)lastAtom,
              (unsigned long long)slotBytes, 100.0 * double(slotBytes) / double(day), (unsigned long long)day);
}
