// Movies that end badly still open: cut at any byte, written by a killed process, on a full disk,
// past a file-size limit; files the writer must not touch are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <QCoreApplication>

#include "movie_rig.h"
#include "support/test_support.h"

using namespace movietest;
using capture::NewQuickTimeMovie;

namespace {

struct RecordingDelegate : capture::NewQuickTimeMovie_Delegate {
  int diskFullCount = 0;
  std::vector<int> errors;
  std::vector<std::string> messages;
  void diskFull(NewQuickTimeMovie*) override { ++diskFullCount; }
  void movieWriteFailed(NewQuickTimeMovie*, int e, const std::string& m) override {
    errors.push_back(e);
    messages.push_back(m);
  }
};

std::string fedVideo(const Rig& rig, std::uint64_t frames) {
  std::string all;
  for (std::uint64_t i = 0; i < frames; ++i) all.append(rig.frame(i).begin(), rig.frame(i).end());
  return all;
}

std::string fedAudio(const Rig& rig, std::size_t track, std::uint64_t samples) {
  auto pcm = makeAudio(rig.audioFormats[track], int(track), 0, samples);
  return std::string(pcm.begin(), pcm.end());
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The decoded streams of a damaged file: a prefix of what was fed, at least `cycles` whole cycles.
void expectWholeCyclesDecode(const std::string& path, const Rig& rig, std::uint64_t fedFrames, std::uint64_t cycles) {
  const std::string video = decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"});
  const std::string expected = fedVideo(rig, fedFrames);
  EXPECT_TRUE(isPrefix(video, expected)) << "video is not what was fed";
  EXPECT_GE(video.size(), cycles * 25 * rig.videoFormat.slotSize);
  const std::string audio = decodeStream(path, "0:a:0", {"-f", "s16le"});
  EXPECT_TRUE(isPrefix(audio, fedAudio(rig, 0, rig.samplesUpTo(0, fedFrames)))) << "audio is not what was fed";
  EXPECT_GE(audio.size(), cycles * 48000 * 4);
}

class MovieFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    dir = testsupport::makeTempDir("failures");
  }
  std::string reserve(const std::string& folder, const std::string& name) {
    std::string path = folder + "/" + name;
    EXPECT_TRUE(NewQuickTimeMovie::reserveMovieFile(path));
    return path;
  }
  std::string dir;
};

}  // namespace

TEST_F(MovieFailures, OnlyAReservedEmptyFileIsOpened) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 5);
  const std::string existing = dir + "/existing.mov";
  { std::ofstream(existing) << "precious"; }
  const std::string target = dir + "/target.mov";
  { std::ofstream(target) << ""; }
  const std::string link = dir + "/link.mov";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(NewQuickTimeMovie::reserveMovieFile(existing));
  EXPECT_FALSE(NewQuickTimeMovie::reserveMovieFile(link));

  for (const std::string& path : {dir + "/missing.mov", existing, link}) {
    RecordingDelegate delegate;
    auto writer = rig.makeWriter(path, 5.0, TimeCodeRecord({0, 0, 0, 0}), false);
    writer->setDelegate(&delegate);
    writer->createMovieHeader();
    writer->waitUntilDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(writer->threadStatus(), capture::WriterThreadState::Ended);
    ASSERT_EQ(delegate.errors.size(), 1u) << path;
    EXPECT_NE(delegate.messages[0].find(path), std::string::npos);
  }
  std::ifstream in(existing);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");
  EXPECT_EQ(fileSize(target), 0u);
  EXPECT_FALSE(std::ifstream(dir + "/missing.mov").good());

  // A reserved file is 0644 after a recording, 0444 when read-only files are asked for.
  const std::string ok = reserve(dir, "ok.mov");
  auto writer = rig.makeWriter(ok, 5.0, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setMakeFileReadOnly(true);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(30);
  stopWriter(*writer, 30 / 25.0, true);
  struct stat st {};
  ASSERT_EQ(::stat(ok.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  char info[32] = {};
  if (::getxattr(ok.c_str(), "user.com.apple.FinderInfo", info, sizeof info) == 32) {
    EXPECT_EQ(std::string(info, 8), "MooVTVOD");
  }
}

TEST_F(MovieFailures, AFileCutAtAnyByteDecodesItsWholeCycles) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  const std::string path = reserve(dir, "whole.mov");
  auto writer = rig.makeWriter(path, 10.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(150);
  stopWriter(*writer, 150 / 25.0, false);  // the open-ended header of the planned ten seconds stays
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  const std::uint64_t header = capture::kMovieHeaderAreaSize;
  const std::uint64_t cuts[] = {header + 5, header + 2 * cycleBytes + 12345,
                                header + 3 * cycleBytes + 25 * rig.videoFormat.slotSize + 7,
                                header + 5 * cycleBytes - 1, header + 6 * cycleBytes};
  for (std::uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string cutPath = dir + "/cut.mov";
    std::ofstream(cutPath, std::ios::binary).write(bytes.data(), std::streamsize(cut));
    expectWholeCyclesDecode(cutPath, rig, 150, (cut - header) / cycleBytes);
    ::unlink(cutPath.c_str());
  }
  ::unlink(path.c_str());
}

TEST_F(MovieFailures, AKilledWriterLeavesAPlayableFile) {
  const VideoFormat format{"2vuy", 32, 18, 2500, 100};
  const std::string path = reserve(dir, "killed.mov");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Rig rig(format, {{48000, 2, 16}}, 40);
    auto writer = rig.makeWriter(path, 600.0, TimeCodeRecord({0, 0, 0, 0}), false);
    rig.writers = {writer.get()};
    writer->createMovieHeader();
    for (;;) {
      rig.feed(25);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Rig rig(format, {{48000, 2, 16}}, 40);
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fileSize(path) < capture::kMovieHeaderAreaSize + 4 * cycleBytes + 5000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::uint64_t size = fileSize(path);
  ASSERT_GT(size, capture::kMovieHeaderAreaSize + 4 * cycleBytes);
  const std::uint64_t cycles = (size - capture::kMovieHeaderAreaSize) / cycleBytes;
  expectWholeCyclesDecode(path, rig, (cycles + 2) * 25, cycles);
  ::unlink(path.c_str());
}

namespace {

// One header written over another during a take, as the writer's hook saw it: the file before it,
// then each write in order; `durable` marks the writes the disk holds before any later one.
struct HeaderRewrite {
  std::string before;
  std::vector<std::pair<std::uint64_t, std::string>> writes;
  std::size_t durable = 0;  // writes[0, durable) reached the disk before writes[durable]
};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file a rewrite cut after `bytes` of its writes leaves.
std::string cutAt(const HeaderRewrite& r, std::uint64_t bytes) {
  std::string file = r.before;
  for (const auto& [offset, data] : r.writes) {
    const std::size_t part = std::size_t(std::min<std::uint64_t>(bytes, data.size()));
    if (file.size() < offset + part) file.resize(std::size_t(offset + part), '\0');
    file.replace(std::size_t(offset), part, data, 0, part);
    bytes -= part;
    if (bytes == 0) break;
  }
  return file;
}

// The frames ffprobe finds declared in the video track (-1 when the file does not open).
long long declaredFrames(const std::string& path, bool enableDrefs = false) {
  std::vector<std::string> args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=nb_frames",
                                   "-of", "csv=p=0", path};
  if (enableDrefs) args.insert(args.begin(), {"-enable_drefs", "1"});
  const auto r = testsupport::runProgram("ffprobe", args, 60000);
  if (r.exitCode != 0 || r.out.empty()) return -1;
  return std::stoll(r.out);
}

}  // namespace

namespace {

// From now on the header replacements of the movie at `path` go to `rewrites`, as the writer's
// hook sees them.
void keepHeaderRewrites(const std::string& path, std::vector<HeaderRewrite>& rewrites) {
  NewQuickTimeMovie::setHeaderWriteHook([path, &rewrites](const std::string& file, NewQuickTimeMovie::HeaderWriteStep step,
                                                          std::uint64_t offset, const std::uint8_t* bytes,
                                                          std::size_t size) {
    if (file != path) return;
    using Step = NewQuickTimeMovie::HeaderWriteStep;
    if (step == Step::Begin) rewrites.push_back({readWhole(path), {}, 0});
    if (step == Step::Write) rewrites.back().writes.emplace_back(offset, std::string(reinterpret_cast<const char*>(bytes), size));
    if (step == Step::Durable) rewrites.back().durable = rewrites.back().writes.size();
  });
}

// Waits (at most 20 s) until `writer` has written every frame fed so far.
void waitUntilWritten(const NewQuickTimeMovie& writer, const Rig& rig) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (writer.recordedFrames() < rig.framesFed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The header replacements of a take on a 2 s plan into `path`, `before` frames, then new metadata,
// then `after` frames and the stop with the closing header. Each command reaches a writer that has
// written what was fed: a writer still behind serves two header requests with one header (a first
// header that comes after the metadata already has it), which is right but leaves fewer
// replacements to cut.
std::vector<HeaderRewrite> recordRewrites(Rig& rig, const std::string& path, int before, int after) {
  std::vector<HeaderRewrite> rewrites;
  keepHeaderRewrites(path, rewrites);
  auto writer = rig.makeWriter(path, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
  rig.writers = {writer.get()};
  writer->createMovieHeader();
  rig.feed(before);
  waitUntilWritten(*writer, rig);
  writer->setMetadataDictionary(NewQuickTimeMovie::Metadata{{"com.example.scene", "12 B"}});
  writer->createMovieHeader();
  rig.feed(after);
  waitUntilWritten(*writer, rig);
  stopWriter(*writer, (before + after) / 25.0, true);
  NewQuickTimeMovie::setHeaderWriteHook({});
  rig.writers.clear();
  return rewrites;
}

// Cuts every header replacement of `rewrites` at every point of its writes, as a crash or a power
// cut would: the file opens with the frames of the header before it or of the new one, and every
// whole cycle on disk decodes (for a `reference` movie, whose source is whole by now: every frame
// its header declares, read from its source).
void expectEveryCutOpens(const std::string& dir, const std::vector<HeaderRewrite>& rewrites, const Rig& rig,
                         bool reference = false) {
  const std::string cutPath = dir + (reference ? "/cut.ref" : "/cut.mov");
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  for (std::size_t n = 0; n < rewrites.size(); ++n) {
    const HeaderRewrite& r = rewrites[n];
    std::ofstream(cutPath, std::ios::binary | std::ios::trunc).write(r.before.data(), std::streamsize(r.before.size()));
    const long long previous = declaredFrames(cutPath, reference);
    ASSERT_GT(previous, 0) << "rewrite " << n << ": the file before it does not open";
    // The whole cycles on disk (a header in the media describes exactly those; the slots it lies
    // in are not media).
    const std::uint64_t cycles =
        reference ? 0
                  : std::min<std::uint64_t>((r.before.size() - capture::kMovieHeaderAreaSize) / cycleBytes,
                                            std::uint64_t(previous) / 25);
    // Cuts at the ends of every write, in order, and inside those that span several sectors at
    // their sector boundaries (a disk writes whole sectors); and, as a disk may write the ones
    // before the wait for it in any order, each of those alone.
    constexpr std::uint64_t kSector = 512;
    std::vector<std::uint64_t> cuts;
    std::uint64_t start = 0;
    for (const auto& [offset, data] : r.writes) {
      cuts.push_back(start);
      std::vector<std::uint64_t> inside;
      for (std::uint64_t b = (offset / kSector + 1) * kSector; b < offset + data.size(); b += kSector)
        inside.push_back(b - offset);
      for (std::size_t i = 0; i < inside.size(); ++i)
        if (i < 3 || i + 3 >= inside.size() || i == inside.size() / 2) cuts.push_back(start + inside[i]);
      start += data.size();
    }
    cuts.push_back(start);
    const auto write = [&](const std::string& file) {
      std::ofstream(cutPath, std::ios::binary | std::ios::trunc).write(file.data(), std::streamsize(file.size()));
    };
    write(cutAt(r, start));
    const long long rewritten = declaredFrames(cutPath, reference);
    ASSERT_GT(r.durable, 0u) << "rewrite " << n << " never waits for the disk";
    for (std::size_t i = 0; i < r.durable; ++i) {
      SCOPED_TRACE("rewrite " + std::to_string(n) + " only its write " + std::to_string(i));
      std::string file = r.before;
      const auto& [offset, data] = r.writes[i];
      if (file.size() < offset + data.size()) file.resize(std::size_t(offset + data.size()), '\0');
      file.replace(std::size_t(offset), data.size(), data);
      write(file);
      EXPECT_EQ(declaredFrames(cutPath, reference), previous);
    }
    for (const std::uint64_t cut : cuts) {
      SCOPED_TRACE("rewrite " + std::to_string(n) + " cut after " + std::to_string(cut) + " bytes");
      write(cutAt(r, cut));
      const long long declared = declaredFrames(cutPath, reference);
      ASSERT_GE(declared, 0) << "the file does not open";
      EXPECT_TRUE(declared == previous || declared == rewritten) << declared << " frames";
      const std::string video = decodeStream(cutPath, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}, reference);
      EXPECT_GE(video.size(), (reference ? std::uint64_t(declared) : cycles * 25) * rig.videoFormat.slotSize)
          << "frames on disk lost";
    }
  }
  ::unlink(cutPath.c_str());
}

}  // namespace

// A header rewritten during the take (past the plan, for new metadata, at the stop) and cut at any
// point of its writes, as a crash or a power cut would cut it: the file opens, with the frames of
// the header before it or of the new one, and every frame on disk decodes.
TEST_F(MovieFailures, AHeaderRewriteCutAtAnyPointOpens) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  const std::string path = reserve(dir, "torn.mov");
  const std::vector<HeaderRewrite> rewrites = recordRewrites(rig, path, 100, 50);
  ASSERT_GE(rewrites.size(), 3u) << "past the plan, the metadata and the stop";

  expectEveryCutOpens(dir, rewrites, rig);
  ::unlink(path.c_str());
}

// The same past what the header area describes (its limit lowered for the test to a little more
// than the movie atom of the 2 s plan): the header goes on in the media, and every slot's header
// made live, cut at any point, leaves a file that opens with at least the frames of the one before.
TEST_F(MovieFailures, AHeaderInTheMediaCutAtAnyPointOpens) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  const std::string planned = reserve(dir, "planned.mov");
  {
    auto writer = rig.makeWriter(planned, 2.0, TimeCodeRecord({0, 0, 0, 0}), false);
    writer->setUpdateMovieHeaderAfterCapture(false);
    rig.writers = {writer.get()};
    writer->createMovieHeader();
    rig.feed(50);
    stopWriter(*writer, 2.0, false);
  }
  const std::string head = readWhole(planned).substr(0, 8);
  ASSERT_EQ(head.substr(4), "moov");
  const std::uint32_t atom = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                             (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
  ::setenv("LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom + 40).c_str(), 1);
  const std::string path = reserve(dir, "slots.mov");
  Rig take({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  const std::vector<HeaderRewrite> rewrites = recordRewrites(take, path, 200, 100);
  ::unsetenv("LUMAPHORE_MOVIE_ATOM_LIMIT");
  ASSERT_GE(rewrites.size(), 4u) << "slots in the media, the metadata and the stop";
  expectEveryCutOpens(dir, rewrites, take);
  // The finished take holds every frame.
  EXPECT_EQ(declaredFrames(path), 300);
  ::unlink(path.c_str());
  ::unlink(planned.c_str());
}

namespace {

// The size of the live movie atom in the header area of `path`: at 0, or after the 'free' atom there.
std::uint32_t liveMovieAtom(const std::string& path) {
  const std::string file = readWhole(path);
  const auto size = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(file[at])) << 24) | (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(file[at + 2])) << 8) | std::uint8_t(file[at + 3]);
  };
  if (file.size() < 8) return 0;
  const std::size_t at = file.compare(4, 4, "free") == 0 ? size(0) : 0;
  return at + 8 <= file.size() && file.compare(at + 4, 4, "moov") == 0 ? size(at) : 0;
}

// A source movie and its reference movie, as the engine sets them up.
struct TakeWithReference {
  std::unique_ptr<NewQuickTimeMovie> source, reference;
  TakeWithReference(Rig& rig, const std::string& sourcePath, const std::string& referencePath, double plan) {
    source = rig.makeWriter(sourcePath, plan, TimeCodeRecord({0, 0, 0, 0}), false);
    reference = rig.makeWriter(referencePath, plan, TimeCodeRecord({0, 0, 0, 0}), false);
    reference->setIsReferenceOnly(true);
    reference->setReferenceSourcePath(sourcePath);
    reference->setFrameOrderSource(*source);
    rig.writers = {source.get()};
    source->createMovieHeader();
    reference->createMovieHeader();
  }
};

}  // namespace

// The same for a reference movie past what its header area describes: its header goes on after
// the area, and every header made live there, cut at any point, leaves a reference that opens
// with at least the frames of the one before.
TEST_F(MovieFailures, AReferenceHeaderPastItsAreaCutAtAnyPointOpens) {
  const std::string plannedSource = reserve(dir, "planned.mov"), plannedReference = reserve(dir, "planned.ref");
  {
    Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
    TakeWithReference take(rig, plannedSource, plannedReference, 2.0);
    rig.feed(50);
    stopWriter(*take.source, 2.0, false);
    stopWriter(*take.reference, 2.0, false);
    rig.writers.clear();
  }
  const std::uint32_t sourceAtom = liveMovieAtom(plannedSource), referenceAtom = liveMovieAtom(plannedReference);
  ASSERT_GT(sourceAtom, 0u);
  ASSERT_GT(referenceAtom, 0u);
  const std::uint32_t atom = std::max(sourceAtom, referenceAtom);
  ::setenv("LUMAPHORE_MOVIE_ATOM_LIMIT", std::to_string(atom + 40).c_str(), 1);
  const std::string source = reserve(dir, "source.mov"), path = reserve(dir, "source.ref");
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  std::vector<HeaderRewrite> rewrites;
  keepHeaderRewrites(path, rewrites);
  {
    // A cycle a second, as a take comes: the reference follows each header of its source.
    TakeWithReference take(rig, source, path, 2.0);
    const auto cycles = [&](int count) {
      for (int i = 0; i < count; ++i) {
        rig.feed(25);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    };
    cycles(8);
    take.reference->setMetadataDictionary(NewQuickTimeMovie::Metadata{{"com.example.scene", "12 B"}});
    take.reference->createMovieHeader();
    cycles(4);
    stopWriter(*take.source, 12.0, true);
    stopWriter(*take.reference, 12.0, true);
  }
  NewQuickTimeMovie::setHeaderWriteHook({});
  rig.writers.clear();
  ::unsetenv("LUMAPHORE_MOVIE_ATOM_LIMIT");
  // Slots after the area, the metadata's and the closing header.
  std::size_t afterTheArea = 0;
  for (const auto& r : rewrites)
    for (const auto& [offset, data] : r.writes) afterTheArea += offset >= capture::kMovieHeaderAreaSize ? 1 : 0;
  ASSERT_GE(afterTheArea, 3u) << "of " << rewrites.size() << " header replacements";
  expectEveryCutOpens(dir, rewrites, rig, true);
  // The finished reference plays every frame of its source.
  EXPECT_EQ(declaredFrames(path, true), 300);
  EXPECT_TRUE(decodeStream(path, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}, true) ==
              decodeStream(source, "0:v:0", {"-f", "rawvideo", "-pix_fmt", "uyvy422"}));
}

TEST_F(MovieFailures, AFullDiskStopsOnlyThatWriter) {
  const std::string small = dir + "/small";
  const std::string other = dir + "/other";
  ::mkdir(small.c_str(), 0755);
  ::mkdir(other.c_str(), 0755);
  // In a mount namespace of its own when the process may make one, so the mount cannot outlive it.
  if (::unshare(CLONE_NEWNS) == 0) ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  RecordingDelegate fullDelegate, otherDelegate;
  const std::string fullPath = reserve(small, "full.mov");
  const std::string otherPath = reserve(other, "other.mov");
  auto full = rig.makeWriter(fullPath, 60.0, TimeCodeRecord({0, 0, 0, 0}), false);
  auto fine = rig.makeWriter(otherPath, 60.0, TimeCodeRecord({0, 0, 0, 0}), false);
  full->setDelegate(&fullDelegate);
  fine->setDelegate(&otherDelegate);
  rig.writers = {full.get(), fine.get()};
  full->createMovieHeader();
  fine->createMovieHeader();
  rig.feed(25 * 15);
  full->waitUntilDone();  // ended on its own
  stopWriter(*fine, 15.0, true);
  QCoreApplication::processEvents();
  EXPECT_EQ(fullDelegate.diskFullCount, 1);
  EXPECT_EQ(otherDelegate.diskFullCount, 0);
  EXPECT_EQ(fine->recordedFrames(), 375u);

  // The full file ends after its last whole cycle, with a closed header describing exactly those.
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  const std::uint64_t size = fileSize(fullPath);
  ASSERT_GT(size, capture::kMovieHeaderAreaSize);
  EXPECT_EQ((size - capture::kMovieHeaderAreaSize) % cycleBytes, 0u);
  const std::uint64_t cycles = (size - capture::kMovieHeaderAreaSize) / cycleBytes;
  EXPECT_GE(cycles, 3u);
  EXPECT_EQ(std::uint64_t(full->theoreticalFileSize()), size);
  const auto info = probe(fullPath);
  EXPECT_NEAR(info["format"].toObject()["duration"].toString().toDouble(), double(cycles), 0.05);
  expectWholeCyclesDecode(fullPath, rig, cycles * 25, cycles);
  expectWholeCyclesDecode(otherPath, rig, 375, 15);
  struct stat st {};
  ASSERT_EQ(::stat(fullPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MovieFailures, AFileSizeLimitIsReportedAsItself) {
  Rig rig({"2vuy", 32, 18, 2500, 100}, {{48000, 2, 16}}, 40);
  RecordingDelegate delegate;
  const std::string path = reserve(dir, "limited.mov");
  auto writer = rig.makeWriter(path, 60.0, TimeCodeRecord({0, 0, 0, 0}), false);
  writer->setDelegate(&delegate);
  rig.writers = {writer.get()};
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = 5u << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  writer->createMovieHeader();
  rig.feed(25 * 8);
  writer->waitUntilDone();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  QCoreApplication::processEvents();
  EXPECT_EQ(delegate.diskFullCount, 0);
  ASSERT_EQ(delegate.errors.size(), 1u);
  EXPECT_EQ(delegate.errors[0], EFBIG);
  const std::uint64_t cycleBytes = 25 * rig.videoFormat.slotSize + 48000 * 4;
  const std::uint64_t cycles = (fileSize(path) - capture::kMovieHeaderAreaSize) / cycleBytes;
  expectWholeCyclesDecode(path, rig, cycles * 25, cycles);
}
