// Proxy transcoding speed: the proxy writer's decode, scale to 480 × 270 and ProRes 422 Proxy
// encode of noisy 1920 × 1080 frames (ProRes 4444, ProRes 422 HQ and long-GOP MPEG-2 4:2:2),
// beside ffmpeg doing the same transcode of the same frames to the same 4:2:2 proxy:
//   ffmpeg -i source.mov -vf scale=480:270:flags=bicubic -pix_fmt yuv422p10le -c:v prores_ks -profile:v 0 -f null -
// and again encoding as ours does: `-q:v N`, N the quantiser our encoders ended on (ours
// encodes each frame at one quantiser chosen from the frames before it, while prores_ks on its
// own searches a quantiser for every slice), and for MPEG-2 `-lowres 1` before the input (ours
// decodes MPEG-2 at half size, then scales). Ours decodes ProRes at the proxy's quarter size,
// which FFmpeg's ProRes decoder cannot (it decodes whole, the only way it has, 16 times the
// pixels): ours also runs decoding ProRes whole, the same work as ffmpeg's, and that run is the
// one the goal judges; the quarter-size run is printed as headroom.
// Both sides read the frames from the same file (in the page cache) in blocks while they
// transcode (ours cut into frames looking at each byte once, as ffmpeg's demuxer does), scale
// bicubic to the encoder's pixel format, and run on the same cores (the first `cores` cores the
// process may use, default 2 and 4) with the threads they choose by default; at the same
// quantiser, ffmpeg transcoding MPEG-2 decodes, scales and encodes with as many threads as ours
// transcodes with.
// ffmpeg's start-up, probing and first frame are left out: its time is that of a run of all
// frames less that of a run of one frame. Rounds alternate between the sides; min and median
// of frames per second (wall clock) are printed with their ratio, the CPU time per frame, the
// cores busy (CPU time over wall time; below the cores given when other processes took them),
// and the load average. One GOAL row per source and core count, on matched work: ours at least
// as many frames a second as ffmpeg at the same quantiser (ProRes decoded whole on both sides;
// MPEG-2 at half size on both, ours as the recorder runs it and ffmpeg with -lowres 1); for
// MPEG-2 a second one: ours at most ffmpeg's CPU time per frame on that work.
//
// Usage: proxy_transcode_bench [frames] [rounds] [cores…] (default 180 frames, 7 rounds, 2 and 4 cores);
// PROXY_BENCH_SOURCE=code (ap4h, apch, xd5b) measures that source alone.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/capture/bench_figures.h"
#include "platform/media/descriptions.h"
#include "recorder/capture/proxy/proxy_transcoder.h"

using Clock = std::chrono::steady_clock;
namespace media = platform::media;

namespace {

// Frames of the one second of noisy pictures that a ProRes source repeats.
constexpr int kLoopFrames = 60;

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Source {
  const char* name;
  const char* code;
  std::vector<std::string> encoder;  // ffmpeg's options making the frames
  const char* format;                // ffmpeg's format of the plain frames
};

// Noisy moving pictures, as a camera with gain gives them.
std::vector<std::string> encodeArgs(const Source& s, int frames, const std::string& path) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=s=1920x1080:r=60000/1001,noise=alls=60:allf=t", "-frames:v",
                                   std::to_string(frames)};
  args.insert(args.end(), s.encoder.begin(), s.encoder.end());
  args.push_back(path);
  return args;
}

// quantiser 0: prores_ks's own rate control; halfSize: the decoder's own half-size decoding;
// threads > 0: the decoder, the scaler and the encoder each that many threads (0: ffmpeg's choice).
std::vector<std::string> transcodeArgs(const std::string& movie, int frames, int quantiser, bool halfSize = false,
                                       int threads = 0) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin"};
  const std::vector<std::string> threading = {"-threads", std::to_string(threads)};
  if (threads > 0) args.insert(args.end(), {"-filter_threads", std::to_string(threads)});
  if (threads > 0) args.insert(args.end(), threading.begin(), threading.end());
  if (halfSize) args.insert(args.end(), {"-lowres", "1"});
  args.insert(args.end(), {"-i", movie, "-frames:v", std::to_string(frames),
                                   "-vf", "scale=480:270:flags=bicubic", "-pix_fmt", "yuv422p10le", "-c:v",
                                   "prores_ks", "-profile:v", "0"});
  if (threads > 0) args.insert(args.end(), threading.begin(), threading.end());
  if (quantiser > 0) args.insert(args.end(), {"-q:v", std::to_string(quantiser)});
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

std::size_t be32(const std::string& all, std::size_t at) {
  return std::size_t(std::uint8_t(all[at])) << 24 | std::size_t(std::uint8_t(all[at + 1])) << 16 |
         std::size_t(std::uint8_t(all[at + 2])) << 8 | std::size_t(std::uint8_t(all[at + 3]));
}

// Plain ProRes frames one after the other, each starting with its own size.
std::vector<std::pair<std::size_t, std::size_t>> proResFramesOf(const std::string& all) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t at = 0; at + 8 <= all.size();) {
    const std::size_t size = be32(all, at);
    if (size < 8 || at + size > all.size()) break;
    spans.emplace_back(at, size);
    at += size;
  }
  return spans;
}

// The next MPEG-2 start code (00 00 01 and its code byte) that begins at `from` or later and
// ends within `bytes`; npos when there is none yet.
std::size_t startCodeAt(const std::string& bytes, std::size_t from) {
  for (std::size_t at = from + 2; at + 1 < bytes.size(); ++at) {
    const void* one = std::memchr(bytes.data() + at, 1, bytes.size() - 1 - at);
    if (!one) break;
    at = std::size_t(static_cast<const char*>(one) - bytes.data());
    if (bytes[at - 1] == 0 && bytes[at - 2] == 0) return at - 2;
  }
  return std::string::npos;
}

// Cuts an MPEG-2 elementary stream into its pictures as its bytes come: each frame from the
// sequence, group or picture header that follows the previous picture up to the next such
// header. Each byte is looked at once (as a demuxer's parser does), so that cutting costs the
// side fed by it no more than ffmpeg's demuxing costs ffmpeg.
class MPEG2Cutter {
 public:
  // Takes the frames whose end is known out of `pending` (the bytes read and not yet handed on)
  // and hands them to `push`; at the end, the last frame too.
  template <class Push>
  int cut(std::string& pending, bool end, Push push) {
    int cut = 0;
    for (std::size_t at = startCodeAt(pending, scanned_); at != std::string::npos; at = startCodeAt(pending, at + 1)) {
      const auto code = std::uint8_t(pending[at + 3]);
      if (code != 0xB3 && code != 0xB8 && code != 0x00) continue;
      if (picture_) {
        push(reinterpret_cast<const std::uint8_t*>(pending.data()) + start_, at - start_);
        ++cut;
        start_ = at;
        picture_ = false;
      }
      picture_ = picture_ || code == 0x00;
    }
    if (end && picture_) {
      push(reinterpret_cast<const std::uint8_t*>(pending.data()) + start_, pending.size() - start_);
      ++cut;
      start_ = pending.size();
    }
    // A start code may begin in the last three bytes and end in the next block.
    scanned_ = pending.size() < 3 ? 0 : pending.size() - 3;
    pending.erase(0, start_);
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
    return cut;
  }

 private:
  std::size_t start_ = 0;    // where the frame being cut begins in `pending`
  std::size_t scanned_ = 0;  // where the search for the next start code goes on
  bool picture_ = false;     // whether that frame holds its picture header yet
};

// The memory the frames are read into, made once for all rounds: ffmpeg's reading buffers are
// made in its start-up, which its row leaves out, and the recorder's frames come from a ring
// made before the take.
struct ReadBuffers {
  std::vector<char> block = std::vector<char>(std::size_t(1) << 20);
  std::string pending;
};

// Hands each frame of the file to `push` as soon as its last byte is read: the file is read in
// blocks of 1 MiB, as ffmpeg reads its input, so that reading and transcoding overlap on both
// sides. The number of frames handed on.
template <class Push>
int feedFrames(const std::string& path, bool proRes, ReadBuffers& buffers, Push push) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char>& block = buffers.block;
  std::string& pending = buffers.pending;
  pending.clear();
  MPEG2Cutter mpeg2;
  int fed = 0;
  for (bool end = false; !end;) {
    in.read(block.data(), std::streamsize(block.size()));
    const auto got = std::size_t(in.gcount());
    end = got < block.size();
    pending.append(block.data(), got);
    if (!proRes) {
      fed += mpeg2.cut(pending, end, push);
      continue;
    }
    std::size_t used = 0;
    for (const auto& [at, size] : proResFramesOf(pending)) {
      push(reinterpret_cast<const std::uint8_t*>(pending.data()) + at, size);
      used = at + size;
      ++fed;
    }
    pending.erase(0, used);
  }
  return fed;
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Proxy transcoding speed beside ffmpeg.",
                        {{"FRAMES", bench::Argument::Number, "frames a source (default 180)"},
                         {"ROUNDS", bench::Argument::Number, "alternating rounds (default 7)"},
                         {"CORES", bench::Argument::Number, "a core count to measure (default: 2 and 4)"}}, true);
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 180;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<int> coreCounts;
  for (int i = 3; i < argc; ++i) coreCounts.push_back(std::max(1, std::atoi(argv[i])));
  if (coreCounts.empty()) coreCounts = {2, 4};
  const auto folder = std::filesystem::path("/dev/shm") / ("proxy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const Source sources[] = {
      {"ProRes 4444", "ap4h", {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuv444p10le"}, "rawvideo"},
      {"ProRes 422 HQ", "apch", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}, "rawvideo"},
      // XDCAM HD422-like: long GOP with B-frames, 50 Mb/s.
      {"MPEG-2 4:2:2 long GOP", "xd5b",
       {"-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-b:v", "50M", "-maxrate", "50M", "-bufsize", "3840k", "-g", "15",
        "-bf", "2"},
       "mpeg2video"},
  };
  // The sources are made first, on every core: a movie for ffmpeg, and its very frames copied out
  // of it as plain frames for the proxy writer. prores_ks takes seconds a frame over noise: a
  // ProRes source is one second of frames played over and over (as the engine's noisy test
  // pattern is), which costs each decoder the same as new frames would.
  const char* only = std::getenv("PROXY_BENCH_SOURCE");
  auto skipped = [&](const Source& s) { return only && *only && std::string(only) != s.code; };
  for (const auto& s : sources) {
    if (skipped(s)) continue;
    const std::string base = (folder / s.code).string();
    const bool loop = std::string(s.format) == "rawvideo" && frames > kLoopFrames;
    const bool made =
        loop ? bench::runQuietly(encodeArgs(s, kLoopFrames, base + "-second.mov")) == 0 &&
                   bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-stream_loop", "-1", "-i",
                                      base + "-second.mov", "-frames:v", std::to_string(frames), "-c", "copy",
                                      base + ".mov"}) == 0
             : bench::runQuietly(encodeArgs(s, frames, base + ".mov")) == 0;
    if (!made ||
        bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", base + ".mov", "-map", "0:v:0", "-c",
                           "copy", "-f", s.format, base + ".frames"}) != 0) {
      std::fprintf(stderr, "ffmpeg could not make the source\n");
      return 1;
    }
  }
  int status = 0;
  for (const int cores : coreCounts) {
    if (!bench::restrictToCores(cores)) {
      std::printf("proxy transcode on %d cores: this machine has fewer\n", cores);
      continue;
    }
    for (const auto& s : sources) {
      if (skipped(s)) continue;
      const std::string movie = (folder / s.code).string() + ".mov", raw = (folder / s.code).string() + ".frames";
      media::ImageDescription description;
      description.codecType = media::fourCC(reinterpret_cast<const char(&)[5]>(*s.code));
      description.width = 1920;
      description.height = 1080;
      const bool proRes = std::string(s.format) == "rawvideo";

      // frames/s, ms CPU/frame and cores busy of each side: ours (as the recorder runs it, and
      // decoding whole), ffmpeg, ffmpeg doing our work.
      struct Side {
        bench::Rounds fps, cpu, busy;
        void add(double wall, double cpuSeconds, int n) {
          fps.add(n / std::max(1e-6, wall));
          cpu.add(cpuSeconds * 1000.0 / n);
          busy.add(cpuSeconds / std::max(1e-6, wall));
        }
      } ours, oursWhole, theirs, theirsAtOurs;
      int threads = 0, quantiser = 0, quantiserWhole = 0;
      // ffmpeg: all frames, less one frame (start-up, probing, the first frame).
      auto runFfmpeg = [&](Side& side, int q, bool halfSize, int ffmpegThreads) {
        double cpuAll = 0, cpuOne = 0;
        auto t0 = Clock::now();
        const int rcOne = bench::runQuietly(transcodeArgs(movie, 1, q, halfSize, ffmpegThreads), &cpuOne);
        const double wallOne = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        const int rcAll = bench::runQuietly(transcodeArgs(movie, frames, q, halfSize, ffmpegThreads), &cpuAll);
        const double wallAll = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rcOne != 0 || rcAll != 0) return false;
        side.add(wallAll - wallOne, std::max(0.0, cpuAll - cpuOne), frames - 1);
        return true;
      };
      // Ours as the recorder runs it decodes ProRes at the proxy's quarter size, which ffmpeg's
      // ProRes decoder cannot: for the matched work ours also runs decoding whole. MPEG-2 ours
      // decodes at half size, and so does ffmpeg (-lowres 1) in the matched run.
      ReadBuffers read;
      auto runOurs = [&](Side& side, bool reduced) {
        capture::ProxyTranscoder proxy(media::fourCC("apco"), 1920, 1080);
        proxy.setSourceDescription(description.bytes());
        proxy.setReducedDecoding(reduced);
        const double cpu0 = processCpuSeconds();
        const auto t0 = Clock::now();
        const int fed = feedFrames(raw, proRes, read, [&](const std::uint8_t* bytes, std::size_t size) {
          proxy.pushFrameForDecompression(bytes, size);
        });
        proxy.finishFrames();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = processCpuSeconds() - cpu0;
        threads = proxy.encodingThreads();
        (reduced ? quantiser : quantiserWhole) = proxy.encodingQuantiser();
        if (fed != frames || proxy.proxyFramesStored() != std::uint64_t(frames) || proxy.repeatedFrames() != 0) {
          std::fprintf(stderr, "the proxy stored %llu of %d frames (%llu repeated)\n",
                       static_cast<unsigned long long>(proxy.proxyFramesStored()), frames,
                       static_cast<unsigned long long>(proxy.repeatedFrames()));
          status = 1;
        }
        side.add(wall, cpu, frames);
      };
      for (int round = 0; round < rounds; ++round) {
        runOurs(ours, true);
        if (proRes) runOurs(oursWhole, false);
        // MPEG-2 at the same quantiser: ffmpeg with as many threads as ours transcodes with.
        if (!runFfmpeg(theirs, 0, false, 0) ||
            (quantiser > 0 && !runFfmpeg(theirsAtOurs, quantiser, !proRes, proRes ? 0 : threads))) {
          std::fprintf(stderr, "ffmpeg failed\n");
          return 1;
        }
      }
      auto print = [](const std::string& name, const Side& side) {
        std::printf("  %-48s min %6.1f median %6.1f frames/s  %6.2f ms CPU/frame  %4.2f cores busy\n", name.c_str(),
                    side.fps.min(), side.fps.median(), side.cpu.median(), side.busy.median());
      };
      std::printf("proxy transcode, %d cores: %d noisy 1920x1080 %s frames to 480x270 ProRes 422 Proxy, %d rounds\n",
                  cores, frames, s.name, rounds);
      print("ours (ProxyTranscoder, " + std::to_string(threads) + " threads, quantiser " + std::to_string(quantiser) +
                (proRes ? ", quarter-size decoding)" : ", half-size decoding)"),
            ours);
      if (proRes) print("ours decoding whole (quantiser " + std::to_string(quantiserWhole) + ")", oursWhole);
      print("ffmpeg … scale … prores_ks (its own rate)", theirs);
      std::printf("  ours / ffmpeg: %.2f min, %.2f median (real time at 59.94 needs 59.94 frames/s)\n",
                  ours.fps.min() / theirs.fps.min(), ours.fps.median() / theirs.fps.median());
      // The same quantiser: ours as the recorder runs it, and for ProRes ours decoding whole too
      // (the same decoder as ffmpeg's).
      if (theirsAtOurs.fps.median() > 0) {
        print("ffmpeg " + std::string(proRes ? "" : "-lowres 1 -threads " + std::to_string(threads) + " ") +
                  "… prores_ks -q:v " + std::to_string(quantiser) + " (our quantiser)",
              theirsAtOurs);
        if (proRes) {
          std::printf("  ours decoding whole / ffmpeg at the same quantiser (matched work): %.2f min, %.2f median\n",
                      oursWhole.fps.min() / theirsAtOurs.fps.min(), oursWhole.fps.median() / theirsAtOurs.fps.median());
          std::printf("  headroom, ours at quarter size / ffmpeg decoding whole at the same quantiser (16x fewer "
                      "pixels decoded, not matched work): %.2f min, %.2f median\n",
                      ours.fps.min() / theirsAtOurs.fps.min(), ours.fps.median() / theirsAtOurs.fps.median());
        } else {
          std::printf("  ours / ffmpeg at the same quantiser: %.2f min, %.2f median; CPU per frame %.2f\n",
                      ours.fps.min() / theirsAtOurs.fps.min(), ours.fps.median() / theirsAtOurs.fps.median(),
                      ours.cpu.median() / theirsAtOurs.cpu.median());
        }
      }
      std::printf("  load average %s\n", bench::loadAverage().c_str());
      // The goal compares ours doing ffmpeg's work with ffmpeg encoding at the quantiser ours
      // used (prores_ks's own rate control searches several quantisers a slice, which makes it
      // slower than the encoding ours does): for ProRes ours decoding whole, as ffmpeg's decoder
      // does; for MPEG-2 ours as the recorder runs it, both at half size. Without a quantiser of
      // ours (no frame encoded) there is nothing to compare.
      const Side& judged = proRes ? oursWhole : ours;
      const double matched = theirsAtOurs.fps.median();
      const double ratio = matched > 0 ? judged.fps.median() / matched : 0.0;
      bench::printGoal(std::string("proxy transcode throughput at ffmpeg's quantiser (") + s.name + ", " +
                           std::to_string(cores) + " cores" +
                           (proRes ? ", decoding whole on both sides" : ", half-size decoding on both sides") + ")",
                       bench::figure(judged.fps.median(), 1, " frames/s"),
                       "ffmpeg -q:v " + std::to_string(quantiser) + " " + bench::figure(matched, 1, " frames/s"), ratio,
                       "at least 1.0", matched > 0 && ratio >= 1.0);
      // MPEG-2 keeps up only with CPU to spare: ours spends no more CPU on a frame than ffmpeg
      // doing the same work with as many threads. (ProRes decoding whole is a figure for the
      // throughput goal only; the recorder decodes it at quarter size.)
      if (!proRes) {
        const double theirCpu = theirsAtOurs.cpu.median();
        const double cpuRatio = theirCpu > 0 ? ours.cpu.median() / theirCpu : 0.0;
        bench::printGoal(std::string("proxy transcode CPU per frame at ffmpeg's quantiser (") + s.name + ", " +
                             std::to_string(cores) + " cores, half-size decoding and " + std::to_string(threads) +
                             " threads on both sides)",
                         bench::figure(ours.cpu.median(), 2, " ms"),
                         "ffmpeg -q:v " + std::to_string(quantiser) + " " + bench::figure(theirCpu, 2, " ms"), cpuRatio,
                         "at most 1.0", theirCpu > 0 && cpuRatio <= 1.0);
      }
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
