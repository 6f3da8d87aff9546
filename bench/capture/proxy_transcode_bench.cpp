// Proxy transcoding speed: the proxy writer's decode, scale to 480 × 270 and ProRes 422 Proxy
// encode of noisy 1920 × 1080 frames (ProRes 4444 and ProRes 422 HQ), beside ffmpeg doing the
// same transcode of the same frames:
//   ffmpeg -i source.mov -vf scale=480:270:flags=bicubic -c:v prores_ks -profile:v 0 -f null -
// Both sides read the frames from the same file (in the page cache), decode in the source's
// pixel format, scale bicubic to the encoder's pixel format, and use the threads they choose by
// default on the same cores (the first `cores` cores the process may use, default 2 and 4).
// ffmpeg's start-up, probing and first frame are left out: its time is that of a run of all
// frames less that of a run of one frame. Rounds alternate between the sides; min and median
// of frames per second (wall clock) are printed with their ratio, the CPU time per frame, and
// the load average. Real time at 59.94 frames a second needs 59.94 frames/s.
//
// Usage: proxy_transcode_bench [frames] [rounds] (default 180 frames, 5 rounds).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bench/bench_process.h"
#include "bench/capture/bench_figures.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/proxy_movie.h"

using Clock = std::chrono::steady_clock;
namespace media = platform::media;

namespace {

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Source {
  const char* name;
  const char* code;
  const char* profile;
  const char* pixels;
};

// Noisy moving pictures, as a camera with gain gives them.
std::vector<std::string> encodeArgs(const Source& s, int frames, const std::string& format, const std::string& path) {
  return {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
          "testsrc2=s=1920x1080:r=60000/1001,noise=alls=60:allf=t", "-frames:v", std::to_string(frames), "-c:v",
          "prores_ks", "-profile:v", s.profile, "-pix_fmt", s.pixels, "-f", format, path};
}

std::vector<std::string> transcodeArgs(const std::string& movie, int frames) {
  return {"ffmpeg", "-v", "error", "-nostdin", "-i", movie, "-frames:v", std::to_string(frames), "-vf",
          "scale=480:270:flags=bicubic", "-c:v", "prores_ks", "-profile:v", "0", "-f", "null", "-"};
}

// Plain ProRes frames one after the other, each starting with its own size.
std::vector<std::pair<std::size_t, std::size_t>> framesOf(const std::string& all) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = 0; at + 8 <= all.size();) {
    const std::size_t size = std::size_t(std::uint8_t(all[at])) << 24 | std::size_t(std::uint8_t(all[at + 1])) << 16 |
                             std::size_t(std::uint8_t(all[at + 2])) << 8 | std::size_t(std::uint8_t(all[at + 3]));
    if (size < 8 || at + size > all.size()) break;
    spans.emplace_back(at, size);
    at += size;
  }
  return spans;
}

// The whole file in one read, as ffmpeg reads its input in large blocks.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all(std::filesystem::file_size(path), '\0');
  in.read(all.data(), std::streamsize(all.size()));
  all.resize(std::size_t(in.gcount()));
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 180;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const auto folder = std::filesystem::path("/dev/shm") / ("proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const Source sources[] = {{"ProRes 4444", "ap4h", "4", "yuv444p10le"}, {"ProRes 422 HQ", "apch", "3", "yuv422p10le"}};
  // The sources are made first, on every core: the same encoder and settings give the same frames,
  // one copy in a movie for ffmpeg, one as plain frames for the proxy writer.
  for (const auto& s : sources) {
    const std::string base = (folder / s.code).string();
    if (bench::runQuietly(encodeArgs(s, frames, "mov", base + ".mov")) != 0 ||
        bench::runQuietly(encodeArgs(s, frames, "rawvideo", base + ".prores")) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the source\n");
      return 1;
    }
  }
  int status = 0;
  for (const int cores : {2, 4}) {
    if (!bench::restrictToCores(cores)) {
      std::printf("proxy transcode on %d cores: this machine has fewer\n", cores);
      continue;
    }
    for (const auto& s : sources) {
      const std::string movie = (folder / s.code).string() + ".mov", raw = (folder / s.code).string() + ".prores";
      media::ImageDescription description;
      description.codecType = media::fourCC(reinterpret_cast<const char(&)[5]>(*s.code));
      description.width = 1920;
      description.height = 1080;

      bench::Rounds ourFps, theirFps, ourCpu, theirCpu;
      int threads = 0;
      for (int round = 0; round < rounds; ++round) {
        {
          // ffmpeg: all frames, less one frame (start-up, probing, the first frame).
          double cpuAll = 0, cpuOne = 0;
          auto t0 = Clock::now();
          const int rcOne = bench::runQuietly(transcodeArgs(movie, 1), &cpuOne);
          const double wallOne = std::chrono::duration<double>(Clock::now() - t0).count();
          t0 = Clock::now();
          const int rcAll = bench::runQuietly(transcodeArgs(movie, frames), &cpuAll);
          const double wallAll = std::chrono::duration<double>(Clock::now() - t0).count();
          if (rcOne != 0 || rcAll != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            return 1;
          }
          theirFps.add((frames - 1) / std::max(1e-6, wallAll - wallOne));
          theirCpu.add(std::max(0.0, cpuAll - cpuOne) * 1000.0 / (frames - 1));
        }
        {
          capture::ProxyMovie proxy(media::fourCC("apco"), 1920, 1080);
          proxy.setVideoDescriptionHandle(description.bytes());
          const double cpu0 = processCpuSeconds();
          const auto t0 = Clock::now();
          const std::string all = readAll(raw);
          const auto spans = framesOf(all);
          for (const auto& [at, size] : spans)
            proxy.pushFrameForDecompression(reinterpret_cast<const std::uint8_t*>(all.data()) + at, size);
          proxy.finishFrames();
          const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
          const double cpu = processCpuSeconds() - cpu0;
          threads = proxy.encodingThreads();
          if (int(spans.size()) != frames || proxy.proxyFramesStored() != std::uint64_t(frames) ||
              proxy.repeatedFrames() != 0) {
            std::fprintf(stderr, "the proxy stored %llu of %d frames (%llu repeated)\n",
                         static_cast<unsigned long long>(proxy.proxyFramesStored()), frames,
                         static_cast<unsigned long long>(proxy.repeatedFrames()));
            status = 1;
          }
          ourFps.add(frames / wall);
          ourCpu.add(cpu * 1000.0 / frames);
        }
      }
      std::printf("proxy transcode, %d cores: %d noisy 1920x1080 %s frames to 480x270 ProRes 422 Proxy, %d rounds\n",
                  cores, frames, s.name, rounds);
      std::printf("  %-44s min %6.1f median %6.1f frames/s  %6.2f ms CPU/frame\n",
                  ("ours (ProxyMovie, " + std::to_string(threads) + " encoding threads)").c_str(), ourFps.min(),
                  ourFps.median(), ourCpu.median());
      std::printf("  %-44s min %6.1f median %6.1f frames/s  %6.2f ms CPU/frame\n", "ffmpeg -i … scale … prores_ks",
                  theirFps.min(), theirFps.median(), theirCpu.median());
      std::printf("  ours / ffmpeg: %.2f min, %.2f median (real time at 59.94 needs 59.94 frames/s)\n",
                  ourFps.min() / theirFps.min(), ourFps.median() / theirFps.median());
      std::printf("  load average %s\n", bench::loadAverage().c_str());
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
