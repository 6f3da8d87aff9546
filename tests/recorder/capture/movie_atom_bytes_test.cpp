// The bytes of the movie atom, held to SHA-256 digests of movies made by the atom writer as it was
// when they were taken. Any change to a writer's bytes on disk shows here; a change meant to keep
// them (a reshaping of the writer) must leave every digest as it is.
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/movie_layout.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <string>
#include <vector>

using namespace capture;

namespace {

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  const QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
}

// The fields as bytes, so that their places, widths, values and kinds are held too.
std::vector<std::uint8_t> fieldBytes(const std::vector<AtomField>& fields) {
  std::vector<std::uint8_t> out;
  for (const auto& f : fields) {
    for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(f.offset >> (8 * i)));
    out.push_back(f.width);
    for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(f.value >> (8 * i)));
    out.push_back(std::uint8_t(f.kind));
  }
  return out;
}

// Video (a closed MPEG-2 group of ten), two sound tracks at different rates, a time-code track
// with a reel name, and metadata: every atom the writer knows.
MovieDescription description(std::int32_t timeScale, std::uint32_t frameSize) {
  MovieDescription d;
  d.format.videoTimeScale = timeScale;
  d.format.videoFrameDuration = 100;
  d.format.videoFrameSize = frameSize;
  d.format.pattern = *chunkPattern(d.format.framesPerCycle(), frameSize);
  d.format.audio = {AudioTrackFormat{48000, 4}, AudioTrackFormat{44100, 6}};
  d.width = 720;
  d.height = 576;
  platform::media::ImageDescription image;
  image.width = 720;
  image.height = 576;
  d.videoDescription = image.bytes();
  d.audio = {MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4},
             MovieAudioTrack{44100, platform::media::SoundDescription::linearPCM(44100, 2, 24, 0).bytes(), 6}};
  d.timeCode.timeScale = timeScale;
  d.timeCode.frameDuration = 100;
  d.timeCode.numberOfFrames = std::uint8_t(timeScale / 100);
  d.timeCode.sourceName = "Reel 7";
  d.metadata = {{"com.apple.quicktime.title", "Take 1"}, {"com.example.reel", "R7"}};
  d.creationTime = 3'850'000'000ull;
  return d;
}

const std::vector<VideoFrameTiming> kGroup = {{0, true},  {2, false},  {-1, false}, {-1, false}, {2, false},
                                              {-1, false}, {-1, false}, {2, false}, {-1, false}, {-1, false}};

struct Case {
  const char* name;
  const char* atom;    // digest of the movie atom
  const char* fields;  // digest of its fields
};

}  // namespace

TEST(MovieAtomBytes, EveryFormOfTheMovieAtomKeepsItsBytes) {
  const Case cases[] = {
      {"full movie, grouped video, a partial cycle",
       "ef8f50f1f19b5b4376cd20914ed3019630829b1d10a852f655e0027b280290ef",
       "749edc73ca89b6041e487e273c8a679c9a92794f7cc81360d4586ed4e21dba6d"},
      {"full movie, a place for every frame's timing",
       "6efa8fd5f6a09cf19081b2cf493021c05eb8bcc91e1879a1183568b8761e8545",
       "ac6287c61bb5739f21e020726f4ff98a53624d906328fedea1efe2cbd8539864"},
      {"reference movie without time-code reference or metadata",
       "1b3d4730c5323c05b11e5208cd0aee074a0a17e7320d539c7f01a0b320c7354f",
       "3f233428cd970452a799f92db05fb33d51ef70a265a4f23bc6303ce2f7f74607"},
      {"an hour: 64-bit offsets, times and durations, movie time scale 600",
       "67b749c8f9244bc9aff957dccf5d2b4437bd9ff05a1343e373486c48e827c014",
       "3f8df17eb8684fefe618bdda6ecac7eb2800706b7a7ab3a450b0a764c5db48bc"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    MovieDescription d = description(2500, 240640);
    MovieTables tables;
    if (i < 3) {
      const std::uint64_t frames = 27;
      tables = movieTables(d.format, frames);
      tables.videoTiming = VideoTimingTable(kGroup, kGroup, frames);
      tables.perFrameTiming = i == 1;
      d.timeCodeDuration = std::int64_t(frames) * 100;
    }
    if (i == 2) {
      d.referenceMovie = true;
      d.sourceAlias = {0x00, 0x00, 0x00, 0x2A, 'a', 'l', 'i', 'a', 's'};
      d.timeCodeTrackReference = false;
      d.writeMetadata = false;
    }
    if (i == 3) {
      d = description(5000, 829440);
      d.creationTime = 0x1'0000'0001ull;
      d.movieTimeScale = 600;
      const std::uint64_t frames = framesInDuration(d.format, 3600.0);
      tables = movieTables(d.format, frames);
      d.timeCodeDuration = std::int64_t(frames) * 100;
    }
    std::vector<AtomField> fields;
    const auto atom = buildMovieAtom(d, tables, &fields, 16);
    EXPECT_EQ(movieAtomSize(d, tables), atom.size());
    EXPECT_TRUE(fieldBytes(movieAtomFields(d, tables)) == fieldBytes(fields));
    // The forms each case is there for.
    const std::string text(atom.begin(), atom.end());
    EXPECT_EQ(text.find("ctts") != std::string::npos, i < 3);
    EXPECT_EQ(text.find("co64") != std::string::npos, i == 3);
    EXPECT_EQ(text.find("mdta") != std::string::npos, i != 2);
    EXPECT_EQ(sha256(atom), c.atom);
    EXPECT_EQ(sha256(fieldBytes(fields)), c.fields);
  }
}
