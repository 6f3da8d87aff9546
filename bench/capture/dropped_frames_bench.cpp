// The take's dropped-frame count (what DROPPEDFRAMES replies) beside the frames really missing,
// counted by the outside tools: a take on the test pattern to two full-quality movies in a tmpfs
// folder, during which the device loses 3 frames and then holds its frames back for 5 s and
// delivers them all at once, more than the video ring holds, so that each movie loses frames of
// its own. Missing frames as counted outside our engine: the frames the device reports lost,
// plus the most that one movie lacks of the frames the ring was given, by ffprobe's count of the
// frames in the file. The goal is a ratio of 1: every lost frame counted once.
//
// Usage: dropped_frames_bench [folder] (default a new folder in a tmpfs of the run's own, as root).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "bench/bench_arguments.h"
#include "bench/bench_process.h"
#include "bench/capture/bench_engine.h"
#include "platform/media/test_pattern.h"
#include "recorder/capture/engine/seq_grab.h"

using namespace capture;
namespace media = platform::media;

namespace {

struct Controller : SeqGrab_Controller {};

double videoFrames(const std::string& path) {
  std::string out;
  const std::string command = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                              "stream=nb_read_packets -of csv=p=0 '" + path + "'";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out.empty() ? -1 : std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::checkArguments(argc, argv, "The dropped-frame count beside the frames really missing.",
                        {{"FOLDER", bench::Argument::Word, "where the take goes (default: a tmpfs of its own)"}});
  if (argc <= 1) bench::enterPrivateTmpfs(argc, argv, "lmbench-dropped", 4);
  QCoreApplication app(argc, argv);
  const std::string folder = argc > 1 ? std::string(argv[1]) : bench::newMemoryFolder("dropped-bench");
  bench::EngineRings rings;
  CircularVideoBuffer& videoRing = rings.video;
  Controller controller;
  auto engine = bench::testPatternEngine(&controller);
  if (!engine) return 1;
  SGVideo::create(engine.get());
  engine->grabber().videoChannel()->setFormat(media::fourCC("2vuy"), {60000, 1001}, 1280, 720);
  engine->grabber().videoChannel()->setUsage(media::usage::record);
  SGAudio::create(engine.get())->setUsage(media::usage::record);

  const std::vector<std::string> movies = {folder + "/dropped-a.mov", folder + "/dropped-b.mov"};
  for (const auto& m : movies) std::filesystem::remove(m);
  std::vector<RecordingDestination> destinations;
  for (const auto& m : movies) {
    RecordingDestination d;
    d.setIsHighRes(true);
    d.setPath(m);
    destinations.push_back(d);
  }
  constexpr int kSkipped = 3;
  QTimer idle;
  idle.setInterval(2);
  QObject::connect(&idle, &QTimer::timeout, [&] { engine->idleTimer(); });
  idle.start();
  engine->startPreviewing();
  const auto start = std::chrono::steady_clock::now();
  bool recording = false, skipped = false, stalled = false, stopped = false;
  QTimer steps;
  steps.setInterval(20);
  QObject::connect(&steps, &QTimer::timeout, [&] {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!recording && t > 1) {
      engine->setMovieDestinations(destinations, kSeqGrabFlagDontWriteMovie);
      engine->setMovieDuration(60);
      recording = engine->startRecording() == 0;
      if (!recording) app.exit(1);
    } else if (recording && !skipped && t > 3) {
      engine->grabber().testPattern().injectFaults({.skipFrames = kSkipped});
      skipped = true;
    } else if (skipped && !stalled && t > 5) {
      engine->grabber().testPattern().injectFaults({.stallSeconds = 5.0});
      stalled = true;
    } else if (stalled && !stopped && t > 12) {
      engine->setMovieDuration(engine->videoChannel()->recordedSeconds());
      engine->stopRecording();
      stopped = true;
    } else if (stopped && engine->status() == kSeqGrabPreviewing) {
      app.quit();
    }
  });
  steps.start();
  if (app.exec() != 0) {
    std::printf("the recording did not start\n");
    return 1;
  }
  for (const auto& m : engine->movies()) m->waitUntilDone();
  const double given = double(videoRing.storedFrames());
  double mostMissing = 0;
  std::printf("dropped frames: 1280x720 2vuy 59.94 fps to 2 movies in %s; the device lost %d frames, then held "
              "its frames back 5 s\n", folder.c_str(), kSkipped);
  for (const auto& m : movies) {
    const double inFile = videoFrames(m);
    std::printf("  %s: %.0f frames of the %.0f given to the ring (ffprobe)\n", m.c_str(), inFile, given);
    mostMissing = std::max(mostMissing, given - inFile);
  }
  const double ours = engine->droppedFrames(), anchor = kSkipped + mostMissing;
  std::printf("  DROPPEDFRAMES %.0f   lost frames counted outside (device + most any movie lacks) %.0f   "
              "ratio %.2f (goal 1.00)\n", ours, anchor, anchor > 0 ? ours / anchor : 0.0);
  std::printf("  load average %s\n", bench::loadAverage().c_str());
  bench::printGoal("DROPPEDFRAMES counts each lost frame once", bench::figure(ours, 0),
                   "counted outside " + bench::figure(anchor, 0), anchor > 0 ? ours / anchor : 0.0, "ratio 1.00",
                   ours == anchor);
  engine.reset();
  for (const auto& m : movies) std::filesystem::remove(m);
  if (argc <= 1) std::filesystem::remove(folder);
  return 0;
}
