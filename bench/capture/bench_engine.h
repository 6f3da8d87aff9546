#pragma once
// The process-wide rings and the capture engine on the test pattern alone, as the capture
// benchmarks run them: no ALSA or V4L2 devices, the idle timer driven by the benchmark.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/recorder_launch.h"
#include "platform/foundation/user_defaults.h"
#include "recorder/capture/engine/seq_grab.h"

namespace bench {

// The rings the engine and its writers use, made process-wide for the rings' lifetime.
struct EngineRings {
  capture::CircularVideoBuffer video;
  std::array<std::unique_ptr<capture::CircularAudioBuffer>, capture::CircularAudioBuffer::kTrackCount> audio;
  EngineRings() {
    capture::gVideoBuffer = &video;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      audio[i] = std::make_unique<capture::CircularAudioBuffer>();
      capture::gAudioBuffers[i] = audio[i].get();
    }
  }
  ~EngineRings() {
    capture::gVideoBuffer = nullptr;
    capture::gAudioBuffers.fill(nullptr);
  }
  EngineRings(const EngineRings&) = delete;
  EngineRings& operator=(const EngineRings&) = delete;
};

// Where a run without a folder of its own keeps its takes: a tmpfs private to it, which the
// recorder accepts (it refuses folders under /dev, /dev/shm among them). Re-runs this program in
// mount and network namespaces of its own with that tmpfs mounted, where it may (as root); call it
// first thing in main. Elsewhere the run stays as it is and newMemoryFolder says so.
inline void enterPrivateTmpfs(int argc, char** argv, const std::string& prefix, int gigabytes) {
  enterOwnNetwork(argc, argv,
                  (std::filesystem::temp_directory_path() / (prefix + "-tmpfs-" + std::to_string(::getpid()))).string(),
                  gigabytes);
}

// A new folder of its own in the private tmpfs (enterPrivateTmpfs), or under the temporary folder
// (on whatever disk holds it, said in the output) where no tmpfs could be mounted; the working
// folder when none can be made.
inline std::string newMemoryFolder(const std::string& prefix) {
  const char* tmpfs = std::getenv("LMBENCH_TMPFS");
  const std::string base = tmpfs ? tmpfs : std::filesystem::temp_directory_path().string();
  if (!tmpfs) std::printf("no tmpfs of its own here (that needs root): the takes go under %s\n", base.c_str());
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : ".";
}

// Dropped frames are counted, never put up as alerts: nobody answers them here. The thread that
// runs the idle timer stays on one core while a take runs, as the recorder's main thread does.
inline std::unique_ptr<capture::SeqGrab> testPatternEngine(capture::SeqGrab_Controller* controller) {
  platform::UserDefaults::standard()->registerDefaults({{"Should Report Dropped Frames", false}});
  capture::SeqGrabOptions options;
  options.grabber.useALSA = false;
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  options.holdCoreWhileTaking = true;
  return capture::SeqGrab::create(controller, options);
}

}  // namespace bench
