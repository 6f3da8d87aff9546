// Proxy transcoding speed: frames per second of the proxy writer's decode, scale to 480 × 270 and
// ProRes 422 Proxy encode of 1920 × 1080 ProRes 422 frames, beside
//   ffmpeg -threads 1 -i hq.mov -vf scale=480:270 -c:v prores_ks -profile:v 0 -f null -
// on the same frames, in the same run. Each side runs three times alternately; the best run of
// each is printed, as wall-clock and as CPU-time frames per second.
//
// Usage: proxy_transcode_bench [frames] (default 250).
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "platform/media/descriptions.h"
#include "bench/bench_process.h"
#include "recorder/capture/proxy_movie.h"

using Clock = std::chrono::steady_clock;

namespace {

double childrenCpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::string> encodeArgs(int frames, const std::string& format, const std::string& path) {
  return {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-frames:v",
          std::to_string(frames), "-c:v", "prores_ks", "-profile:v", "2", "-f", format, path};
}

struct Figure {
  double wallFps = 0;
  double cpuFps = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 250;
  const auto folder = std::filesystem::temp_directory_path() / ("proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string movie = (folder / "hq.mov").string();
  const std::string raw = (folder / "hq.prores").string();
  // The same encoder and settings give the same frames: one copy in a movie for ffmpeg, one as
  // plain frames for the proxy writer.
  if (bench::runQuietly(encodeArgs(frames, "mov", movie)) != 0 || bench::runQuietly(encodeArgs(frames, "rawvideo", raw)) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the test movie\n");
    return 1;
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = 0; at + 8 <= all.size();) {
    const std::size_t size = std::size_t(std::uint8_t(all[at])) << 24 | std::size_t(std::uint8_t(all[at + 1])) << 16 |
                             std::size_t(std::uint8_t(all[at + 2])) << 8 | std::size_t(std::uint8_t(all[at + 3]));
    if (size < 8 || at + size > all.size()) break;
    spans.emplace_back(at, size);
    at += size;
  }
  if (int(spans.size()) != frames) {
    std::fprintf(stderr, "expected %d frames, found %zu\n", frames, spans.size());
    return 1;
  }

  platform::media::ImageDescription source;
  source.codecType = platform::media::fourCC("apcn");
  source.width = 1920;
  source.height = 1080;

  Figure ours, theirs;
  for (int round = 0; round < 3; ++round) {
    {
      const double cpu0 = childrenCpuSeconds();
      const auto t0 = Clock::now();
      const int rc = bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", movie, "-vf", "scale=480:270",
                          "-c:v", "prores_ks", "-profile:v", "0", "-f", "null", "-"});
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = childrenCpuSeconds() - cpu0;
      if (rc != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
      }
      theirs.wallFps = std::max(theirs.wallFps, frames / wall);
      theirs.cpuFps = std::max(theirs.cpuFps, frames / cpu);
    }
    {
      capture::ProxyMovie proxy(platform::media::fourCC("apco"), 1920, 1080);
      proxy.setDecoderThreads(1);
      proxy.setVideoDescriptionHandle(source.bytes());
      const double cpu0 = processCpuSeconds();
      const auto t0 = Clock::now();
      for (const auto& [at, size] : spans)
        proxy.pushFrameForDecompression(reinterpret_cast<const std::uint8_t*>(all.data()) + at, size);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = processCpuSeconds() - cpu0;
      if (proxy.proxyFramesStored() != std::uint64_t(frames) || proxy.repeatedFrames() != 0) {
        std::fprintf(stderr, "the proxy stored %llu frames (%llu repeated)\n",
                     static_cast<unsigned long long>(proxy.proxyFramesStored()),
                     static_cast<unsigned long long>(proxy.repeatedFrames()));
        return 1;
      }
      ours.wallFps = std::max(ours.wallFps, frames / wall);
      ours.cpuFps = std::max(ours.cpuFps, frames / cpu);
    }
  }
  std::filesystem::remove_all(folder);

  std::printf("proxy transcode, %d frames of 1920x1080 ProRes 422 to 480x270 ProRes 422 Proxy (best of 3)\n", frames);
  std::printf("  %-34s %8.1f frames/s wall %8.1f frames/s CPU\n", "ours (ProxyMovie, one thread)", ours.wallFps,
              ours.cpuFps);
  std::printf("  %-34s %8.1f frames/s wall %8.1f frames/s CPU\n", "ffmpeg -threads 1 … prores_ks", theirs.wallFps,
              theirs.cpuFps);
  std::printf("  ours / ffmpeg: %.2f wall, %.2f CPU (target: at least 0.90)\n", ours.wallFps / theirs.wallFps,
              ours.cpuFps / theirs.cpuFps);
  return 0;
}
