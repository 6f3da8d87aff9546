// Reference movies play the source's media through their alias, from the same folder and from a
// sibling folder; the 64-bit forms of a file past 4 GiB are read correctly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>

#include "movie_rig.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "support/test_support.h"

using namespace movietest;
using capture::NewQuickTimeMovie;

namespace {

// Returns the first stream in an ffprobe JSON result whose codec_tag_string equals tag, or an
// empty object when none matches, so later lookups on it give empty values instead of failing.
QJsonObject streamWithTag(const QJsonObject& probe, const char* tag) {
  for (const auto& s : probe["streams"].toArray())
    if (s.toObject()["codec_tag_string"].toString() == tag) return s.toObject();
  return {};
}

// Skips each test when ffmpeg or ffprobe is missing and gives it a fresh temporary folder in dir.
class ReferenceMovies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    dir = testsupport::makeTempDir("references");
  }
  std::string dir;
};

}  // namespace

TEST_F(ReferenceMovies, PlayTheSourceFromTheSameAndFromSiblingFolders) {
  ::mkdir((dir + "/A").c_str(), 0755);
  ::mkdir((dir + "/B").c_str(), 0755);
  ::mkdir((dir + "/B/C").c_str(), 0755);
  const std::string source = dir + "/A/take.mov";
  // One reference beside the source, one in a sibling folder and one a level below that sibling,
  // so the path to the source must resolve across folders.
  const std::vector<std::string> references = {dir + "/A/take.ref", dir + "/B/take.ref", dir + "/B/C/take.ref"};
  // Video is 2vuy 32×18 at 30000/1001; there are two 48 kHz stereo tracks of 16 and 24 bits, and
  // 40 distinct frames.
  Rig rig({"2vuy", 32, 18, 30000, 1001}, {{48000, 2, 16}, {48000, 2, 24}}, 40);
  const TimeCodeRecord start({9, 59, 50, 2});
  ASSERT_TRUE(NewQuickTimeMovie::reserveMovieFile(source));
  auto writer = rig.makeWriter(source, 30.0, start, true);
  std::vector<std::unique_ptr<NewQuickTimeMovie>> refs;
  for (const auto& path : references) {
    ASSERT_TRUE(NewQuickTimeMovie::reserveMovieFile(path));
    auto r = rig.makeWriter(path, 30.0, start, true);
    r->setIsReferenceOnly(true);
    r->setReferenceSourcePath(source);
    refs.push_back(std::move(r));
  }
  // Only the source writer paces feed(); the reference writers are left out of writers, so feed
  // never waits for them.
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(40);
  for (auto& r : refs) r->createMovieHeader();  // some time after the record start, as the engine does
  rig.feed(60);
  // 40 + 60 = 100 frames fed, each 1001/30000 s, about 3.337 s.
  const double recorded = 100 * 1001 / 30000.0;
  stopWriter(*writer, recorded, true);
  for (auto& r : refs) stopWriter(*r, recorded, true);

  // The source is decoded once; each reference must give the same bytes when ffmpeg is allowed to
  // follow its data references.
  const std::string video = decodeStream(source, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  const std::string audio1 = decodeStream(source, "0:a:1", {"-f", "s24le"});
  ASSERT_EQ(video.size(), 100u * rig.videoFormat.slotSize);
  for (const auto& path : references) {
    SCOPED_TRACE(path);
    // A reference movie holds only its header area and no media of its own.
    EXPECT_EQ(fileSize(path), capture::kMovieHeaderAreaSize);
    EXPECT_TRUE(decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}, true) == video);
    EXPECT_TRUE(decodeStream(path, "0:a:1", {"-f", "s24le"}, true) == audio1);
    // The time code lives in the reference movie's own header area: readable without the source.
    const auto tmcd = streamWithTag(probe(path), "tmcd");
    // makeWriter was given dropFrame true, so ffprobe is expected to show the semicolon separator
    // it uses for drop-frame time codes.
    EXPECT_EQ(tmcd["tags"].toObject()["timecode"].toString().toStdString(), "09:59:50;02");
  }
}

TEST_F(ReferenceMovies, SixtyFourBitFormsPastFourGigabytes) {
  // A sparse file of 18,000 cycles and a partial one: only the last cycles carry data.
  Rig rig({"2vuy", 48, 24, 2500, 100}, {{48000, 2, 16}}, 60);
  capture::MovieLayoutFormat format;
  format.videoTimeScale = 2500;
  format.videoFrameDuration = 100;
  format.videoFrameSize = rig.videoFormat.slotSize;
  format.pattern = *capture::chunkPattern(25, format.videoFrameSize);
  format.audio = {{48000, 4}};
  // 18,000 full cycles of 25 frames plus 12 frames of a partial cycle: 450,012 frames.
  const std::uint64_t frames = 18000 * 25 + 12;
  const auto refs = capture::movieSampleReferences(format, frames);
  // The laid-out file must exceed 4 GiB so its chunk offsets no longer fit in 32 bits.
  ASSERT_GT(refs.theoreticalFileSize, 0x100000000ull);

  capture::MovieDescription d;
  d.format = format;
  d.width = 48;
  d.height = 24;
  d.videoDescription = rig.encoded.description.bytes();
  d.audio = {{48000, rig.audioFormats[0].description().bytes(), 4}};
  d.timeCode.timeScale = 2500;
  d.timeCode.frameDuration = 100;
  d.timeCode.numberOfFrames = 25;
  // Time code duration is in video time-scale units: 450,012 frames × 100.
  d.timeCodeDuration = std::int64_t(frames) * 100;
  const auto moov = capture::buildMovieAtom(d, refs);
  const auto area = capture::buildMovieHeaderArea(moov, refs.theoreticalFileSize, capture::MediaDataHeaderForm::Closed, 0);
  ASSERT_TRUE(area);

  const std::string path = dir + "/big.mov";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, area->data(), area->size(), 0), ssize_t(area->size()));
  // Extending the file leaves a sparse hole: every region not written below reads back as zeros.
  ASSERT_EQ(::ftruncate(fd, off_t(refs.theoreticalFileSize)), 0);
  // Fill the frames and audio of the last cycle and the partial one at their offsets.
  const std::uint64_t firstFrame = 17999 * 25;
  std::uint64_t frame = 0;
  std::size_t audioChunk = 0;
  std::string expectedVideo;
  for (const auto& chunk : refs.video) {
    if (frame >= firstFrame) {
      std::uint64_t at = chunk.offset;
      for (std::uint32_t i = 0; i < chunk.samples; ++i) {
        const auto& f = rig.frame(frame + i);
        ASSERT_EQ(::pwrite(fd, f.data(), f.size(), off_t(at)), ssize_t(f.size()));
        expectedVideo.append(f.begin(), f.end());
        at += f.size();
      }
    }
    // The frame counter advances over every chunk, written or not, so it stays aligned with the
    // layout.
    frame += chunk.samples;
  }
  std::uint64_t sample = 0;
  std::string expectedAudio;
  for (const auto& chunk : refs.audio[0]) {
    // Each audio chunk is counted as one cycle here, so chunk 17,999 onward covers the last full
    // cycle and the partial one.
    if (audioChunk++ >= 17999) {
      // Samples start from the running sample index, so the PCM matches what makeAudio gives at
      // that point in the stream.
      auto pcm = makeAudio(rig.audioFormats[0], 0, sample, chunk.samples);
      ASSERT_EQ(::pwrite(fd, pcm.data(), pcm.size(), off_t(chunk.offset)), ssize_t(pcm.size()));
      expectedAudio.append(pcm.begin(), pcm.end());
    }
    sample += chunk.samples;
  }
  ::close(fd);

  const auto info = probe(path);
  const auto video = streamWithTag(info, "2vuy");
  // The frame count covers the whole file, including the cycles left as zeros.
  EXPECT_EQ(video["nb_frames"].toString().toStdString(), std::to_string(frames));
  auto decode = [&](const std::string& map, std::vector<std::string> out) {
    std::vector<std::string> args = {"-v", "error", "-nostdin", "-ss", "17999", "-i", path, "-map", map};
    args.insert(args.end(), out.begin(), out.end());
    args.push_back("-");
    return testsupport::runProgram("ffmpeg", args, 120000).out;
  };
  EXPECT_TRUE(decode("0:v:0", {"-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "uyvy422"}) == expectedVideo);
  EXPECT_TRUE(decode("0:a:0", {"-f", "s16le"}) == expectedAudio);
  ::unlink(path.c_str());
}
