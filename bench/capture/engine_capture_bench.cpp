// Sustained capture through the whole engine in real time: the noisy 1920 × 1080 ProRes 422 HQ
// test pattern at 59.94 frames a second with two audio tracks, recorded to two full-quality
// movies, a proxy ('apco', 480 × 270) and two reference movies, on 2 cores (as taskset gives
// them) shared with four busy loops (a loaded machine), into a tmpfs folder. Prints the frames
// stored and dropped, the frames the proxy repeated (none means it kept real time), each movie's
// bytes per frame beside its profile's published data rate at that size and rate (a figure; the
// slots are fixed so that the header can be written ahead, and slot_quality_bench measures the
// pictures they hold), and the process CPU per frame.
//
// Beside it, ffmpeg does the same work in real time on the same cores beside the same busy
// loops: it reads the same frames and audio (a second of the recorded movie, looped), writes two
// copies of them into two movies in the same folder and transcodes the proxy with the same
// scaling and encoder:
//   ffmpeg -re -stream_loop -1 -i loop.mov -t S -map 0 -c copy a.mov -t S -map 0 -c copy b.mov
//          -t S -map 0 -vf scale=480:270:flags=bicubic -c:v prores_ks -profile:v 0 -c:a copy proxy.mov
// and the frames each of its movies holds and its wall time against the take's are printed.
// Reference movies hold no media and have no counterpart. Load average printed, and one GOAL row
// for each goal: no dropped frame, and a proxy that repeats no frame (it kept real time).
//
// Usage: engine_capture_bench [seconds] [folder] [cores] [busy loops] (default 60 s in a new
// folder under /dev/shm on 2 cores beside 4 busy loops; about 4 GB of memory a minute for each
// full-quality movie, removed at the end; a shorter take when the memory is not there).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "bench/bench_process.h"
#include "bench/capture/bench_engine.h"
#include "bench/capture/bench_figures.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/proxy_movie.h"
#include "recorder/capture/seq_grab.h"

using namespace capture;
namespace media = platform::media;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Problems the engine logged during the run, printed after the figures: the first 20 different
// lines, each with the times it was written.
struct ProblemLog : platform::LogSink {
  void write(std::string_view message, bool problem) override {
    if (!problem && message.find("Dropped") == std::string_view::npos &&
        message.find("underrun") == std::string_view::npos && message.find("Proxy repeated") == std::string_view::npos)
      return;
    std::lock_guard lock(mutex);
    const auto same = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == message; });
    if (same != lines.end()) ++same->second;
    else if (lines.size() < 20) lines.emplace_back(message, 1);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> lines;
};

struct Controller : SeqGrab_Controller {
  void stopButtonPushed(SeqGrab* sender) override {
    sender->setMovieDuration(sender->videoChannel()->recordedSeconds());
    sender->stopRecording();
  }
};

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::string readCommand(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

double videoFrames(const std::string& path) {
  return std::atof(readCommand("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                               "stream=nb_read_packets -of csv=p=0 " + quoted(path)).c_str());
}

// Busy loops on the cores this process may use (they inherit its affinity), from start() until
// stop() or the end of the object.
class BusyLoops {
 public:
  ~BusyLoops() { stop(); }
  void start(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0)
        for (volatile std::uint64_t n = 0;; n = n + 1) {
        }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  void stop() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

double availableMemoryBytes() {
  std::ifstream in("/proc/meminfo");
  for (std::string key; in >> key;) {
    double kib = 0;
    in >> kib;
    if (key == "MemAvailable:") return kib * 1024.0;
    in.ignore(256, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  double duration = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int cores = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const int busy = argc > 4 ? std::max(0, std::atoi(argv[4])) : 4;
  const std::string folder = argc > 2 ? std::string(argv[2]) : bench::newMemoryFolder("engine-bench");
  if (!bench::restrictToCores(cores)) std::printf("engine  fewer than %d cores: running on all\n", cores);
  // Two full-quality movies of about 1.07 MB a frame live in memory at once; half of what is free.
  const double perSecond = 2 * 60.0 * 1.1e6;
  const double affordable = availableMemoryBytes() / 2 / perSecond;
  if (affordable < duration) {
    std::printf("engine  %.0f s would not fit in the memory free now; recording %.0f s\n", duration,
                std::max(5.0, affordable));
    duration = std::max(5.0, std::floor(affordable));
  }

  auto problems = std::make_shared<ProblemLog>();
  platform::setLogSink(problems);

  bench::EngineRings rings;
  CircularVideoBuffer& videoRing = rings.video;

  Controller controller;
  auto engine = bench::testPatternEngine(&controller);
  if (!engine) return 1;
  auto video = SGVideo::create(engine.get());
  engine->grabber().testPattern().setNoisy(true);
  engine->grabber().videoChannel()->setFormat(media::fourCC("apch"), {60000, 1001}, 1920, 1080);
  engine->grabber().videoChannel()->setUsage(media::usage::record);
  for (int i = 0; i < 2; ++i) SGAudio::create(engine.get())->setUsage(media::usage::record);

  bool recordingStarted = false;
  QTimer idle;
  idle.setInterval(2);
  QObject::connect(&idle, &QTimer::timeout, [&] {
    engine->idleTimer();
    if (recordingStarted && engine->status() == kSeqGrabPreviewing) app.quit();
  });
  idle.start();

  const std::string first = folder + "/bench-a.mov", second = folder + "/bench-b.mov",
                    proxyPath = folder + "/bench-proxy.mov", firstRef = folder + "/bench-a.ref",
                    proxyRef = folder + "/bench-proxy.ref";
  const std::vector<std::string> ours = {first, second, proxyPath, firstRef, proxyRef};
  for (const auto& p : ours) std::filesystem::remove(p);
  rusage startUsage{};
  // The noisy loop is encoded on a thread when the preview opens the pattern, and the frames it
  // holds back meanwhile arrive in a burst once it is done: the take starts when the preview has
  // caught up with the clock (every frame due since the preview began has arrived) and stays
  // caught up for a second.
  const double rate = 60000.0 / 1001.0;
  const auto previewStart = SteadyClock::now();
  auto caughtUpSince = SteadyClock::time_point::max();
  BusyLoops busyLoops;
  QTimer waitForLiveFrames;
  waitForLiveFrames.setInterval(20);
  auto startTake = [&] {
    RecordingDestination a, b, proxy, refA, refProxy;
    a.setIsHighRes(true);
    a.setPath(first);
    b.setIsHighRes(true);
    b.setPath(second);
    proxy.setIsProxy(true);
    proxy.setPath(proxyPath);
    refA.setIsHighResReference(true);
    refA.setPath(firstRef);
    refProxy.setIsProxyReference(true);
    refProxy.setPath(proxyRef);
    engine->setProxyCodecType(media::fourCC("apco"));
    engine->setMovieDestinations(std::vector<RecordingDestination>{a, b, proxy, refA, refProxy},
                                 kSeqGrabFlagDontWriteMovie);
    engine->setMovieDuration(duration + 5);
    ::getrusage(RUSAGE_SELF, &startUsage);
    if (engine->startRecording() != 0) {
      std::fprintf(stderr, "the recording did not start\n");
      app.exit(1);
      return;
    }
    engine->setCaptureDuration(duration);
    recordingStarted = true;
    busyLoops.start(busy);
  };
  QObject::connect(&waitForLiveFrames, &QTimer::timeout, [&] {
    const auto now = SteadyClock::now();
    const double due = std::chrono::duration<double>(now - previewStart).count() * rate;
    const bool caughtUp = double(video->frameCount()) + 3 >= due;
    if (!caughtUp) {
      caughtUpSince = SteadyClock::time_point::max();
    } else if (caughtUpSince == SteadyClock::time_point::max()) {
      caughtUpSince = now;
    } else if (now - caughtUpSince >= std::chrono::seconds(1)) {
      waitForLiveFrames.stop();
      std::printf("engine  the pattern's loop was ready %.1f s after the preview started\n",
                  std::chrono::duration<double>(caughtUpSince - previewStart).count());
      startTake();
      return;
    }
    if (now - previewStart > std::chrono::minutes(5)) {
      std::fprintf(stderr, "the test pattern delivered no live frames within 5 minutes\n");
      app.exit(1);
    }
  });
  engine->startPreviewing();
  waitForLiveFrames.start();
  if (app.exec() != 0) return 1;
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  rusage endUsage{};
  ::getrusage(RUSAGE_SELF, &endUsage);
  const double frames = double(videoRing.storedFrames());
  const std::uint32_t dropped = engine->droppedFrames();
  std::uint64_t repeated = 0;
  std::uint32_t fullSlot = 0, proxySlot = 0;
  for (const auto& movie : engine->movies()) {
    if (movie->isReferenceOnly()) continue;
    if (const auto* proxy = dynamic_cast<const ProxyMovie*>(movie.get())) {
      repeated += proxy->repeatedFrames();
      proxySlot = movie->videoFrameSizeInBytes();
    } else {
      fullSlot = movie->videoFrameSizeInBytes();
    }
  }
  std::printf("engine  1920x1080 noisy ProRes 422 HQ 59.94 fps, %.0f s on %d cores beside %d busy loops into %s: 2 "
              "full-quality + proxy + 2 references\n", duration, cores, busy, folder.c_str());
  std::printf("engine  %.0f frames stored, %u dropped, proxy repeated %llu (0: the proxy kept real time)\n", frames,
              dropped, static_cast<unsigned long long>(repeated));
  std::printf("engine  frames in the movies (ffprobe): %.0f and %.0f full-quality, %.0f proxy\n", videoFrames(first),
              videoFrames(second), videoFrames(proxyPath));
  // Every frame takes its whole slot; beside it, a frame at the profile's published data rate.
  const double nominalHQ = double(media::proresNominalFrameBytes(media::fourCC("apch"), 1920, 1080)),
               nominalProxy = double(media::proresNominalFrameBytes(media::fourCC("apco"), 480, 270));
  std::printf("engine  bytes per frame: full-quality %u (ProRes 422 HQ 1920x1080 at its published rate %.0f, %.1f Mb/s at "
              "59.94: %.2fx), proxy %u (ProRes 422 Proxy 480x270 at its published rate %.0f, %.1f Mb/s: %.2fx)\n",
              fullSlot, nominalHQ, nominalHQ * 8 * rate / 1e6, nominalHQ > 0 ? fullSlot / nominalHQ : 0.0, proxySlot,
              nominalProxy, nominalProxy * 8 * rate / 1e6, nominalProxy > 0 ? proxySlot / nominalProxy : 0.0);
  std::printf("engine  proxy file / full-quality file: %.3f\n",
              double(std::filesystem::file_size(proxyPath)) / double(std::filesystem::file_size(first)));
  std::printf("engine  process CPU per frame (capture, preview, writers, proxy): %.3f ms\n",
              frames > 0 ? (cpuSeconds(endUsage) - cpuSeconds(startUsage)) * 1000.0 / frames : 0.0);
  for (const auto& [line, times] : problems->lines)
    std::printf("engine  log: %s%s\n", line.c_str(), times > 1 ? (" (" + std::to_string(times) + " times)").c_str() : "");

  // ffmpeg's input: the first second of the recorded movie (the pattern's whole loop) with its audio.
  const std::string loop = folder + "/loop.mov";
  const int cut = bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", first, "-map", "0:v:0", "-map",
                                     "0:a", "-frames:v", "60", "-c", "copy", loop});
  engine.reset();
  for (const auto& p : ours) std::filesystem::remove(p);

  const std::string a = folder + "/ffmpeg-a.mov", b = folder + "/ffmpeg-b.mov", proxy = folder + "/ffmpeg-proxy.mov";
  double cpu = 0;
  // Output options hold for the output that follows them: each of the three gets the length.
  const std::string seconds = std::to_string(duration);
  const auto t0 = SteadyClock::now();
  const int rc = cut != 0 ? -1
                          : bench::runQuietly({"ffmpeg", "-nostdin", "-y", "-re", "-stream_loop", "-1", "-i", loop,
                                               "-t", seconds, "-map", "0", "-c", "copy", a, "-t", seconds, "-map", "0",
                                               "-c", "copy", b, "-t", seconds, "-map", "0", "-vf",
                                               "scale=480:270:flags=bicubic", "-c:v", "prores_ks", "-profile:v", "0",
                                               "-c:a", "copy", proxy},
                                              &cpu);
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  busyLoops.stop();
  std::string ffmpegPace = "ffmpeg could not run";
  if (rc != 0) {
    std::printf("ffmpeg  could not run\n");
  } else {
    ffmpegPace = "ffmpeg " + bench::figure(wall / duration, 2, "x the take's time");
    const double theirFrames = videoFrames(a);
    std::printf("ffmpeg  the same frames and audio, -re for %.0f s on %d cores: %.0f and %.0f frames copied, %.0f "
                "transcoded to the proxy; wall time %.1f s (%.3f of the take's)\n",
                duration, cores, theirFrames, videoFrames(b), videoFrames(proxy), wall, wall / duration);
    std::printf("ffmpeg  process CPU per frame (reading, two copies, proxy): %.3f ms\n",
                theirFrames > 0 ? cpu * 1000.0 / theirFrames : 0.0);
    std::printf("ours / ffmpeg CPU per frame: %.2f\n",
                theirFrames > 0 && frames > 0
                    ? ((cpuSeconds(endUsage) - cpuSeconds(startUsage)) / frames) / (cpu / theirFrames)
                    : 0.0);
  }
  std::printf("load average %s\n", bench::loadAverage().c_str());
  const std::string take = bench::figure(duration, 0, " s") + " noisy ProRes 422 HQ take, 5 destinations, " +
                           std::to_string(cores) + " cores, " + std::to_string(busy) + " busy loops";
  bench::printGoal("no frame dropped (" + take + ")", bench::figure(dropped, 0, " dropped"),
                   bench::figure(frames, 0, " frames stored"), frames > 0 ? dropped / frames : 0.0, "0 dropped",
                   dropped == 0 && frames > 0);
  bench::printGoal("proxy in real time (" + take + ")", "repeated " + bench::figure(double(repeated), 0, " frames"),
                   ffmpegPace, frames > 0 ? double(repeated) / frames : 0.0, "proxy repeated 0 frames",
                   repeated == 0 && frames > 0);
  for (const auto& p : {a, b, proxy, loop}) std::filesystem::remove(p);
  if (argc <= 2) std::filesystem::remove(folder);
  return 0;
}
