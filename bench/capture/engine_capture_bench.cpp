// Sustained capture through the whole engine in real time: the 1080p 2vuy test pattern at 25 fps
// with two audio tracks, recorded to a full-quality, a proxy ('apco', 480x270) and a reference
// destination for 60 s. Prints
// the frames dropped (the target is none) and the main thread's time per stored frame (p50/p99),
// beside ffmpeg writing the same size, rate and pixel format of its own test source in real time
// into a .mov in the same folder.
//
// Usage: engine_capture_bench [seconds] [folder] (default 60 s in a temporary folder; about
// 110 MB of disk per second, removed at the end).
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "platform/foundation/log_sink.h"
#include "platform/foundation/user_defaults.h"
#include "bench/bench_process.h"
#include "recorder/capture/seq_grab.h"

using namespace capture;
namespace media = platform::media;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Problems the engine logged during the run, printed after the figures.
struct ProblemLog : platform::LogSink {
  void write(std::string_view message, bool problem) override {
    std::lock_guard lock(mutex);
    if (lines.size() < 20 && (problem || message.find("Dropped") != std::string_view::npos ||
                              message.find("underrun") != std::string_view::npos))
      lines.emplace_back(message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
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

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

// Runs a program quietly; its CPU time in seconds, or a negative value when it failed.
double runMeasured(const std::vector<std::string>& args) {
  double cpu = 0;
  return bench::runQuietly(args, &cpu) == 0 ? cpu : -1.0;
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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const double duration = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    char pattern[] = "/tmp/engine-bench-XXXXXX";
    folder = ::mkdtemp(pattern) ? pattern : ".";
  }
  auto problems = std::make_shared<ProblemLog>();
  platform::setLogSink(problems);
  platform::UserDefaults::standard()->registerDefaults({{"Should Report Dropped Frames", false}});

  CircularVideoBuffer videoRing;
  std::array<std::unique_ptr<CircularAudioBuffer>, CircularAudioBuffer::kTrackCount> audioRings;
  gVideoBuffer = &videoRing;
  for (std::size_t i = 0; i < audioRings.size(); ++i) {
    audioRings[i] = std::make_unique<CircularAudioBuffer>();
    gAudioBuffers[i] = audioRings[i].get();
  }

  Controller controller;
  SeqGrabOptions options;
  options.grabber.useALSA = false;
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  auto engine = SeqGrab::create(&controller, options);
  if (!engine) return 1;
  auto video = SGVideo::create(engine.get());
  engine->grabber().videoChannel()->setFormat(media::fourCC("2vuy"), {25, 1}, 1920, 1080);
  engine->grabber().videoChannel()->setUsage(media::usage::record);
  for (int i = 0; i < 2; ++i) SGAudio::create(engine.get())->setUsage(media::usage::record);

  // The engine's 2 ms idle timer, timed tick by tick.
  std::vector<double> frameTicks;  // ms of main-thread time of each tick that stored a frame
  frameTicks.reserve(std::size_t(duration * 30));
  bool recordingStarted = false;
  QTimer idle;
  idle.setInterval(2);
  QObject::connect(&idle, &QTimer::timeout, [&] {
    const std::uint64_t before = videoRing.storedFrames();
    const auto t0 = SteadyClock::now();
    engine->idleTimer();
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (recordingStarted && videoRing.storedFrames() != before) frameTicks.push_back(ms);
    if (recordingStarted && engine->status() == kSeqGrabPreviewing) app.quit();
  });
  idle.start();

  const std::string hq = folder + "/bench.mov", ref = folder + "/bench.ref", proxyPath = folder + "/bench-proxy.mov";
  for (const auto& p : {hq, ref, proxyPath}) std::filesystem::remove(p);
  rusage startUsage{};
  bool withProxy = true;
  QTimer::singleShot(500, [&] {
    engine->setMovieDestinations(std::vector<RecordingDestination>{}, kSeqGrabFlagDontWriteMovie);
    RecordingDestination full, reference, proxy;
    full.setIsHighRes(true);
    full.setPath(hq);
    proxy.setIsProxy(true);
    proxy.setPath(proxyPath);
    engine->setProxyCodecType(media::fourCC("apco"));
    reference.setIsHighResReference(true);
    reference.setPath(ref);
    engine->setMovieDestinations(std::vector<RecordingDestination>{full, proxy, reference}, kSeqGrabFlagDontWriteMovie);
    engine->setMovieDuration(duration + 5);
    ::getrusage(RUSAGE_SELF, &startUsage);
    if (engine->startRecording() != 0) {
      // A build without the proxy writer: the same run without the proxy, said in the figures.
      withProxy = false;
      for (const auto& p : {hq, ref, proxyPath}) std::filesystem::remove(p);
      engine->stopPreviewing();
      engine->setMovieDestinations(std::vector<RecordingDestination>{full, reference}, kSeqGrabFlagDontWriteMovie);
      ::getrusage(RUSAGE_SELF, &startUsage);
    }
    if (!withProxy && engine->startRecording() != 0) {
      std::fprintf(stderr, "the recording did not start\n");
      app.exit(1);
      return;
    }
    engine->setCaptureDuration(duration);
    recordingStarted = true;
  });
  engine->startPreviewing();
  if (app.exec() != 0) return 1;
  for (const auto& movie : engine->movies()) movie->waitUntilDone();
  rusage endUsage{};
  ::getrusage(RUSAGE_SELF, &endUsage);
  const double frames = double(videoRing.storedFrames());
  const std::uint32_t dropped = engine->droppedFrames();
  std::printf("engine  1920x1080 2vuy 25 fps, %.0f s, full-quality + %sreference: %.0f frames stored, %u dropped\n",
              duration, withProxy ? "proxy + " : "(no proxy writer in this build) + ", frames, dropped);
  std::printf("engine  main-thread time per stored frame: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(frameTicks, 0.5), percentile(frameTicks, 0.99), percentile(frameTicks, 1.0));
  std::printf("engine  process CPU per frame (capture, test pattern and writers): %.3f ms\n",
              frames > 0 ? (cpuSeconds(endUsage) - cpuSeconds(startUsage)) * 1000.0 / frames : 0.0);
  for (const auto& line : problems->lines) std::printf("engine  log: %s\n", line.c_str());
  engine.reset();
  for (const auto& p : {hq, ref, proxyPath}) std::filesystem::remove(p);

  // ffmpeg writing the same picture size, rate and pixel format in real time.
  const std::string theirs = folder + "/ffmpeg.mov";
  const double cpu = runMeasured({"ffmpeg", "-nostdin", "-y", "-re", "-f", "lavfi", "-i",
                                  "testsrc2=size=1920x1080:rate=25", "-t", std::to_string(duration), "-pix_fmt",
                                  "uyvy422", "-c:v", "rawvideo", theirs});
  if (cpu < 0) {
    std::printf("ffmpeg  could not run\n");
  } else {
    const std::string counted = readCommand("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames "
                                            "-of csv=p=0 '" + theirs + "'");
    const double theirFrames = std::atof(counted.c_str());
    std::printf("ffmpeg  1920x1080 uyvy422 25 fps, %.0f s, -re into .mov: %.0f frames written, %.0f missing\n",
                duration, theirFrames, std::max(0.0, duration * 25 - theirFrames));
    std::printf("ffmpeg  process CPU per frame (source, conversion and muxer): %.3f ms\n",
                theirFrames > 0 ? cpu * 1000.0 / theirFrames : 0.0);
  }
  std::filesystem::remove(theirs);
  if (argc <= 2) std::filesystem::remove(folder);
  gVideoBuffer = nullptr;
  gAudioBuffers.fill(nullptr);
  return 0;
}
