// Sustained capture through the whole engine in real time: the noisy 1920 × 1080 ProRes 422 HQ
// test pattern at 59.94 frames a second with two audio tracks, recorded to two full-quality
// movies, a proxy ('apco', 480 × 270) and two reference movies, on 2 cores (as taskset gives
// them) shared with busy loops (a loaded machine), into a tmpfs folder. The main thread is raised
// as the recorder raises its own. Three takes on one running preview: beside four busy loops,
// beside eight, and beside eight with the two full-quality movies alone (no proxy, no reference),
// the yardstick of what the machine allows. For each: the frames stored, the frames each
// full-quality movie holds (ffprobe) and the most one of them lost, the take's dropped-frame count
// (DROPPEDFRAMES), the frames the proxy repeated or lost (none means it kept real time), the process CPU
// per frame and the load average; each movie's bytes per frame beside its profile's published
// data rate (the slots are fixed so that the header can be written ahead).
//
// Beside it, ffmpeg does the same work in real time on the same cores beside four busy loops: it
// reads the same frames and audio (a second of the recorded movie, looped), writes two copies of
// them into two movies in the same folder and transcodes the proxy with the same scaling and
// encoder:
//   ffmpeg -re -stream_loop -1 -i loop.mov -t S -map 0 -c copy a.mov -t S -map 0 -c copy b.mov
//          -t S -map 0 -vf scale=480:270:flags=bicubic -c:v prores_ks -profile:v 0 -c:a copy proxy.mov
// and the frames each of its movies holds and its wall time against the take's are printed.
// GOAL rows: no full-quality frame lost beside four busy loops; beside eight, none lost, or each
// loss counted and only where the full quality alone loses frames too (a machine short of CPU
// gives up proxy pictures first); and beside four busy loops, the share of proxy pictures made in
// real time at least the share ffmpeg's transcode keeps up with on the same cores.
//
// Usage: engine_capture_bench [seconds] [folder] [cores] [busy loops] (default 60 s in a tmpfs
// of the run's own, as root, on 2 cores beside 4, then 8, busy loops; about 4 GB of memory a minute
// for each full-quality movie, removed after each take; shorter takes when the memory is not
// there).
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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/capture/bench_engine.h"
#include "bench/capture/bench_figures.h"
#include "platform/foundation/log_sink.h"
#include "platform/foundation/thread_priority.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/proxy/proxy_transcoder.h"
#include "recorder/capture/engine/seq_grab.h"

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
      if (pid == 0) {
        volatile std::uint64_t n = 0;
        for (;;) n = n + 1;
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

// One take's figures.
struct TakeFigures {
  int busy = 0;
  bool withProxy = true;
  double frames = 0;         // stored in the ring
  std::uint32_t counted = 0; // the take's dropped-frame count (what DROPPEDFRAMES replies)
  std::uint64_t repeated = 0;       // proxy pictures its transcoder repeated
  std::uint64_t proxyRingLost = 0;  // proxy pictures lost from its own ring (repeated by its writer)
  double fileFrames[2] = {0, 0};
  double proxyFrames = 0;
  double cpuMs = 0;          // process CPU per frame
  std::string load;
  // Full-quality frames lost: the most that one full-quality movie lacks of the frames stored.
  double lost() const { return std::max(0.0, frames - std::min(fileFrames[0], fileFrames[1])); }
  // Proxy pictures not made in real time: repeated in the proxy, or missing from it.
  double proxyNotMade() const {
    return double(repeated + proxyRingLost) + std::max(0.0, frames - proxyFrames);
  }
  std::string what() const {
    return std::to_string(busy) + " busy loops, " + (withProxy ? "5 destinations" : "2 full-quality movies alone");
  }
};

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "Sustained capture through the whole engine in real time.",
                        {{"SECONDS", bench::Argument::Number, "length of each take (default 60)"},
                         {"FOLDER", bench::Argument::Word, "where the takes go (default: a tmpfs of its own)"},
                         {"CORES", bench::Argument::Number, "cores the recorder runs on (default 2)"},
                         {"BUSY_LOOPS", bench::Argument::Number, "busy loops beside it (default 4)"}});
  if (argc <= 2 || !argv[2][0]) bench::enterPrivateTmpfs(argc, argv, "lmbench-engine", 16);
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  double duration = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  const int cores = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const int busy = argc > 4 ? std::max(0, std::atoi(argv[4])) : 4;
  const std::string folder = argc > 2 && argv[2][0] ? std::string(argv[2]) : bench::newMemoryFolder("engine-bench");
  if (!bench::restrictToCores(cores)) std::printf("engine  fewer than %d cores: running on all\n", cores);
  // The recorder's main thread answers the port and runs the capture tick above the other threads.
  if (std::string why; !platform::raiseCallingThreadPriority(&why))
    std::printf("engine  the main thread keeps the ordinary priority (%s), as a recorder without the right would\n",
                why.c_str());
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
  // The noisy loop is encoded on a thread (at the background niceness) when the preview opens the
  // pattern, and frames are held back until their pictures are encoded, then caught up at twice
  // the rate: on starved cores that catching up would take as long as the encoding. So the
  // pattern is warmed first: once every picture of its loop has arrived, the preview starts
  // again, with nothing held back, as the later takes find it. The takes start when the preview
  // has caught up with the clock (every frame due since it started has arrived) and stays caught
  // up for a second.
  const double rate = 60000.0 / 1001.0;
  const std::uint32_t loopFrames = 60;  // the pattern's loop: one second of frames
  const auto warmStart = SteadyClock::now();
  auto previewStart = warmStart;
  bool warm = false;
  auto caughtUpSince = SteadyClock::time_point::max();
  QTimer waitForLiveFrames;
  waitForLiveFrames.setInterval(20);
  QObject::connect(&waitForLiveFrames, &QTimer::timeout, [&] {
    const auto now = SteadyClock::now();
    if (!warm && video->frameCount() >= loopFrames) {
      std::printf("engine  the pattern's loop was encoded %.1f s after the preview started\n",
                  std::chrono::duration<double>(now - warmStart).count());
      // The preview's count of frames starts again with the new run.
      engine->stopPreviewing();
      engine->startPreviewing();
      previewStart = SteadyClock::now();
      warm = true;
      return;
    }
    const double due = std::chrono::duration<double>(now - previewStart).count() * rate;
    const bool caughtUp = warm && double(video->frameCount()) + 3 >= due;
    if (!caughtUp) {
      caughtUpSince = SteadyClock::time_point::max();
    } else if (caughtUpSince == SteadyClock::time_point::max()) {
      caughtUpSince = now;
    } else if (now - caughtUpSince >= std::chrono::seconds(1)) {
      waitForLiveFrames.stop();
      std::printf("engine  the preview kept up with the clock %.1f s after it started again\n",
                  std::chrono::duration<double>(caughtUpSince - previewStart).count());
      app.quit();
      return;
    }
    if (now - warmStart > std::chrono::minutes(10)) {
      std::fprintf(stderr, "the test pattern delivered no live frames within 10 minutes\n");
      app.exit(1);
    }
  });
  engine->startPreviewing();
  waitForLiveFrames.start();
  if (app.exec() != 0) return 1;

  // One take on the running preview: the busy loops start with it and end after it.
  const std::string loop = folder + "/loop.mov";
  int cut = -1;
  auto take = [&](int busyLoops, bool withProxy) -> std::optional<TakeFigures> {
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
    std::vector<RecordingDestination> destinations{a, b};
    if (withProxy) destinations.insert(destinations.end(), {proxy, refA, refProxy});
    engine->setProxyCodecType(media::fourCC("apco"));
    engine->setMovieDestinations(destinations, kSeqGrabFlagDontWriteMovie);
    engine->setMovieDuration(duration + 5);
    BusyLoops loops;
    rusage startUsage{};
    ::getrusage(RUSAGE_SELF, &startUsage);
    if (engine->startRecording() != 0) {
      std::fprintf(stderr, "the recording did not start\n");
      return std::nullopt;
    }
    engine->setCaptureDuration(duration);
    recordingStarted = true;
    loops.start(busyLoops);
    app.exec();
    recordingStarted = false;
    for (const auto& movie : engine->movies()) movie->waitUntilDone();
    loops.stop();
    rusage endUsage{};
    ::getrusage(RUSAGE_SELF, &endUsage);
    TakeFigures f;
    f.busy = busyLoops;
    f.withProxy = withProxy;
    f.load = bench::loadAverage();
    f.frames = double(videoRing.storedFrames());
    f.counted = engine->droppedFrames();
    for (const auto& movie : engine->movies())
      if (movie->feed().kind() == capture::VideoFeed::Kind::Proxy && !movie->isReferenceOnly()) {
        f.repeated += movie->feed().repeatedFrames();
        f.proxyRingLost += movie->repeatedLostFrames();
      }
    f.fileFrames[0] = videoFrames(first);
    f.fileFrames[1] = videoFrames(second);
    f.proxyFrames = withProxy ? videoFrames(proxyPath) : 0;
    f.cpuMs = f.frames > 0 ? (cpuSeconds(endUsage) - cpuSeconds(startUsage)) * 1000.0 / f.frames : 0.0;
    std::printf("engine  %s: %.0f frames stored; full-quality movies hold %.0f and %.0f (ffprobe): %.0f lost, %u "
                "counted (DROPPEDFRAMES)",
                f.what().c_str(), f.frames, f.fileFrames[0], f.fileFrames[1], f.lost(), f.counted);
    if (withProxy)
      std::printf("; proxy holds %.0f, repeated %llu, lost from its own ring %llu", f.proxyFrames,
                  static_cast<unsigned long long>(f.repeated), static_cast<unsigned long long>(f.proxyRingLost));
    std::printf("; process CPU per frame %.3f ms; load average %s\n", f.cpuMs, f.load.c_str());
    for (const auto& [line, times] : problems->lines)
      std::printf("engine  log: %s%s\n", line.c_str(), times > 1 ? (" (" + std::to_string(times) + " times)").c_str() : "");
    {
      std::lock_guard lock(problems->mutex);
      problems->lines.clear();
    }
    if (cut < 0) {
      // ffmpeg's input: the first second of the recorded movie (the pattern's whole loop) with its audio.
      cut = bench::runQuietly({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", first, "-map", "0:v:0", "-map", "0:a",
                               "-frames:v", "60", "-c", "copy", loop});
      // Every frame takes its whole slot; beside it, a frame at the profile's published data rate.
      std::uint32_t fullSlot = 0, proxySlot = 0;
      for (const auto& movie : engine->movies()) {
        if (movie->isReferenceOnly()) continue;
        (movie->feed().kind() == capture::VideoFeed::Kind::Proxy ? proxySlot : fullSlot) = movie->videoFrameSizeInBytes();
      }
      const double nominalHQ = double(media::proresNominalFrameBytes(media::fourCC("apch"), 1920, 1080)),
                   nominalProxy = double(media::proresNominalFrameBytes(media::fourCC("apco"), 480, 270));
      std::printf("engine  bytes per frame: full-quality %u (ProRes 422 HQ 1920x1080 at its published rate %.0f, %.1f "
                  "Mb/s at 59.94: %.2fx), proxy %u (ProRes 422 Proxy 480x270 at its published rate %.0f, %.1f Mb/s: "
                  "%.2fx)\n",
                  fullSlot, nominalHQ, nominalHQ * 8 * rate / 1e6, nominalHQ > 0 ? fullSlot / nominalHQ : 0.0, proxySlot,
                  nominalProxy, nominalProxy * 8 * rate / 1e6, nominalProxy > 0 ? proxySlot / nominalProxy : 0.0);
      if (withProxy)
        std::printf("engine  proxy file / full-quality file: %.3f\n",
                    double(std::filesystem::file_size(proxyPath)) / double(std::filesystem::file_size(first)));
    }
    for (const auto& p : ours) std::filesystem::remove(p);
    return f;
  };

  std::printf("engine  1920x1080 noisy ProRes 422 HQ 59.94 fps, takes of %.0f s on %d cores into %s\n", duration, cores,
              folder.c_str());
  // The loaded machine; twice as loaded; and, as the yardstick for the second, the full-quality
  // movies alone on that machine (no proxy to give up).
  const auto loaded = take(busy, true);
  const auto overloaded = loaded ? take(2 * busy, true) : std::nullopt;
  const auto alone = overloaded ? take(2 * busy, false) : std::nullopt;
  if (!alone) return 1;
  engine.reset();

  const std::string a = folder + "/ffmpeg-a.mov", b = folder + "/ffmpeg-b.mov", proxy = folder + "/ffmpeg-proxy.mov";
  double cpu = 0;
  // Output options hold for the output that follows them: each of the three gets the length.
  const std::string seconds = std::to_string(duration);
  BusyLoops busyLoops;
  busyLoops.start(busy);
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
    std::printf("ffmpeg  the same frames and audio, -re for %.0f s on %d cores beside %d busy loops: %.0f and %.0f "
                "frames copied, %.0f transcoded to the proxy; wall time %.1f s (%.3f of the take's)\n",
                duration, cores, busy, theirFrames, videoFrames(b), videoFrames(proxy), wall, wall / duration);
    std::printf("ffmpeg  process CPU per frame (reading, two copies, proxy): %.3f ms\n",
                theirFrames > 0 ? cpu * 1000.0 / theirFrames : 0.0);
    std::printf("ours / ffmpeg CPU per frame: %.2f\n",
                theirFrames > 0 && loaded->frames > 0 ? (loaded->cpuMs / 1000.0) / (cpu / theirFrames) : 0.0);
  }
  std::printf("load average %s\n", bench::loadAverage().c_str());
  const std::string shape = bench::figure(duration, 0, " s") + " noisy ProRes 422 HQ take, " + std::to_string(cores) +
                            " cores, ";
  bench::printGoal("no full-quality frame lost (" + shape + loaded->what() + ")",
                   bench::figure(loaded->lost(), 0, " lost, ") + bench::figure(loaded->counted, 0, " counted"),
                   bench::figure(loaded->frames, 0, " frames stored"),
                   loaded->frames > 0 ? loaded->lost() / loaded->frames : 0.0, "0 lost",
                   loaded->lost() == 0 && loaded->counted == 0 && loaded->frames > 0);
  // Twice the load: none lost, or, only where the full quality alone loses frames on that machine
  // too, every loss counted.
  const bool counted = double(overloaded->counted) >= overloaded->lost();
  bench::printGoal("full quality first (" + shape + overloaded->what() + ")",
                   bench::figure(overloaded->lost(), 0, " lost, ") + bench::figure(overloaded->counted, 0, " counted"),
                   "alone " + bench::figure(alone->lost(), 0, " lost, ") + bench::figure(alone->counted, 0, " counted"),
                   overloaded->frames > 0 ? overloaded->lost() / overloaded->frames : 0.0,
                   "0 lost, or each counted and the full quality alone loses too",
                   overloaded->frames > 0 && ((overloaded->lost() == 0 && overloaded->counted == 0) ||
                                              (counted && alone->lost() > 0 && double(alone->counted) >= alone->lost())));
  // The proxy gives way to the full quality, so on a starved machine it may repeat pictures. Its
  // share of pictures made in real time stands beside ffmpeg's share doing the same work on the
  // same cores (the take's time over its wall time, at most all of them).
  const double ourShare = loaded->frames > 0 ? std::max(0.0, 1.0 - loaded->proxyNotMade() / loaded->frames) : 0.0;
  const double theirShare = rc == 0 && wall > 0 ? std::min(1.0, duration / wall) : 0.0;
  bench::printGoal("proxy pictures made in real time (" + shape + loaded->what() + ")",
                   bench::figure(100.0 * ourShare, 1, " %") + " (" +
                       bench::figure(loaded->proxyNotMade(), 0, " frames repeated or missing, ") +
                       bench::figure(double(loaded->counted), 0, " counted)"),
                   ffmpegPace + ": " + bench::figure(100.0 * theirShare, 1, " %"),
                   theirShare > 0 ? ourShare / theirShare : 0.0, "at least ffmpeg's share",
                   loaded->frames > 0 && rc == 0 && ourShare >= theirShare);
  for (const auto& p : {a, b, proxy, loop}) std::filesystem::remove(p);
  if (argc <= 2 || !argv[2][0]) std::filesystem::remove(folder);
  return 0;
}
