#pragma once
// The process-wide rings and the capture engine on the test pattern alone, as the capture
// benchmarks run them: no ALSA or V4L2 devices, the idle timer driven by the benchmark.
#include <stdlib.h>

#include <array>
#include <memory>
#include <string>

#include "platform/foundation/user_defaults.h"
#include "recorder/capture/seq_grab.h"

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

// A new folder of its own under /dev/shm (the working folder when none can be made).
inline std::string newMemoryFolder(const std::string& prefix) {
  std::string pattern = "/dev/shm/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : ".";
}

// Dropped frames are counted, never put up as alerts: nobody answers them here.
inline std::unique_ptr<capture::SeqGrab> testPatternEngine(capture::SeqGrab_Controller* controller) {
  platform::UserDefaults::standard()->registerDefaults({{"Should Report Dropped Frames", false}});
  capture::SeqGrabOptions options;
  options.grabber.useALSA = false;
  options.grabber.useV4L2 = false;
  options.startIdleTimer = false;
  return capture::SeqGrab::create(controller, options);
}

}  // namespace bench
