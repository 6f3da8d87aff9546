// Movies written from the rings are read back by ffprobe and ffmpeg: every frame and every sample
// as fed, the time-code track with its start label and reel name, the metadata keys.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <QCoreApplication>
#include <QJsonArray>

#include "movie_rig.h"
#include "support/test_support.h"

using namespace movietest;
using capture::NewQuickTimeMovie;

namespace {

struct Case {
  const char* name;
  VideoFormat video;
  std::vector<AudioFormat> audio;
  int distinctFrames;
  std::uint64_t frames;
  TimeCodeTime start;
  bool dropFrame;
  const char* label;
};

QJsonObject streamWithTag(const QJsonObject& probe, const char* tag) {
  for (const auto& s : probe["streams"].toArray())
    if (s.toObject()["codec_tag_string"].toString() == tag) return s.toObject();
  return {};
}

std::string fedVideo(const Rig& rig, std::uint64_t frames, std::uint64_t repeatLast = 0) {
  EncodedFrames sequence;
  for (std::uint64_t i = 0; i < frames; ++i) sequence.frames.push_back(rig.frame(i));
  for (std::uint64_t i = 0; i < repeatLast; ++i) sequence.frames.push_back(rig.frame(frames - 1));
  return decodeFrames(rig.videoFormat, sequence);
}

std::string fedAudio(const Rig& rig, std::size_t track, std::uint64_t samples) {
  auto pcm = makeAudio(rig.audioFormats[track], int(track), 0, samples);
  return std::string(pcm.begin(), pcm.end());
}

// The thread of this process named `name` (0 when there is none).
pid_t threadNamed(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  pid_t found = 0;
  while (dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = pid_t(std::atoi(entry->d_name));
  }
  ::closedir(tasks);
  return found;
}

// How many times the kernel has seen the thread give up its processor: each sleep, each block.
std::uint64_t voluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
  return 0;
}

class MovieWriter : public MovieFolderTest {
 protected:
  MovieWriter() : MovieFolderTest("movies") {}
};

}  // namespace

TEST_F(MovieWriter, DecodesToWhatWasFedInEveryFormat) {
  const Case cases[] = {
      {"2vuy 25", {"2vuy", 64, 36, 2500, 100}, {{48000, 2, 16}, {48000, 2, 16}}, 50, 262, {10, 0, 0, 0}, false,
       "10:00:00:00"},
      {"DV 25", {"dv", 720, 576, 2500, 100}, {{48000, 2, 16}}, 8, 60, {0, 59, 59, 24}, false, "00:59:59:24"},
      {"ProRes 29.97 DF", {"prores", 320, 240, 30000, 1001},
       {{48000, 2, 16}, {48000, 2, 24}, {48000, 8, 16}}, 10, 75, {1, 0, 0, 0}, true, "01:00:00;00"},
      {"MPEG-2 59.94 DF", {"mpeg2", 320, 240, 60000, 1001}, {{48000, 2, 24}}, 130, 130, {0, 10, 0, 0}, true,
       "00:10:00;00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.video, c.audio, c.distinctFrames);
    const std::string path = reserve(std::string("take-") + c.video.codec + ".mov");
    auto writer = rig.makeWriter(path, 20.0, TimeCodeRecord(c.start), c.dropFrame);
    writer->setClipUniqueID("0A1B2C3D-0000-4000-8000-00000000ABCD");
    writer->setVideoCodecName(c.video.codec);
    writer->setRecordingDeviceName("Test Pattern");
    writer->setMetadataDictionary(NewQuickTimeMovie::Metadata{{"com.example.scene", "12 B"}});
    ASSERT_FALSE(writer->checkHeaderFits());
    rig.writers = {writer.get()};
    writer->createMovieHeader();
    rig.feed(c.frames);
    stopWriter(*writer, double(c.frames) / rig.frameRate(), true);
    EXPECT_EQ(writer->recordedFrames(), c.frames);
    EXPECT_EQ(fileSize(path), std::uint64_t(writer->theoreticalFileSize()));

    const auto info = probe(path);
    const auto video = streamWithTag(info, rig.encoded.description.codecType == platform::media::fourCC("2vuy") ? "2vuy"
                                                                                                               : platform::media::fourCCString(rig.encoded.description.codecType).c_str());
    EXPECT_EQ(video["nb_frames"].toString().toStdString(), std::to_string(c.frames));
    const auto tmcd = streamWithTag(info, "tmcd");
    EXPECT_EQ(tmcd["tags"].toObject()["timecode"].toString().toStdString(), c.label);
    EXPECT_EQ(tmcd["tags"].toObject()["reel_name"].toString().toStdString(), "001");
    const auto tags = info["format"].toObject()["tags"].toObject();
    EXPECT_EQ(tags["com.example.scene"].toString().toStdString(), "12 B");
    EXPECT_EQ(tags["com.apple.proapps.manufacturer"].toString().toStdString(), "Quorvan");
    EXPECT_EQ(tags["com.apple.proapps.clipID"].toString().toStdString(), "0A1B2C3D-0000-4000-8000-00000000ABCD");
    EXPECT_EQ(tags["com.apple.proapps.modelname"].toString().toStdString(), "Test Pattern");
    EXPECT_TRUE(tags["com.apple.quicktime.software"].toString().startsWith("Linux "));

    const std::string decoded = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", rig.encoded.rawPixelFormat});
    const std::string expected = fedVideo(rig, c.frames);
    EXPECT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "video differs";
    for (std::size_t t = 0; t < c.audio.size(); ++t) {
      const std::string pcm = decodeStream(path, "0:a:" + std::to_string(t), {"-f", pcmFormatName(c.audio[t])});
      const std::string fed = fedAudio(rig, t, rig.samplesUpTo(t, c.frames));
      EXPECT_EQ(pcm.size(), fed.size()) << "track " << t;
      EXPECT_TRUE(pcm == fed) << "audio of track " << t << " differs";
    }
    ::unlink(path.c_str());
  }
}

TEST_F(MovieWriter, StoppedWithoutFinalHeaderTheLastCycleIsMadeWhole) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 30);
  const std::string path = reserve("planned.mov");
  auto writer = rig.makeWriter(path, 60.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(262);
  stopWriter(*writer, 262 / 25.0, false);
  // 10 whole cycles and the 12 frames of the 11th, made whole with its last frame and silence.
  EXPECT_EQ(fileSize(path), capture::kMovieHeaderAreaSize + 11 * (25 * rig.videoFormat.slotSize + 48000 * 4));
  const std::string decoded = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  EXPECT_TRUE(decoded == fedVideo(rig, 262, 13));
  const std::string pcm = decodeStream(path, "0:a:0", {"-f", "s16le"});
  std::string expected = fedAudio(rig, 0, 262 * 1920);
  expected.append(std::size_t(48000 - 23040) * 4, '\0');
  EXPECT_EQ(pcm.size(), expected.size());
  EXPECT_TRUE(pcm == expected);
  // The header still describes the planned minute.
  const auto info = probe(path);
  EXPECT_NEAR(info["format"].toObject()["duration"].toString().toDouble(), 60.0, 0.05);
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, WithoutHeaderUpdateTheFileEndsWithThePlannedPartialCycle) {
  // A planned 3.5 s ends inside a cycle: its header gives the last cycle only the planned frames,
  // then the audio of those frames. The file holds exactly that, whether the stop comes after the
  // planned end (frames captured later stay out) or inside the cut cycle (the rest is the last
  // frame repeated and silence).
  struct Case {
    const char* name;
    std::int32_t timeScale, frameDuration;
    std::uint64_t planned, fed, captured;
  };
  const Case cases[] = {
      {"25 fps, stop late", 2500, 100, 88, 110, 88},
      {"29.97 fps, stop late", 30000, 1001, 105, 130, 105},
      {"29.97 fps, stop inside the cut cycle", 30000, 1001, 105, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({"2vuy", 32, 18, c.timeScale, c.frameDuration}, {{48000, 2, 16}, {48000, 2, 24}}, 40);
    const std::string path = reserve("planned-3.5.mov");
    auto writer = rig.makeWriter(path, 3.5, TimeCodeRecord({0, 0, 0, 0}), false);
    writer->setUpdateMovieHeaderAfterCapture(false);
    rig.writers = {writer.get()};
    writer->createMovieHeader();
    rig.feed(c.fed);
    stopWriter(*writer, double(c.fed) / rig.frameRate(), false);
    EXPECT_EQ(writer->recordedFrames(), c.captured);
    EXPECT_EQ(fileSize(path), std::uint64_t(writer->theoreticalFileSize()));
    EXPECT_TRUE(decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}) ==
                fedVideo(rig, c.captured, c.planned - c.captured));
    for (std::size_t t = 0; t < 2; ++t) {
      std::string expected = fedAudio(rig, t, rig.samplesUpTo(t, c.captured));
      expected.append(std::size_t(rig.samplesUpTo(t, c.planned) - rig.samplesUpTo(t, c.captured)) *
                          rig.audioFormats[t].bytesPerFrame(),
                      '\0');
      const std::string pcm = decodeStream(path, "0:a:" + std::to_string(t), {"-f", pcmFormatName(rig.audioFormats[t])});
      EXPECT_EQ(pcm.size(), expected.size()) << "track " << t;
      EXPECT_TRUE(pcm == expected) << "audio of track " << t << " is not what was fed";
    }
    ::unlink(path.c_str());
  }
}

TEST_F(MovieWriter, ThePlanIsTheDurationSetBeforeTheStartEvenWhenTheThreadRunsLate) {
  // On a loaded machine the stop of a short take, which sets the recorded duration for the
  // closing header, can come before the writer's thread has run at all. The main thread is kept on
  // one processor so that the thread it starts runs only after it: the duration set at once must
  // not become the plan of a file whose header is not updated after the take.
  Rig rig({"2vuy", 32, 18, 30000, 1001}, {{48000, 2, 16}}, 40);
  const std::string path = reserve("late-thread.mov");
  auto writer = rig.makeWriter(path, 3.5, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setUpdateMovieHeaderAfterCapture(false);
  rig.writers = {writer.get()};
  testsupport::OnOneProcessor pin;
  ASSERT_TRUE(pin.pinned());
  writer->createMovieHeader();
  writer->setMovieDuration(100 / rig.frameRate());
  ASSERT_TRUE(pin.release());
  rig.feed(100);
  stopWriter(*writer, 100 / rig.frameRate(), false);
  EXPECT_EQ(writer->recordedFrames(), 100u);
  // The planned 105 frames: the 100 captured and the last one repeated.
  EXPECT_TRUE(decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}) == fedVideo(rig, 100, 5));
  EXPECT_NEAR(probe(path)["format"].toObject()["duration"].toString().toDouble(), 3.5, 0.05);
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, MissingAudioAtTheStopIsPaddedWithSilenceAfterABoundedWait) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 30);
  const std::string path = reserve("short-audio.mov");
  auto writer = rig.makeWriter(path, 10.0, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setAudioWaitLimit(std::chrono::milliseconds(50));
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(40);
  // The last 5 frames' video arrives without its audio.
  for (int i = 0; i < 5; ++i) {
    const auto& f = rig.frame(40 + i);
    rig.video.addVideoFrame(f.data(), std::uint32_t(f.size()));
  }
  stopWriter(*writer, 45 / 25.0, true);
  EXPECT_EQ(writer->recordedFrames(), 45u);
  const std::string pcm = decodeStream(path, "0:a:0", {"-f", "s16le"});
  std::string expected = fedAudio(rig, 0, 40 * 1920);
  expected.append(std::size_t(5 * 1920) * 4, '\0');
  EXPECT_TRUE(pcm == expected);
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, LoopingFileKeepsItsWholeCyclesAndDescribesTheLoop) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 200);
  const std::string path = reserve("loop.mov");
  auto writer = rig.makeWriter(path, 2.5, TimeCodeRecord({0, 0, 0, 0}), false);  // loop of 2 whole cycles
  writer->setLooping(true);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(130);  // cycles 0..4 and 5 frames of cycle 5
  writer->setMetadataDictionary(NewQuickTimeMovie::Metadata{{"note", "changed"}});
  stopWriter(*writer, 130 / 25.0, true);  // a metadata change queued a header
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  EXPECT_EQ(fileSize(path), capture::kMovieHeaderAreaSize + 2 * cycleBytes);
  const auto info = probe(path);
  EXPECT_NEAR(info["format"].toObject()["duration"].toString().toDouble(), 2.0, 0.05);
  EXPECT_EQ(info["format"].toObject()["tags"].toObject()["note"].toString().toStdString(), "changed");
  // Cycle 0 of the file holds cycle 4 of the recording, cycle 1 the tail (5 frames, made whole).
  const std::string decoded = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  ASSERT_EQ(decoded.size(), 50u * rig.videoFormat.slotSize);
  const auto& frame100 = rig.frame(100);
  EXPECT_EQ(decoded.substr(0, frame100.size()), std::string(frame100.begin(), frame100.end()));
  const auto& frame125 = rig.frame(125);
  EXPECT_EQ(decoded.substr(25 * rig.videoFormat.slotSize, frame125.size()), std::string(frame125.begin(), frame125.end()));
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, MediaInfoShowsTheTimeCode) {
  if (!testsupport::haveProgram("mediainfo")) GTEST_SKIP() << "mediainfo is needed";
  Rig rig({"2vuy", 32, 18, 30000, 1001}, {{48000, 2, 16}}, 30);
  const std::string path = reserve("mediainfo.mov");
  auto writer = rig.makeWriter(path, 5.0, TimeCodeRecord({1, 2, 3, 4}), true);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(45);
  stopWriter(*writer, 45 * 1001 / 30000.0, true);
  auto r = testsupport::runProgram("mediainfo", {"--Inform=Other;%TimeCode_FirstFrame%", path});
  EXPECT_NE(r.out.find("01:02:03;04"), std::string::npos) << r.out;
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, FramesOverwrittenBeforeTheFirstHeaderAreReportedAsDropped) {
  DropCounter drops;
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 200);
  const std::string path = reserve("late-timecode.mov");
  auto writer = rig.makeWriter(path, 20.0, TimeCodeRecord({0, 0, 0, 0}), false, /*setTimeCode=*/false);
  writer->setDelegate(&drops);
  writer->createMovieHeader();
  // The first header waits for the start time code while 150 frames arrive: the ring keeps the
  // newest 120, and the oldest of those is being replaced, so frames 0 to 30 are lost.
  rig.feed(150, false);
  writer->setStartTimeCode(TimeCodeRecord({0, 0, 0, 0}));
  rig.writers = {writer.get()};
  rig.feed(50);
  stopWriter(*writer, 200 / 25.0, true);
  EXPECT_EQ(drops.count, 31);
  EXPECT_EQ(writer->recordedFrames(), 169u);
  const std::string decoded = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  std::string expected;
  for (std::uint64_t i = 31; i < 200; ++i) expected.append(rig.frame(i).begin(), rig.frame(i).end());
  EXPECT_TRUE(decoded == expected);
  ::unlink(path.c_str());
}

// A writer that falls behind its ring mid-take loses frames; its file leaves out the sound
// captured with them too, on every track, so each later picture keeps its own sound. The rings are
// not cut: the sound is there for every other movie of the take.
TEST_F(MovieWriter, FramesLostMidTakeAreLeftOutWithTheirSound) {
  DropCounter drops;
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}, {48000, 2, 24}}, 200);
  const std::string path = reserve("lost-mid-take.mov");
  auto writer = rig.makeWriter(path, 20.0, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setDelegate(&drops);
  writer->createMovieHeader();
  auto storeVideo = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) rig.video.addVideoFrame(rig.frame(i).data(), std::uint32_t(rig.frame(i).size()));
  };
  // The first cycle's 25 frames are written; its sound has not come, so the writer waits there
  // while 170 more frames come: the ring keeps the newest 120 and the oldest of those is being
  // replaced, so frames 25 to 80 are lost.
  storeVideo(0, 30);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (writer->recordedFrames() < 25 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(writer->recordedFrames(), 25u);
  storeVideo(30, 200);
  for (std::size_t t = 0; t < rig.audioFormats.size(); ++t) {
    const std::uint64_t samples = rig.samplesUpTo(t, 200);
    auto pcm = makeAudio(rig.audioFormats[t], int(t), 0, samples);
    rig.audio[t]->addAudioSamples(pcm.data(), std::uint32_t(pcm.size()), std::uint32_t(samples));
  }
  stopWriter(*writer, (200 - 56) / 25.0, true);
  QCoreApplication::processEvents();
  EXPECT_EQ(drops.count, 56);
  EXPECT_EQ(writer->recordedFrames(), 144u);
  EXPECT_EQ(writer->repeatedLostFrames(), 0u);
  std::string expected;
  for (std::uint64_t i = 0; i < 200; ++i)
    if (i < 25 || i > 80) expected.append(rig.frame(i).begin(), rig.frame(i).end());
  EXPECT_TRUE(decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}) == expected);
  for (std::size_t t = 0; t < rig.audioFormats.size(); ++t) {
    SCOPED_TRACE("track " + std::to_string(t));
    const std::string fed = fedAudio(rig, t, rig.samplesUpTo(t, 200));
    const std::size_t perFrame = rig.samplesUpTo(t, 1) * rig.audioFormats[t].bytesPerFrame();
    const std::string kept = fed.substr(0, 25 * perFrame) + fed.substr(81 * perFrame);
    const std::string pcm = decodeStream(path, "0:a:" + std::to_string(t), {"-f", pcmFormatName(rig.audioFormats[t])});
    EXPECT_EQ(pcm.size(), kept.size());
    EXPECT_TRUE(pcm == kept) << "the sound is not that of the frames kept";
  }
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, AClosedMovieIsNotReopenedByALaterHeader) {
  struct Failures : capture::NewQuickTimeMovie_Delegate {
    int count = 0;
    void movieWriteFailed(NewQuickTimeMovie*, int, const std::string&) override { ++count; }
  } failures;
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 30);
  const std::string path = reserve("closed.mov");
  auto writer = rig.makeWriter(path, 5.0, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setDelegate(&failures);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(30);
  stopWriter(*writer, 30 / 25.0, true);
  const std::uint64_t size = fileSize(path);
  writer->setMetadataDictionary(NewQuickTimeMovie::Metadata{{"late", "edit"}});
  writer->createMovieHeader();
  writer->waitUntilDone();
  QCoreApplication::processEvents();
  EXPECT_EQ(failures.count, 0);
  EXPECT_EQ(writer->threadStatus(), capture::WriterThreadState::Ended);
  EXPECT_EQ(fileSize(path), size);
  ::unlink(path.c_str());
}

TEST_F(MovieWriter, TheWriterSleepsUntilItsChunkOrItsAudioIsThereNotEveryMillisecond) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}, {48000, 2, 24}}, 30);
  const std::string path = reserve("wakes.mov");
  auto writer = rig.makeWriter(path, 60.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(1);
  pid_t thread = 0;
  while (!(thread = threadNamed("movie writer"))) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Frames come a few milliseconds apart, as from a camera, for six cycles. The writer's thread
  // may wake for each frame and each time its longest sleep runs out; a writer that polls wakes
  // several times for every frame.
  constexpr std::uint64_t kFrames = 150;
  const std::uint64_t before = voluntarySwitches(thread);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    rig.feed(1);
  }
  const std::uint64_t wakes = voluntarySwitches(thread) - before;
  const auto limits = std::uint64_t((std::chrono::steady_clock::now() - start) / NewQuickTimeMovie::kWakeLimit);
  EXPECT_LE(wakes, kFrames + limits + 10) << limits << " limits passed";

  // A stop while it sleeps ends the file with every frame and sample fed.
  stopWriter(*writer, double(kFrames + 1) / rig.frameRate(), true);
  EXPECT_EQ(writer->recordedFrames(), kFrames + 1);
  const std::string decoded = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  EXPECT_TRUE(decoded == fedVideo(rig, kFrames + 1));
  for (std::size_t t = 0; t < 2; ++t) {
    const std::string pcm = decodeStream(path, "0:a:" + std::to_string(t), {"-f", pcmFormatName(rig.audioFormats[t])});
    EXPECT_TRUE(pcm == fedAudio(rig, t, rig.samplesUpTo(t, kFrames + 1))) << "track " << t;
  }
  ::unlink(path.c_str());
}
