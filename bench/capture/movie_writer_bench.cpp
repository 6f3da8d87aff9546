// Movie writer throughput beside `ffmpeg -c copy` and `dd`, all three doing the same work: read
// the frame slots of a source file and write the same bytes into a new file in the same folder,
// made durable with fdatasync (ours at every cycle and at the close, dd with conv=fdatasync,
// ffmpeg's output synced before its clock stops). dd conv=fdatasync buffers the whole file in the
// page cache and syncs once at the end; our writer streams with a sync each cycle, so dd
// oflag=direct (each 4 MiB block written through to the device before the next) is printed beside
// it as the streaming anchor. Ours reads the source as the capture layer
// hands frames over: each slot is read into memory and stored in the video ring, which one
// writer empties into its movie. The movie has no audio tracks, so the bytes are the same but
// for ours' 4 MiB header area. Rounds run the three in turn, over and over, so the machine's
// other load weighs on all three alike; each side prints its min and median, and our ratio to
// each tool is taken on the medians (and on the mins). The load average is printed before and
// after. Then the time to measure and to build the header of a long take, and the header slot of
// the 24th hour of a take past its header area, written by the writer's own call, beside dd
// writing the same bytes. The device's own limit is printed beside them: fio's sequential
// O_DIRECT write of the same bytes at queue depths 1 and 4, and the same with an fdatasync each
// cycle of the recorder's size (these need the folder on a device, not a tmpfs).
//
// Usage: movie_writer_bench [folder] (default: a temporary folder on the disk; a few GB free).
//        LUMAPHORE_BENCH_ROUNDS (default 5) sets the rounds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "platform/media/codec.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/engine/codec_tables.h"
#include "recorder/capture/movies/movie_atoms.h"
#include "recorder/capture/movies/movie_file_sync.h"
#include "recorder/capture/movies/new_quicktime_movie.h"

using namespace capture;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void syncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
}


struct Sample {
  double min = 0, median = 0;
};

Sample summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2};
}

struct Case {
  const char* name;
  std::uint32_t fourCC;  // the codec whose slots are written
  int width, height;
  std::uint32_t slotBytes;
  int frames;
};

// Ours: the source's slots read one by one into the ring, one writer making the movie. The
// recorder sizes its ring once and has its memory faulted in before a recording starts; so does
// the benchmark, before the clock starts.
double writeMovie(const std::string& folder, const std::string& source, const Case& c, CircularVideoBuffer& video) {
  video.resetBuffers();
  while (!video.isWarm()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  platform::media::ImageDescription image;
  image.codecType = c.fourCC;
  image.width = std::int16_t(c.width);
  image.height = std::int16_t(c.height);
  const std::string path = folder + "/ours.mov";
  std::filesystem::remove(path);
  NewQuickTimeMovie::reserveMovieFile(path);
  NewQuickTimeMovie movie;
  movie.setRings(&video, {});
  movie.setFrameRate(60000.0 / 1001.0);
  movie.setVideoTimeScale(60000);
  movie.setVideoFrameDuration(1001);
  movie.setVideoResolution(float(c.width), float(c.height));
  movie.setVideoFrameSizeInBytes(c.slotBytes);
  movie.setVideoDescriptionHandle(image.bytes());
  movie.setAudioTracksCount(0);
  movie.setMovieDuration(c.frames * 1001.0 / 60000.0);
  movie.setMovieFilePath(path);
  movie.setStartTimeCode(TimeCodeRecord({1, 0, 0, 0}));

  std::vector<std::uint8_t> slot(c.slotBytes);
  const int in = ::open(source.c_str(), O_RDONLY);
  const auto start = Clock::now();
  movie.createMovieHeader();
  for (int i = 0; i < c.frames; ++i) {
    std::size_t got = 0;
    while (got < slot.size()) {
      const ssize_t n = ::read(in, slot.data() + got, slot.size() - got);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    // The capture layer never runs more than the ring ahead of a writer that keeps up.
    while (video.storedFrames() - movie.recordedFrames() > std::uint64_t(video.videoFrameCount() - 10) &&
           movie.threadStatus() != WriterThreadState::Ended)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    video.addVideoFrame(slot.data(), c.slotBytes);
  }
  movie.setMovieDuration(c.frames * 1001.0 / 60000.0);
  movie.createMovieHeader();
  movie.stopBuildingMovie();
  movie.waitUntilDone();
  const double elapsed = seconds(start, Clock::now());
  ::close(in);
  if (movie.recordedFrames() != std::uint64_t(c.frames))
    std::printf("  (ours wrote %llu of %d frames)\n", static_cast<unsigned long long>(movie.recordedFrames()), c.frames);
  std::filesystem::remove(path);
  return elapsed;
}

// ffmpeg's frames: 4:2:2 pictures 1,024 pixels (2,048 bytes) wide of at least a slot's bytes,
// which its muxer copies byte for byte. A slot that is not whole lines (odd ProRes slots have no
// picture geometry the mov muxer takes) makes ffmpeg's frames up to one line larger than ours, so
// it reads the same source in slightly fewer frames and leaves out at most one frame's bytes.
constexpr std::uint32_t kFfmpegLine = 2048;
std::string ffmpegGeometry(std::uint32_t bytes) {
  return std::to_string(kFfmpegLine / 2) + "x" + std::to_string((bytes + kFfmpegLine - 1) / kFfmpegLine);
}

double runFfmpeg(const std::string& folder, const std::string& source, const Case& c) {
  const std::string out = folder + "/ffmpeg.mov";
  const auto t0 = Clock::now();
  const int status = bench::runQuietly({"ffmpeg", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s",
                                        ffmpegGeometry(c.slotBytes), "-r", "60000/1001", "-i", source, "-c", "copy", out});
  syncFile(out);
  std::error_code error;
  const auto written = std::filesystem::file_size(out, error);
  const std::uint64_t frameBytes = std::uint64_t((c.slotBytes + kFfmpegLine - 1) / kFfmpegLine) * kFfmpegLine;
  if (status != 0 || error || written + frameBytes < std::uint64_t(c.slotBytes) * c.frames)
    std::printf("  (ffmpeg failed: status %d)\n", status);
  const double elapsed = seconds(t0, Clock::now());
  std::filesystem::remove(out);
  return elapsed;
}

// `flag` is "conv=fdatasync" (one sync at the end) or "oflag=direct" (streaming, no page cache).
double runDd(const std::string& folder, const std::string& source, const std::string& flag) {
  const std::string out = folder + "/dd.raw";
  const auto t0 = Clock::now();
  const int status = bench::runQuietly({"dd", "if=" + source, "of=" + out, "bs=4M", flag});
  const double elapsed = seconds(t0, Clock::now());
  if (status != 0) std::printf("  (dd %s failed: status %d)\n", flag.c_str(), status);
  std::filesystem::remove(out);
  return elapsed;
}

// The device's own limit for the same bytes: fio writing them sequentially in 4 MiB blocks with
// O_DIRECT at queue depth `depth`, made durable at the end; with `syncEvery` > 0 blocks, also an
// fdatasync after each such run of blocks (the recorder's cycle). -1 when fio failed or is missing
// (O_DIRECT needs a folder on a device: a tmpfs refuses it).
double runFio(const std::string& folder, std::uint64_t bytes, int depth, std::uint64_t syncEvery) {
  constexpr std::uint64_t kBlock = 4u << 20;
  const std::string out = folder + "/fio.raw";
  std::vector<std::string> args = {"fio", "--name=limit", "--filename=" + out, "--rw=write", "--bs=4M",
                                   "--size=" + std::to_string((bytes + kBlock - 1) / kBlock * kBlock), "--direct=1",
                                   "--ioengine=libaio", "--iodepth=" + std::to_string(depth), "--end_fsync=1"};
  if (syncEvery > 0) args.push_back("--fdatasync=" + std::to_string(syncEvery));
  const auto t0 = Clock::now();
  const int status = bench::runQuietly(args);
  const double elapsed = seconds(t0, Clock::now());
  std::filesystem::remove(out);
  return status == 0 ? elapsed : -1;
}

void throughput(const std::string& folder, const Case& c, int rounds) {
  const double bytes = double(c.slotBytes) * c.frames;
  const std::string source = folder + "/source.raw";
  {
    // Slots of varying bytes, written once and read once so that every side reads it from the
    // page cache alike.
    std::vector<std::uint8_t> slot(c.slotBytes);
    FILE* f = std::fopen(source.c_str(), "wb");
    for (int i = 0; i < c.frames; ++i) {
      for (std::size_t b = 0; b < slot.size(); b += 4096) slot[b] = std::uint8_t(i + b);
      std::fwrite(slot.data(), 1, slot.size(), f);
    }
    std::fclose(f);
    syncFile(source);
    bench::runQuietly({"dd", "if=" + source, "of=/dev/null", "bs=4M"});
  }
  std::printf("%s: %d slots of %u bytes (%.0f MB) to %s\n", c.name, c.frames, c.slotBytes, bytes / 1e6,
              folder.c_str());
  std::printf("  load average before: %s\n", bench::loadAverage().c_str());
  CircularVideoBuffer video;
  video.allocateBuffersWithVideoFrameSize(c.slotBytes, 120);
  // The writer makes its file durable once a cycle: one second's chunks of slots.
  const auto pattern = chunkPattern(60, c.slotBytes);
  std::uint64_t cycleFrames = 0;
  for (const int frames : pattern.value_or(std::vector<int>{60})) cycleFrames += std::uint64_t(frames);
  const std::uint64_t cycleBlocks = std::max<std::uint64_t>(1, cycleFrames * c.slotBytes / (4u << 20));
  std::vector<double> ours, ffmpeg, dd, ddDirect, fioDepth1, fioDepth4, fioSynced1, fioSynced4;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(writeMovie(folder, source, c, video));
    ffmpeg.push_back(runFfmpeg(folder, source, c));
    dd.push_back(runDd(folder, source, "conv=fdatasync"));
    ddDirect.push_back(runDd(folder, source, "oflag=direct"));
    fioDepth1.push_back(runFio(folder, std::uint64_t(bytes), 1, 0));
    fioDepth4.push_back(runFio(folder, std::uint64_t(bytes), 4, 0));
    fioSynced1.push_back(runFio(folder, std::uint64_t(bytes), 1, cycleBlocks));
    fioSynced4.push_back(runFio(folder, std::uint64_t(bytes), 4, cycleBlocks));
  }
  std::filesystem::remove(source);
  const Sample o = summary(ours), f = summary(ffmpeg), d = summary(dd), direct = summary(ddDirect);
  auto line = [&](const char* who, const Sample& s) {
    std::printf("  %-16s min %6.2f s (%7.1f MB/s)   median %6.2f s (%7.1f MB/s)\n", who, s.min, bytes / s.min / 1e6,
                s.median, bytes / s.median / 1e6);
  };
  line("ours", o);
  line("ffmpeg -c copy", f);
  line("dd fdatasync", d);
  line("dd oflag=direct", direct);
  auto each = [](const char* who, const std::vector<double>& v) {
    std::printf("  %-16s rounds:", who);
    for (double s : v) std::printf(" %.2f", s);
    std::printf(" s\n");
  };
  each("ours", ours);
  each("ffmpeg -c copy", ffmpeg);
  each("dd fdatasync", dd);
  each("dd oflag=direct", ddDirect);
  // Throughput ratios: above 1 means ours is faster.
  std::printf("  ours/ffmpeg %.2f (median) %.2f (min)   ours/dd fdatasync %.2f (median) %.2f (min)   ours/dd "
              "oflag=direct %.2f (median) %.2f (min)   [%d rounds; goals: at least 1.0, 0.9 and 0.9]\n",
              f.median / o.median, f.min / o.min, d.median / o.median, d.min / o.min, direct.median / o.median,
              direct.min / o.min, rounds);
  std::printf("  load average after: %s\n", bench::loadAverage().c_str());
  const std::string what = std::string("writer throughput, ") + c.name + " (median of " + std::to_string(rounds) +
                           " rounds, fdatasync)";
  bench::printGoal(what + " vs ffmpeg -c copy", bench::figure(o.median, 2, " s"),
                   "ffmpeg " + bench::figure(f.median, 2, " s"), f.median / o.median, "at least 1.0x ffmpeg",
                   f.median / o.median >= 1.0);
  bench::printGoal(what + " vs dd conv=fdatasync", bench::figure(o.median, 2, " s"),
                   "dd " + bench::figure(d.median, 2, " s"), d.median / o.median, "at least 0.9x dd",
                   d.median / o.median >= 0.9);
  bench::printGoal(what + " vs dd oflag=direct (streaming)", bench::figure(o.median, 2, " s"),
                   "dd " + bench::figure(direct.median, 2, " s"), direct.median / o.median, "at least 0.9x dd",
                   direct.median / o.median >= 0.9);

  // The device's limit: the faster of queue depths 1 and 4 in the medians, without and with a sync
  // each cycle of the recorder's size.
  const auto fioRow = [&](const char* kind, const std::vector<double>& depth1, const std::vector<double>& depth4,
                          double goal) {
    const bool failed = std::any_of(depth1.begin(), depth1.end(), [](double v) { return v < 0; }) ||
                        std::any_of(depth4.begin(), depth4.end(), [](double v) { return v < 0; });
    const std::string row = what + " vs the device's limit: fio " + kind;
    const std::string target = "at least " + bench::figure(goal, 1) + "x fio";
    if (failed) {
      std::printf("  fio %s: NOT MEASURED (fio missing, or O_DIRECT refused by %s)\n", kind, folder.c_str());
      bench::printGoal(row, bench::figure(o.median, 2, " s"), "fio NOT MEASURED", 0, target, false);
      return;
    }
    const Sample one = summary(depth1), four = summary(depth4);
    const Sample& best = one.median <= four.median ? one : four;
    std::printf("  fio %-36s depth 1 median %6.2f s (%7.1f MB/s)   depth 4 median %6.2f s (%7.1f MB/s)\n", kind,
                one.median, bytes / one.median / 1e6, four.median, bytes / four.median / 1e6);
    each((std::string("fio d1 ") + kind).c_str(), depth1);
    each((std::string("fio d4 ") + kind).c_str(), depth4);
    bench::printGoal(row, bench::figure(o.median, 2, " s"),
                     std::string("fio depth ") + (&best == &one ? "1 " : "4 ") + bench::figure(best.median, 2, " s"),
                     best.median / o.median, target, best.median / o.median >= goal);
  };
  fioRow("O_DIRECT", fioDepth1, fioDepth4, 0.9);
  fioRow(("O_DIRECT, fdatasync every " + std::to_string(cycleBlocks) + " blocks (a cycle)").c_str(), fioSynced1,
         fioSynced4, 1.0);
}

void headerTimes() {
  // The longest take the bound allows, in the format that decides the bound.
  MovieLayoutFormat f;
  f.videoTimeScale = 6000;
  f.videoFrameDuration = 100;
  f.videoFrameSize = 2000000;
  f.pattern = *chunkPattern(60, f.videoFrameSize);
  f.audio.assign(16, AudioTrackFormat{48000, 6});
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 24, 0).bytes(), 6});
  const auto frames = framesInDuration(f, double(longestMovieDurationInEveryFormat()));
  std::vector<double> measured, built;
  std::uint64_t size = 0;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    size = movieAtomSize(d, movieTables(f, frames));
    measured.push_back(seconds(t0, Clock::now()));
    t0 = Clock::now();
    const auto tables = movieTables(f, frames);
    auto area = buildMovieHeaderArea(buildMovieAtom(d, tables), tables.theoreticalFileSize, MediaDataHeaderForm::Closed, 0);
    built.push_back(seconds(t0, Clock::now()));
  }
  std::printf("header of the longest take (%llu s, 60 fps, 16 tracks, movie atom %llu bytes): measured in %.3f ms, "
              "built in %.1f ms (medians of 5)\n\n",
              static_cast<unsigned long long>(longestMovieDurationInEveryFormat()),
              static_cast<unsigned long long>(size), summary(measured).median * 1000, summary(built).median * 1000);
}

// The write a take past its header area makes once a stretch (a header slot): the largest of a
// day, 24 h of HDV with sixteen audio tracks and its long-GOP timing: its movie atom and
// open-ended media-data header built as the writer builds them, then written and made durable by
// the writer's own call (writeDurablyAt, which the writer's header slots go through), beside dd
// copying the same bytes with conv=fdatasync in the same rounds; and what each cycle then costs
// (the fields of the atom measured for the frames on disk).
//
// Equal conditions: dd's bytes sit in the page cache and pass through one 4 MiB buffer; ours sit
// in the tens of MB just built. On a virtual machine whose MMU the hypervisor shadows (this one's:
// the kernel's first read of each page a process has just faulted in traps to the hypervisor;
// measured at 140-560 ms for 44 MB, against 6-8 ms for a second read, and nothing on bare metal)
// the write would pay for the memory's first use on 10,700 pages where dd pays on 1,024. That cost
// belongs to the buffer's making: the kernel reads the bytes once (into a memory file) before our
// clock starts, and the time it took is printed beside the build. And a file system shared with
// other programs is synced before either side's clock starts (settle, below). What is then
// compared is the disk work alone: a write slower than dd's means the slot's write does more than
// the bytes ask. dd's own start (fork, exec, its buffer) stays in its figure.
void slotHeaderTimes(const std::string& folder, int rounds) {
  MovieLayoutFormat f;
  f.videoTimeScale = 2500;
  f.videoFrameDuration = 100;
  f.videoFrameSize = 327680;
  f.pattern = *chunkPattern(25, f.videoFrameSize);
  f.audio.assign(16, AudioTrackFormat{48000, 4});
  std::vector<VideoFrameTiming> second;
  for (int group : {10, 10, 5})
    for (int i = 0; i < group; ++i) second.push_back({i == 0 ? 0 : (i % 3 == 1 ? 2 : -1), i == 0});
  MovieDescription d;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), 4});
  const std::uint64_t day = 86400;
  f.headerSlots = {{day - 3 * 3600, std::uint64_t(1) << 40}};
  d.format = f;
  auto tables = [&](std::uint64_t cycles) {
    MovieTables t = movieTables(f, cycles * 25);
    t.videoTiming = VideoTimingTable({}, second, cycles * 25);
    t.perFrameTiming = true;
    d.timeCodeDuration = std::int64_t(cycles * 25 * 100);
    return t;
  };
  // A slot's bytes: its movie atom, then an open-ended media-data header.
  static const std::uint8_t openMediaData[8] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
  const auto slotBytes = [&](std::vector<AtomField>* fields) {
    std::vector<std::uint8_t> bytes = buildMovieAtom(d, tables(day), fields, sizeof openMediaData);
    bytes.insert(bytes.end(), openMediaData, openMediaData + sizeof openMediaData);
    return bytes;
  };
  const std::string source = folder + "/slot.raw", out = folder + "/slot-out.raw";
  std::vector<double> built, firstRead, written, dd, perCycle;
  std::size_t bytes = 0;
  const std::string loadBefore = bench::loadAverage();
  {
    // dd's source: the same bytes, in the page cache.
    const std::vector<std::uint8_t> slot = slotBytes(nullptr);
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(slot.data()), std::streamsize(slot.size()));
    syncFile(source);
  }
  // Before each side's clock: what is dirty on the file system goes to the disk, the removal of
  // the file before (its extents trimmed: the disk is mounted with online discard) and other
  // programs' writes among them, which the side's journal commit would otherwise carry.
  const auto settle = [&] {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::syncfs(dir);
      ::close(dir);
    }
  };
  const auto ourSlot = [&] {
    auto t0 = Clock::now();
    std::vector<AtomField> fields;
    const std::vector<std::uint8_t> slot = slotBytes(&fields);
    built.push_back(seconds(t0, Clock::now()));
    bytes = slot.size();
    t0 = Clock::now();
    const int memory = ::memfd_create("slot", MFD_CLOEXEC);
    if (memory < 0 || writeWholeAt(memory, slot.data(), slot.size(), 0) != 0) std::printf("  (memory file failed)\n");
    if (memory >= 0) ::close(memory);
    firstRead.push_back(seconds(t0, Clock::now()));
    settle();
    t0 = Clock::now();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || writeDurablyAt(fd, slot.data(), slot.size(), 0) != 0) std::printf("  (slot write failed)\n");
    if (fd >= 0) ::close(fd);
    written.push_back(seconds(t0, Clock::now()));
    std::filesystem::remove(out);
  };
  const auto ddSlot = [&] {
    settle();
    const auto t0 = Clock::now();
    if (bench::runQuietly({"dd", "if=" + source, "of=" + out, "bs=4M", "conv=fdatasync"}) != 0)
      std::printf("  (dd failed)\n");
    dd.push_back(seconds(t0, Clock::now()));
    std::filesystem::remove(out);
  };
  // The two take turns going first.
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      ourSlot();
      ddSlot();
    } else {
      ddSlot();
      ourSlot();
    }
    const auto t0 = Clock::now();
    const auto now = movieAtomFields(d, tables(day - 1));
    perCycle.push_back(seconds(t0, Clock::now()));
  }
  std::filesystem::remove(source);
  const Sample w = summary(written), copy = summary(dd);
  std::printf("header slot of the 24th hour (HDV, 16 tracks, long-GOP timing; %zu bytes with its media-data header): "
              "built in %.0f ms (its memory's first read by the kernel %.0f ms), written and made durable in %.0f ms; "
              "dd conv=fdatasync of the same bytes %.0f ms (medians of %d rounds); then each cycle: its fields "
              "measured in %.1f ms and a few hundred bytes written in place\n",
              bytes, summary(built).median * 1000, summary(firstRead).median * 1000, w.median * 1000,
              copy.median * 1000, rounds, summary(perCycle).median * 1000);
  const auto each = [](const char* who, const std::vector<double>& v) {
    std::printf("  %s, rounds:", who);
    for (double t : v) std::printf(" %.0f", t * 1000);
    std::printf(" ms\n");
  };
  each("built", built);
  each("first read by the kernel", firstRead);
  each("written and made durable", written);
  each("dd conv=fdatasync", dd);
  std::printf("  load average before: %s, after: %s\n\n", loadBefore.c_str(), bench::loadAverage().c_str());
  bench::printGoal("header slot of the 24th hour written and made durable (median of " + std::to_string(rounds) +
                       " rounds) vs dd conv=fdatasync of the same bytes",
                   bench::figure(w.median * 1000, 0, " ms"), "dd " + bench::figure(copy.median * 1000, 0, " ms"),
                   copy.median / w.median, "at least 0.9x dd", copy.median / w.median >= 0.9);
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Movie writer throughput beside ffmpeg -c copy and dd.",
                        {{"FOLDER", bench::Argument::Word, "where the files go (default: a folder in the temporary folder)"}});
  QCoreApplication app(argc, argv);
  std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string() + "/lumaphore-writer-bench";
  std::filesystem::create_directories(folder);
  const char* roundsText = std::getenv("LUMAPHORE_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 5);
  headerTimes();
  slotHeaderTimes(folder, rounds);
  // Uncompressed 1080p59.94, and the slots the recorder gives ProRes 422 HQ at 1080.
  const auto compressorMax = [](std::uint32_t codec, int w, int h) {
    return std::uint32_t(platform::media::maxCompressedSize(codec, w, h));
  };
  Case cases[] = {
      {"1080p59.94 2vuy", platform::media::fourCC("2vuy"), 1920, 1080, 1920u * 1080u * 2u, 0},
      {"1080p59.94 ProRes 422 HQ slots", platform::media::fourCC("apch"), 1920, 1080,
       videoBlockSize(platform::media::fourCC("apch"), 1920, 1080, compressorMax), 0},
  };
  for (auto& c : cases) {
    // About 1.2 GB a run, in whole seconds of frames.
    c.frames = std::max(60, int(1.2e9 / c.slotBytes / 60) * 60);
    throughput(folder, c, rounds);
  }
  if (argc <= 1) std::filesystem::remove(folder);
  return 0;
}
