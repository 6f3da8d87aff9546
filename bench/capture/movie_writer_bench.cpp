// Movie writer throughput from the rings to disk beside `ffmpeg -c copy` into a .mov and `dd` of
// the same bytes, the largest reader lag in the ring with four writers at once, and the time to
// build the header of a six-hour recording with sixteen audio tracks.
//
// Usage: movie_writer_bench [folder] (default: a temporary folder; needs a few GB free).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "platform/media/descriptions.h"
#include "bench/bench_process.h"
#include "recorder/capture/movie_atoms.h"
#include "recorder/capture/new_quicktime_movie.h"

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

struct Result {
  double seconds = 0;
  std::uint64_t maxLag = 0;
};

// Feeds `frames` frames (and two stereo tracks) through the rings into `writers` movie files.
Result writeMovies(const std::string& folder, int width, int height, int frames, int writers) {
  const std::uint32_t frameBytes = std::uint32_t(width) * std::uint32_t(height) * 2;
  CircularVideoBuffer video;
  video.allocateBuffersWithVideoFrameSize(frameBytes, 120);
  std::array<std::unique_ptr<CircularAudioBuffer>, CircularAudioBuffer::kTrackCount> audio;
  std::array<CircularAudioBuffer*, CircularAudioBuffer::kTrackCount> rings{};
  for (int t = 0; t < 2; ++t) {
    audio[t] = std::make_unique<CircularAudioBuffer>();
    audio[t]->allocateBuffers(4, 48000, 30, t, 1.0);
    rings[t] = audio[t].get();
  }
  platform::media::ImageDescription image;
  image.codecType = platform::media::fourCC("2vuy");
  image.width = std::int16_t(width);
  image.height = std::int16_t(height);
  std::vector<std::unique_ptr<NewQuickTimeMovie>> movies;
  for (int i = 0; i < writers; ++i) {
    const std::string path = folder + "/ours-" + std::to_string(i) + ".mov";
    NewQuickTimeMovie::reserveMovieFile(path);
    auto m = std::make_unique<NewQuickTimeMovie>();
    m->setRings(&video, rings);
    m->setFrameRate(25);
    m->setVideoTimeScale(2500);
    m->setVideoFrameDuration(100);
    m->setVideoResolution(float(width), float(height));
    m->setVideoFrameSizeInBytes(frameBytes);
    m->setVideoDescriptionHandle(image.bytes());
    m->setAudioTracksCount(2);
    for (int t = 0; t < 2; ++t)
      m->setAudioDescriptionHandle(platform::media::SoundDescription::linearPCM(48000, 2, 16, 0).bytes(), t);
    m->setMovieDuration(frames / 25.0);
    m->setMovieFilePath(path);
    m->setStartTimeCode(TimeCodeRecord({1, 0, 0, 0}));
    m->createMovieHeader();
    movies.push_back(std::move(m));
  }
  std::vector<std::uint8_t> frame(frameBytes);
  std::vector<std::uint8_t> pcm(1920 * 4, 1);
  Result result;
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::memset(frame.data(), i & 0xFF, std::min<std::size_t>(frame.size(), 4096));
    for (auto& m : movies) {
      while (video.storedFrames() - m->recordedFrames() > 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
      result.maxLag = std::max(result.maxLag, video.storedFrames() - m->recordedFrames());
    }
    video.addVideoFrame(frame.data(), frameBytes);
    for (int t = 0; t < 2; ++t) audio[t]->addAudioSamples(pcm.data(), std::uint32_t(pcm.size()), 1920);
  }
  for (auto& m : movies) {
    m->setMovieDuration(frames / 25.0);
    m->createMovieHeader();
    m->stopBuildingMovie();
    m->waitUntilDone();
  }
  for (int i = 0; i < writers; ++i) syncFile(folder + "/ours-" + std::to_string(i) + ".mov");
  result.seconds = seconds(start, Clock::now());
  for (int i = 0; i < writers; ++i) std::filesystem::remove(folder + "/ours-" + std::to_string(i) + ".mov");
  return result;
}

void throughput(const std::string& folder, const char* name, int width, int height, int frames) {
  const double bytes = double(width) * height * 2 * frames;

  // The same frames as one raw file for the outside tools.
  const std::string raw = folder + "/frames.raw";
  {
    std::vector<std::uint8_t> frame(std::size_t(width) * height * 2);
    FILE* f = std::fopen(raw.c_str(), "wb");
    for (int i = 0; i < frames; ++i) {
      std::memset(frame.data(), i & 0xFF, std::min<std::size_t>(frame.size(), 4096));
      std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
    syncFile(raw);
  }
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Three rounds, each tool in turn, best of each: on a shared machine the others' load then
  // weighs on all three alike.
  double ours = 1e9, ffmpeg = 1e9, dd = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, writeMovies(folder, width, height, frames, 1).seconds);
    auto t0 = Clock::now();
    bench::runQuietly({"ffmpeg", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "uyvy422", "-s", size, "-r", "25", "-i", raw,
         "-c", "copy", folder + "/ffmpeg.mov"});
    syncFile(folder + "/ffmpeg.mov");
    ffmpeg = std::min(ffmpeg, seconds(t0, Clock::now()));
    std::filesystem::remove(folder + "/ffmpeg.mov");
    t0 = Clock::now();
    bench::runQuietly({"dd", "if=" + raw, "of=" + folder + "/dd.raw", "bs=4M", "conv=fdatasync"});
    dd = std::min(dd, seconds(t0, Clock::now()));
    std::filesystem::remove(folder + "/dd.raw");
  }
  std::filesystem::remove(raw);

  const Result four = writeMovies(folder, width, height, frames, 4);
  std::printf("%-28s ours %8.1f MB/s   ffmpeg -c copy %8.1f MB/s   dd %8.1f MB/s   (ours/dd %.0f %%, best of 3)\n",
              name, bytes / ours / 1e6, bytes / ffmpeg / 1e6, bytes / dd / 1e6, 100.0 * dd / ours);
  std::printf("%-28s four writers at once: %8.1f MB/s each, largest reader lag %llu of 120 frames\n", "",
              bytes / four.seconds / 1e6, static_cast<unsigned long long>(four.maxLag));
}

void headerBuild() {
  MovieLayoutFormat f;
  f.videoTimeScale = 2500;
  f.videoFrameDuration = 100;
  f.videoFrameSize = 900000;
  f.pattern = *chunkPattern(25, f.videoFrameSize);
  f.audio.assign(16, AudioTrackFormat{48000, 6});
  MovieDescription d;
  d.format = f;
  d.videoDescription = platform::media::ImageDescription{}.bytes();
  d.audio.assign(16, MovieAudioTrack{48000, platform::media::SoundDescription::linearPCM(48000, 2, 24, 0).bytes(), 6});
  double best = 1e9, first = 0;
  std::size_t size = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const auto tables = movieTables(f, framesInDuration(f, 6 * 3600.0));
    auto moov = buildMovieAtom(d, tables);
    size = moov.size();
    const auto area = buildMovieHeaderArea(std::move(moov), tables.theoreticalFileSize, MediaDataHeaderForm::Closed, 0);
    best = std::min(best, seconds(t0, Clock::now()));
    if (i == 0) first = best;
  }
  std::printf("header for 6 h, 16 tracks: first %.1f ms, best %.1f ms (movie atom %zu bytes; target below 50 ms)\n",
              first * 1000, best * 1000, size);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string() + "/lumaphore-writer-bench";
  std::filesystem::create_directories(folder);
  headerBuild();
  throughput(folder, "1080p 2vuy (4,147,200 B)", 1920, 1080, 150);
  throughput(folder, "ProRes-sized (1,105,920 B)", 960, 576, 400);
  return 0;
}
